// A restore never leaves a database worse than it found it: a database whose tail was backed up
// WITH NORECOVERY and over which nothing is then restored comes back online; once a backup was
// restored over it, it is never brought online at that older state. What each statement did
// decides what a database holds, as the server answered it: a RESTORE the server refused before it
// touched the database left it as it was (and a database another connection restores is none of
// this run's), one that failed after it began to write over the database left it holding no whole
// backup. However the work order ends, the user log and the final summary name each database whose
// RESTORE completed (replaced, or made under a new name) and each left RESTORING, with the backup
// it holds and what failed, and where the log tail taken before it is. Names are shown as they are.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/output.h"
#include "ctl/ctl_names.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/restore/restore_checks_support.h"
#include "sqlplugin/restore/restore_marks.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/sql/sql_backup_set.h"
#include "sqlplugin/sql/sqlcommand.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "sqlplugin/tasks/qksql_task_scheduler.h"
#include "text/functrace.h"
#include "text/stringlist.h"

namespace {

// The database of a target: its server and database, no key.
upath_sql keyless_database(const upath_sql& target) {
  return upath_sql(target.escaped_image(false), 2, ustring("/"), false);
}

bool state_is_restoring(const ustring& state) { return state.equals_nocase(ustring("RESTORING")); }

// A database or backup as the user names it: its server and database (and key) as they are.
ustring shown(const upath_sql& path) { return path.image(ustring("/")); }

// The number of the first message of a statement's failure as SQL Server gave it ("Msg N, ..."); 0
// when it holds none.
int32_t first_message(const ustring& failure) {
  const std::string text = failure.to_std();
  if (text.rfind("Msg ", 0) != 0) return 0;
  return static_cast<int32_t>(std::strtol(text.c_str() + 4, nullptr, 10));
}

// SQL Server checks a RESTORE against the database, the backup set and the options before it
// writes anything: these are the refusals of those checks (the database missing, offline, a
// snapshot, in a group, in use by another connection, of another family, its tail not backed up,
// not ready for a log or differential, the chain's LSNs, the files' places and names, the devices,
// the options, a statement it does not take).
constexpr int32_t kRefusedBeforeWriting[] = {911,  927,  942,  1834,  3002,  3013,  3101,  3104, 3108, 3117,
                                             3132, 3136, 3147, 3153,  3154,  3159,  3168,  3201, 3234, 4305,
                                             4326, 4330, 5133, 59001, 59002, 59003, 59004, 59020};
// What a failed RESTORE did to its database: nothing (the server refused it before it wrote, or it
// never reached the server), or it may have written over it (every other failure: a full disk, a
// damaged or cut stream, an abort, a failure without a message).
bool refused_before_writing(const ustring& failure) {
  const int32_t number = first_message(failure);
  if (number == 0) return failure.to_std().rfind("no connection to SQL Server", 0) == 0;
  for (const int32_t refused : kRefusedBeforeWriting)
    if (number == refused) return true;
  return false;
}

// The refusals that say the database is not in the restoring state this run's statements left it
// in: another connection restores it, or has restored or recovered it since.
bool not_as_left(const ustring& failure) {
  const int32_t number = first_message(failure);
  return number == 3101 || number == 3117;
}

// Why SQL Server left a database restoring after a RESTORE that succeeded, in its own words: the
// messages of the statement that say so (a stop its log backup does not reach: "... The database is
// being left in the restoring state ..."); empty when none does.
ustring why_left_restoring(const stringlist& messages) {
  stringlist why;
  for (const ustring& message : messages)
    if (message.lower().contains(ustring("restoring state"))) why.push_back(message);
  return why.join(' ');
}

}  // namespace

