// The prerequisite checks of a chained backup: the earlier backups a stored backup records, the
// restore-after-full rules, and the log-gap check's outcomes against a simulated server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "sqlplugin/backup/backup_test_support.h"

namespace {

using backup_test::record;

using backup_test::F;

// Renders the paths with their keys as standard strings, in list order, so that one vector
// comparison checks both the content and the order of what a check appended.
std::vector<std::string> path_texts(const upath_sql_list& paths) {
  std::vector<std::string> out;
  for (const upath_sql& p : paths) out.push_back(p.escaped_image_with_key(false).to_std());
  return out;
}

class prerequisite_checks : public backup_test::estate_fixture {};

// Covers how stored records become paths: f-0 has no stream attributes and gives a single path
// without a suffix, i-2 with mark s and 3 streams gives s0 to s2, and d-3 with 0 streams gives
// none, because the loop over its streams never runs.
TEST_F(prerequisite_checks, content_lists_one_path_per_stream_of_each_stored_backup) {
  d().stored("41",
             "<sqlmetadata version=\"1.1\"><instance name=\"SQLDEMO\"><database name=\"Sales\">"
             "<backup_data name=\"f-0\" backup_time=\"1\"/>"
             "<backup_data name=\"i-1\" stream_mark=\"\" num_vd_streams=\"1\"/>"
             "<backup_data name=\"i-2\" stream_mark=\"s\" num_vd_streams=\"3\"/>"
             "<backup_data name=\"d-3\" stream_mark=\"s\" num_vd_streams=\"0\"/>"
             "</database></instance></sqlmetadata>");
  upath_sql target = sql_test::sales_target("");
  upath_sql_list earlier;
  ASSERT_TRUE(d().snapup_check_content(target, ustring("41"), earlier));
  EXPECT_EQ(path_texts(earlier), (std::vector<std::string>{"SQLDEMO/Sales/f-0", "SQLDEMO/Sales/i-1.0", "SQLDEMO/Sales/i-2.s0",
                                                      "SQLDEMO/Sales/i-2.s1", "SQLDEMO/Sales/i-2.s2"}));
  // Besides filling the list, the check leaves the database's record on the target.
  // snapup_check_restore reads it from there on an availability group, so the side effect is part
  // of the contract.
  xml_messagep record;
  ASSERT_TRUE(target.get_metadata(record));
  EXPECT_EQ(record->get_unescaped("name").to_std(), "Sales");

  // A database the backup does not hold: loaded, nothing earlier.
  upath_sql other(ustring("SQLDEMO/HumanResources"), 2, ustring("/"), false);
  // Results are appended, so the paths of the first call have to go before an empty list can prove
  // anything. A database that is not found still returns true, since false is kept for metadata
  // that could not be loaded.
  earlier.clear();
  EXPECT_TRUE(d().snapup_check_content(other, ustring("41"), earlier));
  EXPECT_TRUE(earlier.empty());
}

// Runs the restore rules on a server without a group. The order of the decisions matters: a level
// that is not chained passes at once, then a missing full backup passes, then the database's own
// restore is compared with its full backup, and msdb's restore comes last.
TEST_F(prerequisite_checks, restores_after_the_last_full_backup_refuse_a_chained_level) {
  struct {
    const char* name;
    int64_t full, restore, msdb_restore;  // 0: none
    const char* level;
    // Bypasses only the comparison with the database's own restore. The msdb comparison still
    // applies, as the row with an msdb restore at F + 20 shows.
    bool skip_self;
    bool expected;
    const char* reason;
  } cases[] = {
      {"no full backup recorded", 0, F + 10, 0, "incremental", false, true, ""},
      {"restored before the full", F, F - 10, 0, "incremental", false, true, ""},
      {"restored after the full", F, F + 10, 0, "differential", false, false,
       "Last restore was performed after the last full backup."},
      {"restored after the full, own restore skipped", F, F + 10, 0, "incremental", true, true, ""},
      {"msdb restored after the full", F, 0, F + 10, "incremental", false, false,
       "Last restore of system msdb database was performed after the last full backup."},
      {"msdb restored after the full, own restore skipped", F, F + 10, F + 20, "Incremental", true, false,
       "Last restore of system msdb database was performed after the last full backup."},
      {"a full level is never refused", F, F + 10, F + 10, "full", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one simulated server, so a restore left from an earlier row would change the
    // verdict of the next.
    clear_history();
    // Without this entry the last full time reads as 0, and the check accepts before it looks at
    // the restore at F + 10.
    if (c.full) history("Sales", 'D', 1, 1000, c.full);
    if (c.restore) restored("Sales", c.restore);
    // The restore time of msdb is measured against the full backup of Sales, not against msdb's
    // own: F is less than F + 10, so the chained level is refused. The msdb full backup at F - 100
    // plays no part in that comparison.
    if (c.msdb_restore) {
      history("msdb", 'D', 1, 1000, F - 100);
      restored("msdb", c.msdb_restore);
    }
    ustring reason;
    // The reason is new for each row because the check writes it only when it refuses; an accepted
    // row must leave it untouched. The row with "Incremental" also shows that the level is matched
    // without regard to case.
    EXPECT_EQ(d().snapup_check_restore(sql_test::sales_target(""), ustring(c.level), reason, c.skip_self), c.expected);
    EXPECT_EQ(reason.to_std(), c.reason);
  }
}

// The history alone (full at F, restore at F + 10) would refuse the level on a single server. On a
// group the full backup may have been made on another replica, so the time in the stored record is
// compared with the restore instead.
TEST_F(prerequisite_checks, on_a_group_the_stored_full_time_decides_a_restore_after_the_full) {
  history("Sales", 'D', 1, 1000, F);
  restored("Sales", F + 10);
  d().set_alwayson(true);
  upath_sql target = sql_test::sales_target("");
  ustring reason;
  line_capture log;
  // No stored record has been put on the target yet, so there is no full time to compare. The
  // check then reports that and accepts instead of refusing.
  EXPECT_TRUE(d().snapup_check_restore(target, ustring("incremental"), reason, false));
  EXPECT_TRUE(log.contains("<18503>No full backup for database 'SQLDEMO/Sales' could be found."));
  // With the restore at F + 10, a stored full at F + 20 is newer and passes, while one at F + 5 is
  // older and is refused.
  for (const auto& [stored_full, expected] : {std::pair<int64_t, bool>{F + 20, true}, {F + 5, false}}) {
    d().stored("7", backup_test::chain_document({{"f-0", "1000", stored_full}}, false));
    upath_sql_list earlier;
    // This call has to come before the restore check: it attaches the stored record from which
    // last_full_backup is read.
    ASSERT_TRUE(d().snapup_check_content(target, ustring("7"), earlier));
    EXPECT_EQ(d().snapup_check_restore(target, ustring("incremental"), reason, false), expected) << stored_full;
  }
}

// Walks the exits of the log-gap check in one table. Each row sets the newest log LSN in msdb and
// the one in the recovery status against a stored chain that ends at 1500, then checks the
// verdict, the reason and one line of the log.
TEST_F(prerequisite_checks, the_log_gap_check_outcomes) {
  // The newest LSN here, 1500, is the stored side of the comparison: 1500 in msdb agrees, while
  // 1400 and 1700 both count as a gap, since the texts are tested for equality and not for order.
  const std::vector<record> chain = {{"f-0", "1000", F}, {"i-1", "1500", F + 100}};
  struct {
    const char* name;
    const char* level;
    bool incremental_after_full;
    const char* model;
    uint64_t msdb_log;      // the newest log backup's LSN in msdb (0: none)
    uint64_t recovery_lsn;  // the recovery status's (0: none)
    bool expected;
    const char* reason;
    // Matched as a part of the captured output. The row for 1700 looks for text from a debug trace
    // of the check, so rewording that trace breaks the test.
    const char* message;
  } cases[] = {
      {"LSNs agree", "incremental", false, "FULL", 1500, 1500, true, "",
       "<40401>Only the LSN was verified, during log gap detection."},
      {"a full with its log backup after it is checked as a log backup", "full", true, "FULL", 1400, 1400, false,
       "A log gap was identified or a full backup was not found.",
       "<15765>A log gap was identified or a full backup was not found."},
      {"a full alone is not checked", "full", false, "FULL", 1400, 1400, true, "",
       "<15766>Backup type was not incremental or differential - log gap detection will not be performed."},
      {"a log backup msdb does not know of", "incremental", false, "FULL", 1700, 1700, false,
       "A log gap was identified or a full backup was not found.", "Current LSN: '1700'"},
      {"no log backup in msdb", "incremental", false, "FULL", 0, 0, true, "Unable to get log gap detection data.",
       "<14297>Unable to get log gap detection data."},
      {"the recovery status lacks the LSN", "incremental", false, "FULL", 1500, 0, false,
       "A log gap was identified or a full backup was not found.", "<41110>"},
      {"SIMPLE recovery model", "incremental", false, "SIMPLE", 1700, 0, true, "",
       "<18501>Log gap detection data cannot be retrieved for database 'Sales', because it is in SIMPLE recovery "
       "model."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_history();
    history("Sales", 'D', 1, 1000, F);
    // The log starts at 1000, where the full backup ends. When it is left out, the server has no
    // log LSN to offer and the check gives up with a warning.
    if (c.msdb_log) history("Sales", 'L', 1000, c.msdb_log, F + 100);
    if (c.recovery_lsn) recovery_lsn(c.recovery_lsn);
    d().stored("9", backup_test::chain_document(chain, false));
    ustring reason;
    line_capture log;
    EXPECT_EQ(d().snapup_check_timestamps(d().container(), sql_test::sales_target(""), ustring("9"), ustring(c.level),
                                          reason, c.incremental_after_full, ustring(c.model)),
              c.expected);
    // A filled reason does not imply a refusal: the row without a log backup in msdb returns true
    // and still says that the gap data was unavailable.
    EXPECT_EQ(reason.to_std(), c.reason);
    EXPECT_TRUE(log.contains(c.message));
  }
}

// SQL Server's history holds a log backup the stored chain does not. Made after the chain's last
// backup and not stored (a backup at once, or a tail-log backup whose merge failed), while the
// database's newest log LSN is the one the stored metadata recorded (it was written after that
// backup): the chain's own LSNs fit, and the level is refused (then promoted) naming that log backup,
// with no line saying a gap was identified. Newer than the stored metadata knows: a gap, in the
// system's own words. Either way, where a backup of the database is being stored right now, that
// is the reason, and no gap is claimed. A log backup of the chain itself, or one begun before its
// last backup, is none.
TEST_F(prerequisite_checks, a_log_backup_the_stored_chain_does_not_hold_is_named_as_what_it_is) {
  // Stands for the answer of backup_being_stored, which takes precedence over both kinds of gap
  // and suppresses the gap line.
  const std::string running = "A backup of it is running.";
  const std::string gap_line = "<15765>A log gap was identified or a full backup was not found.";
  struct row {
    const char* name;
    const char* stored_newest;  // the database's newest log LSN the stored metadata recorded
    bool unstored;              // the log backup 1500-1700 was made after the chain
    bool being_stored;
    bool expected;
    std::string reason;  // "gap": the unstored log backup named
    bool gap_line;
  };
  // The server's newest LSN is 1700 in all rows. A stored 1700 passes the LSN comparison, so only
  // the search for log backups begun after the chain can refuse; a stored 1500 fails the
  // comparison first, and that search is not reached.
  const std::vector<row> rows = {
      {"the chain's own", "1700", false, false, true, "", false},
      {"made after the chain", "1700", true, false, false, "gap", false},
      {"made after the chain, being stored", "1700", true, true, false, running, false},
      {"newer than the stored metadata", "1500", true, false, false,
       "A log gap was identified or a full backup was not found.", true},
      {"newer than the stored metadata, being stored", "1500", true, true, false, running, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The database's backup_lsn is written apart from i-1's own 1500, so the metadata can know of
    // LSN 1700 while the chain it records still ends at 1500.
    const std::string document =
        "<sqlmetadata version=\"1.1\"><instance name=\"SQLDEMO\"><database name=\"Sales\" last_full_backup=\"" +
        std::to_string(F) + "\" backup_lsn=\"" + r.stored_newest + "\"><backup_data name=\"f-0\" backup_time=\"" +
        std::to_string(F) +
        "\" first_lsn=\"900\" last_lsn=\"1000\" checkpoint_lsn=\"950\"/><backup_data name=\"i-1\" "
        "backup_lsn=\"1500\" backup_time=\"" +
        std::to_string(F + 90) + "\" first_lsn=\"1000\" last_lsn=\"1500\"/></database></instance></sqlmetadata>";
    clear_history();
    history("Sales", 'D', 900, 1000, F);
    history("Sales", 'L', 1000, 1500, F + 100);  // begun at F + 90: the chain's i-1
    // The log up to 1700 is in the history either way; only its time moves. F + 200 places it
    // after i-1, recorded at F + 90, and F + 80 places it before, where it is no gap.
    history("Sales", 'L', 1500, 1700, r.unstored ? F + 200 : F + 80, false, !r.unstored);
    recovery_lsn(1700);
    d().stored("9", document);
    // Assigned in every row, also when empty, because the value stays on the driver from one row
    // to the next.
    d().being_stored = r.being_stored ? ustring(running.c_str()) : ustring();
    ustring reason;
    line_capture log;
    EXPECT_EQ(d().snapup_check_timestamps(d().container(), sql_test::sales_target(""), ustring("9"),
                                          ustring("incremental"), reason, false, ustring("FULL")),
              r.expected);
    // The time is formatted by the same function the check uses, so the expected text holds in
    // whatever time zone the test runs.
    const std::string gap =
        "SQL Server's backup history holds a log backup (LSN 1500 to 1700) made after the last "
        "backup of the stored chain (i-1, " +
        d().date_to_ustring(F + 90, true).to_std() + "), which the store does not hold.";
    EXPECT_EQ(reason.to_std(), r.reason == "gap" ? gap : r.reason);
    EXPECT_EQ(log.contains(gap_line), r.gap_line);
  }
  // The last row leaves the running text set on the driver.
  d().being_stored = ustring();
}

TEST_F(prerequisite_checks, the_log_gap_check_reads_only_the_backup_it_names) {
  // The container holds another backup's document: a load that brings nothing must not pass on it.
  d().container() = qksql_metadata(xml_messagep(new xml_message(
      backup_test::chain_document({{"f-0", "1000", F}, {"i-1", "1500", F + 1}}, false), false, false)));
  ustring reason;
  // The flag skips the comparison of LSNs but not the load, which comes first: an unknown label is
  // refused even with detection off.
  options.skip_log_gap_detection = true;
  EXPECT_FALSE(d().snapup_check_timestamps(d().container(), sql_test::sales_target(""), ustring("404"),
                                           ustring("incremental"), reason, false, ustring("FULL")));
  EXPECT_EQ(reason.to_std(), "The metadata of the last full backup (label number 404) could not be loaded.");

  d().stored("9", backup_test::chain_document({{"f-0", "1000", F}}, false));
  line_capture log;
  EXPECT_TRUE(d().snapup_check_timestamps(d().container(), sql_test::sales_target(""), ustring("9"),
                                          ustring("incremental"), reason, false, ustring("FULL")));
  EXPECT_TRUE(log.contains("<40400>Log Gap Detection was skipped"));
  // The LSN shows which document the container holds now: 1000 comes from label 9, whereas the
  // document put there at the start ended at 1500.
  ustring lsn;
  EXPECT_TRUE(d().container().get(sql_test::sales_target(""), ustring("backup_lsn"), lsn));
  EXPECT_EQ(lsn.to_std(), "1000");
}

// The replica rule is tested last in the check, so the history, the recovery status and the stored
// chain all have to agree at 1500 first; otherwise a log gap would be the reason returned.
TEST_F(prerequisite_checks, a_differential_on_the_primary_refuses_a_full_from_a_secondary) {
  history("Sales", 'D', 1, 1000, F);
  history("Sales", 'L', 1000, 1500, F + 100);
  recovery_lsn(1500);
  std::string document = backup_test::chain_document({{"f-0", "1000", F}, {"i-1", "1500", F + 100}}, false);
  // Replaces the 10 characters of the name attribute with the same attribute plus the replica
  // mark, which makes f-0 a full backup taken on a secondary.
  document.replace(document.find("name=\"f-0\""), 10, "name=\"f-0\" av_group_replica=\"secondary\"");
  d().stored("9", document);
  d().set_alwayson(true);
  ustring reason;
  EXPECT_FALSE(d().snapup_check_timestamps(d().container(), sql_test::sales_target(""), ustring("9"),
                                           ustring("differential"), reason, false, ustring("FULL")));
  EXPECT_EQ(reason.to_std(),
            "Differential backup on primary replica cannot be linked to copy only full backup performed on secondary "
            "replica.");
  // Only the primary refuses such a full backup. With the option off, the same document and
  // history are accepted.
  options.primary = false;
  EXPECT_TRUE(d().snapup_check_timestamps(d().container(), sql_test::sales_target(""), ustring("9"),
                                          ustring("differential"), reason, false, ustring("FULL")));
}

}  // namespace
