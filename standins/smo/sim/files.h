// File helpers of the estate: whole-file reads, write-temp-and-rename replacement, confined joins,
// and the lock files that order writers across threads and processes.
//
// file_lock takes an fcntl open-file-description lock on a freshly opened lock file, so two
// threads of one process exclude each other exactly as two processes do, and a killed process
// releases its locks. Lock order (outermost first): estate, AG file, instance, database; the
// clock, msdb and journal locks are leaves (nothing else is taken while holding them). A RESTORE
// claims its database (try_exclusive, under the instance lock) for the whole statement: another
// connection's RESTORE of that database is refused, never waited for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

std::string read_file(const std::string& path);
bool read_file_if_exists(const std::string& path, std::string* out);
// Writes a sibling temporary file and renames it over path: readers see the old or the new file.
void write_file_atomic(const std::string& path, std::string_view data, int mode = 0644);
void make_dirs(const std::string& path);
bool exists(const std::string& path);
// base + "/" + element, refusing "", ".", "..", separators and NUL inside the element.
std::string confined_join(const std::string& base, std::string_view element);
std::string path_join(const std::string& a, const std::string& b);

class file_lock {
 public:
  file_lock() = default;
  file_lock(const std::string& path, bool exclusive);
  file_lock(file_lock&& other) noexcept;
  file_lock& operator=(file_lock&& other) noexcept;
  file_lock(const file_lock&) = delete;
  file_lock& operator=(const file_lock&) = delete;
  ~file_lock();
  // The exclusive lock if nobody holds the file locked now; an unheld one otherwise.
  static file_lock try_exclusive(const std::string& path);
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// A positioned whole read/write of a file descriptor; throws naming what on failure or EOF.
void pread_all(int fd, void* buf, size_t n, uint64_t offset, const std::string& what);
void pwrite_all(int fd, const void* buf, size_t n, uint64_t offset, const std::string& what);

// An owned descriptor.
class fd_holder {
 public:
  explicit fd_holder(int fd = -1) : fd_(fd) {}
  fd_holder(fd_holder&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  fd_holder& operator=(fd_holder&& o) noexcept;
  fd_holder(const fd_holder&) = delete;
  ~fd_holder();
  int get() const { return fd_; }

 private:
  int fd_;
};
// Opens or throws "cannot open <path>: <reason>".
fd_holder open_file(const std::string& path, int flags, int mode = 0644);

}  // namespace sim
