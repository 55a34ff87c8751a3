// dacl: builds the access lists and security descriptors the program puts on what it creates,
// and inserts single entries into existing lists in canonical order (explicit entries first,
// inherited ones last). The security entry points are bound once per process together with the
// well-known identifiers (Local System, Administrators, Backup Operators, Everyone) and the
// process's own user and default owner. Lists granting Everyone access are for content that is
// public by design only; everything else takes the private list.
//
// Thread safety: loading and clean-up run under the dacl lock; the identifiers are read without it
// once loaded, so static_cleanup must not run while other threads build lists. A dacl object
// belongs to one thread.
#pragma once

#include <cstdint>

class dacl {
 public:
  static constexpr uint32_t FILE_ALL_ACCESS = 0x1F01FF;
  static constexpr uint32_t GENERIC_READ_EXECUTE = 0xA0000000;
  static constexpr uint32_t GENERIC_READ_WRITE_EXECUTE = 0xE0000000;
  static constexpr uint32_t MAX_SID_LENGTH = 68;  // an identifier of 15 sub-authorities
  static constexpr uint32_t ACE_ROOM = 68 + 8;    // one entry of the largest identifier
  static constexpr uint32_t NEW_ACL_SIZE = 3 * 76 + 8;

  dacl() = default;
  virtual ~dacl();
  dacl(const dacl&) = delete;
  dacl& operator=(const dacl&) = delete;

  // Binds the security state if it is not bound yet; false when that fails.
  static bool QueryDllLoaded();
  // Releases the security state; the next call binds it afresh.
  static void static_cleanup();
  // The dacl lock and the unbound state, made by the start-up list; destroying releases the state
  // first, under the lock, and then deletes the lock.
  static void make_static_state();
  static void destroy_static_state();

  static const void* default_owner_sid();
  static const void* backup_operators_sid();
  static const void* local_admins_sid();
  static const void* local_system_sid();
  static const void* current_user_sid();

  // Full access for Administrators, Local System, Backup Operators and the current user.
  static bool InitializeAsPrivate(dacl& d);
  // Full access for Administrators and Local System, read and execute for Everyone.
  static bool InitializeAsReadOnly(dacl& d, uint32_t flags);
  // Full access for Administrators and Local System, read, write and execute for Everyone.
  static bool InitializeAsPublic(dacl& d);
  // The descriptor holding this object's list (made on first call), or null without a list.
  static void* GetSecDesc(dacl& d);

  // A new list (free with free_acl) with the entry added, or null.
  static void* InsertAccessDeniedAce(const void* old_acl, uint32_t mask, uint32_t flags, const void* sid);
  static void* InsertAccessAllowedAce(const void* old_acl, uint32_t mask, uint32_t flags, const void* sid);
  // Appends one entry carrying the given entry flags.
  static bool AddAccessDeniedAce(void* acl, uint32_t flags, uint32_t mask, const void* sid);
  static bool AddAccessAllowedAce(void* acl, uint32_t flags, uint32_t mask, const void* sid);
  static void free_acl(void* acl);

  // Traces the error with the place, sets it as the thread's last error again and returns it.
  static uint32_t getlasterror(const char* where, uint32_t error);

  uint32_t error() const { return error_; }
  const void* acl() const { return acl_; }

 private:
  static bool initialize(dacl& d, int form, uint32_t flags);

  uint32_t error_ = 0;
  void* acl_ = nullptr;
  void* secdesc_ = nullptr;
};
