// security_descriptor: the Windows byte layouts of a self-relative security descriptor, its access
// lists and their entries, read within the bytes that are there and built for the providers. All
// fields are little-endian, except a SID's 6-byte authority (big-endian).
//
//   descriptor  revision 1, sbz1, u16 control (0x8000 self-relative), u32 offsets of owner, group,
//               SACL and DACL (0: absent)
//   ACL         revision, sbz1, u16 size, u16 entry count, u16 sbz2, then the entries
//   entry       type, flags, u16 size, u32 access mask, then for types 0 to 3 the SID at byte 8;
//               for the object types 5 to 8 a u32 object-flags word, the object-type GUID (16 bytes,
//               with flag 0x1), the inherited-object-type GUID (16 bytes, with flag 0x2), the SID
//   SID         revision 1, sub-authority count (at most 15), 6-byte authority, u32 sub-authorities
//
// Plain functions over caller-owned bytes; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/qkasid.h"

namespace security_descriptor {

enum : uint16_t {
  SE_OWNER_DEFAULTED = 0x1,
  SE_GROUP_DEFAULTED = 0x2,
  SE_DACL_PRESENT = 0x4,
  SE_SACL_PRESENT = 0x10,
  SE_DACL_AUTO_INHERIT_REQ = 0x100,
  SE_SACL_AUTO_INHERIT_REQ = 0x200,
  SE_DACL_PROTECTED = 0x1000,
  SE_SACL_PROTECTED = 0x2000,
  SE_SELF_RELATIVE = 0x8000,
};
enum : uint8_t {
  ACCESS_ALLOWED = 0,
  ACCESS_DENIED = 1,
  ACCESS_ALLOWED_OBJECT = 5,
  ACCESS_DENIED_OBJECT = 6,
  OBJECT_INHERIT = 0x1,
  CONTAINER_INHERIT = 0x2,
  NO_PROPAGATE_INHERIT = 0x4,
  INHERIT_ONLY = 0x8,
  INHERITED = 0x10,
};
constexpr size_t kHeaderSize = 20;
constexpr size_t kAclHeaderSize = 8;

// The byte length of a SID that lies whole within n bytes; 0 when it does not.
size_t sid_length(const uint8_t* sid, size_t n);

// An access list within its bytes.
struct acl_view {
  const uint8_t* bytes = nullptr;  // null: no list
  size_t size = 0;                 // the bytes that belong to it (its own size, within the buffer)
};

struct view {
  uint16_t control = 0;
  const uint8_t* owner = nullptr;  // null: none
  const uint8_t* group = nullptr;
  acl_view dacl;  // present (control 0x4) with no bytes: the null DACL
  acl_view sacl;
};

// The parts of a self-relative descriptor; false when a header, an offset or a length points
// outside the n bytes (or a SID there is not whole).
bool parse(const uint8_t* descriptor, size_t n, view& out);

struct acl_information {
  uint32_t count = 0;
  uint32_t bytes_in_use = 0;
  uint32_t bytes_free = 0;
};
// GetAclInformation: false when the header or an entry does not lie within the list.
bool get_acl_information(const acl_view& acl, acl_information& out);

struct ace {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint16_t size = 0;
  uint32_t mask = 0;
  const uint8_t* sid = nullptr;  // null for an entry of a type without one, or one that does not fit
};
// GetAce of entry `index`; false when the list holds no such whole entry.
bool get_ace(const acl_view& acl, uint32_t index, ace& out);

// ---- Building.
struct entry {
  uint8_t type = ACCESS_ALLOWED;
  uint8_t flags = 0;
  uint32_t mask = 0;
  qkaSID sid;
};
std::vector<uint8_t> build_acl(const std::vector<entry>& entries);
// A self-relative descriptor; with dacl_present and no DACL bytes it carries the null DACL.
std::vector<uint8_t> build(uint16_t control, const qkaSID& owner, const qkaSID& group, bool dacl_present,
                           const std::vector<uint8_t>& dacl, bool sacl_present = false,
                           const std::vector<uint8_t>& sacl = {});

// ---- The identifiers of this machine's accounts: S-1-22-1-<uid> and S-1-22-2-<gid>.
qkaSID unix_user_sid(uint32_t uid);
qkaSID unix_group_sid(uint32_t gid);
// Which of the two a SID is; false for any other.
bool unix_id_of(const qkaSID& sid, bool& is_group, uint32_t& id);
qkaSID everyone_sid();
qkaSID administrators_sid();

}  // namespace security_descriptor
