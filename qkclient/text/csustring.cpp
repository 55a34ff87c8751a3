/*
 * Sends the virtual comparisons to ustring's case-sensitive equals and less.
 */
#include "text/csustring.h"

csustring::~csustring() = default;

bool csustring::equals_nocase(const ustring& other) const { return equals(other); }

bool csustring::less_nocase(const ustring& other) const { return less(other); }
