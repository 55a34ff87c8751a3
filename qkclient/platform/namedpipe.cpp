/*
 * Serves one client over a FIFO or a UNIX stream socket whose name lives in a folder private to
 * the account. The order is create, connect, use of the descriptor, then disconnect or close.
 * Creating checks the folder and puts the name on disk, and connecting blocks until the client is
 * there, then takes the name away again. The flags for created, connected and name made decide
 * what each later call still has to do, so cleaning up twice does nothing the second time.
 */
#include "platform/namedpipe.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/debug.h"
#include "base/output.h"
#include "text/datetime.h"

namespace {

// The last element of a name written as a path, in either separator.
std::string last_element(const std::string& name) {
  // Without a separator the whole name is kept. A name that ends in one, such as "a/", gives an
  // empty element, which valid_pipe_name refuses.
  size_t cut = name.find_last_of("\\/");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// A pipe name is one element of a path, not "." or "..".
bool valid_pipe_name(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// 16 hex digits from the system's random source.
std::string random_hex() {
  unsigned char bytes[8];
  size_t got = 0;
  while (got < sizeof bytes) {
    // The call may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what it already has.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) debug::error("namedpipe: the system's random source failed: %s", strerror(errno));
  char out[17];
  // Each round writes two digits and a null, and the next round overwrites that null: 8 bytes fill
  // 16 places and the 17th holds the last null.
  for (size_t i = 0; i < sizeof bytes; ++i) snprintf(out + 2 * i, 3, "%02x", bytes[i]);
  return std::string(out, 16);
}

// The folder exists (or is made now) as a real folder of this account that nobody else may enter.
bool private_folder(const std::string& folder, std::string& why) {
  // An existing folder is no error here, as the checks below judge it. Only the last level is
  // made, so the parent must exist.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    why = strerror(errno);
    return false;
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link to a folder fails the folder test instead of
  // passing for its target.
  if (lstat(folder.c_str(), &st) != 0) {
    why = strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = "the folder is not a folder";
    return false;
  }
  // The mask picks the group and other bits: mode 0750 leaves 050 and is refused, 0700 leaves 0
  // and passes.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    why = "the folder is not private to this account";
    return false;
  }
  return true;
}

}  // namespace

std::atomic<int64_t> namedpipe::ordinal_{0};

namedpipe::namedpipe(int dir, const ustring& path) : direction_(dir), path_(path) {}

namedpipe::~namedpipe() {
  disconnect();
  close();
}

ustring namedpipe::default_folder() {
  const char* tmp = getenv("TMPDIR");
  // A relative or empty TMPDIR is ignored, because the folder would then depend on the current
  // directory.
  std::string base = (tmp && *tmp == '/') ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return ustring(base + "/qkpipes-" + std::to_string(static_cast<unsigned long>(geteuid())));
}

ustring namedpipe::unique_name(const ustring& folder) {
  char name[160];
  snprintf(name, sizeof name, "namedpipe-process%d-ordinal%ld-datetime%s-%s.pipe", static_cast<int>(gettid()),
           static_cast<long>(ordinal_.fetch_add(1)), datetime::now().to_compact_ustring().c_str(),
           random_hex().c_str());
  std::string where = folder.to_std();
  while (where.size() > 1 && where.back() == '/') where.pop_back();
  return ustring(where.empty() ? std::string(name) : where + "/" + name);
}

bool namedpipe::create(int dir, const ustring& folder, const ustring& name) {
  // Must come before path_ changes: closing unlinks the old pipe's name through path_.
  close();
  connected_ = false;
  created_ = false;
  std::string where = folder.isempty() ? default_folder().to_std() : folder.to_std();
  while (where.size() > 1 && where.back() == '/') where.pop_back();
  const std::string element = name.isempty() ? std::string() : last_element(name.to_std());
  path_ = name.isempty() ? unique_name(ustring(where)) : ustring(where + "/" + element);
  if (dir != READ && dir != WRITE && dir != BOTH) {
    output::msg(output::ERROR, "Illegal named pipe direction specified in namedpipe '%s'", path_.c_str());
    return false;
  }
  direction_ = dir;
  std::string why;
  if (!name.isempty() && !valid_pipe_name(element)) {
    why = "the pipe name must be one path element";
  } else if (private_folder(where, why)) {
    const char* p = path_.c_str();
    struct stat st;
    // A pipe left behind by an earlier run in our own private folder is stale: nobody else can
    // have made it there.
    if (lstat(p, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) && st.st_uid == geteuid()) unlink(p);
    if (dir != BOTH) {
      if (mkfifo(p, 0600) == 0) {
        name_made_ = created_ = true;
        return true;
      }
      why = strerror(errno);
    } else {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // The terminating null must fit as well, so a path exactly as long as sun_path is already
      // too long.
      if (path_.bytelength() >= static_cast<int32_t>(sizeof addr.sun_path)) {
        why = "the path is too long for a two-way pipe";
      } else {
        memcpy(addr.sun_path, p, static_cast<size_t>(path_.bytelength()) + 1);
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The mode is set before listen, and until listen no client can connect, so the socket
        // already has mode 0600 when the first one gets in.
        if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(p, 0600) != 0 ||
            listen(s, 1) != 0) {
          // Saved first, since the cleanup calls below may change errno.
          why = strerror(errno);
          // Only a socket is removed. If bind failed because a regular file has the name, that
          // file stays.
          bool bound = lstat(p, &st) == 0 && S_ISSOCK(st.st_mode);
          if (s >= 0) ::close(s);
          if (bound) unlink(p);
        } else {
          listener_ = s;
          name_made_ = created_ = true;
          return true;
        }
      }
    }
  }
  output::msg(output::ERROR, "Unable to create named pipe '%s' because of '%s'", path_.c_str(), why.c_str());
  return false;
}

bool namedpipe::connect() {
  if (connected_) return true;
  if (!created_) return false;
  if (!(direction_ == BOTH ? connect_socket() : connect_fifo())) return false;
  connected_ = true;
  // Connected: the name goes, so no second client can join the stream.
  remove_name();
  return true;
}

bool namedpipe::connect_fifo() {
  // Opening a FIFO blocks until the other end is opened: that is the client's connect.
  int flags = (direction_ == WRITE ? O_WRONLY : O_RDONLY) | O_CLOEXEC;
  int fd;
  do {
    fd = open(path_.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    output::msg(output::ERROR, "Unable to connect named pipe '%s' because of '%s'", path_.c_str(), strerror(errno));
    return false;
  }
  fd_ = fd;
  return true;
}

// Takes one client and compares its user, as the kernel recorded it at connect time, with this
// account. A refused client's descriptor is closed, but the listener and the name stay, so connect
// may be called again for another client.
bool namedpipe::connect_socket() {
  int fd;
  do {
    fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  std::string why;
  if (fd < 0) {
    why = strerror(errno);
  } else {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
      why = strerror(errno);
    } else if (peer.uid != geteuid()) {
      why = "the client runs as another user (uid " + std::to_string(peer.uid) + ")";
    } else {
      fd_ = fd;
      ::close(listener_);
      listener_ = -1;
      return true;
    }
    ::close(fd);
  }
  output::msg(output::ERROR, "Unable to connect named pipe '%s' because of '%s'", path_.c_str(), why.c_str());
  return false;
}

// Afterwards the name is gone, and so is the listener of a two-way pipe, so a new client needs a
// new create.
void namedpipe::disconnect() {
  if (!connected_) return;
  // Writes reach the client directly: nothing to flush.
  if (fd_ >= 0 && ::close(fd_) != 0)
    output::msg(output::ERROR, "DisconnectNamedPipe failed with '%s'", strerror(errno));
  fd_ = -1;
  connected_ = false;
}

// name_made_ limits the unlink to a name this object put there: a path only recorded by the
// constructor is left alone.
void namedpipe::remove_name() {
  if (!name_made_) return;
  unlink(path_.c_str());
  name_made_ = false;
}

void namedpipe::close() {
  if (fd_ >= 0) {
    if (::close(fd_) != 0) output::msg(output::ERROR, "CloseHandle failed with '%s'", strerror(errno));
    fd_ = -1;
  }
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  connected_ = false;
  // Matters for a pipe that no client opened, since connect has already removed the name of the
  // others.
  remove_name();
}
