// The work-order driver's walk through its work order: the body and its steps, and the base's
// versions of the steps the backup, restore, availability-group and user-script code fill.
#include <utility>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/output.h"
#include "base/runstage.h"
#include "ctl/ctl_common.h"
#include "ctl/ctl_message.h"
#include "options/flag_secrets.h"
#include "options/flags.h"
#include "options/workorder_flags.h"
#include "platform/proccntl.h"
#include "sqlplugin/shell/qksql_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/shell/script_hooks.h"
#include "sqlplugin/shell/validate_flags.h"
#include "sqlplugin/sql/sql_settings.h"
#include "sqlplugin/tasks/qksql_availability_group.h"
#include "sqlplugin/tasks/qksql_task.h"
#include "sqlplugin/tasks/qksql_task_factory.h"
#include "sqlplugin/tasks/qksql_task_scheduler.h"
#include "sqlplugin/tasks/target_marks.h"
#include "sqlplugin/tasks/task_settings.h"
#include "text/format.h"
#include "text/functrace.h"
#include "text/stringlist.h"
#include "xml/workorder.h"

namespace {

// A recorded cancel or failure: every later step is left out.
bool driver_stopping() { return !runstage::stage_at_most(RSTAGE_RUNNING); }

// The driver's optional trace lines.
bool driver_tracing() { return ctl_tracing(0x8000); }

// Records the run status with its text; every later step that checks the run stage stops.
void post_run_status(int32_t code, const char* text) { RunStage::current().set_exit(code, text, false); }

// What a work order says twice, where which one would win is not said: a section given twice, or
// a flag for this plug-in given twice in one section with two values (a list flag, which takes each
// value, aside; a flag set in two sections is settled by their order). The reason naming the
// section or the flag; empty when it says everything once.
ustring said_twice(const xml_message& message, const uflags& options) {
  stringlist sections;
  for (const xml_messagep& child : message.children) {
    // A child whose tag names no section is passed over, so two such children under one tag do not
    // refuse the work order.
    if (!child || !workorder::section_type_of_name(child->tag).is_section()) continue;
    if (sections.contains(child->tag))
      return format_string("the section <%s> is given twice", child->tag.c_str());
    sections.push_back(child->tag);
    const int32_t type = workorder::section_type_of_name(child->tag).value;
    // Flags are looked for in these four kinds of section; a section of another kind is still
    // refused when given twice, but its children are not read.
    if (type != workorder::section_type::directives && type != workorder::section_type::free_form &&
        type != workorder::section_type::agent_directives && type != workorder::section_type::proxy_directives)
      continue;
    stringlist names, values;
    for (const xml_messagep& flag : child->children) {
      if (!flag || !flag->tag.equals(ustring("flag"))) continue;
      const ustring pidnum = flag->get_unescaped(ustring("pidnum"));
      // A flag that carries another program's number is left to that program. One without a number
      // counts as meant for this plug-in.
      if (!pidnum.isempty() && pidnum.toint() != WORKORDER_PIDNUM) continue;
      // Leading dashes are taken off, so "-x" and "--x" are compared as the same flag.
      ustring name = flag->get_unescaped(ustring("name"));
      while (name.first_char() == '-') name = name.substr(1, 0);
      // A flag named by a unique prefix is that flag.
      int32_t count = 0;
      // The count tells how many flags the name could mean. When a prefix fits several, the name
      // stays as written and is compared by its spelling alone.
      const baseflag* known = options.find_flag(name, &count);
      if (known && count == 1) {
        if (dynamic_cast<const listflag*>(known)) continue;
        // The full name replaces the prefix, so a flag given once by prefix and once in full meets
        // itself in the search below.
        name = known->name;
      }
      const ustring value = flag->get_unescaped(ustring("value"));
      // names and values run in parallel: entry i of one belongs to entry i of the other. The same
      // flag with the same value again is no contradiction. For example x=1, x=1 passes, while
      // x=1, x=2 ends here with a reason.
      for (int32_t i = 0; i < names.size(); ++i) {
        const ustring& earlier = values[static_cast<uint64_t>(i)];
        if (!names[static_cast<uint64_t>(i)].equals(name) || earlier.equals(value)) continue;
        // A secret's values are not shown.
        const bool secret = (known && flag_is_secret(known)) || flag_name_is_secret(name);
        return format_string("the flag %s is given twice in its section <%s>, as %s and as %s", name.c_str(),
                             child->tag.c_str(), secret ? "****" : earlier.c_str(), secret ? "****" : value.c_str());
      }
      names.push_back(name);
      values.push_back(value);
    }
  }
  return ustring();
}

}  // namespace

