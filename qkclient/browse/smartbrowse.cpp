// The smart browse answer: reading the request, accepting entries through the filters, and the
// answer itself.
//
// The listing answer is the request's copy with:
//   ack "false", pid, pidnum, wid "Browse", path, maxelems, incomplete "0",
//   env-locale-cs (no error number) or errno and errdesc (an error number above 0),
//   inprogress "false", msgver "5", supports-filters, filter_label (when not empty);
// the request's other attributes (mid, cancel, confirm, use-filters, browsetimeout, mcs_version)
// stay as they came, and its children are replaced by the header and the accepted entries.
#include "browse/smartbrowse.h"

#include "base/debug.h"
#include "base/output.h"
#include "path/upath.h"
#include "platform/threadvar.h"
#include "xml/workorder.h"

namespace {

constexpr const char* kSmartbrowseSource = "smartbrowse";

}  // namespace

smartbrowse::smartbrowse() : viewpath(listing_format::fnone, ustring()) {}

smartbrowse::smartbrowse(const ctl_messagep& request) : viewpath(listing_format::fnone, ustring()) {
  if (request.isnull()) return;
  message = request->copy(true);
  read_request(false);
  parse_smart_filters();
  debug::printf("smartbrowse ctor(ctl_message): browsepath=\"%s\"", path.c_str());
}

smartbrowse::smartbrowse(const fileref& file) : viewpath(listing_format::fnone, ustring()) {
  xml_messagep document(new xml_message(file, true));
  entries = document->children;
  message = ctl_messagep(new ctl_message(document));
  read_request(true);
  parse_smart_filters();
  debug::printf("smartbrowse ctor: browsepath=\"%s\"", path.c_str());
}

smartbrowse::~smartbrowse() = default;

void smartbrowse::read_request(bool from_file) {
  // The reader writes the plug-in id, the path and the time-out itself once the type is right;
  // the rest is taken only from a request of the browse work order.
  bool cancel_read = false, confirm_read = false, current = false, use = false;
  std::vector<xml_messagep> read_sections;
  if (message->get_req_browse_contents(pid, path, browse_timeout, cancel_read, confirm_read, read_sections, current,
                                       use)) {
    cancel = cancel_read;
    confirm = confirm_read;
    sections = std::move(read_sections);
    server_is_current = current;
    use_filters = use;
    return;
  }
  ustring image;
  message->log_image(image, "\n");
  if (from_file)
    output::msg(output::ERROR, "Invalid browse message (2): %s", image.c_str());
  else
    output::msg(output::ERROR, "Invalid browse message: %s", image.c_str());
}

pathelem smartbrowse::make_entry(int32_t format, bool isdir, int32_t selection) {
  return make_selectable_entry(format, isdir, selection);
}

bool smartbrowse::add_entry(const pathelem& e) {
  QK_ASSERT(e.format == myformat, kSmartbrowseSource);
  if (e.format != myformat || e.element.isnull()) return false;
  ustring value;
  for (const filterp& f : filters) {
    if (!f) continue;
    get_column_value(e, f->column(), value);
    if (!f->accepts(value)) return false;
  }
  entries.push_back(e.element);
  return true;
}

bool smartbrowse::add_entry_and_release(pathelem e) {
  const bool added = add_entry(e);
  if (!added) debug::printf("smartbrowse::add_entry skipped redundant pathelem");
  return added;
}

ctl_messagep smartbrowse::computeanswer() {
  viewpath::computeanswer();
  return message;
}

ustring smartbrowse::answer_image() {
  if (message.isnull()) return "empty";
  return viewpath::answer_image();
}

void smartbrowse::setresponse() {
  if (!directives.empty()) {
    forward_to_catalog();
    return;
  }
  if (!filters.empty()) filtered = true;
  int32_t maxelems = entries.empty() ? 0 : static_cast<int32_t>(entries.size()) - 1;
  if (!error_text.isempty()) maxelems = -1;
  debug::printf("smartbrowse::setresponse browsepath=\"%s\"", path.c_str());
  // Written only when the request asked for filters and none could be made of its flags: a
  // request whose filters were made is no error.
  if (use_filters && filters.empty())
    output::msg(output::ERROR, "Internal logic error: failed to generate filters for browse request");
  message->set_res_browse_contents(pid, path, maxelems, false, error_number, error_text, shared_ustring_copy(), entries,
                                   5, filtered, filter_label);
}

void smartbrowse::answer_in_progress(int32_t checkbacksecs, const ustring& text) {
  message->set_res_browse_contents_inprogress(pid, path, checkbacksecs, text);
  done = true;
}

void smartbrowse::answer_popup(const ustring& text) {
  message->set_res_browse_contents_popup(pid, path, text);
  done = true;
}

void smartbrowse::forward_to_catalog() {
  done = true;
  message->set_res_browse_contents_catalog(pid, path, directives.document());
}

void smartbrowse::set_error(int32_t number, const ustring& text) {
  error_number = number;
  error_text = text;
}

bool smartbrowse::get_flags(int32_t section_type, xml_messagep& out) const {
  if (message.isnull() || !workorder::section_type(section_type).is_section()) return false;
  for (const xml_messagep& section : sections) {
    if (section && workorder::section_type_of_name(section->tag) == section_type) {
      out = section;
      return true;
    }
  }
  debug::printf("smartbrowse::get_flags section %d not found", section_type);
  return false;
}

ustring smartbrowse::get_flag_value(const ustring& name, int32_t section_type) const {
  xml_messagep section;
  if (name.isempty() || !get_flags(section_type, section)) return ustring();
  for (const xml_messagep& flag : section->children)
    if (flag && flag->get_unescaped("name") == name) return flag->get_unescaped("value");
  return ustring();
}

bool smartbrowse::get_session(ustring& session_id, ustring& ticket) const {
  return message && message->get_session_ids(session_id, ticket);
}

std::vector<ctl_messagep>::const_iterator find_browse_request_for_path(std::vector<ctl_messagep>::const_iterator first,
                                                                       std::vector<ctl_messagep>::const_iterator last,
                                                                       const upath& path) {
  for (; first != last; ++first) {
    pidtype pid;
    ustring text;
    if (*first && (*first)->get_req_browse_contents(pid, text) && browse_request_path_matches(text, path)) return first;
  }
  return last;
}
