// The restore pipeline (restore_processing) and the restore sub-work order of one target
// (create_restore_wo).
#include <utility>

#include "base/debug.h"
#include "base/output.h"
#include "ctl/ctl_names.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/restore/restore_marks.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "text/functrace.h"
#include "xml/workorder.h"

namespace {

// Writes the debug lines around a step of the pipeline.
class pipeline_step {
 public:
  // Only the pointer is kept, so the name must outlive the step; the callers here pass string
  // literals.
  explicit pipeline_step(const char* name) : name_(name) {
    debug::printf("qksql_assist::body() starting %s()", name_);
  }
  // Runs on each way out of the enclosing scope, so a step that answers false still gets its
  // closing line. The inner braces in restore_processing put that line before the code that
  // follows the step.
  ~pipeline_step() { debug::printf("qksql_assist::body() %s() ends", name_); }
  // A copy would write a second closing line for the same step.
  pipeline_step(const pipeline_step&) = delete;
  pipeline_step& operator=(const pipeline_step&) = delete;

 private:
  const char* name_;
};

}  // namespace

// True means the restore tasks are to follow. False does not by itself mean failure: a finished
// restore to files also returns false, and the counters tell the two apart.
bool qksql_restore_assist::restore_processing(target_container& list) {
  functrace trace("qksql_assist::restore_processing");
  if (list.is_validate() || list.is_snapup()) return true;
  if (!validate_new_path(list)) return false;
  if (!is_sysdb_selection_valid(list)) return false;
  // Filled in by the redirect check below, then decides later whether database_status runs and
  // whether a discarded tail is warned of.
  bool redirected = false;
  if (!check_redirected_restore_target(redirected)) return false;
  if (!check_alternate_location()) return false;
  if (!check_standby_file_location(list.get_list())) return false;

  // Asked on both sides of the scripts: an earlier cancel keeps them from starting, and one that
  // arrives while they run stops the restore before any target is redirected or weeded.
  if (workorder_cancelled()) return false;
  run_at_start(workorder_message_);
  if (workorder_cancelled()) return false;

  // With 4 expanded targets, success sets the restored count to 4; a refusal leaves that count as
  // it was.
  if (redirected_restore_) {
    // The engine restores the files; no restore task runs either way.
    if (redirect_to_file(list.get_list())) snapview_targets_count_ = expanded_targets_count_;
    return false;
  }

  debug::printf("qksql_assist::body() starting file_weed_targets()");
  if (!file_weed_targets(list, redirected)) {
    debug::printf("qksql_assist::body() file_weed_targets() break");
    return false;
  }
  if (tail_log_backup_ && !online_weed_targets(list)) return false;
  debug::printf("qksql_assist::body() file_weed_targets() ends");

  const qksql_config_flags& o = *options_;
  const bool point_in_time = o.pitormark.equals(ustring("pointintime"));
  // Needs all three conditions, so an after-time given with a mark passes. Standing here, it
  // refuses the work order before any tail is backed up.
  if (!o.aftertime.isempty() && !o.pitormarkstr.isempty() && point_in_time) {
    output::msg(output::MSG_ERROR,
                "<11939>After date/time (aftertime) flag should be used only in combination with Mark name (markname) flag!");
    return false;
  }
  // Yields one value, so at most one of the two checks runs. Each marks the list before verifying,
  // so the list counts as a stop restore, for a mark as well as for a point in time, even when the
  // check refuses.
  const stop_check stop = restore_stop_check();
  if (stop == stop_check::point_in_time) {
    list.set_is_pit_recovery();
    pipeline_step step("verify_pit");
    if (!verify_pit(list)) return false;
  }
  if (stop == stop_check::mark) {
    list.set_is_pit_recovery();
    pipeline_step step("verify_mark");
    if (!verify_mark(list)) return false;
  }

  if (!redirected && (list.is_pit_recovery() || tail_log_backup_)) {
    pipeline_step step("database_status");
    if (!database_status()) return false;
  }

  // Every check that can refuse a database runs before its tail is backed up WITH NORECOVERY: the
  // chains are cut at the point or the mark first (a database whose point or mark lies in its tail
  // keeps its whole chain, the tail to follow).
  if (list.is_pit_recovery()) {
    bool weeded = false;
    {
      pipeline_step step("pit_weed_targets");
      const target_container databases(log_tail_targets_.get_list());
      weeded = pit_weed_targets(databases, list);
    }
    // Recounted before the answer is looked at, so the count matches the weeded list on a refusal
    // too: 9 expanded targets cut to 3 leave 3.
    expanded_targets_count_ = static_cast<uint64_t>(list.size());
    if (!weeded) return false;
    if (!tail_log_backup_) warn_of_discarded_tails(redirected);
  }

  // A cancel passes over the tail backup without an error of its own; the last return then turns
  // it into false.
  if (tail_log_backup_ && !workorder_cancelled()) {
    bool taken = false;
    {
      pipeline_step step("log_tail_backup");
      // The list can grow here: three targets become four when the tail i-3 of one database is
      // added to its chain, hence the recount below.
      taken = log_tail_backup(log_tail_targets_, list, false);
    }
    expanded_targets_count_ = static_cast<uint64_t>(list.size());
    // Nothing was restored, whatever the tail-log merge counted.
    if (!taken || (list.is_pit_recovery() && !tail_log_reaches_stop(list))) {
      snapview_targets_count_ = 0;
      return false;
    }
    expanded_targets_count_ = static_cast<uint64_t>(list.size());
  }

  // Failures in this block are reported and counted in skip_db_error_count_, but the restore goes
  // on. The secondaries get the start notice only if their recovery succeeded.
  if (alwayson() && availability_group_ && o.primary && !tail_log_backup_) {
    debug::printf("Starting recovery on secondary replicas.");
    if (!group_recovery(list)) {
      // After a cancel, a failed recovery is neither reported nor counted.
      if (!workorder_cancelled()) {
        output::msg(output::MSG_ERROR, "<19460>Starting recovery on secondary replicas FAILED.");
        ++skip_db_error_count_;
      }
    } else {
      debug::printf("Send qksql_scs_restore_started status to secondaries.");
      if (!group_send_start_restore(ustring())) {
        output::msg(output::MSG_ERROR, "<18757>Send qksql_scs_restore_started status to secondary FAILED.");
        ++skip_db_error_count_;
      }
    }
  }
  return !workorder_cancelled();
}

