// 16-byte GUIDs of databases, families, forks and backup sets, with their registry text form
// "01234567-89ab-cdef-0123-456789abcdef" (Data1..3 little-endian in the bytes, as Windows stores
// them). Values only; new_guid is any-thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

struct guid {
  std::array<uint8_t, 16> b{};
  bool null() const;
  std::string text() const;
  bool operator==(const guid&) const = default;
};

guid new_guid();
// Parses the text form (upper or lower case); false when malformed. "" is the null GUID.
bool parse_guid(std::string_view text, guid* out);

}  // namespace sim
