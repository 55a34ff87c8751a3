#include "sqlplugin/backup/workorder_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/debug.h"
#include "base/exceptions.h"
#include "ctl/engine_args.h"
#include "options/uflags.h"
#include "text/format.h"

workorder_folder::~workorder_folder() { remove(); }

bool workorder_folder::make(const ustring& vardir, const widtype& wid, ustring& error) {
  remove();
  std::string id = id_file_name(wid.image(true)).to_std();
  if (id.size() > static_cast<size_t>(kMaxIdBytes)) id.resize(static_cast<size_t>(kMaxIdBytes));
  if (id.empty()) id = "workorder";
  const ustring folder = uflags::native_flag_path(vardir);
  // mkdtemp makes the folder 0700 and never takes one that is there, link or not.
  std::string name = (folder.isempty() ? std::string(".") : folder.to_std()) + "/" + id + ".XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    const int err = errno;
    error = format_string_std("unable to make a folder '%s' for the work order's files: %s", name.c_str(),
                              platerror(err, platerror::SOURCE_RUNTIME).describe().c_str());
    return false;
  }
  path_ = ustring(buffer.data());
  debug::printf("workorder_folder: made %s", path_.c_str());
  return true;
}

void workorder_folder::remove() {
  if (path_.isempty()) return;
  std::error_code ec;
  // Links in it are removed, never followed.
  std::filesystem::remove_all(path_.to_std(), ec);
  if (ec) debug::printf("workorder_folder: unable to remove %s: %s", path_.c_str(), ec.message().c_str());
  path_ = ustring();
}
