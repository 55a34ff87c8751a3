/*
 * Reads and writes plug-in description attributes through one shared message handle, turning
 * enumerators into names by array index and names back into enumerators by a hash map. Each
 * constructor ends by asserting that a message was obtained, and the accessors test the handle
 * again, so a view without one answers with empty or default values. The id and plug-in name come
 * from the element that plugin_element picks; other attributes are read from the root. Program and
 * script folder names pass is_plain_name before they are handed out.
 */
#include "xml/pinpid_xml.h"

#include <sys/stat.h>

#include <iterator>
#include <new>
#include <string>
#include <unordered_map>

#include "base/debug.h"
#include "path/upath_base.h"
#include "text/format.h"

namespace detail_pinpid {

// Indexed by elem::type, so the order must follow the enumeration: plugin_description is 2 and
// entry 2 is "plugin-description".
constexpr const char* kElemNames[] = {"none", "error", "plugin-description", "plugin", "end_of_elem_enum"};

// Indexed by attr::type. Position is the only link between text and enumerator, so two swapped
// entries would still compile but read the wrong attribute; pid_ordinal is 12 and entry 12 is
// "pid-ordinal".
constexpr const char* kAttrNames[] = {"none",
                                      "error",
                                      "interface",
                                      "exe",
                                      "usepathexe",
                                      "scriptexe",
                                      "scriptsubdir",
                                      "varsubdir",
                                      "use-clientlogsdir",
                                      "desc",
                                      "version",
                                      "pid",
                                      "pid-ordinal",
                                      "testmode",
                                      "redirect-stdio",
                                      "opens-controlport",
                                      "opens-pluginport",
                                      "useuncpath",
                                      "dtlt",
                                      "localonly",
                                      "pluginname",
                                      "id",
                                      "enabled",
                                      "flags",
                                      "flagfile",
                                      "browsedir",
                                      "pid-number",
                                      "pidnum",
                                      "processortype",
                                      "osname",
                                      "osversion",
                                      "appname",
                                      "logbrowse",
                                      "fail-if-nowrapup",
                                      "end_of_attr_enum"};

// The end marker has a text too, hence the + 1: 5 element names and 35 attribute names. This
// catches a name added on one side only, not a wrong order.
static_assert(std::size(kElemNames) == pinpid_xml::elem::end_of_elem_enum + 1);
static_assert(std::size(kAttrNames) == pinpid_xml::attr::end_of_attr_enum + 1);

// An out-of-range value is a caller's slip, not a reason to end the process: one error line and
// the text every name table gives such a value.
template <size_t N>
const char* image_of(const char* const (&names)[N], int32_t value, const char* condition) {
  // N includes the end marker, so attribute value 34 still has a text and 35 is the first one
  // refused.
  if (value < 0 || value >= static_cast<int32_t>(N)) {
    debug::error("%s (value %d)", condition, value);
    return "unassigned";
  }
  return names[value];
}

template <size_t N>
const std::unordered_map<std::string, int32_t> make_lookup(const char* const (&names)[N]) {
  std::unordered_map<std::string, int32_t> map;
  // emplace keeps the first entry, so a text listed twice would map to its lower index.
  for (size_t i = 0; i < N; ++i) map.emplace(names[i], static_cast<int32_t>(i));
  return map;
}

int32_t lookup(const std::unordered_map<std::string, int32_t>& map, const ustring& text) {
  const auto it = map.find(text.to_std());
  // 1 is error in both enumerations. The text "error" gives the same answer as an unknown one.
  return it == map.end() ? 1 : it->second;
}

// Turns a failed allocation into an empty handle, which the constructor's assertion then reports
// like any other absent message.
xml_messagep new_element(const ustring& tag) {
  try {
    return xml_messagep(new xml_message(tag));
  } catch (const std::bad_alloc&) {
    return xml_messagep();
  }
}

}  // namespace detail_pinpid

const char* pinpid_xml::elem::image(int32_t value) {
  return detail_pinpid::image_of(detail_pinpid::kElemNames, value,
                                 "\"pinpid_xml::elem::image() value out of range\" == 0");
}

pinpid_xml::elem::type pinpid_xml::elem::value(const ustring& text) {
  static const auto map = detail_pinpid::make_lookup(detail_pinpid::kElemNames);
  // The cast holds because lookup returns either an index of kElemNames or 1, and each of those is
  // an enumerator.
  return static_cast<type>(detail_pinpid::lookup(map, text));
}

const char* pinpid_xml::attr::image(int32_t value) {
  return detail_pinpid::image_of(detail_pinpid::kAttrNames, value,
                                 "\"pinpid_xml::attr::image() value out of range\" == 0");
}

pinpid_xml::attr::type pinpid_xml::attr::value(const ustring& text) {
  static const auto map = detail_pinpid::make_lookup(detail_pinpid::kAttrNames);
  return static_cast<type>(detail_pinpid::lookup(map, text));
}

// ---- construction

pinpid_xml::pinpid_xml(const xml_messagep& message) : xmlp(message) {
  debug::assertfailed(!xmlp.isnull(), "!xmlp.isnull()", "pinpid_xml", __LINE__);
}

pinpid_xml::pinpid_xml(const fileref& file) {
  try {
    // Only a failed allocation is absorbed here, leaving xmlp empty for the assertion; any other
    // exception leaves the constructor.
    xmlp = xml_messagep(new xml_message(file, true));
  } catch (const std::bad_alloc&) {
  }
  debug::assertfailed(!xmlp.isnull(), "!xmlp.isnull()", "pinpid_xml", __LINE__);
}

