// The last full backup of a database: its label number found in the server's backup history,
// window by window back in time, and the check that SQL Server records no later full backup than
// the one a stored backup's metadata names. Members of qksql_workflow_assist.
#include <cstdlib>

#include "base/debug.h"
#include "base/output.h"
#include "sqlplugin/backup/qksql_workflow_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/sql/sql_text.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "text/format.h"
#include "text/regexpr.h"

namespace {

// Ticks are 100 nanoseconds, so an hour is 3600 * 10,000,000. The day is 24 of these and the week
// 7 days.
constexpr uint64_t kHourTicks = 36000000000ULL;
constexpr uint64_t kDayTicks = 864000000000ULL;
constexpr uint64_t kWeekTicks = 6048000000000ULL;

// A decimal count as SQL Server and the metadata write it; 0 for anything else.
uint64_t lookup_seconds(const ustring& text) {
  const char* p = text.c_str();
  // strtoull would skip blanks and accept a sign, turning "-1" into a huge number. Asking for a
  // leading digit makes such text, an empty value and a NULL read as 0.
  if (*p < '0' || *p > '9') return 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(p, &end, 10);
  return v;
}

}  // namespace

// The search reads the time only through this member, so a derived driver can fix the clock, as
// the lookup test does.
datetime qksql_workflow_assist::history_now() const { return datetime::now(); }

bool qksql_workflow_assist::get_last_full_snapup(const ctl_messagep& workorder, const upath_sql& target,
                                                 ustring& labelnum, ustring& reason) {
  debug::printf("===> %s", "qksql_workflow_assist::get_last_full_snapup");
  const qksql_config_flags& o = *options_;
  const uint64_t now = history_now().ticks();

  // Any result but 0 goes on to the windows, even the 2 that would end the search there.
  if (o.count > 0) {
    debug::printf("Try to find last full backup by using count flag.");
    if (get_last_full_snapup_from_history(datetime(), datetime(), workorder, target, labelnum, reason, o.count) == 0) {
      debug::printf("Last full backup was found by using count flag.");
      return true;
    }
    debug::printf("Last full backup was not found by using count flag.");
  }

  const ustring interval = o.search_interval.lower();
  uint64_t window = kWeekTicks;
  if (interval == ustring("hour") || interval == ustring("day")) {
    window = interval == ustring("hour") ? kHourTicks : kDayTicks;
    debug::printf("History optimization search interval set to: '%s'.", interval.c_str());
  } else {
    debug::printf("History optimization - default search interval 'week' was set (search-interval flag value: '%s').",
                  o.search_interval.c_str());
  }
  uint64_t after = now - window;
  debug::printf("after: %s, before: %s", datetime::from_ticks(after).to_ustring(false).c_str(),
                datetime::from_ticks(now).to_ustring(false).c_str());

  uint64_t stop = 0;
  if (!o.after_date.isempty()) {
    // Checks the form only: 2026-02-30 passes, hour 24 does not.
    RegExpr pattern(ustring("^(19|20)\\d\\d\\-(0[1-9]|1[012])\\-(0[1-9]|[12][0-9]|3[01]) ([0-1]\\d|[2][0-3])\\:[0-5]"
                            "\\d\\:[0-5]\\d$"),
                    RegExpr::NOSUB);
    if (!pattern.match(o.after_date)) {
      output::msg(output::MSG_ERROR,
                  "<15763>Error incorrect date-time format (%s). The correct format is 'yyyy-mm-dd hh:mm:ss'.",
                  o.after_date.c_str());
      // The error goes to the output; reason is not set here.
      return false;
    }
    stop = datetime::from_ustring(o.after_date).ticks();
  } else {
    // Four windows back: from 2026-12-14 12:00 with weeks, the stop is 2026-11-16 12:00.
    stop = now - 4 * window;
  }
  debug::printf("Stop_at set to: %s", datetime::from_ticks(stop).to_ustring(false).c_str());

  if (!o.history_optimization) {
    // With before also 0, the single run has no bounds, and the equality check in the loop then
    // ends the search.
    after = 0;
    debug::printf("History optimization disabled.");
  }
  uint64_t before = 0;
  debug::printf("Start retrieving backups with intervals.");
  // The windows searched one by one: an after-date far back with hour windows would otherwise
  // start the engine once per hour of the years between.
  int32_t windows = 0;
  // Result 0 is a find, 2 ends the search, and anything else moves on to older history. Before
  // starts at 0, meaning no upper bound, so the first window also takes in backups finished after
  // now was read.
  for (;;) {
    const int32_t result = get_last_full_snapup_from_history(datetime::from_ticks(after), datetime::from_ticks(before),
                                                             workorder, target, labelnum, reason, 0);
    if (result == 0) return true;
    if (result == 2) return false;
    // The bounds are equal only once the whole remaining history was asked for, so nothing older
    // is left.
    if (after == before) {
      debug::printf("Backup history not found.");
      return false;
    }
    // The new window ends where the last one began, leaving no gap between them.
    before = after;
    // The second test keeps the unsigned subtraction from wrapping below zero. The count is raised
    // last, only when a shift is otherwise due, so at most kMaxHistoryWindows windows run. If any
    // test fails, after stays equal to before, and the next run covers everything older than that
    // point.
    if (after > stop && after > window && ++windows < kMaxHistoryWindows) {
      after -= window;
      debug::printf("Shift the timeframe back for one interval: new before: %s, new after: %s",
                    datetime::from_ticks(before).to_ustring(false).c_str(),
                    datetime::from_ticks(after).to_ustring(false).c_str());
    } else {
      debug::printf("Search through all backup history.");
    }
  }
}

bool qksql_workflow_assist::evaluate_last_full_backup_time(sqlconnect& connection, qksql_metadata metadata,
                                                           upath_sql target, ustring& reason) {
  debug::printf("===> %s", "qksql_workflow_assist::evaluate_last_full_backup_time");
  ustring stored;
  metadata.get(target, ustring("last_full_backup"), stored);
  const ustring database = target.element1();
  // The newest full backup that is not copy-only, as seconds since 1970. The name is escaped
  // because it stands inside a quoted literal: O'Brien becomes O''Brien.
  const ustring query = format_string(
      "SELECT MAX(cast(DATEDIFF(s, '19700101',dateadd(hh,0,cast(backup_finish_date as datetime)))as bigint))as "
      "backup_finish_date FROM msdb..backupset WHERE database_name=N'%s' AND is_copy_only = 0 and type LIKE 'D';",
      escape_sql_literal(database).c_str());
  stringlist rows;
  connection.get_db_column(query, ustring("backup_finish_date"), rows);
  const ustring mismatch("Last full backup time on the SQL server does not match the latest full snapups.");
  // MAX without grouping gives one row even for a database with no backups, so no rows means the
  // server did not answer.
  if (rows.size() == 0) {
    reason = mismatch;
    return false;
  }
  const uint64_t server_time = lookup_seconds(rows[0]);
  const uint64_t stored_time = lookup_seconds(stored);
  debug::printf("Snapup last full backup time: '%lld', SQL Server last full backup time: '%lld' of database: '%s'",
                static_cast<long long>(stored_time), static_cast<long long>(server_time), database.c_str());
  // Only equal times pass, whichever is later. Two missing values both read as 0 and so match.
  if (stored_time == server_time) return true;
  reason = alwayson() ? mismatch : ustring("Full backup was made using 3rd party tool.");
  return false;
}
