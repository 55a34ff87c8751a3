/*
 * Makes, finds and deletes the folders that hold one work order's files. An object owns at most
 * one folder, named by path_, its only state: make drops the former folder, sweeps the var folder
 * for those of ended processes and then creates a new one, while remove and the destructor delete
 * it. The sweep is static and works from names and file attributes alone, so it needs no object
 * and can run on its own.
 */
#include "sqlplugin/backup/workorder_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "ctl/engine_args.h"
#include "options/uflags.h"
#include "platform/writer_mark.h"
#include "text/format.h"

workorder_folder::~workorder_folder() { remove(); }

bool workorder_folder::make(const ustring& vardir, const widtype& wid, ustring& error) {
  remove();
  // An id of 200 bytes is cut to its first 128; an id that gives no name at all falls back to a
  // fixed word, and the suffix still keeps the folder unique.
  std::string id = id_file_name(wid.image(true)).to_std();
  if (id.size() > static_cast<size_t>(kMaxIdBytes)) id.resize(static_cast<size_t>(kMaxIdBytes));
  if (id.empty()) id = "workorder";
  sweep(vardir);
  const ustring folder = uflags::native_flag_path(vardir);
  // mkdtemp makes the folder 0700 and never takes one that is there, link or not.
  std::string name =
      (folder.isempty() ? std::string(".") : folder.to_std()) + "/" + id + writer_mark::of_self() + "XXXXXX";
  // mkdtemp writes the final letters over the X's in place, so it needs a writable,
  // null-terminated copy; name keeps the template for the error text.
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    // Saved at once, because the formatting calls below may change errno.
    const int err = errno;
    error = format_string_std("unable to make a folder '%s' for the work order's files: %s", name.c_str(),
                              platerror(err, platerror::SOURCE_RUNTIME).describe().c_str());
    return false;
  }
  path_ = ustring(buffer.data());
  debug::printf("workorder_folder: made %s", path_.c_str());
  return true;
}

int32_t workorder_folder::sweep(const ustring& vardir) {
  const ustring native = uflags::native_flag_path(vardir);
  const std::string folder = native.isempty() ? std::string(".") : native.to_std();
  DIR* d = opendir(folder.c_str());
  if (!d) return 0;
  // This descriptor belongs to d and ends with closedir, so it must not be closed separately.
  const int folder_fd = ::dirfd(d);
  int32_t removed = 0;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (!writer_mark::writer_gone(name, std::string())) continue;
    // Only what a merge makes: a real folder of this account, closed to everybody else.
    struct stat st {};
    // Looked up relative to the open folder and without following links, so a link to a folder
    // fails the S_ISDIR test. The mask takes in the special bits too: a mode of 01700 is left
    // alone.
    if (fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid() || (st.st_mode & 07777) != 0700)
      continue;
    const std::string path = folder + "/" + name;
    std::error_code ec;
    // Links in it are removed, never followed.
    std::filesystem::remove_all(path, ec);
    // A folder that cannot be removed is not counted and does not stop the sweep of the others.
    if (ec) {
      debug::printf("workorder_folder: unable to remove %s: %s", path.c_str(), ec.message().c_str());
      continue;
    }
    ++removed;
    output::msg(output::MSG_INFO, "Removed the folder %s, which a work order that has ended left behind",
                path.c_str());
  }
  closedir(d);
  return removed;
}

void workorder_folder::remove() {
  if (path_.isempty()) return;
  std::error_code ec;
  // Links in it are removed, never followed.
  std::filesystem::remove_all(path_.to_std(), ec);
  if (ec) debug::printf("workorder_folder: unable to remove %s: %s", path_.c_str(), ec.message().c_str());
  // Cleared even when the removal failed, so a second call, such as the destructor's, does
  // nothing.
  path_ = ustring();
}
