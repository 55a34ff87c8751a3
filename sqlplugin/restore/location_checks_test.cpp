// Restore location checks: the instance of a redirected restore, the alternate and standby folders
// (several problems reported in one run), and the rules of file and file-group restores.
#include <string>
#include <vector>

#include "path/path_test_support.h"
#include "sim/catalog.h"
#include "sqlplugin/restore/restore_checks_test_support.h"
#include "sqlplugin/restore/restore_test_support.h"

namespace checks_test {

// Each test sets fields of the shared options, calls one check on the driver behind d(), and
// compares the returned flag and the captured message numbers with a table or list. The checks
// read the options when they are called, so a field set after the driver is made still counts.
// What a check keeps in the driver, such as the skip count, the database list or the redirect
// target, lasts until a new driver is made, so tests that depend on a fresh state make one per
// row.
class location_checks : public restore_checks_test {
 protected:
  void SetUp() override {
    restore_checks_test::SetUp();
    make("");
    // This is the one folder the tests create on the drive, so T:\data passes the folder check,
    // while T:\nowhere and T:\missing stand for folders that do not exist.
    std::filesystem::create_directories(drive / "data");
    // With no target given, the last piece of the account is compared with this name:
    // ACME/sql/sqldemo matches in spite of its letter case, ACME/sql/OTHER does not.
    options.hostname = "SQLDEMO";
  }
  // Only T: is mapped here. A path on Q: therefore finds no folder and is reported like a missing
  // one.
  scratch_drive drive{"T:"};
};

// The check sets the redirected flag as soon as it sees a target, before it can refuse it. Rows
// with a bad target therefore expect ok false together with redirected true, while rows without a
// target leave the flag false whatever the result.
TEST_F(location_checks, a_redirected_restore_names_an_offered_instance_and_no_database) {
  struct row {
    const char* name;
    const char* target;
    bool logtail;
    const char* account;
    bool primary;
    bool ok;
    bool redirected;
    // Informational messages are not among the compared numbers: an accepted target prints 7269,
    // and its row still expects an empty list.
    std::vector<int> errors;
  } rows[] = {
      {"an offered instance in other letters", "sqldemo", false, "", true, true, true, {}},
      {"with a database", "sqldemo/NewName", false, "", true, false, true, {15755}},
      {"an instance this client does not offer", "SQLDEMO\\NOINST", false, "", true, false, true, {14279}},
      {"with a tail-log backup", "sqldemo", true, "", true, false, true, {11935}},
      {"no instance, this client", "", false, "ACME/sql/sqldemo", true, true, false, {}},
      {"no instance, another client", "", false, "ACME/sql/OTHER", true, false, false, {18495}},
      {"no instance, a secondary replica", "", false, "ACME/sql/OTHER", false, true, false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new driver per row keeps the redirect target parsed for one row from reaching the next.
    driver = new checked_restore(&table, &options, ctl_messagep());
    options.target = r.target;
    options.logtail = r.logtail;
    options.account = r.account;
    options.primary = r.primary;
    // The new database name does not affect the result here; it only fills the second placeholder
    // of message 15755.
    options.newdbname = "Renamed";
    bool redirected = false;
    line_capture lines;
    EXPECT_EQ(d().check_redirected_restore_target(redirected), r.ok);
    EXPECT_EQ(redirected, r.redirected);
    EXPECT_EQ(numbers(lines), r.errors) << ::testing::PrintToString(lines.lines());
    if (r.logtail) EXPECT_FALSE(lines.contains("Validate redirect")) << "refused before any instance is listed";
  }
  // The accepted target is the driver's redirect target.
  driver = new checked_restore(&table, &options, ctl_messagep());
  // The other options still hold the last row's values. Its logtail of false matters, because a
  // tail-log backup would refuse this target before the instances are listed.
  options.target = "sqldemo";
  bool redirected = false;
  line_capture lines;
  EXPECT_TRUE(d().check_redirected_restore_target(redirected));
  EXPECT_TRUE(lines.contains("<7269>Redirected restore target 'sqldemo'"));
  // The stored target keeps the spelling of the option. The offered instance is matched without
  // regard to case, and its own spelling is not copied.
  EXPECT_EQ(std::string(d().redirect_target().element0().c_str()), "sqldemo");
  // In restore-to-files mode the check passes at once.
  driver = new checked_restore(&table, &options, ctl_messagep());
  d().set_restore_to_files(true);
  // The same instance gave 14279 in the table above. Here the check returns before it reads the
  // target, so it neither fails nor sets the flag.
  options.target = "SQLDEMO\\NOINST";
  redirected = false;
  EXPECT_TRUE(d().check_redirected_restore_target(redirected));
  EXPECT_FALSE(redirected);
}

// Both checks return one flag for several rules. The alternate location check goes on after a
// failure, so one run can report up to three problems; the standby check stops at once only for
// master and model.
TEST_F(location_checks, alternate_and_standby_folders_report_every_problem) {
  struct row {
    const char* name;
    const char* dblocation;
    const char* altlog;
    const char* loglocation;
    // The numbers follow the order of the checks: data folder, then the rule between altlog and
    // the log path, then the log folder. 14280 and 14281 exclude each other, and an empty log path
    // skips the last check, so T:\nowhere with difflocat and no log path gives 11936 and 14281 but
    // no 11937.
    std::vector<int> errors;
  } rows[] = {
      {"all there", "T:\\data", "difflocat", "T:\\data", {}},
      {"no data folder and no log folder", "T:\\nowhere", "difflocat", "", {11936, 14281}},
      {"a log folder with the same location", "T:\\data", "samelocat", "T:\\data", {14280}},
      {"three at once", "T:\\nowhere", "samelocat", "T:\\missing", {11936, 14280, 11937}},
      {"an unmapped drive", "Q:\\data", "samelocat", "", {11936}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    options.dblocation = r.dblocation;
    options.altlog = r.altlog;
    options.loglocation = r.loglocation;
    line_capture lines;
    EXPECT_EQ(d().check_alternate_location(), r.errors.empty());
    EXPECT_EQ(numbers(lines), r.errors) << ::testing::PrintToString(lines.lines());
  }

  // The system database rule runs before the location is looked at, so model with standby into
  // T:\missing reports 14284 alone, without 14285, and leaves the location as it was.
  struct standby_row {
    const char* name;
    const char* operation;
    const char* location;
    upath_sql_list targets;
    bool ok;
    std::vector<int> messages;  // errors and warnings
    std::string after;          // the location afterwards
  } standby_rows[] = {
      {"recovery without a location", "recovery", "", targets({"H/A/f-0"}), true, {}, ""},
      {"norecovery with a location", "norecovery", "T:\\data", targets({"H/A/f-0"}), false, {14283}, "T:\\data"},
      {"master with norecovery", "norecovery", "", targets({"H/A/f-0", "H/master/f-0"}), false, {14284}, ""},
      {"model with standby", "standby", "T:\\missing", targets({"H/model/f-0"}), false, {14284}, "T:\\missing"},
      {"standby into the var folder", "standby", "", targets({"H/A/f-0"}), true, {14286}, "/var/qk"},
      {"standby into a missing folder", "standby", "T:\\missing", targets({"H/A/f-0"}), false, {14285}, "T:\\missing"},
      {"standby into a folder", "standby", "T:\\data", targets({"H/A/f-0"}), true, {}, "T:\\data"},
  };
  // This becomes the standby location when none is given. That branch takes it without the folder
  // check, so the test does not need to create it.
  options.vardir = "/var/qk";
  for (const auto& r : standby_rows) {
    SCOPED_TRACE(r.name);
    options.recoveryoperation = r.operation;
    options.standbyfilelocation = r.location;
    // The check writes this setting only when it falls back to the var folder. Without the reset,
    // /var/qk from the fifth row would still be here in the sixth, which expects T:\missing.
    sql_options().standbyfilelocation = r.location;
    line_capture lines;
    EXPECT_EQ(d().check_standby_file_location(r.targets), r.ok);
    EXPECT_EQ(numbers(lines), r.messages) << ::testing::PrintToString(lines.lines());
    EXPECT_EQ(std::string(options.standbyfilelocation.c_str()), r.after);
    EXPECT_EQ(std::string(sql_options().standbyfilelocation.c_str()), r.after) << "the restore command reads it there";
  }
}

// The weeding makes two passes: one over the databases (snapshots, log chain, tail log) and one
// over the backups of each chain (one kind of file selection). Every database here is set up to
// meet one rule or to pass them all, so the expected messages show which pass dropped it.
TEST_F(location_checks, file_weed_drops_each_database_that_breaks_a_rule) {
  const sim::instance demo = estate->resolve_server("SQLDEMO");
  for (const char* name : {"Snap", "Gap", "Whole", "Mixed", "LogOnly", "Partial", "Later"})
    sim_test::make_database(demo, name);
  // A snapshot is a database row whose source is another database. The source id must be taken
  // from the copied row before that row gets its own new id, or the snapshot would point at
  // itself.
  demo.update_catalog([](sim::catalog& c) {
    sim::database_row snapshot = *c.find("Snap", false);
    snapshot.source_database_id = snapshot.database_id;
    snapshot.database_id = c.next_database_id();
    snapshot.name = "Snap_1200";
    c.databases.push_back(snapshot);
  });
  // Mixed and Later have all their files selected, which counts as a whole database, so they need
  // no tail-log backup and reach the second pass. Partial has a real subset, so on its own server
  // it is dropped with 15768 unless the tail-log backup is on.
  const upath_sql_list databases = {target("SQLDEMO/Snap"),
                                    target("SQLDEMO/Gap"),
                                    target("SQLDEMO/Whole"),
                                    with_files("SQLDEMO/Mixed", true, true, true),
                                    target("SQLDEMO/LogOnly"),
                                    with_files("SQLDEMO/Partial", false, true, false),
                                    with_files("SQLDEMO/Later", true, true, true)};
  // The backups of one database must stay adjacent with the full first, because the second pass
  // resets its state when the name changes. Mixed starts with selected files and fails at i-1,
  // which has none; Later starts whole and fails at i-1, which has files; Partial selects files in
  // both and passes.
  const upath_sql_list restore = {target("SQLDEMO/Snap/f-0"),
                                  target("SQLDEMO/Gap/f-0"),
                                  target("SQLDEMO/Whole/f-0"),
                                  target("SQLDEMO/Whole/i-1"),
                                  with_files("SQLDEMO/Mixed/f-0", true, true, true),
                                  target("SQLDEMO/Mixed/i-1"),
                                  with_files("SQLDEMO/LogOnly/f-0", false, false, true),
                                  with_files("SQLDEMO/Partial/f-0", false, true, false),
                                  with_files("SQLDEMO/Partial/i-1", false, true, false),
                                  target("SQLDEMO/Later/f-0"),
                                  with_files("SQLDEMO/Later/i-1", true, true, true)};
  // Messages of the database pass come before those of the chain pass. On the same server Snap
  // gives 18505 and Gap 40403, then Mixed, LogOnly and Later give 14305 each. Redirected, those
  // first rules are replaced by one 40402 warning for each of the seven databases, and Partial
  // gets no tail mark. A point in time adds a fourth 14305, for Partial.
  struct row {
    const char* name;
    bool redirected;
    bool tail_log;
    const char* pitormark;
    std::string kept;
    std::string databases;
    std::vector<int> messages;
  } rows[] = {
      {"on the same server, tail-log backup", false, true, "none",
       "SQLDEMO/Whole/f-0,SQLDEMO/Whole/i-1,SQLDEMO/Partial/f-0,SQLDEMO/Partial/i-1",
       "SQLDEMO/Whole,SQLDEMO/Partial+tail", {18505, 40403, 14305, 14305, 14305}},
      // A partial file restore needs the tail log on its own server, not on another instance.
      {"on the same server, no tail-log backup", false, false, "none", "SQLDEMO/Whole/f-0,SQLDEMO/Whole/i-1",
       "SQLDEMO/Whole", {18505, 40403, 15768, 14305, 14305, 14305}},
      {"redirected", true, false, "none",
       "SQLDEMO/Snap/f-0,SQLDEMO/Gap/f-0,SQLDEMO/Whole/f-0,SQLDEMO/Whole/i-1,SQLDEMO/Partial/f-0,SQLDEMO/Partial/i-1",
       "SQLDEMO/Snap,SQLDEMO/Gap,SQLDEMO/Whole,SQLDEMO/Partial", {40402, 40402, 40402, 40402, 40402, 40402, 40402,
                                                                 14305, 14305, 14305}},
      {"a partial file restore to a point in time", true, false, "pointintime",
       "SQLDEMO/Snap/f-0,SQLDEMO/Gap/f-0,SQLDEMO/Whole/f-0,SQLDEMO/Whole/i-1", "SQLDEMO/Snap,SQLDEMO/Gap,SQLDEMO/Whole",
       {40402, 40402, 40402, 40402, 40402, 40402, 40402, 14305, 14305, 14305, 14305}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    driver = new checked_restore(&table, &options, ctl_messagep());
    // The checked driver reports the log chain of the databases named here as broken. A redirected
    // restore does not ask, so Gap survives in those rows.
    d().log_gap = {"SQLDEMO/Gap"};
    d().set_tail_log_mode(r.tail_log);
    options.pitormark = r.pitormark;
    // Both lists are refilled for each row, because a successful weeding writes the kept databases
    // and backups back over them.
    d().databases().update_list(databases);
    target_container list(restore);
    line_capture lines;
    EXPECT_TRUE(d().file_weed_targets(list, r.redirected));
    EXPECT_EQ(texts(list.get_list()), r.kept);
    EXPECT_EQ(texts(d().databases().get_list()), r.databases);
    std::vector<int> messages = numbers(lines);
    EXPECT_EQ(messages, r.messages) << ::testing::PrintToString(lines.lines());
    int32_t errors = 0;
    // 40402 is a warning and drops nothing. Each remaining message stands for one dropped
    // database, since the second pass passes over those the first has already excluded; without a
    // tail-log backup that makes six.
    for (int m : messages) errors += m != 40402;
    EXPECT_EQ(d().skips(), errors);
  }
  line_capture lines;
  driver = new checked_restore(&table, &options, ctl_messagep());
  // The last row of the table left a point in time here, which would drop Partial as well.
  options.pitormark = "none";
  d().set_tail_log_mode(true);
  d().databases().update_list(databases);
  target_container list(restore);
  EXPECT_TRUE(d().file_weed_targets(list, false));
  EXPECT_TRUE(lines.contains("<14305>Database 'SQLDEMO/Mixed' will be skipped. Selected database files are not "
                             "present in all backups."));
  EXPECT_TRUE(lines.contains("<14305>Database 'SQLDEMO/LogOnly' will be skipped. Only log files could not be selected "
                             "for file recovery"));
  EXPECT_TRUE(lines.contains("<18505>Database 'SQLDEMO/Snap' has one or more snapshot(s) and it will be skipped.  "
                             "Please perform"));
  // Nothing left: the restore stops.
  driver = new checked_restore(&table, &options, ctl_messagep());
  d().databases().update_list(targets({"SQLDEMO/Snap"}));
  target_container snap_only(targets({"SQLDEMO/Snap/f-0"}));
  lines.clear();
  EXPECT_FALSE(d().file_weed_targets(snap_only, false));
  EXPECT_TRUE(lines.contains("<14306>qksql_assist::file_weed_targets - Recovery cannot be performed"));
  // When nothing is kept, the weeding returns before it updates either list, so the caller's list
  // still holds its entry.
  EXPECT_EQ(snap_only.size(), 1);
}

// Each restored log backup must begin where the backup restored before it ends (its own first LSN,
// from SQL Server's history). Gap: a log backup taken between the full backup (which saw none) and
// i-1 that the selected backup lacks. Whole: the same history, every log backup in the chain.
// Moved: the history does not hold the chain's backups (another server's): nothing to tell. Late:
// the gap lies between i-1 and i-2, after a differential the chain skips. Empty: a log backup of
// nothing after i-1 ends where i-1 ends, and is no gap before it. Branch: the database was
// restored over at 300 and backed up again (a full backup at 360, which saw the old branch's 500,
// then a log backup 300-450): the new branch's chain has no gap. Old: the old branch's chain
// (300-800), though the new branch's 300-700 ends between its LSNs. Skipped: a gap, with the
// option that skips the check.
TEST_F(location_checks, a_log_backup_the_chain_lacks_refuses_its_database_before_any_restore) {
  const sim::instance demo = estate->resolve_server("SQLDEMO");
  struct backup {
    char type;
    uint64_t first, last;
  };
  // The log backups join end to end: 100-300, 300-400, 400-500. A chain that jumps from the full
  // backup to the one ending at 400 lacks 100-300, and the history shows it because a log backup
  // ends at 300, just where the next begins.
  const std::vector<backup> linear = {{'D', 100, 200}, {'L', 100, 300}, {'L', 300, 400}, {'L', 400, 500}};
  // Empty has two log backups ending at 1000, so the lookup by last LSN can give two starts, and
  // one that fits is enough. 1000 alone would look like a gap, as a log backup ends there; 100 has
  // none ending at it, so the chain holds. In Branch, i-1 starts at 300, not after the 500 the
  // full backup saw, so it fits at once.
  const std::vector<std::pair<const char*, std::vector<backup>>> histories = {
      {"Gap", linear},
      {"Whole", linear},
      {"Moved", linear},
      {"Late", linear},
      {"Empty", {{'D', 100, 200}, {'L', 100, 1000}, {'L', 1000, 1000}}},
      {"Branch", {{'D', 100, 200}, {'L', 100, 300}, {'L', 300, 500}, {'D', 330, 360}, {'L', 300, 450}}},
      {"Old", {{'D', 100, 200}, {'L', 100, 300}, {'L', 300, 800}, {'D', 550, 600}, {'L', 300, 700}}},
      {"Skipped", linear},
  };
  for (const auto& [name, history] : histories) {
    sim_test::make_database(demo, name);
    for (const backup& b : history)
      sql_test::append_backupset(demo, {{"database_name", name},
                                        {"type", std::string(1, b.type)},
                                        {"first_lsn", std::to_string(b.first)},
                                        {"last_lsn", std::to_string(b.last)}});
  }
  // These records carry only backup_lsn, so the check has to find each log backup's start in the
  // history. For a log backup the value is its own last LSN; for a full or differential it is the
  // newest log backup it saw, and an empty value is compared as 0.
  d().metadata = parsed(
      "<sqlmetadata version=\"1.1\"><instance name=\"SQLDEMO\">"
      "<database name=\"Gap\"><backup_data name=\"f-0\" backup_lsn=\"\"/>"
      "<backup_data name=\"i-1\" backup_lsn=\"400\"/></database>"
      "<database name=\"Whole\"><backup_data name=\"f-0\" backup_lsn=\"\"/>"
      "<backup_data name=\"i-1\" backup_lsn=\"300\"/><backup_data name=\"i-2\" backup_lsn=\"400\"/></database>"
      "<database name=\"Moved\"><backup_data name=\"f-0\" backup_lsn=\"\"/>"
      "<backup_data name=\"i-1\" backup_lsn=\"9300\"/></database>"
      "<database name=\"Late\"><backup_data name=\"f-0\" backup_lsn=\"\"/>"
      "<backup_data name=\"i-1\" backup_lsn=\"300\"/><backup_data name=\"d-2\" backup_lsn=\"300\"/>"
      "<backup_data name=\"i-3\" backup_lsn=\"500\"/></database>"
      "<database name=\"Empty\"><backup_data name=\"f-0\" backup_lsn=\"\"/>"
      "<backup_data name=\"i-1\" backup_lsn=\"1000\"/></database>"
      "<database name=\"Branch\"><backup_data name=\"f-0\" backup_lsn=\"500\"/>"
      "<backup_data name=\"i-1\" backup_lsn=\"450\"/></database>"
      "<database name=\"Old\"><backup_data name=\"f-0\" backup_lsn=\"\"/>"
      "<backup_data name=\"i-1\" backup_lsn=\"300\"/><backup_data name=\"i-2\" backup_lsn=\"800\"/></database>"
      "</instance></sqlmetadata>");
  d().databases().update_list(targets({"SQLDEMO/Gap", "SQLDEMO/Whole", "SQLDEMO/Moved", "SQLDEMO/Late",
                                       "SQLDEMO/Empty", "SQLDEMO/Branch", "SQLDEMO/Old"}));
  // Late/i-1 is left out because the differential takes its place. d-2 saw the log up to 300 and
  // i-3 starts at 400, where a log backup ends, so the message names d-2 and i-3 with last LSN
  // 400.
  target_container list(targets(
      {"SQLDEMO/Gap/f-0", "SQLDEMO/Gap/i-1", "SQLDEMO/Whole/f-0", "SQLDEMO/Whole/i-1", "SQLDEMO/Whole/i-2",
       "SQLDEMO/Moved/f-0", "SQLDEMO/Moved/i-1", "SQLDEMO/Late/f-0", "SQLDEMO/Late/d-2", "SQLDEMO/Late/i-3",
       "SQLDEMO/Empty/f-0", "SQLDEMO/Empty/i-1", "SQLDEMO/Branch/f-0", "SQLDEMO/Branch/i-1", "SQLDEMO/Old/f-0",
       "SQLDEMO/Old/i-1", "SQLDEMO/Old/i-2"}));
  line_capture lines;
  EXPECT_TRUE(d().file_weed_targets(list, false));
  EXPECT_EQ(texts(list.get_list()),
            "SQLDEMO/Whole/f-0,SQLDEMO/Whole/i-1,SQLDEMO/Whole/i-2,SQLDEMO/Moved/f-0,SQLDEMO/Moved/i-1,"
            "SQLDEMO/Empty/f-0,SQLDEMO/Empty/i-1,SQLDEMO/Branch/f-0,SQLDEMO/Branch/i-1,SQLDEMO/Old/f-0,"
            "SQLDEMO/Old/i-1,SQLDEMO/Old/i-2");
  EXPECT_TRUE(lines.contains(
      "Database 'SQLDEMO/Gap' will be skipped because its backup chain has a gap: SQL Server's backup history holds a "
      "log backup (last LSN 300) between SQLDEMO/Gap/f-0 and SQLDEMO/Gap/i-1 that the selected backup does not "
      "hold, so i-1 cannot be restored after f-0."))
      << ::testing::PrintToString(lines.lines());
  EXPECT_TRUE(lines.contains("(last LSN 400) between SQLDEMO/Late/d-2 and SQLDEMO/Late/i-3"));
  EXPECT_EQ(d().skips(), 2);

  // The option skips the check: the gap's chain is restored as it is.
  options.skip_log_gap_detection = true;
  d().databases().update_list(targets({"SQLDEMO/Skipped"}));
  // The record and the history are the same as for Gap, so only the option can explain why this
  // chain is kept.
  d().metadata = parsed(
      "<sqlmetadata version=\"1.1\"><instance name=\"SQLDEMO\">"
      "<database name=\"Skipped\"><backup_data name=\"f-0\" backup_lsn=\"\"/>"
      "<backup_data name=\"i-1\" backup_lsn=\"400\"/></database></instance></sqlmetadata>");
  target_container skipped(targets({"SQLDEMO/Skipped/f-0", "SQLDEMO/Skipped/i-1"}));
  // The captured lines still hold the gap messages of Gap and Late, which would make the last
  // expectation fail.
  lines.clear();
  EXPECT_TRUE(d().file_weed_targets(skipped, false));
  EXPECT_EQ(texts(skipped.get_list()), "SQLDEMO/Skipped/f-0,SQLDEMO/Skipped/i-1");
  EXPECT_FALSE(lines.contains("has a gap")) << ::testing::PrintToString(lines.lines());
}

// Records stored with their own sets are checked as SQL Server restores them, without the history:
// Own, a chain that holds (its LSNs below the history's newest, another branch's); Skips, a log
// backup taken at once between i-1 and i-2; Base, a differential based on another full backup.
// Stored, records stored before (no own LSNs, i-1's backup_lsn the history's newest of another
// branch): i-1 is found in the history by its own start, and i-2 restores after it.
TEST_F(location_checks, a_chain_of_records_with_their_own_sets_is_checked_as_the_server_restores_it) {
  const sim::instance demo = estate->resolve_server("SQLDEMO");
  for (const char* name : {"Own", "Skips", "Base", "Stored"}) {
    sim_test::make_database(demo, name);
    // Another branch's history, its LSNs above the chain's own.
    sql_test::append_backupset(demo, {{"database_name", name}, {"type", "L"}, {"is_copy_only", "0"},
                                      {"first_lsn", "5000"}, {"last_lsn", "9000"},
                                      {"backup_start_date", sql_test::msdb_time(1700000100)}});
  }
  // Its start equals the backup_time of i-1 in the Stored record. The lookup asks for log backups
  // begun after one second earlier and accepts the first only if its start matches exactly, which
  // gives i-1 the range 100-300; i-2, starting at 300, can then be tested against it.
  sql_test::append_backupset(demo, {{"database_name", "Stored"}, {"type", "L"}, {"is_copy_only", "0"},
                                    {"first_lsn", "100"}, {"last_lsn", "300"},
                                    {"backup_start_date", sql_test::msdb_time(1700000500)}});
  // The checkpoint LSN 150 is what a differential's base must equal: d-2 of Own names 150 and
  // fits, d-1 of Base names 340 and does not. backup_lsn 9000 belongs to the other branch and
  // plays no part where both sets carry their own LSNs.
  const std::string full = "<backup_data name=\"f-0\" backup_lsn=\"9000\" first_lsn=\"100\" last_lsn=\"200\" "
                           "checkpoint_lsn=\"150\"/>";
  d().metadata = parsed((
      "<sqlmetadata version=\"1.1\"><instance name=\"SQLDEMO\">"
      "<database name=\"Own\">" + full +
      "<backup_data name=\"i-1\" first_lsn=\"100\" last_lsn=\"300\"/>"
      "<backup_data name=\"d-2\" first_lsn=\"350\" last_lsn=\"360\" differential_base_lsn=\"150\"/>"
      "<backup_data name=\"i-3\" first_lsn=\"300\" last_lsn=\"400\"/></database>"
      "<database name=\"Skips\">" + full +
      "<backup_data name=\"i-1\" first_lsn=\"100\" last_lsn=\"300\"/>"
      "<backup_data name=\"i-2\" first_lsn=\"350\" last_lsn=\"400\"/></database>"
      "<database name=\"Base\">" + full +
      "<backup_data name=\"d-1\" first_lsn=\"350\" last_lsn=\"360\" differential_base_lsn=\"340\"/></database>"
      "<database name=\"Stored\"><backup_data name=\"f-0\" backup_lsn=\"9000\" backup_time=\"1700000000\"/>"
      "<backup_data name=\"i-1\" backup_lsn=\"9000\" backup_time=\"1700000500\"/>"
      "<backup_data name=\"i-2\" first_lsn=\"300\" last_lsn=\"400\"/></database>"
      "</instance></sqlmetadata>")
                            .c_str());
  d().databases().update_list(targets({"SQLDEMO/Own", "SQLDEMO/Skips", "SQLDEMO/Base", "SQLDEMO/Stored"}));
  // Own leaves out i-1, so i-3 is tested against d-2: it begins at 300, not after the
  // differential's end at 360, and ends at 400, not before it. Skips has 350 following an end at
  // 300, which leaves a hole.
  target_container list(targets({"SQLDEMO/Own/f-0", "SQLDEMO/Own/d-2", "SQLDEMO/Own/i-3", "SQLDEMO/Skips/f-0",
                                 "SQLDEMO/Skips/i-1", "SQLDEMO/Skips/i-2", "SQLDEMO/Base/f-0", "SQLDEMO/Base/d-1",
                                 "SQLDEMO/Stored/f-0", "SQLDEMO/Stored/i-1", "SQLDEMO/Stored/i-2"}));
  line_capture lines;
  EXPECT_TRUE(d().file_weed_targets(list, false));
  EXPECT_EQ(texts(list.get_list()),
            "SQLDEMO/Own/f-0,SQLDEMO/Own/d-2,SQLDEMO/Own/i-3,SQLDEMO/Stored/f-0,SQLDEMO/Stored/i-1,SQLDEMO/Stored/i-2");
  EXPECT_TRUE(lines.contains(
      "Database 'SQLDEMO/Skips' will be skipped because its backup chain has a gap: SQLDEMO/Skips/i-2 cannot be "
      "restored after SQLDEMO/Skips/i-1: it begins at LSN 350, after the last LSN 300 of the backup it would follow."))
      << ::testing::PrintToString(lines.lines());
  // A differential is reported against the chain's full backup, not against whichever backup
  // precedes it, because its base is the full one.
  EXPECT_TRUE(lines.contains(
      "Database 'SQLDEMO/Base' will be skipped because its backup chain has a gap: SQLDEMO/Base/d-1 cannot be "
      "restored after SQLDEMO/Base/f-0: its base is the full backup of checkpoint LSN 340, not the chain's full "
      "backup (checkpoint LSN 150)."))
      << ::testing::PrintToString(lines.lines());
  EXPECT_EQ(d().skips(), 2);
}

TEST_F(location_checks, the_log_chain_rule_asks_the_chain_evaluation_about_the_restored_backup) {
  // The driver as the program makes it: the evaluation reads the restored backup's document, which
  // is too old to be evaluated (a warning), so the database stays.
  const sim::instance demo = estate->resolve_server("SQLDEMO");
  sim_test::make_database(demo, "Chain");
  // This driver has no list of broken chains to answer from, so the log chain rule runs its real
  // evaluation on the document below.
  restore_test::restore_driver plain(&table, &options, ctl_messagep());
  plain.metadata_ = parsed(
      "<sqlmetadata version=\"1.0\"><instance name=\"SQLDEMO\"><database name=\"Chain\">"
      "<backup_data name=\"f-0\"/></database></instance></sqlmetadata>");
  plain.log_tail_targets_.update_list(targets({"SQLDEMO/Chain"}));
  target_container list(targets({"SQLDEMO/Chain/f-0"}));
  line_capture lines;
  EXPECT_TRUE(plain.file_weed_targets(list, false));
  // The evaluation only warns with 40404 for this document version and does not count as a broken
  // chain. The chain has a single full backup, so the gap check that follows has no log backup to
  // test.
  EXPECT_EQ(numbers(lines), std::vector<int>{40404}) << ::testing::PrintToString(lines.lines());
  EXPECT_EQ(list.size(), 1);
}

}  // namespace checks_test
