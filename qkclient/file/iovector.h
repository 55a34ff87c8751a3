// iovector: the list of memory ranges that gatheriov collects for a gathered transfer. Gathering
// is not supported on this platform: adding a block's memory and the transfer are reported as
// failed assertions (source "iovector"); the vector itself is an ordinary array of ranges. One
// owner, one thread.
#pragma once

#include <cstdint>
#include <vector>

class iovector {
 public:
  struct range {
    const char* bytes;
    int32_t length;
  };

  // Reports the unsupported gathering; nothing is added.
  void add(const char* bytes, int32_t length);
  // Reports the unsupported transfer; answers -1.
  int32_t transfer(int descriptor);

  const std::vector<range>& ranges() const { return ranges_; }

 private:
  std::vector<range> ranges_;
};
