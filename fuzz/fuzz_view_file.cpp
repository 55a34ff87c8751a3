// View files come back from stored backups: whatever the bytes, reading them gives a view or an
// empty one with a warning; every listing is found by its own path; a recursive answer from the root
// ends and holds each stored listing's entries at most once; and the view written again reads back
// with the same listings.
#include <cstdint>
#include <vector>

#include "browse/views.h"
#include "fuzz_support.h"

namespace {

// The elements below an element.
int64_t descendants(const xml_messagep& e) {
  int64_t n = 0;
  for (const xml_messagep& child : e->children)
    if (child) n += 1 + descendants(child);
  return n;
}

}  // namespace

int fuzz_view_file(const uint8_t* data, size_t size) {
  fuzz_setup();
  fileref file;
  file.from_ustring(fuzz_text(data, size));
  const view v(file);
  FUZZ_CHECK(v.version() <= 1);

  int64_t stored = 1;
  for (const ctl_messagep& listing : v.listings()) {
    stored += descendants(listing->xml);
    pidtype pid;
    ustring text;
    if (listing->get_req_browse_contents(pid, text)) FUZZ_CHECK(v.has_listing(upath(text, 2)));
  }
  // Each listing is given once: the answer holds no more than all of them together.
  const xml_messagep all = v.ls_path(upath(), true, false);
  FUZZ_CHECK(descendants(all) <= stored);
  ustring out;
  v.ls_path_text(upath(ustring("a/b"), 2), out, true, true);

  fileref again;
  again.from_ustring(v.image());
  const view back(again);
  FUZZ_CHECK(back.listings().size() == v.listings().size());
  return 0;
}
