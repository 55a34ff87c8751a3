// sql_file and sql_file_group: a database file (logical name, where it lies on the server that was
// backed up, where a restore puts it, its kind) and a file group with its data files. Log files
// belong to no group. Both are plain values; copies are deep. The metadata document stores them
// as "file" and "file_group" elements; the new location and the selection exist only while a
// restore is planned and are never written.
//
// Thread safety: values; a record belongs to the thread that holds it.
#pragma once

#include <vector>

#include "path/upath.h"
#include "text/stringlist.h"
#include "text/ustring.h"
#include "xml/xml_message.h"

class sql_file {
 public:
  sql_file() = default;
  sql_file(const ustring& logical_name, const upath& physical_path, const ustring& file_type);

  // Every field empty, then, for an element tagged "file" (any case), the three attributes.
  void read_xml(const xml_message& element);
  // A new element "file" with logical_name, physical_path (with "\") and file_type.
  xml_messagep write_xml() const;

  upath get_path() const { return physical_path; }
  upath get_new_path() const { return new_location; }
  // The text as a Windows path becomes the new location.
  void set_new_location(const ustring& text);

  ustring logical_name;
  upath physical_path{ustring(), 2};
  upath new_location{ustring(), 2};
  ustring file_type;
  bool selected = false;
};

class sql_file_group {
 public:
  sql_file_group() = default;
  explicit sql_file_group(const ustring& group_name) : name(group_name) {}

  // A new element "file_group" with name and one "file" child per file.
  xml_messagep write_xml() const;
  // For an element tagged "file_group" (any case): its name and one record per "file" child.
  void read_xml(const xml_message& element);

  ustring name;
  std::vector<sql_file> files;
};

// The file types the records carry.
inline constexpr const char* kSqlFileRows = "Rows Data";
inline constexpr const char* kSqlFileFilestream = "Filestream Data";
inline constexpr const char* kSqlFileLog = "Log";

// The files of every group named group_name (with case; every group when it is empty), in group
// and file order. With selected_only, unselected files are left out and all_selected turns false
// when one was; otherwise every file is taken and all_selected stays true.
void collect_files(const std::vector<sql_file_group>& groups, bool selected_only, const ustring& group_name,
                   std::vector<sql_file>& files, bool& all_selected);
// Copies of the selected files; all_selected is false when any file was left out.
void collect_selected(const std::vector<sql_file>& files, std::vector<sql_file>& out, bool& all_selected);
// Appends each file's logical name to names and its physical path (with "\") to paths.
void list_names_and_paths(const std::vector<sql_file>& files, stringlist& names, stringlist& paths);
void list_names_and_paths(const std::vector<sql_file_group>& groups, stringlist& names, stringlist& paths);
// One file per position ("Log" with is_log, else "Rows Data"); false, group unchanged, when the
// two lists differ in length.
bool add_files_from_lists(sql_file_group& group, const stringlist& names, const stringlist& paths, bool is_log);
bool add_group_from_lists(std::vector<sql_file_group>& groups, const stringlist& names, const stringlist& paths,
                          const ustring& group_name, bool is_log);
// The "file_group" children of an element as groups, and its "file" children as files.
std::vector<sql_file_group> read_file_groups(const xml_message& element);
std::vector<sql_file> read_files(const xml_message& element);
