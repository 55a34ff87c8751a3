// Tests only: a copy of a folder tree, for fixtures that make something costly once per test
// program (an estate, a store, an install) and give every test its own copy.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

// Copies a folder tree into to (which may exist, empty): folders and files with their modes, each
// file's holes left as holes, its data copied by the kernel.
inline void copy_tree(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  auto fail = [](const std::string& what, const std::string& path) {
    throw std::runtime_error("cannot " + what + " " + path + ": " + std::strerror(errno));
  };
  fs::create_directories(to);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(from)) {
    const std::string source = entry.path().string();
    const std::string target = to + source.substr(from.size());
    struct stat st;
    if (::lstat(source.c_str(), &st) != 0) fail("read", source);
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(target.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) fail("make", target);
      continue;
    }
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a file or folder: " + source);
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail("open", source);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
      ::close(in);
      fail("create", target);
    }
    bool ok = ::ftruncate(out, st.st_size) == 0;
    for (off_t at = 0; ok && at < st.st_size;) {
      const off_t data = ::lseek(in, at, SEEK_DATA);
      if (data < 0) break;  // only a hole is left
      const off_t hole = ::lseek(in, data, SEEK_HOLE);
      off_t from_at = data, to_at = data;
      while (ok && from_at < hole) {
        const ssize_t n = ::copy_file_range(in, &from_at, out, &to_at, static_cast<size_t>(hole - from_at), 0);
        ok = n > 0;
      }
      at = hole;
    }
    ::close(in);
    if (::close(out) != 0 || !ok) fail("copy", source + " to " + target);
  }
}
