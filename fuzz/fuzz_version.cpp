// The version text a peer announces ("mcs_version"): parsing is all or nothing, and a parsed
// record's text parses back to the same record.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "platform/version_record.h"
#include "text/ustring.h"

int fuzz_version(const uint8_t* data, size_t size) {
  fuzz_setup();
  const ustring text = fuzz_text(data, size);

  version_record r;
  FUZZ_CHECK(r.parse(ustring("9.8.7-6_B5_HF4_seed")));
  version_record before;
  before = r;
  if (!r.parse(text)) {
    FUZZ_CHECK(r.equals(before));
    return 0;
  }
  version_record back;
  FUZZ_CHECK(back.parse(r.text()));
  FUZZ_CHECK(back.equals(r));
  FUZZ_CHECK(back.text().equals(r.text()));
  (void)r.is_older_than_7_1();
  return 0;
}
