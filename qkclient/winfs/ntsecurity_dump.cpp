// Security descriptor and ACL dumps: debug trace lines for diagnosis, and the name lists of access
// masks, control words and security-information words.
#include "base/debug.h"
#include "winfs/ntsecurity.h"
#include "winfs/win_errors.h"

namespace sd = security_descriptor;

namespace {

// Turns Windows security data into readable text and writes it to the debug log. Bit words go
// through one table-driven helper that strings together the names of the set bits, and the public
// name functions add handling for bits their tables lack. The descriptor dump parses the raw
// bytes, logs control word, owner and group, then hands each ACL that has bytes to the ACL dump,
// which logs one line per entry. Nothing here changes the descriptor or the object it came from.
struct nd_bit_name {
  uint32_t bit;
  const char* name;
};

// Names come out in table order, not bit order, and no separator is added, so a comma has to be
// part of the table's own text. A set bit without a row is dropped silently, and a zero word gives
// an empty string.
ustring nd_names(uint32_t word, const nd_bit_name* table, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i)
    if (word & table[i].bit) out += table[i].name;
  return ustring(out);
}

// The name of an account for a dump: its string SID when it names a deleted or unknown account.
ustring nd_account(const uint8_t* sid, bool qualified) {
  uint32_t use = 8;
  ustring name = ntsecurity::getSIDname(sid, use, qualified);
  if (use == 6) name = qkaSID(sid).image();
  return name;
}

ustring nd_type_text(uint8_t type) {
  switch (type) {
    case sd::ACCESS_ALLOWED:
      return ustring("ALLOW");
    case sd::ACCESS_DENIED:
      return ustring("DENY");
    case sd::ACCESS_ALLOWED_OBJECT:
      return ustring("ALLOW-OBJECT");
    case sd::ACCESS_DENIED_OBJECT:
      return ustring("DENY-OBJECT");
    default:
      // std::to_string promotes the byte to int, so the type appears as a decimal number and not
      // as a character: type 2 gives "UNKNOWN(2)".
      return ustring("UNKNOWN(") + ustring(std::to_string(type)) + ustring(")");
  }
}

// The first two words are always present, one from each pair; the rest are added only when they
// apply. Flags of 0 give "APPLY,Explicit,ThisFolderOnly".
ustring nd_flag_text(uint8_t flags) {
  std::string out = flags & sd::INHERIT_ONLY ? "INHERIT-ONLY" : "APPLY";
  out += flags & sd::INHERITED ? ",Inherited" : ",Explicit";
  if (flags & sd::CONTAINER_INHERIT) out += ",Subfolders";
  if (flags & sd::OBJECT_INHERIT) out += ",Subfiles";
  if (!(flags & (sd::OBJECT_INHERIT | sd::CONTAINER_INHERIT))) out += ",ThisFolderOnly";
  if (flags & sd::NO_PROPAGATE_INHERIT) out += ",NoPropogate";
  if (flags & 0x80) out += ",FailedSACLAccess";
  if (flags & 0x40) out += ",SuccessSACLAccess";
  return ustring(out);
}

// Accepts the same four types that nd_type_text names. dumpACL relies on it before using an
// entry's mask and SID, so a type added to one belongs in the other too.
bool nd_known_type(uint8_t type) {
  return type == sd::ACCESS_ALLOWED || type == sd::ACCESS_DENIED || type == sd::ACCESS_ALLOWED_OBJECT ||
         type == sd::ACCESS_DENIED_OBJECT;
}

}  // namespace

ustring ntsecurity::access_mask_names(uint32_t mask) {
  std::string out;
  // The low 16 bits mean different things for each kind of object, and the kind isn't known here,
  // so they share one name.
  if (mask & 0xFFFF) out += "UnkSpecificRights,";
  // All five standard bits must be set for the short form; otherwise each is named alone. 0x1F01FF
  // gives "UnkSpecificRights,StandardRightsAll", while 0x120089 gives
  // "UnkSpecificRights,StandardRead,StandardSync,".
  if ((mask & 0x1F0000) == 0x1F0000) {
    out += "StandardRightsAll";
  } else {
    static const nd_bit_name standard[] = {{0x10000, "StandardDelete,"},
                                           {0x20000, "StandardRead,"},
                                           {0x40000, "StandardWriteDac,"},
                                           {0x80000, "StandardWriteOwner,"},
                                           {0x100000, "StandardSync,"}};
    out += nd_names(mask, standard, std::size(standard)).to_std();
  }
  static const nd_bit_name rest[] = {{0x1000000, "AccessSystemSecurity"},
                                     {0x10000000, "GenericAll,"},
                                     {0x80000000, "GenericRead,"},
                                     {0x40000000, "GenericWrite,"},
                                     {0x20000000, "GenericExe,"}};
  out += nd_names(mask, rest, std::size(rest)).to_std();
  return ustring(out);
}

ustring ntsecurity::control_bit_names(uint16_t control) {
  static const nd_bit_name table[] = {
      {0x1, "SE_OWNER_DEFAULTED,"},         {0x2, "SE_GROUP_DEFAULTED,"},         {0x4, "SE_DACL_PRESENT,"},
      {0x8, "SE_DACL_DEFAULTED,"},          {0x10, "SE_SACL_PRESENT,"},           {0x20, "SE_SACL_DEFAULTED,"},
      {0x100, "SE_DACL_AUTO_INHERIT_REQ,"}, {0x200, "SE_SACL_AUTO_INHERIT_REQ,"}, {0x400, "SE_DACL_AUTO_INHERITED,"},
      {0x800, "SE_SACL_AUTO_INHERITED,"},   {0x1000, "SE_DACL_PROTECTED,"},       {0x2000, "SE_SACL_PROTECTED,"},
      {0x4000, "SE_RM_CONTROL_VALID,"},     {0x8000, "SE_SELF_RELATIVE,"}};
  ustring out = nd_names(control, table, std::size(table));
  // 0xC0 is exactly the two bits of the 16-bit word that have no row above; a new row needs its
  // bit taken out of this mask.
  if (control & 0xC0) out = out + ustring("Somthing Else??");
  return out;
}

