// Privileges of the process token: setprivilege switches one named privilege on or off, and
// privilegeholder is the scoped holder for the four privileges of file backup and restore. A
// process-wide use count per privilege switches it on with the first holder and off with the last,
// so nested holders and holders on several threads never switch it off under each other.
//
// Thread safety: holders may be made and released on any thread; one privilege lock guards all
// four counts and every switch. The privileges are process-wide, whichever thread holds them.
#pragma once

#include <cstdint>

// True when the privilege ("SeBackupPrivilege", ...) is now in the requested state.
bool setprivilege(const char* name, bool enable);

class privilegeholder {
 public:
  enum kind : int32_t { SECURITY = 1, BACKUP = 2, RESTORE = 3, TAKE_OWNERSHIP = 4 };

  explicit privilegeholder(int32_t kind);
  ~privilegeholder();
  privilegeholder(const privilegeholder&) = delete;
  privilegeholder& operator=(const privilegeholder&) = delete;

  // True when the privilege is (or already was) on for this holder.
  bool held() const { return held_; }

  // The privilege name of a kind 1 to 4, null otherwise.
  static const char* privilege_name(int32_t kind);
  // The number of holders of a kind 1 to 4 (0 for any other kind).
  static int32_t use_count(int32_t kind);
  // The lock and the use counts (all 0), made by the start-up list and deleted at exit.
  static void make_static_state();
  static void destroy_static_state();

 private:
  int32_t kind_;
  bool held_;
};
