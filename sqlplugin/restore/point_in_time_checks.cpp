// Point-in-time checks of a restore: the date-time text of a point in time, which databases the
// selected backups (or the tail-log backup) take to it, and the cut of each database's chain at the
// backup that holds the point in time or the mark.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/debug.h"
#include "base/output.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/restore/restore_checks_support.h"
#include "sqlplugin/restore/restore_marks.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/sql/sql_backup_set.h"
#include "text/datetime.h"
#include "text/functrace.h"
#include "text/regexpr.h"
#include "text/timewrap.h"

namespace {

// The one form a point in time or an after-time is given in.
constexpr char kDateTimePattern[] =
    "^(19|20)\\d\\d\\-(0[1-9]|1[012])\\-(0[1-9]|[12][0-9]|3[01])T([0-1]\\d|[2][0-3])\\:[0-5]\\d\\:[0-5]\\d$";

// The last second a calendar text can name (9999-12-31T23:59:59 UTC): seconds values are 64-bit,
// so years after 2038 are valid points in time.
constexpr int64_t kLastSecond = 253402300799LL;

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Seconds east of UTC of the local time at the instant (0 when it cannot be told).
int64_t local_offset(int64_t seconds) {
  struct tm fields {};
  return safe_localtime(seconds, fields) ? static_cast<int64_t>(fields.tm_gmtoff) : 0;
}

bool is_kind(const upath_sql& t, const char* kind) { return t.key_kind().equals(ustring(kind)); }

// What is wrong with a date-time text, if anything.
enum class date_time_fault { none, format, calendar, range };

// The seconds value of a date-time text (the calendar time taken as UTC, minus the daylight
// bias), without regard to the current time.
date_time_fault date_time_seconds(const ustring& text, int64_t& seconds) {
  RegExpr pattern;
  pattern.compile(ustring(kDateTimePattern), RegExpr::NOSUB);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!pattern.match(text) ||
      sscanf(text.c_str(), "%04d-%02d-%02dT%02d:%02d:%02d", &year, &month, &day, &hour, &minute, &second) != 6)
    return date_time_fault::format;
  // The calendar is checked here: a conversion that normalises would take February 30 as March 2.
  if (day > datetime::days_in_month(month - 1, datetime::is_leap_year(static_cast<uint32_t>(year))))
    return date_time_fault::calendar;
  const int64_t value =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - init_dst_bias();
  if (value <= 0 || value > kLastSecond) return date_time_fault::range;
  seconds = value;
  return date_time_fault::none;
}

}  // namespace

bool qksql_restore_assist::Time2Seconds(const ustring& text, int64_t& seconds) {
  functrace trace("qksql_restore_assist::Time2Seconds");
  int64_t value = 0;
  switch (date_time_seconds(text, value)) {
    case date_time_fault::format:
      output::msg(output::MSG_ERROR,
                  "<11974>Error incorrect date-time format (%s). The correct format is 'yyyy-mm-ddThh:mm:ss'.",
                  text.c_str());
      return false;
    case date_time_fault::calendar:
      output::msg(output::MSG_ERROR, "<11975>Error retrieve date-time (date conversion failed).");
      return false;
    case date_time_fault::range:
      output::msg(output::MSG_ERROR, "<11976>Error incorrect date-time range (%s).", text.c_str());
      return false;
    case date_time_fault::none:
      break;
  }
  // The text is a time on the SQL Server's clock, the clock of the chain's backups and marks: it
  // must lie before the server's time now. A server that does not say its time leaves the local
  // wall-clock time now.
  int64_t server_now = 0;
  if (server_clock(server_now)) {
    if (value >= server_now) {
      output::msg(output::MSG_ERROR,
                  "<15771>The specified date-time (%s) is not earlier than the current date-time (%s on the SQL "
                  "Server's clock, which the backups' times are on).",
                  text.c_str(), date_to_ustring(server_now, false).c_str());
      return false;
    }
    seconds = value;
    return true;
  }
  const int64_t now = current_time();
  if (value >= now + local_offset(now)) {
    output::msg(output::MSG_ERROR,
                "<15771>The specified date-time (%s) is not earlier than the current date-time (%s).", text.c_str(),
                datetime::from_unix_seconds(now).to_ustring(false).c_str());
    return false;
  }
  seconds = value;
  return true;
}

