/*
 * Builds browse answers: a reply message, the ordered XML children that go into it, and the
 * elements those children are made of. A viewpath starts with its format's shared header, takes
 * entries through add_entry, and hands the whole list to the reply when computeanswer first runs,
 * so entries have to be added before that. The views_add_item functions make such entries by way
 * of view::make_entry, which writes values through the format's column table. Elements are passed
 * as counted handles throughout, so a change made through one handle shows in every holder.
 */
#include "browse/views.h"

#include <algorithm>
#include <array>

#include "base/debug.h"
#include "platform/threadvar.h"
#include "text/format.h"
#include "xml/ids.h"
#include "xml/xml_predicates.h"

namespace {

// The assertions' source name: registering it makes them throw instead.
constexpr const char* kViewsSource = "views";
// The name the format assertion is reported with.
constexpr int32_t fnone = listing_format::fnone;

}  // namespace

ustring pathelem::image() const { return element ? element->write_to_string("\n") : ustring(); }

namespace nsViews {

viewpath::viewpath(int32_t format, const ustring& path)
    : message(new ctl_message(ctl_message::type::browse_contents)), path(path) {
  set_format(format);
}

ustring viewpath::get_path() const {
  if (message.isnull()) {
    debug::printf("viewpath::get_path NULL MESSAGE");
    return ustring();
  }
  debug::printf("viewpath::get_path return %s", path.c_str());
  return path;
}

bool viewpath::set_format(int32_t format) {
  QK_ASSERT(myformat == fnone, kViewsSource);
  myformat = format;
  // The header is the one object shared by all listings of this format, so it must not be modified
  // here. A format without a column table gives a null handle, and then no header child is
  // inserted.
  header = view_header_for_format(format);
  if (header) entries.insert(entries.begin(), header);
  return true;
}

// The flag is set only after setresponse returns, so a call that throws leaves the answer
// uncomputed and a later call tries again. Once it is set, later entries no longer trigger a
// refill.
void viewpath::computeanswer() {
  if (done || message.isnull()) {
    debug::printf("viewpath::computeanswer null message or done");
    return;
  }
  setresponse();
  done = true;
}

bool viewpath::add_entry(const pathelem& e) {
  QK_ASSERT(e.format == myformat, kViewsSource);
  // Repeats the asserted condition because an assertion that only reports lets execution continue;
  // the entry is then refused here.
  if (e.format != myformat) return false;
  entries.push_back(e.element);
  return true;
}

// Computes first, so the image never shows an unfilled reply; without a message the result is
// empty.
ustring viewpath::answer_image() {
  computeanswer();
  ustring out;
  if (message) message->log_image(out, "\n");
  return out;
}

void viewpath::setresponse() {
  // The size is cast to a signed type before subtracting, since an unsigned 0 - 1 would wrap. A
  // header and three entries give 4 - 1 = 3, and an empty list gives 0 rather than -1.
  const int32_t maxelems = std::max<int32_t>(static_cast<int32_t>(entries.size()) - 1, 0);
  message->set_res_browse_contents(unset_pid.get(), path, maxelems, false, 0, ustring(), shared_ustring_copy(), entries,
                                   5, false, ustring());
}

bool viewpath::has_entry(const xml_messagep& element) const {
  return std::any_of(entries.begin(), entries.end(), view_element_name_match(element));
}

// On failure out is left untouched.
bool viewpath::get_request_path(upath& out) const {
  pidtype pid;
  ustring text;
  if (message.isnull() || !message->get_req_browse_contents(pid, text)) return false;
  out.parse(text.split('/', true), 0);
  return true;
}

// The entry is const, but its element is a shared handle, so the write reaches every copy of the
// entry and any listing already holding it.
bool viewpath::set_column_value(const pathelem& e, int32_t column, const ustring& value) {
  const ustring name = column_attribute(e.format, column);
  if (name.isempty() || e.element.isnull()) return false;
  e.element->set(name, value);
  return true;
}

bool viewpath::set_column_value(const pathelem& e, int32_t column, int32_t value) {
  return set_column_value(e, column, format_string_std("%d", value));
}

bool viewpath::get_column_value(const pathelem& e, int32_t column, ustring& out) {
  // Cleared before the checks, so a failed lookup cannot leave an earlier value behind.
  out = ustring();
  const ustring name = column_attribute(e.format, column);
  if (name.isempty() || e.element.isnull() || !e.element->exists(name)) return false;
  out = e.element->get_unescaped(name);
  return true;
}

bool viewpath::get_column_value(const pathelem& e, int32_t column, int32_t& out) {
  ustring text;
  // Unlike the string form, a failed lookup returns before out is assigned, so the caller's number
  // stays as it was.
  if (!get_column_value(e, column, text)) return false;
  out = text.toint(10);
  return true;
}

}  // namespace nsViews

