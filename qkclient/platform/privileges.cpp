/*
 * Switches privileges of the process token and counts their holders. A privilegeholder raises its
 * privilege's count under one lock and calls setprivilege only when the count leaves 0; its
 * destructor lowers the count and switches off when it returns to 0. The lock and counts live in a
 * start-up slot that a static row enters in the start-up list.
 */
#include "platform/privileges.h"

#include <cerrno>

#include "base/debug.h"
#include "base/startup.h"
#include "base/startup_slot.h"
#include "platform/mutex.h"
#include "standins/win/privileges_standin.h"

namespace {

// Indexed by kind - 1, so the order must follow the kind enum: BACKUP, 2, finds entry 1.
const char* const kNames[] = {"SeSecurityPrivilege", "SeBackupPrivilege", "SeRestorePrivilege",
                              "SeTakeOwnershipPrivilege"};

struct privilege_state {
  mutex lock;
  int32_t counts[4] = {0, 0, 0, 0};
};

// A holder released after the exit's tear-down finds a new state with every count 0 and leaves it so.
constinit startup_slot<privilege_state> privilege_slot;

privilege_state& privileges_state() { return privilege_slot.get(); }

}  // namespace

namespace {
const startup_row kPrivilegeLock(startup_place::privilege_lock, "privilege lock", privilegeholder::make_static_state,
                                 privilegeholder::destroy_static_state);
}  // namespace

void privilegeholder::make_static_state() { privilege_slot.make(); }

void privilegeholder::destroy_static_state() { privilege_slot.destroy(); }

bool setprivilege(const char* name, bool enable) {
  namespace tok = privileges_standin;
  if (!tok::open_process_token()) {
    debug::printf("ERROR COULD NOT OPEN PROCESS TOKEN");
    return false;
  }
  int64_t luid = 0;
  if (!tok::lookup_privilege_value(name, luid)) {
    debug::printf("ERROR COULD NOT LOOKUP PRIVILEGE VALUE %s", name);
    return false;
  }
  if (!tok::adjust_token_privilege(luid, enable)) {
    debug::printf("ERROR COULD NOT ADJUST %s PRIVILEGE VALUE to %d, error %ld", name, enable ? 1 : 0,
                  static_cast<long>(tok::last_error()));
    return false;
  }
  // Windows reports success for the adjustment even when the token lacks the privilege, and only
  // the last error tells. Nothing may be called in between that could change it.
  if (tok::last_error() == tok::ERROR_NOT_ALL_ASSIGNED) {
    debug::printf("ERROR PRIVILEGE %s NOT HELD BY PROCESS", name);
    return false;
  }
  return true;
}

const char* privilegeholder::privilege_name(int32_t kind) {
  return kind >= 1 && kind <= 4 ? kNames[kind - 1] : nullptr;
}

int32_t privilegeholder::use_count(int32_t kind) {
  if (kind < 1 || kind > 4) return 0;
  privilege_state& s = privileges_state();
  mutex_scope hold(s.lock);
  return s.counts[kind - 1];
}

privilegeholder::privilegeholder(int32_t kind) : kind_(kind), held_(true) {
  if (kind < 1 || kind > 4) {
    held_ = false;
    return;
  }
  privilege_state& s = privileges_state();
  mutex_scope hold(s.lock);
  // The switch happens under the lock, so a second holder cannot count itself in before the
  // privilege is really on. On failure the count goes back to 0 and the next holder tries again.
  if (s.counts[kind - 1]++ == 0) {
    held_ = setprivilege(kNames[kind - 1], true);
    if (!held_) --s.counts[kind - 1];
  }
}

privilegeholder::~privilegeholder() {
  // Callers read the error of their own work after the holder is gone: keep it.
  const int saved_errno = errno;
  const uint32_t saved_error = privileges_standin::last_error();
  if (held_) {
    privilege_state& s = privileges_state();
    mutex_scope hold(s.lock);
    int32_t& count = s.counts[kind_ - 1];
    // Going from 2 to 1 leaves the privilege on; going from 1 to 0 switches it off. A count
    // already at 0 is left alone and never turns negative.
    if (count > 0 && count-- == 1) setprivilege(kNames[kind_ - 1], false);
  }
  privileges_standin::set_last_error(saved_error);
  errno = saved_errno;
}
