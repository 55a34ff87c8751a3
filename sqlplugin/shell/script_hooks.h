// qksql_script_hooks: the user scripts a work order runs at fixed points: at the start of a
// restore, before and after each SQL Server instance, before and after each database, at the end
// for each database and at the end. Each point has a script option and a clauses option of the
// database plug-in's table (run-at-start and run-at-start-clauses ...); the script runner
// (run_subscript_hook) finds the script in <sysdir>/scripts, runs it and applies the clauses: an
// empty option runs nothing, a failure is ignored, reported as a skip request, or ends the process
// with the script's exit code.
//
// What the scripts learn of the work order and the target reaches them only as environment
// values (VELMORA_WORKORDERTYPE, VELMORA_CID, VELMORA_PID, VELMORA_PIDNUM, VELMORA_PIDNAME,
// VELMORA_WID, and with a target VELMORA_TARGET, VELMORA_INSTANCE, VELMORA_DBTARGET,
// VELMORA_VDIINSTANCE, VELMORA_FSTARGET): never on the script's command line, which stays as the
// option wrote it. Server and database names are chosen by SQL users, so a script that hands one
// to a shell must quote it.
//
// A plain value that the work-order driver makes for each hook run, with the driver's work type
// (get_worktype) and its redirected restore's destination. The hooks run on the driver's thread
// and wait for their scripts.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "ctl/ctl_message.h"
#include "spawn/qkspawn.h"
#include "sqlplugin/shell/plugin_summary_accum.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/shell/target_container.h"
#include "sqlplugin/sql/upath_sql.h"
#include "text/ustring.h"
#include "xml/ids.h"

class qksql_script_hooks {
 public:
  // worktype: 11 snapup, 12 restore, 13 validate (any other: no work order the scripts know);
  // redirect_target: the destination of a restore to another server or instance, empty otherwise;
  // summaries: the wrap-up summaries of the work order's sub-work orders. Nothing is owned; all
  // must outlive the object.
  qksql_script_hooks(const qksql_config_flags& options, int32_t worktype, const upath_sql& redirect_target,
                     const plugin_summary_accum& summaries);

  // The work order's cancel (the agent's), asked while a script runs besides the application's
  // cancel event: a cancelled run's script is ended aftercanceldelaysecs after it is told to stop.
  void set_cancel(std::function<bool()> requested) { cancel_ = std::move(requested); }

  // Fills env with the work order's six variables and, for a target that is not empty, the
  // target's five. True when the work type is snapup, restore or validate.
  bool add_database_script_env(const ctl_messagep& workorder, const upath_sql& target, qkspawn::vartable& env) const;

  // The run-at-start scripts of a restore (work order only); none for another work type.
  void run_at_start_script(const ctl_messagep& workorder);
  // Before the first target of each run of consecutive targets on one server or instance, and
  // after the last: seqnum counts the targets as the driver hands them out (a backup from the
  // last of the list to the first), from 1; neighbours are read in the whole list.
  void run_before_instance_script(const ctl_messagep& workorder, const target_container& list, int32_t seqnum);
  void run_after_instance_script(const ctl_messagep& workorder, const target_container& list, int32_t seqnum);
  // False, with the reason, when the work order is not one the scripts know or when a script
  // failed under a skip-on-error clause (the target is then to be skipped); true otherwise.
  bool run_before_database_script(const ctl_messagep& workorder, const upath_sql& target, ustring& reason);
  // With VELMORA_TRANSFER_SUCCESS 1 or 0.
  void run_after_database_script(const ctl_messagep& workorder, const upath_sql& target, bool transfer_succeeded);
  // With VELMORA_ERRORCODE, from the wrap-ups of the database's streams (ids: their sub-work
  // orders): the error code of the first stream whose wrap-up reports a failure, else -1 when a
  // stream sent no wrap-up, else 0 (each stream's wrap-up reports success: 0, or the engine's 10000).
  void run_at_end_for_each_database_script(const ctl_messagep& workorder, const std::vector<widtype>& ids,
                                           const upath_sql& target);
  // That value for the ids.
  int32_t database_errorcode(const std::vector<widtype>& ids) const;
  // The work order's run-at-end scripts (work order only).
  void run_at_end_script(const ctl_messagep& workorder);

  // The position in the list of the target handed out seqnum-th.
  int32_t position(int32_t list_size, int32_t seqnum) const;

 private:
  // Whether the targets at the two positions of the list name one server (without regard to
  // case); false when either position is outside the list.
  static bool same_server(const upath_sql_list& targets, int32_t a, int32_t b);
  // The instance scripts of the seqnum-th target when it begins (step -1) or ends (step 1) a run of
  // targets on one server.
  void run_instance_script(const ctl_messagep& workorder, const target_container& list, int32_t seqnum, int32_t step,
                           const stringlist& script, const stringlist& clauses);
  int run(const qkspawn::vartable& env, const stringlist& script, const stringlist& clauses);

  const qksql_config_flags& options_;
  const int32_t worktype_;
  const upath_sql& redirect_target_;
  const plugin_summary_accum& summaries_;
  std::function<bool()> cancel_;
};
