// A security descriptor as a restore reads it back from a backup: its parts, access lists and
// entries are read only inside the bytes given.
#include <cstdint>

#include "fuzz_support.h"
#include "winfs/security_descriptor.h"

namespace sd = security_descriptor;

namespace {

void walk(const sd::acl_view& acl, const uint8_t* data, size_t size) {
  if (!acl.bytes) return;
  FUZZ_CHECK(acl.bytes >= data && acl.bytes + acl.size <= data + size);
  sd::acl_information info;
  if (!sd::get_acl_information(acl, info)) return;
  FUZZ_CHECK(info.bytes_in_use <= acl.size);
  for (uint32_t i = 0; i < info.count; ++i) {
    sd::ace e;
    FUZZ_CHECK(sd::get_ace(acl, i, e));
    if (e.sid) FUZZ_CHECK(e.sid + sd::sid_length(e.sid, 68) <= acl.bytes + acl.size);
  }
}

}  // namespace

int fuzz_security_descriptor(const uint8_t* data, size_t size) {
  fuzz_setup();
  sd::view v;
  if (!sd::parse(data, size, v)) return 0;
  for (const uint8_t* sid : {v.owner, v.group})
    if (sid) FUZZ_CHECK(sid + sd::sid_length(sid, static_cast<size_t>(data + size - sid)) <= data + size);
  walk(v.dacl, data, size);
  walk(v.sacl, data, size);
  return 0;
}
