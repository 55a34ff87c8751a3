// fileoffset: a signed 64-bit offset into a block or file, with the range-checked conversions to
// 32 and 16 bits that the 32-bit block kinds need. A plain value: any thread.
#pragma once

#include <cstdint>

#include "text/ustring.h"

class fileoffset {
 public:
  constexpr fileoffset() = default;
  constexpr fileoffset(int64_t offset) : offset(offset) {}  // NOLINT: an offset is a number

  constexpr operator int64_t() const { return offset; }  // NOLINT

  // The low 32 bits. An offset above 0xFFFFFFFF is reported ("fileoffset problem") and refused
  // with server_exception: going on would address the wrong place.
  uint32_t to32() const;
  // The low 16 bits; an offset above 0xFFFF is reported and refused.
  uint16_t to16() const;
  // The offset as the int32 offset of a 32-bit kind: to32, and refused when the result would read
  // as a negative offset.
  int32_t to_int32() const;
  // Quotients; a divisor of 0 or less is reported and refused.
  int64_t divide(int64_t value) const;
  int64_t divide(const fileoffset& other) const;
  // The value as decimal text.
  ustring image() const;

  int64_t offset = 0;
};

// The process-wide null offset (zero) that nulloffset and seek64 answer.
inline constexpr fileoffset null_fileoffset{};