bool qksql_restore_assist::bring_back_online(const upath_sql& database) {
  functrace trace("qksql_restore_assist::bring_back_online");
  const ustring image = shown(database);
  const ustring name = database.element1();
  const std::unique_ptr<sqlconnect> connection = restore_checks::connect(*options_, database.servername());
  ustring state;
  if (!connection->is_connected() || !connection->database_exists(name, state)) {
    output::msg(output::MSG_ERROR,
                "Database %s could not be brought back online after its tail-log backup: SQL Server could not be "
                "asked for its state. It may be left in the RESTORING state.",
                image.c_str());
    note_left_restoring(database_outcome{image, ustring(), ustring(), ustring(), ustring(),
                                         ustring("its state could not be read after its tail-log backup")});
    return false;
  }
  // A tail-log backup that failed never left it restoring.
  if (!state_is_restoring(state)) return true;
  const ustring batch = sql_recovery_batch(name);
  bool online = !batch.isempty() && connection->execute(batch);
  const stringlist failure = connection->last_error();
  online = online && connection->database_exists(name, state) && !state_is_restoring(state);
  if (online) {
    output::msg(output::MSG_ERROR,
                "Database %s was brought back online with RESTORE DATABASE WITH RECOVERY after its tail-log backup: "
                "the restore it was taken for did not complete.%s",
                image.c_str(), tail_clause(database).c_str());
    return true;
  }
  output::msg(output::MSG_ERROR,
              "Database %s is left in the RESTORING state after its tail-log backup: RESTORE DATABASE WITH RECOVERY "
              "failed (%s). Restore it again from the backup view that holds its tail, or recover it.%s",
              image.c_str(), failure.isempty() ? "no message" : failure.join(' ').c_str(),
              tail_clause(database).c_str());
  note_left_restoring(database_outcome{image, ustring(), ustring(), ustring(), ustring(),
                                       ustring("RESTORE DATABASE WITH RECOVERY failed after its tail-log backup")});
  return false;
}

void qksql_restore_assist::settle_tail(const upath_sql& database) {
  if (!target_container::contains(tail_logged_, database)) return;
  upath_sql_list pending;
  for (const upath_sql& d : tail_logged_)
    if (!d.escaped_image(false).equals_nocase(database.escaped_image(false))) pending.push_back(d);
  tail_logged_ = pending;
  bring_back_online(database);
}

bool qksql_restore_assist::tail_log_reaches_stop(target_container& restore_targets) {
  functrace trace("qksql_restore_assist::tail_log_reaches_stop");
  const bool point_mode = options_->pitormark.equals(ustring("pointintime"));
  const ustring& stop = options_->pitormarkstr;
  int64_t point = 0, after = 0;
  if (point_mode ? !Time2Seconds(stop, point)
                 : !options_->aftertime.isempty() && !Time2Seconds(options_->aftertime, after))
    return false;
  upath_sql_list restores = restore_targets.get_list();
  upath_sql_list databases;
  stringlist refused;
  for (const upath_sql& database : log_tail_targets_.get_list()) {
    const ustring image = database.escaped_image(false);
    if (!restore_marks::tail_log_restore(database)) {
      databases.push_back(database);
      continue;
    }
    // The tail: the database's newest log backup in the list, the one the tail-log backup added.
    const upath_sql* tail = nullptr;
    for (const upath_sql& r : restores)
      if (r.escaped_image(false).equals_nocase(image) && restore_marks::tail_log_restore(r) &&
          (!tail || r.key_number() > tail->key_number()))
        tail = &r;
    if (!tail) {
      // Its tail was not taken: the tail-log step has dropped its restores with its reason.
      databases.push_back(database);
      continue;
    }
    ustring time_text, lsn;
    stringlist names, times;
    const bool read = restore_taillog_metadata().get_backup_data(*tail, tail->element2(), time_text, names, times, lsn);
    const int64_t tail_time = restore_checks::seconds_value(time_text);
    bool reached = false;
    if (read && point_mode) {
      reached = tail_time > point;
    } else if (read && names.contains(stop)) {
      reached = after < 1;
      for (int32_t m = 0; m < names.size() && m < times.size() && !reached; ++m)
        reached = names[m].equals(stop) && after < restore_checks::seconds_value(times[m]);
    }
    if (reached) {
      databases.push_back(database);
      continue;
    }
    if (!read) {
      output::msg(output::MSG_ERROR, "<11966>Skipping database %s. Error in reading sqlmetadata.",
                  shown(*tail).c_str());
    } else if (point_mode) {
      output::msg(output::MSG_ERROR,
                  "The tail-log backup %s does not reach the point in time %s: it began at %s. Database %s is not "
                  "restored.",
                  shown(*tail).c_str(), stop.c_str(), date_to_ustring(tail_time, false).c_str(),
                  shown(database).c_str());
    } else {
      output::msg(output::MSG_ERROR, "The tail-log backup %s does not hold the mark '%s'. Database %s is not restored.",
                  shown(*tail).c_str(), stop.c_str(), shown(database).c_str());
    }
    refused.push_back(image);
    ++cancelled_or_aborted_targets_count_;
    settle_tail(database);
  }
  if (refused.isempty()) return true;
  restores = restore_checks::without_excluded(restores, refused);
  if (!restore_targets.update_list(restores)) return false;
  log_tail_targets_.update_list(databases);
  return true;
}

