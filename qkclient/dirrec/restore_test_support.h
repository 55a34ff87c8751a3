// Test support of the restore side: a restore as the program drives it. The entries of a first root
// (relative names, folders before what they hold) are laid out in a listing and read back below the
// restored path of their folder, in one restore; each object is made, a file's data written through
// the descriptor its creation made, its attributes set on it and then its name given to it, the
// folders' attributes set last.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dirrec/direlem.h"
#include "dirrec/dirrec_test_support.h"
#include "dirrec/restore_root.h"
#include "scratch_folder.h"

namespace restore_test_support {

// The elements of the entries of `from`, read back under `to` as members of the restore; no path
// set by hand.
inline std::vector<DIRELEM> read_back(const std::string& from, const std::vector<std::string>& names,
                                      const std::string& to, const restore_rootp& restore) {
  fileref listing = growable_block();
  for (const std::string& n : names)
    DIRELEM(local_path(from + "/" + n)).dolayout(listing, false, true, false, 0, false);
  std::vector<DIRELEM> out;
  std::map<std::string, upath> placed;
  int64_t offset = 0;
  for (const std::string& n : names) {
    const size_t cut = n.rfind('/');
    const upath parent = cut == std::string::npos ? local_path(to) : placed.at(n.substr(0, cut));
    out.emplace_back();
    EXPECT_TRUE(out.back().initialize(listing, offset, parent, false)) << n;
    out.back().set_restore(restore);
    placed[n] = out.back().get_path();
  }
  return out;
}

// A file element at the path (a name the backup holds), in the restore.
inline DIRELEM file_at(const std::string& path, const restore_rootp& restore) {
  DIRELEM e;
  e.set_path(local_path(path));
  e.set_file_name(ustring(path.substr(path.rfind('/') + 1).c_str()));
  e.set_restore(restore);
  return e;
}

// The last step of a restored file: it takes its name.
inline bool put_in_place(DIRELEM& e) { return e.put_in_place(); }

// Writes the whole data; false when the file system took less.
inline bool write_whole(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Makes one element's object; a file gets the data through the descriptor its creation made, then
// its attributes, then its name. False when the element was not made; a file whose data did not
// all go in is left without its name (and the name with what stood there).
inline bool restore_one(DIRELEM& e, const std::string& data) {
  bool encrypted = false, in_use = false, done = false;
  if (!e.createforrestore(true, false, false, encrypted, in_use, done, false, 0, false)) return false;
  if (e.is_directory() || e.is_reparse_point()) return true;
  const int fd = e.take_restored_handle();
  EXPECT_GE(fd, 0) << e.get_path().image("/").c_str();
  if (fd < 0) return false;
  const bool whole = write_whole(fd, data);
  const bool named = whole && e.set_file_attributes(fd) && put_in_place(e);
  close(fd);
  return named;
}

// Each element made in turn (data: each file's content), the folders' attributes last.
inline std::vector<bool> restore_all(std::vector<DIRELEM>& elements, const std::vector<std::string>& data) {
  std::vector<bool> made(elements.size(), false);
  for (size_t i = 0; i < elements.size(); ++i) made[i] = restore_one(elements[i], i < data.size() ? data[i] : "");
  for (size_t i = elements.size(); i-- > 0;)
    if (made[i] && elements[i].is_directory() && !elements[i].is_reparse_point())
      EXPECT_TRUE(elements[i].set_file_attributes(-1)) << elements[i].get_path().image("/").c_str();
  return made;
}

// The contents of the entries of `from`, for restore_all ("" for a folder or a link).
inline std::vector<std::string> contents_of(const std::string& from, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    struct stat st {};
    const bool file = lstat((from + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    out.push_back(file ? read_test_file(from + "/" + n) : std::string());
  }
  return out;
}

// The entries below a folder, as paths from it ("/a", "/a/b"); links are not followed.
inline std::set<std::string> entry_set(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    out.insert(entry.path().string().substr(folder.size()));
  return out;
}

// The same in order, each followed by a blank.
inline std::string entries_of(const std::string& folder) {
  std::string out;
  for (const std::string& e : entry_set(folder)) out += e + " ";
  return out;
}

inline std::string link_text(const std::string& p) {
  char buf[4096];
  const ssize_t n = readlink(p.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("(no link)") : std::string(buf, static_cast<size_t>(n));
}

// The restores a row runs in: into the folder, or to the original place below it (its top).
inline restore_rootp restore_of(bool into_folder, const std::string& folder) {
  return restore_rootp(
      new restore_root(local_path(folder), into_folder ? restore_root::INTO_FOLDER : restore_root::IN_PLACE));
}

}  // namespace restore_test_support
