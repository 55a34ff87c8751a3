/*
 * Builds access lists and descriptors through security entry points that are bound on first use.
 * QueryDllLoaded fills one process-wide state under its lock, either completely or not at all, and
 * the calls that build lists or hand out identifiers go through it before they touch that state.
 * The Initialize calls build a list from the shared identifiers into a dacl object, GetSecDesc
 * wraps that list in a descriptor, and the Insert calls copy an existing list into a larger new
 * one. make_static_state must run before any of this, and destroy_static_state after the last use.
 */
#include "platform/dacl.h"

#include <cstring>
#include <string>

#include "base/debug.h"
#include "base/startup.h"
#include "base/startup_slot.h"
#include "platform/mutex.h"
#include "standins/win/security_standin.h"

namespace sec = security_standin;

namespace {

// api doubles as the loaded mark: between loads, a thread holding the lock finds either api and
// all six pointers set or none of them.
struct security_state {
  mutex lock;
  const sec::advapi32* api = nullptr;  // null = not loaded
  bool use_ex = false;
  void* local_system = nullptr;
  void* local_admins = nullptr;
  void* backup_operators = nullptr;
  void* everyone = nullptr;
  void* token_user = nullptr;  // token buffers: a token_sid head and the identifier
  void* token_owner = nullptr;
};

// Constant initialization makes the slot itself valid before any dynamic initializer runs; the
// state inside it exists only from make_static_state to destroy_static_state.
constinit startup_slot<security_state> state_slot;

security_state& state() { return state_slot.get(); }

// Reports a failure only when there is an error to tell.
void report(const char* where) {
  uint32_t e = sec::last_error();
  if (e != 0) dacl::getlasterror(where, e);
}

const uint8_t kNtAuthority[6] = {0, 0, 0, 0, 0, 5};
const uint8_t kWorldAuthority[6] = {0, 0, 0, 0, 0, 1};

// Reads the token's user or owner into a 512-byte buffer, grown to what the token needs.
void* read_token(const sec::advapi32* api, int info_class, const char* what, const char* realloc_text) {
  // The first try uses 512 bytes. If the call fails and asks for more, say 600, the buffer is
  // replaced by one of 600 bytes and the call is repeated once. The caller owns the returned
  // buffer, null means failure, and the token handle is closed on every path once it is open.
  int token = 0;
  if (!api->OpenProcessToken(&token)) return nullptr;
  uint32_t size = 512, needed = 0;
  void* buffer = sec::local_alloc(size);
  if (!buffer) {
    if (info_class == sec::TokenOwner) report("dacl::CreateDefaultOwnerSid LocalAlloc()");
    api->CloseHandle(token);
    return nullptr;
  }
  bool ok = api->GetTokenInformation(token, info_class, buffer, size, &needed);
  if (!ok && needed > size) {
    debug::printf(realloc_text, static_cast<int>(needed));
    sec::local_free(buffer);
    size = needed;
    buffer = sec::local_alloc(size);
    // A failed allocation ends the expression before the call, so the token is never read into a
    // null buffer.
    ok = buffer && api->GetTokenInformation(token, info_class, buffer, size, &needed);
  } else if (!ok) {
    std::string first = std::string(what) + " GetTokenInformation(1)";
    report(first.c_str());
    // The owner is not asked twice with a buffer that was already large enough.
    if (info_class == sec::TokenUser) ok = api->GetTokenInformation(token, info_class, buffer, size, &needed);
  }
  if (!ok) {
    std::string second = std::string(what) + " GetTokenInformation(2)";
    report(second.c_str());
    sec::local_free(buffer);
    buffer = nullptr;
  }
  api->CloseHandle(token);
  return buffer;
}

// The identifier returned lies in the token buffer, so it is valid only as long as that buffer.
const void* token_sid_of(void* buffer) {
  if (!buffer) return nullptr;
  sec::token_sid head;
  memcpy(&head, buffer, sizeof head);
  return head.sid;
}

// The caller holds the lock. This also undoes a half-finished load, so it frees just the
// identifiers that were made, and does so before free_advapi32 because FreeSid is reached through
// api. Clearing api makes the next QueryDllLoaded bind again.
void cleanup_locked(security_state& s) {
  debug::printf("dacl::static_cleanup");
  if (s.api) {
    for (void** sid : {&s.local_system, &s.local_admins, &s.backup_operators, &s.everyone}) {
      if (*sid) s.api->FreeSid(*sid);
      *sid = nullptr;
    }
    sec::free_advapi32(s.api);
  }
  sec::local_free(s.token_user);
  sec::local_free(s.token_owner);
  s.token_user = s.token_owner = nullptr;
  s.local_system = s.local_admins = s.backup_operators = s.everyone = nullptr;
  s.api = nullptr;
}

// Reads the shared state without taking the lock, so QueryDllLoaded must have returned true first.
// The entry goes to the end of the list, which makes the order of calls the order of entries.
bool add_entry(bool allowed, void* acl, uint32_t flags, uint32_t mask, const void* sid) {
  security_state& s = state();
  const sec::advapi32* api = s.api;
  if (s.use_ex)
    return allowed ? api->AddAccessAllowedAceEx(acl, sec::ACL_REVISION, flags, mask, sid)
                   : api->AddAccessDeniedAceEx(acl, sec::ACL_REVISION, flags, mask, sid);
  bool ok = allowed ? api->AddAccessAllowedAce(acl, sec::ACL_REVISION, mask, sid)
                    : api->AddAccessDeniedAce(acl, sec::ACL_REVISION, mask, sid);
  if (!ok) return false;
  // Without the "Ex" calls the flags go into the header of the entry just added.
  sec::acl_size_information info{};
  void* ace = nullptr;
  // The new entry is the last one: in a list that now has four entries its index is 3.
  if (!api->GetAclInformation(acl, &info) || info.ace_count == 0 || !api->GetAce(acl, info.ace_count - 1, &ace))
    return false;
  // Byte 1 of an entry header holds the flags, so only the low eight bits are kept.
  static_cast<uint8_t*>(ace)[1] = static_cast<uint8_t>(flags);
  return true;
}

// Bytes 2 and 3 of an entry header hold its whole size, low byte first: 0x18 and 0x00 give 24.
// AddAce needs this size to copy the entry.
uint16_t ace_size(const void* ace) {
  const uint8_t* p = static_cast<const uint8_t*>(ace);
  return static_cast<uint16_t>(p[2] | p[3] << 8);
}

}  // namespace

