// The SMO helper interface as the product binds it: the exports of every build, one row per
// T-SQL template with a text the product sends and the answer, the strictness of the table
// (unknown texts, wrong entry points, unquoted names), the version rule of the builds, the
// connection texts, the browse calls and the interface rules (handles, threads, UTF-16, arrays).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sim/database.h"
#include "sim/estate.h"
#include "sim/faults.h"
#include "sim/sample.h"
#include "sim/sim_test_support.h"
#include "sim/tsql.h"
#include "smo_test_support.h"

namespace {

using namespace smo_test;

// The build without SMO_GetColumn is not in this list, because the export test below demands the
// full set of names from each path here.
const char* const kBuilds[] = {QKSQLSMO_BUILD_9, QKSQLSMO_BUILD_10, QKSQLSMO_BUILD_11, QKSQLSMO_BUILD_12};

// Reads the dynamic symbol table with nm and keeps the last word of each line, so
// "0000000000001139 T SMO_New" gives "SMO_New". When nm cannot be started or prints nothing the
// set is empty, and the comparison with the wanted names fails instead of passing by accident.
std::set<std::string> defined_exports(const std::string& path) {
  std::set<std::string> out;
  std::string cmd = "nm -D --defined-only '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  char line[512];
  while (p && std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    // For a line without a blank rfind gives npos, and npos + 1 wraps to 0, so the whole line is
    // kept.
    out.insert(s.substr(s.rfind(' ') + 1));
  }
  if (p) ::pclose(p);
  return out;
}

// Compares whole sets, so the test fails in both directions: for an entry point a build lacks and
// for a symbol it exports beside the interface, such as a C++ function left visible.
TEST(exports, every_build_exports_exactly_the_31_entry_points) {
  std::set<std::string> want;
// The list macro applies this to each entry point, and #name turns the identifier into its text.
// The wanted set thus follows the interface's own list, and only the count of 31 is written by
// hand.
#define QKSQLSMO_NAME(name) want.insert(#name);
  QKSQLSMO_ENTRY_POINTS(QKSQLSMO_NAME)
#undef QKSQLSMO_NAME
  ASSERT_EQ(want.size(), 31u);
  for (const char* path : kBuilds) {
    SCOPED_TRACE(path);
    EXPECT_EQ(defined_exports(path), want);
    // nm shows only that the names exist. Loading the build as the product does shows that each
    // one can also be bound.
    helper h(path);
    EXPECT_TRUE(h.missing.empty()) << h.missing;
  }
  // A build that lacks an entry point must still load, and must name exactly the one it lacks, so
  // that the product can tell an older helper from a broken one.
  helper nocolumn(QKSQLSMO_BUILD_NOCOLUMN);
  EXPECT_EQ(nocolumn.missing, "SMO_GetColumn");
}

// The sample estate with a full and a log backup of Sales, a database whose name needs quoting
// and an instance of version 8.
class abi : public ::testing::Test {
 protected:
  // The order matters: the estate is made first, then the root is published in the environment,
  // then the instances and databases are added, and only then does a session connect and run the
  // backups. A failed ASSERT in here skips the test body, but TearDown still runs.
  void SetUp() override {
    sim_test::init_estate_copy({dir.path(), "default", ""});
    ::setenv("QKSQL_SIM_ROOT", dir.path().c_str(), 1);
    e = std::make_unique<sim::estate>(dir.path());
    sim::instance inst = e->resolve_server("SQLDEMO");
    // The quote in the name must be doubled in a T-SQL literal, N'O''Brien Ltd', which is what the
    // quoting cases below depend on.
    sim_test::make_database(inst, "O'Brien Ltd");
    // A named instance beside the default one on the same host. It serves the version rule and is
    // one of the three names the browse test expects from SMO_GetInstances.
    sim::instance_spec old;
    old.host = "SQLDEMO";
    old.name = "OLD";
    old.version = "8.0.2039";
    old.port = 1436;
    sim::add_instance(*e, old);
    // This session is shared by the tests and is deleted by TearDown, so a test must not delete it
    // itself.
    s = connect(h12, "SQLDEMO");
    std::vector<std::string> full(1), log(1);
    // The full backup comes first because a log backup needs a full one to start its chain. The
    // prefixes "F" and "L" are also the device names by which own_set_query finds the two sets
    // later.
    ASSERT_TRUE(run_with_devices(h12, s,
                                 " " + declare("Sales") + " backup database @dbname to " + device_list("F", 1) +
                                     " with blocksize=65536, maxtransfersize=65536",
                                 "F", &full)
                    .ok);
    ASSERT_TRUE(run_with_devices(h12, s,
                                 " " + declare("Sales") + " backup log @dbname to " + device_list("L", 1) +
                                     " with blocksize=65536, maxtransfersize=65536",
                                 "L", &log)
                    .ok);
  }
  void TearDown() override {
    // Sessions end while the helper is still loaded and the root is still set. The members, the
    // helper among them, are destroyed only after TearDown returns.
    for (void* x : sessions) h12.SMO_Delete(x);
    // Takes away the fault rules a test has set, so that they do not act on the next one.
    sim::faults::set("");
    ::unsetenv("QKSQL_SIM_ROOT");
  }
  // Returns the handle even when connecting failed: the EXPECT records the failure and lets the
  // test go on, so the caller can still read the errors and the handle is still deleted.
  void* connect(const helper& h, const char* server) {
    void* x = h.SMO_New(QKSQLSMO_IFACE);
    std::u16string w16 = w(server);
    EXPECT_EQ(1, h.SMO_Connect(x, w16.c_str(), u"", u"", 15, u"abi test")) << joined(errors(h, x));
    // TearDown deletes through h12, and a handle is known only to the build that made it. The
    // handle of another helper is therefore not kept here, and its caller has to delete it.
    if (&h == &h12) sessions.push_back(x);
    return x;
  }