// The tag is whatever image returns, so a value outside the enumeration gives an element tagged
// "unassigned" after the error line.
pinpid_xml::pinpid_xml(elem::type root) : xmlp(detail_pinpid::new_element(elem::image(root))) {
  debug::assertfailed(!xmlp.isnull(), "!xmlp.isnull()", "pinpid_xml", __LINE__);
}

pinpid_xml::pinpid_xml(const upath& path, const ustring& kind) {
  std::string native;
  std::string reason;
  // A path without a native form leaves xmlp empty and nothing is read. An empty kind suppresses
  // the error line for that case, but the assertion still runs.
  if (path.native(native, &reason))
    xmlp = xml_message::read_xmlfile(ustring(native), kind);
  else if (!kind.isempty())
    debug::error("Unable to open %s file '%s': %s", kind.c_str(), path.image("\\").c_str(), reason.c_str());
  debug::assertfailed(!xmlp.isnull(), "!xmlp.isnull()", "pinpid_xml", __LINE__);
}

// ---- generic accessors

ustring pinpid_xml::image(const char* suffix, bool indent) const {
  return xmlp.isnull() ? ustring() : xmlp->write_to_string(suffix, indent);
}

bool pinpid_xml::isvalid(elem::type expected) const {
  if (xmlp.isnull() || !xmlp->is_valid()) return false;
  if (expected == elem::none) return true;
  // An unknown tag maps to error, so isvalid(elem::error) is true for a valid root whose tag is
  // not in the table.
  return elem::value(xmlp->tag) == expected;
}

bool pinpid_xml::has(attr::type a) const { return !xmlp.isnull() && xmlp->exists(attr::image(a)); }

ustring pinpid_xml::get_raw(attr::type a) const { return xmlp.isnull() ? ustring() : xmlp->get(attr::image(a)); }

ustring pinpid_xml::get(attr::type a) const { return xmlp.isnull() ? ustring() : xmlp->get_unescaped(attr::image(a)); }

int32_t pinpid_xml::get_int(attr::type a) const { return xmlp.isnull() ? 0 : xmlp->get_int(attr::image(a)); }

bool pinpid_xml::get_bool(attr::type a, bool fallback) const {
  // has is false without a message, so this line also guards the dereference below.
  if (!has(a)) return fallback;
  return xmlp->get_bool(attr::image(a), fallback);
}

void pinpid_xml::set(attr::type a, const ustring& value) {
  // Without a message the value is dropped silently. set_int and set_bool come through here, so
  // this one test covers them too.
  if (!xmlp.isnull()) xmlp->set(ustring(attr::image(a)), value);
}

void pinpid_xml::set_int(attr::type a, int32_t value) { set(a, format_string_std("%d", value)); }

void pinpid_xml::set_bool(attr::type a, bool value) { set(a, value ? "1" : "0"); }

// ---- typed accessors

bool pinpid_xml::is_plain_name(const ustring& name) {
  if (name.isempty() || name.is_dot_or_dotdot()) return false;
  // Both separators are refused on every platform. The colon is listed because "c:qktar" carries a
  // drive without any slash.
  for (const char* p = name.c_str(); *p; ++p)
    if (*p == '/' || *p == '\\' || *p == ':') return false;
  return true;
}

ustring pinpid_xml::get_exe() const {
  // The unescaped text is checked, so the test sees the same characters the caller would receive,
  // not their entity form.
  const ustring exe = get(attr::exe);
  // An absent exe is returned as empty without an error line; for the caller it looks the same as
  // a refused one.
  if (exe.isempty() || is_plain_name(exe)) return exe;
  // The description may arrive inside a work order: the program it names is looked for in the
  // binary folder only, never along a path the sender chose.
  debug::error("pinpid_xml::get_exe refused exe='%s': not a bare file name", exe.c_str());
  return ustring();
}

xml_messagep pinpid_xml::plugin_element() const {
  if (xmlp.isnull()) return xml_messagep();
  // Any other root counts as the plug-in itself, whatever its tag. Case is ignored here but not in
  // isvalid, so a "PLUGIN-description" root still acts as the wrapper.
  if (!xmlp->tag.equals_nocase(elem::image(elem::plugin_description))) return xmlp;
  return xmlp->children.empty() ? xml_messagep() : xmlp->children.front();
}

int32_t pinpid_xml::get_id() const {
  const xml_messagep e = plugin_element();
  // -1 means there is no plug-in element; an element without an id reads as 0.
  return e.isnull() ? -1 : e->get_int(attr::image(attr::id));
}

ustring pinpid_xml::get_pluginname() const {
  const xml_messagep e = plugin_element();
  return e.isnull() ? ustring() : e->get_unescaped(attr::image(attr::pluginname));
}

ustring pinpid_xml::script_dir(const ustring& base) const {
  const upath folder(base, upath_base::KIND_WIN);
  // The form of base decides the separators of each answer below: "Q:/" with the folder "scripts"
  // gives "Q:\scripts".
  const bool windows_form = folder.hasDrive() || folder.isUNC();
  const char* separator = windows_form ? "\\" : "/";
  const ustring sub = get(attr::scriptsubdir);
  if (sub.isempty()) return folder.image(separator);
  upath joined;
  ustring reason;
  // The name test runs first, so "../scripts" is refused before any join is tried. joined may be
  // used only after both tests pass.
  if (!is_plain_name(sub) || !folder.append_confined(sub, joined, &reason)) {
    debug::error("pinpid_xml::script_dir refused scriptsubdir='%s': not one folder name", sub.c_str());
    return folder.image(separator);
  }
  std::string native;
  struct stat st;
  // The folder test needs the native path, while the answer keeps the form of base. A missing
  // folder, a plain file of that name or a path without a native form falls back to base without
  // an error line.
  if (joined.native(native) && stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return joined.image(separator);
  return folder.image(separator);
}
