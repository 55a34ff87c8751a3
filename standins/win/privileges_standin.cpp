/*
 * Answers the token calls from one process-wide table that records which privileges are held and
 * which are switched on. The held set is read from the process's user and capabilities on first
 * need, then kept until reset reads it again. Callers turn a name into an identifier, pass that to
 * adjust_token_privilege and read the outcome from the thread's own last error.
 */
#include "privileges_standin.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace privileges_standin {
namespace {

// Capability numbers of linux/capability.h.
constexpr int CAP_CHOWN = 0;
constexpr int CAP_DAC_OVERRIDE = 1;
constexpr int CAP_DAC_READ_SEARCH = 2;
constexpr int CAP_FOWNER = 3;
constexpr int CAP_SYS_ADMIN = 21;

struct privilege_row {
  const char* name;
  uint64_t capabilities;  // all of these are needed to hold the privilege
};

// The 64-bit one matters: shifting a plain int would be undefined for capability numbers of 32 and
// above.
constexpr uint64_t bit(int cap) { return uint64_t(1) << cap; }

// The identifiers are the row numbers plus one.
const privilege_row kPrivileges[] = {
    {"SeSecurityPrivilege", bit(CAP_SYS_ADMIN)},
    {"SeBackupPrivilege", bit(CAP_DAC_READ_SEARCH)},
    {"SeRestorePrivilege", bit(CAP_DAC_OVERRIDE) | bit(CAP_CHOWN) | bit(CAP_FOWNER)},
    {"SeTakeOwnershipPrivilege", bit(CAP_FOWNER)},
};
constexpr int kCount = sizeof kPrivileges / sizeof kPrivileges[0];

// The lock guards the other fields. A privilege is enabled only while it is held, so code that
// clears held must clear enabled too.
struct table {
  std::mutex lock;
  bool loaded = false;
  bool held[kCount] = {};
  bool enabled[kCount] = {};
  bool token_available = true;
};

// Never deleted, so threads or static destructors that run late in process exit still find a live
// lock.
table& state() {
  static table* t = new table;  // used until the very end of the process
  return *t;
}

thread_local uint32_t t_last_error = ERROR_SUCCESS;

// The permitted set as a bit mask; 0 when the status file can't be opened or has no such line,
// which leaves a non-root process holding nothing.
uint64_t permitted_capabilities() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  uint64_t caps = 0;
  while (fgets(line, sizeof line, f)) {
    unsigned long long v;
    // The space in the format matches any run of white space, including a tab after the colon.
    if (sscanf(line, "CapPrm: %llx", &v) == 1) {
      caps = v;
      break;
    }
  }
  fclose(f);
  return caps;
}

// The caller holds t.lock. Does nothing once loaded, so overrides made by set_held survive later
// calls.
void load_locked(table& t) {
  if (t.loaded) return;
  const bool root = geteuid() == 0;
  const uint64_t caps = permitted_capabilities();
  for (int i = 0; i < kCount; ++i) {
    // Each needed bit must be present. The restore row needs bits 0, 1 and 3, mask 0xB: a process
    // with 0x3 does not hold it.
    t.held[i] = root || (caps & kPrivileges[i].capabilities) == kPrivileges[i].capabilities;
    t.enabled[i] = false;
  }
  t.loaded = true;
}

int index_of(const char* name) {
  for (int i = 0; i < kCount; ++i)
    if (name && strcmp(name, kPrivileges[i].name) == 0) return i;
  return -1;
}

}  // namespace

bool open_process_token() {
  table& t = state();
  std::lock_guard<std::mutex> hold(t.lock);
  if (t.token_available) return true;
  t_last_error = ERROR_ACCESS_DENIED;
  return false;
}

bool lookup_privilege_value(const char* name, int64_t& luid) {
  int i = index_of(name);
  if (i < 0) {
    t_last_error = ERROR_NO_SUCH_PRIVILEGE;
    return false;
  }
  // "SeBackupPrivilege" is row 1 and gets 2, so 0 is never a valid identifier. On failure luid is
  // left as it was.
  luid = i + 1;
  return true;
}

bool adjust_token_privilege(int64_t luid, bool enable) {
  if (luid < 1 || luid > kCount) {
    t_last_error = ERROR_NO_SUCH_PRIVILEGE;
    return false;
  }
  table& t = state();
  std::lock_guard<std::mutex> hold(t.lock);
  load_locked(t);
  int i = static_cast<int>(luid - 1);
  if (!t.held[i]) {
    // Success with a warning, so a caller must read last_error to learn that nothing was switched.
    t_last_error = ERROR_NOT_ALL_ASSIGNED;
    return true;
  }
  t.enabled[i] = enable;
  t_last_error = ERROR_SUCCESS;
  return true;
}

uint32_t last_error() { return t_last_error; }
void set_last_error(uint32_t error) { t_last_error = error; }

void set_held(const char* name, bool held) {
  int i = index_of(name);
  if (i < 0) return;
  table& t = state();
  std::lock_guard<std::mutex> hold(t.lock);
  // Loading first is needed: otherwise the first later load would overwrite the value set here.
  load_locked(t);
  t.held[i] = held;
  if (!held) t.enabled[i] = false;
}

void set_token_available(bool available) {
  table& t = state();
  std::lock_guard<std::mutex> hold(t.lock);
  t.token_available = available;
}

bool is_enabled(const char* name) {
  int i = index_of(name);
  if (i < 0) return false;
  table& t = state();
  std::lock_guard<std::mutex> hold(t.lock);
  return t.enabled[i];
}

void reset() {
  table& t = state();
  std::lock_guard<std::mutex> hold(t.lock);
  // Dropping the flag makes load_locked read the identity again and clear the enabled states.
  t.loaded = false;
  t.token_available = true;
  load_locked(t);
}

}  // namespace privileges_standin