dacl::~dacl() {
  sec::local_free(acl_);
  sec::local_free(secdesc_);
}

uint32_t dacl::getlasterror(const char* where, uint32_t error) {
  debug::printf("dacl::getlasterror:%s, LastError=%d (%s)", where, static_cast<int>(error), sec::error_text(error));
  // Tracing may change the thread's last error, and initialize reads that error again after
  // reporting, so it is put back here.
  sec::set_last_error(error);
  return error;
}

// The lock is held for the whole load, so a second thread waits and then finds the state complete.
// After a failure nothing stays bound, and the next call starts from the beginning.
bool dacl::QueryDllLoaded() {
  security_state& s = state();
  mutex_scope hold(s.lock);
  if (s.api) return true;
  const sec::advapi32* api = sec::load_advapi32();
  if (!api) {
    debug::printf("dacl::QueryDllLoaded could not locate 'advapi32' DLL");
    return false;
  }
  // Set before the identifiers are made, because cleanup_locked needs api to free them when a
  // later step fails.
  s.api = api;
  // The "Ex" calls exist on every system version this program runs on; take them when bound.
  s.use_ex = api->AddAccessAllowedAceEx && api->AddAccessDeniedAceEx;
  bool ok = true;
  // count tells how many of s0 and s1 belong to the identifier: Local System uses 18 alone,
  // Administrators 32 and then 544.
  struct {
    void** slot;
    const uint8_t* authority;
    uint8_t count;
    uint32_t s0, s1;
    const char* where;
  } wanted[] = {
      {&s.local_system, kNtAuthority, 1, 18, 0, "dacl::CreateLocalSystemSid"},
      {&s.local_admins, kNtAuthority, 2, 32, 544, "dacl::CreateLocalAdminsSid"},
      {&s.backup_operators, kNtAuthority, 2, 32, 551, "dacl::CreateBackupOperatorsSid"},
      {&s.everyone, kWorldAuthority, 1, 0, 0, "dacl::CreateEveryoneSid"},
  };
  for (auto& w : wanted) {
    // After the first failure the remaining rows are skipped, so one error is reported and the
    // slots not reached stay null for the clean-up.
    if (ok && !api->AllocateAndInitializeSid(w.authority, w.count, w.s0, w.s1, w.slot)) {
      report(w.where);
      ok = false;
    }
  }
  if (ok) {
    s.token_user =
        read_token(api, sec::TokenUser, "dacl::CreateCurrentUserSid", "Reallocating _tokenCurrentUser as %d bytes");
    ok = s.token_user != nullptr;
  }
  if (ok) {
    s.token_owner =
        read_token(api, sec::TokenOwner, "dacl::CreateDefaultOwnerSid", "Reallocating _tokenOwner as %d bytes");
    ok = s.token_owner != nullptr;
  }
  if (!ok) {
    cleanup_locked(s);
    debug::printf("dacl::QueryDllLoaded FAILED, Windows ACL information not available");
    return false;
  }
  return true;
}

