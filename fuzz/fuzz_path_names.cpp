// Names stored in backups and views come back through the path-name unescaping: a name accepted
// as one path element can never leave its folder, and escaping then unescaping gives the name back.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "text/escapes.h"
#include "text/ustring.h"

int fuzz_path_names(const uint8_t* data, size_t size) {
  fuzz_setup();
  const ustring name = fuzz_text(data, size);

  ustring plain;
  unescape_path_name(name, plain);
  ustring element;
  if (unescape_path_element(name, element)) {
    FUZZ_CHECK(!element.isempty() && !element.is_dot_or_dotdot() && !element.has_path_separator());
    FUZZ_CHECK(strlen(element.c_str()) == static_cast<size_t>(element.bytelength()));
  } else {
    FUZZ_CHECK(element.isempty());
  }

  // The escape is reversible for every name, and a name stored as it is reads back as itself.
  // (A name with a 0 byte is no name: the escapes work on the text before it.)
  if (!memchr(data, 0, size)) {
    ustring escaped, back;
    bool changed = escape_path_name(name, escaped);
    unescape_path_name(escaped, back);
    FUZZ_CHECK(back.bytelength() == name.bytelength());
    FUZZ_CHECK(memcmp(back.c_str(), name.c_str(), size) == 0);
    if (!changed) FUZZ_CHECK(escaped.bytelength() == name.bytelength());
  }

  // The percent form of a name shown in a message is plain printable 7-bit text.
  ustring shown = name.escape_nonprintable();
  for (int32_t i = 0; i < shown.bytelength(); ++i) FUZZ_CHECK(isprint7(shown[i]));
  return 0;
}
