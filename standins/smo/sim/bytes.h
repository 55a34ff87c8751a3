// Little-endian field writers and bounds-checked readers for the simulator's binary formats
// (pages, log records, backup streams). A reader never reads past its span: a short field sets
// the failed flag and yields zeros. Values only.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace sim {

inline void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_u32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Appends fields to a string.
class byte_writer {
 public:
  explicit byte_writer(std::string* out) : out_(out) {}
  void u8(uint8_t v) { out_->push_back(static_cast<char>(v)); }
  void u16(uint16_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void bytes(const void* p, size_t n) { out_->append(static_cast<const char*>(p), n); }
  // u16 length then the bytes (texts are at most 65535 bytes).
  void text(std::string_view s) {
    u16(static_cast<uint16_t>(s.size()));
    out_->append(s.data(), s.size());
  }
  size_t size() const { return out_->size(); }

 private:
  void put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_->push_back(static_cast<char>(v >> (8 * i)));
  }
  std::string* out_;
};

class byte_reader {
 public:
  byte_reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  uint8_t u8() { return take(1) ? p_[pos_ - 1] : 0; }
  uint16_t u16() { return take(2) ? get_u16(p_ + pos_ - 2) : 0; }
  uint32_t u32() { return take(4) ? get_u32(p_ + pos_ - 4) : 0; }
  uint64_t u64() { return take(8) ? get_u64(p_ + pos_ - 8) : 0; }
  bool bytes(void* out, size_t n) {
    if (!take(n)) return false;
    std::memcpy(out, p_ + pos_ - n, n);
    return true;
  }
  std::string text() {
    uint16_t n = u16();
    if (!take(n)) return {};
    return std::string(reinterpret_cast<const char*>(p_ + pos_ - n), n);
  }
  bool failed() const { return failed_; }
  size_t pos() const { return pos_; }
  size_t left() const { return n_ - pos_; }

 private:
  bool take(size_t n) {
    if (failed_ || n > n_ - pos_) {
      failed_ = true;
      return false;
    }
    pos_ += n;
    return true;
  }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace sim
