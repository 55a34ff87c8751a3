// The last full backup lookup: the history windows the search asks for under an injected clock
// (answered from a table of backups), for the search options, the stop point and the bound on the
// windows, and one lookup through the engine stand-in; and the comparison of a stored backup's
// last full backup with SQL Server's, against the simulated server's msdb history.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "sim/msdb.h"
#include "sqlplugin/backup/engine_runs_test_support.h"
#include "sqlplugin/sql/sql_test_support.h"
#include "sqlplugin/sql/sqlconnect.h"

namespace {

using engine_runs_test::engine_store_fixture;

// 2026-12-14 12:00:00 UTC, the engine's clock too.
constexpr int64_t kNowSeconds = 1797249600;

// The workflow base with the history's clock fixed.
class clocked_driver : public engine_runs_test::runs_driver {
 public:
  using runs_driver::runs_driver;
  datetime history_now() const override { return datetime::from_unix_seconds(kNowSeconds); }
  void set_alwayson() { alwayson_.store(true); }
};

// The history as the engine keeps it, without the engine: each history query is answered from a
// table of backups (the target's newest in the window, after <= time < before) and noted as the
// window the engine would have been asked for, "after|before" ("-" for no bound, "count=N " first).
class history_driver : public clocked_driver {
 public:
  struct backup {
    const char* target;
    const char* time;  // local time text (UTC in the tests)
    const char* labelnum;
    int32_t plugin;
  };
  history_driver(ctl_table* table, qksql_config_flags* options, std::vector<backup> history)
      : clocked_driver(table, options, ctl_messagep()), history_(std::move(history)) {}

  std::vector<std::string> windows;

  int32_t get_last_full_snapup_from_history(datetime after, datetime before, const ctl_messagep&,
                                            const upath_sql& target, ustring& labelnum, ustring& error,
                                            int32_t count) override {
    // As the command line carries them: no lower bound when both bounds read alike.
    if (after == before) after = datetime();
    const auto text = [](datetime t) { return t.isnull() ? std::string("-") : t.to_ustring(false).to_std(); };
    windows.push_back((count > 0 ? "count=" + std::to_string(count) + " " : std::string()) + text(after) + "|" +
                      text(before));
    const std::string path = target.image(ustring("/")).to_std();
    const backup* newest = nullptr;
    datetime newest_time;
    for (const backup& b : history_) {
      const datetime t = datetime::from_ustring(ustring(b.time));
      if (path != b.target || (!after.isnull() && t < after) || (!before.isnull() && !(t < before))) continue;
      if (!newest || newest_time < t) newest = &b, newest_time = t;
    }
    if (!newest) {
      error = ustring(("not found: " + path).c_str());
      return 1;
    }
    if (newest->plugin % 1000 != 6) {
      error = ustring(("another plug-in's: " + path).c_str());
      return 2;
    }
    labelnum = ustring(newest->labelnum);
    return 0;
  }

 private:
  std::vector<backup> history_;
};

// SQLSIM/recent backed up yesterday.
const char* const kHistorySeed = R"(<seed>
  <backup ref="p1" account="ACME/sql" kind="partial" hidden="true" ctime="2026-12-13 12:00:00">
    <stream fullname="SQLSIM/recent/f-0" size="10" fill="1"/>
  </backup>
  <backup ref="v1" account="ACME/sql" kind="view" label="recent" ctime="2026-12-13 12:00:00">
    <file ref="p1" fullname="SQLSIM/recent/f-0"/>
  </backup>
</seed>
)";

class last_full_lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    options.history_optimization = true;
    options.search_interval = ustring("week");
    driver = new history_driver(&table, &options,
                                {{"SQLSIM/recent", "2026-12-13 12:00:00", "2", 3006},
                                 {"SQLSIM/old", "2026-11-02 12:00:00", "4", 3006},
                                 {"SQLSIM/hr", "2026-12-12 12:00:00", "5", 3001}});
  }

  // Looks the target up; the windows asked for.
  bool lookup(const char* target, std::vector<std::string>& windows) {
    labelnum = reason = ustring();
    history_driver& d = *static_cast<history_driver*>(driver.get());
    d.windows.clear();
    const bool found =
        d.get_last_full_snapup(ctl_messagep(), upath_sql(ustring(target), 3, ustring("/"), false), labelnum, reason);
    windows = d.windows;
    return found;
  }

  qksql_config_flags options;
  ctl_table table;
  qksql_assistp driver;
  ustring labelnum, reason;
};

