// XML character entities in attribute values from outside: every entity decodes to valid UTF-8
// or "?", text without an '&' passes unchanged, and escaping then unescaping gives the text back.
#include <cstdint>
#include <cstring>

#include "diag/log_element.h"
#include "fuzz_support.h"
#include "text/entities.h"
#include "text/ustring.h"
#include "text/utfhelp.h"

int fuzz_entities(const uint8_t* data, size_t size) {
  fuzz_setup();
  const ustring text = fuzz_text(data, size);

  ustring plain = xml_unescape(text);
  if (!memchr(data, '&', size)) {
    FUZZ_CHECK(plain.bytelength() == text.bytelength());
    FUZZ_CHECK(memcmp(plain.c_str(), text.c_str(), size) == 0);
  }

  ustring one = convert_entity(text);
  FUZZ_CHECK(!one.isempty() && one.bytelength() <= 4);
  FUZZ_CHECK(utfhelp::is_valid_utf8(one.c_str(), one.bytelength()));

  // A 0 byte escapes to an entity that reads back as "?", by design.
  if (!memchr(data, 0, size)) {
    ustring escaped(xml_escape_value(std::string_view(text.c_str(), size)));
    ustring back = xml_unescape(escaped);
    FUZZ_CHECK(back.bytelength() == text.bytelength() && memcmp(back.c_str(), text.c_str(), size) == 0);
  }
  return 0;
}
