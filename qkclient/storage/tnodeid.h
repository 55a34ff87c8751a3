// The ids of the server system's parts: the data centre (tdatacenter, 16 bits), the storage node
// (tnodeid, 32 bits: data centre in the high half, node in the low half) and the server system
// itself (tzelid: its creation time and a hardware address), each with its text form and a
// reader of that form. Bad texts never throw: the reader writes an error line and takes the none
// value; the exception classes are for callers that want to throw on a bad value.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/exceptions.h"
#include "platform/tmacaddr.h"
#include "text/ustring.h"

class tdatacenter {
 public:
  static constexpr uint16_t NONE = 0xFFFF;

  class exception : public uexception {
   public:
    explicit exception(uint16_t value) : value(value) {}
    // "Bad datacenterid " + the value's image + a line feed + the base text.
    std::string describe() const override;
    uint16_t value;
  };

  tdatacenter() = default;
  explicit tdatacenter(uint16_t value) : value(value) {}
  // Hexadecimal digits, the low 16 bits kept; any other text is the none value with an error line.
  explicit tdatacenter(const ustring& text);

  // Not empty and hexadecimal digits only.
  static bool isdatacenterimage(const ustring& text);
  // Upper-case hexadecimal without leading zeros; "(none)" for the none value.
  ustring image() const;
  [[noreturn]] static void throw_bad(uint16_t value) { throw exception(value); }

  uint16_t value = NONE;
};

class tnodeid {
 public:
  static constexpr uint32_t NONE = 0xFFFFFFFF;

  class exception : public uexception {
   public:
    explicit exception(uint32_t value) : value(value) {}
    // "Bad nodeid " + the value's image + a line feed + the base text.
    std::string describe() const override;
    uint32_t value;
  };

  tnodeid() = default;
  explicit tnodeid(uint32_t value) : value(value) {}
  tnodeid(tdatacenter datacenter, uint16_t node) : value(static_cast<uint32_t>(datacenter.value) << 16 | node) {}
  // "DC.NODE" (both hexadecimal) or one hexadecimal number; an empty text is the none value, any
  // other text the none value with an error line.
  explicit tnodeid(const ustring& text);

  // Hexadecimal digits, or two runs of them around the first '.'.
  static bool isnodeidimage(const ustring& text);
  // "DC.NODE", each part upper-case hexadecimal without leading zeros; "(none)" for the none value.
  ustring image() const;
  tdatacenter datacenter() const { return tdatacenter(static_cast<uint16_t>(value >> 16)); }
  uint16_t node() const { return static_cast<uint16_t>(value & 0xFFFF); }
  [[noreturn]] static void throw_bad(uint32_t value) { throw exception(value); }

  bool operator==(const tnodeid& other) const { return value == other.value; }

  uint32_t value = NONE;
};

// A server system: the time it was created (the number that identifies it) and its adapter's
// hardware address (all zero when not known).
class tzelid {
 public:
  tzelid() = default;
  tzelid(uint32_t createtime, const tmacaddr& address) : createtime(createtime), address(address) {}
  // "%u@XX:XX:XX:XX:XX:XX"; text without '@' is the creation time alone. Text whose creation time
  // is not a decimal number leaves both zero.
  explicit tzelid(const ustring& text);

  // A creation time and a non-zero address.
  bool isvalid() const;
  // Equal creation times and, unless either address is all zero, equal addresses.
  bool operator==(const tzelid& other) const;
  ustring image() const;

  uint32_t createtime = 0;
  tmacaddr address;
};
