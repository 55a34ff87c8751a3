// Browse requests with smart filter flags from the administrator server: whatever the text, reading
// the request, making its filters and answering a listing through them never crash or stall (a
// pattern meets the engine's limits), and the answer counts exactly the entries it carries and,
// for a browse request, parses again.
#include <cstdint>
#include <string>

#include "browse/smartbrowse.h"
#include "fuzz_support.h"

int fuzz_browse_filters(const uint8_t* data, size_t size) {
  fuzz_setup();
  ctl_messagep request(new ctl_message(fuzz_text(data, size)));
  smartbrowse answer(request);
  answer.set_format(listing_format::sql);
  // Entries that tempt every kind of filter: names for patterns, numbers, dates that parse and
  // that do not, and a long text of one letter.
  static const char* const kNames[] = {"master", "Sales", "", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!", "\xc3\xa9t\xc3\xa9"};
  static const char* const kSizes[] = {"0", "-5", "2147483648", "x", "1e3"};
  static const char* const kDates[] = {"2024-03-01 12:00:00", "IllegalValue", "NullValue", "", "13:00"};
  int32_t added = 0;
  for (int i = 0; i < 5; ++i) {
    pathelem entry = smartbrowse::make_entry(listing_format::sql, i % 2 == 0, i % 3);
    nsViews::viewpath::set_column_value(entry, listing_column::name, kNames[i]);
    nsViews::viewpath::set_column_value(entry, listing_column::size, kSizes[i]);
    nsViews::viewpath::set_column_value(entry, listing_column::date, kDates[i]);
    nsViews::viewpath::set_column_value(entry, listing_column::type, kNames[4 - i]);
    added += answer.add_entry(entry) ? 1 : 0;
  }
  ctl_messagep reply = answer.computeanswer();
  FUZZ_CHECK(reply);
  FUZZ_CHECK(static_cast<int32_t>(reply->xml->children.size()) == added + 1);
  FUZZ_CHECK(reply->get_int(ctl_message::attr::maxelems) == added);
  FUZZ_CHECK(answer.get_filter_label().isempty() == !answer.has_filters());
  if (request->get_type() == ctl_message::type::browse_contents) {
    xml_messagep again(new xml_message(reply->xml->write_to_string(), false, false));
    FUZZ_CHECK(again->valid);
  }
  return 0;
}
