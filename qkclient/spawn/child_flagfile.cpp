#include "spawn/child_flagfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/output.h"
#include "platform/sysio.h"
#include "platform/writer_mark.h"

namespace {

// The folder exists (or is made now) as a real folder of this account that nobody else may enter;
// otherwise why not.
bool private_folder(const std::string& folder, std::string& why) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    why = std::string("it cannot be made: ") + strerror(errno);
    return false;
  }
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) {
    why = std::string("it cannot be read: ") + strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = std::string("it is not a folder (") + strerror(ENOTDIR) + ")";
    return false;
  }
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    why = "it is open to other accounts (it must belong to this account, mode 0700)";
    return false;
  }
  return true;
}

// The flag files' names end "-p<pid>.<creation time>-XXXXXX.flags" (platform/writer_mark.h).
constexpr const char kFlagFileTail[] = ".flags";

// Removes the flag files of the folder that a run now gone wrote and never removed: a run killed
// before its engine read its file (an engine removes its file once read) leaves the secret behind.
// Only a file whose writer is proven gone (its process id is not running, or runs with another
// creation time) is touched; one of a run still going, or without the writer's mark, stays.
void sweep_leftovers(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  const int folder_fd = ::dirfd(d);
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (!writer_mark::writer_gone(name, kFlagFileTail)) continue;
    struct stat st {};
    if (fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid())
      continue;
    if (unlinkat(folder_fd, name.c_str(), 0) == 0)
      output::msg(output::INFO, "Removed the flag file %s/%s, which a run that has ended left behind", folder.c_str(),
                  name.c_str());
  }
  closedir(d);
}

}  // namespace

child_flagfile::~child_flagfile() { remove(); }

void child_flagfile::remove() {
  if (path_.isempty()) return;
  unlink(path_.c_str());
  path_ = ustring();
}

bool child_flagfile::take_secrets(arglist& args, const ustring& folder, const ustring& stem) {
  if (!args.has_secret()) return true;
  arglist trial = args;
  stringlist secrets = trial.take_secrets();
  std::string text;
  for (const ustring& word : secrets) {
    if (strpbrk(word.c_str(), "\r\n") || static_cast<size_t>(word.bytelength()) != strlen(word.c_str())) {
      output::msg(output::ERROR, "Unable to write the flag file for %s: a secret value holds a line end",
                  stem.c_str());
      return false;
    }
    text += word.c_str();
    text += '\n';
  }
  std::string where = folder.isempty() ? std::string(".") : folder.c_str();
  std::string why;
  if (!private_folder(where, why)) {
    output::msg(output::ERROR, "Unable to write the flag file of %s in the folder %s: %s", stem.c_str(), where.c_str(),
                why.c_str());
    return false;
  }
  sweep_leftovers(where);
  std::string base = stem.c_str();
  for (char& c : base)
    if (c == '/') c = '_';
  // The writer's mark lets a later run prove the file's writer gone.
  std::string name = where + "/" + base + writer_mark::of_self() + "XXXXXX" + kFlagFileTail;
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  int fd = mkostemps(buf.data(), static_cast<int>(sizeof kFlagFileTail - 1), O_CLOEXEC);  // made 0600
  if (fd < 0) {
    output::msg(output::ERROR, "Unable to write the flag file of %s in the folder %s: %s", stem.c_str(), where.c_str(),
                strerror(errno));
    return false;
  }
  bool ok = sysio::write_all(fd, text.data(), text.size());
  int err = errno;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(buf.data());
    output::msg(output::ERROR, "Unable to write the flag file %s: %s", buf.data(), strerror(err));
    return false;
  }
  remove();
  path_ = ustring(buf.data());
  trial.add(ustring("flagfile"), path_);
  args = trial;
  return true;
}