// A missing work order records a failed status and skips the steps. With a work order,
// end_of_work_order() runs whatever run_steps() returned, and exit() is reached on both paths, so
// a step that gives up has to return instead of leaving the process.
void qksql_assist::body() {
  debug::printf("===> %s", "qksql_assist::body");
  stringlist result1;
  stringlist result2;
  subworkorder_table table;
  bool is_snapup = false;
  if (!workorder_message_) {
    post_run_status(EXIT_SIGTERM, "Cannot process null workorder");
    output::msg(output::MSG_ERROR, "<6823>Cannot process null workorder");
  } else {
    // is_snapup, the two results and the table are filled by run_steps() and read by end_steps().
    // They stay false and empty when the steps stop before reaching them.
    if (run_steps(is_snapup, result1, result2, table)) end_steps(is_snapup, result1, result2, table);
    end_of_work_order();
  }
  exit();
  debug::printf("<=== %s", "qksql_assist::body");
}

// The return value is not success: true means that the end steps are due, even after a failed
// step, and false means that they are left out. Failure itself is told through the run stage and
// the counters. A new early return has to choose between the two by whether the end steps may
// still count and report the targets.
bool qksql_assist::run_steps(bool& is_snapup, stringlist& result1, stringlist& result2, subworkorder_table& table) {
  if (!parse_workorder()) return true;
  // The work order's flags are applied: the task machinery and the T-SQL statements (new name,
  // locations, point in time, recovery) read their settings from them.
  options_->export_task_settings(task_options());
  options_->export_sql_settings(sql_options());
  const int32_t worktype = get_worktype();
  // Set before the next early return, so that end_steps() learns the kind of work even when the
  // group or the metadata step stops the run.
  is_snapup = worktype == ctl_mtype::snapup;
  const bool is_validate = worktype == ctl_mtype::validate;
  // The order matters: the group must be known before the metadata step and the expansion run. The
  // two results read in opposite ways: init_alwayson() returns false to stop,
  // set_metadata_container() returns true to stop.
  if (driver_stopping() || !init_alwayson() || set_metadata_container(is_snapup)) return true;

  target_container list(expand_targets(workorder_message_), is_snapup, is_validate);
  // Must come before the incremental pass below and before create_wo(), which read the flags set
  // here.
  set_global_var(is_snapup);
  if (!list.is_valid(*options_)) {
    output::msg(output::MSG_ERROR, "<15760>No targets after expansion!");
    post_run_status(EXIT_TARGETLIST, "No targets after expansion!");
    return true;
  }
  // Counted before the checks that can still refuse the work, so the final summary has a total for
  // them. incremental_target_update() counts again once it has added its passes.
  expanded_targets_count_ = static_cast<uint64_t>(list.size());
  // A restore or validation whose flags are refused restored nothing: it ends as a refused restore
  // does, without the end steps that would count its targets restored.
  if (!validate_workorder_flags(*options_, alwayson())) return is_snapup;

  if (is_validate) {
    // The engine's answer goes into a copy, and the list takes it over when the validation
    // succeeds. A failed validation leaves the expanded list as it was.
    target_container verified(list);
    // A copy of the whole work order: its flags (the label number) go to the engine.
    if (!validate_backup(ctl_messagep(new ctl_message(workorder_message_->element()->clone(true))), verified)) {
      output::msg(output::MSG_ERROR, "<16259>Validating backup failed.");
      // The backup could not be read back: no target of it is verified.
      validation_failed_ = true;
      // The whole count is assigned, not added: no task has run yet at this point. With 4 expanded
      // targets the summary then shows 4 of 4 as cancelled or aborted.
      cancelled_or_aborted_targets_count_ = expanded_targets_count_;
      return true;
    }
    list.update_list(verified.get_list());
  }
  // False is not always a failure: it also comes back when another replica has made the backup,
  // and then no task is built here while the end steps still run.
  if (!set_avgroup(list)) return true;
  // A restore that could not be prepared ends without the end steps.
  if (!restore_processing(list)) return false;
  // Placed after set_avgroup(), which may replace the targets in the list: the added passes are
  // made from the targets this replica really works on.
  if (incremental_after_full_ && !incremental_target_update(list)) return true;

  // A validation has done its work in validate_backup() above, so it builds no database tasks.
  if (!is_validate) {
    if (!task_scheduler_process(list, result1, result2, table)) {
      debug::printf("task_scheduler_process failed.");
      return true;
    }
    // A first pass over the list may leave databases to bring online. If this step marks the list,
    // the mark is taken off again and the same list goes through the scheduler a second time, with
    // the results and the table of the first pass carried on.
    online_recovery(list);
    if (list.online_recovery()) {
      list.set_online_recovery(false);
      if (!task_scheduler_process(list, result1, result2, table)) {
        debug::printf("task_scheduler_process after online recovery failed.");
        return true;
      }
    }
  }
  // Reached by restores and validations alone. A recorded failure skips the waits, so this driver
  // does not sit waiting for replicas after its own work has stopped.
  if (!driver_stopping() && !is_snapup && alwayson()) replica_recovery_waits();
  return true;
}