  // Declared first and so destroyed last: the helper and the estate that work on this directory
  // are gone before it is.
  sim_test::temp_dir dir;
  helper h12{QKSQLSMO_BUILD_12};
  std::unique_ptr<sim::estate> e;
  void* s = nullptr;
  std::vector<void*> sessions;
};

// What one call through its entry point answered, as text.
std::string ask(const helper& h, void* s, sim::entry via, const std::string& tsql, const std::string& column = "") {
  // A named string, because c_str() must stay valid during the call below.
  std::u16string t = w(tsql);
  // Each case turns the call's outputs into one short text that a table row can hold. In the cases
  // that query, "false" stands for a return of 0, which may mean a refusal, a server error or no
  // row. Callers read the session's errors to tell these apart.
  switch (via) {
    case sim::entry::execute_with_bool: {
      char16_t** m = nullptr;
      uint8_t r = h.SMO_ExecuteWithBool(s, t.c_str(), &m);
      // The message array is handed out even when there is nothing in it, so it has to be taken
      // and freed on success too.
      take(h, m);
      return r ? "true" : "false";
    }
    case sim::entry::database_state: {
      // The entry point writes the buffer only when it answers 1. The starting text would show up
      // in the answer if a call claimed success without writing.
      char16_t state[QKSQLSMO_TEXT_UNITS] = u"Not available";
      return h.SMO_GetDatabaseState(s, t.c_str(), state) ? u8(state) : "false";
    }
    case sim::entry::status_recovery_model: {
      char16_t a[QKSQLSMO_TEXT_UNITS] = u"Not available", b[QKSQLSMO_TEXT_UNITS] = u"Not available";
      // The recovery model comes first and the status second, as in "FULL/ONLINE".
      return h.SMO_GetDatabaseStatusRecoveryModel(s, t.c_str(), a, b) ? u8(a) + "/" + u8(b) : "false";
    }
    case sim::entry::named_marks: {
      // Two parallel arrays: names[i] belongs to times[i]. Both are handed out on failure as well,
      // as empty arrays, and both must be freed.
      char16_t **names = nullptr, **times = nullptr;
      uint8_t r = h.SMO_GetNamedMarks(s, t.c_str(), &names, &times);
      auto n = take(h, names);
      auto tm = take(h, times);
      std::string out = r ? "" : "false";
      // Only the shape of a time is checked: digits alone give "@ticks", anything else "@?". No
      // marks gives an empty text, which differs from the "false" of a failed call.
      for (size_t i = 0; i < n.size(); ++i)
        out += n[i] + (tm[i].find_first_not_of("0123456789") == std::string::npos ? "@ticks" : "@?") + ";";
      return out;
    }
    case sim::entry::last_backup_times: {
      // A value above 0 means that a backup of this kind was found. A full and a log backup
      // without a differential give "full log -", and the -1 set here would read as "-" if the
      // call left a value alone.
      int64_t f = -1, l = -1, d = -1;
      if (!h.SMO_GetLastBackupTimes(s, t.c_str(), &f, &l, &d)) return "false";
      return std::string(f > 0 ? "full" : "-") + (l > 0 ? " log" : " -") + (d > 0 ? " diff" : " -");
    }
    case sim::entry::last_restore_time: {
      // The number is passed on as it is, so a database that was not restored answers "0", while a
      // failed call answers "false".
      int64_t r = -1;
      return h.SMO_GetLastRestoreTime(s, t.c_str(), &r) ? std::to_string(r) : "false";
    }
    case sim::entry::last_backup_lsn: {
      // Reports only the length of the LSN. The rows compare it with the length of the LSN that
      // was read at the start of the test.
      char16_t lsn[QKSQLSMO_ANSWER_UNITS];
      return h.SMO_GetLastBackupLSN(s, t.c_str(), lsn) ? "lsn " + std::to_string(u8(lsn).size()) : "false";
    }
    case sim::entry::column: {
      // Reports how many values came back, so a query with no rows gives "0 rows" and a refused
      // one "false".
      char16_t** v = nullptr;
      std::u16string c = w(column);
      uint8_t r = h.SMO_GetColumn(s, t.c_str(), c.c_str(), &v);
      auto values = take(h, v);
      std::string out = r ? std::to_string(values.size()) + " rows" : "false";
      return out;
    }
    case sim::entry::execute_with_results: {
      char16_t** m = nullptr;
      uint8_t r = h.SMO_ExecuteWithResults(s, t.c_str(), &m);
      // Keeps the first message up to its first comma: "Msg 3013, Level 16, ..." becomes "failed
      // Msg 3013". A message without a comma is kept whole, and no message at all leaves just "ok
      // " or "failed ".
      auto lines = take(h, m);
      return (r ? "ok " : "failed ") +
             (lines.empty() ? std::string() : lines.front().substr(0, lines.front().find(',')));
    }
  }
  // Reached only for an entry kind that has no case above. No row expects "?", so a new kind
  // without a case shows up as a failure.
  return "?";
}

// The product's query of one backup set, found by the first device of its statement.
std::string own_set_query(const std::string& db, const std::string& device) {
  // TOP 1 with the newest backup_set_id first picks the latest set when a device name was used
  // again. The table matches the text literally, so even one more blank here would make it an
  // unknown query (Msg 59001).
  return "SELECT TOP 1 bs.type, bs.first_lsn, bs.last_lsn, bs.checkpoint_lsn, bs.differential_base_lsn, "
         "CAST(DATEDIFF(s, '19700101', bs.backup_start_date) AS BIGINT) AS start_seconds, CAST(DATEDIFF(s, "
         "'19700101', bs.backup_finish_date) AS BIGINT) AS finish_seconds FROM msdb..backupset AS bs JOIN "
         "msdb..backupmediafamily AS mf ON mf.media_set_id = bs.media_set_id WHERE bs.database_name = N'" +
         db + "' AND mf.physical_device_name = N'" + device + "' ORDER BY bs.backup_set_id DESC";
}
// The product's query of the log backups begun after a time.
std::string logs_after_query(const std::string& db, const std::string& time) {
  // The bound is strict: a log backup begun in exactly the given second is not returned. The time
  // must be written with a "T" between date and clock, because the form with a blank is refused
  // with Msg 59007.
  return "SELECT first_lsn, last_lsn, CAST(DATEDIFF(s, '19700101', backup_start_date) AS BIGINT) AS start_seconds "
         "FROM msdb..backupset WHERE database_name = N'" + db +
         "' AND type = 'L' AND is_copy_only = 0 AND backup_start_date > '" + time + "' ORDER BY backup_start_date";
}

// The values of one column of a query's rows.
std::vector<std::string> column_of(const helper& h, void* s, const std::string& tsql, const std::string& column) {
  // The return value is dropped, because a failed call also hands out an empty array. A caller
  // that must tell "no rows" from "refused" looks at errors() afterwards.
  char16_t** v = nullptr;
  const std::u16string t = w(tsql), c = w(column);
  h.SMO_GetColumn(s, t.c_str(), c.c_str(), &v);
  return take(h, v);
}

// One row for each entry of sim::query_table(), in the same order. The column is passed on only
// for templates that are read through SMO_GetColumn; the other rows leave it empty.
struct template_row {
  const char* id;
  std::string text;
  std::string column;
  std::string answer;
};

// The entry point for each text comes from the table's accepts field and not from the row. A new
// template therefore needs a row here at the same position, and a new kind of entry point also
// needs a case in ask.
TEST_F(abi, every_template_answers_one_text_the_product_sends) {
  // The LSN of the log backup, for the templates that take one.
  char16_t lsn16[QKSQLSMO_ANSWER_UNITS];
  std::u16string q13 =
      w("SELECT top 1 last_lsn as last_log_backup_lsn FROM msdb..backupset WHERE database_name=N'Sales'AND type LIKE "
        "'L' ORDER by last_lsn DESC;");
  // An ASSERT, since Q16, Q17 and Q19 put this LSN into their texts and would fail for the wrong
  // reason without it.
  ASSERT_EQ(1, h12.SMO_GetLastBackupLSN(s, q13.c_str(), lsn16));
  const std::string lsn = u8(lsn16);
  // The name as a finished T-SQL literal with its quote doubled. The undoubled form is one of the
  // refused texts further down.
  const std::string n = "N'O''Brien Ltd'";
  // Some answers need the estate to be understood. Q01, Q03 and Q04 are false since there is no
  // snapshot of O'Brien Ltd and Sales is in no availability group. Q08 starts in 2999, so it
  // succeeds with no marks. Q10 asks for type D alone, which leaves the log and differential
  // places at "-". Q12 gives 0 because Sales was not restored. Q18 counts three files: those of
  // PRIMARY and ARCHIVE and the log.
  const template_row rows[] = {
      {"Q01",
       "SELECT COUNT(*) FROM master.sys.databases AS db JOIN master.sys.databases AS db2 ON db.database_id = "
       "db2.source_database_id where db.name = " +
           n,
       "", "false"},
      {"Q02",
       "SELECT count (*) FROM master.sys.databases WHERE name = " + n + " and state_desc='ONLINE'and is_in_standby=0",
       "", "true"},
      {"Q03",
       "SELECT count(*) FROM sys.dm_hadr_database_replica_cluster_states as db where db.database_name = N'Sales' ", "",
       "false"},
      {"Q04",
       "SELECT count (*) FROM sys.dm_hadr_database_replica_cluster_states AS db JOIN sys.availability_replicas AS ar "
       "ON db.replica_id = ar.replica_id and ar.replica_server_name = N'SQLDEMO' JOIN sys.availability_groups AS ag ON "
       "ar.group_id = ag.group_id and ag.name = N'AGSALES' where db.database_name = N'Sales' and db.is_database_joined "
       "= 1",
       "", "false"},
      {"Q05", "SELECT state_desc, is_in_standby FROM master.sys.databases WHERE name = N'Sales'", "", "ONLINE"},
      {"Q06",
       "USE master; SELECT DATABASEPROPERTYEX(name, 'Recovery') as recovery_model, DATABASEPROPERTYEX(name, 'Status') "
       "as db_status FROM sysdatabases WHERE name=N'Sales' ORDER BY 1",
       "", "FULL/ONLINE"},
      {"Q07",
       "USE msdb; SELECT mark_time, mark_name, database_name  FROM logmarkhistory WHERE database_name=N'Sales' AND "
       "mark_time >= N'2000-01-01T00:00:00' AND mark_time < N'2999-01-01T00:00:00' ORDER BY mark_time DESC",
       "", "BeforePriceUpdate@ticks;"},
      {"Q08",
       "USE msdb; SELECT mark_time, mark_name, database_name  FROM logmarkhistory WHERE database_name=N'Sales' AND "
       "mark_time >= N'2999-01-01T00:00:00' ORDER BY mark_time DESC",
       "", ""},
      {"Q09",
       "USE msdb; SELECT MAX(backup_start_date) AS last_backup,type,database_name FROM backupset WHERE "
       "database_name=N'Sales' GROUP BY type,database_name",
       "", "full log -"},
      {"Q10",
       "SELECT top(1) backup_finish_date AS last_backup,type,database_name FROM msdb..backupset WHERE "
       "database_name=N'Sales' AND backup_finish_date <= '2999-01-01T00:00:00' AND type LIKE 'D' ORDER by last_lsn "
       "DESC;",
       "", "full - -"},
      {"Q11",
       "USE msdb; SELECT MAX(backup_finish_date) AS last_backup,type,database_name FROM backupset WHERE "
       "database_name=N'Sales' GROUP BY type,database_name",
       "", "full log -"},
      {"Q12",
       "USE msdb; SELECT MAX(restore_date) AS last_restore,destination_database_name FROM restorehistory WHERE "
       "destination_database_name=N'Sales' GROUP BY destination_database_name",
       "", "0"},
      {"Q13",
       "SELECT top 1 last_lsn as last_log_backup_lsn FROM msdb..backupset WHERE database_name=N'Sales'AND type LIKE "
       "'L' ORDER by last_lsn DESC;",
       "", "lsn " + std::to_string(lsn.size())},
      {"Q14", "SELECT last_log_backup_lsn FROM sys.database_recovery_status WHERE database_id = DB_ID(N'Sales')", "",
       "lsn " + std::to_string(lsn.size())},
      {"Q15",
       "SELECT MAX(cast(DATEDIFF(s, '19700101',dateadd(hh,0,cast(backup_finish_date as datetime)))as bigint))as "
       "backup_finish_date FROM msdb..backupset WHERE database_name=N'Sales' AND is_copy_only = 0 and type LIKE 'D';",
       "backup_finish_date", "1 rows"},
      {"Q16",
       "DECLARE @dbname NVARCHAR(128); SET @dbname = N'Sales'; DECLARE @lsn NVARCHAR(128); SET @lsn = N'" + lsn +
           "'; SELECT type, backup_finish_date, last_lsn FROM msdb..backupset WHERE database_name = @dbname AND "
           "last_lsn <= @lsn AND type = 'L' AND begins_log_chain = 1 AND backup_finish_date > (SELECT TOP 1 "
           "backup_finish_date FROM msdb..backupset WHERE database_name = @dbname AND type = 'D' AND last_lsn <= @lsn "
           "AND CAST(DATEDIFF(s, '19700101', DATEADD(hh, 0, backup_finish_date)) AS BIGINT) > N'0' ORDER BY first_lsn "
           "DESC)",
       "last_lsn", "1 rows"},
      {"Q17",
       "SELECT TOP 5 last_lsn FROM msdb..backupset WHERE database_name = N'Sales' AND type = 'L' AND last_lsn <= " +
           lsn + " ORDER BY last_lsn DESC",
       "last_lsn", "1 rows"},
      {"Q18", "SELECT physical_name FROM sys.master_files WHERE database_id = DB_ID(N'Sales')", "physical_name",
       "3 rows"},
      {"Q19",
       "SELECT first_lsn FROM msdb..backupset WHERE database_name = N'Sales' AND type = 'L' AND last_lsn = " + lsn,
       "first_lsn", "1 rows"},
      {"Q20", own_set_query("Sales", "L"), "type", "1 rows"},
      {"Q21", logs_after_query("Sales", "2000-01-01T00:00:00"), "last_lsn", "1 rows"},
      {"Q22", "SELECT CAST(DATEDIFF(s, '19700101', GETDATE()) AS BIGINT) AS now", "now", "1 rows"},
  };
  // Checked before the loop, which uses one index for both tables.
  ASSERT_EQ(std::size(rows), sim::query_table().size());
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.id);
    const sim::query_row& q = sim::query_table()[i];
    // Stops at the first row out of place. Going on would send each later text through the entry
    // point of another template.
    ASSERT_STREQ(q.id, row.id);
    EXPECT_EQ(ask(h12, s, q.accepts, row.text, row.column), row.answer) << joined(errors(h12, s));
    // Several rows expect "false", which is also what a refused call gives. The empty error list
    // shows that the query was really answered. It holds for this row alone, since each session
    // call clears the errors of the one before.
    EXPECT_TRUE(errors(h12, s).empty()) << joined(errors(h12, s));
  }
}

