// Test helpers of the file layer's disk kinds: a scratch folder removed with its content, and a
// fault injector that puts its own sysio table in force for its scope. Each call of the injector
// may be replaced by a lambda; the ones left alone run the system's call.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "platform/sysio.h"

class sysio_scratch_folder {
 public:
  sysio_scratch_folder() {
    char folder[] = "/tmp/qk_sysio_XXXXXX";
    if (mkdtemp(folder)) path_ = folder;
  }
  ~sysio_scratch_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string at(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

  static void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  // A file made at `name` as a restore makes it (its descriptor answered), whose name then leads
  // elsewhere: the file is moved to `moved` and a link to `victim` takes its name.
  int made_then_swapped(const std::string& name, const std::string& moved, const std::string& victim) const {
    const int fd = ::open(at(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::rename(at(name).c_str(), at(moved).c_str()) != 0 ||
        ::symlink(at(victim).c_str(), at(name).c_str()) != 0)
      return -1;
    return fd;
  }

 private:
  std::string path_;
};

class fault_injector {
 public:
  using pwrite_fn = std::function<ssize_t(int, const void*, size_t, off_t)>;
  using pread_fn = std::function<ssize_t(int, void*, size_t, off_t)>;
  using fsync_fn = std::function<int(int)>;
  using fallocate_fn = std::function<int(int, off_t, off_t)>;

  fault_injector() {
    table_ = sysio::system_calls();
    table_.pwrite = [](int fd, const void* b, size_t n, off_t off) {
      return on_pwrite ? on_pwrite(fd, b, n, off) : sysio::system_calls().pwrite(fd, b, n, off);
    };
    table_.pread = [](int fd, void* b, size_t n, off_t off) {
      return on_pread ? on_pread(fd, b, n, off) : sysio::system_calls().pread(fd, b, n, off);
    };
    table_.fsync = [](int fd) { return on_fsync ? on_fsync(fd) : sysio::system_calls().fsync(fd); };
    table_.fallocate = [](int fd, off_t off, off_t n) {
      return on_fallocate ? on_fallocate(fd, off, n) : sysio::system_calls().fallocate(fd, off, n);
    };
    sysio::install(&table_);
  }
  ~fault_injector() {
    sysio::install(nullptr);
    on_pwrite = nullptr;
    on_pread = nullptr;
    on_fsync = nullptr;
    on_fallocate = nullptr;
  }
  fault_injector(const fault_injector&) = delete;
  fault_injector& operator=(const fault_injector&) = delete;

  // A failing call: -1 with the error number.
  static ssize_t fail(int err) {
    errno = err;
    return -1;
  }
  // The system's own write.
  static ssize_t real_pwrite(int fd, const void* b, size_t n, off_t off) {
    return sysio::system_calls().pwrite(fd, b, n, off);
  }

  static inline pwrite_fn on_pwrite;
  static inline pread_fn on_pread;
  static inline fsync_fn on_fsync;
  static inline fallocate_fn on_fallocate;

 private:
  sysio::table table_;
};
