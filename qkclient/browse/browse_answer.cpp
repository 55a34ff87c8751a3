#include "browse/browse_answer.h"

#include "base/debug.h"
#include "browse/smartbrowse.h"
#include "platform/threadvar.h"

namespace {

// The first message version whose requests get the smart answer.
constexpr int32_t kSmartMsgver = 5;

// The sql columns of an entry and the attributes of the plug-in's elements they are taken from.
struct column_source {
  int32_t column;
  ustring column_attribute;
  ustring element_attribute;
};

const std::vector<column_source>& sql_columns() {
  using lc = listing_column;
  static const auto* columns =
      new std::vector<column_source>{{lc::name, column_attribute(listing_format::sql, lc::name), "name"},
                                     {lc::date, column_attribute(listing_format::sql, lc::date), "date"},
                                     {lc::size, column_attribute(listing_format::sql, lc::size), "size"},
                                     {lc::type, column_attribute(listing_format::sql, lc::type), "fstype"},
                                     {lc::user, column_attribute(listing_format::sql, lc::user), "user"}};
  return *columns;
}

ctl_messagep smart_answer(smartbrowse& answer, const std::vector<xml_messagep>& elements, int32_t count,
                          const ustring& refusal) {
  static const ustring kDir = "dir";
  answer.set_format(listing_format::sql);
  for (const xml_messagep& element : elements) {
    if (element.isnull()) continue;
    const bool isdir = element->tag == kDir;
    pathelem entry = smartbrowse::make_entry(listing_format::sql, isdir, isdir ? 0 : 1);
    // Both elements hold their values escaped: a value moves as it is stored (an absent one as
    // the empty value), where setting the column would undo and redo the escapes.
    for (const column_source& c : sql_columns())
      entry.element->set_escaped(c.column_attribute, element->get(c.element_attribute));
    answer.add_entry_and_release(entry);
  }
  // The error text is not sent without an error number; it makes maxelems -1.
  if (!refusal.isempty())
    answer.set_error(kBrowsePathNotThere, refusal);
  else if (count < 0)
    answer.set_error(0, "the path could not be listed");
  return answer.computeanswer();
}

ctl_messagep older_answer(const ctl_messagep& request, const std::vector<xml_messagep>& elements, int32_t count,
                          const ustring& refusal) {
  ctl_messagep answer = request->copy(true);
  if (!refusal.isempty()) {
    answer->set_res_browse_contents(request->get_pid(), request->get_attr(ctl_message::attr::path), -1, true,
                                    kBrowsePathNotThere, refusal, shared_ustring_copy(), std::vector<xml_messagep>(),
                                    3, false, ustring());
    return answer;
  }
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
                                   int32_t count, const ustring& refusal) {
  if (request.isnull()) return ctl_messagep();
  // Made for every request: reading it reports a request that is none.
  smartbrowse answer(request);
  // A refused path lists nothing, whatever was gathered for the check.
  const std::vector<xml_messagep> none;
  const std::vector<xml_messagep>& listed = refusal.isempty() ? elements : none;
  if (request->get_msgver() >= kSmartMsgver) return smart_answer(answer, listed, count, refusal);
  return older_answer(request, listed, count, refusal);
}
