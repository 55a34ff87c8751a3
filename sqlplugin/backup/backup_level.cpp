// The backup level of each database of a backup work order, decided from the stored history and
// SQL Server's own records, and the database's sub-work order for the engine.
#include <algorithm>
#include <memory>
#include <string>

#include "base/debug.h"
#include "base/output.h"
#include "base/runstage.h"
#include "sqlplugin/backup/qksql_snapup_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "sqlplugin/tasks/target_marks.h"
#include "text/format.h"
#include "text/functrace.h"
#include "xml/workorder.h"

namespace {

bool is_master(const upath_sql& target) { return target.element1().equals_nocase(ustring("master")); }

// The comparison ignores case, so a database listed as "Sales" is also found as "SALES".
bool holds_text(const stringlist& list, const ustring& text) {
  for (const ustring& entry : list)
    if (entry.equals_nocase(text)) return true;
  return false;
}

bool holds_target(const upath_sql_list& list, const upath_sql& target) {
  int32_t index = 0;
  return upath_sql::find(list, target, index);
}

// The database's status and recovery model; false without a connection or an answer.
bool database_status(sqlconnect& connection, const ustring& database, ustring& status, ustring& model) {
  return connection.is_connected() && connection.get_database_status(database, model, status);
}

// The backup level promoted to a full backup (the target keeps the mark for its metadata).
void set_forced_full(upath_sql& target) { target.workflow_flags[4] = true; }
// The mark is written at index 4 and read as flag 5, so the pair works only while
// get_workflow_flag counts its flags from one; change both together.
bool forced_full(const upath_sql& target) { return target.get_workflow_flag(5); }

}  // namespace

