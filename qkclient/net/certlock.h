// The certificate lock: serialises every access to the files of the certificate folder between all
// threads and all processes of the product on this machine. A scoped lock: constructing a certlock
// takes it (waiting while another holder has it), destroying it releases it. The lock is the
// directory ".certlock" inside the folder's lock directory ".tmp" (0700): whoever creates it holds
// it. The holder leaves its process id and a random token in it, so a lock whose holder died, or
// that is older than the stale limit, is broken, and a holder releases only a lock that is still
// its own; a waiter gives up after the wait limit or a cancel, and the lock is then not held
// (writers refuse, readers go on). A waiter looks again each poll step, and at once when a holder of
// its own process lets go, so the threads of one process take turns without pausing.
//
// Thread safety: a certlock object belongs to one thread and lives for one operation; it is not
// re-entrant. The limits are atomics, read at each wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "text/ustring.h"

class certlock {
 public:
  // The lock of the process's certificate folder (sslcontext::pemdir), or of the given folder.
  certlock();
  explicit certlock(const ustring& folder);
  ~certlock();
  certlock(const certlock&) = delete;
  certlock& operator=(const certlock&) = delete;

  bool held() const { return held_; }
  const ustring& path() const { return path_; }

  // Makes sure the folder's lock directory exists; false (with a log line) when it cannot be made.
  static bool create_certlock_dir(const ustring& folder);

  // How long a waiter waits in all, how old a lock may get before it counts as stale, and the step
  // of the waits (milliseconds, seconds, milliseconds).
  static std::atomic<int32_t> wait_limit_ms;
  static std::atomic<int32_t> stale_after_s;
  static std::atomic<int32_t> poll_ms;

 private:
  void take(const ustring& folder);

  ustring path_;
  std::string owner_;  // the owner record written at take
  bool held_ = false;
};
