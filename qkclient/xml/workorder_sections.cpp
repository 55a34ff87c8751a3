// The section types of a work order, their name tables, and the conversion of the older list
// sections (targets, excludes, includes: one entry per line of element text) into the current
// form (one "path" child per entry, the entry in its "name" attribute).
#include <string>

#include "base/debug.h"
#include "base/output.h"
#include "base/xflag.h"
#include "text/format.h"
#include "xml/workorder.h"

namespace {

const char* const kSectionNames[workorder::section_type::end_of_enum + 1] = {
    "none",        "directives",       "catalog",        "browse-from-catalog", "free-form",
    "cmd",         "agent_directives", "targetlist",     "proxyDirectives",     "vmware",
    "excludelist", "includelist",      "storage-plugin", "end_of_enum"};

// List entries may be written in the "@hex@" form; debug word 15 bit 0x800 takes them as they stand.
bool entries_hex_coded() { return !xflag_bit(15, 0x800); }

}  // namespace

const std::vector<workorder::section_type>& workorder::flag_sections() {
  static const std::vector<section_type> order = {section_type::directives,          section_type::proxy_directives,
                                                  section_type::browse_from_catalog, section_type::catalog,
                                                  section_type::free_form,           section_type::cmd,
                                                  section_type::agent_directives};
  return order;
}

ustring workorder::section_type_image(section_type type) {
  if (type.value < section_type::none || type.value > section_type::end_of_enum) {
    debug::printf("workorder::section_type_image() value %d out of range", type.value);
    return "unassigned";
  }
  return kSectionNames[type.value];
}

const tassoc<csustring, workorder::section_type>& workorder::section_types_by_name() {
  static const tassoc<csustring, section_type>* table = [] {
    auto* t = new tassoc<csustring, section_type>();
    t->addref();  // held for the life of the process
    for (int32_t v = section_type::none; v <= section_type::end_of_enum; ++v) t->set(csustring(kSectionNames[v]), v);
    return t;
  }();
  return *table;
}

workorder::section_type workorder::section_type_of_name(const ustring& name) {
  section_type type;
  if (!section_types_by_name().lookup(csustring(name), type)) return section_type::none;
  return type;
}

const std::map<ustring, ustring, workorder::nocase_less>& workorder::legacy_section_names() {
  static const std::map<ustring, ustring, nocase_less> names = {
      {"targets", "targetlist"}, {"excludes", "excludelist"}, {"includes", "includelist"}};
  return names;
}

xml_messagep workorder::convert_deprecated_xml(const xml_messagep& element) {
  if (!element.get() || !element->valid) {
    debug::printf("workorder::convert_deprecated_xml null or invalid section encountered");
    return xml_messagep();
  }
  const auto& legacy = legacy_section_names();
  auto found = legacy.find(element->tag);
  if (found == legacy.end()) return element;
  const ustring& old_name = found->first;
  const ustring& new_name = found->second;
  debug::printf("workorder::convert_deprecated_xml %s=>%s", old_name.c_str(), new_name.c_str());

  // A target list that carries a backup view keeps its form under the new name.
  if (new_name == ustring("targetlist") && element->find_child("view").get())
    return element->clone_into(xml_messagep(new xml_message(new_name)), true);

  stringlist entries;
  if (!convert_value(element, entries, format_string("convert_deprecated_xml:%s", old_name.c_str()))) {
    output::msg(output::ERROR, "Failed to convert deprecated workorder section \"%s\" to newer format",
                old_name.c_str());
    return xml_messagep();
  }
  xml_messagep converted(new xml_message(new_name));
  converted->children.reserve(static_cast<size_t>(entries.size()));
  for (int32_t i = 0; i < entries.size(); ++i) converted->add_child(make_path_elem(entries[static_cast<uint64_t>(i)]));
  return converted;
}

bool workorder::convert_value(const xml_messagep& element, stringlist& out, const ustring& label) {
  if (!element.get()) {
    debug::printf("workorder::convert_value null message in workorder::convert_value '%s'", label.c_str());
    return false;
  }
  debug::printf("workorder::convert_value '%s'", label.c_str());
  const ustring text = element->get_text();
  const std::string_view all(text.c_str(), static_cast<size_t>(text.bytelength()));
  // Split at line feeds only: no quoting, and a carriage return stays part of its entry.
  for (size_t start = 0; start <= all.size();) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view piece = all.substr(start, end - start);
    if (piece.find_first_not_of(' ') != std::string_view::npos) {
      ustring entry(piece.data(), static_cast<int>(piece.size()));
      out.push_back(entries_hex_coded() ? xml_message::unhex(entry) : entry);
    }
    start = end + 1;
  }
  return true;
}
