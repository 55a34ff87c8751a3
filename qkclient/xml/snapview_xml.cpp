// The backup view document:
//   <view saveacnt= server= savelabel= allowmixedbackups="1">
//     <file acnt= labelnum= fullname= hextime= internal="false" saveas= />   (or <dir .../>)
//   </view>
// Values are stored escaped and read unescaped; "expires" is read but never written here.
#include "xml/snapview_xml.h"

#include <climits>
#include <cstdio>

#include "base/debug.h"
#include "base/output.h"
#include "base/xflag.h"
#include "text/format.h"

namespace {

// Gates the debug lines of this class only; the messages sent through output::msg below go out
// whatever this answers.
bool view_traces() { return xflag_bit(14, 0x10); }

// A save-as name is one path element: no folder separator of either kind.
bool saveas_holds_separator(const ustring& saveas) { return saveas.contains_char('/') || saveas.contains_char('\\'); }

// Reports and nothing more; the callers act on the refusal. add_file returns before an entry
// exists, while read_file_entry turns its answer to false.
void refuse_saveas(const ustring& saveas) {
  output::msg(output::ERROR, "<10990>Invalid value for saveas '%s', it may not contain dirseps", saveas.c_str());
}

// "%d" of a text; 0 when it does not read.
int32_t decimal_or_zero(const ustring& text) {
  // Reading stops at the first character that is not part of the number, so "12x" gives 12, while
  // "abc" and "" give 0. A caller cannot tell such a 0 from a written "0".
  int32_t n = 0;
  return sscanf(text.c_str(), "%d", &n) == 1 ? n : 0;
}

}  // namespace

snapview_xml::snapview_xml(const ustring& text) {
  if (view_traces()) debug::printf("snapview_xml::snapview_xml('%s')\n", text.c_str());
  if (text.isempty()) return;
  if (begins_with_element(text, "view")) {
    if (view_traces()) debug::printf("snapview_xml::snapview_xml string parse\n");
    // The text is parsed into a fresh element, which this handle then takes over. The base
    // assignment is named outright because this class's own operator= hides it and the converting
    // constructor is explicit, so a plain assignment of the element would not compile.
    xml_messagep element(new xml_message("view"));
    element->parse_text(text);
    xml_messagep::operator=(element);
    return;
  }
  if (view_traces()) debug::printf("snapview_xml::snapview_xml file parse\n");
  // What was read is not examined here; a caller learns from valid() whether a view came out of
  // the file.
  xml_messagep::operator=(xml_message::read_xmlfile(text, "backview xml"));
  output::msg(output::INFO, "<7251>Done PARSING xmlfile");
}

snapview_xml::~snapview_xml() {
  if (view_traces()) debug::printf("snapview_xml::~snapview_xml() %d", get() ? 0 : 1);
}

// With three empty texts and false the result is a bare view element: still valid, with a
// file_count() of 0.
snapview_xml snapview_xml::make_view(const ustring& saveacnt, const ustring& server, const ustring& savelabel,
                                     bool allow_mixed_backups) {
  xml_messagep view(new xml_message("view"));
  if (!saveacnt.isempty()) view->set("saveacnt", saveacnt);
  if (!server.isempty()) view->set("server", server);
  if (!savelabel.isempty()) view->set("savelabel", savelabel);
  if (allow_mixed_backups) view->set("allowmixedbackups", format_string("%d", 1));
  return snapview_xml(view);
}

bool snapview_xml::valid() const {
  // The null test has to come first, since the rest reads through the pointer. The other methods
  // here that look at the entries or attributes go through valid() and rely on that.
  if (!get() || !get()->valid) {
    if (view_traces()) debug::printf("snapview_xml::valid false\n");
    return false;
  }
  const ustring name = get()->tag.lower();
  if (view_traces()) debug::printf("snapview_xml::valid elemname '%s'\n", name.c_str());
  return name.equals("view");
}

xml_messagep snapview_xml::element_if_valid() const { return valid() ? xml_messagep(*this) : xml_messagep(); }

int32_t snapview_xml::file_count() const {
  // -1 keeps an invalid view apart from a valid one without entries, which gives 0.
  if (!valid()) return -1;
  // Guards the narrowing cast below: a larger count would not fit the signed 32-bit result.
  QK_ASSERT(get()->children.size() <= static_cast<size_t>(INT32_MAX), "snapview_xml");
  return static_cast<int32_t>(get()->children.size());
}

// const covers the handle only. The entry goes into the shared element, so each copy of this
// handle sees it too.
bool snapview_xml::add_file(bool is_file, const ustring& account, int32_t labelnum, const ustring& hextime,
                            const ustring& fullname, const ustring& saveas) const {
  if (!valid()) return false;
  // Tested before the entry is built, so a refused name leaves the view unchanged.
  if (!saveas.isempty() && saveas_holds_separator(saveas)) {
    refuse_saveas(saveas);
    return false;
  }
  xml_messagep entry(new xml_message(is_file ? "file" : "dir"));
  // Drops to false for each required value that is missing, but the entry is appended regardless.
  // A false answer alone therefore does not tell whether the view has grown; file_count() does.
  bool complete = true;
  if (!account.isempty())
    entry->set("acnt", account);
  else
    complete = false;
  // 0 is a usable label number. Only a negative one counts as missing, and then no labelnum
  // attribute is written.
  if (labelnum >= 0)
    entry->set("labelnum", format_string("%d", labelnum));
  else
    complete = false;
  if (!fullname.isempty())
    entry->set("fullname", fullname);
  else
    complete = false;
  // hextime and saveas are optional: leaving them out does not make the entry incomplete.
  if (!hextime.isempty()) entry->set("hextime", hextime);
  entry->set("internal", "false");
  if (!saveas.isempty()) entry->set("saveas", saveas);
  get()->add_child(entry);
  return complete;
}

