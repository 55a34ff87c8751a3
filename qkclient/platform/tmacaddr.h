// tmacaddr: a network adapter's hardware (MAC) address: its 6 bytes and 2 zero bytes, all zero for
// no address. Taken from the machine's adapters (loopback left out) in the order the system lists
// them, or parsed from its text.
// A plain value: any thread.
#pragma once

#include <cstdint>

#include "text/ustring.h"

class tmacaddr {
 public:
  tmacaddr() = default;
  // The address of adapter n of the list (the first for n of 0 or less, the last when the list is
  // shorter); zero when the adapters cannot be listed or there are none.
  explicit tmacaddr(int32_t n);

  // "aa:bb:cc:dd:ee:ff" (any case, an empty piece reads as 0); an empty text gives the zero address.
  // Any other text throws server_exception(MSG_ERR_INVALID_PARAMETERS).
  static tmacaddr parse(const ustring& text);

  // "%02X:%02X:%02X:%02X:%02X:%02X".
  ustring mac_address_image() const;
  bool isnull() const;
  const uint8_t* bytes() const { return bytes_; }
  bool operator==(const tmacaddr& other) const;

 private:
  uint8_t bytes_[8] = {};
};
