// The one exception type of the simulator: its text names the thing and the cause
// ("database 'Sales' does not exist on server SQLDEMO"). Tools print it and exit non-zero.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sim {

class sim_error : public std::runtime_error {
 public:
  explicit sim_error(const std::string& text) : std::runtime_error(text) {}
};

// A write the file system refused for want of space: the file (a database file's name as the
// server knows it, or a path), the bytes the write needed and those the file system had left.
// A statement reports it as the server reports a full disk.
class disk_full : public sim_error {
 public:
  disk_full(const std::string& file, uint64_t needed, uint64_t available)
      : sim_error("cannot write " + file + ": No space left on device"),
        file(file),
        needed(needed),
        available(available) {}
  std::string file;
  uint64_t needed, available;
};

}  // namespace sim
