/*
 * Wraps a string table whose keys are folded to lower case on both storing and look-up, and hands
 * out two such tables that last as long as the process.
 */
#include "winfs/mount_point_tables.h"

// Only case is folded here. A key passed as "C:\Mnt\" is kept as "c:\mnt\", which lookup,
// searching for "c:\mnt", does not find.
void mount_point_table::store(const ustring& key, const ustring& value) { table_.set(key.lower(), value); }

ustring mount_point_table::lookup(const ustring& text) const {
  ustring value;
  table_.lookup(text.lower().trim_trailing('\\'), value);
  return value;
}

stringlist mount_point_table::keys() const { return stringlist::from_vector(table_.keys()); }

void mount_point_table::dump() const { table_.dump(name_); }

mount_point_table::entries mount_point_table::snapshot() const {
  entries out;
  for (const ustring& key : table_.keys()) {
    ustring value;
    // Asks table_ directly, as lookup() would strip a stored key's trailing backslash; a key gone
    // since keys() is skipped.
    if (table_.lookup(key, value)) out.emplace_back(key, value);
  }
  return out;
}

void mount_point_table::restore(const entries& saved) {
  table_.clear();
  for (const auto& [key, value] : saved) table_.set(key, value);
}

// Made on first use and never taken down (see the header).
mount_point_table& win_mount_points_mapping() {
  static auto* table = new mount_point_table("win_mount_points_mapping");
  return *table;
}

mount_point_table& win_fs_path_map() {
  static auto* table = new mount_point_table("win_fs_path_map");
  return *table;
}

stringlist volume_path_table_keys() { return win_mount_points_mapping().keys(); }

void dump_win_mount_points_mapping() { win_mount_points_mapping().dump(); }

void dump_win_fs_path_map() { win_fs_path_map().dump(); }