// Runs after the tasks, in a fixed order: the snapview step, the script for each database, then
// the summary to the primary, which goes last so that it is built from the counters as those steps
// left them.
void qksql_assist::end_steps(bool is_snapup, stringlist& result1, stringlist& result2,
                             const subworkorder_table& table) {
  create_snapview(is_snapup, result1, result2);
  if (!options_->run_at_end_for_each_database.isempty()) {
    // add_streams() adds a row for each database task that got streams. Rows are not merged by
    // target, so a database that went through both scheduler passes has one row, and one script
    // run, for each.
    for (const subworkorder_entry& entry : table) {
      if (entry.ids.empty() || entry.target.isempty()) continue;
      run_at_end_for_each_database(workorder_message_, entry.ids, entry.target);
    }
  }
  if (!options_->primary && group()) send_final_summary_to_primary_replica(final_summary());
}

// Fills the target, exclude and include lists from the work order. Contradictions are looked for
// first, so a refused work order leaves the three lists untouched. False comes back for a missing
// element, a contradiction or a parse error.
bool qksql_assist::parse_workorder() {
  functrace trace("qksql_assist::parse_workorder");
  const xml_messagep element = workorder_message_->element();
  if (element) {
    const ustring twice = said_twice(*element, *options_);
    if (!twice.isempty()) {
      output::msg(output::MSG_ERROR, "The work order is refused: %s, and which one holds would not be said.",
                  twice.c_str());
      return false;
    }
    workorder order(element);
    target_list_.clear();
    exclude_list_.clear();
    include_list_.clear();
    // Both tests are needed: the lists may be read with result 0 while the work order has still
    // noted a parse failure.
    if (order.get_lists(target_list_, exclude_list_, include_list_, nullptr) == 0 && !order.parse_failed()) return true;
  }
  output::msg(output::MSG_ERROR, "Error found in workorder");
  return false;
}

// A restore with the validate flag counts as a validation; other types come back as the message
// gives them, and a missing work order gives 0. Since the answer depends on the options, it may be
// relied on once the work order's flags have been applied.
int32_t qksql_assist::get_worktype() const {
  if (!workorder_message_) return 0;
  const int32_t type = workorder_message_->get_type();
  return type == ctl_mtype::restore && options_->validate ? static_cast<int32_t>(ctl_mtype::validate) : type;
}

// Turns a sequence number counted from 1 into an index counted from 0. A backup walks the list
// from its end, the other kinds from its start. With 5 entries, number 1 gives index 4 for a
// backup and 0 for a restore; number 5 gives 0 and 4.
int32_t qksql_assist::index2target(int32_t worktype, int32_t list_size, int32_t seqnum) {
  return worktype == ctl_mtype::snapup ? list_size - seqnum : seqnum - 1;
}

// A redirect target, when there is one, takes the place of the target passed in, so the answer may
// name a server the caller's target does not.
ustring qksql_assist::retrieve_instance(const upath_sql& target, bool instance_only) const {
  const upath_sql& from = redirect_target_.isempty() ? target : redirect_target_;
  return instance_only ? from.instance_name() : from.servername();
}

