#include "dirrec/mapiname.h"

#include <cstring>
#include <string>

#include "base/debug.h"

mapiname::~mapiname() {
  path = ustring();
  tagged_name = ustring();
  folder = ustring();
  name = ustring();
  entry_id.release();
  debug::assertfailed(entry_id.isnull(), "fbase == 0", "fileref", __LINE__);
}

void mapiname::to_hex(const void* bytes, int32_t length, ustring& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(static_cast<size_t>(length > 0 ? length : 0) * 2);
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (int32_t i = 0; i < length; ++i) {
    hex += kDigits[p[i] >> 4];
    hex += kDigits[p[i] & 15];
  }
  text += ustring(hex);
}

void mapiname::from_hex(const ustring& text, unsigned char* bytes, int32_t& count) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  count = 0;
  const char* p = text.c_str();
  for (int32_t i = 0; i + 1 < text.bytelength(); i += 2)
    bytes[count++] = static_cast<unsigned char>(16 * digit(p[i]) + digit(p[i + 1]));
}

bool mapiname::build(const ustring& folder_text, const ustring& item_name, int32_t id_length, const void* id_bytes) {
  if (folder_text.isempty() || item_name.isempty()) return false;
  name = item_name;
  folder = folder_text;
  entry_id.from_bytes(id_bytes, id_length);
  ustring hex;
  to_hex(id_bytes, id_length, hex);
  tagged_name = name + "<" + hex + ">";
  path = folder + "\\" + tagged_name;
  return true;
}

bool mapiname::parse(const ustring& text) {
  // Nothing of an earlier name stays: a failed parse leaves no entry id that another item had.
  path = text;
  name = ustring();
  folder = ustring();
  tagged_name = ustring();
  entry_id.release();
  if (text.isempty()) return false;
  // The text ends at its first 0 byte, as the names it came from did.
  const char* p = text.c_str();
  const auto length = static_cast<int32_t>(strnlen(p, static_cast<size_t>(text.bytelength())));
  int32_t end = length;
  if (end > 1 && p[end - 1] == '>') --end;
  // Backward for '<' and then '\', never looking at the first byte.
  int32_t open = end - 1;
  while (open > 0 && p[open] != '<') --open;
  if (open <= 0) return false;
  const int32_t digits = end - open - 1;
  if (digits == 0 || digits > 2 * MAX_ENTRY_ID) return false;
  unsigned char bytes[MAX_ENTRY_ID];
  int32_t count = 0;
  from_hex(ustring(p + open + 1, digits), bytes, count);
  entry_id.from_bytes(bytes, count);
  int32_t slash = open - 1;
  while (slash > 0 && p[slash] != '\\') --slash;
  if (slash <= 0) return false;
  name = ustring(p + slash + 1, open - slash - 1);
  if (name.isempty()) return false;
  folder = ustring(p, slash);
  tagged_name = ustring(p + slash + 1, length - slash - 1);
  return true;
}
