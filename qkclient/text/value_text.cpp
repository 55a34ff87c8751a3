#include "text/value_text.h"

#include "base/strassoc.h"
#include "text/format.h"

bool text_to_value(const ustring& text, double& value) {
  if (!text.isdecimal()) return false;
  value = text.todouble();
  return true;
}

bool text_to_value(const ustring& text, uint64_t& value) {
  if (!text.isnumber()) return false;
  value = strassoc::to_uint64(text);
  return true;
}

bool text_to_value(const ustring& text, uint32_t& value) {
  if (!text.isnumber()) return false;
  value = strassoc::to_uint(text);
  return true;
}

bool text_to_value(const ustring& text, uint16_t& value) {
  if (!text.isnumber()) return false;
  value = static_cast<uint16_t>(strassoc::to_uint(text));
  return true;
}

bool text_to_value(const ustring& text, int64_t& value) {
  if (!text.ishexnumber()) return false;
  value = strassoc::to_int64(text);
  return true;
}

bool text_to_value(const ustring& text, int32_t& value) {
  if (!text.ishexnumber()) return false;
  value = strassoc::to_int(text);
  return true;
}

bool text_to_value(const ustring& text, int16_t& value) {
  if (!text.ishexnumber()) return false;
  value = static_cast<int16_t>(strassoc::to_int(text));
  return true;
}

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
  return text.equals_nocase("true") || text.equals_nocase("1") || text.equals_nocase("yes");
}

ustring value_to_text(bool value) { return ustring(value ? "true" : "false"); }
ustring value_to_text(int8_t value) { return format_string("%d", static_cast<int>(value)); }
ustring value_to_text(int16_t value) { return format_string("%d", static_cast<int>(value)); }
ustring value_to_text(int32_t value) { return format_string("%d", value); }
ustring value_to_text(uint8_t value) { return format_string("%u", static_cast<unsigned>(value)); }
ustring value_to_text(uint16_t value) { return format_string("%u", static_cast<unsigned>(value)); }
ustring value_to_text(uint32_t value) { return uint64_to_ustring(value, 10); }
ustring value_to_text(uint64_t value) { return uint64_to_ustring(value, 10); }
ustring value_to_text(int64_t value) { return int64_to_ustring(value, 10); }
ustring value_to_text(double value, int decimals) { return format_string("%.*f", decimals, value); }
