#include "base/tablekeys.h"

#include "text/widechar.h"

uint32_t nocase_text_hash(const ustring& text) {
  const int32_t n = text.bytelength();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.c_str());
  // Plain ASCII without capitals is its own folding; anything else is folded by the string's own
  // rule, whatever it does with letters beyond ASCII.
  for (int32_t i = 0; i < n; ++i) {
    if (p[i] >= 0x80 || (p[i] >= 'A' && p[i] <= 'Z')) {
      // Text that is not UTF-8 compares byte by byte, or, in UTF-aware mode, never equals
      // anything; its folding is byte-wise either way. The string's own lower() would raise the
      // UTF-aware refusal here, on every access, where only a comparison of two such keys may.
      if (text.utf_kind() != 2) return text.lower().hashvalue();
      ustring folded;
      char* d = folded.getbuffer(n);
      if (!d) return text.hashvalue();
      for (int32_t j = 0; j < n; ++j) d[j] = static_cast<char>(bytechar::lower(p[j]));
      return folded.hashvalue();
    }
  }
  return text.hashvalue();
}
