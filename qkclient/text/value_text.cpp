/*
 * Converts between text and basic values in three groups. The tested readings pass through
 * take_if, which checks the shape first and leaves the target alone on failure. The plain readings
 * skip that check and return whatever number the parser finds. The writings format a value as text
 * in base 10, or as a word for truth values.
 */
#include "text/value_text.h"

#include "base/strassoc.h"
#include "text/format.h"

namespace {

// Writes the reading into value only when the text passed its test.
template <class T, class Reading>
bool take_if(bool passed, T& value, Reading reading) {
  // The reading is passed as a callable so that it runs only after the test has passed. The cast
  // narrows the parsed number to the target type.
  if (passed) value = static_cast<T>(reading());
  return passed;
}

}  // namespace

bool text_to_value(const ustring& text, double& value) {
  return take_if(text.isdecimal(), value, [&] { return text.todouble(); });
}
bool text_to_value(const ustring& text, uint64_t& value) {
  return take_if(text.isnumber(), value, [&] { return strassoc::to_uint64(text); });
}
bool text_to_value(const ustring& text, uint32_t& value) {
  return take_if(text.isnumber(), value, [&] { return strassoc::to_uint(text); });
}
bool text_to_value(const ustring& text, uint16_t& value) {
  // The parser returns a wider number and the cast keeps its low 16 bits: "70000" gives 70000 -
  // 65536 = 4464.
  return take_if(text.isnumber(), value, [&] { return strassoc::to_uint(text); });
}
bool text_to_value(const ustring& text, int64_t& value) {
  return take_if(text.ishexnumber(), value, [&] { return strassoc::to_int64(text); });
}
bool text_to_value(const ustring& text, int32_t& value) {
  return take_if(text.ishexnumber(), value, [&] { return strassoc::to_int(text); });
}
bool text_to_value(const ustring& text, int16_t& value) {
  return take_if(text.ishexnumber(), value, [&] { return strassoc::to_int(text); });
}

// The header only declares the general template, so a plain reading exists just for the types
// specialized here; another type would fail to link.
template <>
uint64_t text_to_value<uint64_t>(const ustring& text) {
  return strassoc::to_uint64(text);
}
template <>
uint32_t text_to_value<uint32_t>(const ustring& text) {
  return strassoc::to_uint(text);
}
template <>
int32_t text_to_value<int32_t>(const ustring& text) {
  return strassoc::to_int(text);
}
template <>
int64_t text_to_value<int64_t>(const ustring& text) {
  return text.toint64();
}
template <>
double text_to_value<double>(const ustring& text) {
  return text.todouble();
}

bool text_to_bool(const ustring& text) {
  // The whole text must match, so "y", "on" and the empty text are false.
  return text.equals_nocase("true") || text.equals_nocase("1") || text.equals_nocase("yes");
}

ustring value_to_text(bool value) { return ustring(value ? "true" : "false"); }
ustring value_to_text(int8_t value) { return format_string("%d", static_cast<int>(value)); }
ustring value_to_text(int16_t value) { return format_string("%d", static_cast<int>(value)); }
ustring value_to_text(int32_t value) { return format_string("%d", value); }
ustring value_to_text(uint8_t value) { return format_string("%u", static_cast<unsigned>(value)); }
ustring value_to_text(uint16_t value) { return format_string("%u", static_cast<unsigned>(value)); }
// Widening to 64 bits keeps the value, so both unsigned sizes share one formatter.
ustring value_to_text(uint32_t value) { return uint64_to_ustring(value, 10); }
ustring value_to_text(uint64_t value) { return uint64_to_ustring(value, 10); }
ustring value_to_text(int64_t value) { return int64_to_ustring(value, 10); }
// The star takes the precision from decimals, which must be passed as an int: 2.5 with 3 gives
// "2.500".
ustring value_to_text(double value, int decimals) { return format_string("%.*f", decimals, value); }