upath_sql qksql_restore_assist::destination_of(const upath_sql& target) const {
  const ustring name = options_->newdbname.isempty() ? target.element1() : options_->newdbname;
  return upath_sql(retrieve_instance(target, false) + "/" + upath_sql::escape_database(name), 2, ustring("/"), false);
}

bool qksql_restore_assist::destination_state(const upath_sql& destination, bool& exists, ustring& state) {
  const std::unique_ptr<sqlconnect> connection = restore_checks::connect(*options_, destination.servername());
  if (!connection->is_connected()) return false;
  state = ustring();
  exists = connection->database_exists(destination.element1(), state);
  return true;
}

void qksql_restore_assist::note_destination(const upath_sql& target, const ustring& label) {
  step_labels_[target.escaped_image_with_key(false).upper().to_std()] = label;
  const upath_sql destination = destination_of(target);
  const std::string key = destination.escaped_image(false).upper().to_std();
  if (existed_before_.count(key)) return;
  bool exists = false;
  ustring state;
  // Unknown (no server to ask): a new name is a database made, the original one replaced.
  if (!destination_state(destination, exists, state)) exists = options_->newdbname.isempty();
  existed_before_[key] = exists;
}

void qksql_restore_assist::tasks_ran(const qksql_task_schedulerp& ran) {
  if (!ran || get_worktype() != ctl_mtype::restore) return;
  for (const qksql_database_task_containerp& container : ran->get_containers())
    for (const qksql_task_basep& task : container->get_subtasks()) {
      restore_step step;
      step.target = task->target();
      step.status = task->get_status();
      step.outcome = task->get_statement_outcome();
      step.failure = task->get_statement_failure();
      step.messages = task->get_statement_messages();
      const auto label = step_labels_.find(step.target.escaped_image_with_key(false).upper().to_std());
      step.label = label != step_labels_.end() ? label->second : options_->labelnum;
      restore_steps_.push_back(step);
    }
}

ustring qksql_restore_assist::backup_lsn(const upath_sql& target) {
  // A record of the restored backup's document, else of the tail-log merge's: its own set's last
  // LSN (a record stored before sets were kept gives a log backup's own, and none of a full's or
  // differential's).
  for (qksql_metadata* document : {&restore_metadata(), &restore_taillog_metadata()}) {
    sql_backup_set set;
    bool own = false;
    if (document->root() && document->backup_set_of(target, target.element2(), set, own)) return set.last_lsn;
  }
  return ustring();
}

const qksql_restore_assist::tail_record* qksql_restore_assist::tail_of(const upath_sql& database) const {
  const auto it = tails_.find(keyless_database(database).escaped_image(false).upper().to_std());
  return it == tails_.end() ? nullptr : &it->second;
}