ustring ntsecurity::security_information_names(uint32_t information) {
  static const nd_bit_name table[] = {{0x1, "OWNER_SECURITY_INFORMATION,"},
                                      {0x2, "GROUP_SECURITY_INFORMATION,"},
                                      {0x4, "DACL_SECURITY_INFORMATION,"},
                                      {0x8, "SACL_SECURITY_INFORMATION,"},
                                      {0x10, "LABEL_SECURITY_INFORMATION,"},
                                      {0x20, "ATTRIBUTE_SECURITY_INFORMATION,"},
                                      {0x40, "SCOPE_SECURITY_INFORMATION,"},
                                      {0x10000, "BACKUP_SECURITY_INFORMATION,"},
                                      {0x80000000, "PROTECTED_DACL_SECURITY_INFORMATION,"},
                                      {0x40000000, "PROTECTED_SACL_SECURITY_INFORMATION,"},
                                      {0x20000000, "UNPROTECTED_DACL_SECURITY_INFORMATION,"},
                                      {0x10000000, "UNPROTECTED_SACL_SECURITY_INFORMATION,"}};
  ustring out = nd_names(information, table, std::size(table));
  // The mask is the complement of all the table's bits, so 0x80 gets this text, while 0x80000004
  // yields just the DACL and protected-DACL names.
  if (information & 0x0FFEFF80) out = out + ustring("Somthing Else??");
  return out;
}

// Returns false when the ACL has no bytes or its header can't be read. Unreadable entries don't
// change the result: true means the entry loop ran to its end.
bool ntsecurity::dumpACL(const ustring& label, const upath& path, const sd::acl_view& acl) {
  const ustring shown = path.image("\\");
  if (!acl.bytes) {
    debug::printf("dumpACL: %s %s: NULL ACL", label.c_str(), shown.c_str());
    return false;
  }
  sd::acl_information info;
  if (!sd::get_acl_information(acl, info)) {
    debug::printf("GetAclInformation failed on %s", shown.c_str());
    report_error("GetAclInformation", path, false, win_errors::ERROR_INVALID_PARAMETER);
    return false;
  }
  debug::printf("dumpACL: %s %s: %d entries, bytesUsed: %d, bytesFree: %d", label.c_str(), shown.c_str(),
                static_cast<int>(info.count), static_cast<int>(info.bytes_in_use), static_cast<int>(info.bytes_free));
  for (uint32_t i = 0; i < info.count; ++i) {
    sd::ace e;
    if (!sd::get_ace(acl, i, e)) {
      debug::printf("GetACE %d failed", static_cast<int>(i));
      report_error("GetACE", path, false, win_errors::ERROR_INVALID_PARAMETER);
      // One bad entry is reported and skipped, so the entries after it still reach the log.
      continue;
    }
    // For other types the mask is shown as 0 and the account left empty, whatever get_ace put in
    // those fields.
    const bool known = nd_known_type(e.type);
    const uint32_t mask = known ? e.mask : 0;
    const ustring account = known && e.sid ? nd_account(e.sid, true) : ustring();
    // The temporary strings behind these c_str() pointers live until the end of the full
    // statement, so they must stay inside the call.
    debug::printf("   ACE #%d: %s %s flags=%#x(%s), perm=%#x(%s)", static_cast<int>(i), nd_type_text(e.type).c_str(),
                  account.c_str(), static_cast<unsigned>(e.flags), nd_flag_text(e.flags).c_str(), mask,
                  access_mask_names(mask).c_str());
  }
  return true;
}

void ntsecurity::dumpsecdesc(const upath& path, const uint8_t* descriptor, uint32_t size) {
  const ustring shown = path.image("\\");
  if (!descriptor) {
    debug::printf("---- Security Descriptor for %s is NULL (which also indicates 'Use Process Default')",
                  shown.c_str());
    return;
  }
  debug::printf("---- Security Descriptor for %s. Size:%d", shown.c_str(), static_cast<int>(size));
  sd::view v;
  const bool parsed = sd::parse(descriptor, size, v);
  // Logged before the failure exit, so the line appears either way; a descriptor that didn't parse
  // shows an empty list because v.control is not read.
  debug::printf("Control Bits: %s", control_bit_names(parsed ? v.control : 0).c_str());
  if (!parsed) {
    report_error("dumpsecdesc:GetSecurityDescriptorDacl", path, false, win_errors::ERROR_INVALID_PARAMETER);
    return;
  }
  if (v.owner) debug::printf("Owner: %s", nd_account(v.owner, false).c_str());
  if (v.group) debug::printf("Group: %s", nd_account(v.group, false).c_str());
  // The control bit decides on "NO DACL", not the pointer. dumpACL's result is ignored, so a
  // failure there doesn't keep the SACL from being dumped.
  if (v.control & sd::SE_DACL_PRESENT) {
    if (v.dacl.bytes) dumpACL(ustring("DACL"), path, v.dacl);
  } else {
    debug::printf("NO DACL");
  }
  if (v.control & sd::SE_SACL_PRESENT) {
    if (v.sacl.bytes) dumpACL(ustring("SACL"), path, v.sacl);
  } else {
    debug::printf("NO SACL");
  }
}