// Derives the flags that later steps read from the options. Each is assigned afresh, and the kind
// of work gates three of them: a backup gets no tail-log backup, a restore no incremental or
// cumulative pass.
void qksql_assist::set_global_var(bool is_snapup) {
  redirected_restore_ = options_->redirecttofile || options_->restore_destination == 2;
  tail_log_backup_ = !is_snapup && options_->logtail;
  // Takes effect when the level asked for is full, in any letter case, and an incremental is
  // forced as well. With another level the extra passes are not added.
  incremental_after_full_ = is_snapup && options_->brtype.equals_nocase(ustring("full")) && options_->forceincremental;
  cumulative_ = is_snapup && options_->usecumulativebackup;
}

// Adds to the list a second entry for each target, marked as its incremental pass, and counts the
// targets again.
bool qksql_assist::incremental_target_update(target_container& list) {
  functrace trace("qksql_assist::incremental_target_update");
  const upath_sql_list targets = list.get_list();
  upath_sql_list passes;
  passes.reserve(targets.size());
  // Gathered from last to first: targets A, B give the passes B, A. Backups take the list from its
  // end, so the order of the passes decides which database comes first.
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
    // A new path is built from the target's escaped image, so the mark is set on the new entry and
    // the full backup's own entry stays unmarked.
    upath_sql database(it->escaped_image(true), 2, ustring("/"), false);
    target_marks::set_incremental_pass(database, true);
    if (alwayson()) database.set_servername(it->server_name);
    passes.push_back(database);
  }
  list.add(passes);
  expanded_targets_count_ = static_cast<uint64_t>(list.size());
  return list.is_valid();
}

// One pass of a list through the scheduler: build the tasks, run them, take over their outcome.
// The run stage is looked at after each part, and false means that nothing more should be run.
bool qksql_assist::task_scheduler_process(target_container& list, stringlist& result1, stringlist& result2,
                                          subworkorder_table& table) {
  functrace trace("qksql_assist::task_scheduler_process");
  const qksql_task_schedulerp held = held_scheduler();
  if (!held) return false;
  // A terminate that came before the scheduler was held has recorded its status: stop here.
  if (driver_stopping()) return false;
  create_wo(list, result1, result2, table);
  // A stop recorded while the tasks were being built leaves them in the scheduler without running
  // them.
  if (driver_stopping()) return false;
  held->run();
  cancelled_or_aborted_targets_count_ += static_cast<uint64_t>(held->get_aborted());
  // Comes before the stop check, so databases that were backed up are noted even when another
  // task's failure ends the run.
  tasks_ran(held);
  if (driver_stopping()) return false;
  if (driver_tracing()) debug::printf("qksql_assist::body() Done with sub-workorder invocation");
  return true;
}

