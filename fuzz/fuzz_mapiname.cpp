// Mail item names read back from stored listings and element paths: parsing never reads past the
// text nor keeps an entry id over 256 bytes, and a name it accepts builds into a text that parses
// back to the same folder, name and entry id (when it names any bytes).
#include <cstdint>
#include <cstring>
#include <string>

#include "dirrec/mapiname.h"
#include "fuzz_support.h"

namespace {

std::string bytes_of(const fileref& f) {
  std::string out(static_cast<size_t>(f.size()), '\0');
  if (!out.empty()) f.getdata(0, f.size(), out.data());
  return out;
}

}  // namespace

int fuzz_mapiname(const uint8_t* data, size_t size) {
  fuzz_setup();
  mapiname parsed;
  if (!parsed.parse(fuzz_text(data, size))) return 0;
  FUZZ_CHECK(!parsed.folder.isempty() && !parsed.name.isempty());
  FUZZ_CHECK(parsed.entry_id.size() <= mapiname::MAX_ENTRY_ID);
  const std::string id = bytes_of(parsed.entry_id);
  // A hex part without a whole pair of digits names no bytes: no text names such an id.
  if (id.empty()) return 0;
  mapiname built;
  FUZZ_CHECK(built.build(parsed.folder, parsed.name, static_cast<int32_t>(id.size()), id.data()));
  mapiname again;
  FUZZ_CHECK(again.parse(built.path));
  FUZZ_CHECK(again.folder.bytelength() == parsed.folder.bytelength() &&
             memcmp(again.folder.c_str(), parsed.folder.c_str(), static_cast<size_t>(parsed.folder.bytelength())) == 0);
  FUZZ_CHECK(again.name.bytelength() == parsed.name.bytelength() &&
             memcmp(again.name.c_str(), parsed.name.c_str(), static_cast<size_t>(parsed.name.bytelength())) == 0);
  FUZZ_CHECK(bytes_of(again.entry_id) == id);
  return 0;
}