bool qksql_restore_assist::verify_pit(target_container& restore_targets) {
  functrace trace("qksql_restore_assist::verify_pit");
  const ustring& point_text = options_->pitormarkstr;
  output::msg(output::MSG_INFO, "<11948>Verifying pointintime flag for point-in-time. pitormarkstr = %s",
              point_text.c_str());
  int64_t point = 0;
  if (!Time2Seconds(point_text, point)) return false;
  qksql_metadata& metadata = restore_metadata();
  const upath_sql_list targets = restore_targets.get_list();
  upath_sql_list kept;
  for (upath_sql entry : log_tail_targets_.get_list()) {
    const ustring image = entry.escaped_image(false);
    ustring full_text, log_text;
    metadata.get(entry, ustring("last_full_backup"), full_text);
    metadata.get(entry, ustring("last_incremental_backup"), log_text);
    const int64_t last_full = restore_checks::seconds_value(full_text);
    const int64_t last_log = restore_checks::seconds_value(log_text);
    if (point <= last_full) {
      const ustring full_date = date_to_ustring(last_full, false);
      output::msg(output::MSG_ERROR,
                  "Specified date-time (%s) can't be earlier than or same as the latest database full backup finish "
                  "time (%s) in the selected backup sequence.\nDatabase %s will be skipped. Please select the previous "
                  "backup session (if exists) that contains the specified date-time.",
                  point_text.c_str(), full_date.c_str(), image.c_str());
      ++skip_db_error_count_;
      continue;
    }
    if (point >= last_log) {
      // The point lies after the newest log backup: only the tail of the log holds it.
      ustring labelnum, reason;
      if (!tail_log_backup_) {
        // No log backup holds the point: name the last log backup that ends before it, or the full
        // backup when none of the chain follows it (the record of a full backup still names the log
        // backup of the chain before it). A differential holds no log, whenever it ends.
        if (last_log > last_full)
          output::msg(output::MSG_ERROR,
                      "<11962>The selected database requires a tail-log backup to correctly perform point-in-time "
                      "recovery. Database %s will be skipped: the last log backup of its selected chain ends at %s on "
                      "the SQL Server's clock, not after the point in time %s; set the option logtail=true to back "
                      "the tail of its log up and restore to the point in it.",
                      image.c_str(), date_to_ustring(last_log, false).c_str(), point_text.c_str());
        else
          output::msg(output::MSG_ERROR,
                      "<11962>The selected database requires a tail-log backup to correctly perform point-in-time "
                      "recovery. Database %s will be skipped: its selected chain holds no log backup after its full "
                      "backup, which ends at %s on the SQL Server's clock, not after the point in time %s; set the "
                      "option logtail=true to back the tail of its log up and restore to the point in it.",
                      image.c_str(), date_to_ustring(last_full, false).c_str(), point_text.c_str());
      } else if (!restore_last_full(entry, labelnum, reason)) {
        output::msg(output::MSG_ERROR, "<11952>Skipping database %s. %s", image.c_str(), reason.c_str());
      } else if (!restore_check_after_full(entry, reason)) {
        output::msg(output::MSG_ERROR,
                    "<11953>Database %s will be skipped because tail-log backup cannot be performed. %s", image.c_str(),
                    reason.c_str());
      } else if (!options_->labelnum.equals(labelnum)) {
        output::msg(output::MSG_ERROR,
                    "<11954>Database %s will be skipped because tail-log backup cannot be performed.\nTo recover the "
                    "database to the specified date and time (%s), select the last backup from the last backup "
                    "session.",
                    image.c_str(), point_text.c_str());
      } else if (!restore_marks::latest_backup(entry)) {
        output::msg(output::MSG_ERROR,
                    "<11955>Database %s will be skipped because tail-log backup cannot be performed.\nTo recover the "
                    "database to the specified date and time (%s), select the last backup from the selected backup "
                    "session.",
                    image.c_str(), point_text.c_str());
      } else {
        restore_marks::set_tail_log_restore(entry, true);
        kept.push_back(entry);
        continue;
      }
      ++skip_db_error_count_;
      continue;
    }
    // The point lies inside the selected chain: the first backup that ends after it holds it.
    std::vector<xml_messagep> records;
    if (!metadata.match_target_backups(targets, entry.element0(), entry.element1(), records) || records.empty()) {
      output::msg(output::MSG_ERROR,
                  "<11956>Skipping database %s, Point-in-Time recovery cannot be performed. Error in sqlmetadata.",
                  image.c_str());
      ++skip_db_error_count_;
      continue;
    }
    bool decided = false;
    for (size_t k = 0; k < records.size() && !decided; ++k) {
      if (restore_checks::seconds_value(records[k]->get_unescaped("backup_time")) <= point) continue;
      const upath_sql holder(image + "/" + records[k]->get_unescaped("name"), 3, ustring("/"), false);
      if (is_kind(holder, "d")) {
        // A differential holds no log: the point lies in the log backups after it.
        if (k + 1 < records.size()) continue;
        decided = true;
        if (tail_log_backup_) {
          restore_marks::set_tail_log_restore(entry, true);
          kept.push_back(entry);
        } else {
          restore_checks::tail_log_required(image);
          ++skip_db_error_count_;
        }
        break;
      }
      decided = true;
      if (target_container::contains(targets, holder)) {
        kept.push_back(entry);
      } else {
        restore_checks::point_not_selected(image);
        ++skip_db_error_count_;
      }
    }
    if (!decided) {
      // No stored backup ends after the point: this backup session cannot reach it.
      output::msg(output::MSG_ERROR,
                  "<15767>Database (%s) will be skipped because Point-in-Time recovery to specified date and time "
                  "cannot be performed.  \nTo recover the database to the specified date and time (%s), select a "
                  "different backup session.",
                  image.c_str(), point_text.c_str());
      ++skip_db_error_count_;
    }
  }
  if (kept.empty()) {
    output::msg(output::MSG_ERROR, "<11958>All targets were excluded from restore. Skipping Point-in-Time recovery.");
    return false;
  }
  log_tail_targets_.update_list(kept);
  return true;
}