// Identifiers that callers still hold from the sid getters are invalid after this.
void dacl::static_cleanup() {
  security_state& s = state();
  mutex_scope hold(s.lock);
  cleanup_locked(s);
}

namespace {
// Its tear-down releases the security state under the lock before the lock goes.
const startup_row kDaclLock(startup_place::dacl_lock, "dacl lock", dacl::make_static_state, dacl::destroy_static_state);
}  // namespace

void dacl::make_static_state() { state_slot.make(); }

void dacl::destroy_static_state() {
  if (!state_slot.made()) return;
  {
    // The inner scope lets go of the lock before the slot is destroyed, since the lock is a member
    // of the state that goes with it.
    security_state& s = state();
    mutex_scope hold(s.lock);
    if (s.api || s.token_user || s.token_owner) cleanup_locked(s);
  }
  state_slot.destroy();
}

// These getters hand out pointers into the shared state: the caller must not free them. They give
// null when binding fails.
const void* dacl::default_owner_sid() { return QueryDllLoaded() ? token_sid_of(state().token_owner) : nullptr; }
const void* dacl::backup_operators_sid() { return QueryDllLoaded() ? state().backup_operators : nullptr; }
const void* dacl::local_admins_sid() { return QueryDllLoaded() ? state().local_admins : nullptr; }
const void* dacl::local_system_sid() { return QueryDllLoaded() ? state().local_system : nullptr; }
const void* dacl::current_user_sid() { return QueryDllLoaded() ? token_sid_of(state().token_user) : nullptr; }

bool dacl::AddAccessDeniedAce(void* acl, uint32_t flags, uint32_t mask, const void* sid) {
  return QueryDllLoaded() && add_entry(false, acl, flags, mask, sid);
}

bool dacl::AddAccessAllowedAce(void* acl, uint32_t flags, uint32_t mask, const void* sid) {
  return QueryDllLoaded() && add_entry(true, acl, flags, mask, sid);
}