void qksql_restore_assist::ask_store_for_tails(bool merged) {
  for (auto& [key, tail] : tails_) {
    if (!tail.merged || tail.asked) continue;
    if (!workorder_cancelled()) {
      tail.view = stored_tail_view(tail.backup, tail.chain_label);
      tail.asked = !workorder_cancelled();
    }
    if (!tail.asked && merged) tail.view = merge_reported_view();
  }
}

ustring qksql_restore_assist::tail_clause(const upath_sql& database) const {
  const tail_record* tail = tail_of(database);
  if (!tail) return ustring();
  const ustring key = tail->backup.element2();
  if (!tail->view.isempty()) return ustring(" Its log tail is backup ") + key + " of label " + tail->view + ".";
  if (!tail->merged) return ustring(" Its log tail, backup ") + key + ", was merged into no backup view.";
  if (tail->asked) return ustring(" Its log tail, backup ") + key + ", is in no backup the store shows.";
  return ustring(" The store could not be asked which backup holds its log tail, backup ") + key +
         ": the run was cancelled.";
}

void qksql_restore_assist::end_of_work_order() {
  functrace trace("qksql_restore_assist::end_of_work_order");
  if (get_worktype() != ctl_mtype::restore || redirected_restore_) return;
  // The agent's cancel, SIGTERM, the agent gone.
  const bool cancelled = workorder_cancelled();
  const char* ending = cancelled ? "cancelled" : "failed";
  // The databases in the order their restores ran, each with its steps.
  struct database_steps {
    upath_sql source, destination;
    std::vector<const restore_step*> steps;
  };
  std::vector<database_steps> databases;
  for (const restore_step& step : restore_steps_) {
    const upath_sql destination = destination_of(step.target);
    database_steps* into = nullptr;
    for (database_steps& d : databases)
      if (d.destination.escaped_image(false).equals_nocase(destination.escaped_image(false))) into = &d;
    if (!into) {
      databases.push_back(database_steps{keyless_database(step.target), destination, {}});
      into = &databases.back();
    }
    into->steps.push_back(&step);
  }
  // A database whose tail was backed up and whose restore never ran is brought back as it was.
  for (const upath_sql& database : upath_sql_list(tail_logged_)) {
    bool ran = false;
    for (const database_steps& d : databases) ran |= target_container::contains({d.source}, database);
    if (!ran) settle_tail(database);
  }

  const bool norecovery_asked = options_->recoveryoperation.equals(ustring("norecovery"));
  const bool stop_asked = !options_->pitormarkstr.isempty() && !options_->pitormark.equals(ustring("none"));
  for (const database_steps& d : databases) {
    const ustring key_image = d.destination.escaped_image(false);
    const ustring image = shown(d.destination);
    // What completed (the server restored it), and the first step that did not.
    const restore_step* last_done = nullptr;
    const restore_step* first_missing = nullptr;
    for (const restore_step* step : d.steps) {
      if (step->outcome == qksql_task_base::statement_outcome::SUCCEEDED) {
        if (!first_missing) last_done = step;
      } else if (!first_missing) {
        first_missing = step;
      }
    }
    bool exists = false;
    ustring state;
    const bool known = destination_state(d.destination, exists, state);
    const bool restoring = known && exists && state_is_restoring(state);
    // The first step that did not complete, as its statement ended: refused before it touched the
    // database (or never run), or ended after the server began to write over it. A database the
    // server left as no RESTORE leaves one (gone, or not restoring) was not written over.
    const bool failed = first_missing && first_missing->outcome == qksql_task_base::statement_outcome::FAILED;
    const bool part_way = failed && !refused_before_writing(first_missing->failure) && (!known || restoring);
    const ustring what_failed =
        failed && !first_missing->failure.isempty() ? first_missing->failure : ustring("its stream did not complete");
    // The tail-log backup taken of this very database, before the restore over it.
    const bool tail_logged =
        target_container::contains(tail_logged_, d.source) && d.source.escaped_image(false).equals_nocase(key_image);
    const ustring tail = tail_logged || tail_of(d.source) ? tail_clause(d.source) : ustring();
    // What brings back a database that holds no whole backup: the label holding its tail, if any.
    const tail_record* taken = tail_of(d.source);
    const ustring again = taken && !taken->view.isempty() ? ustring("Restore label ") + taken->view +
                                                                " to bring it back as it was before this restore."
                                                          : ustring("Restore it again.");

    if (!last_done) {
      if (!part_way) {
        // Nothing was restored over it: a database whose tail was backed up comes back as it was;
        // what a refused statement met (another connection's database, one already there) is
        // none of this run's.
        if (tail_logged) settle_tail(d.source);
        continue;
      }
      // Written over part-way: it holds no whole backup, and no recovery can bring it online.
      if (tail_logged) {
        upath_sql_list pending;
        for (const upath_sql& t : tail_logged_)
          if (!t.escaped_image(false).equals_nocase(d.source.escaped_image(false))) pending.push_back(t);
        tail_logged_ = pending;
      }
      output::msg(output::MSG_ERROR,
                  "Database %s was left in the RESTORING state by its %s restore: the restore of backup %s of label "
                  "%s ended part-way (%s), after SQL Server had begun to write over the database, so it holds no "
                  "whole backup and cannot be recovered.%s %s",
                  image.c_str(), ending, first_missing->target.element2().c_str(), first_missing->label.c_str(),
                  what_failed.c_str(), tail.c_str(), again.c_str());
      note_left_restoring(
          database_outcome{image, ustring(), ustring(), ustring(), ustring(),
                           ustring("the restore of backup ") + first_missing->target.element2() + " ended part-way"});
      continue;
    }

    const ustring key = last_done->target.element2();
    const ustring lsn = backup_lsn(last_done->target);
    const ustring lsn_text = lsn.isempty() ? ustring() : ustring(" (last LSN ") + lsn + ")";
    const auto before = existed_before_.find(key_image.upper().to_std());
    const bool existed = before != existed_before_.end() ? before->second : options_->newdbname.isempty();
    const ustring how = existed ? ustring("replaced") : ustring("made");

    // A later step met a database that is not as this run's statements left it (RESTORING, holding
    // the backup restored WITH NORECOVERY; a restore of some files leaves it online): another
    // connection restores it, or has restored or recovered it since. What it holds is none of this
    // run's.
    const bool left_restoring = !restore_marks::files_selected(last_done->target);
    if (first_missing && ((failed && not_as_left(first_missing->failure)) || (left_restoring && known && !restoring))) {
      const ustring then = failed ? ustring("SQL Server refused the restore of backup ") +
                                        first_missing->target.element2() + " (" + what_failed + ")"
                                  : ustring("the restore of backup ") + first_missing->target.element2() +
                                        " did not run, and the database is " + (exists ? state : ustring("gone"));
      output::msg(output::MSG_ERROR,
                  "Database %s is no longer as its %s restore left it: its restore of backup %s of label %s completed "
                  "WITH NORECOVERY, then %s. Another connection restores it, or has restored or recovered it since: "
                  "what it holds is not this restore's.",
                  image.c_str(), ending, key.c_str(), last_done->label.c_str(), then.c_str());
      continue;
    }

    // A differential written over part-way: the full restored before it is no longer whole either.
    if (part_way && !first_missing->target.key_kind().equals_nocase(ustring("i"))) {
      output::msg(output::MSG_ERROR,
                  "Database %s was left in the RESTORING state by its %s restore: backup %s of label %s was restored "
                  "over it, then the restore of backup %s ended part-way (%s), after SQL Server had begun to write "
                  "it, so it holds no whole backup and cannot be recovered.%s %s",
                  image.c_str(), ending, key.c_str(), last_done->label.c_str(),
                  first_missing->target.element2().c_str(), what_failed.c_str(), tail.c_str(), again.c_str());
      restored_.push_back(database_outcome{image, how, last_done->label, ustring(), ustring(), ustring()});
      note_left_restoring(
          database_outcome{image, ustring(), ustring(), ustring(), ustring(),
                           ustring("the restore of backup ") + first_missing->target.element2() + " ended part-way"});
      continue;
    }

    // Every statement completed, the last WITH RECOVERY and without a stop (which the server may
    // find past its backups and leave the database restoring): the server left it online. Found
    // restoring, it is another connection's restore now.
    const bool standby_asked = options_->recoveryoperation.equals(ustring("standby"));
    const bool recovered = !last_done->target.get_norecovery() && !standby_asked;
    if (!first_missing && restoring && recovered && !stop_asked) {
      output::msg(output::MSG_WARNING,
                  "Database %s is no longer as its restore left it: its restore of backup %s of label %s completed "
                  "WITH RECOVERY, but the database is RESTORING now. Another connection restores it, or has restored "
                  "it since: what it holds is not this restore's.",
                  image.c_str(), key.c_str(), last_done->label.c_str());
      continue;
    }

    // A backup was restored over it, or it was made: named for what it now holds.
    output::msg(output::MSG_INFO, "Database %s was %s from label %s: it holds backup %s%s%s.", image.c_str(),
                how.c_str(), last_done->label.c_str(), key.c_str(), lsn_text.c_str(),
                !known ? "" : restoring ? " and is in the RESTORING state" : " and is online");
    restored_.push_back(database_outcome{image, how, last_done->label, key, lsn, ustring()});
    if (!restoring) continue;
    if (!first_missing && norecovery_asked) {
      note_left_restoring(database_outcome{image, ustring(), last_done->label, key, lsn, ustring()});
      continue;
    }
    if (!first_missing && !last_done->target.get_norecovery()) {
      // Every statement completed, the last asked to recover the database (or leave it in standby),
      // and the server left it restoring: the restore failed for it (its steps are counted lost),
      // and the server's words say why.
      const ustring said = why_left_restoring(last_done->messages);
      const ustring why = said.isempty() ? ustring("SQL Server gave no reason") : said;
      cancelled_or_aborted_targets_count_ += static_cast<uint64_t>(d.steps.size());
      output::msg(output::MSG_ERROR,
                  "Database %s was left in the RESTORING state by its failed restore, where it was asked %s: the "
                  "restore of backup %s of label %s%s completed, and SQL Server left the database restoring (%s). It "
                  "holds that backup: restore the rest of its chain, or bring it online with RESTORE DATABASE WITH "
                  "RECOVERY.%s",
                  image.c_str(), standby_asked ? "in standby" : "recovered", key.c_str(), last_done->label.c_str(),
                  lsn_text.c_str(), why.c_str(), tail.c_str());
      note_left_restoring(database_outcome{image, ustring(), last_done->label, key, lsn,
                                           ustring("SQL Server left it restoring: ") + why});
      continue;
    }
    // Left RESTORING: never brought online here at the older state it holds.
    ustring what;
    if (!first_missing) {
      // The chain ended WITH NORECOVERY where the run was asked to recover it: failed for it.
      what = ustring("no backup followed it");
      cancelled_or_aborted_targets_count_ += static_cast<uint64_t>(d.steps.size());
    } else if (failed) {
      what = ustring("the restore of backup ") + first_missing->target.element2() + " failed" +
             (first_missing->failure.isempty() ? ustring() : ustring(": ") + first_missing->failure);
    } else if (cancelled) {
      what = ustring("the restore was cancelled before backup ") + first_missing->target.element2();
    } else {
      what = ustring("the restore of backup ") + first_missing->target.element2() + " did not run";
    }
    output::msg(output::MSG_ERROR,
                "Database %s was left in the RESTORING state by its %s restore: it holds backup %s of label %s%s, "
                "restored WITH NORECOVERY; %s. Restore the rest of its chain, or bring it online with RESTORE "
                "DATABASE WITH RECOVERY.%s",
                image.c_str(), ending, key.c_str(), last_done->label.c_str(), lsn_text.c_str(), what.c_str(),
                tail.c_str());
    note_left_restoring(database_outcome{image, ustring(), last_done->label, key, lsn, what});
  }
}