// A backup statement's own set is the one its first device names, whatever ran beside it: its kind,
// its LSNs (a full's checkpoint is the base of the differentials after it, and the log backup
// after the full begins no later than the full's checkpoint) and its own times. The log backups
// begun after a time are the chain's continuation from there.
TEST_F(abi, a_backup_sets_own_lsns_and_times_are_found_by_its_device) {
  // Taken after the fixture's full and log backups, so that Sales has one set of each kind and the
  // full is the base of this differential.
  std::vector<std::string> diff(1);
  ASSERT_TRUE(run_with_devices(h12, s,
                               " " + declare("Sales") + " backup database @dbname to " + device_list("D", 1) +
                                   " with differential, blocksize=65536, maxtransfersize=65536",
                               "D", &diff)
                  .ok);
  // Gives the value when exactly one row came back, otherwise a text such as "rows: 0". In the
  // number comparisons below std::stoull throws on such a text, so a set that was not found cannot
  // pass as a number.
  auto one = [&](const char* device, const char* column) {
    const std::vector<std::string> v = column_of(h12, s, own_set_query("Sales", device), column);
    return v.size() == 1 ? v[0] : std::string("rows: ") + std::to_string(v.size());
  };
  EXPECT_EQ(one("F", "type"), "D");
  EXPECT_EQ(one("D", "type"), "I");
  EXPECT_EQ(one("L", "type"), "L");
  // A full backup has no base, and the NULL arrives as an empty text.
  EXPECT_EQ(one("F", "differential_base_lsn"), "");
  EXPECT_EQ(one("D", "differential_base_lsn"), one("F", "checkpoint_lsn"));
  // Compared as numbers, because as texts "9" would sort after "10".
  EXPECT_LE(std::stoull(one("L", "first_lsn")), std::stoull(one("F", "checkpoint_lsn")));
  // Strictly less, which the second half of this test needs: the log query compares whole seconds
  // with ">", so a log backup begun in the second in which the full ended would not be found.
  EXPECT_LT(std::stoull(one("F", "finish_seconds")), std::stoull(one("L", "start_seconds")));
  EXPECT_LE(std::stoull(one("L", "start_seconds")), std::stoull(one("L", "finish_seconds")));
  // The other database's backup history is not this one's; an unknown device names no set.
  EXPECT_EQ(one("NOSUCH", "type"), "rows: 0");
  EXPECT_TRUE(column_of(h12, s, own_set_query("O'Brien Ltd", "L"), "type").empty());
  // A column the query does not have gives the same empty result as a query without rows. The
  // error checked next is what tells the two apart.
  EXPECT_EQ(column_of(h12, s, own_set_query("Sales", "L"), "no_such_column").size(), 0u);
  EXPECT_FALSE(errors(h12, s).empty());

  // The log backups begun after the full's finish: the one log backup, as its own set says.
  const time_t after = static_cast<time_t>(std::stoll(one("F", "finish_seconds")));
  struct tm fields {};
  // The seconds count from 1970 without a time zone, so they are turned back with gmtime_r; local
  // time would shift the bound. For example, 86400 becomes 1970-01-02T00:00:00.
  gmtime_r(&after, &fields);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
  EXPECT_EQ(column_of(h12, s, logs_after_query("Sales", text), "last_lsn"),
            std::vector<std::string>{one("L", "last_lsn")});
  EXPECT_EQ(column_of(h12, s, logs_after_query("Sales", text), "first_lsn"),
            std::vector<std::string>{one("L", "first_lsn")});
  // Now the bound is the log backup's own start. Since the query wants a start after it, the
  // backup itself drops out and nothing is left.
  const time_t later = static_cast<time_t>(std::stoll(one("L", "start_seconds")));
  gmtime_r(&later, &fields);
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
  EXPECT_TRUE(column_of(h12, s, logs_after_query("Sales", text), "last_lsn").empty());
}

