/*
 * Reads process facts from the text files below the proc root. enumerate lists the numeric
 * folders, opens each one and passes the descriptor to a visitor with the process's name and
 * creation time; find_proc is such a visitor, comparing effective user ids. running_since takes a
 * single process through the same stat parsing. Files are read relative to the open folder
 * descriptor, so the facts gathered through one descriptor belong to one process even if its id is
 * used again.
 */
#include "platform/proccntl.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/output.h"

namespace {

// The string is allocated once and never freed, so it stays usable while other static objects are
// destroyed at exit.
std::string& proc_root() {
  static std::string* root = new std::string("/proc");
  return *root;
}

// The whole of a small file below a process folder; false when it cannot be read.
bool read_small(int dirfd, const char* name, std::string& out) {
  int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  out.clear();
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  // 0 means the end of the file was reached. A read error gives false even when out already holds
  // part of the text.
  return n == 0;
}

// Seconds since 1970 from the "btime" line, or 0 when it cannot be had; creation_ticks_of turns
// that 0 into INVALID_TIME.
uint64_t boot_time_seconds() {
  std::string stat;
  int dirfd = open(proc_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return 0;
  bool ok = read_small(dirfd, "stat", stat);
  close(dirfd);
  if (!ok) return 0;
  // The leading newline ties the match to the start of a line; the 7 skips the newline, "btime"
  // and the space.
  size_t at = stat.find("\nbtime ");
  return at == std::string::npos ? 0 : strtoull(stat.c_str() + at + 7, nullptr, 10);
}

// Field 22 of the stat line (start time in clock ticks after boot), counted after the name's
// closing parenthesis since the name itself may hold spaces and parentheses.
uint64_t creation_ticks_of(const std::string& stat) {
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return proccntl::INVALID_TIME;
  const char* p = stat.c_str() + close_paren + 1;
  // The first field after the parenthesis is number 3. Each pass skips the spaces and then the
  // field, except at 22, where p stays on the first digit. A line that ends early gives
  // INVALID_TIME.
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (!*p) return proccntl::INVALID_TIME;
    if (field == 22) break;
    while (*p && *p != ' ') ++p;
  }
  uint64_t start = strtoull(p, nullptr, 10);
  uint64_t boot = boot_time_seconds();
  long hz = sysconf(_SC_CLK_TCK);
  if (boot == 0 || hz <= 0) return proccntl::INVALID_TIME;
  const uint64_t kUnixEpochTicks = 116444736000000000ull;  // 1970-01-01 in ticks since 1601
  // With boot 1000, start 250 and 100 clock ticks a second, this adds 10000000000 and 25000000 to
  // the epoch value, giving 116444746025000000. Multiplying before dividing keeps the half second
  // that 250 / 100 would lose.
  return kUnixEpochTicks + boot * 10000000ull + start * 10000000ull / static_cast<uint64_t>(hz);
}

uint64_t creation_ticks(int dirfd) {
  std::string stat;
  return read_small(dirfd, "stat", stat) ? creation_ticks_of(stat) : proccntl::INVALID_TIME;
}

// Keeps a process that has ended apart from a real failure, so that the visitor reports only the
// latter as an error.
enum class uid_read { ok, gone, failed };

// The effective user id from the "Uid:" line (real, effective, saved, file-system). A process that
// ended since it was listed has no status to read any more (ESRCH, or ENOENT for its files).
uid_read effective_uid(int dirfd, uid_t& uid) {
  std::string status;
  if (!read_small(dirfd, "status", status))
    return errno == ESRCH || errno == ENOENT ? uid_read::gone : uid_read::failed;
  size_t at = status.find("\nUid:");
  unsigned long real = 0, effective = 0;
  // For "Uid: 1000 0 0 0" the result is 0, the second number. A malformed file sets no errno
  // itself, so EINVAL is set for the caller's message.
  if (at == std::string::npos || sscanf(status.c_str() + at + 5, "%lu %lu", &real, &effective) != 2) {
    errno = EINVAL;
    return uid_read::failed;
  }
  uid = static_cast<uid_t>(effective);
  return uid_read::ok;
}

// Remembers the first match and ignores later visits. visit never returns true, so enumerate
// closes every handle and the scan still runs to its end after a match.
class find_visitor : public proccntl::iterator {
 public:
  explicit find_visitor(uid_t wanted) : wanted_(wanted) {}
  bool visit(uint32_t pid, int handle, const ustring& name, uint64_t) override {
    if (found >= 0) return false;
    uid_t uid;
    switch (effective_uid(handle, uid)) {
      case uid_read::ok:
        break;
      case uid_read::gone:  // a harmless race with the process's end
        debug::printf("proccntl::find_proc process %u ended during the scan", pid);
        return false;
      case uid_read::failed:
        output::msg(output::ERROR, "<8705>OpenProcessToken failed: %d", errno);
        return false;
    }
    if (uid == wanted_) {
      found = static_cast<int>(pid);
      output::msg(output::INFO, "<8702>Found process '%s' %d", name.c_str(), found);
    }
    return false;
  }
  int found = -1;

