// The list sections of a work order: targetlist, excludelist and includelist, one child per entry
// (<path name= saveas= />, names possibly "@hex@"-coded). A target list may instead carry a backup
// view; no list reader or writer here touches such a list. Names pass through unchanged: whoever
// turns them into database names or paths quotes and confines them. A save-as name of the target
// list must be one plain name.
#include <map>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/output.h"
#include "base/xflag.h"
#include "xml/snapview_xml.h"
#include "xml/workorder.h"

namespace {

bool list_entries_hex_coded() { return !xflag_bit(15, 0x800); }

enum class list_read { absent, read, refused };

}  // namespace

xml_messagep workorder::decoded_entry(const xml_messagep& entry) {
  xml_messagep copy = entry->clone(true);
  if (list_entries_hex_coded()) copy->set("name", xml_message::unhex(copy->get_unescaped("name")));
  return copy;
}

bool workorder::targetlist_holds_view(const char* caller) const {
  const xml_messagep& list = sections_[section_type::targetlist];
  if (!list.get() || !list->find_child("view").get()) return false;
  debug::printf("workorder::%s requested targetlist but workorder contains snapview!", caller);
  return true;
}

namespace {

// A save-as name names one database or file beside the others: a separator or a dot name would
// lead it into another folder. An Error line names the value.
bool saveas_allowed(const ustring& value) {
  if (value.contains_char('/') || value.contains_char('\\')) {
    output::msg(output::ERROR, "<10990>Invalid value for saveas '%s', it may not contain dirseps", value.c_str());
    return false;
  }
  if (value.is_dot_or_dotdot()) {
    output::msg(output::ERROR, "Invalid value for saveas '%s', it may not name the current or parent folder",
                value.c_str());
    return false;
  }
  return true;
}

// Reads one list section into entries (decoded copies); with a saveas table, enters each entry's
// save-as name under its name. The list is refused when one name is given two different save-as
// names (the two restores would land on one target, the second overwriting the first), and a
// target list, whether or not a table is given, when a save-as name is not one plain name.
list_read read_list_section(const xml_messagep& section, bool target_list, std::vector<xml_messagep>& entries,
                            assoc* saveas, xml_messagep (*decode)(const xml_messagep&)) {
  if (!section.get()) return list_read::absent;
  entries.reserve(entries.size() + section->children.size());
  std::map<ustring, ustring, workorder::nocase_less> seen;
  bool refused = false;
  for (const xml_messagep& child : section->children) {
    if (!child.get()) continue;
    xml_messagep entry = decode(child);
    if ((saveas || target_list) && entry->exists("saveas")) {
      ustring value = entry->get_unescaped("saveas");
      if (list_entries_hex_coded()) value = xml_message::unhex(value);
      const ustring name = entry->get_unescaped("name");
      if (target_list && !value.isempty() && !saveas_allowed(value)) refused = true;
      auto [at, fresh] = seen.emplace(name, value);
      if (!fresh && !at->second.equals(value)) {
        output::msg(output::ERROR, "Target '%s' is to be saved both as '%s' and as '%s'; the work order is refused",
                    name.c_str(), at->second.c_str(), value.c_str());
        refused = true;
      }
      if (saveas) saveas->set(name, value);
    }
    entries.push_back(entry);
  }
  return refused ? list_read::refused : list_read::read;
}

}  // namespace

int32_t workorder::get_lists(stringlist& targets, stringlist& excludes, stringlist& includes, assoc* saveas) {
  struct list_slot {
    section_type type;
    stringlist& out;
  } slots[] = {{section_type::targetlist, targets},
               {section_type::excludelist, excludes},
               {section_type::includelist, includes}};
  bool refused = false;
  for (list_slot& slot : slots) {
    if (ignore_section(slot.type) || !sections_[slot.type.value].get()) continue;
    if (slot.type.value == section_type::targetlist && targetlist_holds_view("get_list")) continue;
    const bool target_list = slot.type.value == section_type::targetlist;
    std::vector<xml_messagep> entries;
    const list_read r = read_list_section(sections_[slot.type.value], target_list, entries,
                                          target_list ? saveas : nullptr, decoded_entry);
    refused = refused || r == list_read::refused;
    for (const xml_messagep& e : entries) slot.out.push_back(workorder_target_name(e));
  }
  if (refused) return EXIT_TARGETLIST;
  return parse();
}

bool workorder::get_list(section_type type, std::vector<ustring>& out, assoc* saveas) const {
  if (!type.is_section() || !sections_[type.value].get()) return false;
  if (type.value == section_type::targetlist && targetlist_holds_view("get_list")) return false;
  std::vector<xml_messagep> entries;
  const list_read r =
      read_list_section(sections_[type.value], type.value == section_type::targetlist, entries, saveas, decoded_entry);
  out.reserve(out.size() + entries.size());
  for (const xml_messagep& e : entries) out.push_back(workorder_target_name(e));
  return r == list_read::read;
}

bool workorder::get_list_elements(std::vector<xml_messagep>& out) const {
  if (!sections_[section_type::targetlist].get() || targetlist_holds_view("get_list")) return false;
  return read_list_section(sections_[section_type::targetlist], true, out, nullptr, decoded_entry) == list_read::read;
}

ustring workorder::workorder_target_name(const xml_messagep& element) {
  return element.get() ? element->get_unescaped("name") : ustring();
}

xml_messagep workorder::make_path_elem(const ustring& name) {
  xml_messagep path(new xml_message("path"));
  path->set("name", name);
  return path;
}

bool workorder::add_elem(const ustring& name) {
  if (!sections_[section_type::targetlist].get()) set_section(section_type::targetlist, new xml_message("targetlist"));
  if (targetlist_holds_view("add_elem")) return false;
  sections_[section_type::targetlist]->add_child(make_path_elem(name));
  return true;
}

bool workorder::clear_targetlist() { return clear_section(section_type::targetlist); }

bool workorder::clear_section(section_type type) {
  return set_section(type, xml_messagep(new xml_message(section_type_image(type))));
}

bool workorder::add_targetlist(const snapview_xml& view) {
  xml_messagep list(new xml_message("targetlist"));
  xml_messagep element = view.element_if_valid();
  if (element.get()) list->add_child(element);
  return set_section(section_type::targetlist, list);
}

ustring workorder::targetlist_view_text() const {
  const xml_messagep& list = sections_[section_type::targetlist];
  xml_messagep view = list.get() ? list->find_child("view") : xml_messagep();
  return view.get() ? view->write_to_string("\n", true) : ustring();
}
