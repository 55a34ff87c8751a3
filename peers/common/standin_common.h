// standin_common: what every peer stand-in shares: the exit byte of a run status, SHA-256 of byte
// ranges and files, atomic file writes and the local time text of the engine's command lines (waits
// scale with QK_TIME_SCALE through the library's qk_scaled_ms). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace standin {

// The byte a process exits with for a run status (0x2000001b exits 27).
inline int exit_byte(int32_t run_status) { return run_status & 0xFF; }

// Lower-case hex SHA-256.
class sha256 {
 public:
  sha256();
  ~sha256();
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;
  void update(const void* data, size_t size);
  std::string hex_digest();  // ends the hash

 private:
  void* ctx_;
};
std::string sha256_hex(std::string_view bytes);
// The digest and size of a file; nullopt when it cannot be read.
struct file_digest {
  uint64_t size = 0;
  std::string sha256;
};
std::optional<file_digest> digest_file(const std::string& path);

// Writes the bytes to path through a temporary file beside it: written, fsynced, renamed, folder
// fsynced, so a reader sees the old file or the whole new one. Mode 0600. False with errno set.
bool write_file_atomically(const std::string& path, std::string_view bytes);
// fsync of a folder (makes a rename inside it durable).
bool sync_folder(const std::string& path);
// Reads a whole file; nullopt when it cannot be opened (errno set).
std::optional<std::string> read_file(const std::string& path);

// "%04d-%02d-%02d %02d:%02d:%02d" in local time, the time form of the engine's command lines.
std::string local_time_text(int64_t unix_seconds);
// That form (or "NullValue", read as 0) back to UTC seconds; nullopt for anything else.
std::optional<int64_t> parse_local_time(std::string_view text);

// The value of --name=value, when the argument is one.
bool value_of(const std::string& arg, const char* name, std::string& out);
// A whole decimal number from low to high; false (out unchanged) for anything else.
bool whole_number(const std::string& text, int32_t low, int32_t high, int32_t& out);

// Whether the process pid is alive and started at start (clock ticks after boot, /proc/<pid>/stat
// field 22), so a reused pid does not count; start of this process.
bool process_alive(int64_t pid, uint64_t start);
uint64_t process_start(int64_t pid);

}  // namespace standin