bool qksql_restore_assist::read_restore_stop(restore_stop& stop, bool report) {
  stop = restore_stop();
  stop.point_in_time = options_->pitormark.equals(ustring("pointintime"));
  const auto seconds = [&](const ustring& text, int64_t& value) {
    return report ? Time2Seconds(text, value) : date_time_seconds(text, value) == date_time_fault::none;
  };
  if (stop.point_in_time) return seconds(options_->pitormarkstr, stop.point);
  stop.mark = options_->pitormarkstr;
  return options_->aftertime.isempty() || seconds(options_->aftertime, stop.after);
}

bool qksql_restore_assist::span_to_stop(const upath_sql_list& chain, const restore_stop& stop, stop_span& span,
                                        size_t& unreadable) {
  span = stop_span();
  bool found = false;
  // The full backup (the first) is restored whatever the stop: only the later backups are read.
  for (size_t k = 1; k < chain.size(); ++k) {
    const upath_sql& entry = chain[k];
    qksql_metadata& source = restore_marks::tail_log_restore(entry) ? restore_taillog_metadata() : restore_metadata();
    ustring time_text, lsn;
    stringlist mark_names, mark_times;
    if (!source.get_backup_data(entry, entry.element2(), time_text, mark_names, mark_times, lsn) ||
        time_text.isempty()) {
      unreadable = k;
      return false;
    }
    const bool differential = is_kind(entry, "d");
    if (stop.point_in_time) {
      // A backup's time is stored to the second, truncated: a differential recorded in the point's
      // own second may have ended after the point, so only one recorded before it can start the
      // restore; the log backups after the one before it reach the point either way.
      const int64_t time = restore_checks::seconds_value(time_text);
      if (time < stop.point) {
        if (differential) span.start = k;
      } else if (time > stop.point && !differential) {
        span.cut = k;
        return true;
      }
      continue;
    }
    if (mark_names.contains(stop.mark)) {
      if (stop.after > 0) {
        for (int32_t m = 0; m < mark_names.size() && !found; ++m)
          found = mark_names[m].equals(stop.mark) && stop.after < restore_checks::seconds_value(mark_times[m]);
      } else {
        found = true;
      }
      if (found && is_kind(entry, "i")) {
        span.cut = k;
        return true;
      }
    } else if (found && !differential) {
      span.cut = k;
      return true;
    } else if (!found && differential) {
      span.start = k;
    }
  }
  return true;
}

