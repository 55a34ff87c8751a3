/*
 * Text collects in the inline buffer until a piece no longer fits; everything then moves to the
 * heap string, and later appends go there for good. Formatting tries the inline space first and
 * measures only when that fails.
 */
#include "base/linebuf.h"

#include <cstdio>
#include <cstring>

void linebuf::append(const char* p, size_t n) {
  // Strictly less, to leave a byte for the terminator: at most 4,095 characters stay inline.
  if (!heap_ && size_ + n < kInline) {
    memcpy(inline_ + size_, p, n);
    size_ += n;
    inline_[size_] = 0;
    return;
  }
  if (!heap_) {
    big_.assign(inline_, size_);
    heap_ = true;
  }
  big_.append(p, n);
  size_ = big_.size();
}

void linebuf::append(const char* p) {
  if (p) append(p, strlen(p));
}

void linebuf::append_format(const char* fmt, va_list args) {
  if (!fmt) return;
  if (!heap_) {
    size_t room = kInline - size_;
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(inline_ + size_, room, fmt, copy);
    va_end(copy);
    if (n < 0) {
      inline_[size_] = 0;
      return;
    }
    if (static_cast<size_t>(n) < room) {
      size_ += static_cast<size_t>(n);
      return;
    }
    // Cuts off the partial text of the failed attempt before the whole is formatted again.
    inline_[size_] = 0;
  }
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return;
  std::string text(static_cast<size_t>(n) + 1, '\0');
  va_copy(copy, args);
  vsnprintf(text.data(), text.size(), fmt, copy);
  va_end(copy);
  append(text.data(), static_cast<size_t>(n));
}

void linebuf::appendf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  append_format(fmt, args);
  va_end(args);
}
