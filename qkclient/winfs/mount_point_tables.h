// The two process-wide tables of which volume is mounted where: "win_mount_points_mapping" holds
// the mount folders only (not the bare drive roots), "win_fs_path_map" every path name of every
// volume; each maps the name, lower-cased and without trailing backslashes, to the volume GUID path
// of the volume mounted there, without its trailing backslash. The volume description's builder
// fills them once, the cluster shared volumes and recreated mount points add to them; they are not
// refreshed when volumes come and go later.
//
// Thread safety: each table operation holds that table's lock, so any thread may store and look
// up; a build of many entries is not atomic, and a reader meanwhile may see part of them. The
// tables live until the process ends: the services that read them may run until then.
#pragma once

#include <utility>
#include <vector>

#include "base/strassoc.h"
#include "text/stringlist.h"
#include "text/ustring.h"

class mount_point_table {
 public:
  explicit mount_point_table(const char* name) : name_(name) {}
  mount_point_table(const mount_point_table&) = delete;
  mount_point_table& operator=(const mount_point_table&) = delete;

  // Sets the value under the lower-cased key, replacing an earlier one.
  void store(const ustring& key, const ustring& value);
  // The value stored for the text, lower-cased and stripped of trailing backslashes; empty when
  // none is.
  ustring lookup(const ustring& text) const;
  stringlist keys() const;
  // "-- dumping <name> --", then "   key => value" per entry, to the debug log.
  void dump() const;

  // Every entry as stored, and the table set back to such a list: a test puts the process-wide
  // tables back as it found them.
  using entries = std::vector<std::pair<ustring, ustring>>;
  entries snapshot() const;
  void restore(const entries& saved);
  const char* name() const { return name_; }

 private:
  const char* name_;
  strassoc table_;
};

mount_point_table& win_mount_points_mapping();
mount_point_table& win_fs_path_map();

// The keys of "win_mount_points_mapping": the mount folders known.
stringlist volume_path_table_keys();
void dump_win_mount_points_mapping();
void dump_win_fs_path_map();
