/*
 * Implements the two identifiers a block header embeds, the name and the number. A name is a fixed
 * run of bytes that can hold text, binary data or a number written as text, and can be stepped up
 * or down in byte order. A number has a packed form and a text form, and digest hashes the text
 * form. Since child stores that digest as the new number's ParentId, a change to what text writes
 * would change the identities derived from it.
 */
#include "storage/blkname.h"

#include <ctime>

#include "base/debug.h"
#include "storage/blkpath.h"
#include "storage/lebytes.h"
#include "text/format.h"

const blkname blkname::null{};

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Expects a digit that is_hex_digit accepts; setting bit 0x20 makes capital letters small, so 'A'
// and 'a' both give 10.
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// What the C library's "%x" scan reads of a text, without reading past its end: blanks, an
// optional "0x", then hexadecimal digits (the low 64 bits kept); 0 when there are no digits.
uint64_t scan_hex(const char* p, size_t n) {
  size_t i = 0;
  while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) ++i;
  // The prefix is skipped only when a digit follows it; otherwise the scan reads the 0 and stops
  // at the x.
  if (i + 2 < n && p[i] == '0' && (p[i + 1] | 0x20) == 'x' && is_hex_digit(p[i + 2])) i += 2;
  uint64_t value = 0;
  for (; i < n && is_hex_digit(p[i]); ++i) value = value << 4 | static_cast<uint64_t>(hex_value(p[i]));
  return value;
}

// The same for "%u" (the low 32 bits kept).
uint32_t scan_decimal(const char* p, size_t n) {
  size_t i = 0;
  while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) ++i;
  uint32_t value = 0;
  // Wraps modulo 2^32: 4294967297 gives 1.
  for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) value = value * 10 + static_cast<uint32_t>(p[i] - '0');
  return value;
}

const char* branch_name(uint32_t branch) {
  static const char* const kNames[] = {"child", "backup split", "directory split", "access split"};
  // Null from 4 on, and image then prints the bare number.
  return branch < 4 ? kNames[branch] : nullptr;
}

}  // namespace

// ---- blkname ----

bool blkname::setbin(const void* data, int32_t length) {
  // Done before the checks, so a refused call does not leave the earlier name in place.
  setMin();
  if (!data || length < 0 || length > SIZE) {
    debug::error("blkname::setbin  Invalid parameters (length %d)", length);
    return false;
  }
  memcpy(bytes, data, static_cast<size_t>(length));
  return true;
}

bool blkname::setText(const char* text) {
  setMin();
  if (!text) return false;
  const size_t n = strnlen(text, SIZE);
  // A text of 64 bytes or more is cut to 63, which leaves the last byte as setMin set it, and the
  // result is false.
  memcpy(bytes, text, n < SIZE ? n : SIZE - 1);
  return n < SIZE;
}

bool blkname::setNumber(uint64_t value) {
  // Padded with blanks on the left to 63 characters, the longest text that fits: 255 becomes 59
  // blanks and 0xff. Blanks sort before digits, so the names' byte order is the numeric order.
  return setText(format_string_std("%#63llx", static_cast<unsigned long long>(value)));
}

// Skips the blanks setNumber wrote. Other names are read as far as they look hexadecimal: "blk"
// gives 11, from its b.
uint64_t blkname::number() const { return scan_hex(reinterpret_cast<const char*>(bytes), length()); }

// Treats the first 63 bytes as one big-endian number and leaves the last byte alone. A byte that
// was 0 becomes 0xFF and the borrow moves left; if all 63 were 0, they all end as 0xFF.
void blkname::decrement() {
  for (int i = SIZE - 2; i >= 0; --i)
    if (bytes[i]-- != 0) return;
}

// The reverse: a byte that wraps to 0 carries to the left, and 63 bytes of 0xFF become zeros.
void blkname::increment() {
  for (int i = SIZE - 2; i >= 0; --i)
    if (++bytes[i] != 0) return;
}

uint32_t blkname::length() const {
  const void* zero = memchr(bytes, 0, SIZE);
  // A name without a zero byte counts as full length, so text never depends on a terminator.
  return zero ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - bytes) : SIZE;
}

