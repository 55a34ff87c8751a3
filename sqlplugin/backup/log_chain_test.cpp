// The log chain evaluation: its T-SQL texts, the time text and LSN alignment, and the walks of
// stored chains (with and without differentials) against a simulated server's msdb history.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "sqlplugin/backup/backup_test_support.h"
#include "sqlplugin/backup/log_chain_sql.h"
#include "sqlplugin/sql/sqlconnect.h"

namespace {

using backup_test::record;

std::string chain_text(const ustring& u) { return u.to_std(); }

TEST(log_chain_text, queries_carry_names_as_n_literals_and_lsns_only_as_digits) {
  // The quote in the name must come out doubled, or it would end the literal early.
  EXPECT_EQ(chain_text(chain_reset_query(ustring("O'Brien Ltd"), ustring("2000"), ustring("1700000000"))),
            "DECLARE @dbname NVARCHAR(128); SET @dbname = N'O''Brien Ltd'; DECLARE @lsn NVARCHAR(128); SET @lsn = "
            "N'2000'; SELECT type, backup_finish_date, last_lsn FROM msdb..backupset WHERE database_name = @dbname "
            "AND last_lsn <= @lsn AND type = 'L' AND begins_log_chain = 1 AND backup_finish_date > (SELECT TOP 1 "
            "backup_finish_date FROM msdb..backupset WHERE database_name = @dbname AND type = 'D' AND last_lsn <= "
            "@lsn AND CAST(DATEDIFF(s, '19700101', DATEADD(hh, 0, backup_finish_date)) AS BIGINT) > N'1700000000' "
            "ORDER BY first_lsn DESC)");
  // The leading zeros of the LSN stay in the text; SQL Server reads 0002000 as the number 2000.
  EXPECT_EQ(chain_text(log_lsn_query(3, ustring("O'Brien Ltd"), ustring("0002000"))),
            "SELECT TOP 3 last_lsn FROM msdb..backupset WHERE database_name = N'O''Brien Ltd' AND type = 'L' AND "
            "last_lsn <= 0002000 ORDER BY last_lsn DESC");
  // An LSN that is not a number never reaches the text.
  for (const char* lsn : {"", "2000 OR 1=1", "-5", "12a"})
    EXPECT_TRUE(log_lsn_query(3, ustring("Sales"), ustring(lsn)).isempty()) << lsn;
}

TEST(log_chain_text, times_are_64_bit_seconds_in_either_form) {
  ::setenv("TZ", "UTC", 1);
  // TZ is set to UTC first because date_to_ustring adds init_dst_bias() to the seconds, so the
  // expected text depends on the zone.
  EXPECT_EQ(chain_text(qksql_workflow_assist::date_to_ustring(0, true)), "1970-01-01 00:00:00");
  EXPECT_EQ(chain_text(qksql_workflow_assist::date_to_ustring(0, false)), "1970-01-01T00:00:00");
  // Past 2038: the seconds are not cut to 32 bits.
  EXPECT_EQ(chain_text(qksql_workflow_assist::date_to_ustring(4102444800, true)), "2100-01-01 00:00:00");
  line_capture log;
  // So many seconds reach a year far beyond what tm_year can hold, so gmtime_r fails and the text
  // is empty.
  EXPECT_TRUE(qksql_workflow_assist::date_to_ustring(INT64_MAX / 2, true).isempty());
  EXPECT_TRUE(log.contains("<40415>Date conversion failed."));
}

TEST(log_chain_text, alignment_pads_the_shorter_number) {
  // As plain texts "999" sorts after "1000"; padded to "0999" it has the same width, and only the
  // shorter one changes.
  ustring a("999"), b("1000");
  qksql_workflow_assist::align_numeric_ustrings(a, b);
  EXPECT_EQ(chain_text(a), "0999");
  EXPECT_EQ(chain_text(b), "1000");
  // The other direction: here the second argument is the shorter one and becomes "00042".
  ustring c("00042"), d("42");
  qksql_workflow_assist::align_numeric_ustrings(c, d);
  EXPECT_TRUE(c.equals(d));
}

class log_chain_walk : public backup_test::estate_fixture {};

using backup_test::F;

// One stored chain, the msdb rows it is compared with, and the outcome. The chain lists its full
// backup first and then the later backups from oldest to newest, the order evaluate_backup_lsn
// relies on. The expected message may also be a debug::printf line, which lets a case that returns
// true show how far the walk got.
struct walk_case {
  const char* name;
  std::vector<record> chain;
  std::function<void(log_chain_walk&)> history;
  bool last_backup;
  bool expected;
  const char* message;  // a user-log text the evaluation writes
};

TEST_F(log_chain_walk, stored_chains_against_the_history) {
  const std::vector<walk_case> cases = {
      {"logs as msdb has them",
       {{"f-0", "1000", F}, {"i-1", "1500", F + 100}, {"i-2", "2000", F + 200}},
       [](log_chain_walk& t) {
         // The server list is 2000, 1500, so i-2 and then i-1 match. With last_backup set, 2000
         // must also be the newest LSN the server knows, and it is.
         t.history("Sales", 'D', 1, 1000, F);
         t.history("Sales", 'L', 1000, 1500, F + 100);
         t.history("Sales", 'L', 1500, 2000, F + 200);
       },
       true, true, "LSN from metadata and LSN from sql server match: 2000"},
      {"stored LSNs with leading zeros",
       {{"f-0", "1000", F}, {"i-1", "0001500", F + 100}, {"i-2", "0002000", F + 200}},
       [](log_chain_walk& t) {
         // The server's 1500 is padded to 0001500 before the comparison, which is why the expected
         // message shows the zeros.
         t.history("Sales", 'D', 1, 1000, F);
         t.history("Sales", 'L', 1000, 1500, F + 100);
         t.history("Sales", 'L', 1500, 2000, F + 200);
       },
       false, true, "LSN from metadata and LSN from sql server match: 0001500"},
      {"a log backup by another tool between i-1 and i-2",
       {{"f-0", "1000", F}, {"i-1", "1500", F + 100}, {"i-2", "2000", F + 200}},
       [](log_chain_walk& t) {
         // The extra log backup shifts the list to 2000, 1700, 1500: i-2 still matches, but i-1
         // with 1500 meets 1700.
         t.history("Sales", 'D', 1, 1000, F);
         t.history("Sales", 'L', 1000, 1500, F + 100);
         t.history("Sales", 'L', 1500, 1700, F + 150);
         t.history("Sales", 'L', 1700, 2000, F + 200);
       },
       false, false, "<40410>LSN from metadata (1500) and LSN from sql server (1700) do not match for 'SQLDEMO/Sales/i-1'"},
      {"the chain restarted after a full backup taken elsewhere",
       {{"f-0", "1000", F}, {"i-1", "1500", F + 100}, {"i-2", "2000", F + 200}},
       [](log_chain_walk& t) {
         // The full at F + 150 is newer than the stored one, and the log backup at F + 200 begins
         // a chain after it, so the reset query returns 2000 and the evaluation ends before any
         // LSN is compared.
         t.history("Sales", 'D', 1, 1000, F);
         t.history("Sales", 'L', 1000, 1500, F + 100);
         t.history("Sales", 'D', 1500, 1600, F + 150);
         t.history("Sales", 'L', 1600, 2000, F + 200, true);
       },
       false, false, "<41111>The backup chain was reset, the backup set with the following lsn '2000'"},
      {"fewer log backups in msdb than stored",
       {{"f-0", "1000", F}, {"i-1", "1500", F + 100}, {"i-2", "2000", F + 200}},
       [](log_chain_walk& t) {
         // One row covers 1000 to 2000. i-2 takes index 0, and i-1 then asks for index 1 of a list
         // of size 1.
         t.history("Sales", 'D', 1, 1000, F);
         t.history("Sales", 'L', 1000, 2000, F + 200);
       },
       false, false, "<40409>Number of LSN numbers mismatch (SQL Server column size: 1; requested index: 1)"},
      {"a differential on the stored full",
       {{"f-0", "1000", F}, {"d-1", "1800", F + 150}, {"i-2", "2000", F + 200}},
       [](log_chain_walk& t) {
         // i-2 uses the only log row; d-1 takes none and is judged by its full backup's time,
         // which equals the stored F.
         t.history("Sales", 'D', 1, 1000, F);
         t.history("Sales", 'I', 1000, 1800, F + 150);
         t.history("Sales", 'L', 1000, 2000, F + 200);
       },
       false, true, "Full backup time retrieved from SQL Server '2023-11-14 22:13:20'."},
      {"a differential on a full taken elsewhere",
       {{"f-0", "1000", F}, {"d-1", "1800", F + 150}, {"i-2", "2000", F + 200}},
       [](log_chain_walk& t) {
         // The log backup is not marked as beginning a chain, so the reset check finds nothing and
         // the walk reaches d-1. The full before it finished at F + 120, two minutes after the
         // stored one.
         t.history("Sales", 'D', 1, 1000, F);
         t.history("Sales", 'D', 1000, 1700, F + 120);
         t.history("Sales", 'I', 1700, 1800, F + 150);
         t.history("Sales", 'L', 1000, 2000, F + 200);
       },
       false, false,
       "<40412>Last full backup time retrieved from SQL Server '2023-11-14 22:15:20' do not match with last full "
       "backup time from metadata '2023-11-14 22:13:20'."},
      // d-1's time precedes every full: had it been compared, its full time could not be read.
      {"only the last differential is compared",
       {{"f-0", "1000", F}, {"d-1", "1200", F - 50}, {"d-2", "1800", F + 200}},
       [](log_chain_walk& t) { t.history("Sales", 'D', 1, 1000, F); }, false, true,
       "db_children 'SQLDEMO/Sales/d-1'."},
      {"a newer log backup than the chain's newest",
       {{"f-0", "1000", F}, {"i-1", "1500", F + 100}, {"i-2", "2000", F + 200}},
       [](log_chain_walk& t) {
         // The log query stops at the stored LSN 2000, so 2500 is absent from the list and both
         // log backups match. Only the last_backup check sees the newer one; with that flag false
         // this chain would pass.
         t.history("Sales", 'D', 1, 1000, F);
         t.history("Sales", 'L', 1000, 1500, F + 100);
         t.history("Sales", 'L', 1500, 2000, F + 200);
         t.history("Sales", 'L', 2000, 2500, F + 300);
       },
       true, false, "<40411>Last incremental backup LSN '2000' do not match with last backup number from SQL server '2500'."},
      {"a chain of only its full backup", {{"f-0", "1000", F}}, [](log_chain_walk&) {}, false, true,
       "<40407>Evaluation of backup LSN numbers is not needed"},
  };
  for (const walk_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so rows left by the case before would change this one's
    // answers.
    clear_history();
    c.history(*this);
    qksql_metadata stored(xml_messagep(new xml_message(backup_test::chain_document(c.chain, true), false, false)));
    line_capture log;
    EXPECT_EQ(d().evaluate_backup_lsn(stored, sql_test::sales_target(""), c.last_backup), c.expected);
    EXPECT_TRUE(log.contains(c.message));
  }
}

// The count in TOP is the size of the whole chain, full backup included: three stored backups give
// TOP 3, though only two are log backups.
TEST_F(log_chain_walk, asks_msdb_for_as_many_log_lsns_as_the_chain_has_backups) {
  // No log rows are needed: the query is sent before the walk starts, and the walk's result is
  // ignored here.
  history("Sales", 'D', 1, 1000, F);
  mark();
  qksql_metadata stored(xml_messagep(new xml_message(
      backup_test::chain_document({{"f-0", "1000", F}, {"i-1", "1500", F + 1}, {"i-2", "2000", F + 2}}, true), false,
      false)));
  d().evaluate_backup_lsn(stored, sql_test::sales_target(""), false);
  const std::vector<std::string> q = queries();
  bool asked = false;
  // Other statements are sent as well, so the text is looked for in each recorded query and not at
  // a fixed place.
  for (const std::string& line : q)
    asked = asked || line.find("SELECT TOP 3 last_lsn FROM msdb..backupset WHERE database_name = N'Sales' AND type = "
                               "'L' AND last_lsn <= 2000 ORDER BY last_lsn DESC") != std::string::npos;
  EXPECT_TRUE(asked);
}

// Each of these evaluations returns true with a message, because a chain that cannot be compared
// is not reported as broken. The table cases end before connect_sql; the missing database is
// noticed only after connecting.
TEST_F(log_chain_walk, evaluates_nothing_it_cannot) {
  const std::vector<record> chain = {{"f-0", "1000", F}, {"i-1", "1500", F + 100}};
  struct {
    const char* name;
    std::string document;
    bool skip_option;
    const char* message;
  } cases[] = {
      {"detection was on at backup time", backup_test::chain_document(chain, false), false,
       "Skip-log-gap-detect was NOT set"},
      {"metadata of an older plug-in", backup_test::chain_document(chain, true, "1.0"), false,
       "<40404>Evaluate backup LSN numbers is not supported in this version of metadata file (v1.000000)."},
      {"the option skips it", backup_test::chain_document(chain, true), true,
       "<40405>Evaluation of backup LSN numbers was skipped, because the flag 'skip-log-gap-detection' was set. "
       "Recovered database 'SQLDEMO/Sales' could be corrupted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, as the option lives in the fixture and outlasts the loop pass.
    options.skip_log_gap_detection = c.skip_option;
    mark();
    qksql_metadata stored(xml_messagep(new xml_message(c.document, false, false)));
    line_capture log;
    EXPECT_TRUE(d().evaluate_backup_lsn(stored, sql_test::sales_target(""), true));
    EXPECT_TRUE(log.contains(c.message));
    // Shows that the early return came before anything was sent to the server.
    EXPECT_TRUE(queries().empty());
  }
  // A database the server does not hold: nothing to compare with.
  upath_sql gone(ustring("SQLDEMO/Gone"), 2, ustring("/"), false);
  std::string document = backup_test::chain_document(chain, true);
  // The document must name the same database as the target. The 7 characters replaced are Sales
  // with its two quotes; if they were not found, replace would throw out_of_range.
  document.replace(document.find("\"Sales\""), 7, "\"Gone\"");
  qksql_metadata stored(xml_messagep(new xml_message(document, false, false)));
  // The last table case left the option on, and with it the evaluation would end at message 40405
  // before looking for the database.
  options.skip_log_gap_detection = false;
  line_capture log;
  EXPECT_TRUE(d().evaluate_backup_lsn(stored, gone, false));
  EXPECT_TRUE(log.contains("<40406>Database 'SQLDEMO/Gone' doesn't exist"));
}

TEST_F(log_chain_walk, the_recovery_status_lsn_decides_evaluate_lsn) {
  // One full backup at F, the same time the stored chain holds; the fallback comparison further
  // down depends on this match.
  history("Sales", 'D', 1, 1000, F);
  qksql_metadata stored(
      xml_messagep(new xml_message(backup_test::chain_document({{"f-0", "1000", F}}, false), false, false)));
  sqlconnect connection(true, ustring("SQLDEMO"), ustring(), ustring(), 30);
  {
    line_capture log;
    // compare is false, yet the call fails: the missing recovery LSN is checked before compare is
    // looked at.
    EXPECT_FALSE(d().evaluate_lsn(connection, stored, sql_test::sales_target(""), ustring("2000"), false));
    EXPECT_TRUE(log.contains("<41110>LSN numbers ('2000' and '') are not equal or at least one of them is empty."));
  }
  recovery_lsn(2000);
  // Different lengths but the same number: 2000 is padded to 02000, so the full backup times are
  // not needed.
  EXPECT_TRUE(d().evaluate_lsn(connection, stored, sql_test::sales_target(""), ustring("02000"), true));
  // Different, and compared: the last full backup times decide (the stored one is SQL Server's).
  EXPECT_TRUE(d().evaluate_lsn(connection, stored, sql_test::sales_target(""), ustring("1999"), false));
  // 1999 and 2000 differ, so the result rests on the full backup times, which agree at F.
  EXPECT_TRUE(d().evaluate_lsn(connection, stored, sql_test::sales_target(""), ustring("1999"), true));
  // A newer full backup makes the server's last full time F + 60 against the stored F, so the same
  // call as before now fails.
  history("Sales", 'D', 1000, 1900, F + 60);
  EXPECT_FALSE(d().evaluate_lsn(connection, stored, sql_test::sales_target(""), ustring("1999"), true));
}

}  // namespace