TEST_F(last_full_lookup, windows_back_in_time) {
  using windows = std::vector<std::string>;
  struct lookup_case {
    const char* name;
    const char* interval;
    bool optimization;
    const char* after_date;
    int32_t count;
    const char* target;
    bool found;
    windows asked;
    const char* trace;   // a debug line the lookup writes
    const char* answer;  // the label number found, or the reason
  };
  const windows five_weeks = {"2026-12-07 12:00:00|-", "2026-11-30 12:00:00|2026-12-07 12:00:00",
                              "2026-11-23 12:00:00|2026-11-30 12:00:00", "2026-11-16 12:00:00|2026-11-23 12:00:00",
                              "-|2026-11-16 12:00:00"};
  const lookup_case cases[] = {
      {"yesterday's backup", "week", true, "", 0, "SQLSIM/recent", true, {"2026-12-07 12:00:00|-"},
       "Stop_at set to: 2026-11-16 12:00:00", "2"},
      {"six weeks ago: the whole older history on the fifth run", "week", true, "", 0, "SQLSIM/old", true, five_weeks,
       "Search through all backup history.", "4"},
      {"no backup at all", "week", true, "", 0, "SQLSIM/none", false, five_weeks, "Backup history not found.",
       "not found: SQLSIM/none"},
      {"optimization off: one run over everything", "week", false, "", 0, "SQLSIM/old", true, {"-|-"},
       "History optimization disabled.", "4"},
      {"optimization off, nothing there", "week", false, "", 0, "SQLSIM/none", false, {"-|-"},
       "Backup history not found.", "not found: SQLSIM/none"},
      {"day windows, the interval lower-cased", "DAY", true, "", 0, "SQLSIM/recent", true,
       {"2026-12-13 12:00:00|-"}, "History optimization search interval set to: 'day'.", "2"},
      {"hour windows", "hour", true, "", 0, "SQLSIM/recent", true,
       {"2026-12-14 11:00:00|-", "2026-12-14 10:00:00|2026-12-14 11:00:00", "2026-12-14 09:00:00|2026-12-14 10:00:00",
        "2026-12-14 08:00:00|2026-12-14 09:00:00", "-|2026-12-14 08:00:00"},
       "Stop_at set to: 2026-12-14 08:00:00", "2"},
      {"another word: weeks", "fortnight", true, "", 0, "SQLSIM/recent", true, {"2026-12-07 12:00:00|-"},
       "History optimization - default search interval 'week' was set (search-interval flag value: 'fortnight').", "2"},
      {"an after-date later than the first window: then everything before it", "week", true, "2026-12-10 00:00:00",
       0, "SQLSIM/old", true, {"2026-12-07 12:00:00|-", "-|2026-12-07 12:00:00"}, "Stop_at set to: 2026-12-10 00:00:00", "4"},
      {"day 30 of February passes the pattern", "week", true, "2026-02-30 00:00:00", 0, "SQLSIM/recent", true,
       {"2026-12-07 12:00:00|-"}, "Start retrieving backups with intervals.", "2"},
      {"a count that finds it: no windows", "week", true, "", 1, "SQLSIM/recent", true, {"count=1 -|-"},
       "Last full backup was found by using count flag.", "2"},
      {"a count that does not: the windows follow", "week", true, "", 2, "SQLSIM/none", false,
       {"count=2 -|-", five_weeks[0], five_weeks[1], five_weeks[2], five_weeks[3], five_weeks[4]},
       "Last full backup was not found by using count flag.",
       "not found: SQLSIM/none"},
      {"another plug-in's backup ends the search at once", "week", true, "", 0, "SQLSIM/hr", false,
       {"2026-12-07 12:00:00|-"}, "===> qksql_workflow_assist::get_last_full_snapup",
       "another plug-in's: SQLSIM/hr"},
  };
  for (const lookup_case& c : cases) {
    SCOPED_TRACE(c.name);
    options.search_interval = ustring(c.interval);
    options.history_optimization = c.optimization;
    options.after_date = ustring(c.after_date);
    options.count = c.count;
    line_capture lines;
    windows asked;
    EXPECT_EQ(lookup(c.target, asked), c.found);
    EXPECT_EQ(asked, c.asked);
    EXPECT_TRUE(lines.contains(c.trace)) << c.trace;
    EXPECT_EQ((c.found ? labelnum : reason).to_std(), c.answer);
  }
}

