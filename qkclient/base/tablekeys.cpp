/*
 * Forwards the case-insensitive bucket hash to the string's own hashing.
 */
#include "base/tablekeys.h"

uint32_t nocase_text_hash(const ustring& text) { return text.nocase_hashvalue(); }
