// Browse view paths: nsViews::viewpath is the answer to one browse request for one path in one
// listing format. It owns the browse_contents reply being built, the format's header element and
// the ordered answer children (the header first, then one "dir" or "file" element per entry), and
// fills the reply once. pathelem is one answer entry; view::make_entry builds one, and the column
// values of an entry are written and read through the format's column table (listing_columns.h).
// The smart browse answer (smartbrowse.h) derives viewpath; the browse views of a backup hold the
// computed replies of viewpaths.
//
// Thread safety: none of its own. A viewpath is built and answered by one thread; only the counted
// handles it holds are shared.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "browse/listing_columns.h"
#include "ctl/ctl_message.h"
#include "path/upath.h"
#include "text/ustring.h"
#include "xml/xml_message.h"

// One answer entry: a "dir" or "file" element and the format whose column table names its
// attributes. Copies share the element.
class pathelem {
 public:
  pathelem() = default;
  pathelem(const xml_messagep& element, int32_t format) : element(element), format(format) {}

  // The element's XML text with "\n" line ends.
  ustring image() const;

  xml_messagep element;
  int32_t format = listing_format::fnone;
};

namespace nsViews {

class viewpath {
 public:
  // A new browse_contents reply (with the next message id) for the path; the format is set at
  // once (set_format), which makes the header the first answer child when the format has a table.
  viewpath(int32_t format, const ustring& path);
  // Shares the reply, the header and every entry element.
  viewpath(const viewpath& other) = default;
  viewpath& operator=(const viewpath&) = delete;
  virtual ~viewpath() = default;

  // Appends the entry to the answer; an entry of another format is a programming error (the
  // assertion "e.format == myformat"), refused.
  virtual bool add_entry(const pathelem& e);
  // The computed answer's log image ("\n" line ends).
  virtual ustring answer_image();
  // Fills the reply: maxelems is the number of children without the header, never below 0; msgver
  // 5, no filters, the process-wide code set as env-locale-cs when there is one.
  virtual void setresponse();

  // A copy of the path; empty (and a trace) without a message.
  ustring get_path() const;
  // Sets the format once (the assertion "myformat == fnone"); builds the header. Always true.
  bool set_format(int32_t format);
  int32_t format() const { return myformat; }
  // Runs setresponse the first time; later calls only trace.
  void computeanswer();
  // An answer child other than the header carries the element's "name" (compared with case).
  bool has_entry(const xml_messagep& element) const;
  // The reply's path split at "/" when the reply is a browse message of the browse work order.
  bool get_request_path(upath& out) const;

  // The column's attribute on the entry: false, writing nothing, when the entry's format has no
  // attribute for the column. The int form writes "%d".
  static bool set_column_value(const pathelem& e, int32_t column, const ustring& value);
  static bool set_column_value(const pathelem& e, int32_t column, int32_t value);
  // out is emptied; false when the format has no attribute for the column or the element lacks it.
  // The int form reads a decimal number (0 for an empty value).
  static bool get_column_value(const pathelem& e, int32_t column, ustring& out);
  static bool get_column_value(const pathelem& e, int32_t column, int32_t& out);

  const ctl_messagep& reply() const { return message; }
  const std::vector<xml_messagep>& children() const { return entries; }

 protected:
  ctl_messagep message;
  int32_t myformat = listing_format::fnone;
  ustring path;
  xml_messagep header;
  std::vector<xml_messagep> entries;
  bool done = false;
};

}  // namespace nsViews

// A new entry of the format: a "dir" (isdir) or "file" element with the selection attribute
// "selectable" ("true" for 0, "false" for 1, "radio" for 2, none otherwise) and no column yet.
pathelem make_selectable_entry(int32_t format, bool isdir, int32_t selection);

// The listings of a backup's browse views. Entries of every listing are made here.
class view {
 public:
  // make_selectable_entry with the name column and the save-as column (always written, empty when
  // none is given).
  static pathelem make_entry(int32_t format, bool isdir, int32_t seltype, const ustring& name, const ustring& saveas);
};

// The header element of a format: empty for a format without a table.
xml_messagep view_header_for_format(int32_t format);
// "header" with one "column" child per shown row (order = the row's 1-based place in the whole
// table, name = the title, xmltag, type "int" or "string") and numcolumns.
xml_messagep view_build_header(std::span<const view_column> table);
// The element's tag is "header" (any case).
bool view_is_header(const xml_messagep& element);

// The entries of the browse views written after a backup: a file of a database (sqlitem), a
// database (sql) and a sized item (sized_item). Each is made with an empty save-as name.
void views_add_item_6(pathelem& entry, bool isdir, const ustring& name, const ustring& type, const ustring& filegroup,
                      const ustring& path, const ustring& filename);
void views_add_item_4(pathelem& entry, const ustring& name, const ustring& type, const ustring& date,
                      const ustring& size);
void views_add_item_int(pathelem& entry, const ustring& name, int64_t size);