// A date that does not match the form ends every lookup before any window, also with the
// optimization off, and leaves the reason alone.
TEST_F(last_full_lookup, an_after_date_of_the_wrong_form) {
  for (const bool optimization : {true, false}) {
    for (const char* text : {"2026-1-05 00:00:00", "2026-12-05", "2026-12-05 24:00:00", "2026-12-05 10:00:00x"}) {
      SCOPED_TRACE(text);
      options.history_optimization = optimization;
      options.after_date = ustring(text);
      line_capture lines;
      std::vector<std::string> asked;
      reason = ustring("untouched");
      EXPECT_FALSE(lookup("SQLSIM/recent", asked));
      EXPECT_TRUE(asked.empty());
      EXPECT_TRUE(lines.contains("<15763>Error incorrect date-time format (" + std::string(text) +
                                 "). The correct format is 'yyyy-mm-dd hh:mm:ss'."));
    }
  }
}

// An after-date years back with hour windows would start the engine once per hour between; the
// search asks for kMaxHistoryWindows windows one by one, then for everything older at once.
TEST_F(last_full_lookup, the_window_search_is_bounded) {
  options.search_interval = ustring("hour");
  options.after_date = ustring("2020-01-01 00:00:00");
  std::vector<std::string> asked;
  EXPECT_TRUE(lookup("SQLSIM/old", asked));
  ASSERT_EQ(asked.size(), static_cast<size_t>(qksql_workflow_assist::kMaxHistoryWindows) + 1);
  EXPECT_EQ(asked[0], "2026-12-14 11:00:00|-");
  EXPECT_EQ(asked[qksql_workflow_assist::kMaxHistoryWindows - 1], "2026-12-13 20:00:00|2026-12-13 21:00:00");
  EXPECT_EQ(asked.back(), "-|2026-12-13 20:00:00");
}

// A lookup through the engine: yesterday's backup is found by the first window's run.
class last_full_lookup_engine : public engine_store_fixture {
 protected:
  void SetUp() override {
    engine_store_fixture::SetUp();
    if (HasFatalFailure()) return;
    seed(kHistorySeed);
  }
};

TEST_F(last_full_lookup_engine, yesterdays_backup_is_found_by_one_run) {
  options.history_optimization = true;
  options.search_interval = ustring("week");
  qksql_assistp driver(new clocked_driver(&table, &options, ctl_messagep()));
  ustring labelnum, reason;
  EXPECT_TRUE(static_cast<clocked_driver*>(driver.get())
                  ->get_last_full_snapup(ctl_messagep(), upath_sql(ustring("SQLSIM/recent"), 3, ustring("/"), false),
                                         labelnum, reason));
  EXPECT_EQ(labelnum.to_std(), "2");
  const std::vector<engine_runs_test::journal_entry> runs = journal();
  ASSERT_EQ(runs.size(), 1u);
  const std::vector<std::string>& argv = runs[0].argv;
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--after=2026-12-07 12:00:00"), argv.end());
  EXPECT_TRUE(std::none_of(argv.begin(), argv.end(), [](const std::string& a) { return a.rfind("--before", 0) == 0; }));
}

