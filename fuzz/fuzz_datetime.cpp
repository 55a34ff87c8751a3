// Dates, times of day and time spans typed by users or read from work orders: the parsers throw
// only their documented error, and a failed parse leaves the value as it was.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "text/datetime.h"
#include "text/ustring.h"

int fuzz_datetime(const uint8_t* data, size_t size) {
  fuzz_setup();
  if (size < 8) return 0;
  // The first eight bytes are the value the text is parsed against, the rest is the text.
  uint64_t start = 0;
  for (int i = 0; i < 8; ++i) start = start << 8 | data[i];
  const ustring text = fuzz_text(data + 8, size - 8);

  for (bool utc : {true, false}) {
    datetime d = datetime::from_ticks(start);
    try {
      if (!d.parse(text, utc)) FUZZ_CHECK(d.ticks() == start);
    } catch (datetimeerror) {
      // A start value that has no local form.
      FUZZ_CHECK(d.ticks() == start);
    }
  }

  datetime any = datetime::from_ustring(text);
  if (!any.isillegal() && !any.isnull()) {
    // A value that parsed from text parses the same from its own plain UTC image.
    try {
      datetime again = datetime::from_ustring(any.to_ustring(true));
      FUZZ_CHECK(again.ticks() / datetime::TICKS_PER_SECOND == any.ticks() / datetime::TICKS_PER_SECOND);
    } catch (datetimeerror) {
    }
  }

  try {
    (void)parse_date(text);
  } catch (datetimeerror) {
  }
  try {
    (void)parse_time_of_day(text);
  } catch (datetimeerror) {
  }
  try {
    timespan span = parse_timespan(text);
    (void)timespan_to_text(span);
  } catch (datetimeerror) {
  }
  (void)timespan_from_ustring(text);
  (void)datetime_from_number_text(text);
  return 0;
}
