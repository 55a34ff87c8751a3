/*
 * Builds and edits Windows security structures as raw bytes and offers the operations through a
 * table of function pointers. A caller takes a table from load_advapi32, makes identifiers,
 * initializes an access list, adds entries and attaches the list to a descriptor. Failures are
 * recorded in a per-thread error code, which successful calls leave unchanged, so it means
 * something only after a failure. The test switches are shared by the process and are consulted
 * when a table is loaded, a token is queried or a single entry is built and added.
 */
#include "security_standin.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace security_standin {
namespace {

// Layouts: an identifier is revision (1), sub-authority count, 6 authority bytes (big-endian),
// then the sub-authorities as 32-bit little-endian words. An access list starts with an 8-byte
// header (revision, 0, size LE16, entry count LE16, 0 LE16); an entry has a 4-byte header (type,
// flags, size LE16), the 32-bit mask and the identifier.
constexpr uint32_t kAclHeader = 8;
// The 4-byte entry header plus the 4-byte mask. An identifier with one sub-authority takes 12
// bytes, so its entry takes 20.
constexpr uint32_t kAceFixed = 8;

thread_local uint32_t t_last_error = ERROR_SUCCESS;

std::atomic<bool> g_library_available{true};
std::atomic<bool> g_ex_present{true};
std::atomic<bool> g_token_readable{true};
// Negative means no planned failure; otherwise the number of additions still let through.
std::atomic<int> g_fail_after{-1};

// The result is false in every case, so callers can record the code and return in one statement.
bool fail(uint32_t error) {
  t_last_error = error;
  return false;
}

// Working byte by byte, these helpers need no alignment and do not depend on the host's byte
// order.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t get32(const uint8_t* p) {
  // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would not
  // fit after moving 24 places.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Looks only at the revision and the count, so the caller must supply a buffer that really holds 8
// + 4 * count bytes.
bool is_valid_sid(const void* sid) {
  const uint8_t* p = static_cast<const uint8_t*>(sid);
  return p && p[0] == 1 && p[1] <= SID_MAX_SUB_AUTHORITIES;
}

// A result of 0 marks an invalid identifier, and the callers below use it as their validity test.
// Two sub-authorities give 8 + 4 * 2 = 16 bytes.
uint32_t get_length_sid(const void* sid) {
  return is_valid_sid(sid) ? 8u + 4u * static_cast<const uint8_t*>(sid)[1] : 0u;
}

// For the sub-authorities 32 and 544 the result is 16 bytes long and ends in 20 00 00 00 20 02 00
// 00.
std::vector<uint8_t> make_sid(const uint8_t authority[6], std::initializer_list<uint32_t> subs) {
  std::vector<uint8_t> s(8 + 4 * subs.size());
  s[0] = 1;
  s[1] = static_cast<uint8_t>(subs.size());
  memcpy(&s[2], authority, 6);
  size_t at = 8;
  for (uint32_t v : subs) {
    put32(&s[at], v);
    at += 4;
  }
  return s;
}

// s1 is ignored when count is 1. On success the caller owns the memory and returns it through
// free_sid; on failure *sid is not written.
bool allocate_and_initialize_sid(const uint8_t authority[6], uint8_t count, uint32_t s0, uint32_t s1, void** sid) {
  if (!sid || count < 1 || count > 2) return fail(ERROR_INVALID_PARAMETER);
  std::vector<uint8_t> bytes = count == 1 ? make_sid(authority, {s0}) : make_sid(authority, {s0, s1});
  void* p = calloc(1, bytes.size());
  if (!p) return fail(ERROR_NOT_ENOUGH_MEMORY);
  memcpy(p, bytes.data(), bytes.size());
  *sid = p;
  return true;
}

void free_sid(void* sid) { free(sid); }

// length is the room in dest and may exceed what is needed. Nothing is copied on failure.
bool copy_sid(uint32_t length, void* dest, const void* src) {
  uint32_t n = get_length_sid(src);
  if (n == 0) return fail(ERROR_INVALID_SID);
  if (length < n) return fail(ERROR_INSUFFICIENT_BUFFER);
  memcpy(dest, src, n);
  return true;
}

bool initialize_acl(void* acl, uint32_t size, uint32_t revision) {
  // The list's size field has 16 bits, hence the upper limit.
  if (!acl || size < kAclHeader || size > 0xFFFF || (revision != 2 && revision != 4))
    return fail(ERROR_INVALID_PARAMETER);
  uint8_t* p = static_cast<uint8_t*>(acl);
  memset(p, 0, kAclHeader);
  p[0] = static_cast<uint8_t>(revision);
  // The usable size is rounded down to a multiple of four, so 30 bytes become 28.
  put16(p + 2, size & ~3u);
  return true;
}

// The end of the entries (bytes in use); false when the list is not well formed.
bool walk(const uint8_t* acl, uint32_t& in_use, uint32_t* offsets = nullptr, uint32_t upto = 0) {
  if (!acl || (acl[0] != 2 && acl[0] != 4)) return false;
  const uint32_t size = get16(acl + 2), count = get16(acl + 4);
  uint32_t at = kAclHeader;
  for (uint32_t i = 0; i < count; ++i) {
    // With offsets given, the walk also reports where entry upto begins.
    if (offsets && i == upto) *offsets = at;
    // The entry header must fit before its size field can be read. The size is then checked too:
    // one below 4 would not even cover the header, and 0 would count the same bytes again.
    if (at + 4 > size) return false;
    uint32_t ace = get16(acl + at + 2);
    if (ace < 4 || at + ace > size) return false;
    at += ace;
  }
  // The loop stops at count - 1, so an index equal to count is handled here and yields the end of
  // the entries.
  if (offsets && upto == count) *offsets = at;
  in_use = at;
  return true;
}

// Shared by the four add functions, which differ only in type and flags. All checks come before
// the first write, so a failed addition leaves the list as it was.
bool add_ace_of(void* acl, uint8_t type, uint32_t flags, uint32_t mask, const void* sid) {
  uint8_t* p = static_cast<uint8_t*>(acl);
  uint32_t in_use;
  if (!walk(p, in_use)) return fail(ERROR_INVALID_ACL);
  uint32_t n = get_length_sid(sid);
  if (n == 0) return fail(ERROR_INVALID_SID);
  int after = g_fail_after.load();
  // After fail_ace_add_after(2) the counter goes 2, 1, 0 over two additions; the third fails and
  // resets it to -1, so later ones work again. Calls with an invalid list or identifier return
  // earlier and use up no step.
  if (after == 0) {
    g_fail_after = -1;
    return fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  }
  if (after > 0) g_fail_after = after - 1;
  uint32_t ace = kAceFixed + n;
  // A 48-byte list takes the 8-byte header and two 20-byte entries exactly; a third would need 68
  // and is refused.
  if (in_use + ace > get16(p + 2)) return fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  uint8_t* e = p + in_use;
  e[0] = type;
  e[1] = static_cast<uint8_t>(flags);
  put16(e + 2, ace);
  put32(e + 4, mask);
  memcpy(e + 8, sid, n);
  put16(p + 4, get16(p + 4) + 1u);
  return true;
}

// The revision argument is ignored in all four variants; the list keeps the one given to
// initialize_acl.
bool add_allowed(void* acl, uint32_t, uint32_t mask, const void* sid) {
  return add_ace_of(acl, ACCESS_ALLOWED_ACE_TYPE, 0, mask, sid);
}
bool add_denied(void* acl, uint32_t, uint32_t mask, const void* sid) {
  return add_ace_of(acl, ACCESS_DENIED_ACE_TYPE, 0, mask, sid);
}
// Only the low 8 bits of flags reach the entry, which is enough for INHERITED_ACE (0x10).
bool add_allowed_ex(void* acl, uint32_t, uint32_t flags, uint32_t mask, const void* sid) {
  return add_ace_of(acl, ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid);
}
bool add_denied_ex(void* acl, uint32_t, uint32_t flags, uint32_t mask, const void* sid) {
  return add_ace_of(acl, ACCESS_DENIED_ACE_TYPE, flags, mask, sid);
}

// The bytes in use include the header: a 64-byte list with one 20-byte entry reports 28 in use and
// 36 free.
bool get_acl_information(const void* acl, acl_size_information* info) {
  const uint8_t* p = static_cast<const uint8_t*>(acl);
  uint32_t in_use;
  if (!info || !walk(p, in_use)) return fail(ERROR_INVALID_ACL);
  info->ace_count = get16(p + 4);
  info->bytes_in_use = in_use;
  info->bytes_free = get16(p + 2) - in_use;
  return true;
}

bool get_ace(const void* acl, uint32_t index, void** ace) {
  const uint8_t* p = static_cast<const uint8_t*>(acl);
  uint32_t in_use, at = 0;
  if (!ace || !walk(p, in_use) || index >= get16(p + 4)) return fail(ERROR_INVALID_PARAMETER);
  // The first walk has already validated the list and the index is in range, so this one cannot
  // fail and its result is dropped.
  walk(p, in_use, &at, index);
  *ace = const_cast<uint8_t*>(p + at);
  // The pointer leads into the list itself, not to a copy. It is good only while the list lives,
  // and a later insertion at or before that entry puts other bytes there.
  return true;
}

// Inserts a run of whole entries before entry `start` (MAXDWORD: at the end).
bool add_ace(void* acl, uint32_t, uint32_t start, const void* list, uint32_t length) {
  uint8_t* p = static_cast<uint8_t*>(acl);
  uint32_t in_use;
  if (!walk(p, in_use) || !list) return fail(ERROR_INVALID_PARAMETER);
  // Count the entries of the run, which must be whole.
  const uint8_t* l = static_cast<const uint8_t*>(list);
  uint32_t entries = 0;
  // The whole run is checked before anything moves, so a malformed run changes nothing. The
  // entries are counted because the list's header must grow by that number.
  for (uint32_t at = 0; at < length; ++entries) {
    if (at + 4 > length) return fail(ERROR_INVALID_PARAMETER);
    uint32_t n = get16(l + at + 2);
    if (n < 4 || at + n > length) return fail(ERROR_INVALID_PARAMETER);
    at += n;
  }
  if (in_use + length > get16(p + 2)) return fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  uint32_t count = get16(p + 4);
  uint32_t at = in_use;
  // Any start at or past the count, MAXDWORD included, leaves the position at the end, which
  // appends.
  if (start < count) walk(p, in_use, &at, start);
  // Opens the gap. Inserting 20 bytes at offset 28 of a list with 48 in use shifts bytes 28 to 47
  // up to 48 to 67. Source and target overlap when the tail is longer than the run, hence memmove.
  memmove(p + at + length, p + at, in_use - at);
  memcpy(p + at, list, length);
  put16(p + 4, count + entries);
  return true;
}

bool initialize_security_descriptor(security_descriptor* sd, uint32_t revision) {
  if (!sd || revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_INVALID_PARAMETER);
  // Zeroing leaves the descriptor with no owner, no group and neither list.
  memset(sd, 0, sizeof *sd);
  sd->revision = static_cast<uint8_t>(revision);
  return true;
}

bool set_security_descriptor_dacl(security_descriptor* sd, bool present, void* acl, bool defaulted) {
  if (!sd || sd->revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_INVALID_PARAMETER);
  // Both flags are cleared first so that a repeated call replaces the earlier setting; other
  // control bits survive.
  sd->control = static_cast<uint16_t>(sd->control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  if (present) sd->control |= SE_DACL_PRESENT;
  if (present && defaulted) sd->control |= SE_DACL_DEFAULTED;
  // Only the pointer is stored, so the list must outlive the descriptor. A present but null list
  // differs from an absent one by the SE_DACL_PRESENT flag alone.
  sd->dacl = present ? acl : nullptr;
  return true;
}

bool get_security_descriptor_dacl(const security_descriptor* sd, bool* present, void** acl, bool* defaulted) {
  if (!sd || !present || !acl || !defaulted) return fail(ERROR_INVALID_PARAMETER);
  *present = (sd->control & SE_DACL_PRESENT) != 0;
  *defaulted = (sd->control & SE_DACL_DEFAULTED) != 0;
  *acl = sd->dacl;
  return true;
}

// The token is just the number 1, the sole value get_token_information accepts. It holds no
// resource, which is why close_handle has nothing to do.
bool open_process_token(int* token) {
  if (!token) return fail(ERROR_INVALID_PARAMETER);
  *token = 1;
  return true;
}

const uint8_t kUnixAuthority[6] = {0, 0, 0, 0, 0, 22};

// Made for two calls: a null or short buffer fails with ERROR_INSUFFICIENT_BUFFER but sets
// *needed, and a second call with that much room succeeds. In a 64-bit process this is 16 bytes of
// token_sid plus a 16-byte identifier, 32 in all. When the arguments are wrong or the token is
// unreadable, *needed is not set.
bool get_token_information(int token, int info_class, void* buffer, uint32_t size, uint32_t* needed) {
  if (token != 1 || !needed || (info_class != TokenUser && info_class != TokenOwner))
    return fail(ERROR_INVALID_PARAMETER);
  if (!g_token_readable) return fail(ERROR_ACCESS_DENIED);
  // The process's own account is both the token's user and the default owner of what it creates.
  std::vector<uint8_t> sid = make_sid(kUnixAuthority, {1, static_cast<uint32_t>(geteuid())});
  const uint32_t need = static_cast<uint32_t>(sizeof(token_sid) + sid.size());
  *needed = need;
  if (!buffer || size < need) return fail(ERROR_INSUFFICIENT_BUFFER);
  uint8_t* p = static_cast<uint8_t*>(buffer);
  memcpy(p + sizeof(token_sid), sid.data(), sid.size());
  // The stored pointer refers to this very buffer, so a copy of the bytes elsewhere would still
  // point back here.
  token_sid head{p + sizeof(token_sid), 0};
  memcpy(p, &head, sizeof head);
  return true;
}

void close_handle(int) {}

// Filled by position, so the order must follow the members of advapi32. Several neighbours share a
// signature, and swapping add_allowed with add_denied, for instance, would still compile.
const advapi32 kFull = {
    allocate_and_initialize_sid,
    free_sid,
    is_valid_sid,
    get_length_sid,
    copy_sid,
    initialize_acl,
    add_allowed,
    add_denied,
    add_allowed_ex,
    add_denied_ex,
    get_acl_information,
    get_ace,
    add_ace,
    initialize_security_descriptor,
    set_security_descriptor_dacl,
    get_security_descriptor_dacl,
    open_process_token,
    get_token_information,
    close_handle,
};

advapi32 without_ex() {
  advapi32 a = kFull;
  a.AddAccessAllowedAceEx = nullptr;
  a.AddAccessDeniedAceEx = nullptr;
  return a;
}
// Copied from kFull, so it has to stay below it in this file.
const advapi32 kNoEx = without_ex();

struct well_known {
  std::vector<uint8_t> sid;
  const char* domain;
  const char* name;
  uint32_t use;
};

const std::vector<well_known>& well_known_names() {
  static const uint8_t nt[6] = {0, 0, 0, 0, 0, 5};
  static const uint8_t world[6] = {0, 0, 0, 0, 0, 1};
  // Built on the first call and never freed, so references to it remain good until the process
  // ends.
  static const std::vector<well_known>* table = new std::vector<well_known>{
      {make_sid(nt, {18}), "NT AUTHORITY", "SYSTEM", SidTypeWellKnownGroup},
      {make_sid(nt, {32, 544}), "BUILTIN", "Administrators", SidTypeAlias},
      {make_sid(nt, {32, 551}), "BUILTIN", "Backup Operators", SidTypeAlias},
      {make_sid(world, {0}), "", "Everyone", SidTypeWellKnownGroup},
  };
  return *table;
}

}  // namespace

const advapi32* load_advapi32() {
  if (!g_library_available) return nullptr;
  // Both tables are static, so free_advapi32 releases nothing. Changing the hook affects later
  // loads, not a table already handed out.
  return g_ex_present ? &kFull : &kNoEx;
}

void free_advapi32(const advapi32*) {}

void* local_alloc(uint32_t size) {
  // A request for 0 bytes still gets one, so a null result means failure and nothing else.
  void* p = calloc(1, size ? size : 1);
  if (!p) t_last_error = ERROR_NOT_ENOUGH_MEMORY;
  return p;
}

void local_free(void* p) { free(p); }

// name, domain and use are written only on success.
bool lookup_account_sid(const void* sid, std::string& name, std::string& domain, uint32_t& use) {
  uint32_t n = get_length_sid(sid);
  if (n == 0) return fail(ERROR_INVALID_SID);
  const uint8_t* p = static_cast<const uint8_t*>(sid);
  for (const well_known& w : well_known_names()) {
    // Comparing lengths first keeps memcmp within both identifiers.
    if (w.sid.size() == n && memcmp(w.sid.data(), p, n) == 0) {
      name = w.name;
      domain = w.domain;
      use = w.use;
      return true;
    }
  }
  // S-1-22-1-<uid> and S-1-22-2-<gid>: accounts of this machine's passwd and group databases.
  if (n == 16 && memcmp(p + 2, kUnixAuthority, 6) == 0 && (get32(p + 8) == 1 || get32(p + 8) == 2)) {
    // A length of 16 means two sub-authorities, so offsets 8 and 12 both exist. For S-1-22-1-1000
    // they hold 1, meaning a user, and the uid 1000.
    uint32_t id = get32(p + 12);
    std::vector<char> buf(16384);
    if (get32(p + 8) == 1) {
      passwd pw, *found = nullptr;
      // An unknown id is no error to getpwuid_r: it returns 0 and leaves found null, so both are
      // tested. The strings in pw live in buf and are copied out before it goes away.
      if (getpwuid_r(id, &pw, buf.data(), buf.size(), &found) == 0 && found) {
        name = pw.pw_name;
        domain.clear();
        use = SidTypeUser;
        return true;
      }
    } else {
      group gr, *found = nullptr;
      if (getgrgid_r(id, &gr, buf.data(), buf.size(), &found) == 0 && found) {
        name = gr.gr_name;
        domain.clear();
        use = SidTypeGroup;
        return true;
      }
    }
  }
  // An id absent from its database ends here too, as does a failed database read.
  return fail(ERROR_NONE_MAPPED);
}

uint32_t last_error() { return t_last_error; }
void set_last_error(uint32_t error) { t_last_error = error; }

const char* error_text(uint32_t error) {
  switch (error) {
    case ERROR_SUCCESS:
      return "The operation completed successfully.";
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_PARAMETER:
      return "The parameter is incorrect.";
    case ERROR_INSUFFICIENT_BUFFER:
      return "The data area passed to a system call is too small.";
    case ERROR_NONE_MAPPED:
      return "No mapping between account names and security IDs was done.";
    case ERROR_INVALID_ACL:
      return "The access control list (ACL) structure is invalid.";
    case ERROR_INVALID_SID:
      return "The security ID structure is invalid.";
    case ERROR_ALLOTTED_SPACE_EXCEEDED:
      return "No more memory is available for security information updates.";
    default:
      return "";
  }
}

void set_library_available(bool available) { g_library_available = available; }
void set_ex_entry_points(bool present) { g_ex_present = present; }
void set_token_readable(bool readable) { g_token_readable = readable; }
// 0 makes the very next addition fail, and a negative value switches the hook off.
void fail_ace_add_after(int skip) { g_fail_after = skip; }

// Resets the four test switches but not the thread's last error.
void restore() {
  g_library_available = true;
  g_ex_present = true;
  g_token_readable = true;
  g_fail_after = -1;
}

}  // namespace security_standin
