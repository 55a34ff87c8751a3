// pinpid_xml: a plug-in description document, a typed view over one xml_message. The root is
// "plugin-description" (or a bare "plugin") and its attributes describe a plug-in program; the
// plug-in element (the root's first child under "plugin-description", else the root) carries the
// plug-in's number and name. Element and attribute names come from two closed enumerations whose
// texts are the names in the document.
//
// Thread safety: the view adds no state of its own; attribute access goes through the element's
// locked table. The text-to-value tables are filled once, on first use, by a function-local static
// (no race with a first use on another thread).
#pragma once

#include <cstdint>

#include "base/countptr.h"
#include "base/refcounter.h"
#include "file/fileref.h"
#include "path/upath.h"
#include "text/ustring.h"
#include "xml/xml_message.h"

QK_HANDLE(pinpid_xml);

class pinpid_xml : public countptr {
 public:
  QK_ALLOC_TAG("pinpid_xml")

  struct elem {
    enum type : int32_t { none = 0, error = 1, plugin_description = 2, plugin = 3, end_of_elem_enum = 4 };
    // The element's text; "unassigned" (after an error line) for a value out of range.
    static const char* image(int32_t value);
    // The enumerator whose text equals the given one (exact bytes); error for any other text.
    static type value(const ustring& text);
  };

  struct attr {
    enum type : int32_t {
      none = 0,
      error = 1,
      interface = 2,
      exe = 3,
      usepathexe = 4,
      scriptexe = 5,
      scriptsubdir = 6,
      varsubdir = 7,
      use_clientlogsdir = 8,
      desc = 9,
      version = 10,
      pid = 11,
      pid_ordinal = 12,
      testmode = 13,
      redirect_stdio = 14,
      opens_controlport = 15,
      opens_pluginport = 16,
      useuncpath = 17,
      dtlt = 18,
      localonly = 19,
      pluginname = 20,
      id = 21,
      enabled = 22,
      flags = 23,
      flagfile = 24,
      browsedir = 25,
      pid_number = 26,
      pidnum = 27,
      processortype = 28,
      osname = 29,
      osversion = 30,
      appname = 31,
      logbrowse = 32,
      fail_if_nowrapup = 33,
      end_of_attr_enum = 34
    };
    static const char* image(int32_t value);
    static type value(const ustring& text);
  };

  // Shares the given message.
  explicit pinpid_xml(const xml_messagep& message);
  // Parsed whole from a file.
  explicit pinpid_xml(const fileref& file);
  // A new element whose tag is the enumerator's text.
  explicit pinpid_xml(elem::type root);
  // Read from a file of this machine; kind names the kind of file in the reader's messages.
  pinpid_xml(const upath& path, const ustring& kind);
  ~pinpid_xml() override = default;

  // A new handle to the root element (empty when no message could be made).
  xml_messagep message() const { return xmlp; }
  ustring image(const char* suffix = "\n", bool indent = true) const;
  // False without a message or for an invalid one; true for none; otherwise whether the root's
  // tag names the given element.
  bool isvalid(elem::type expected) const;

  bool has(attr::type a) const;
  // The stored text (entities kept); empty when absent.
  ustring get_raw(attr::type a) const;
  // The text with entities replaced; empty when absent.
  ustring get(attr::type a) const;
  // Decimal value; 0 when absent or not a number.
  int32_t get_int(attr::type a) const;
  // The default when absent, else the element's truth reading with that default.
  bool get_bool(attr::type a, bool fallback) const;
  void set(attr::type a, const ustring& value);
  void set_int(attr::type a, int32_t value);
  void set_bool(attr::type a, bool value);

  // The engine program: a bare file name, to be found in the product's binary folder. Any other
  // text (a folder part, "..", a drive) is refused with an error line and read as empty, so the
  // caller keeps its default program.
  ustring get_exe() const;
  ustring get_version() const { return get(attr::version); }
  ustring get_pid() const { return get(attr::pid); }
  ustring get_flags() const { return get(attr::flags); }
  ustring get_processortype() const { return get(attr::processortype); }
  ustring get_osname() const { return get(attr::osname); }
  int32_t get_pid_ordinal() const { return get_int(attr::pid_ordinal); }
  bool get_dtlt(bool fallback) const { return get_bool(attr::dtlt, fallback); }
  // "id" of the plug-in element; -1 without a message or for a "plugin-description" root without
  // children.
  int32_t get_id() const;
  // "pluginname" of the plug-in element; empty without a message or plug-in element.
  ustring get_pluginname() const;
  // The scripts folder: base joined with "scriptsubdir" when that is one plain folder name and
  // the joined folder exists; otherwise base itself. A base in Windows form (drive or share) is
  // answered with "\" separators, a folder of this machine with "/".
  ustring script_dir(const ustring& base) const;

  // True for a single path element: not empty, not "." or "..", no '/', '\' or ':'.
  static bool is_plain_name(const ustring& name);

 private:
  // The plug-in element; empty when there is none.
  xml_messagep plugin_element() const;

  xml_messagep xmlp;
};
