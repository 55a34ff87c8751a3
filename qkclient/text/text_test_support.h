// Small helpers shared by the text tests: byte strings, flag-word and assertion scopes.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/xflag.h"
#include "text/ustring.h"

namespace texttest {

// A string of exactly these bytes (0 bytes included).
inline ustring bytes(std::initializer_list<int> list) {
  ustring s;
  if (list.size() == 0) return s;
  char* d = s.getbuffer(static_cast<int32_t>(list.size()));
  for (int b : list) *d++ = static_cast<char>(b);
  return s;
}

inline std::string hex(const ustring& s) {
  std::string out;
  char two[4];
  for (int32_t i = 0; i < s.bytelength(); ++i) {
    snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(s.c_str()[i]));
    if (!out.empty()) out += ' ';
    out += two;
  }
  return out;
}

// Assertions of the text sources throw instead of ending the test binary; flag words are clean.
class scope {
 public:
  scope() {
    for (const char* src : kSources) debug::addsrcfileexception(src, MSG_ERR_INVALID_PARAMETERS);
    memcpy(saved_, xflag, sizeof saved_);
    memset(xflag, 0, sizeof saved_);
  }
  ~scope() {
    for (const char* src : kSources) debug::removesrcfileexception(src);
    memcpy(xflag, saved_, sizeof saved_);
  }

 private:
  static constexpr const char* kSources[] = {"ustring", "utfhelp", "uwstring"};
  uint32_t saved_[XFLAG_WORDS];
};

}  // namespace texttest