// Returns true once order and message describe a backup to make, false when this pass makes none
// for the target. The lists carry decisions between calls: a database refused in one pass is
// recognised in a later one through skipped or no_full_log.
bool qksql_snapup_assist::create_snapup_wo(workorder& order, ctl_messagep& message, upath_sql& target,
                                           upath_sql_list& no_full_log, stringlist& chain_refs_after_full,
                                           stringlist& chain_refs, stringlist& skipped, int32_t) {
  functrace trace("qksql_snapup_assist::create_snapup_wo");
  const ustring image = target.escaped_image(false);
  const ustring database = target.element1();
  if (holds_text(skipped, image)) {
    ++cancelled_or_aborted_targets_count_;
    output::msg(output::MSG_INFO, "<7422>%s excluded", target.escaped_image_with_key(false).c_str());
    return false;
  }
  const ustring& brtype = options_->brtype;
  // level is a copy because it may part from the requested type: a marked pass turns it to
  // incremental, and master turns it to full. The history checks below still get brtype as
  // requested.
  ustring level = brtype;
  const bool marked = target_marks::incremental_pass(target);

  if (marked) {
    // No message here: each place that adds to no_full_log reports its reason there.
    if (holds_target(no_full_log, target)) return false;
    if (is_master(target)) {
      no_full_log.push_back(target);
      output::msg(output::MSG_WARNING,
                  "<11940>Excluding 'master' database because only full backup can be performed on it.");
      return false;
    }
    level = ustring("incremental");
  } else if (incremental_after_full_) {
    // Whether the log backup that follows this full one can be made: decided before the full.
    ustring status, model, reason;
    const std::unique_ptr<sqlconnect> connection = connect_sql(target);
    if (!database_status(*connection, database, status, model)) {
      // The full backup is still made; only its log backup is left out, and counted.
      output::msg(output::MSG_ERROR, "<18499>Could not retrieve status and recovery model for database '%s'",
                  database.c_str());
      no_full_log.push_back(target);
      ++skip_db_error_count_;
    } else {
      // With no earlier full backup, get_last_full_snapup returns false and log_possible stays
      // true, because the full backup about to be made can carry the log. Timestamps are compared
      // only when an earlier full exists.
      bool log_possible = snapup_check_restore(target, ustring("incremental"), reason, false);
      ustring labelnum;
      if (log_possible && get_last_full_snapup(workorder_message_, target, labelnum, reason))
        log_possible = snapup_check_timestamps(last_full_metadata_, target, labelnum, brtype, reason, true, model);
      // Only the log backup is given up here. level is untouched, so the full backup goes ahead,
      // and the marked pass later finds the target in no_full_log.
      if (!log_possible) {
        no_full_log.push_back(target);
        if (is_master(target)) {
          output::msg(output::MSG_WARNING,
                      "<15761>Skipping incremental backup after full for 'master' database because only full backup "
                      "can be performed on it.");
        } else {
          output::msg(output::MSG_ERROR, "<15762>Skipping incremental backup after full for %s database. Error: %s",
                      image.c_str(), reason.c_str());
          ++skip_db_error_count_;
        }
      }
    }
  }

  // A run that has moved past RUNNING gets no further sub-work orders; the target is neither
  // counted nor listed.
  if (!runstage::stage_at_most(RSTAGE_RUNNING)) return false;
  // A marked master has already returned above, so this is the requested log or differential.
  // Setting level to full also bypasses the whole history block below.
  if (!level.equals_nocase(ustring("full")) && is_master(target)) {
    level = ustring("full");
    output::msg(output::MSG_WARNING,
                "<7419>Forcing FULL backup on 'master' database because only complete backup can be performed");
    note_level_changed(target, ustring("only a full backup can be made of the master database"));
  }

  int32_t number = 0;
  if (!level.equals_nocase(ustring("full"))) {
    ustring reason, model;
    bool simple_case = false;
    {
      // The inner scope closes this connection before the history checks start. When the status
      // cannot be read, the checks still run, with whatever model was left.
      ustring status;
      const std::unique_ptr<sqlconnect> connection = connect_sql(target);
      if (database_status(*connection, database, status, model)) {
        if (status.equals(ustring("OFFLINE"))) {
          output::msg(output::MSG_ERROR, "<11942>Skipping database %s, because it is OFFLINE. Status: '%s'.",
                      image.c_str(), status.c_str());
          ++skip_db_error_count_;
          return false;
        }
        // SIMPLE recovery keeps no log chain to back up, so only incremental is stopped; a
        // differential goes on to the history checks.
        if (model.equals(ustring("SIMPLE")) && level.equals_nocase(ustring("incremental"))) {
          reason = format_string("Database '%s' is in SIMPLE recovery model.", image.c_str());
          simple_case = true;
        }
      }
    }
    bool possible = false;
    ustring labelnum;
    upath_sql_list earlier;
    if (!simple_case) {
      // The order matters: labelnum is empty until get_last_full_snapup fills it, and the later
      // checks need it. The first check that fails leaves its reason for the messages below.
      possible = get_last_full_snapup(workorder_message_, target, labelnum, reason) &&
                 snapup_check_timestamps(last_full_metadata_, target, labelnum, brtype, reason, false, model);
      if (possible && !last_full_metadata_.is_current_version()) {
        reason = "The previous backup was created with an older version of plug-in.";
        possible = false;
      }
      if (possible && !snapup_check_content(target, labelnum, earlier)) {
        reason = ustring("The metadata of the last full backup (label number ") + labelnum + ") could not be loaded.";
        possible = false;
      }
      possible = possible && snapup_check_restore(target, brtype, reason, false);
    }
    if (possible) {
      // The highest stored number counts, not how many backups there are: after f-0, i-1 and d-2
      // the next number is 3, and a gap in the numbers never leads to one being reused.
      int32_t highest = 0;
      for (const upath_sql& backup : earlier) highest = std::max(highest, backup.key_number());
      number = highest + 1;
      // The log backup after a full keeps its references apart from those of the requested
      // backups. Each entry is the label number, a bar, and the stored backup's image with its
      // key.
      stringlist& refs = marked ? chain_refs_after_full : chain_refs;
      for (const upath_sql& backup : earlier)
        refs.push_back(format_string("%s|%s", labelnum.c_str(), backup.escaped_image_with_key(false).c_str()));
    } else if (marked) {
      no_full_log.push_back(target);
      output::msg(output::MSG_WARNING, "<11941>Skipping incremental backup after full for %s database. Reason: %s",
                  image.c_str(), reason.c_str());
      // A SIMPLE database follows skip_or_prom_sdm; every other obstacle follows forcefull.
      return false;
    } else if (simple_case ? options_->skip_or_prom_sdm.equals(ustring("promote_to_full")) : options_->forcefull) {
      output::msg(output::MSG_WARNING, "<7420>Forcing FULL backup for database '%s' due to the following reason: %s",
                  image.c_str(), reason.c_str());
      note_level_changed(target, reason);
      // level keeps its old value, so this mark alone makes the key below f-0.
      set_forced_full(target);
    } else {
      // A skip with warning is not counted and only rules out the log pass; the error branch
      // counts the database and puts it in skipped, which stops its later passes.
      if (simple_case && options_->skip_or_prom_sdm.equals(ustring("skip_with_warning"))) {
        no_full_log.push_back(target);
        output::msg(output::MSG_WARNING, "<40418>Skipping database '%s' due to the following reason: %s",
                    image.c_str(), reason.c_str());
      } else {
        skipped.push_back(image);
        ++cancelled_or_aborted_targets_count_;
        output::msg(output::MSG_ERROR, "<40418>Skipping database '%s' due to the following reason: %s",
                    image.c_str(), reason.c_str());
      }
      return false;
    }
  }

  ustring key;
  // Log and differential backups share one number sequence, so a chain reads f-0, i-1, d-2, i-3.
  if (level.equals_nocase(ustring("full")) || forced_full(target)) {
    key = ustring("f-0");
  } else if (level.equals_nocase(ustring("incremental"))) {
    key = format_string("i-%d", number);
  } else if (level.equals_nocase(ustring("differential"))) {
    key = format_string("d-%d", number);
  } else {
    output::msg(output::MSG_ERROR, "<7421>Unknown backup type '%s'", level.c_str());
    return false;
  }
  // A work order with any log or differential part is merged as such.
  if (!key.equals(ustring("f-0"))) snapview_full_ = false;

  // The key is added only after the level is settled, so the refusals above leave the target
  // without one. The path then has three elements, as in SQLDEMO/Sales/f-0.
  target.push_back(key, 7);
  target.depth = 3;
  order.add_elem(target.escaped_image_with_key(true));
  // By now target and order have been changed, so a false from here does not leave them as they
  // came.
  if (!message || message->get_type() != static_cast<int32_t>(ctl_mtype::snapup)) {
    debug::printf("qksql_snapup_assist::create_snapup_wo the sub-work order's message is not a snapup");
    return false;
  }
  message->set_pid(workorder_message_->get_pid());
  message->set_wid(workorder_message_->get_wid());
  const auto directive = [&order](const char* name, const ustring& value) {
    order.addflag(workorder::section_type::agent_directives, ustring(name), value, 0, ustring());
  };
  directive("xmlunentitifyzelpaths", ustring("true"));
  directive("from-stdin", ustring("true"));
  directive("freezetimeout", ustring("0"));
  directive("freezemethod", ustring("none"));
  // The sub-work order is hidden unless cumulative_backup_wo_update, which is handed the order
  // with the directives above already in it, returns true.
  if (!cumulative_backup_wo_update(order)) directive("hiddensnapup", ustring("true"));
  directive("enable-filecache", ustring("false"));
  return true;
}
