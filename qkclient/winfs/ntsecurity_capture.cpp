// The security of one path captured for a backup: its descriptor and the owner id, group id and
// permission mode mapped from the owner, the group and the DACL.
#include <atomic>
#include <vector>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "base/xflag.h"
#include "platform/dacl_perms.h"
#include "platform/privileges.h"
#include "winfs/ntsecurity.h"
#include "winfs/security_provider.h"
#include "winfs/win_errors.h"

namespace sd = security_descriptor;

namespace {

std::atomic<int32_t> g_nc_unapplied_denies{0};
std::atomic<const ntsecurity::account_ids*> g_nc_account_ids{nullptr};

constexpr int32_t kNcLoggedDenies = 100;

int32_t nc_user_id(const ustring& name) {
  const ntsecurity::account_ids* ids = g_nc_account_ids.load(std::memory_order_acquire);
  return ids && ids->user_id ? ids->user_id(name) : 0;
}

int32_t nc_group_id(const ustring& name) {
  const ntsecurity::account_ids* ids = g_nc_account_ids.load(std::memory_order_acquire);
  return ids && ids->group_id ? ids->group_id(name) : 0;
}

// The kind getSIDname gives a SID it cannot name.
constexpr uint32_t kNcUnnamed = 6;

// The account name of a SID; a SID without one is known by its text, so two of them never share a
// permission class (the owner and the group of a file of two unknown ids stay apart).
ustring nc_account_name(const uint8_t* sid, uint32_t& use) {
  const ustring name = ntsecurity::getSIDname(sid, use, false);
  return use == kNcUnnamed ? qkaSID(sid).image() : name;
}

// Names an entry's account and registers it in the table of its kind.
ustring nc_entry_account(const uint8_t* sid, uint32_t& use) {
  const ustring name = nc_account_name(sid, use);
  if (use == 1 || use == 4)
    nc_user_id(name);
  else if (use == 2 || use == 5)
    nc_group_id(name);
  return name;
}

// The name of a descriptor's owner or group and, for an account of one of the two kinds, its id.
acl_entry nc_account_entry(const uint8_t* sid, uint32_t kind, uint32_t other_kind, int32_t (*id_of)(const ustring&)) {
  acl_entry entry;
  if (!sid) return entry;
  uint32_t use = 0;
  entry.name = nc_account_name(sid, use);
  if (use == kind || use == other_kind) entry.id = id_of(entry.name);
  return entry;
}

perm_triple::matcher nc_named(const ustring& name) {
  return [name](const perm_class& row) { return row.account.equals_nocase(name); };
}

// The row of an entry's account. Where the owner and the group bear one name (a user and its own
// group of the same name, as this machine's accounts often are), the entry's kind tells them
// apart: a user's entry is the owner's, a group's the group's.
perm_triple::matcher nc_row_of(const ustring& name, uint32_t use, const perm_triple& rows) {
  const bool shared = rows.owner.account.equals_nocase(rows.group.account);
  const bool is_user = use == 1 || use == 4;
  return [name, shared, is_user, &rows](const perm_class& row) {
    if (!row.account.equals_nocase(name)) return false;
    if (shared && is_user && &row == &rows.group) return false;
    return true;
  };
}

}  // namespace

ntsecurity::ntsecurity() : path(ustring(), 2) {}

ntsecurity::~ntsecurity() = default;

int32_t ntsecurity::unapplied_deny_count() { return g_nc_unapplied_denies.load(); }

void ntsecurity::reset_unapplied_deny_count() { g_nc_unapplied_denies.store(0); }

void ntsecurity::install_account_ids(const account_ids* ids) { g_nc_account_ids.store(ids, std::memory_order_release); }

