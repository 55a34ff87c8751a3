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
  attributes = type == DT_LNK ? FILE_ATTRIBUTE_REPARSE_POINT : 0;
  if (directory) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (!attributes) attributes = FILE_ATTRIBUTE_NORMAL;
  return true;
}

}  // namespace

bool find_entry(const upath& path, uint32_t& attributes) {
  if (path.ends_with_separator() || path.numelems() < 2) return false;
  const ustring name = path.stripdir();
  std::string folder;
  if (name.isempty() || !path.parentdir().native(folder)) return false;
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