// SQL Server's last full backup against the stored one, through the simulated server's msdb.
class last_full_backup_time : public sql_test::estate_test {
 protected:
  void SetUp() override {
    estate_test::SetUp();
    make("default");
    options.ntorsqlauth = ustring("ntauthentication");
    driver = new clocked_driver(&table, &options, ctl_messagep());
  }
  // A full backup of the database in msdb's history, finished at the time (UTC seconds).
  void full_backup(const std::string& database, int64_t finished, bool copy_only) {
    const sim::instance demo = estate->resolve_server("SQLDEMO");
    sim::msdb(demo).append("backupset", [&](uint64_t id) {
      std::vector<std::string> row(sim::msdb_columns("backupset").size(), sim::kNull);
      const time_t t = static_cast<time_t>(finished);
      struct tm tm {};
      gmtime_r(&t, &tm);
      char when[32];
      std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec);
      const auto& columns = sim::msdb_columns("backupset");
      auto set = [&](const char* name, const std::string& value) {
        for (size_t i = 0; i < columns.size(); ++i)
          if (columns[i] == name) row[i] = value;
      };
      set("backup_set_id", std::to_string(id));
      set("media_set_id", std::to_string(id));
      set("database_name", database);
      set("server_name", "SQLDEMO");
      set("machine_name", "SQLDEMO");
      set("type", "D");
      set("is_copy_only", copy_only ? "1" : "0");
      set("begins_log_chain", "0");
      set("backup_start_date", when);
      set("backup_finish_date", when);
      return row;
    });
  }
  bool evaluate(const std::string& database, const std::string& stored, ustring& reason) {
    qksql_metadata metadata = qksql_metadata::create();
    if (!stored.empty()) {
      xml_messagep record;
      metadata.find_database(ustring("SQLDEMO"), ustring(database.c_str()), record, true);
      record->set(ustring("last_full_backup"), ustring(stored.c_str()));
    }
    sqlconnect connection(true, ustring("SQLDEMO"), ustring(), ustring());
    return static_cast<clocked_driver*>(driver.get())
        ->evaluate_last_full_backup_time(connection, metadata,
                                         upath_sql(ustring(("SQLDEMO/" + database).c_str()), 3, ustring("/"), false),
                                         reason);
  }

  qksql_config_flags options;
  ctl_table table;
  qksql_assistp driver;
};

TEST_F(last_full_backup_time, equal_times_pass_and_a_later_full_backup_does_not) {
  full_backup("O'Brien", 1797000000, false);
  full_backup("O'Brien", 1797100000, true);  // copy-only: does not count
  mark();
  ustring reason;
  EXPECT_TRUE(evaluate("O'Brien", "1797000000", reason));
  std::vector<std::string> queries;
  for (const std::string& line : journal("query")) queries.push_back(line.substr(line.find(' ') + 1));
  EXPECT_EQ(queries,
            std::vector<std::string>{
                "SELECT MAX(cast(DATEDIFF(s, '19700101',dateadd(hh,0,cast(backup_finish_date as datetime)))as "
                "bigint))as backup_finish_date FROM msdb..backupset WHERE database_name=N'O''Brien' AND "
                "is_copy_only = 0 and type LIKE 'D';"});
  // Another full backup since the stored one: taken by some other tool.
  full_backup("O'Brien", 1797200000, false);
  EXPECT_FALSE(evaluate("O'Brien", "1797000000", reason));
  EXPECT_EQ(reason.to_std(), "Full backup was made using 3rd party tool.");
  static_cast<clocked_driver*>(driver.get())->set_alwayson();
  EXPECT_FALSE(evaluate("O'Brien", "1797000000", reason));
  EXPECT_EQ(reason.to_std(), "Last full backup time on the SQL server does not match the latest full snapups.");
  // A database SQL Server never backed up and a document without the value read as 0 both.
  EXPECT_TRUE(evaluate("Inventory", "", reason));
  EXPECT_FALSE(evaluate("Inventory", "1797000000", reason));
}

// No answer from SQL Server (an instance that is not there) counts as a mismatch.
TEST_F(last_full_backup_time, no_answer_is_a_mismatch) {
  ustring reason;
  qksql_metadata metadata = qksql_metadata::create();
  sqlconnect connection(true, ustring("SQLDEMO\\NOSUCH"), ustring(), ustring());
  EXPECT_FALSE(static_cast<clocked_driver*>(driver.get())
                   ->evaluate_last_full_backup_time(connection, metadata,
                                                    upath_sql(ustring("SQLDEMO\\NOSUCH/Sales"), 3, ustring("/"), false),
                                                    reason));
  EXPECT_EQ(reason.to_std(), "Last full backup time on the SQL server does not match the latest full snapups.");
}

}  // namespace
