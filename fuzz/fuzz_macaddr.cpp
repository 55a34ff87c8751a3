// Hardware-address text from outside (flags, messages): six hex pieces below 256 parse, and the
// image of a parsed address parses back to it; anything else is refused with the parameter error.
#include <cstdint>

#include "base/exceptions.h"
#include "fuzz_support.h"
#include "platform/tmacaddr.h"

int fuzz_macaddr(const uint8_t* data, size_t size) {
  fuzz_setup();
  const ustring text = fuzz_text(data, size);
  try {
    tmacaddr a = tmacaddr::parse(text);
    ustring image = a.mac_address_image();
    FUZZ_CHECK(image.bytelength() == 17);
    FUZZ_CHECK(tmacaddr::parse(image) == a);
  } catch (const server_exception& e) {
    FUZZ_CHECK(e.code() == MSG_ERR_INVALID_PARAMETERS);
  }
  return 0;
}
