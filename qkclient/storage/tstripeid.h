// The id of one stripe of the server's storage: the node that holds it (a tnodeid in the high 32
// bits) and the stripe's index on that node (the low 32 bits); 0 is the none value. Messages carry
// two of them. Bad texts never throw: the reader writes a warning and takes the none value; the
// exception class is for callers that want to throw on a bad id.
// Plain value; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/exceptions.h"
#include "storage/tnodeid.h"
#include "text/ustring.h"

class tstripeid {
 public:
  class exception : public uexception {
   public:
    explicit exception(uint64_t value) : value(value) {}
    // "Bad stripeid " + the id's image + a line feed + the base text.
    std::string describe() const override;
    uint64_t value;
  };

  tstripeid() = default;
  explicit tstripeid(uint64_t value) : value(value) {}
  tstripeid(tnodeid node, uint32_t index) : value(static_cast<uint64_t>(node.value) << 32 | index) {}
  tstripeid(uint16_t datacenter, uint16_t node, uint32_t index)
      : tstripeid(tnodeid(static_cast<uint32_t>(datacenter) << 16 | node), index) {}
  // Sixteen hexadecimal digits (node, then index, eight each), or a node id text, '-' and the
  // index in hexadecimal. An empty text is the none value; any other text the none value with a
  // warning.
  explicit tstripeid(const ustring& text);

  // Whether the text reader accepts the text without a warning (the empty text is refused).
  static bool isstripeidimage(const ustring& text);
  // The node's image, '-' and the index in upper-case hexadecimal without leading zeros
  // ("0.1-2A"); "(none)" for the none value.
  ustring image() const;

  tnodeid node() const { return tnodeid(static_cast<uint32_t>(value >> 32)); }
  uint32_t index() const { return static_cast<uint32_t>(value); }
  bool isnone() const { return value == 0; }
  // The four 16-bit parts, lowest first, as signed values weighted 127, 119, 113 and 109.
  int32_t hash() const;

  // The index moved by the offset, wrapping within 32 bits; the node stays.
  tstripeid operator+(uint32_t offset) const { return tstripeid(node(), index() + offset); }
  tstripeid& operator+=(uint32_t offset) { return *this = *this + offset; }
  bool operator==(const tstripeid& other) const { return value == other.value; }

  [[noreturn]] static void throw_bad(uint64_t value) { throw exception(value); }

  uint64_t value = 0;
};
