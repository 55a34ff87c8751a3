/*
 * Reads and writes self-relative security descriptors as plain bytes. Reading goes from the
 * outside in: parse checks the header and offsets and hands out pointers into the caller's buffer,
 * then get_acl_information and get_ace walk the entries of a list found that way. Those pointers
 * own nothing, so the buffer must outlive the views. Building goes the other way: build_acl makes
 * a list from entries, and build places it behind the header with the owner and group.
 */
#include "winfs/security_descriptor.h"

#include <cstring>

namespace security_descriptor {
namespace {

// Assembled byte by byte, so p needs no alignment and the host's byte order does not matter: 04 80
// gives 0x8004.
uint16_t sd_get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t sd_get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void sd_put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void sd_put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The access list at an offset of the descriptor, within its bytes.
bool sd_acl_at(const uint8_t* d, size_t n, uint32_t offset, acl_view& out) {
  if (offset == 0) {
    out = acl_view();
    return true;
  }
  // The offset is compared with n before the subtraction, which would otherwise wrap around as
  // unsigned.
  if (offset < kHeaderSize || offset > n || n - offset < kAclHeaderSize) return false;
  const size_t size = sd_get16(d + offset + 2);
  if (size < kAclHeaderSize || size > n - offset) return false;
  out.bytes = d + offset;
  out.size = size;
  return true;
}

// A zero offset is a valid absence and leaves ok alone. ok is only ever lowered, so parse can read
// owner and group and test it once.
const uint8_t* sd_sid_at(const uint8_t* d, size_t n, uint32_t offset, bool& ok) {
  if (offset == 0) return nullptr;
  if (offset < kHeaderSize || offset >= n || sid_length(d + offset, n - offset) == 0) ok = false;
  return ok ? d + offset : nullptr;
}

qkaSID sd_make_sid(uint8_t authority, std::initializer_list<uint32_t> subs) {
  std::vector<uint8_t> b(8 + 4 * subs.size());
  b[0] = 1;
  b[1] = static_cast<uint8_t>(subs.size());
  b[7] = authority;
  size_t at = 8;
  for (uint32_t v : subs) {
    sd_put32(b, at, v);
    at += 4;
  }
  return qkaSID(b.data());
}

}  // namespace

// Two sub-authorities make 8 + 4 * 2 = 16 bytes. Since no valid SID is shorter than 8, 0 is free
// to mean refusal.
size_t sid_length(const uint8_t* sid, size_t n) {
  if (!sid || n < 8 || sid[0] != 1 || sid[1] > 15) return 0;
  const size_t length = 8 + 4 * size_t(sid[1]);
  return length <= n ? length : 0;
}

// Use out only after true: a refused descriptor may leave some of its fields filled.
bool parse(const uint8_t* d, size_t n, view& out) {
  out = view();
  if (!d || n < kHeaderSize || d[0] != 1) return false;
  out.control = sd_get16(d + 2);
  bool ok = true;
  out.owner = sd_sid_at(d, n, sd_get32(d + 4), ok);
  out.group = sd_sid_at(d, n, sd_get32(d + 8), ok);
  if (!ok) return false;
  // A list's offset is looked at only when its control bit is set; a set bit with offset 0 is
  // accepted as a null list.
  if (out.control & SE_SACL_PRESENT && !sd_acl_at(d, n, sd_get32(d + 12), out.sacl)) return false;
  if (out.control & SE_DACL_PRESENT && !sd_acl_at(d, n, sd_get32(d + 16), out.dacl)) return false;
  return true;
}

bool get_acl_information(const acl_view& acl, acl_information& out) {
  if (!acl.bytes || acl.size < kAclHeaderSize) return false;
  const uint32_t count = sd_get16(acl.bytes + 4);
  size_t at = kAclHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    // at never passes acl.size, because each step is checked against the remainder first, so this
    // subtraction cannot wrap.
    if (acl.size - at < 4) return false;
    const size_t size = sd_get16(acl.bytes + at + 2);
    if (size < 4 || size > acl.size - at) return false;
    at += size;
  }
  out.count = count;
  out.bytes_in_use = static_cast<uint32_t>(at);
  out.bytes_free = static_cast<uint32_t>(acl.size - at);
  return true;
}

