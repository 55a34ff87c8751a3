// Stand-in for the process token's privileges. Four privileges are known; the process holds one
// when it runs as root or has the matching capability in its permitted set, and holding it lets the
// program switch it on and off. Tests replace the held set with set_held and go back with reset.
//
// Thread safety: every call may run on any thread; the table has its own lock. The last error is
// per thread.
#pragma once

#include <cstdint>

namespace privileges_standin {

// The errors the token calls leave as the thread's last error.
enum : uint32_t {
  ERROR_SUCCESS = 0,
  ERROR_ACCESS_DENIED = 5,
  ERROR_NOT_ALL_ASSIGNED = 1300,
  ERROR_NO_SUCH_PRIVILEGE = 1313,
};

// Opening the process token for adjusting; fails (ERROR_ACCESS_DENIED) only when a test says so.
bool open_process_token();
// The identifier of a privilege by name ("SeBackupPrivilege", ...); false with
// ERROR_NO_SUCH_PRIVILEGE for any other name.
bool lookup_privilege_value(const char* name, int64_t& luid);
// Switches one privilege. The call succeeds for a known identifier; when the process does not
// hold the privilege nothing changes and the last error is ERROR_NOT_ALL_ASSIGNED, otherwise
// ERROR_SUCCESS. An unknown identifier fails with ERROR_NO_SUCH_PRIVILEGE.
bool adjust_token_privilege(int64_t luid, bool enable);

uint32_t last_error();
void set_last_error(uint32_t error);

// Test hooks.
void set_held(const char* name, bool held);
void set_token_available(bool available);
bool is_enabled(const char* name);
// Back to the process's own held set (from its identity and capabilities), nothing enabled.
void reset();

}  // namespace privileges_standin