bool ntsecurity::init(const upath& object, bool object_read_only) {
  read_only = object_read_only;
  path = object;
  privilegeholder security(privilegeholder::SECURITY);
  SecurityProvider& provider = security_provider();
  std::vector<uint8_t> bytes;
  const uint32_t information = 0xF;
  uint32_t error = provider.GetFileSecurity(object, information, bytes);
  if (error == win_errors::ERROR_NOT_SUPPORTED) {
    debug::printf("ntsecurity::init() GetFileSecurityW() not supported on '%s'", object.image("\\").c_str());
  } else if (error) {
    report_error("init:GetFileSecurityW(1)", object, error != win_errors::ERROR_ACCESS_DENIED, error);
  }
  if (error == win_errors::ERROR_ACCESS_DENIED) {
    // What the backup privilege may read although the caller may not.
    privilegeholder backup(privilegeholder::BACKUP);
    error = provider.GetFileSecurity(object, information, bytes);
    if (error) report_error("init:GetKernelObjectSecurity(3)", object, true, error);
  }
  if (error) {
    const ustring text = platerror(static_cast<int32_t>(error)).describe();
    debug::printf("GetFileSecurityW or GetKernelObjectSecurity, len = %d, errmsg = %s", 0, text.c_str());
    output::msg(output::MSG_WARNING, "<7312>Cannot get Security Descriptor for file \"%s\".  Error=%d (%s)",
                object.image("\\").c_str(), static_cast<int>(error), text.c_str());
    valid = false;
    return false;
  }
  if (xflag_bit(30, 0x10)) {
    const uint32_t kept = last_error();
    dumpsecdesc(object, bytes.data(), static_cast<uint32_t>(bytes.size()));
    set_last_error(kept);
  }
  descriptor.from_bytes(bytes.data(), static_cast<int32_t>(bytes.size()));
  valid = read_ownership(bytes.data(), bytes.size());
  return valid;
}

bool ntsecurity::read_ownership(const uint8_t* bytes, size_t size) {
  sd::view v;
  if (!bytes || !sd::parse(bytes, size, v)) return false;
  const acl_entry owner = owner_entry(v), group = group_entry(v);
  uid = owner.id;
  gid = group.id;
  mode = protection(v, owner, group);
  return true;
}

acl_entry ntsecurity::owner_entry(const sd::view& v) const { return nc_account_entry(v.owner, 1, 4, nc_user_id); }

acl_entry ntsecurity::group_entry(const sd::view& v) const { return nc_account_entry(v.group, 2, 5, nc_group_id); }

int32_t ntsecurity::protection(const sd::view& v, const acl_entry& owner, const acl_entry& group) {
  if (!(v.control & sd::SE_DACL_PRESENT)) return 0;
  // A present but null DACL lets everyone do anything: read and write for all three.
  if (!v.dacl.bytes) return 0666;
  if (trace_on()) dumpACL(ustring("protection-dacl"), path, v.dacl);
  return dacl_to_mode(v.dacl, owner, group);
}

int32_t ntsecurity::dacl_to_mode(const sd::acl_view& dacl, const acl_entry& owner, const acl_entry& group) {
  sd::acl_information info;
  if (!dacl.bytes || !sd::get_acl_information(dacl, info)) return 0;
  // The triple's "no write bit" switch is the object's read-only attribute.
  perm_triple rows(owner.name, group.name, read_only);
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) rows.complete();
    for (uint32_t i = 0; i < info.count; ++i) {
      sd::ace e;
      if (!sd::get_ace(dacl, i, e)) continue;
      const bool allow = e.type == sd::ACCESS_ALLOWED || e.type == sd::ACCESS_ALLOWED_OBJECT;
      const bool deny = e.type == sd::ACCESS_DENIED || e.type == sd::ACCESS_DENIED_OBJECT;
      if (!allow && !deny) {
        debug::printf("unknown ACL");
        continue;
      }
      if ((pass == 0) != allow || (e.flags & sd::INHERIT_ONLY) || !e.sid) continue;
      uint32_t use = 0;
      const ustring name = nc_entry_account(e.sid, use);
      if (allow) {
        rows.apply_allowed(e.mask, nc_row_of(name, use, rows));
        continue;
      }
      if (rows.apply_denied(e.mask, nc_row_of(name, use, rows))) continue;
      if (g_nc_unapplied_denies.fetch_add(1) < kNcLoggedDenies) {
        char rwx[4] = {0, 0, 0, 0};
        access_mask_rwx(e.mask, rwx);
        debug::printf("ACLDENY: Couldn't apply Deny %s %s(%s) perm %s %6X", path.image("\\").c_str(), name.c_str(),
                      sid_use_name(static_cast<int>(use)), rwx, e.mask);
      }
      // A deny entry of an account without a row narrows the rows it may stand behind.
      rows.apply_denied(e.mask, nc_named(ustring("Everyone")));
      if (use != 1) rows.apply_denied(e.mask, nc_named(owner.name));
      rows.apply_denied(e.mask, nc_named(group.name));
    }
  }
  return rows.unix_mode();
}

void unix_mode_rwx(int32_t bits, char out[3]) {
  out[0] = bits & 4 ? 'r' : '-';
  out[1] = bits & 2 ? 'w' : '-';
  out[2] = bits & 1 ? 'x' : '-';
}

void access_mask_rwx(uint32_t mask, char out[3]) {
  out[0] = mask & 0x1 ? 'r' : '-';
  out[1] = mask & 0x2 ? 'w' : '-';
  out[2] = mask & 0x20 ? 'x' : '-';
}
