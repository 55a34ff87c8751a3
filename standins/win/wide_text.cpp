#include "standins/win/wide_text.h"

#include "vdi/utf16.h"

namespace wide_text {

bool to_utf8(const char16_t* text, std::string* out) { return utf16_text::to_utf8(text, out); }

std::u16string to_utf16(std::string_view utf8) { return utf16_text::to_utf16(utf8); }

}  // namespace wide_text
