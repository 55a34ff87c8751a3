// The stream forms of the host and build records from outside (stored reports): a bad length never
// allocates more than the stream holds, and a record read whole writes back to the same record.
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "platform/buildinfo.h"
#include "platform/hostinfo.h"

int fuzz_host_stream(const uint8_t* data, size_t size) {
  fuzz_setup();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::istringstream in(bytes);
    hostinfo h;
    if (h.read(in)) {
      std::ostringstream out;
      h.write(out);
      std::istringstream again(out.str());
      hostinfo back;
      FUZZ_CHECK(back.read(again));
      FUZZ_CHECK(back.speed == h.speed && back.memory == h.memory && back.numprocs == h.numprocs);
      FUZZ_CHECK(back.name.to_std() == h.name.to_std() && back.osuser.to_std() == h.osuser.to_std());
    }
  }
  {
    std::istringstream in(bytes);
    buildinfo b;
    if (b.read(in)) {
      std::ostringstream out;
      b.write(out);
      std::istringstream again(out.str());
      buildinfo back;
      FUZZ_CHECK(back.read(again));
      std::ostringstream out2;
      back.write(out2);
      FUZZ_CHECK(out2.str() == out.str());
    }
  }
  return 0;
}
