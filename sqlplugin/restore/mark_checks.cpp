// Mark checks of a restore: for each database, the stored backup that holds the named transaction
// mark, or the server's mark history when the mark lies in the log written since the last backup.
#include <algorithm>
#include <memory>
#include <vector>

#include "base/output.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/restore/restore_checks_support.h"
#include "sqlplugin/restore/restore_marks.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "text/functrace.h"

namespace {

// A mark of that exact name set after the after-time.
bool mark_after(const stringlist& names, const stringlist& times, const ustring& mark, int64_t after) {
  // Names and times are paired by index, so the shorter list bounds the walk. equals is exact
  // about letter case, and a mark set in the very second of the after-time does not count: with
  // after at 1000001900, a mark at 1000001900 is too early.
  for (int32_t m = 0; m < names.size() && m < times.size(); ++m)
    if (names[m].equals(mark) && after < restore_checks::seconds_value(times[m])) return true;
  return false;
}

// Used by both tail-log branches of verify_mark: the mark in the last differential, and the mark
// missing from the stored backups.
void not_last_session(const ustring& image, const ustring& labelnum, const ustring& last_full) {
  output::msg(output::MSG_ERROR,
              "<11963>Database %s will be skipped. A tail-log backup cannot be performed because the selected backup "
              "session (labelnum: %s) is not the last in the sequence (last_full_snapup: %s). Select the last backup "
              "from the last backup session to successfully perform a tail-log backup.",
              image.c_str(), labelnum.c_str(), last_full.c_str());
}

}  // namespace

