// GUID text from outside (volume names, stored links): only the braced form parses, and a parsed
// GUID's image is the text itself in lower case.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "platform/uguid.h"
#include "text/ustring.h"

int fuzz_guid(const uint8_t* data, size_t size) {
  fuzz_setup();
  const ustring text = fuzz_text(data, size);
  uguid g(text);
  ustring image = g.image();
  FUZZ_CHECK(image.bytelength() == 38);
  if (!g.isnull()) {
    FUZZ_CHECK(image.equals(text.lower()));
  }
  uguid back(image);
  FUZZ_CHECK(memcmp(&back, &g, sizeof g) == 0);
  return 0;
}
