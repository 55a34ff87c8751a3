#include "platform/namedpipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/output.h"

namespace {

// A pipe name is one element of a path: no separator, not "." or "..".
bool valid_pipe_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// The folder exists (or is made now) as a real folder of this account that nobody else may enter.
bool private_folder(const std::string& folder, std::string& why) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    why = strerror(errno);
    return false;
  }
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) {
    why = strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = "the folder is not a folder";
    return false;
  }
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    why = "the folder is not private to this account";
    return false;
  }
  return true;
}

}  // namespace

namedpipe::~namedpipe() { close(); }

ustring namedpipe::default_folder() {
  const char* tmp = getenv("TMPDIR");
  std::string base = (tmp && *tmp == '/') ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return ustring(base + "/qkpipes-" + std::to_string(static_cast<unsigned long>(geteuid())));
}

bool namedpipe::create(int dir, const ustring& folder, const ustring& name) {
  close();
  std::string where = folder.isempty() ? default_folder().to_std() : folder.to_std();
  while (where.size() > 1 && where.back() == '/') where.pop_back();
  path_ = ustring(where + "/" + name.to_std());
  if (dir != READ && dir != WRITE) {
    output::msg(output::ERROR, "Illegal named pipe direction specified in namedpipe '%s'", path_.c_str());
    return false;
  }
  std::string why;
  if (!valid_pipe_name(name.to_std())) {
    why = "the pipe name must be one path element";
  } else if (private_folder(where, why)) {
    const char* p = path_.c_str();
    struct stat st;
    // A FIFO left behind by an earlier run in our own private folder is stale: nobody else can
    // have made it there.
    if (lstat(p, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == geteuid()) unlink(p);
    if (mkfifo(p, 0600) == 0) {
      fifo_made_ = true;
      direction_ = dir;
      return true;
    }
    why = strerror(errno);
  }
  output::msg(output::ERROR, "Unable to create named pipe '%s' because of '%s'", path_.c_str(), why.c_str());
  return false;
}

bool namedpipe::connect() {
  if (!fifo_made_) return false;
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
  // Connected: the name goes, so no second client can join the stream.
  remove_fifo();
  return true;
}

void namedpipe::remove_fifo() {
  if (!fifo_made_) return;
  unlink(path_.c_str());
  fifo_made_ = false;
}

void namedpipe::close() {
  if (fd_ >= 0) {
    if (::close(fd_) != 0) output::msg(output::ERROR, "CloseHandle failed with '%s'", strerror(errno));
    fd_ = -1;
  }
  remove_fifo();
}