// A recognised batch reaches the simulated server and fails there with a server message, while an
// unrecognised one gives Msg 59001. The number of the first message is thus the proof that the
// text was parsed.
TEST_F(abi, every_batch_template_is_recognised) {
  // No virtual device set of this name has been opened, so a restore that is parsed correctly
  // still ends in Msg 3201 and changes nothing.
  const std::string set = "virtual_device=N'NOSET'";
  struct row {
    const char* id;
    std::string text;
    std::string answer;
  };
  // The name holds "]" and letters outside ASCII, so the batches test both QUOTENAME and the
  // conversion between UTF-8 and UTF-16. Its 12 characters fit nvarchar(13), and the 200 of @SQL
  // are enough for the statements built below.
  const std::string ag_head =
      "declare @dbname as nvarchar(13);set @dbname=N'Café]Ünicode';declare @avname as "
      "nvarchar(7);set @avname=N'AGSALES';declare @SQL as nvarchar(200);set @SQL=";
  // The expected numbers tell where a batch ended. 102 is a syntax error, here from a "from"
  // clause without its restore. 155 is the answer to truncate_only, an option that newer servers
  // no longer know. 15151 means that the availability group was not found, and 911 that the
  // database was not.
  const row rows[] = {
      {"B1",
       " " + declare("Sales") + " backup database @dbname to " + set + " with blocksize=1000, maxtransfersize=65536",
       "failed Msg 3013"},
      {"B2",
       declare("Sales") + " restore database @dbname from " + set + " with blocksize=65536, maxtransfersize=65536",
       "failed Msg 3201"},
      {"B2", declare("Sales") + "  from " + set + " with blocksize=65536", "failed Msg 102"},
      // Device names and moved paths are N-literals: a plain literal is no batch.
      {"B1",
       " " + declare("Sales") + " backup database @dbname to virtual_device='NOSET' with blocksize=65536, "
       "maxtransfersize=65536",
       "failed Msg 59001"},
      {"B2",
       declare("Sales") + " restore database @dbname from " + set +
           " with blocksize=65536, maxtransfersize=65536, move 'Sales' to 'C:\\x.mdf'",
       "failed Msg 59001"},
      {"B3", declare("Sales") + " backup log @dbname with truncate_only;", "failed Msg 155"},
      // Nothing follows the statement's end: no server takes a clause there.
      {"B3", declare("Sales") + " backup log @dbname with truncate_only; , checksum", "failed Msg 59001"},
      {"B7", ag_head + "N'ALTER DATABASE '+QUOTENAME(@dbname)+N' SET HADR OFF'; EXEC(@SQL) , checksum",
       "failed Msg 59001"},
      {"B4",
       ag_head +
           "N'ALTER AVAILABILITY GROUP '+QUOTENAME(@avname)+N' ADD DATABASE '+QUOTENAME(@dbname); EXEC(@SQL) ,stats",
       "failed Msg 59001"},
      {"B4",
       ag_head + "N'ALTER AVAILABILITY GROUP '+QUOTENAME(@avname)+N' ADD DATABASE '+QUOTENAME(@dbname); EXEC(@SQL)",
       "failed Msg 15151"},
      {"B5",
       ag_head + "N'ALTER AVAILABILITY GROUP '+QUOTENAME(@avname)+N' REMOVE DATABASE '+QUOTENAME(@dbname); EXEC(@SQL)",
       "failed Msg 15151"},
      {"B6",
       ag_head +
           "N'ALTER DATABASE '+QUOTENAME(@dbname)+N' SET HADR AVAILABILITY GROUP = '+QUOTENAME(@avname); EXEC(@SQL)",
       "failed Msg 15151"},
      {"B7", ag_head + "N'ALTER DATABASE '+QUOTENAME(@dbname)+N' SET HADR OFF'; EXEC(@SQL)", "failed Msg 911"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(ask(h12, s, sim::entry::execute_with_results, r.text), r.answer);
  }
  // QUOTENAME doubles "]": the parsed batch names the database as written.
  sim::batch b = sim::parse_batch(ag_head + "N'ALTER DATABASE '+QUOTENAME(@dbname)+N' SET HADR OFF'; EXEC(@SQL)");
  EXPECT_EQ(b.database, "Café]Ünicode");
  // Only the closing bracket is doubled, since it alone would end a bracketed name early.
  EXPECT_EQ(*sim::quotename(b.database), "[Café]]Ünicode]");
  // An @SQL too short for the statement cuts it: SQL Server then sees broken syntax.
  std::string cut = ag_head;
  // The 13 is the length of the text "nvarchar(200)". With 20 characters the variable keeps only
  // "ALTER AVAILABILITY G" of the statement, which the server cannot parse.
  cut.replace(cut.find("nvarchar(200)"), 13, "nvarchar(20)");
  EXPECT_EQ(
      ask(h12, s, sim::entry::execute_with_results,
          cut + "N'ALTER AVAILABILITY GROUP '+QUOTENAME(@avname)+N' ADD DATABASE '+QUOTENAME(@dbname); EXEC(@SQL)"),
      "failed Msg 102");
}

// These texts are close to valid ones on purpose: the table must refuse them with an error instead
// of answering something plausible.
TEST_F(abi, texts_outside_the_table_are_refused_naming_them) {
  struct row {
    sim::entry via;
    std::string text;
    std::string message;
  };
  const row rows[] = {
      // The name not quoted as an N-literal: the product forgot to double the quote.
      {sim::entry::execute_with_bool,
       "SELECT count (*) FROM master.sys.databases WHERE name = N'O'Brien Ltd' and state_desc='ONLINE'and "
       "is_in_standby=0",
       "Msg 59001"},
      {sim::entry::execute_with_bool, "SELECT 1", "Msg 59001"},
      // One blank more than the template.
      {sim::entry::database_state, "SELECT state_desc,  is_in_standby FROM master.sys.databases WHERE name = N'Sales'",
       "Msg 59001"},
      // A known query through another entry point.
      {sim::entry::execute_with_bool,
       "SELECT state_desc, is_in_standby FROM master.sys.databases WHERE name = N'Sales'", "Msg 59002"},
      // A date bound with a blank: read by the connection's date format, so taken by no query.
      {sim::entry::named_marks,
       "USE msdb; SELECT mark_time, mark_name, database_name  FROM logmarkhistory WHERE database_name=N'Sales' AND "
       "mark_time >= N'2000-01-01 00:00:00' ORDER BY mark_time DESC",
       "Msg 59007"},
      {sim::entry::last_backup_times,
       "SELECT top(1) backup_finish_date AS last_backup,type,database_name FROM msdb..backupset WHERE "
       "database_name=N'Sales' AND backup_finish_date <= '2999-01-01 00:00:00' AND type LIKE 'D' ORDER by last_lsn "
       "DESC;",
       "Msg 59007"},
      {sim::entry::named_marks,
       "USE msdb; SELECT mark_time, mark_name, database_name  FROM logmarkhistory WHERE database_name=N'Sales' AND "
       "mark_time >= N'946684800' ORDER BY mark_time DESC",
       "Msg 59007"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(ask(h12, s, r.via, r.text), "false");
    auto errs = errors(h12, s);
    // An ASSERT, because the next lines read errs[0]. It also shows that a refusal is reported
    // once.
    ASSERT_EQ(errs.size(), 1u);
    // rfind from position 0 tests for a prefix. The comma ends the number, so a longer number that
    // begins with the same digits would not match.
    EXPECT_EQ(errs[0].rfind(r.message + ",", 0), 0u) << errs[0];
    // The message for an unknown text repeats the text in full, so the developer can see which
    // statement the table lacks.
    if (r.message == "Msg 59001") {
      EXPECT_NE(errs[0].find(r.text), std::string::npos);
    }
  }
  // Stands outside the loop because SMO_ExecuteWithResults puts its failures into the message
  // array and not into the session's errors, which the loop reads.
  EXPECT_EQ(ask(h12, s, sim::entry::execute_with_results, "BACKUP DATABASE Sales TO DISK='x'"), "failed Msg 59001");
}

TEST_F(abi, versions_of_the_builds_and_the_views) {
  // A build connects only to instances of its generation or older.
  helper h11(QKSQLSMO_BUILD_11), h9(QKSQLSMO_BUILD_9);
  // These handles are made directly and not by connect(), because here connecting is expected to
  // fail. They must be deleted through the helper that made them.
  void* x = h11.SMO_New(QKSQLSMO_IFACE);
  EXPECT_EQ(0, h11.SMO_Connect(x, u"SQLDEMO", u"", u"", 15, u"t"));
  auto errs = errors(h11, x);
  ASSERT_EQ(errs.size(), 2u);
  // The server name in the line is empty, since the session is not connected when the error is
  // written. Compare the Msg 208 line below, which names the instance.
  EXPECT_EQ(errs[0], "Msg 59010, Level 16, State 1, Server , Line 1: This SQL Server version (12.0) is not supported.");
  EXPECT_EQ(errs[1], "Failed to connect to server SQLDEMO.");
  // The same handle can be used again after a failed connect. This instance is of version 11,
  // which build 11 accepts.
  EXPECT_EQ(1, h11.SMO_Connect(x, u"SQLDEMO\\REPORTING", u"", u"", 15, u"t"));
  int32_t major = 0, minor = -1, build = 0;
  EXPECT_EQ(1, h11.SMO_GetVersion(x, &major, &minor, &build));
  // Packs the three numbers into one comparison: 11.0.2100 gives 110000 + 0 + 2100 = 112100. The
  // minor number starts at -1, so a call that did not write it would be noticed.
  EXPECT_EQ(major * 10000 + minor * 1000 + build, 112100);
  h11.SMO_Delete(x);
  // Version 8 has no sys.* views; availability-group views need 11.
  void* old = h9.SMO_New(QKSQLSMO_IFACE);
  // Version 8 is below generation 9, so the connection is allowed. The limit works only upwards.
  ASSERT_EQ(1, h9.SMO_Connect(old, u"SQLDEMO\\OLD", u"", u"", 15, u"t"));
  EXPECT_EQ(ask(h9, old, sim::entry::database_state,
                "SELECT state_desc, is_in_standby FROM master.sys.databases WHERE name = N'master'"),
            "false");
  errs = errors(h9, old);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0],
            "Msg 208, Level 16, State 1, Server SQLDEMO\\OLD, Line 1: Invalid object name 'master.sys.databases'.");
  // sysdatabases is the older catalog table and exists in version 8, so the same session answers
  // this query right after failing the one on sys.databases.
  EXPECT_EQ(ask(h9, old, sim::entry::status_recovery_model,
                "USE master; SELECT DATABASEPROPERTYEX(name, 'Recovery') as recovery_model, DATABASEPROPERTYEX(name, "
                "'Status') as db_status FROM sysdatabases WHERE name=N'master' ORDER BY 1"),
            "SIMPLE/ONLINE");
  h9.SMO_Delete(old);
}

