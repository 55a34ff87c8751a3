// The listing search of the path probes on this machine: the entry is looked for by its exact name
// in its folder's listing, which a folder that may be read but not searched still gives (its
// entries' own attributes cannot be read there).
#include "dirrec/path_probes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "path/path_services.h"

namespace path_probes {
namespace {

// The attribute bits of a listed entry: the folder bit from the listing's type, or, for a type the
// listing does not give or a link (whose folder bit is its target's), from the entry's status.
bool entry_attributes(int folder, const dirent& entry, uint32_t& attributes) {
  using namespace path_services;
  unsigned char type = entry.d_type;
  bool directory = type == DT_DIR;
  if (type == DT_UNKNOWN || type == DT_LNK) {
    struct stat st;
    if (::fstatat(folder, entry.d_name, &st, 0) == 0)
      directory = S_ISDIR(st.st_mode);
    else if (type == DT_UNKNOWN)
      return false;
  }
  attributes = 0;
  if (type == DT_LNK) attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  if (directory) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (!attributes) attributes = FILE_ATTRIBUTE_NORMAL;
  return true;
}

}  // namespace

bool find_entry(const upath& path, uint32_t& attributes) {
  // Only an entry is looked for: not a drive, share or volume, nor a name given as a folder.
  ustring name;
  int type = upath::elem_none;
  if (path.numelems() < 1 || path.ends_with_separator() || !path.element(path.numelems() - 1, name, type) ||
      type != upath::elem_entry || name.isempty())
    return false;
  // A name without a folder lies in the root or in the current folder.
  const upath parent = path.parentdir();
  std::string folder(path.starts_with_separator() ? "/" : ".");
  if (!parent.isempty() && !parent.native(folder)) return false;
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, name.c_str()) == 0) {
      found = entry_attributes(::dirfd(listing), *entry, attributes);
      break;
    }
  }
  ::closedir(listing);
  return found;
}

}  // namespace path_probes