// Turns each target into a database task: a copy of the work order is filled by the builder for
// the kind of work, merged into a copy of the message and handed to the scheduler with the target.
// The tasks are inserted here and run later by task_scheduler_process().
void qksql_assist::create_wo(target_container& list, stringlist& result1, stringlist& result2,
                             subworkorder_table& table) {
  functrace trace("qksql_assist::create_wo");
  // These two live for the whole call, so what the backup builder puts in them for one target is
  // seen when it builds the next.
  upath_sql_list skip;
  stringlist exclusions;
  const target_container targets(list);
  const upath_sql_list entries = targets.get_list();
  const widtype wid = workorder_message_->get_wid();
  const int32_t worktype = get_worktype();
  // One template message serves all the targets. The builders get it by reference and may clear
  // it, as the base's versions do, which is why it is tested again before each use below.
  ctl_messagep message(new ctl_message(worktype));
  const qksql_task_schedulerp held = held_scheduler();
  if (!held) return;
  if (cumulative_) cumulative_backup_begin();

  for (int32_t seqnum = 1; seqnum <= list.size(); ++seqnum) {
    // Building many tasks can take long, so a secondary replica reports to the primary at targets
    // 30, 60, 90 and so on.
    if (!options_->primary && alwayson() && availability_group_ && seqnum % 30 == 0)
      send_in_progress_to_primary_replica();
    // The stage is checked again between the steps of the loop, because a script or a builder may
    // record a failure, and the next step must not start after it.
    if (driver_stopping()) break;
    // Each target gets its own copy with an empty target list, so what the builder adds stays out
    // of the original, which the scripts and later targets still use.
    workorder order(workorder_message_->element()->clone(true));
    order.clear_targetlist();
    const int32_t index = index2target(worktype, static_cast<int32_t>(entries.size()), seqnum);
    // Guards the subscript below: a sequence number that falls outside the entries is skipped.
    if (index < 0 || index >= static_cast<int32_t>(entries.size())) continue;
    // The builders may complete the target (its metadata, its marks): the task gets it so.
    upath_sql target = entries[static_cast<size_t>(index)];
    if (target.isempty() || target.kind() != upath_base::KIND_SQL) {
      debug::printf("Skip not sql type or is empty target.");
      continue;
    }
    // The script gets the whole list and the position in it, not just the one target. It runs
    // before the builder, so a failure it records stops this target before any task is made.
    run_before_instance(workorder_message_, targets, seqnum);
    if (driver_stopping()) break;
    const ustring path = target.image(ustring("/"));
    output::msg(output::MSG_INFO, "<7065>Working on target '%s'", path.c_str());
    if (message) {
      if (options_->clearsessionticket) message->set_ticket(ustring());
      if (driver_stopping()) break;
      bool built = false;
      if (worktype == ctl_mtype::snapup) {
        built = create_snapup_wo(order, message, target, skip, result1, result2, exclusions, seqnum);
      } else {
        built = create_restore_wo(order, message, target, targets.is_pit_recovery(), targets.viewnum());
        if (built && driver_tracing())
          debug::printf("Generated key '%s' for workorder", message ? message->getkey().c_str() : "");
      }
      if (!built) continue;
      // Each database task gets a message of its own: the template is filled again for the next
      // target.
      const xml_messagep merged = message ? order.merge_into_message(message->element()->clone(true)) : xml_messagep();
      if (merged) {
        output::msg(output::MSG_INFO, "Creating a database task for '%s' (hcount %lu)", path.c_str(),
                    static_cast<unsigned long>(proccntl::handle_count()));
        if (driver_stopping()) break;
        // The database's streams are the scheduler's sub-work orders: the wrap-ups come back
        // under their numbers, which the end-of-database scripts look up.
        std::vector<int32_t> streams;
        held->insert_database_task(ctl_messagep(new ctl_message(merged)), target, availability_group_, &streams);
        add_streams(table, target, wid, streams);
      } else if (driver_tracing()) {
        debug::printf("qksql_assist::body() Cannot create workorder for target '%s'", path.c_str());
      }
    }
    if (driver_stopping()) break;
    run_after_instance(workorder_message_, targets, seqnum);
  }
}

// Builds the element sent to the primary replica. Numbers go in as decimal text, the 64-bit
// counters through the platform's %I64u.
xml_messagep qksql_assist::final_summary() const {
  xml_messagep summary(new xml_message(ustring("final_summary")));
  summary->set(ustring("expanded_targets_count"), format_string("%I64u", expanded_targets_count_));
  summary->set(ustring("cancelled_or_aborted_targets_count"),
               format_string("%I64u", cancelled_or_aborted_targets_count_));
  summary->set(ustring("snapview_targets_count"), format_string("%I64u", snapview_targets_count_));
  summary->set(ustring("skip_db_error_count"), format_string("%d", skip_db_error_count_));
  summary->set(ustring("restore_metadata_exitcode"), format_string("%d", restore_metadata_exitcode_));
  // The databases backed up here, with their levels: the primary's final summary names them.
  if (!backed_up_.empty()) {
    const std::vector<xml_messagep> extra = summary_extra();
    // summary_extra() puts the backed-up element first when there is one. That one alone is taken,
    // so restored databases and those left restoring are not part of what the primary receives.
    if (!extra.empty() && extra.front()->tag.equals(ustring("backedup"))) summary->add_child(extra.front());
  }
  return summary;
}

