#include "standins/win/wide_text.h"

#include "sim/abi_support.h"

namespace wide_text {

bool to_utf8(const char16_t* text, std::string* out) {
  size_t bad = 0;
  return sim::abi::to_utf8(text, out, &bad);
}

std::u16string to_utf16(std::string_view utf8) { return sim::abi::to_utf16(utf8); }

}  // namespace wide_text