// form: 0 private, 1 read-only, 2 public.
bool dacl::initialize(dacl& d, int form, uint32_t flags) {
  static const char* const kAllocText[] = {"dacl::InitializeAsPrivate(2)", "dacl::InitializeAsReadOnly(2)",
                                           "dacl::InitializeAsPublic(2)"};
  static const char* const kInitText[] = {"dacl::InitializeAsPrivate(1)", "dacl::InitializeAsReadOnly(1)",
                                          "dacl::InitializeAsPublic(1)"};
  d.error_ = 0;
  if (!QueryDllLoaded()) return false;
  security_state& s = state();
  // The descriptor points at the list being replaced: it goes with it, and GetSecDesc makes a
  // new one for the new list.
  sec::local_free(d.secdesc_);
  d.secdesc_ = nullptr;
  sec::local_free(d.acl_);
  // The private form has the most entries, four. An entry takes 8 bytes plus its identifier, and
  // an identifier 8 plus 4 for each sub-authority: 24 + 20 + 24 for the three fixed accounts and
  // at most 76 for the user. With the 8-byte list header that is 152 of the 236 bytes.
  d.acl_ = sec::local_alloc(NEW_ACL_SIZE);
  if (!d.acl_) {
    report(kAllocText[form]);
    d.error_ = sec::last_error();
    return false;
  }
  if (!s.api->InitializeAcl(d.acl_, NEW_ACL_SIZE, sec::ACL_REVISION)) {
    report(kInitText[form]);
    d.error_ = sec::last_error();
    return false;
  }
  if (form == 0) {
    const void* private_sids[] = {s.local_admins, s.local_system, s.backup_operators, token_sid_of(s.token_user)};
    for (const void* sid : private_sids) {
      if (!add_entry(true, d.acl_, 0, FILE_ALL_ACCESS, sid)) {
        if (sec::last_error() != 0) {
          getlasterror("dacl::AddPrivateAces", sec::last_error());
          d.error_ = sec::last_error();
        }
        return false;
      }
    }
    return true;
  }
  const char* where = form == 1 ? "dacl::AccReadOnlyAces" : "dacl::AccPublicAces";
  // Only the read-only form passes the caller's flags on to its entries; the others use 0.
  const uint32_t entry_flags = form == 1 ? flags : 0;
  const uint32_t everyone_mask = form == 1 ? GENERIC_READ_EXECUTE : GENERIC_READ_WRITE_EXECUTE;
  for (const void* sid : {s.local_admins, s.local_system}) {
    if (!add_entry(true, d.acl_, entry_flags, FILE_ALL_ACCESS, sid)) {
      report(where);
      return false;
    }
  }
  // A list without its Everyone entry is not the list that was asked for: say so.
  if (!add_entry(true, d.acl_, entry_flags, everyone_mask, s.everyone)) {
    report(where);
    return false;
  }
  return true;
}

bool dacl::InitializeAsPrivate(dacl& d) { return initialize(d, 0, 0); }
bool dacl::InitializeAsReadOnly(dacl& d, uint32_t flags) { return initialize(d, 1, flags); }
bool dacl::InitializeAsPublic(dacl& d) { return initialize(d, 2, 0); }

void* dacl::GetSecDesc(dacl& d) {
  // Without a list there is no descriptor either, so the result is null; later calls return the
  // descriptor made first until the list is replaced.
  if (!d.acl_ || d.secdesc_) return d.secdesc_;
  if (!QueryDllLoaded()) return nullptr;
  const sec::advapi32* api = state().api;
  auto* sd = static_cast<sec::security_descriptor*>(sec::local_alloc(sizeof(sec::security_descriptor)));
  if (!sd) return nullptr;
  if (!api->InitializeSecurityDescriptor(sd, sec::SECURITY_DESCRIPTOR_REVISION) ||
      !api->SetSecurityDescriptorDacl(sd, true, d.acl_, false)) {
    sec::local_free(sd);
    return nullptr;
  }
  // The descriptor refers to the list and does not copy it, so it must not be used after this
  // object is destroyed or initialized again.
  d.secdesc_ = sd;
  return sd;
}

// For lists returned by the Insert calls, which come from local_alloc and so must not go to delete
// or free.
void dacl::free_acl(void* acl) { sec::local_free(acl); }