// Collects up to three elements, each left out when it would be empty: the backed-up databases
// first, then the restored ones, then those left restoring. final_summary() relies on the first
// place, so new elements belong after it.
std::vector<xml_messagep> qksql_assist::summary_extra() const {
  std::vector<xml_messagep> extra;
  // A backup another replica made: the databases and levels its final summary names.
  if (backed_up_.empty()) {
    const qksql_availability_groupp held = group();
    const xml_messagep replica = held && held->backup_on_secondary() ? held->secondary_summary() : xml_messagep();
    // The other replica's element is passed on as it came, with the names and levels that replica
    // wrote.
    if (const xml_messagep backed_up = replica ? replica->find_child(ustring("backedup")) : xml_messagep())
      extra.push_back(backed_up);
  }
  if (!backed_up_.empty()) {
    xml_messagep element(new xml_message(ustring("backedup")));
    for (const database_level& d : backed_up_) {
      xml_messagep database(new xml_message(ustring("database")));
      database->set(ustring("name"), d.name);
      database->set(ustring("level"), d.level);
      // Tells why a level differs from the one asked for. If incremental was asked and full was
      // made, the database gets level "full", asked "incremental" and the noted reason. When the
      // level made is the level asked, nothing is added, even if a change was noted for that name.
      // The first fitting note wins.
      for (const database_level& change : level_changes_) {
        if (!change.name.equals_nocase(d.name) || d.level.equals_nocase(options_->brtype)) continue;
        database->set(ustring("asked"), options_->brtype.lower());
        database->set(ustring("why"), change.why);
        break;
      }
      element->add_child(database);
    }
    extra.push_back(element);
  }
  // Serves both lists of outcomes. With left set, the database carries its failure, if it has one,
  // in place of how it was restored.
  const auto list = [&extra](const char* tag, const std::vector<database_outcome>& outcomes, bool left) {
    if (outcomes.empty()) return;
    xml_messagep element(new xml_message(ustring(tag)));
    for (const database_outcome& o : outcomes) {
      xml_messagep database(new xml_message(ustring("database")));
      database->set(ustring("name"), o.name);
      if (!left) database->set(ustring("how"), o.how);
      // Label and last log sequence number describe a backup, so they are written together with it
      // and left out when no backup is named.
      if (!o.backup.isempty()) {
        database->set(ustring("label"), o.label);
        database->set(ustring("backup"), o.backup);
        if (!o.lsn.isempty()) database->set(ustring("last_lsn"), o.lsn);
      }
      if (left && !o.failure.isempty()) database->set(ustring("failure"), o.failure);
      element->add_child(database);
    }
    extra.push_back(element);
  };
  list("restored", restored_, false);
  list("restoring", left_restoring_, true);
  return extra;
}

// Keeps the first outcome for a database, compared without letter case; a later one for the same
// name is dropped, and with it any other failure text.
void qksql_assist::note_left_restoring(const database_outcome& outcome) {
  for (const database_outcome& known : left_restoring_)
    if (known.name.equals_nocase(outcome.name)) return;
  left_restoring_.push_back(outcome);
}

int32_t qksql_assist::next_subworkorder_number() { return ++subworkorders_; }

int32_t qksql_assist::status_wrapup_summary_count() { return summaries_.count(); }

// Hands out the scheduler as it is, which may be null before the first held_scheduler() or after
// release_scheduler(). Callers must test it.
qksql_task_schedulerp qksql_assist::scheduler() const {
  std::lock_guard<std::mutex> hold(scheduler_lock_);
  return scheduler_;
}

// Makes the scheduler on first need and then returns the same one, so the tasks create_wo()
// inserts are those that task_scheduler_process() runs. The test and the creation share one lock,
// so two callers cannot each make one. Without a task factory it returns null and holds nothing.
qksql_task_schedulerp qksql_assist::held_scheduler() {
  std::lock_guard<std::mutex> hold(scheduler_lock_);
  if (!scheduler_) {
    qksql_task_factory* factory = qksql_task_factory::installed();
    if (!factory) {
      output::msg(output::MSG_ERROR, "No database task can be made: this program installed no task factory.");
      return qksql_task_schedulerp();
    }
    scheduler_ = new qksql_task_scheduler(this, table_, *factory);
  }
  return scheduler_;
}

void qksql_assist::release_scheduler() {
  // Declared before the lock guard, so it is destroyed after it: locals go in reverse order. If
  // the last reference ended under the lock, a destructor that asked for the scheduler would block
  // on the same mutex.
  qksql_task_schedulerp released;  // let go outside the lock
  std::lock_guard<std::mutex> hold(scheduler_lock_);
  released = scheduler_;
  scheduler_.clear();
}

// ---- The base's workflow steps: a driver without them.

upath_sql_list qksql_assist::expand_targets(const ctl_messagep&) { return upath_sql_list(); }

// True lets run_steps() go on to the tasks.
bool qksql_assist::restore_processing(target_container&) { return true; }

