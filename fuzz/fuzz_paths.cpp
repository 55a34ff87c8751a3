// Paths from outside (database file names, restore targets, paths in work orders and views) are
// read by the Windows and Unix parsers: a parsed path prints a text that reads back to the same
// text (for Windows texts that hide or imitate a long-form keyword, after a few readings); a name
// joined with the confined join never leaves its base, not even through the drive mapping; the
// name escape is reversible.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "path/entify.h"
#include "path/upath.h"
#include "platform/native_path.h"

namespace {

bool separator(char c) { return c == '\\' || c == '/'; }

// Texts the Windows grammar reads back exactly: no separator doubled after the leading pair, and
// no element that spells a keyword of the long form ("?", ".", "UNC", "GLOBALROOT", "Volume{...}")
// where a second reading could take it for one. The others still settle: each reading can only
// take such a keyword as one, so the printed text reaches a fixed point.
bool canonical(const ustring& text, const upath& p) {
  const char* raw = text.c_str();
  for (int32_t i = 1; i + 1 < text.bytelength(); ++i)
    if (separator(raw[i]) && separator(raw[i + 1])) return false;
  for (int32_t i = 0; i < p.numelems(); ++i) {
    ustring element;
    int type = 0;
    p.element(i, element, type);
    if (element.isempty()) return false;
    if (type == upath::elem_wwp) continue;
    if (element.equals("?") || element.equals(".") || element.equals_nocase("UNC") ||
        element.equals_nocase("GLOBALROOT") || element.substr(0, 7).equals_nocase("Volume{"))
      return false;
  }
  return true;
}

void same_image_again(const ustring& text, int kind, const ustring& separator) {
  const upath once(text, kind);
  const ustring image = once.image(separator);
  FUZZ_CHECK(once.image_length() == once.image("\\").bytelength());
  ustring current = image;
  ustring next = upath(current, kind).image(separator);
  if (kind != 2 || canonical(text, once)) FUZZ_CHECK(next.equals(current));
  for (int32_t round = 0; round <= once.numelems() + 2 && !next.equals(current); ++round) {
    current = next;
    next = upath(current, kind).image(separator);
  }
  FUZZ_CHECK(next.equals(current));
}

}  // namespace

int fuzz_paths(const uint8_t* data, size_t size) {
  fuzz_setup();
  static const bool mapped = [] {
    native_path::set_drive("D:", "/srv/d");
    return true;
  }();
  (void)mapped;
  const ustring text = fuzz_text(data, size);

  same_image_again(text, 2, "\\");
  same_image_again(text, 1, "/");
  same_image_again(text, 5, "/");

  const upath base("D:\\restore\\db");
  upath joined;
  if (base.append_confined(text, joined)) {
    FUZZ_CHECK(joined.is_under(base));
    for (int32_t i = 0; i < joined.numelems(); ++i) {
      const ustring element = joined.element(i);
      FUZZ_CHECK(!element.equals("..") && !element.contains("\\") && !element.contains("/"));
    }
    std::string native;
    FUZZ_CHECK(joined.native(native));
    FUZZ_CHECK(native.rfind("/srv/d/restore/db/", 0) == 0);
  }

  if (text.last_char() != '/') FUZZ_CHECK(unentify_name(entify_name(text)).equals(text));
  return 0;
}
