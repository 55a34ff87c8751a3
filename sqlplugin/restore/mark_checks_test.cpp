// Mark checks: the backup holding a named mark, with and without an after-time, a mark in a
// differential, and a mark written after the last backup, looked up in the server's mark history.
#include <string>
#include <vector>

#include "sqlplugin/restore/restore_checks_test_support.h"
#include "text/zone_guard_test.h"

namespace checks_test {

namespace {

// Instance H. K: f-0, i-1 ("Pay"), i-2 ("pay" at 1000001900), d-3 ("dm"), i-4 ("pay" at 1000003900).
// E: f-0, i-1, d-2 ("late"), the differential last.
const char kMarked[] =
    "<sqlmetadata version=\"1.1\"><instance name=\"H\">"
    "<database name=\"K\" last_full_backup=\"1000000000\" last_incremental_backup=\"1000004000\">"
    "<backup_data name=\"f-0\" backup_time=\"1000000000\"/>"
    "<backup_data name=\"i-1\" backup_time=\"1000001000\"><mark_data mark_name=\"Pay\" mark_time=\"1000000900\"/>"
    "</backup_data>"
    "<backup_data name=\"i-2\" backup_time=\"1000002000\"><mark_data mark_name=\"pay\" mark_time=\"1000001900\"/>"
    "</backup_data>"
    "<backup_data name=\"d-3\" backup_time=\"1000003000\"><mark_data mark_name=\"dm\" mark_time=\"1000002900\"/>"
    "</backup_data>"
    "<backup_data name=\"i-4\" backup_time=\"1000004000\"><mark_data mark_name=\"pay\" mark_time=\"1000003900\"/>"
    "</backup_data></database>"
    "<database name=\"E\" last_full_backup=\"1000000000\" last_differentail_backup=\"1000002000\" "
    "last_incremental_backup=\"1000001000\">"
    "<backup_data name=\"f-0\" backup_time=\"1000000000\"/><backup_data name=\"i-1\" backup_time=\"1000001000\"/>"
    "<backup_data name=\"d-2\" backup_time=\"1000002000\"><mark_data mark_name=\"late\" mark_time=\"1000001900\"/>"
    "</backup_data></database>"
    "</instance></sqlmetadata>";

// Selecting every backup of K lets a row turn on the mark alone; rows that list fewer keys test a
// holder, or a log after it, that is not selected.
const upath_sql_list kAllOfK = targets({"H/K/f-0", "H/K/i-1", "H/K/i-2", "H/K/d-3", "H/K/i-4"});

}  // namespace

// Each row restores one database and checks the return value, the error numbers in order, the skip
// count and the list left behind. The stored marks Pay and pay differ in case only, which tells
// the loose match without an after-time from the exact one with it.
TEST_F(restore_checks_test, verify_mark_finds_the_backup_holding_the_mark) {
  struct row {
    const char* name;
    const char* mark;
    const char* aftertime;
    const char* database;
    upath_sql_list selected;
    // With the mode off, verify_mark refuses what would need a tail-log backup: 14303 for a mark
    // in the last differential, 11965 for one not in the backups.
    bool tail_log_mode = false;
    const char* last_full = "7";  // "" : not found
    // Passed on as the latest-backup flag; false makes a mark missing from the backups end in
    // 11964 before the tail-log mode is looked at.
    bool latest = true;
    // Empty means the database is dropped; +tail goes with an entry on which set_tail_log_restore
    // was called.
    std::string kept;
    // A dropped database gives its own number first, then 11968, since it is the only one and
    // nothing is left.
    std::vector<int> errors;
  } rows[] = {
      {"the first holder without an after-time", "pay", "", "H/K", targets({"H/K/f-0", "H/K/i-1", "H/K/i-2"}), false,
       "7", true, "H/K", {}},
      {"the last holder after the after-time", "pay", "2001-09-09T01:50:00", "H/K",
       targets({"H/K/f-0", "H/K/i-1", "H/K/i-2"}), false, "7", true, "", {11964, 11968}},
      {"the last holder selected", "pay", "2001-09-09T01:50:00", "H/K", kAllOfK, false, "7", true, "H/K", {}},
      {"a name in other letters, no after-time", "PAY", "", "H/K", targets({"H/K/f-0", "H/K/i-1"}), false, "7", true,
       "H/K", {}},
      {"a name in other letters after an after-time", "PAY", "2001-09-09T01:46:41", "H/K", kAllOfK, false, "7", true,
       "", {11965, 11968}},
      {"in a differential followed by a selected log", "dm", "", "H/K", kAllOfK, false, "7", true, "H/K", {}},
      {"in a differential, the log after it not selected", "dm", "", "H/K",
       targets({"H/K/f-0", "H/K/i-1", "H/K/i-2", "H/K/d-3"}), false, "7", true, "", {11964, 11968}},
      {"in the last differential, tail-log backup possible", "late", "", "H/E", targets({"H/E/f-0", "H/E/d-2"}), true,
       "7", true, "H/E+tail", {}},
      {"in the last differential, tail-log mode off", "late", "", "H/E", targets({"H/E/f-0", "H/E/d-2"}), false, "7",
       true, "", {14303, 11968}},
      {"in the last differential, not the last session", "late", "", "H/E", targets({"H/E/f-0", "H/E/d-2"}), true, "8",
       true, "", {11963, 11968}},
      {"not in the backups, not the latest backup", "nope", "", "H/K", kAllOfK, true, "7", false, "", {11964, 11968}},
      {"not in the backups, tail-log mode off", "nope", "", "H/K", kAllOfK, false, "7", true, "", {11965, 11968}},
      {"not in the backups, not the last session", "nope", "", "H/K", kAllOfK, true, "8", true, "", {11963, 11968}},
      {"no last full backup found", "pay", "", "H/K", kAllOfK, false, "", true, "", {11961, 11968}},
      {"a database the metadata lacks", "pay", "", "H/Gone", targets({"H/Gone/f-0"}), false, "7", true, "",
       {11960, 11968}},
      {"a selected key the metadata lacks", "pay", "", "H/K", targets({"H/K/f-0", "H/K/i-9"}), false, "7", true, "",
       {11960, 11968}},
  };
  // The expected results are the same in each zone. Taken as UTC, 2001-09-09T01:50:00 is
  // 1000000200, before the pay marks at 1000001900 and 1000003900; shifted some hours later it
  // would pass both, and the row that keeps H/K would fail.
  for (const char* zone : kZones) {
    zone_guard pinned(zone);
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(zone) + ": " + r.name);
      // A new object for each row starts the skip count and the database list afresh; options is
      // shared, so the mark, the after-time and the labelnum are set again each time.
      driver = new checked_restore(&table, &options, ctl_messagep());
      d().metadata = parsed(kMarked);
      options.pitormarkstr = r.mark;
      options.aftertime = r.aftertime;
      options.labelnum = "7";
      d().set_tail_log_mode(r.tail_log_mode);
      // An empty last_full leaves no entry, and the database then falls out with 11961 even though
      // i-2 holds the mark. A value of 8 is found but differs from labelnum 7, which matters only
      // where a tail-log backup is needed.
      if (*r.last_full) d().last_full[r.database] = r.last_full;
      upath_sql database = target(r.database);
      if (r.latest) restore_marks::set_latest_backup(database, true);
      d().databases().update_list({database});
      target_container restore(r.selected);
      line_capture lines;
      EXPECT_EQ(d().verify_mark(restore), !r.kept.empty());
      EXPECT_EQ(numbers(lines), r.errors) << ::testing::PrintToString(lines.lines());
      // One database per row, so a drop counts exactly one skip.
      EXPECT_EQ(d().skips(), r.kept.empty() ? 1 : 0);
      // When nothing is kept, verify_mark does not call update_list, so the entry put in above is
      // still there, without +tail.
      EXPECT_EQ(texts(d().databases().get_list()), r.kept.empty() ? r.database : r.kept);
    }
  }
  // A bad after-time ends the check at once.
  options.aftertime = "2001-09-09";
  target_container restore(kAllOfK);
  line_capture lines;
  EXPECT_FALSE(d().verify_mark(restore));
  EXPECT_EQ(numbers(lines), std::vector<int>{11974});
}

