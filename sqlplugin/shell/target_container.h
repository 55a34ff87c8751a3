// target_container: the SQL Server targets of one work order (server with an optional instance,
// database and, where present, a backup key) in the order they were expanded, with four switches
// of the run: a backup, a restore to a point in time or a mark, a second scheduling pass for online
// recovery, a validation. The driver builds one from the expanded targets, checks it and hands its
// targets to the task scheduler; the backup and restore workflows narrow it through update_list;
// the availability-group code points every target at the replica that does the work.
//
// A plain value, copied freely. Not locked: every list of a work order lives on the work-order
// driver's thread.
#pragma once

#include <cstdint>
#include <vector>

#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/sql/upath_sql.h"
#include "text/ustring.h"

class target_container {
 public:
  // An empty list, every switch off.
  target_container() = default;
  // A copy of the targets, every switch off.
  explicit target_container(const upath_sql_list& list);
  target_container(const upath_sql_list& list, bool is_snapup, bool is_validate);
  // A copy of the targets with the other list's four switches; the instance cache starts empty.
  target_container(const upath_sql_list& list, const target_container& other);

  // A copy of the targets; callers narrow it and give it back through update_list.
  upath_sql_list get_list() const { return targets_; }
  // Replaces the targets by the list, in its order (the switches stay); is_valid() of the result.
  bool update_list(const upath_sql_list& list);
  // Appends a copy of each target of the list, in its order; the list is emptied.
  void add(upath_sql_list& list);

  // Whether a target equal to the given one (server, database and key, without regard to case) is
  // in the list; position: the index of the first one.
  bool contains(const upath_sql& target, int32_t& position) const;
  static bool contains(const upath_sql_list& list, const upath_sql& target);
  // The online-recovery mark of the first equal target; false for an empty target or none.
  bool contains_online_recovery(const upath_sql& target) const;

  void set_is_snapup(bool on);
  void set_is_validate(bool on);
  void set_online_recovery(bool on);
  // The restore goes to a point in time or a mark; never switched off again.
  void set_is_pit_recovery();
  bool is_snapup() const { return is_snapup_; }
  bool is_validate() const { return is_validate_; }
  bool is_pit_recovery() const { return is_pit_recovery_; }
  bool online_recovery() const { return online_recovery_; }
  ustring viewnum() const;
  // The view the restore reads (a tail-log backup's merged view).
  void set_viewnum(const ustring& viewnum) { viewnum_ = viewnum; }

  // The instance of the first target's server ("inst" of "host\inst"); empty for a default
  // instance or an empty list. A found instance is kept, also when the list changes later.
  ustring get_instance();
  // Points every target at the server of that name (the name upath_sql reports in place of its
  // first element); false, changing nothing, for an empty name.
  bool set_sqlserver(const ustring& name);
  // The first target's server name; empty (and the Error of is_valid) for an empty list.
  ustring get_sqlserver() const;

  // False, with the Error "No targets after expansion!", for an empty list.
  bool is_valid() const;
  // is_valid(), and with a new database name (newdbname) at most one full-backup target: a restore
  // under another name covers one database.
  bool is_valid(const qksql_config_flags& options) const;
  // The count and every target, as Info lines of the user log.
  void log_list() const;

  int32_t size() const { return static_cast<int32_t>(targets_.size()); }

 private:
  upath_sql_list targets_;
  ustring instance_;
  ustring viewnum_;
  bool is_snapup_ = false;
  bool is_pit_recovery_ = false;
  bool online_recovery_ = false;
  bool is_validate_ = false;
};