// A cleared message and false mean that no task is made for the target. The cleared message also
// keeps create_wo() from calling a builder for the targets that follow.
bool qksql_assist::create_restore_wo(workorder&, ctl_messagep& message, upath_sql&, bool, const ustring&) {
  message.clear();
  return false;
}

bool qksql_assist::create_snapup_wo(workorder&, ctl_messagep& message, upath_sql&, upath_sql_list&, stringlist&,
                                    stringlist&, stringlist&, int32_t) {
  message.clear();
  return false;
}

// False means go on; an override that returns true ends the run before the targets are expanded.
bool qksql_assist::set_metadata_container(bool) { return false; }

// A driver that does not override this fails its validations, so a backup is not reported as
// verified when nothing read it.
bool qksql_assist::validate_backup(const ctl_messagep&, target_container&) { return false; }

void qksql_assist::cumulative_backup_begin() {}

void qksql_assist::online_recovery(target_container&) {}

void qksql_assist::create_snapview(bool, stringlist&, stringlist&) {}

namespace {

// A database as the user names it: its server, "/" and its name, as they are.
ustring shown_database(const upath_sql& target) { return target.element0() + "/" + target.element1(); }

}  // namespace

// The level stays empty, since summary_extra() looks the note up by name. The name must be formed
// just as tasks_ran() forms it, or the note finds no database.
void qksql_assist::note_level_changed(const upath_sql& target, const ustring& why) {
  level_changes_.push_back(database_level{shown_database(target), ustring(), why});
}

// Notes the databases a backup finished, with the level each was really made at. Other kinds of
// work and tasks that did not complete leave no entry.
void qksql_assist::tasks_ran(const qksql_task_schedulerp& ran) {
  if (!ran || get_worktype() != ctl_mtype::snapup) return;
  for (const qksql_database_task_containerp& container : ran->get_containers())
    for (const qksql_task_basep& task : container->get_subtasks()) {
      if (task->get_status() != task_status::COMPLETED) continue;
      const upath_sql& target = task->target();
      // The level is read from the target's key kind, not from the options, as it may differ from
      // the level asked for. A kind other than these three gives no level, and the database is not
      // noted.
      const ustring kind = target.key_kind();
      const char* level = kind.equals_nocase(ustring("f"))   ? "full"
                          : kind.equals_nocase(ustring("d")) ? "differential"
                          : kind.equals_nocase(ustring("i")) ? "incremental"
                                                             : nullptr;
      if (level) backed_up_.push_back(database_level{shown_database(target), ustring(level), ustring()});
    }
}

void qksql_assist::end_of_work_order() {}


// Made anew for each script, so the hooks see the work type and redirect target as they stand
// then. The cancel callback holds this driver's pointer, so the hooks must not outlive it.
qksql_script_hooks qksql_assist::script_hooks() const {
  qksql_script_hooks hooks(*options_, get_worktype(), redirect_target_, summaries_);
  hooks.set_cancel([this] { return terminated_.load(std::memory_order_acquire); });
  return hooks;
}

void qksql_assist::run_before_instance(const ctl_messagep& workorder, const target_container& list, int32_t seqnum) {
  script_hooks().run_before_instance_script(workorder, list, seqnum);
}

void qksql_assist::run_after_instance(const ctl_messagep& workorder, const target_container& list, int32_t seqnum) {
  script_hooks().run_after_instance_script(workorder, list, seqnum);
}

void qksql_assist::run_at_end_for_each_database(const ctl_messagep& workorder, const std::vector<widtype>& ids,
                                                const upath_sql& target) {
  script_hooks().run_at_end_for_each_database_script(workorder, ids, target);
}

void qksql_assist::run_at_end(const ctl_messagep& workorder) { script_hooks().run_at_end_script(workorder); }

// Records which sub-work orders belong to a database: streams 3 and 4 give the ids subwid(wid, 3)
// and subwid(wid, 4) in one row. A task without streams gets no row, and so no end-of-database
// script.
void qksql_assist::add_streams(subworkorder_table& table, const upath_sql& target, const widtype& wid,
                               const std::vector<int32_t>& streams) {
  if (streams.empty()) return;
  subworkorder_entry entry{target, {}};
  for (const int32_t number : streams) entry.ids.push_back(subwid(wid, number));
  table.push_back(std::move(entry));
}
