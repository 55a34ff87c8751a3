#include "net/certlock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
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

void pause(int32_t ms) {
  if (cancel_event_made())
    cancel_event().wait(static_cast<uint32_t>(ms));
  else
    usleep(static_cast<useconds_t>(ms) * 1000);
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

void write_owner(const ustring& lock) {
  int fd = open(certpath_join(lock, kOwnerFile).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::string text = std::to_string(getpid()) + "\n";
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
  close(fd);
}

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

// Moves the stale lock aside in one step (only one breaker wins the rename), checks that what it
// moved is the lock it judged, and removes it.
void break_lock(const ustring& lock, const std::string& owner) {
  static std::atomic<uint32_t> serial{0};
  ustring aside = lock + format_string_std(".stale.%d.%u", static_cast<int>(getpid()), serial.fetch_add(1));
  if (rename(lock.c_str(), aside.c_str()) != 0) return;
  if (read_owner(aside) != owner && rename(aside.c_str(), lock.c_str()) == 0) return;
  debug::printf("certlock::certlock broke the stale SSL cert lock of '%s'", owner.empty() ? "?" : owner.c_str());
  remove_lock_dir(aside);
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
    if (mkdir(path_.c_str(), 0700) == 0) {
      write_owner(path_);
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
    int32_t step = std::min(poll_ms.load(), limit - waited);
    pause(step);
    waited += step;
  }
  if (!cancelled())
    debug::printf("certlock::certlock ctor failed to acquire SSL cert lock: %s", ustrerror_text(err).c_str());
}

certlock::~certlock() {
  if (!held_) return;
  unlink(certpath_join(path_, kOwnerFile).c_str());
  if (rmdir(path_.c_str()) != 0)
    debug::printf("certlock::~certlock dtor failed to remove SSL cert lock: %s", ustrerror_text(errno).c_str());
}
