/*
 * Wraps POSIX file calls so that failures reach callers as sim_error with the path and the errno
 * text, while interrupted reads, writes and lock waits are retried. Descriptors sit in fd_holder
 * or file_lock, whose destructors close them when an exception passes. A whole-file replacement
 * goes through pwrite_all into a sibling temporary file and is then renamed onto the target. A
 * file_lock holds its lock exactly as long as it keeps its descriptor open.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "sim_error.h"

namespace sim {

namespace {
// Reads errno as it stands now, so cleanup paths save this text before they call unlink or close,
// which may overwrite errno.
std::string reason() { return std::strerror(errno); }
}  // namespace

fd_holder& fd_holder::operator=(fd_holder&& o) noexcept {
  // Without this test a self-move would close the descriptor it is about to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

fd_holder::~fd_holder() {
  if (fd_ >= 0) ::close(fd_);
}

fd_holder open_file(const std::string& path, int flags, int mode) {
  // O_CLOEXEC is added for each caller, so a program started by exec does not inherit the
  // descriptor. The mode matters only when flags create the file.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) throw sim_error("cannot open " + path + ": " + reason());
  return fd_holder(fd);
}

bool read_file_if_exists(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file gives false. Others, such as a permission failure, throw, so an
    // unreadable file is not taken for an absent one. On false, *out keeps its old content.
    if (errno == ENOENT) return false;
    throw sim_error("cannot open " + path + ": " + reason());
  }
  fd_holder hold(fd);
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw sim_error("cannot read " + path + ": " + reason());
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::string read_file(const std::string& path) {
  std::string out;
  if (!read_file_if_exists(path, &out)) throw sim_error("file " + path + " does not exist");
  return out;
}

void write_file_atomic(const std::string& path, std::string_view data, int mode) {
  // The temporary file gets a name nobody can foresee and is made new (O_EXCL), so a link planted
  // beside the target is never written through.
  std::string tmp = path + ".tmp.XXXXXX";
  {
    int raw = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (raw < 0) throw sim_error("cannot create a temporary file beside " + path + ": " + reason());
    fd_holder fd(raw);
    // mkostemp creates the file readable by its owner alone. fchmod sets the wanted mode exactly,
    // since the umask does not apply to it.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
      std::string why = reason();
      ::unlink(tmp.c_str());
      throw sim_error("cannot set the mode of " + tmp + ": " + why);
    }
    try {
      // A failed write removes the temporary file and passes the exception on; the target has not
      // been touched yet.
      pwrite_all(fd.get(), data.data(), data.size(), 0, tmp);
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
  }
  // The block above has closed the descriptor by now. The temporary file is in the target's own
  // directory, so the rename normally stays within one file system.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string why = reason();
    ::unlink(tmp.c_str());
    throw sim_error("cannot replace " + path + ": " + why);
  }
}

void make_dirs(const std::string& path) {
  if (path.empty()) return;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" creates "/a", then, when find returns
    // npos, the whole "/a/b", and the loop ends.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    // EEXIST is accepted because the folder may be old or another process may have just made it.
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      throw sim_error("cannot create folder " + partial + ": " + reason());
    }
  }
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string path_join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  // An absolute b replaces a altogether: "/r" with "/x" gives "/x". confined_join refuses slashes
  // before it gets here.
  if (!b.empty() && b[0] == '/') return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}

std::string confined_join(const std::string& base, std::string_view element) {
  // A NUL is refused because c_str() would end the path there, and the system would open a
  // different name than the one checked.
  if (element.empty() || element == "." || element == ".." || element.find('/') != std::string_view::npos ||
      element.find('\0') != std::string_view::npos) {
    throw sim_error("path element '" + std::string(element) + "' would leave " + base);
  }
  return path_join(base, std::string(element));
}

file_lock::file_lock(const std::string& path, bool exclusive) {
  // Opened for reading and writing because a shared lock needs a readable descriptor and an
  // exclusive one a writable descriptor.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw sim_error("cannot open lock file " + path + ": " + reason());
  struct flock fl;
  // Zero start and length cover the whole file however long it grows, and the
  // open-file-description commands require l_pid to be 0.
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  while (::fcntl(fd_, F_OFD_SETLKW, &fl) != 0) {
    if (errno == EINTR) continue;
    // A constructor that throws never gets its destructor run, so the descriptor must be closed by
    // hand here.
    std::string why = reason();
    ::close(fd_);
    fd_ = -1;
    throw sim_error("cannot lock " + path + ": " + why);
  }
}

file_lock file_lock::try_exclusive(const std::string& path) {
  file_lock out;
  out.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (out.fd_ < 0) throw sim_error("cannot open lock file " + path + ": " + reason());
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  while (::fcntl(out.fd_, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    // Either errno means that someone else holds a conflicting lock. The result is then an object
    // whose held() is false, not an exception.
    if (errno == EAGAIN || errno == EACCES) {
      out.release();
      return out;
    }
    throw sim_error("cannot lock " + path + ": " + reason());
  }
  return out;
}

file_lock::file_lock(file_lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

file_lock& file_lock::operator=(file_lock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

file_lock::~file_lock() { release(); }

void file_lock::release() {
  if (fd_ >= 0) ::close(fd_);  // closing the description drops its lock
  fd_ = -1;
}

void pread_all(int fd, void* buf, size_t n, uint64_t offset, const std::string& what) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw sim_error("cannot read " + what + ": " + reason());
    // End of file before n bytes is an error. Reading 8192 bytes at 4096 from a 6000-byte file
    // gets 1904 bytes, then reports that it ends at byte 6000.
    if (got == 0) throw sim_error("cannot read " + what + ": it ends at byte " + std::to_string(offset));
    p += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
}

void pwrite_all(int fd, const void* buf, size_t n, uint64_t offset, const std::string& what) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t put = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    // A full disk or quota gets its own exception type, carrying the bytes still unwritten, not
    // the original n, and the free space, or 0 when that cannot be found out.
    if (put < 0 && (errno == ENOSPC || errno == EDQUOT)) {
      struct statvfs fs {};
      const uint64_t left = ::fstatvfs(fd, &fs) == 0 ? uint64_t{fs.f_bavail} * fs.f_frsize : 0;
      throw disk_full(what, n, left);
    }
    if (put < 0) throw sim_error("cannot write " + what + ": " + reason());
    p += put;
    n -= static_cast<size_t>(put);
    offset += static_cast<uint64_t>(put);
  }
}

}  // namespace sim
