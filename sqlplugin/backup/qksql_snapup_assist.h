// qksql_snapup_assist: the work-order driver of a backup (snapup) work order. It fills the backup
// steps of the driver's walk (qksql_assist): the expansion of the work order's instances, databases
// and patterns into database targets, the level choice and sub-work order of each database (with
// the log-chain and prerequisite checks, the stored history and the cumulative begin run), and the
// merge of the partial backups into one view with the plug-in's metadata after the transfers.
//
// The steps run on the driver's thread, in the order of qksql_assist::body. The class adds no
// state the supervisor's thread reads.
#pragma once

#include "ctl/ctl_message.h"
#include "sqlplugin/backup/qksql_workflow_assist.h"

class ctl_table;
class qksql_config_flags;

class qksql_snapup_assist : public qksql_workflow_assist {
 public:
  QK_ALLOC_TAG("qksql_snapup_assist")

  // The thread is not started.
  qksql_snapup_assist(ctl_table* table, qksql_config_flags* options, ctl_messagep workorder_message);
  // Waits for the body: the thread must not outlive the backup steps it runs.
  ~qksql_snapup_assist() override;

 protected:
  // ---- Backup target expansion (expand_targets.cpp) ----
  // The databases the work order backs up, one path (server, database) each, from its targets
  // (instances and databases; none: every instance of this host), its include and exclude lists
  // and the flags include and exclude; "*/tempdb" is excluded unless disableinmplicitexcludes.
  // Empty when nothing remains or the run was cancelled.
  upath_sql_list expand_targets(const ctl_messagep& workorder) override;
  // On an AlwaysOn host, the availability group's listener (with its port), through which an
  // instance's databases are listed, and the group's name; empty without a group. Virtual: the
  // tests stand in for a group.
  virtual ustring avgroup_listener() const;
  virtual ustring avgroup_name() const;

  // ---- Backup level choice (backup_level.cpp) ----
  // The backup level of one target database and its sub-work order: the key (f-0, i-N, d-N) as
  // the target's third element, the target and the engine's flags in order, the work order's ids
  // on message. no_full_log: the databases whose log backup after the full one is not made;
  // chain_refs_after_full, chain_refs: "labelnum|path" of the earlier backups the new one builds
  // on; skipped: the databases skipped with an error. False when the target gets no backup.
  bool create_snapup_wo(workorder& order, ctl_messagep& message, upath_sql& target, upath_sql_list& no_full_log,
                        stringlist& chain_refs_after_full, stringlist& chain_refs, stringlist& skipped,
                        int32_t seqnum) override;
};
