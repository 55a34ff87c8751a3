// uguid: a globally unique identifier in the Windows layout (volume names, single-instance-store
// links, COM interfaces), parsed from and written as the braced 38-character text form.
//
// Thread safety: a plain value; copies may be used on any thread.
#pragma once

#include <cstdint>

#include "text/ustring.h"

class uguid {
 public:
  // The null GUID: all 16 bytes 0.
  uguid() = default;
  // Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (hex digits of either case). Any other text
  // gives the null GUID and a trace line naming the text.
  explicit uguid(const ustring& text);

  // Orders by the first field, then the two 16-bit fields, then the eight bytes, all unsigned.
  bool less(const uguid& other) const;
  bool isnull() const;
  // The braced form with lower-case hex digits.
  ustring image() const;

  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

static_assert(sizeof(uguid) == 16, "uguid keeps the 16-byte Windows layout");