TEST_F(abi, server_texts_and_connection_failures) {
  struct row {
    const char* server;
    const char* login;
    const char* password;
    std::string first_error;  // "" when it connects
  };
  sim::instance inst = e->resolve_server("SQLDEMO");
  // The first five texts are different spellings that all reach an instance: short name, local
  // aliases, protocol with full name and port, and a named instance. Msg 53 means that no server
  // was found at the name or port, and Msg 26 that the host has no such instance. The default
  // instance cannot be reached by the name MSSQLSERVER, so that text gives 26 as well.
  const row rows[] = {
      {"SQLDEMO", "", "", ""},
      {".", "", "", ""},
      {"(local)", "", "", ""},
      {"tcp:sqldemo.example.com,1433", "", "", ""},
      {"localhost\\REPORTING", "", "", ""},
      {"SQLDEMO,1444", "", "", "Msg 53,"},
      {"NOHOST", "", "", "Msg 53,"},
      {"SQLDEMO\\NOINST", "", "", "Msg 26,"},
      {"SQLDEMO\\MSSQLSERVER", "", "", "Msg 26,"},
      {"SQLDEMO", "sa", "secret", "Msg 18456,"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.server);
    // A new handle for each row, so that no row depends on the connection state the one before it
    // left behind.
    void* x = h12.SMO_New(QKSQLSMO_IFACE);
    auto sv = w(r.server), l = w(r.login), p = w(r.password);
    int32_t ok = h12.SMO_Connect(x, sv.c_str(), l.c_str(), p.c_str(), 15, u"t");
    EXPECT_EQ(ok, r.first_error.empty() ? 1 : 0);
    if (!r.first_error.empty()) {
      auto errs = errors(h12, x);
      ASSERT_FALSE(errs.empty());
      EXPECT_EQ(errs[0].rfind(r.first_error, 0), 0u) << errs[0];
    }
    h12.SMO_Delete(x);
  }
  // "#1" limits the fault to its first match: the first connect fails, and the second on the same
  // handle succeeds without the rule being removed.
  sim::faults::set("connect server=SQLDEMO -> fail code=18456 #1");
  void* x = h12.SMO_New(QKSQLSMO_IFACE);
  EXPECT_EQ(0, h12.SMO_Connect(x, u"SQLDEMO", u"", u"", 15, u"t"));
  EXPECT_EQ(errors(h12, x)[0].rfind("Msg 18456,", 0), 0u);
  EXPECT_EQ(1, h12.SMO_Connect(x, u"SQLDEMO", u"", u"", 15, u"t"));
  h12.SMO_Delete(x);
}

