// debug::logfile: a sink of the debug log. In its stream form it wraps a stream someone else owns
// (the user log's file); in its named form it owns a file that is rotated by size, keeping a
// number of older files as name.001, name.002 ... Called under the debug object's output lock
// only; its size settings may be changed from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "diag/debug.h"

class debug::logfile {
 public:
  QK_ALLOC_TAG("logfile")

  // Stream form: never rotated, never closed here.
  logfile(FILE* stream, bool user_log_stream);
  // Named form: opened for append, private (open_private_append), rotated unless its base name
  // is "quillfs.log".
  logfile(const char* path, int32_t max_size, int32_t keep_count);
  virtual ~logfile();

  // Writes one line; a line that holds newlines before its end is written piece by piece in the
  // named form, every piece after the first repeating the line's start through "]" and blanks.
  void write(const char* line, size_t length);
  void flush();
  bool is_open() const { return stream_ != nullptr; }
  // The descriptor of the stream (-1 without one), and how often the file was opened: a crash
  // report is written to the descriptor, so it is prepared again when the count moves.
  int fd() const { return stream_ ? fileno(stream_) : -1; }
  int32_t opens() const { return opens_; }
  bool user_log_stream() const { return user_log_stream_; }
  const std::string& name() const { return name_; }
  int64_t written() const { return written_; }
  void set_max_size(int32_t bytes) { max_size_ = bytes; }
  void set_keep_count(int32_t n) { keep_count_ = n; }
  void set_rotate(bool on) { rotate_ = on; }

 private:
  void open();
  void rotate_files();
  void put(const char* p, size_t n);

  std::string name_;
  bool owns_file_;
  std::atomic<bool> rotate_;
  std::atomic<int32_t> max_size_;
  std::atomic<int32_t> keep_count_;
  FILE* stream_ = nullptr;
  int64_t written_ = 0;
  bool user_log_stream_ = false;
  int32_t opens_ = 0;
};
