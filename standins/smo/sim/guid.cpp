/*
 * Converts 16-byte GUIDs to and from their 36-character text and draws random ones. Writing and
 * parsing go through the same byte-order table, so a GUID survives the round trip; a change to
 * that table alters both directions together.
 */
#include "guid.h"

#include <mutex>
#include <random>

namespace sim {

bool guid::null() const {
  for (uint8_t v : b) {
    if (v) return false;
  }
  return true;
}

namespace {
// Text order of the 16 bytes: Data1, Data2, Data3 are stored little-endian.
constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
}  // namespace

std::string guid::text() const {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[kOrder[i]] >> 4];
    out += hex[b[kOrder[i]] & 15];
  }
  return out;
}

bool parse_guid(std::string_view t, guid* out) {
  *out = guid{};
  if (t.empty()) return true;
  if (t.size() != 36) return false;
  int byte = 0;
  for (size_t i = 0; i < t.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
      ++i;
      continue;
    }
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Reading i + 1 stays in range: the length is 36 and each group between dashes has an even
    // number of digits, so the last pair is 34 and 35.
    int hi = nib(t[i]), lo = nib(t[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->b[kOrder[byte++]] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

guid new_guid() {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  guid g;
  std::lock_guard<std::mutex> hold(mu);
  for (int i = 0; i < 16; i += 8) {
    uint64_t v = rng();
    for (int k = 0; k < 8; ++k) g.b[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  // Byte 7 is the high byte of the little-endian Data3, so the 4 shows as the third group's first
  // digit.
  g.b[7] = static_cast<uint8_t>((g.b[7] & 0x0F) | 0x40);  // version 4
  g.b[8] = static_cast<uint8_t>((g.b[8] & 0x3F) | 0x80);
  return g;
}

}  // namespace sim