TEST_F(abi, the_interface_rules_are_enforced) {
  // A caller built for another interface gets no handle at all, so it cannot go on to make calls
  // with the wrong signatures.
  EXPECT_EQ(h12.SMO_New(0x1234), nullptr);
  // An unknown handle: nothing happens, the errors are an empty helper array.
  int stray = 0;
  // The address of an int is a valid pointer that is not a session. The helper only looks it up
  // among its live handles and does not read what it points to.
  char16_t** errs = h12.SMO_GetErrors(&stray);
  ASSERT_NE(errs, nullptr);
  EXPECT_EQ(errs[0], nullptr);
  h12.SMO_Delete(&stray);
  // A session call before connecting.
  void* x = h12.SMO_New(QKSQLSMO_IFACE);
  char16_t** names = nullptr;
  // Returns 0 but still hands out an empty array, so the caller can loop over it and free it in
  // the same way as after a success.
  EXPECT_EQ(0, h12.SMO_GetDatabases(x, 1, &names, 1, u"", 1, 0, 1));
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names[0], nullptr);
  // Freeing also sets the caller's pointer to null, so freeing it a second time would do no harm.
  h12.SMO_Free_wsarray(&names);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(errors(h12, x)[0].rfind("Msg 59003,", 0), 0u);
  // A lone surrogate.
  const char16_t bad[] = {u'S', 0xD800, u'x', 0};
  // 0xD800 opens a surrogate pair, but "x" cannot close it. The error gives the index of the bad
  // unit, which is 1 as counting starts at 0.
  EXPECT_EQ(0, h12.SMO_Connect(x, bad, u"", u"", 15, u"t"));
  EXPECT_EQ(errors(h12, x)[0],
            "Msg 59004, Level 16, State 1, Server , Line 1: stand-in: invalid UTF-16 in SMO_Connect (a lone surrogate "
            "at unit 1)");
  h12.SMO_Delete(x);
  // Fixed buffers are cut to their size less one unit.
  char16_t small[QKSQLSMO_STATE_UNITS];
  // The 50 characters do not fit into the buffer. The last unit is kept for the terminating zero,
  // so the result is always a finished string.
  sim::abi::copy_to(small, QKSQLSMO_STATE_UNITS, std::string(50, 'x'));
  EXPECT_EQ(std::u16string(small).size(), QKSQLSMO_STATE_UNITS - 1u);
  // Free calls accept NULL.
  h12.SMO_Free_wsarray(nullptr);
  // The other form of nothing to free: a valid address that holds a null array.
  smo_dbinfo** none = nullptr;
  h12.SMO_Free_dbinfo_array(&none);
}