bool get_ace(const acl_view& acl, uint32_t index, ace& out) {
  out = ace();
  if (!acl.bytes || acl.size < kAclHeaderSize || index >= sd_get16(acl.bytes + 4)) return false;
  size_t at = kAclHeaderSize;
  // Entries vary in length, so the walk starts from the first one. The wanted entry is checked for
  // fit before the break, which keeps the reads below within the list.
  for (uint32_t i = 0;; ++i) {
    if (acl.size - at < 4) return false;
    const size_t size = sd_get16(acl.bytes + at + 2);
    if (size < 4 || size > acl.size - at) return false;
    if (i == index) break;
    at += size;
  }
  const uint8_t* e = acl.bytes + at;
  out.type = e[0];
  out.flags = e[1];
  out.size = sd_get16(e + 2);
  if (out.size < 8) return true;  // a header without a mask: neither mask nor SID
  out.mask = sd_get32(e + 4);
  size_t sid_at = 0;
  if (out.type <= 3) {
    sid_at = 8;
  } else if (out.type >= 5 && out.type <= 8 && out.size >= 12) {
    const uint32_t object_flags = sd_get32(e + 8);
    // Each GUID that is marked moves the SID by 16 bytes: flags 0x3 put it at 12 + 32 = 44.
    sid_at = 12 + (object_flags & 0x1 ? 16 : 0) + (object_flags & 0x2 ? 16 : 0);
  }
  // Zero stands for a type without a known SID place. A SID that does not fit leaves the pointer
  // null, but the entry still counts as read.
  if (sid_at && sid_at < out.size && sid_length(e + sid_at, out.size - sid_at)) out.sid = e + sid_at;
  return true;
}

std::vector<uint8_t> build_acl(const std::vector<entry>& entries) {
  std::vector<uint8_t> b(kAclHeaderSize);
  for (const entry& e : entries) {
    const size_t at = b.size();
    const size_t size = 8 + e.sid.length();
    b.resize(at + size);
    b[at] = e.type;
    b[at + 1] = e.flags;
    sd_put16(b, at + 2, static_cast<uint32_t>(size));
    sd_put32(b, at + 4, e.mask);
    if (e.sid.length()) memcpy(&b[at + 8], e.sid.bytes(), e.sid.length());
  }
  b[0] = 2;
  // The size is known only once the entries are in, so the header is filled last.
  sd_put16(b, 2, static_cast<uint32_t>(b.size()));
  sd_put16(b, 4, static_cast<uint32_t>(entries.size()));
  return b;
}

std::vector<uint8_t> build(uint16_t control, const qkaSID& owner, const qkaSID& group, bool dacl_present,
                           const std::vector<uint8_t>& dacl, bool sacl_present, const std::vector<uint8_t>& sacl) {
  std::vector<uint8_t> b(kHeaderSize);
  b[0] = 1;
  // The present bits follow the two arguments, not the caller's control value, so the header
  // agrees with what is appended.
  control = static_cast<uint16_t>((control & ~(SE_DACL_PRESENT | SE_SACL_PRESENT)) | SE_SELF_RELATIVE |
                                  (dacl_present ? SE_DACL_PRESENT : 0) | (sacl_present ? SE_SACL_PRESENT : 0));
  sd_put16(b, 2, control);
  auto append = [&b](const uint8_t* p, size_t n, size_t offset_at) {
    // An empty part keeps offset 0, which reads back as absent, or as a null list when its present
    // bit is set.
    if (!n) return;
    sd_put32(b, offset_at, static_cast<uint32_t>(b.size()));
    b.insert(b.end(), p, p + n);
  };
  // Offsets follow from the order of appending: with two 16-byte SIDs the owner lands at 20, the
  // group at 36 and the next list at 52.
  append(owner.bytes(), owner.length(), 4);
  append(group.bytes(), group.length(), 8);
  if (sacl_present) append(sacl.data(), sacl.size(), 12);
  if (dacl_present) append(dacl.data(), dacl.size(), 16);
  return b;
}

qkaSID unix_user_sid(uint32_t uid) { return sd_make_sid(22, {1, uid}); }
qkaSID unix_group_sid(uint32_t gid) { return sd_make_sid(22, {2, gid}); }
qkaSID everyone_sid() { return sd_make_sid(1, {0}); }
qkaSID administrators_sid() { return sd_make_sid(5, {32, 544}); }

bool unix_id_of(const qkaSID& sid, bool& is_group, uint32_t& id) {
  static const uint8_t kUnixAuthority[6] = {0, 0, 0, 0, 0, 22};
  const uint8_t* p = sid.bytes();
  // Length 16 means exactly two sub-authorities, so the reads at 8 and 12 are in range; it is
  // tested before any byte is touched.
  if (sid.length() != 16 || memcmp(p + 2, kUnixAuthority, 6) != 0) return false;
  const uint32_t kind = sd_get32(p + 8);
  if (kind != 1 && kind != 2) return false;
  is_group = kind == 2;
  id = sd_get32(p + 12);
  return true;
}

}  // namespace security_descriptor