// False means this target gets no sub-work order. That is decided before the order or the message
// is touched, so both are unchanged then. The message may be null; its ids are then not set.
bool qksql_restore_assist::create_restore_wo(workorder& order, ctl_messagep& message, upath_sql& target,
                                             bool is_pit_recovery, const ustring& viewnum) {
  functrace trace("qksql_assist::create_restore_wo");
  if (is_pit_recovery || tail_log_backup_) {
    // Cuts SRV/db/i-1 down to SRV/db, the form the database list holds. The escaped image keeps a
    // "/" inside a name from being taken as a separator.
    const upath_sql database(target.escaped_image(false), 2, ustring("/"), false);
    int32_t at = 0;
    if (!log_tail_targets_.contains(database, at)) {
      debug::printf("Restore of database %s was skipped.", target.escaped_image_with_key(false).c_str());
      return false;
    }
  }
  // The server's backslash travels as its character reference.
  order.add_elem(target.escaped_image_with_key(true).replace_all("\\", "&#x5c;"));

  if (message) {
    (void)message->check_message_type(ctl_mtype::restore);
    message->set_pid(workorder_message_->get_pid());
    message->set_wid(workorder_message_->get_wid());
  }
  const ustring no_type;
  // The old flag is removed first, so that the order does not carry two labels.
  const auto replace_labelnum = [&](const ustring& value) {
    order.removeflag(ustring("labelnum"));
    order.add_agent_directive(ustring("labelnum"), value, 0, no_type);
  };
  ustring label = options_->labelnum;
  // Picks the view to read from. With label 5 selected and the tail stored in view 9, a target
  // marked for tail restore gets labelnum=9; one without that mark stays at 5, even in tail-log
  // mode.
  if ((is_pit_recovery || restore_marks::files_selected(target)) && tail_log_backup_ &&
      restore_marks::tail_log_restore(target)) {
    replace_labelnum(viewnum);
    label = viewnum;
  }
  // group_decoded_labelnum() is empty when there is no group, so a replica outside one keeps its
  // directive.
  if (!options_->primary && is_pit_recovery && !group_decoded_labelnum().isempty())
    replace_labelnum(options_->labelnum);
  note_destination(target, label);
  order.add_agent_directive(ustring("xmlunentitifyzelpaths"), ustring("true"), 0, no_type);
  order.add_agent_directive(ustring("to-stdout"), ustring("true"), 0, no_type);
  order.add_agent_directive(ustring("enable-filecache"), ustring("false"), 0, no_type);
  return true;
}

