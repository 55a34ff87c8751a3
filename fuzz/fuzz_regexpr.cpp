// Regular expressions come from filters and work orders: any pattern compiles or is refused with
// a message, and matching a fixed text never fails harder than "no match".
#include <cstdint>

#include "fuzz_support.h"
#include "text/regexpr.h"
#include "text/ustring.h"

int fuzz_regexpr(const uint8_t* data, size_t size) {
  fuzz_setup();
  if (size < 1) return 0;
  // The first byte picks the flags; the pattern is capped well below the compiler's own limit so
  // each run stays short.
  static const int32_t kFlags[] = {0,
                                   RegExpr::ICASE,
                                   RegExpr::NEWLINE,
                                   RegExpr::DOTALL,
                                   RegExpr::NOSUB,
                                   RegExpr::UNGREEDY,
                                   RegExpr::ICASE | RegExpr::DOTALL};
  const int32_t flags = kFlags[data[0] % (sizeof kFlags / sizeof kFlags[0])];
  const size_t cap = 1024;
  const ustring pattern = fuzz_text(data + 1, size - 1 < cap ? size - 1 : cap);

  RegExpr re(pattern, flags);
  if (!re.valid()) {
    FUZZ_CHECK(!re.errmsg().isempty());
    return 0;
  }
  static const ustring kSubjects[] = {
      "C:\\Program Files\\Data\\master.mdf",
      "Sales_2015-12-20.bak \xC3\xA9t\xC3\xA9 \xE2\x82\xAC 42",
      "line one\nline two\r\n\tend",
  };
  for (const ustring& subject : kSubjects) {
    if (re.match(subject)) {
      FUZZ_CHECK((flags & RegExpr::NOSUB) ? re.submatch_count() == 0 : re.submatch_count() >= 1);
      FUZZ_CHECK(re.matched_text().bytelength() <= subject.bytelength());
    }
  }
  RegExpr copy(re);
  FUZZ_CHECK(copy.valid());
  return 0;
}
