/*
 * Turns a flag file into parsed arguments in two steps. The file is opened once and judged and
 * read through that one descriptor, so the checks and the bytes concern the same file. The
 * collected text is then cut into lines for split_arg. A refusal goes through the fail helper,
 * which empties the arguments, so a caller gets either the list or a cause.
 */
#include "peers/engine/qktar_flagfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/exitcodes.h"

flagfile_contents read_flagfile(const std::string& path) {
  flagfile_contents out;
  auto fail = [&](const std::string& cause) {
    out.run_status = EXIT_LOCAL_PERMISSIONS;
    out.message = "qktar-standin: flag file " + path + " " + cause;
    out.args.clear();
    return out;
  };
  // Non-blocking, so a FIFO put in its place cannot hold the run up; the checks below refuse it.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno == ELOOP ? "is a symbolic link" : std::string("cannot be opened: ") + strerror(errno));
  struct stat st {};
  std::string cause;
  if (fstat(fd, &st) != 0)
    cause = std::string("cannot be examined: ") + strerror(errno);
  else if (!S_ISREG(st.st_mode))
    cause = "is not a regular file";
  else if (st.st_uid != geteuid())
    cause = "is not owned by the running user";
  else if ((st.st_mode & 077) != 0)
    cause = "is open to group or others (mode must be 0600 or 0400)";
  else if (st.st_size > FLAGFILE_MAX_BYTES)
    cause = "is larger than 64 KiB";
  std::string text;
  if (cause.empty()) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        cause = std::string("cannot be read: ") + strerror(errno);
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      // Tested again because the file can grow after fstat: 65536 bytes still pass, 65537 do not.
      if (static_cast<int64_t>(text.size()) > FLAGFILE_MAX_BYTES) {
        cause = "is larger than 64 KiB";
        break;
      }
    }
  }
  close(fd);
  if (!cause.empty()) return fail(cause);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A last line without a newline still counts: for "a\nb", at goes 0, 2, 3 and the loop ends.
    at = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    out.args.push_back(split_arg(line));
  }
  return out;
}
