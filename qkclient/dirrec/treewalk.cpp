/*
 * Hands callers a copy of the error text that derived walks set.
 */
#include "dirrec/treewalk.h"

ustring treewalk::errortext() const { return error_text_; }

treewalk::~treewalk() = default;