 private:
  uid_t wanted_;
};

}  // namespace

void proccntl::set_proc_root(const char* root) { proc_root() = root ? root : "/proc"; }

int proccntl::enumerate(iterator& visitor) {
  DIR* d = opendir(proc_root().c_str());
  if (!d) return 0;
  std::vector<uint32_t> ids;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    unsigned long id = strtoul(e->d_name, &end, 10);
    // The first-digit test rejects names such as "+5" that strtoul would accept, and the end test
    // rejects "12abc".
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && *end == 0 && id <= 0xFFFFFFFFul)
      ids.push_back(static_cast<uint32_t>(id));
  }
  closedir(d);
  std::sort(ids.begin(), ids.end());
  // Cutting after the sort keeps the lowest ids, not whichever ones the folder happened to list
  // first.
  if (ids.size() > static_cast<size_t>(MAX_PROCESSES)) ids.resize(MAX_PROCESSES);

  int kept = 0;
  for (uint32_t id : ids) {
    std::string folder = proc_root() + "/" + std::to_string(id);
    int handle = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0) continue;  // gone, or not ours to see
    std::string name;
    // An unreadable name becomes "unknown" and is still visited; a name that reads as empty is
    // skipped and its handle closed here.
    if (!read_small(handle, "comm", name)) name = "unknown";
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.empty()) {
      close(handle);
      continue;
    }
    if (visitor.visit(id, handle, ustring(name), creation_ticks(handle)))
      ++kept;
    else
      close(handle);
  }
  return kept;
}

uint64_t proccntl::running_since(uint32_t pid) {
  if (pid == 0) return INVALID_TIME;
  const std::string folder = proc_root() + "/" + std::to_string(pid);
  const int handle = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle < 0) return INVALID_TIME;
  // The state follows the name's closing parenthesis: an ended process not yet reaped is no
  // running one.
  std::string stat;
  uint64_t since = INVALID_TIME;
  if (read_small(handle, "stat", stat)) {
    const size_t close_paren = stat.rfind(')');
    // In "7 (a b) S" the parenthesis is at 6 and the state at 8. State and start time come from
    // the same text, so they describe the same moment.
    const char state = close_paren != std::string::npos && close_paren + 2 < stat.size() ? stat[close_paren + 2] : 0;
    if (state != 0 && state != 'Z' && state != 'X') since = creation_ticks_of(stat);
  }
  close(handle);
  return since;
}

int proccntl::find_proc(const ustring& user) {
  passwd pw;
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
  // No match is not an error for getpwnam_r: it returns 0 and leaves found null, so ENOENT is
  // reported in its place. An entry too big for the buffer comes back as an error code and also
  // ends in -1.
  if (rc != 0 || !found) {
    output::msg(output::ERROR, "<8706>find_proc: first call to LookupAccountName %s failed: %d", user.c_str(),
                rc != 0 ? rc : ENOENT);
    return -1;
  }
  find_visitor visitor(pw.pw_uid);
  enumerate(visitor);
  return visitor.found;
}

int proccntl::handle_count() {
  // Reads the real /proc whatever set_proc_root says, because the count is about this process.
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  int count = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++count;
  closedir(d);
  return count > 0 ? count - 1 : 0;  // less the descriptor that reads the list
}

uint32_t proccntl::current_process_id() { return static_cast<uint32_t>(getpid()); }

uint32_t proccntl::current_thread_id() { return static_cast<uint32_t>(syscall(SYS_gettid)); }
