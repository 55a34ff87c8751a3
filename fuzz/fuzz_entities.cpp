// XML character entities in attribute values from outside: every entity decodes to valid UTF-8
// or "?", and text without an '&' passes unchanged.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "text/entities.h"
#include "text/ustring.h"
#include "text/utfhelp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_setup();
  const ustring text = fuzz_text(data, size);

  ustring plain = xml_unescape(text);
  if (!memchr(data, '&', size)) {
    FUZZ_CHECK(plain.bytelength() == text.bytelength());
    FUZZ_CHECK(memcmp(plain.c_str(), text.c_str(), size) == 0);
  }

  ustring one = convert_entity(text);
  FUZZ_CHECK(!one.isempty() && one.bytelength() <= 3);
  FUZZ_CHECK(utfhelp::is_valid_utf8(one.c_str(), one.bytelength()));
  return 0;
}