pathelem make_selectable_entry(int32_t format, bool isdir, int32_t selection) {
  // Made once: every entry of a large listing names them.
  static const ustring* const kTags[2] = {new ustring("file"), new ustring("dir")};
  static const ustring* const kSelectable = new ustring("selectable");
  static const ustring* const kSelections[3] = {new ustring("true"), new ustring("false"), new ustring("radio")};
  pathelem entry;
  entry.element = xml_messagep(new xml_message(*kTags[isdir ? 1 : 0]));
  entry.format = format;
  // The range test also guards the array index; a selection outside 0 to 2 leaves the attribute
  // off.
  if (selection >= 0 && selection <= 2) entry.element->set_escaped(*kSelectable, *kSelections[selection]);
  return entry;
}

pathelem view::make_entry(int32_t format, bool isdir, int32_t seltype, const ustring& name, const ustring& saveas) {
  pathelem entry = make_selectable_entry(format, isdir, seltype);
  // The results are ignored on purpose: a format with no attribute for a column simply goes
  // without it.
  nsViews::viewpath::set_column_value(entry, listing_column::name, name);
  nsViews::viewpath::set_column_value(entry, listing_column::saveas, saveas);
  return entry;
}

xml_messagep view_header_for_format(int32_t format) {
  // Made once per format and shared by every listing of it (a backup's views hold thousands).
  static const auto* const headers = [] {
    // The first call builds the headers of all formats, and a static local is initialised once
    // even with concurrent callers. The array is never freed, so the handles stay valid until the
    // process ends.
    auto* made = new std::array<xml_messagep, listing_format::end_of_enum>();
    for (int32_t f = 0; f < listing_format::end_of_enum; ++f) {
      std::span<const view_column> table = column_table(f);
      if (!table.empty()) (*made)[static_cast<size_t>(f)] = view_build_header(table);
    }
    return made;
  }();
  // Checked before the cast below, which would turn a negative format into a huge index.
  if (format < 0 || format >= listing_format::end_of_enum) return xml_messagep();
  return (*headers)[static_cast<size_t>(format)];
}

xml_messagep view_build_header(std::span<const view_column> table) {
  xml_messagep header(new xml_message(ustring("header")));
  int32_t shown = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    const view_column& row = table[i];
    if (!row.shown) continue;
    xml_messagep column(new xml_message(ustring("column")));
    // Hidden rows still count towards the order. With rows shown, hidden, shown, the columns get
    // orders 1 and 3 while numcolumns is 2.
    column->set("order", format_string_std("%d", static_cast<int32_t>(i + 1)));
    column->set("name", column_title(row.column));
    column->set("xmltag", row.xmltag);
    column->set("type", row.is_int ? "int" : "string");
    header->add_child(column);
    ++shown;
  }
  header->set("numcolumns", format_string_std("%d", shown));
  return header;
}

bool view_is_header(const xml_messagep& element) { return element && element->tag.equals_nocase("header"); }

void views_add_item_6(pathelem& entry, bool isdir, const ustring& name, const ustring& type, const ustring& filegroup,
                      const ustring& path, const ustring& filename) {
  using c = listing_column;
  // Replaces whatever the caller's entry held. Selection 0 marks it selectable "true", and the
  // name is written again below as the logical name.
  entry = view::make_entry(listing_format::sqlitem, isdir, 0, name, ustring());
  nsViews::viewpath::set_column_value(entry, c::type, type);
  nsViews::viewpath::set_column_value(entry, c::logical_name, name);
  nsViews::viewpath::set_column_value(entry, c::filegroup, filegroup);
  nsViews::viewpath::set_column_value(entry, c::path, path);
  nsViews::viewpath::set_column_value(entry, c::file_name, filename);
}

void views_add_item_4(pathelem& entry, const ustring& name, const ustring& type, const ustring& date,
                      const ustring& size) {
  using c = listing_column;
  entry = view::make_entry(listing_format::sql, true, 0, name, ustring());
  nsViews::viewpath::set_column_value(entry, c::type, type);
  nsViews::viewpath::set_column_value(entry, c::date, date);
  nsViews::viewpath::set_column_value(entry, c::size, size);
}

void views_add_item_int(pathelem& entry, const ustring& name, int64_t size) {
  // Always a "dir" element, with selection 1, so selectable is "false".
  entry = view::make_entry(listing_format::sized_item, true, 1, name, ustring());
  // Formatted here as text because the integer overload takes 32 bits: a size of 5000000000 would
  // be narrowed to 705032704.
  nsViews::viewpath::set_column_value(entry, listing_column::size,
                                      format_string_std("%lld", static_cast<long long>(size)));
}
