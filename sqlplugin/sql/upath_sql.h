// upath_sql: path kind 4, the name of one SQL Server backup or restore target: server (host, or
// host "\" instance), database and, for a stored backup, the backup key ("f-3", "d-4", "i-12").
// Its text is "server/database/key"; a missing server is "(local)". Besides the elements it carries
// what the backup, restore and metadata code attach to a target while a work order runs: the
// database's file groups and log files, recovery and workflow flags, the metadata entry, the
// stream count and the bytes moved, and a backup's own set as SQL Server's history holds it.
//
// In every text made of a target (escaped_image, its form with the key, fs_image) the server is
// entity-escaped with its "\" kept, and the database element has "/" and "\" (and a whole "." or
// "..") escaped as numeric entities, so every database name stays one element of the text and of
// storage; parsing undoes that escaping, and a name without these characters keeps its plain form.
//
// Thread safety: a value; one thread at a time. Copies share only the metadata entry (counted).
#pragma once

#include <cstdint>
#include <vector>

#include "path/upath.h"
#include "path/upath_base.h"
#include "sqlplugin/sql/sql_backup_set.h"
#include "sqlplugin/sql/sql_file.h"
#include "xml/xml_message.h"

class upath_sql : public upath_base {
 public:
  QK_ALLOC_TAG("upath_sql")

  // The empty path.
  upath_sql();
  // From the file-system text of a stored backup ("server/database/key"), depth 3; logged.
  explicit upath_sql(const ustring& fspath);
  // A text of more pieces than a target has is refused (an error line): the path is empty and of
  // depth 0, which every caller given a non-empty text tests, so that a refused text never
  // stands for a target. Any other text gives the depth asked for.
  upath_sql(const ustring& text, int32_t depth, const ustring& separator, bool database_only);
  upath_sql(const upath_sql& other);
  // The elements of a general path whose implementation is of kind 4; otherwise empty.
  explicit upath_sql(const upath& path);
  upath_sql& operator=(const upath_sql& other);
  ~upath_sql() override;

  // ---- Overrides of the path implementation.
  upath_base* clone() const override;
  int kind() const override { return KIND_SQL; }
  upath absolute() const override;
  upath relative() const override;
  bool parse(const stringlist& tokens, int options) override;

  // Splits text at the separator (one character; a longer text is logged and "/" used) and parses;
  // false (the path left empty) when the text has more pieces than a target.
  bool initialize(const ustring& text, const ustring& separator, bool database_only);

  // ---- Elements and derived values.
  ustring element0() const { return element_text(0); }
  ustring element1() const { return element_text(1); }
  ustring element2() const { return element_text(2); }
  ustring servername() const;
  void set_servername(const ustring& name) { server_name = name; }
  ustring instance_name() const;
  ustring key_kind() const;
  int32_t key_number() const;
  ustring stream_key(int32_t n) const;
  bool key_complete() const;
  bool all_files_selected() const;
  bool get_metadata(xml_messagep& out) const;
  void set_metadata(const xml_messagep& entry) { metadata = entry; }

  // ---- Texts.
  ustring image(const ustring& separator) const { return upath_base::image(separator, false); }
  using upath_base::image;
  // "server/database" escaped as the header says (escape_slashes: "/" in the server too); the
  // text a target is named by, which parses back as the same target.
  ustring escaped_image(bool escape_slashes) const;
  // escaped_image, then "/" and the key when the key is complete.
  ustring escaped_image_with_key(bool escape_slashes) const;
  // escaped_image(true), empty for the empty path; logged.
  ustring fs_image() const;

  // ---- Comparison.
  // Server, database and key equal without regard to case.
  bool equals(const upath_sql& other) const;
  static bool find(const std::vector<upath_sql>& list, const upath_sql& path, int32_t& index);

  // ---- Flags.
  int32_t get_depth() const { return depth; }
  bool get_norecovery() const { return norecovery; }
  void set_norecovery(bool on) { norecovery = on; }
  bool get_workflow_flag(int n) const { return n >= 1 && n <= 5 ? workflow_flags[n - 1] : false; }
  void set_workflow_flag1(bool on) { workflow_flags[0] = on; }
  void set_workflow_flag2() { workflow_flags[1] = true; }
  void set_workflow_flag3() { workflow_flags[2] = true; }
  void set_workflow_flag4(bool on) { workflow_flags[3] = on; }

  // The database element's escaped and plain forms (see the header comment).
  static ustring escape_database(const ustring& name);
  static ustring unescape_database(const ustring& stored);

  std::vector<sql_file_group> file_groups;
  std::vector<sql_file> log_files;
  bool norecovery = false;
  bool workflow_flags[5] = {false, false, false, false, false};
  ustring server_name;
  int32_t depth = 0;
  xml_messagep metadata;
  int32_t num_vd_streams = 1;
  ustring stream_mark;
  uint64_t bytes_transferred = 0;
  bool file_restore = false;
  bool workflow_flag_6 = false;
  // The restore's marks from the stored backup: the database is a system database, and this is the
  // last backup of its chain in the backup (the restore that recovers the database).
  bool is_system = false;
  bool latest_backup = false;
  // A backup target's own set, read from SQL Server's history after its statement succeeded.
  sql_backup_set backup_set;

 protected:
  bool parse_tokens(const path_tokens& tokens) override;

 private:
  ustring element_text(int32_t index) const;
  void copy_fields(const upath_sql& other);
  bool parse_pieces(const std::vector<ustring>& pieces, int options);
};

using upath_sql_list = std::vector<upath_sql>;
