// Browse view paths: nsViews::viewpath is the answer to one browse request for one path in one
// listing format. It owns the browse_contents reply being built, the format's header element and
// the ordered answer children (the header first, then one "dir" or "file" element per entry), and
// fills the reply once. pathelem is one answer entry; view::make_entry builds one, and the column
// values of an entry are written and read through the format's column table (listing_columns.h).
// The smart browse answer (smartbrowse.h) derives viewpath; a view keeps the computed replies of
// viewpaths as listings by path (view_listings.cpp), and a backup's views are written as view files
// (view_files.h).
//
// Thread safety: none of its own. A viewpath or a view is built and read by one thread; only the
// counted handles they hold are shared.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "browse/listing_columns.h"
#include "ctl/ctl_message.h"
#include "file/fileref.h"
#include "path/upath.h"
#include "text/ustring.h"
#include "xml/xml_message.h"

// One answer entry: a "dir" or "file" element and the format whose column table names its
// attributes. Copies share the element.
class pathelem {
 public:
  pathelem() = default;
  // An entry of a target element of a work order or a browse request, shared, not copied: a "dir"
  // or "file" element as it is; a "path" element without children as it is, and with children its
  // first child when that is a "dir" or "file" (merge_child_xml). Any other element is kept as it is
  // and reported ("<12544>invalid xml target provided"), as is a "dir" or "file" element with
  // children ("<12545>malformed xml target provided").
  pathelem(const xml_messagep& target, int32_t format);

  // Makes the child the entry's element, with every attribute of the current element copied onto
  // it (replacing its own of the same name): the child is changed in place, so the target it
  // belongs to shows them too. A child that is neither "dir" nor "file" is traced and ignored.
  void merge_child_xml(const xml_messagep& child);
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

// view: browse listings of several paths kept together, one per path, so that they can be stored
// with a backup as a view file (view_files.h) and answered again later without the live source.
// Each listing is the computed browse_contents reply of a viewpath. A listing is found by its path
// read as a Windows path (compared without regard to case), through an index of the paths' hashes;
// the first listing added for a path is the one found. Entries of every listing are made here too.
//
// Thread safety: none; a view is filled and read by one thread (the work-order driver's metadata
// step). The listing messages are shared, counted objects.
class view {
 public:
  // No listings, version 1.
  view();
  // A view file read back (view_files.cpp): a "view" root of version 1 or less, or a "browselist"
  // root (version 0), gives one listing per child element. Text that does not parse, another root
  // and a newer version give an empty view and a warning.
  explicit view(fileref file);
  view(const view&) = default;
  view& operator=(const view&) = default;
  ~view();

  // make_selectable_entry with the name column and the save-as column (always written, empty when
  // none is given).
  static pathelem make_entry(int32_t format, bool isdir, int32_t seltype, const ustring& name, const ustring& saveas);

  // A listing of the path is stored.
  bool has_listing(const upath& path) const;
  // Computes the viewpath's answer and stores its reply, shared, as the listing of its path. A
  // second listing of a path is refused (false, a trace) and not computed.
  bool addListing(nsViews::viewpath& vp);
  // A copy of the path's listing (the stored one never changes); an element without name or
  // children when there is none. recursive fills each "dir" child with the children of its own
  // listing, below and below: a listing already given in this answer, or one more than
  // max_ls_depth levels down, is not given again (its "dir" child stays without children, and a
  // trace says why), so a view whose entries lead back to themselves still ends. Without
  // keep_header the first "header" child of each listing is left out.
  xml_messagep ls_path(const upath& path, bool recursive, bool keep_header) const;
  // The XML text of ls_path ("\n" line ends). A path without a listing may name an entry of its
  // parent's listing: then a browse_contents element with only the path. False, out empty, when
  // neither is found.
  bool ls_path_text(const upath& path, ustring& out, bool recursive, bool keep_header) const;

  // The view file's text: "<view version=\"%d\">\n", each listing's log image ("\n" line ends)
  // in the order the listings were added, "</view>".
  ustring image() const;
  // The same text as an in-memory file.
  fileref as_file() const;
  // The same text in pieces, in order, to the sink; false as soon as the sink answers false.
  bool write_image(const std::function<bool(const char*, size_t)>& sink) const;

  int32_t version() const { return version_; }
  const std::vector<ctl_messagep>& listings() const { return listings_; }
  bool empty() const { return listings_.empty(); }

  // The deepest recursion of ls_path below the listing asked for.
  static constexpr int32_t max_ls_depth = 64;

 private:
  // ls_path of a found listing; given marks the listings this answer holds already, depth counts
  // the levels below the one asked for.
  xml_messagep ls_listing(const upath& path, int32_t index, bool recursive, bool keep_header, std::vector<bool>& given,
                          int32_t depth) const;
  // Appends a listing and enters its path in the index (a listing that is no browse answer of the
  // browse work order names no path and is never found).
  void append_listing(const ctl_messagep& listing);
  // The index of the first listing of the path, or -1.
  int32_t find_listing(const upath& path) const;
  xml_messagep listing_copy(int32_t index) const;

  std::vector<ctl_messagep> listings_;
  int32_t version_ = 1;
  // The hash of a listing's path (path_key) to the listings that carry it, in the order added.
  std::unordered_multimap<uint64_t, int32_t> index_;
};

// The header element of a format: empty for a format without a table. Made once per format and
// shared by every listing of it: never changed.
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