TEST_F(restore_checks_test, a_mark_after_the_last_backup_is_looked_up_in_the_servers_history) {
  make("default");
  // The stored backup of SQLDEMO/Sales holds no mark; the sample's workload wrote BeforePriceUpdate
  // after 2023.
  const char stored[] =
      "<sqlmetadata version=\"1.1\"><instance name=\"SQLDEMO\">"
      "<database name=\"Sales\" last_full_backup=\"1000000000\" last_incremental_backup=\"1000001000\">"
      "<backup_data name=\"f-0\" backup_time=\"1000000000\"/><backup_data name=\"i-1\" backup_time=\"1000001000\"/>"
      "</database></instance></sqlmetadata>";
  // The stored backups hold no marks, so each row gets as far as the server lookup and the outcome
  // rests on the history alone.
  struct row {
    const char* name;
    const char* mark;
    const char* aftertime;
    const char* server;
    std::string kept;
    std::vector<int> errors;
  } rows[] = {
      {"on the server", "BeforePriceUpdate", "", "SQLDEMO", "SQLDEMO/Sales+tail", {}},
      {"in other letters", "beforepriceupdate", "", "SQLDEMO", "SQLDEMO/Sales+tail", {}},
      {"on the server after the after-time", "BeforePriceUpdate", "2001-01-01T00:00:00", "SQLDEMO",
       "SQLDEMO/Sales+tail", {}},
      {"in other letters after an after-time", "beforepriceupdate", "2001-01-01T00:00:00", "SQLDEMO", "",
       {11967, 11968}},
      {"older than the after-time", "BeforePriceUpdate", "2033-01-01T00:00:00", "SQLDEMO", "", {11967, 11968}},
      {"not on the server", "Nope", "", "SQLDEMO", "", {11964, 11968}},
      {"a server that cannot be reached", "BeforePriceUpdate", "", "SQLDEMO\\NOINST", "", {11964, 11968}},
  };
  for (const char* zone : kZones) {
    zone_guard pinned(zone);
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(zone) + ": " + r.name);
      driver = new checked_restore(&table, &options, ctl_messagep());
      const std::string stored_text = std::string(stored);
      std::string text = stored_text;
      // 7 is the length of SQLDEMO, whose single occurrence in the text is the instance name.
      // Metadata and target path must name the same instance, or the database would fail with
      // 11960 before the lookup.
      if (std::string(r.server) != "SQLDEMO") text.replace(text.find("SQLDEMO"), 7, "SQLDEMO\\NOINST");
      d().metadata = parsed(text.c_str());
      options.pitormarkstr = r.mark;
      options.aftertime = r.aftertime;
      options.labelnum = "7";
      // Tail-log mode, the matching last full number and the latest-backup flag satisfy the checks
      // that come before the lookup.
      d().set_tail_log_mode(true);
      const std::string database = std::string(r.server) + "/Sales";
      d().last_full[database] = "7";
      upath_sql entry = target(database);
      restore_marks::set_latest_backup(entry, true);
      d().databases().update_list({entry});
      target_container restore(targets({(database + "/f-0").c_str(), (database + "/i-1").c_str()}));
      mark();
      line_capture lines;
      EXPECT_EQ(d().verify_mark(restore), !r.kept.empty());
      std::vector<int> errors = numbers(lines);
      // An unreachable server reports its own connection errors first.
      if (std::string(r.server) != "SQLDEMO") errors.erase(errors.begin(), errors.end() - 2);
      EXPECT_EQ(errors, r.errors) << ::testing::PrintToString(lines.lines());
      EXPECT_EQ(texts(d().databases().get_list()), r.kept.empty() ? database : r.kept);
      if (std::string(r.server) == "SQLDEMO") {
        // The history is read from the newest backup's time on.
        const std::vector<std::string> queries = journal("query");
        // An assert, not an expect: back() on an empty vector is undefined.
        ASSERT_FALSE(queries.empty());
        // 1000001000, the log backup's time, is 2001-09-09T02:03:20 in UTC; the full backup's
        // 1000000000 is older and loses. The after-time is not part of the query: mark_after
        // applies it to the returned names and times.
        EXPECT_NE(queries.back().find("FROM logmarkhistory WHERE database_name=N'Sales' AND mark_time >= "
                                      "N'2001-09-09T02:03:20' ORDER BY mark_time DESC"),
                  std::string::npos)
            << queries.back();
      }
    }
  }
}

}  // namespace checks_test
