/*
 * Converts database file records between three forms: the records themselves, the elements of the
 * metadata document, and parallel lists of names and paths. Reading a group goes through
 * read_files, which hands each matching child to the record's own read_xml; writing takes the same
 * path in reverse. The collecting and listing functions append to the caller's containers and
 * don't clear them, so a caller that reuses one must empty it first.
 */
#include "sqlplugin/sql/sql_file.h"

namespace {

bool tag_is(const xml_message& element, const char* name) { return element.tag.equals_nocase(ustring(name)); }

}  // namespace

sql_file::sql_file(const ustring& logical, const upath& physical, const ustring& type)
    : logical_name(logical), physical_path(physical), file_type(type) {}

// The whole record is reset before the tag is checked, so an element of another kind leaves it
// empty instead of holding old values, and a new location or selection is dropped as well.
void sql_file::read_xml(const xml_message& element) {
  *this = sql_file();
  if (!tag_is(element, "file")) return;
  logical_name = element.get_unescaped("logical_name");
  physical_path = upath(element.get_unescaped("physical_path"), 2);
  file_type = element.get_unescaped("file_type");
}

xml_messagep sql_file::write_xml() const {
  xml_messagep element(new xml_message(ustring("file")));
  element->set("logical_name", logical_name);
  element->set("physical_path", physical_path.image("\\"));
  element->set("file_type", file_type);
  return element;
}

void sql_file::set_new_location(const ustring& text) { new_location = upath(text, 2); }

xml_messagep sql_file_group::write_xml() const {
  xml_messagep element(new xml_message(ustring("file_group")));
  element->set("name", name);
  for (const auto& file : files) element->add_child(file.write_xml());
  return element;
}

// Name and files are cleared before the tag check, so a group that is read into twice doesn't keep
// its earlier files.
void sql_file_group::read_xml(const xml_message& element) {
  name = ustring();
  files.clear();
  if (!tag_is(element, "file_group")) return;
  name = element.get_unescaped("name");
  files = read_files(element);
}

// Only files in matching groups count towards all_selected. With p2 alone selected among p1, p2
// and p3, a selected-only call adds p2 and reports false; a name that matches no group adds
// nothing and reports true.
void collect_files(const std::vector<sql_file_group>& groups, bool selected_only, const ustring& group_name,
                   std::vector<sql_file>& files, bool& all_selected) {
  all_selected = true;
  for (const auto& group : groups) {
    if (!group_name.isempty() && !group.name.equals(group_name)) continue;
    for (const auto& file : group.files) {
      if (selected_only && !file.selected) {
        all_selected = false;
        continue;
      }
      files.push_back(file);
    }
  }
}

void collect_selected(const std::vector<sql_file>& files, std::vector<sql_file>& out, bool& all_selected) {
  // Starts at true, so an empty input reports true with nothing added.
  all_selected = true;
  for (const auto& file : files) {
    if (file.selected) {
      out.push_back(file);
    } else {
      all_selected = false;
    }
  }
}

// Each file adds one entry to both lists, so equal positions belong together as long as the lists
// came in with equal lengths. add_files_from_lists pairs them the same way.
void list_names_and_paths(const std::vector<sql_file>& files, stringlist& names, stringlist& paths) {
  for (const auto& file : files) {
    names.push_back(file.logical_name);
    paths.push_back(file.physical_path.image("\\"));
  }
}

void list_names_and_paths(const std::vector<sql_file_group>& groups, stringlist& names, stringlist& paths) {
  for (const auto& group : groups) list_names_and_paths(group.files, names, paths);
}

bool add_files_from_lists(sql_file_group& group, const stringlist& names, const stringlist& paths, bool is_log) {
  // Checked before the first append: that is what leaves the group unchanged on failure.
  if (names.size() != paths.size()) return false;
  for (int32_t i = 0; i < names.size(); ++i)
    group.files.emplace_back(names[i], upath(paths[i], 2), ustring(is_log ? kSqlFileLog : kSqlFileRows));
  return true;
}

bool add_group_from_lists(std::vector<sql_file_group>& groups, const stringlist& names, const stringlist& paths,
                          const ustring& group_name, bool is_log) {
  // Built aside and moved in only once it is filled, so a failure leaves groups as it was. The
  // name isn't compared with those present; a repeated one gives a second group.
  sql_file_group group(group_name);
  if (!add_files_from_lists(group, names, paths, is_log)) return false;
  groups.push_back(std::move(group));
  return true;
}

std::vector<sql_file_group> read_file_groups(const xml_message& element) {
  std::vector<sql_file_group> out;
  for (const auto& child : element.children) {
    // Looks at direct children only, and passes over null ones and those with other tags, so
    // groups and loose files can share a parent.
    if (child.isnull() || !tag_is(*child, "file_group")) continue;
    out.emplace_back();
    out.back().read_xml(*child);
  }
  return out;
}

std::vector<sql_file> read_files(const xml_message& element) {
  std::vector<sql_file> out;
  for (const auto& child : element.children) {
    if (child.isnull() || !tag_is(*child, "file")) continue;
    out.emplace_back();
    out.back().read_xml(*child);
  }
  return out;
}