bool qksql_restore_assist::pit_weed_targets(const target_container& databases, target_container& restore_targets) {
  functrace trace("qksql_restore_assist::pit_weed_targets");
  restore_stop stop;
  if (!read_restore_stop(stop, true)) return false;
  const bool norecovery_asked = options_->recoveryoperation.equals(ustring("norecovery"));
  const upath_sql_list all = restore_targets.get_list();
  upath_sql_list kept;
  for (const upath_sql& database : databases.get_list()) {
    const ustring image = database.escaped_image(false);
    upath_sql_list chain;
    for (const upath_sql& entry : all)
      if (entry.escaped_image(false).equals(image)) chain.push_back(entry);
    if (chain.empty()) continue;
    stop_span span;
    size_t unreadable = 0;
    if (!span_to_stop(chain, stop, span, unreadable)) {
      // A chain with a backup that cannot be read is not restored: the message says so.
      output::msg(output::MSG_ERROR, "<11966>Skipping database %s. Error in reading sqlmetadata.",
                  chain[unreadable].escaped_image_with_key(false).c_str());
      ++skip_db_error_count_;
      continue;
    }
    const size_t full_at = kept.size();
    kept.push_back(chain[0]);
    // The point or the mark lies in the log written since the database's last backup: its chain
    // is restored whole (from the chosen differential), WITH NORECOVERY, and the tail-log backup
    // taken after these checks ends it.
    const bool tail = restore_marks::tail_log_restore(database);
    size_t cut = span.cut;
    if (tail) {
      cut = chain.size() - 1;
      kept[full_at].set_norecovery(true);
    } else if (cut == 0) {
      // No backup holds the point or the mark: the chain would end with its full backup, left
      // restoring unless it is the database's latest. Such a database is not restored.
      if (kept[full_at].get_norecovery() && !norecovery_asked) {
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(full_at));
        if (stop.point_in_time)
          restore_checks::point_not_selected(image);
        else
          restore_checks::mark_not_present(image, stop.mark);
        ++skip_db_error_count_;
      }
      continue;
    }
    // The chosen differential, then the log backups up to and including the cut.
    ustring passed;  // a differential after the chosen one, which the point lies before
    for (size_t k = 1; k <= cut; ++k) {
      const upath_sql& entry = chain[k];
      if (k > span.start && is_kind(entry, "d") && passed.isempty()) passed = entry.escaped_image_with_key(false);
      if (k < span.start || is_kind(entry, "f") || (k > span.start && is_kind(entry, "d"))) continue;
      kept.push_back(entry);
      if (tail)
        kept.back().set_norecovery(true);
      else if (k == cut)
        kept.back().set_norecovery(norecovery_asked);
    }
    // Passing a differential, the log backups after it must go on from the backups before it: a
    // chain that holds the differential in place of the log backups taken before it (one taken
    // while that differential ran) does not reach the point, and is refused before anything is
    // restored. Records stored with their own sets tell it by their LSNs alone.
    const upath_sql_list cut_chain(kept.begin() + static_cast<std::ptrdiff_t>(full_at), kept.end());
    bool own_sets = !passed.isempty();
    for (const upath_sql& entry : cut_chain) {
      sql_backup_set set;
      bool own = false;
      own_sets = own_sets && restore_metadata().backup_set_of(entry, entry.element2(), set, own) && own;
    }
    ustring gap;
    if (own_sets && !restore_chain_continuous(database, cut_chain, gap)) {
      kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(full_at), kept.end());
      output::msg(output::MSG_ERROR,
                  "Database '%s' will be skipped because its backup chain has a gap at the point in time or mark: it "
                  "lies before differential backup %s, in log backups the selected backup's chain does not hold, "
                  "and %s Restore the log backup that holds it.",
                  image.c_str(), passed.c_str(), gap.c_str());
      ++skip_db_error_count_;
    }
  }
  return restore_targets.update_list(kept);
}