ustring blkname::text() const { return ustring(reinterpret_cast<const char*>(bytes), static_cast<int>(length())); }

bool blkname::isValid() const {
  if (hasSlash()) return false;
  return is_valid_name_text(ustring(blkpath(text()).c_str()));
}

ustring blkname::image() const {
  std::string text;
  // Only the first 8 bytes are shown, as characters where printable and then all in hexadecimal.
  for (int i = 0; i < 8; ++i)
    if (bytes[i] >= 33 && bytes[i] <= 125) text += static_cast<char>(bytes[i]);
  text += " (";
  for (int i = 0; i < 8; ++i) text += format_string_std(" %02x", bytes[i]).c_str();
  text += ")";
  return ustring(text.c_str());
}

// ---- blknumber ----

void blknumber::load(const uint8_t* image) {
  memcpy(ParentId.data(), image, hashcode::SIZE);
  // In the packed form dirIndex precedes branchType, the opposite of the order in text and parse.
  dirIndex = load_le64(image + 20);
  branchType = load_le32(image + 28);
  timestamp = load_le32(image + 32);
}

void blknumber::store(uint8_t* image) const {
  memcpy(image, ParentId.data(), hashcode::SIZE);
  store_le64(image + 20, dirIndex);
  store_le32(image + 28, branchType);
  store_le32(image + 32, timestamp);
}

ustring blknumber::text() const {
  ustring t = format_string_std("%s,%#x,%#llx", ParentId.to_hex().c_str(), branchType,
                                static_cast<unsigned long long>(dirIndex));
  // Left out when 0, so such a number has three items, which parse accepts.
  if (timestamp != 0) t = t + format_string_std(",%u", timestamp);
  return t;
}

bool blknumber::parse(const ustring& text) {
  *this = blknumber();
  const char* p = text.c_str();
  const size_t n = static_cast<size_t>(text.bytelength());
  // The items between the commas: at most four are read.
  size_t start[4] = {}, length[4] = {};
  size_t items = 0, from = 0;
  for (size_t i = 0; i <= n && items < 4; ++i) {
    // The end of the text closes the last item just as a comma would. Whatever follows a fourth
    // item is ignored.
    if (i == n || p[i] == ',') {
      start[items] = from;
      length[items] = i - from;
      ++items;
      from = i + 1;
    }
  }
  if (items < 3) return false;
  if (length[0] != 2 * hashcode::SIZE) return false;
  // All 40 digits are checked before the first byte is stored, so a refused text leaves a default
  // number.
  for (size_t i = 0; i < length[0]; ++i)
    if (!is_hex_digit(p[i])) return false;
  for (int i = 0; i < hashcode::SIZE; ++i)
    ParentId.data()[i] = static_cast<unsigned char>(hex_value(p[2 * i]) << 4 | hex_value(p[2 * i + 1]));
  // The 0x that text writes is accepted here, and an empty item reads as 0.
  branchType = static_cast<uint32_t>(scan_hex(p + start[1], length[1]));
  dirIndex = scan_hex(p + start[2], length[2]);
  if (items > 3) timestamp = scan_decimal(p + start[3], length[3]);
  return true;
}

hashcode blknumber::digest() const {
  const ustring t = text();
  hashcode h;
  lowhash::hash_buffer(h, t.c_str(), t.bytelength());
  return h;
}

blknumber blknumber::child(uint64_t index, uint32_t branch) const {
  blknumber c;
  c.ParentId = digest();
  c.dirIndex = index;
  c.branchType = branch;
  // The time enters the child's own digest, so the same index and branch made in another second
  // give a different identity.
  c.timestamp = static_cast<uint32_t>(time(nullptr));
  return c;
}

ustring blknumber::image() const {
  const char* name = branch_name(branchType);
  const ustring branch = name ? ustring(name) : format_string_std("unknown type(%x)", branchType);
  return format_string_std("ParentId: %s  branchType: %s  dirIndex: %llx  timestamp: %u", ParentId.to_hex().c_str(),
                           branch.c_str(), static_cast<unsigned long long>(dirIndex), timestamp);
}