TEST_F(abi, browse_calls_answer_from_the_catalog_and_free_what_they_hand_out) {
  // Counts the arrays that are handed out at this moment. Every array taken below must be freed
  // again, or the comparison at the end fails.
  const sim::abi::live_arrays before = sim::abi::live();
  char16_t** names = nullptr;
  EXPECT_EQ(4, h12.SMO_GetDatabases(s, 0, &names, 1, u"", 1, 0, 1));
  EXPECT_EQ(take(h12, names), (std::vector<std::string>{"HumanResources", "Inventory", "O'Brien Ltd", "Sales"}));
  smo_dbinfo** info = nullptr;
  // The name is given in lower case and comes back as "Sales": lookup ignores case and the answer
  // has the catalog's spelling.
  ASSERT_EQ(1, h12.SMO_GetDatabasesInfo(s, 0, &info, u"sales", u"", 1, 1));
  EXPECT_EQ(u8(info[0]->name), "Sales");
  EXPECT_EQ(u8(info[0]->user), "SQLDEMO\\Administrator");
  EXPECT_DOUBLE_EQ(info[0]->size, 14.0);
  EXPECT_EQ(info[0]->is_system, 0);
  h12.SMO_Free_dbinfo_array(&info);
  smo_filegroup** groups = nullptr;
  // The 1 means success and is not the number of filegroups: two of them follow.
  // SMO_GetDatabasesInfo above returns a count instead.
  ASSERT_EQ(1, h12.SMO_GetDatabaseDataNames(s, u"Sales", &groups));
  ASSERT_NE(groups[1], nullptr);
  EXPECT_EQ(u8(groups[0]->name) + "," + u8(groups[1]->name), "PRIMARY,ARCHIVE");
  EXPECT_EQ(u8(groups[1]->files[0]->logical_name), "Sales_Archive");
  h12.SMO_Free_filegroup_array(&groups);
  smo_file** logs = nullptr;
  ASSERT_EQ(1, h12.SMO_GetDatabaseLogNames(s, u"Sales", &logs));
  EXPECT_EQ(u8(logs[0]->physical_name),
            "C:\\Program Files\\Microsoft SQL Server\\MSSQL12.MSSQLSERVER\\MSSQL\\DATA\\Sales_log.ldf");
  h12.SMO_Free_file_array(&logs);
  // An unknown database gives 0, but an empty array is still handed out and has to be freed.
  EXPECT_EQ(0, h12.SMO_GetDatabaseLogNames(s, u"Nope", &logs));
  h12.SMO_Free_file_array(&logs);
  double data = 0, log = 0;
  ASSERT_EQ(1, h12.SMO_GetDatabaseSize(s, u"Sales", &data, &log, 1));
  EXPECT_GT(data, 8192.0);
  // The last argument asks for bytes, and the data size is a whole number of 8192-byte pages.
  EXPECT_EQ(static_cast<int64_t>(data) % 8192, 0);
  char16_t** errs = nullptr;
  char16_t** services = nullptr;
  ASSERT_EQ(1, h12.SMO_GetSQLServicesInfo(u"SQLDEMO", &services, &errs));
  // The error array exists even when it is empty, so it is freed after a success too.
  take(h12, errs);
  auto svc = take(h12, services);
  ASSERT_EQ(svc.size(), 3u);
  // "master|sqlsrvinst|MSSQLSERVER|" is 30 characters long, so the search from 30 finds the bar
  // that ends the fourth field. The fields after it are not compared.
  EXPECT_EQ(svc[0].substr(0, svc[0].find('|', 30)), "master|sqlsrvinst|MSSQLSERVER|SQL Server (MSSQLSERVER)");
  EXPECT_EQ(svc[2].rfind("msdb|sqlagent|SQLSERVERAGENT|", 0), 0u);
  char16_t** instances = nullptr;
  EXPECT_EQ(3, h12.SMO_GetInstances(u"SQLDEMO", &instances, &errs, 0, 3));
  EXPECT_EQ(take(h12, instances), (std::vector<std::string>{"SQLDEMO", "SQLDEMO\\OLD", "SQLDEMO\\REPORTING"}));
  take(h12, errs);
  // An unknown machine gives less than 1. What matters is the one error line, and both arrays must
  // still be freed.
  EXPECT_LT(h12.SMO_GetInstances(u"ELSEWHERE", &instances, &errs, 0, 3), 1);
  take(h12, instances);
  EXPECT_EQ(take(h12, errs).size(), 1u);
  const sim::abi::live_arrays after = sim::abi::live();
  EXPECT_EQ(after.wsarray, before.wsarray);
  EXPECT_EQ(after.dbinfo, before.dbinfo);
  EXPECT_EQ(after.filegroups, before.filegroups);
  EXPECT_EQ(after.files, before.files);
}

