#include "browse/browse_answer.h"

#include "base/debug.h"
#include "browse/smartbrowse.h"
#include "platform/threadvar.h"

namespace {

// The first message version whose requests get the smart answer.
constexpr int32_t kSmartMsgver = 5;

// The element's attribute, entities undone: the entry stores it escaped again.
ustring attribute(const xml_messagep& element, const char* name) { return element->get_unescaped(name); }

ctl_messagep smart_answer(smartbrowse& answer, const std::vector<xml_messagep>& elements, int32_t count) {
  using lc = listing_column;
  answer.set_format(listing_format::sql);
  for (const xml_messagep& element : elements) {
    if (element.isnull()) continue;
    const bool isdir = element->tag == "dir";
    pathelem entry = smartbrowse::make_entry(listing_format::sql, isdir, isdir ? 0 : 1);
    nsViews::viewpath::set_column_value(entry, lc::name, attribute(element, "name"));
    nsViews::viewpath::set_column_value(entry, lc::date, attribute(element, "date"));
    nsViews::viewpath::set_column_value(entry, lc::size, attribute(element, "size"));
    nsViews::viewpath::set_column_value(entry, lc::type, attribute(element, "fstype"));
    nsViews::viewpath::set_column_value(entry, lc::user, attribute(element, "user"));
    answer.add_entry_and_release(entry);
  }
  // The error text is not sent without an error number; it makes maxelems -1.
  if (count < 0) answer.set_error(0, "the path could not be listed");
  return answer.computeanswer();
}

ctl_messagep older_answer(const ctl_messagep& request, const std::vector<xml_messagep>& elements, int32_t count) {
  ctl_messagep answer = request->copy(true);
  // maxelems must agree with the elements: a count the query reported otherwise is not trusted.
  const int32_t listed = static_cast<int32_t>(elements.size());
  if (count >= 0 && count != listed)
    debug::printf("browse_listing_answer: count %d for %d elements; maxelems %d", count, listed, listed);
  answer->set_res_browse_contents(request->get_pid(), request->get_attr(ctl_message::attr::path),
                                  count < 0 ? -1 : listed, true, 0, ustring(), shared_ustring_copy(), elements, 3,
                                  false, ustring());
  return answer;
}

}  // namespace

ctl_messagep browse_listing_answer(const ctl_messagep& request, const std::vector<xml_messagep>& elements,
                                   int32_t count) {
  if (request.isnull()) return ctl_messagep();
  // Made for every request: reading it reports a request that is none.
  smartbrowse answer(request);
  if (request->get_msgver() >= kSmartMsgver) return smart_answer(answer, elements, count);
  return older_answer(request, elements, count);
}