void qksql_restore_assist::run_at_start(const ctl_messagep& workorder) { script_hooks().run_at_start_script(workorder); }

void qksql_restore_assist::warn_of_discarded_tails(bool redirected) {
  // A new name, or another instance, replaces nothing.
  if (redirected || !options_->newdbname.isempty()) return;
  const bool point = options_->pitormark.equals(ustring("pointintime"));
  const ustring stop = point ? ustring("the point in time ") + options_->pitormarkstr
                             : ustring("the mark '") + options_->pitormarkstr + "'";
  for (const upath_sql& database : log_tail_targets_.get_list()) {
    bool exists = false;
    ustring state;
    // No warning if the state cannot be read, the database is absent, or it is not ONLINE.
    if (!destination_state(destination_of(database), exists, state) || !exists ||
        !state.equals_nocase(ustring("ONLINE")))
      continue;
    ustring key, label;
    ustring last;
    // Three outcomes: nothing could be looked up, a label without a log backup of this database,
    // or a key such as i-2 with label 7.
    if (!last_stored_log_backup(database, key, label))
      last = ustring("its last log backup");
    else if (key.isempty())
      last = ustring("its last backup (label ") + label + ", which holds no log backup of it)";
    else
      last = ustring("its last log backup (backup ") + key + " of label " + label + ", the newest the store holds)";
    output::msg(output::MSG_WARNING,
                "Database %s is restored over to %s without a tail-log backup: what was logged in it after %s is in "
                "no backup and is lost. Restore with logtail=true to back up its tail first.",
                database.image(ustring("/")).c_str(), stop.c_str(), last.c_str());
  }
}

// True with an empty key means the database is recorded but has no log backup. The label may
// already be set when false is returned, so use it only after true.
bool qksql_restore_assist::last_stored_log_backup(const upath_sql& database, ustring& key, ustring& label) {
  label = newest_backup_holding(database);
  if (label.isempty()) return false;
  qksql_metadata document;
  if (sqlmeta_load_from_snapup(document, label) != 0) return false;
  xml_messagep record;
  if (!document.root() || !document.find_database(database.element0(), database.element1(), record, false))
    return false;
  // The chain's records in order: its last log backup is the newest.
  key = ustring();
  for (const xml_messagep& backup : record->children)
    if (backup && backup->tag.equals_nocase(ustring("backup_data"))) {
      const upath_sql keyed(database.escaped_image(false) + "/" + backup->get_unescaped(ustring("name")), 3,
                            ustring("/"), false);
      // Each log backup overwrites the key, so f-0, i-1, d-2, i-3 ends with i-3; full and
      // differential backups are passed over.
      if (keyed.key_kind().equals_nocase(ustring("i"))) key = keyed.element2();
    }
  return true;
}

bool qksql_restore_assist::group_recovery(const target_container& list) {
  const qksql_availability_groupp held = group();
  // Without a group the answer is false, which restore_processing counts as a failed recovery.
  if (!held) return false;
  upath_sql_list targets = list.get_list();
  return held->recovery(targets, list.is_valid(*options_));
}

bool qksql_restore_assist::group_send_start_restore(const ustring& labelnum) {
  const qksql_availability_groupp held = group();
  return held ? held->send_start_restore_to_secondaries(labelnum) : false;
}

ustring qksql_restore_assist::group_decoded_labelnum() const {
  const qksql_availability_groupp held = group();
  return held && !options_->primary ? held->get_labelnum() : ustring();
}

// An empty pitormarkstr means no stop, whatever pitormark says. A secondary replica skips the
// point-in-time check but still verifies a mark.
qksql_restore_assist::stop_check qksql_restore_assist::restore_stop_check() const {
  const qksql_config_flags& o = *options_;
  if (o.pitormarkstr.isempty()) return stop_check::none;
  if (o.pitormark.equals(ustring("pointintime"))) return o.primary ? stop_check::point_in_time : stop_check::none;
  return o.pitormark.equals(ustring("markname")) ? stop_check::mark : stop_check::none;
}
