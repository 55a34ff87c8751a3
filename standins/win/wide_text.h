// UTF-16 texts of the Windows-shaped stand-ins, converted to and from the UTF-8 of the estate.
// Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace wide_text {

// false for a lone surrogate; a null text reads as "".
bool to_utf8(const char16_t* text, std::string* out);
std::u16string to_utf16(std::string_view utf8);

}  // namespace wide_text
