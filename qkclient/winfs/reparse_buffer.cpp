/*
 * Turns Windows reparse data into its tag, flags and two names, and builds such data from them.
 * Reading and writing share one layout: an 8-byte header with tag and data length, then byte
 * offsets and lengths counted from where the names start, which differs between mount points and
 * symbolic links. The parser limits itself to the smaller of the announced and the returned size
 * and refuses names outside it. The builders for the two named kinds return an empty vector when
 * the result would exceed the capacity.
 */
#include "winfs/reparse_buffer.h"

#include <string>

#include "text/uwstring.h"
#include "winfs/reparse_points.h"

namespace {

uint16_t rb_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t rb_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void rb_put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void rb_put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  rb_put16(b, at, v & 0xFFFF);
  rb_put16(b, at + 2, v >> 16);
}

// The name of `length` bytes at `offset` from the names' start, when it lies whole in the bytes.
bool rb_name(const uint8_t* data, size_t end, size_t names, uint16_t offset, uint16_t length, ustring& out) {
  // Both names and end are positions from the start of the data. The sum is made in size_t, so two
  // 16-bit values cannot wrap it. An odd length cannot hold whole UTF-16 units and is refused.
  if (length % 2 != 0 || names + offset + length > end) return false;
  std::u16string wide(length / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<char16_t>(rb_u16(data + names + offset + 2 * i));
  // A name stops at an embedded terminator, as the platform's text calls read it.
  out = wide.empty() ? ustring() : ustring(-2, wide.c_str());
  return true;
}

// Both names with their terminators, offsets from `names`.
std::vector<uint8_t> rb_make_named(uint32_t tag, uint32_t names, const ustring& substitute, const ustring& print,
                                   uint32_t flags) {
  const uwstring s(-2, substitute), p(-2, print);
  const size_t s_bytes = static_cast<size_t>(s.length()) * 2, p_bytes = static_cast<size_t>(p.length()) * 2;
  const size_t total = names + s_bytes + 2 + p_bytes + 2;
  if (total > reparse_buffer::kCapacity) return {};
  // The zero fill supplies both terminators. For a substitute name of 4 units, 8 bytes, the print
  // name's offset is 10: the lengths leave the terminators out, but the offset has to step over
  // one.
  std::vector<uint8_t> b(total, 0);
  rb_put32(b, 0, tag);
  rb_put16(b, 4, static_cast<uint32_t>(total - reparse_buffer::kHeaderSize));
  rb_put16(b, 8, 0);
  rb_put16(b, 10, static_cast<uint32_t>(s_bytes));
  rb_put16(b, 12, static_cast<uint32_t>(s_bytes + 2));
  rb_put16(b, 14, static_cast<uint32_t>(p_bytes));
  if (names == reparse_buffer::kSymlinkNames) rb_put32(b, 16, flags);
  for (int64_t i = 0; i < s.length(); ++i) rb_put16(b, names + 2 * static_cast<size_t>(i), s.c_str()[i]);
  for (int64_t i = 0; i < p.length(); ++i) rb_put16(b, names + s_bytes + 2 + 2 * static_cast<size_t>(i), p.c_str()[i]);
  return b;
}

}  // namespace

namespace reparse_buffer {

// A refused parse can leave some fields of out already filled, so use it only after a true result.
// An unknown tag is a success that yields the tag alone.
bool parse(const uint8_t* data, size_t returned, contents& out, ustring* reason) {
  out = contents();
  auto refuse = [&](const char* why) {
    if (reason) *reason = why;
    return false;
  };
  if (!data || returned < kHeaderSize) return refuse("fewer than 8 bytes");
  out.tag = rb_u32(data);
  size_t names = 0;
  if (out.tag == ReparsePoints::IO_REPARSE_TAG_MOUNT_POINT)
    names = kMountPointNames;
  else if (out.tag == ReparsePoints::IO_REPARSE_TAG_SYMLINK)
    names = kSymlinkNames;
  else
    return true;
  // The names lie inside both the bytes returned and the data the header announces.
  size_t end = kHeaderSize + rb_u16(data + 4);
  if (end > returned) end = returned;
  // This test has to come before the reads below, because the offsets, lengths and link flags lie
  // between the header and the names.
  if (end < names) return refuse("the name offsets lie outside the data");
  if (names == kSymlinkNames) out.flags = rb_u32(data + 16);
  if (!rb_name(data, end, names, rb_u16(data + 8), rb_u16(data + 10), out.substitute_name))
    return refuse("the substitute name lies outside the data");
  if (!rb_name(data, end, names, rb_u16(data + 12), rb_u16(data + 14), out.print_name))
    return refuse("the print name lies outside the data");
  return true;
}

std::vector<uint8_t> make_mount_point(const ustring& substitute_name, const ustring& print_name) {
  return rb_make_named(ReparsePoints::IO_REPARSE_TAG_MOUNT_POINT, kMountPointNames, substitute_name, print_name, 0);
}

std::vector<uint8_t> make_symlink(const ustring& substitute_name, const ustring& print_name, uint32_t flags) {
  return rb_make_named(ReparsePoints::IO_REPARSE_TAG_SYMLINK, kSymlinkNames, substitute_name, print_name, flags);
}

// parse reads back only the tag of such data, unless the tag is one of the two named kinds; then
// it takes the data for offsets and names.
std::vector<uint8_t> make_other(uint32_t tag, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> b(kHeaderSize + data.size(), 0);
  rb_put32(b, 0, tag);
  rb_put16(b, 4, static_cast<uint32_t>(data.size() & 0xFFFF));
  for (size_t i = 0; i < data.size(); ++i) b[kHeaderSize + i] = data[i];
  return b;
}

}  // namespace reparse_buffer
