#include "base/tablekeys.h"

uint32_t nocase_text_hash(const ustring& text) {
  const int32_t n = text.bytelength();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.c_str());
  // Plain ASCII without capitals is its own folding; anything else is folded by the string's own
  // rule, whatever it does with letters beyond ASCII.
  for (int32_t i = 0; i < n; ++i) {
    if (p[i] >= 0x80 || (p[i] >= 'A' && p[i] <= 'Z')) return text.lower().hashvalue();
  }
  return text.hashvalue();
}
