#include "net/certlock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/runstage.h"
#include "net/certpath.h"
#include "net/sslcontext.h"
#include "platform/mutex.h"
#include "text/format.h"

std::atomic<int32_t> certlock::wait_limit_ms{30000};
std::atomic<int32_t> certlock::stale_after_s{60};
std::atomic<int32_t> certlock::poll_ms{1000};

namespace certlock_detail {

const char kOwnerFile[] = "owner";

bool cancelled() { return runstage::is_cancel_status() || (cancel_event_made() && cancel_event().is_set()); }

// The releases of this process's holders, counted, so that a waiter of this process takes the lock
// as soon as another thread lets go of it, instead of at its next look.
struct release_count {
  std::mutex lock;
  std::condition_variable changed;
  uint64_t count = 0;
};

release_count& releases() {
  static release_count r;
  return r;
}

uint64_t releases_so_far() {
  release_count& r = releases();
  std::lock_guard<std::mutex> hold(r.lock);
  return r.count;
}

void note_release() {
  release_count& r = releases();
  {
    std::lock_guard<std::mutex> hold(r.lock);
    ++r.count;
  }
  r.changed.notify_all();
}

// A waiter looks for a cancel this often.
constexpr int32_t kCancelLookMs = 50;

// Waits up to ms, less when a holder of this process releases after `seen` releases or the run is
// cancelled; the milliseconds waited.
int32_t pause(int32_t ms, uint64_t seen) {
  using clock = std::chrono::steady_clock;
  const clock::time_point start = clock::now();
  const clock::time_point end = start + std::chrono::milliseconds(ms);
  release_count& r = releases();
  std::unique_lock<std::mutex> hold(r.lock);
  while (r.count == seen && !cancelled()) {
    const clock::time_point now = clock::now();
    if (now >= end) break;
    r.changed.wait_until(hold, std::min(end, now + std::chrono::milliseconds(kCancelLookMs)));
  }
  hold.unlock();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
  return static_cast<int32_t>(std::min<int64_t>(ms, std::max<int64_t>(1, waited)));
}

std::string read_owner(const ustring& lock) {
  std::string text;
  int fd = open(certpath_join(lock, kOwnerFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return text;
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n > 0) text.assign(buf, static_cast<size_t>(n));
  return text;
}

// The owner record: the holder's process id and a random token, so a holder can tell its own lock
// from a later holder's of the same process.
std::string make_owner_record() {
  uint64_t token = 0;
  if (getrandom(&token, sizeof token, 0) != static_cast<ssize_t>(sizeof token)) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    static std::atomic<uint64_t> serial{0};
    token = (uint64_t(ts.tv_sec) << 32) ^ uint64_t(ts.tv_nsec) ^ (serial.fetch_add(1) << 48);
  }
  return format_string_std("%d %016llx\n", static_cast<int>(getpid()), static_cast<unsigned long long>(token)).to_std();
}

// Writes the record; false when the whole record could not be written.
bool write_owner(const ustring& lock, const std::string& record) {
  int fd = open(certpath_join(lock, kOwnerFile).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ssize_t n = write(fd, record.data(), record.size());
  close(fd);
  return n == static_cast<ssize_t>(record.size());
}

// The holder's process id of an owner record, for the traces.
std::string owner_pid(const std::string& owner) { return owner.substr(0, owner.find_first_of(" \n")); }

// A lock is stale when its holder's process is gone, or when it is older than the limit (a holder
// that never wrote its id, or one of another machine sharing the folder).
bool stale(const ustring& lock, const std::string& owner) {
  long pid = owner.empty() ? 0 : strtol(owner.c_str(), nullptr, 10);
  if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  struct stat st;
  if (stat(lock.c_str(), &st) != 0) return false;
  return time(nullptr) - st.st_mtime > certlock::stale_after_s.load();
}

void remove_lock_dir(const ustring& lock) {
  unlink(certpath_join(lock, kOwnerFile).c_str());
  rmdir(lock.c_str());
}

// Moves the lock aside in one step (only one mover wins the rename) and removes it when it is the
// lock of the owner record; a lock of another owner is put back. True when it was removed.
bool remove_if_owned(const ustring& lock, const std::string& owner) {
  static std::atomic<uint32_t> serial{0};
  if (read_owner(lock) != owner) return false;
  ustring aside = lock + format_string_std(".stale.%d.%u", static_cast<int>(getpid()), serial.fetch_add(1));
  if (rename(lock.c_str(), aside.c_str()) != 0) return false;
  if (read_owner(aside) != owner) {
    // Another owner's lock changed hands in between: back in place, unless a new one is there.
    renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, lock.c_str(), RENAME_NOREPLACE);
    return false;
  }
  remove_lock_dir(aside);
  return true;
}

void break_lock(const ustring& lock, const std::string& owner) {
  if (remove_if_owned(lock, owner))
    debug::printf("certlock::certlock broke the stale SSL cert lock of '%s'",
                  owner.empty() ? "?" : owner_pid(owner).c_str());
}

}  // namespace certlock_detail