// An emptied query and a failed one look the same in the answer, and only the errors differ. The
// Q02 rule acts once, so the product's second try gets the true answer.
TEST_F(abi, query_faults_fail_or_empty_a_template) {
  sim::faults::set("query template=Q05 -> empty; query template=Q02 db=Sales -> fail code=1205 #1");
  EXPECT_EQ(ask(h12, s, sim::entry::database_state,
                "SELECT state_desc, is_in_standby FROM master.sys.databases WHERE name = N'Sales'"),
            "false");
  const std::string q02 =
      "SELECT count (*) FROM master.sys.databases WHERE name = N'Sales' and state_desc='ONLINE'and is_in_standby=0";
  EXPECT_EQ(ask(h12, s, sim::entry::execute_with_bool, q02), "false");
  EXPECT_EQ(errors(h12, s)[0].rfind("Msg 1205,", 0), 0u);
  EXPECT_EQ(ask(h12, s, sim::entry::execute_with_bool, q02), "true");
  // An empty answer keeps the query's columns: asking for one is no error.
  sim::faults::set("query template=Q20 -> empty");
  EXPECT_EQ(ask(h12, s, sim::entry::column, own_set_query("Sales", "L"), "type"), "0 rows");
  EXPECT_TRUE(errors(h12, s).empty()) << joined(errors(h12, s));
}

TEST_F(abi, session_and_service_faults) {
  // The first rule makes one session find the server busy in single-user mode, so the retry below
  // succeeds. The second has no count and goes on failing each stop of the service.
  sim::faults::set("session -> single_user_busy #1; service name=MSSQLSERVER action=stop -> fail");
  void* x = h12.SMO_New(QKSQLSMO_IFACE);
  EXPECT_EQ(0, h12.SMO_Connect(x, u"SQLDEMO", u"", u"", 15, u"t"));
  EXPECT_EQ(errors(h12, x)[0].rfind("Msg 18461,", 0), 0u) << errors(h12, x)[0];
  EXPECT_EQ(1, h12.SMO_Connect(x, u"SQLDEMO", u"", u"", 15, u"t"));
  h12.SMO_Delete(x);

  char16_t** errs = nullptr;
  EXPECT_EQ(0, h12.SMO_HandleSQLServices(u"MSSQLSERVER", u"stop", u"", 1, &errs));
  auto lines = take(h12, errs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cannot stop service MSSQLSERVER"), std::string::npos) << lines[0];
  char16_t state[QKSQLSMO_STATE_UNITS];
  // A failed stop must leave the service as it was, so the state is read back after it.
  ASSERT_EQ(1, h12.SMO_GetSQLServiceState(u"MSSQLSERVER", state, &errs));
  take(h12, errs);
  EXPECT_EQ(u8(state), "running");
}

}  // namespace