bool snapview_xml::read_file_entry(const xml_messagep& entry, bool& is_file, ustring& account, int32_t& labelnum,
                                   ustring& hextime, ustring& fullname, bool& internal, ustring& saveas) {
  if (!entry.get() || !entry->valid) return false;
  // Any other tag, not just "dir", is answered as not being a file.
  is_file = entry->tag == ustring("file");
  // Only a present acnt raises this to true, and each later test can only lower it. The acnt test
  // must therefore stay first; placed later, it would overwrite an earlier failure. Presence is
  // what counts: an empty labelnum passes and reads as 0.
  bool result = false;
  if (entry->exists("acnt")) {
    account = entry->get_unescaped("acnt");
    result = true;
  }
  if (entry->exists("labelnum"))
    labelnum = decimal_or_zero(entry->get_unescaped("labelnum"));
  else
    result = false;
  if (entry->exists("fullname"))
    fullname = entry->get_unescaped("fullname");
  else
    result = false;
  if (entry->exists("hextime")) hextime = entry->get_unescaped("hextime");
  // Unlike the other attributes this one is not guarded by exists(), so the output is overwritten
  // even when the attribute is absent.
  internal = entry->get_bool("internal", false);
  if (entry->exists("saveas")) {
    // The output is set before the name is tested. After a refusal the caller's saveas holds the
    // refused name, for example "x/y", so the return value has to be looked at first.
    saveas = entry->get_unescaped("saveas");
    if (!saveas.isempty() && saveas_holds_separator(saveas)) {
      refuse_saveas(saveas);
      result = false;
    }
  }
  return result;
}

bool snapview_xml::get_file_entry(int32_t index, bool& is_file, ustring& account, int32_t& labelnum, ustring& hextime,
                                  ustring& fullname, bool& internal, ustring& saveas) const {
  // The index counts children from 0 in document order, whatever their tags.
  xml_messagep entry = get_child(index);
  if (!entry.get()) return false;
  return read_file_entry(entry, is_file, account, labelnum, hextime, fullname, internal, saveas);
}

bool snapview_xml::get_file_entry_nosaveas(int32_t index, bool& is_file, ustring& account, int32_t& labelnum,
                                           ustring& hextime, ustring& fullname, bool& internal) const {
  // The save-as name is dropped but still tested: a separator in it makes this call answer false
  // as well.
  ustring discarded;
  return get_file_entry(index, is_file, account, labelnum, hextime, fullname, internal, discarded);
}

xml_messagep snapview_xml::get_child(int32_t index) const {
  const int32_t count = file_count();
  // Covers the invalid view too: its count is -1, so index 0 already fails 0 < -1 and the element
  // is not touched.
  if (index < 0 || index >= count) return xml_messagep();
  return get()->children[static_cast<size_t>(index)];
}

bool snapview_xml::read_view(ustring& saveacnt, int32_t& expires, ustring& server, ustring& savelabel,
                             bool& allow_mixed_backups) const {
  // False means an invalid view and nothing else. A view without attributes answers true and
  // changes no output, so callers should set their defaults beforehand.
  if (!valid()) return false;
  const xml_message& view = *get();
  if (view.exists("saveacnt")) saveacnt = view.get_unescaped("saveacnt");
  // An absent value leaves the caller's number alone, while one that does not read as a number
  // replaces it with 0.
  if (view.exists("expires")) expires = decimal_or_zero(view.get_unescaped("expires"));
  if (view.exists("server")) server = view.get_unescaped("server");
  if (view.exists("savelabel")) savelabel = view.get_unescaped("savelabel");
  if (view.exists("allowmixedbackups")) allow_mixed_backups = view.get_bool("allowmixedbackups", false);
  return true;
}

bool snapview_xml::add_child(const ustring& text) const {
  if (!valid()) return false;
  // Parsed on its own first, so text that fails, such as "<dir", never reaches the view. The tag
  // and attributes are not compared with what add_file writes; read_file_entry judges them when
  // the entry is read.
  xml_messagep child(new xml_message(text, true, false));
  if (!child->valid || child->tag.isempty()) return false;
  get()->add_child(child);
  return true;
}

ustring snapview_xml::image(const char* suffix) const {
  // Needs only a held element, not a valid view, so a handle on some other tag is rendered as
  // well. The same goes for the two writers and dump below.
  return get() ? get()->write_to_string(suffix, true) : ustring();
}

fileref snapview_xml::write_file(const char* suffix, bool indent) const {
  return get() ? get()->write_to_file(suffix, indent) : fileref();
}

fileref snapview_xml::write(bool deep, const ustring& indent_text, const char* suffix, bool indent) const {
  fileref out;
  if (get()) get()->write(out, deep, indent_text, suffix, indent);
  return out;
}

void snapview_xml::dump(const ustring& title) const {
  if (get()) {
    get()->dump(title);
    return;
  }
  if (view_traces()) debug::printf("snapview_xml::dump('%s') nul xml element\n", title.c_str());
}
