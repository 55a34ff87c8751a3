// linebuf: the text of one log line while it is composed. The first 4,096 bytes live in the
// object itself, so an ordinary line costs no allocation; a longer one moves to the heap. Owned by
// one call on one thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "base/qk_printf.h"

class linebuf {
 public:
  static constexpr size_t kInline = 4096;

  linebuf() { inline_[0] = 0; }
  linebuf(const linebuf&) = delete;
  linebuf& operator=(const linebuf&) = delete;

  void append(const char* p, size_t n);
  void append(const char* p);
  void append(char c) { append(&c, 1); }
  // Appends the caller's format expanded with its arguments (a copy of args is used).
  void append_format(const char* fmt, va_list args);
  void appendf(const char* fmt, ...) QK_PRINTF(2, 3);

  const char* data() const { return heap_ ? big_.data() : inline_; }
  size_t size() const { return size_; }
  char back() const { return size_ ? data()[size_ - 1] : 0; }

 private:
  char inline_[kInline];
  std::string big_;
  size_t size_ = 0;
  bool heap_ = false;
};