// Puts the denied entry in front of all old ones, because Windows checks entries in order and an
// earlier allowed entry could grant the access first. The old list is only read.
void* dacl::InsertAccessDeniedAce(const void* old_acl, uint32_t mask, uint32_t flags, const void* sid) {
  if (!QueryDllLoaded()) return nullptr;
  const sec::advapi32* api = state().api;
  sec::acl_size_information info{};
  if (!api->GetAclInformation(old_acl, &info)) {
    report("dacl::InsertAccessDeniedAce(1)");
    return nullptr;
  }
  // A list with 112 bytes in use gets 112 + 76 = 188, enough for one more entry with the largest
  // identifier.
  const uint32_t size = info.bytes_in_use + ACE_ROOM;
  void* acl = sec::local_alloc(size);
  if (!acl) return nullptr;
  const char* failed = nullptr;
  if (!api->InitializeAcl(acl, size, sec::ACL_REVISION)) {
    failed = "dacl::InsertAccessDeniedAce(2)";
  } else if (!add_entry(false, acl, flags, mask, sid)) {
    failed = "dacl::InsertAccessDeniedAce(3)";
  } else {
    // MAXDWORD as the position means the end of the list, so the old entries keep their order
    // behind the new one.
    for (uint32_t i = 0; i < info.ace_count && !failed; ++i) {
      void* ace = nullptr;
      if (!api->GetAce(old_acl, i, &ace))
        failed = "dacl::InsertAccessDeniedAce(4)";
      else if (!api->AddAce(acl, sec::ACL_REVISION, sec::MAXDWORD, ace, ace_size(ace)))
        failed = "dacl::InsertAccessDeniedAce(5)";
    }
  }
  if (!failed) return acl;
  report(failed);
  sec::local_free(acl);
  return nullptr;
}

// Copies the old list and slips the allowed entry in on the way: explicit A and B followed by
// inherited C become A, B, new, C. The result belongs to the caller.
void* dacl::InsertAccessAllowedAce(const void* old_acl, uint32_t mask, uint32_t flags, const void* sid) {
  if (!QueryDllLoaded()) return nullptr;
  const sec::advapi32* api = state().api;
  sec::acl_size_information info{};
  if (!api->GetAclInformation(old_acl, &info)) {
    report("dacl::InsertAccessAllowedAce(1)");
    return nullptr;
  }
  const uint32_t size = info.bytes_in_use + ACE_ROOM;
  void* acl = sec::local_alloc(size);
  if (!acl) return nullptr;
  const char* failed = nullptr;
  bool added = false;
  if (!api->InitializeAcl(acl, size, sec::ACL_REVISION)) failed = "dacl::InsertAccessAllowedAce(2)";
  for (uint32_t i = 0; i < info.ace_count && !failed; ++i) {
    void* ace = nullptr;
    if (!api->GetAce(old_acl, i, &ace)) {
      failed = "dacl::InsertAccessAllowedAce(3)";
      break;
    }
    // Explicit entries keep their places; the new one goes before the first inherited entry.
    if (!added && (static_cast<const uint8_t*>(ace)[1] & sec::INHERITED_ACE)) {
      if (!add_entry(true, acl, flags, mask, sid)) {
        failed = "dacl::InsertAccessAllowedAce(4)";
        break;
      }
      added = true;
    }
    if (!api->AddAce(acl, sec::ACL_REVISION, sec::MAXDWORD, ace, ace_size(ace)))
      failed = "dacl::InsertAccessAllowedAce(5)";
  }
  // With no inherited entry, or with an empty old list, the loop has not placed the new entry, so
  // it goes last.
  if (!failed && !added && !add_entry(true, acl, flags, mask, sid)) failed = "dacl::InsertAccessAllowedAce(6)";
  if (!failed) return acl;
  report(failed);
  sec::local_free(acl);
  return nullptr;
}
