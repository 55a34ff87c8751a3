// servlogfile: a rotating text log the debug log can write its lines into. It appends lines to one
// file, starts a new file when the current one would pass a size limit, keeps the older files as
// numbered history files beside it (pathname.001 the newest, at most keep_count of them), and lets
// a reader address every byte ever written as one stream of global positions running from the
// oldest history file through the current file. The files are private (0600).
//
// Thread safety: no lock around the stream; the owner (the debug object's output lock) serialises
// writes and reads. The size limit and keep count may be changed from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/qk_printf.h"
#include "text/ustring.h"

class servlogfile {
 public:
  QK_ALLOC_TAG("servlogfile")
  static constexpr int32_t kServerMaxSize = 26214400;
  static constexpr int32_t kServerKeepCount = 1000;

  // The server-log form (25 MiB, 1000 history files, history tracked) or, with server_form false,
  // the plain form (no limit, no history). The path must not be empty.
  explicit servlogfile(const ustring& pathname, bool server_form = true);
  virtual ~servlogfile();
  servlogfile(const servlogfile&) = delete;
  servlogfile& operator=(const servlogfile&) = delete;

  // Formats and appends one line (a line end added when it has none). Never throws.
  virtual void write(const char* format, va_list args);
  void writef(const char* format, ...) QK_PRINTF(2, 3);
  void write(const ustring& line);
  virtual void flush();

  // Bytes written through this object plus the history found at start.
  int64_t total_written() const { return total_written_; }
  // The line at a global position and the position after it; "" and the end position of the file
  // when the position is at or past its end.
  void read(int64_t position, ustring& text, int64_t& next);

  void set_max_size(int32_t bytes) { max_size_ = bytes; }
  void set_keep_count(int32_t n) { keep_count_ = n; }
  void set_rotate(bool on) { rotate_ = on; }
  bool is_open() const { return stream_ != nullptr; }
  const ustring& pathname() const { return pathname_; }
  // The name of history file n: pathname + ".%03u".
  ustring history_name(uint32_t n) const;

 private:
  // Opens the file when none is open; otherwise, with a size limit, moves it into the history and
  // opens a new one. False when the file cannot be opened.
  bool swap();
  // Moves the current file into the history; false when it stays where it is.
  bool rotate_history();
  // Whether a full file is moved into the history now: after a failed move, not before the file
  // has grown by another size step or a minute has passed, so a log that cannot be moved does not
  // list its folder and try again on every line.
  bool rotation_due() const;
  // The history files (number, size), newest first.
  std::vector<std::pair<uint32_t, int64_t>> list_history() const;
  void read_history();
  void put(const char* p, size_t n);

  ustring pathname_;
  std::atomic<int32_t> max_size_;
  std::atomic<int32_t> keep_count_;
  FILE* stream_ = nullptr;
  int64_t current_size_ = 0;
  int64_t total_written_ = 0;
  std::vector<std::pair<uint32_t, int64_t>> history_;  // (number, size), newest first
  bool keep_history_;
  int64_t history_total_ = 0;
  std::atomic<bool> rotate_{true};
  int64_t retry_size_ = 0;                              // after a failed move: the size at which it is tried again
  std::chrono::steady_clock::time_point retry_time_{};  // ... or the time
};