// Judges each database of log_tail_targets_ on its own and collects in kept those that can reach
// the mark. The list is replaced only if at least one is left; a bad after-time or an empty result
// returns false and leaves it as it was.
bool qksql_restore_assist::verify_mark(target_container& restore_targets) {
  functrace trace("qksql_restore_assist::verify_mark");
  const ustring& mark = options_->pitormarkstr;
  output::msg(output::MSG_INFO, "<14304>Verifying pointintime flag for mark name. pitormarkstr = %s", mark.c_str());
  // Stays 0 without an after-time; the after < 1 tests below read that as no time limit.
  int64_t after = 0;
  if (!options_->aftertime.isempty()) {
    output::msg(output::MSG_INFO, "<11959>Verifying aftertime flag. aftertime = %s", options_->aftertime.c_str());
    if (!Time2Seconds(options_->aftertime, after)) return false;
  }
  qksql_metadata& metadata = restore_metadata();
  const upath_sql_list targets = restore_targets.get_list();
  upath_sql_list kept;
  // entry is taken by value because the tail-log flag is set on it; the flagged entry reaches
  // log_tail_targets_ through kept.
  for (upath_sql entry : log_tail_targets_.get_list()) {
    const ustring image = entry.escaped_image(false);
    std::vector<xml_messagep> records;
    bool readable =
        metadata.match_target_backups(targets, entry.element0(), entry.element1(), records) && !records.empty();
    // The backup holding the mark: the first without an after-time, the last with one.
    ustring holder_key;
    bool holder_is_last = false;
    for (size_t k = 0; readable && k < records.size(); ++k) {
      const ustring key = records[k]->get_unescaped("name");
      ustring time_text, lsn;
      stringlist names, times;
      if (!metadata.get_backup_data(entry, key, time_text, names, times, lsn)) {
        readable = false;
        break;
      }
      // contains accepts the name in other letters, mark_after does not: with an after-time, PAY
      // passes here for a stored pay but finds no holder below.
      if (!names.contains(mark)) continue;
      if (after < 1) {
        holder_key = key;
        holder_is_last = k + 1 == records.size();
        break;
      }
      // No break here, so a later match replaces an earlier one: with pay in i-2 and in i-4, both
      // after the time, holder_key ends as i-4.
      if (mark_after(names, times, mark, after)) {
        holder_key = key;
        holder_is_last = k + 1 == records.size();
      }
    }
    if (!readable) {
      output::msg(output::MSG_ERROR,
                  "<11960>Skipping database %s, Point-in-Time recovery to specified mark name cannot be performed. "
                  "Error in sqlmetadata.",
                  image.c_str());
      ++skip_db_error_count_;
      continue;
    }
    ustring last_full, reason;
    if (!restore_last_full(entry, last_full, reason)) {
      output::msg(output::MSG_ERROR, "<11961>Error retriving last backup session number, skipping database %s. %s",
                  image.c_str(), reason.c_str());
      ++skip_db_error_count_;
      continue;
    }
    const bool labelnum_is_last = options_->labelnum.equals(last_full);
    bool keep = false;
    if (!holder_key.isempty()) {
      const upath_sql holder(image + "/" + holder_key, 3, ustring("/"), false);
      // records can include backups that were not selected, so the holder found may be one this
      // restore will not read.
      if (!target_container::contains(targets, holder)) {
        restore_checks::mark_not_present(image, mark);
      } else if (!holder.key_kind().equals(ustring("d"))) {
        keep = true;
      } else if (!holder_is_last) {
        // A differential holds no log: a selected log backup after it must hold the mark.
        keep = std::any_of(targets.begin(), targets.end(), [&](const upath_sql& t) {
          return t.escaped_image(false).equals(image) && t.key_kind().equals(ustring("i")) &&
                 t.key_number() > holder.key_number();
        });
        if (!keep) restore_checks::mark_not_present(image, mark);
      } else if (!tail_log_backup_) {
        // The differential is the newest backup, so only a tail-log backup can bring in the log
        // with the mark.
        restore_checks::tail_log_required(image);
      } else if (!labelnum_is_last) {
        not_last_session(image, options_->labelnum, last_full);
      } else {
        restore_marks::set_tail_log_restore(entry, true);
        keep = true;
      }
    } else if (!restore_marks::latest_backup(entry)) {
      // Without the latest-backup flag the server's mark history is not asked at all.
      restore_checks::mark_not_present(image, mark);
    } else if (!tail_log_backup_) {
      output::msg(output::MSG_ERROR,
                  "<11965>The mark ('%s') can't be found in the selected backup session. Skipping database %s.",
                  mark.c_str(), image.c_str());
    } else if (!labelnum_is_last) {
      not_last_session(image, options_->labelnum, last_full);
    } else {
      // The mark may lie in the log written since the newest backup: the server's history tells.
      int64_t since = 0;
      // The newest of the three times bounds the search: a full at 1000000000 and a log at
      // 1000001000 give since = 1000001000. The attribute names are spelled as the metadata stores
      // them and must match it.
      for (const char* attribute : {"last_full_backup", "last_differentail_backup", "last_incremental_backup"}) {
        ustring value;
        metadata.get(entry, ustring(attribute), value);
        since = std::max(since, restore_checks::seconds_value(value));
      }
      stringlist names, times;
      {
        // The block ends the connection's life before the answer is judged. If no marks come back,
        // as with an unreachable server, names stays empty and the database is dropped as not
        // holding the mark.
        const std::unique_ptr<sqlconnect> connection = restore_checks::connect(*options_, entry.servername());
        connection->get_named_marks(entry.element1(), since, 0, names, times);
      }
      if (!names.contains(mark)) {
        restore_checks::mark_not_present(image, mark);
      } else if (after < 1 || mark_after(names, times, mark, after)) {
        restore_marks::set_tail_log_restore(entry, true);
        keep = true;
      } else {
        output::msg(output::MSG_ERROR,
                    "<11967>Skipping database %s. Named mark '%s' not present after specific date/time.", image.c_str(),
                    mark.c_str());
      }
    }
    if (keep) {
      kept.push_back(entry);
    } else {
      // The two early continues above count their own skips, so each dropped database is counted
      // once.
      ++skip_db_error_count_;
    }
  }
  if (kept.empty()) {
    output::msg(output::MSG_ERROR,
                "<11968>All targets were excluded from restore. Skipping Point-in-Time recovery to named mark '%s'.",
                mark.c_str());
    return false;
  }
  log_tail_targets_.update_list(kept);
  return true;
}
