// Values of the basic types as text and back: truth values, integers of 8 to 64 bits and
// floating-point numbers. A tested reading first checks the text's shape and writes the value only
// when it passes; a plain reading always gives a value (0 for text without a number). Numbers are
// read saturated to their type where the C library's scan would be undefined.
// Plain functions: any thread.
#pragma once

#include <cstdint>

#include "text/ustring.h"

// Floating point: the text passes isdecimal.
bool text_to_value(const ustring& text, double& value);
// Unsigned: the text passes isnumber (digits only).
bool text_to_value(const ustring& text, uint64_t& value);
bool text_to_value(const ustring& text, uint32_t& value);
bool text_to_value(const ustring& text, uint16_t& value);
// Signed: the text passes ishexnumber, but is read as decimal ("0x1F" passes and gives 0).
bool text_to_value(const ustring& text, int64_t& value);
bool text_to_value(const ustring& text, int32_t& value);
bool text_to_value(const ustring& text, int16_t& value);

// Plain readings, for uint64_t, uint32_t, int32_t, int64_t and double.
template <class T>
T text_to_value(const ustring& text);

// True for "true", "1" and "yes" in any letter case.
bool text_to_bool(const ustring& text);

ustring value_to_text(bool value);  // "true" / "false"
ustring value_to_text(int8_t value);
ustring value_to_text(int16_t value);
ustring value_to_text(int32_t value);  // "%d"
ustring value_to_text(uint8_t value);
ustring value_to_text(uint16_t value);  // "%u"
ustring value_to_text(uint32_t value);
ustring value_to_text(uint64_t value);
ustring value_to_text(int64_t value);
// "%.*f" with the given number of decimals.
ustring value_to_text(double value, int decimals);
