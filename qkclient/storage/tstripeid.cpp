#include "storage/tstripeid.h"

#include <cstring>

#include "base/debug.h"
#include "text/format.h"

namespace {

// The text of the form "NODE-INDEX" that the reader accepts: the node and the index texts.
struct stripe_parts {
  ustring node;
  ustring index;
};

// The value of hexadecimal digits, the low 32 bits kept.
uint32_t stripe_hex(const char* p, size_t n) {
  uint32_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned c = static_cast<unsigned char>(p[i]);
    const unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value << 4 | digit;
  }
  return value;
}

bool is_sixteen_digits(const ustring& text) { return text.bytelength() == 16 && text.ishexstring(); }

// The text split at its first '-' when the part before is a node id text and the part after
// hexadecimal digits.
bool split_stripe_text(const ustring& text, stripe_parts& parts) {
  const char* p = text.c_str();
  const size_t n = static_cast<size_t>(text.bytelength());
  const char* dash = static_cast<const char*>(memchr(p, '-', n));
  if (!dash) return false;
  parts.node = ustring(p, static_cast<int>(dash - p));
  parts.index = ustring(dash + 1, static_cast<int>(p + n - dash - 1));
  return tnodeid::isnodeidimage(parts.node) && parts.index.ishexstring();
}

}  // namespace

std::string tstripeid::exception::describe() const {
  return "Bad stripeid " + std::string(tstripeid(value).image().c_str()) + "\n" + uexception::describe();
}

bool tstripeid::isstripeidimage(const ustring& text) {
  stripe_parts parts;
  return is_sixteen_digits(text) || split_stripe_text(text, parts);
}

tstripeid::tstripeid(const ustring& text) {
  if (text.isempty()) return;
  if (is_sixteen_digits(text)) {
    const char* p = text.c_str();
    value = static_cast<uint64_t>(stripe_hex(p, 8)) << 32 | stripe_hex(p + 8, 8);
    return;
  }
  stripe_parts parts;
  if (split_stripe_text(text, parts)) {
    *this =
        tstripeid(tnodeid(parts.node), stripe_hex(parts.index.c_str(), static_cast<size_t>(parts.index.bytelength())));
    return;
  }
  debug::warn("tstripeid::tstripeid bad image '%s'", text.c_str());
}

ustring tstripeid::image() const {
  if (isnone()) return ustring("(none)");
  return node().image() + "-" + hex_to_ustring(index(), 1);
}

int32_t tstripeid::hash() const {
  const auto part = [this](int shift) { return static_cast<int32_t>(static_cast<int16_t>(value >> shift)); };
  // Unsigned arithmetic wraps as the signed 32-bit sum is meant to.
  const uint32_t sum = static_cast<uint32_t>(part(0) * 127) + static_cast<uint32_t>(part(16) * 119) +
                       static_cast<uint32_t>(part(32) * 113) + static_cast<uint32_t>(part(48) * 109);
  return static_cast<int32_t>(sum);
}