using namespace certlock_detail;

certlock::certlock() { take(sslcontext::pemdir()); }

certlock::certlock(const ustring& folder) { take(folder); }

bool certlock::create_certlock_dir(const ustring& folder) {
  ustring dir = certpath_join(folder, ".tmp");
  errno = 0;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    debug::printf("certlock::create_certlock_dir failed to create lock directory %s", ustrerror_text(errno).c_str());
    return false;
  }
  // The folder itself, never what a link planted in its place points at.
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    debug::printf("certlock::create_certlock_dir '%s' is not a directory", dir.c_str());
    return false;
  }
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    debug::printf("certlock::create_certlock_dir unable to open '%s' %s", dir.c_str(), ustrerror_text(errno).c_str());
    return false;
  }
  // An existing folder that is not ours to change is used as it is.
  if ((st.st_mode & 0777) != 0700 && fchmod(fd, 0700) != 0 && st.st_uid == geteuid())
    debug::printf("certlock::create_certlock_dir unable to chmod '%s' %s", dir.c_str(), ustrerror_text(errno).c_str());
  close(fd);
  return true;
}

void certlock::take(const ustring& folder) {
  path_ = certpath_join(certpath_join(folder, ".tmp"), ".certlock");
  held_ = false;
  if (!create_certlock_dir(folder)) return;
  int err = 0;
  int32_t waited = 0;
  for (;;) {
    const uint64_t seen = releases_so_far();
    if (mkdir(path_.c_str(), 0700) == 0) {
      owner_ = make_owner_record();
      // Without its record the lock is known by what a reader then finds in it.
      if (!write_owner(path_, owner_)) owner_ = read_owner(path_);
      held_ = true;
      return;
    }
    err = errno;
    if (err != EEXIST) break;
    std::string owner = read_owner(path_);
    if (stale(path_, owner)) {
      break_lock(path_, owner);
      continue;
    }
    if (cancelled()) return;
    int32_t limit = wait_limit_ms.load();
    if (waited >= limit) {
      debug::printf("certlock::certlock gave up waiting for the SSL cert lock '%s' after %d ms", path_.c_str(),
                    static_cast<int>(waited));
      return;
    }
    waited += pause(std::min(poll_ms.load(), limit - waited), seen);
  }
  if (!cancelled())
    debug::printf("certlock::certlock ctor failed to acquire SSL cert lock: %s", ustrerror_text(err).c_str());
}

certlock::~certlock() {
  if (!held_) return;
  // A waiter may have broken this lock as stale and another holder taken it since: only the lock
  // of this holder's record is removed.
  if (!remove_if_owned(path_, owner_))
    debug::printf("certlock::~certlock the SSL cert lock '%s' is no longer this holder's; left to its holder",
                  path_.c_str());
  note_release();
}
