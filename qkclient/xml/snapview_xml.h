// snapview_xml: the backup view ("snapview") the plug-in asks the engine to assemble from the
// partial backups of one backup: a counted handle on one "view" element with one "file" or "dir"
// child per partial backup (acnt, labelnum, fullname, hextime, internal, saveas). The backup
// workflow builds it, reads entries back, renders it for the engine's view merge, and stores it as
// a work order's target list. Copying the handle shares the element.
//
// Thread safety: as xml_message: one thread builds a view before others read it.
#pragma once

#include <cstdint>

#include "file/fileref.h"
#include "text/ustring.h"
#include "xml/xml_message.h"

class snapview_xml : public xml_messagep {
 public:
  snapview_xml() = default;
  explicit snapview_xml(const xml_messagep& element) : xml_messagep(element) {}
  // Empty text: an empty handle. Text opening with "<view" (any case): parsed. Anything else: read
  // as the file of that name.
  explicit snapview_xml(const ustring& text);
  snapview_xml(const snapview_xml&) = default;
  snapview_xml& operator=(const snapview_xml&) = default;
  ~snapview_xml() override;

  // A new view; each text is set as its attribute when non-empty, allowmixedbackups only when true.
  static snapview_xml make_view(const ustring& saveacnt, const ustring& server, const ustring& savelabel,
                                bool allow_mixed_backups);

  // An element is held, it parsed, and its tag is "view" (letter case ignored).
  bool valid() const;
  xml_messagep element_if_valid() const;
  // The number of entries; -1 for an invalid view.
  int32_t file_count() const;
  // Appends one entry ("file" when is_file, else "dir"). False for an invalid view or a save-as
  // name holding a folder separator (nothing appended), and for an entry lacking its account, a
  // non-negative label number or its full name (appended all the same).
  bool add_file(bool is_file, const ustring& account, int32_t labelnum, const ustring& hextime, const ustring& fullname,
                const ustring& saveas) const;
  // One entry's values; false when acnt, labelnum or fullname is missing or the save-as name holds
  // a folder separator. The outputs of absent attributes are left as they were.
  static bool read_file_entry(const xml_messagep& entry, bool& is_file, ustring& account, int32_t& labelnum,
                              ustring& hextime, ustring& fullname, bool& internal, ustring& saveas);
  bool get_file_entry(int32_t index, bool& is_file, ustring& account, int32_t& labelnum, ustring& hextime,
                      ustring& fullname, bool& internal, ustring& saveas) const;
  bool get_file_entry_nosaveas(int32_t index, bool& is_file, ustring& account, int32_t& labelnum, ustring& hextime,
                               ustring& fullname, bool& internal) const;
  xml_messagep get_child(int32_t index) const;
  // Reads the view's attributes that exist; the other outputs are left as they were.
  bool read_view(ustring& saveacnt, int32_t& expires, ustring& server, ustring& savelabel,
                 bool& allow_mixed_backups) const;
  // Appends the element parsed from the text; false when none results.
  bool add_child(const ustring& text) const;

  // The view as text (indented); empty for an empty handle.
  ustring image(const char* suffix) const;
  fileref write_file(const char* suffix, bool indent) const;
  fileref write(bool deep, const ustring& indent_text, const char* suffix, bool indent) const;
  void dump(const ustring& title) const;
};
