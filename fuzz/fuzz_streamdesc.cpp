// Stream descriptions from command lines and work orders. Opening one acts on the system, so only
// the recognising calls and the number reader run here.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "platform/streamdesc.h"
#include "text/ustring.h"

int fuzz_streamdesc(const uint8_t* data, size_t size) {
  fuzz_setup();
  const ustring desc = fuzz_text(data, size);

  const bool socket = uwrapper::is_socket_streamdesc(desc);
  FUZZ_CHECK(socket == (size > 0 && (data[0] == ':' || data[0] == ';')));
  int n = -7;
  const bool descriptor = uwrapper::streamdesc_descriptor(desc, n);
  FUZZ_CHECK(descriptor == (size > 0 && data[0] == '&'));
  if (!descriptor) FUZZ_CHECK(n == -7);
  if (descriptor && n >= 0) {
    int again = -1;
    FUZZ_CHECK(uwrapper::streamdesc_descriptor(uwrapper::descriptor_streamdesc(n), again) && again == n);
  }

  for (int base : {0, 10, 16}) {
    const char* end = nullptr;
    errno = 0;
    uint32_t v = uwrapper::strtoul(desc, &end, base);
    FUZZ_CHECK(end >= desc.c_str() && end <= desc.c_str() + strlen(desc.c_str()));
    if (errno == ERANGE) FUZZ_CHECK(v == 0xffffffffu);
  }
  return 0;
}
