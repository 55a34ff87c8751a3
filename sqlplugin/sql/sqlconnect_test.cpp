// The connection facade and the SMO query operations against the simulated sample estate: one
// row per operation with its answer and the exact T-SQL the server received.
#include "sqlplugin/sql/sqlconnect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/netsys.h"
#include "sqlplugin/sql/sql_test_support.h"
#include "sqlplugin/sql/sql_text.h"
#include "sqlplugin/sql/sql_text_test_support.h"

namespace {

using sql_test::s;

// Fixture for the tests that query the sample estate. SetUp gives each test a private copy of one
// prepared directory tree, and queries() turns the journal written since the last mark() into
// plain statement texts. A test that changes files or services in its copy leaves the prepared
// tree, and so the other tests, untouched.
class sql_facade : public sql_test::estate_test {
 protected:
  // Every test starts from the same estate: the sample with a database and two older instances
  // added. The process makes it once and each test works in a copy of its own, as with the sample.
  void SetUp() override {
    // The base set-up comes first; the code below then replaces both scratch and estate, so a test
    // must not keep a pointer to either from before this function ends.
    estate_test::SetUp();
    // A function-local static outlives the fixture object, which is created anew for each test.
    // The first test to run in the process fills it, later ones find it set and skip the building.
    static std::unique_ptr<sim_test::temp_dir> prepared;
    if (!prepared) {
      make("default");
      sim::instance demo = estate->resolve_server("SQLDEMO");
      sim_test::make_database(demo, "O'Brien Ltd");
      add_instance("OLD", "8.0.2039", 1436);
      add_instance("V10", "10.50.1600.1", 1437);
      // The estate object is dropped before its directory changes owner. After the move scratch is
      // null and prepared alone keeps the directory alive; the next statement has to refill
      // scratch before dir() is used again.
      estate.reset();
      prepared = std::move(scratch);
    }
    // This part also runs for the test that built the tree, so even the first one works in a copy.
    // The environment variable and the new estate object must name the same directory, otherwise
    // the test would look at one tree while the variable points to another.
    scratch = std::make_unique<sim_test::temp_dir>();
    ::copy_tree(prepared->path(), dir().path());
    ::setenv("QKSQL_SIM_ROOT", dir().path().c_str(), 1);
    estate = std::make_unique<sim::estate>(dir().path());
  }
  // The texts of the query lines since the mark, without their template ids.
  std::vector<std::string> queries() {
    std::vector<std::string> out;
    // Cuts everything up to and including the first space: "Q08 USE msdb; ..." becomes "USE msdb;
    // ...". In a line without a space find gives npos, npos + 1 wraps to 0, and the whole line is
    // kept.
    for (const auto& line : journal("query")) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
};

// Table test: each row runs one operation, packs its return value and outputs into a single
// string, and lists the queries that must have reached the server, in order. An empty list means
// that nothing may be asked; a lone "-" means exactly one query whose wording is left open. To add
// an operation, add a row.
TEST_F(sql_facade, query_operations_send_the_exact_texts_and_read_the_answers) {
  // Opened before the loop's first mark(), so whatever the connection asks while it is being set
  // up is not counted against a row.
  sqlconnect c(true, "SQLDEMO", "", "", 15);
  ASSERT_TRUE(c.is_connected());
  EXPECT_EQ(c.get_version(), 12);
  EXPECT_TRUE(c.is_sql2012_or_later());
  const upath_sql sales("SQLDEMO/Sales", 3, "/", false);
  struct row {
    const char* name;
    std::function<std::string()> run;
    std::string answer;
    std::vector<std::string> texts;  // the queries the server received
  } rows[] = {
      {"database_exists",
       [&] { return std::to_string(c.database_exists("Sales")); },
       "1",
       {"SELECT count (*) FROM master.sys.databases WHERE name = N'Sales' and state_desc='ONLINE'and is_in_standby=0"}},
      {"database_exists, a quote in the name",
       [&] { return std::to_string(c.database_exists("O'Brien Ltd")); },
       "1",
       {"SELECT count (*) FROM master.sys.databases WHERE name = N'O''Brien Ltd' and state_desc='ONLINE'and "
        "is_in_standby=0"}},
      {"database_exists, unknown", [&] { return std::to_string(c.database_exists("Nope")); }, "0", {"-"}},
      {"database state",
       [&] {
         // The starting text would show up in the answer if the call succeeded without writing its
         // output. The expected "1ONLINE" is the bool printed as 1, followed by the state.
         ustring state = "kept";
         const bool ok = c.database_exists("Sales", state);
         return std::to_string(ok) + s(state);
       },
       "1ONLINE",
       {"SELECT state_desc, is_in_standby FROM master.sys.databases WHERE name = N'Sales'"}},
      {"database state, unknown database keeps the output",
       [&] {
         // Callers may rely on a failed lookup leaving their variable alone: the answer "0kept" is
         // false followed by the untouched starting text.
         ustring state = "kept";
         const bool ok = c.get_database_state("Nope", state);
         return std::to_string(ok) + s(state);
       },
       "0kept",
       {"-"}},
      {"snapshots",
       [&] { return std::to_string(c.does_db_have_snapshots("O'Brien Ltd")); },
       "0",
       {"SELECT COUNT(*) FROM master.sys.databases AS db JOIN master.sys.databases AS db2 ON db.database_id = "
        "db2.source_database_id where db.name = N'O''Brien Ltd'"}},
      {"status",
       [&] {
         ustring model, status;
         const bool ok = c.get_database_status("Sales", model, status);
         return std::to_string(ok) + s(model) + "/" + s(status);
       },
       "1FULL/ONLINE",
       {"USE master; SELECT DATABASEPROPERTYEX(name, 'Recovery') as recovery_model, DATABASEPROPERTYEX(name, "
        "'Status') as db_status FROM sysdatabases WHERE name=N'Sales' ORDER BY 1"}},
      {"marks, open end",
       [&] {
         // An end of 0 means no upper limit, so the query has only the >= condition. The answer
         // "1BeforePriceUpdate11" reads as success, the one mark's name, one time, and a last 1
         // because that time is a number above 1700000000, that is, seconds since 1970 and not a
         // date text.
         stringlist names, times;
         bool ok = c.get_named_marks("Sales", 0, 0, names, times);
         return std::to_string(ok) + s(names.join(',')) + std::to_string(times.size()) +
                std::to_string(!times.isempty() && times[0].toint64() > 1700000000);
       },
       "1BeforePriceUpdate11",
       {"USE msdb; SELECT mark_time, mark_name, database_name  FROM logmarkhistory WHERE database_name=N'Sales' AND "
        "mark_time >= N'1970-01-01T00:00:00' ORDER BY mark_time DESC"}},
      {"marks, closed window",
       [&] {
         // 86400 seconds is one day, so the window runs from 1970-01-01 up to but not including
         // 1970-01-02. No mark lies in it, and the answer "10" shows that an empty window is a
         // success with an empty list, not a failure.
         stringlist names, times;
         bool ok = c.get_named_marks("Sales", 0, 86400, names, times);
         return std::to_string(ok) + std::to_string(names.size());
       },
       "10",
       {"USE msdb; SELECT mark_time, mark_name, database_name  FROM logmarkhistory WHERE database_name=N'Sales' AND "
        "mark_time >= N'1970-01-01T00:00:00' AND mark_time < N'1970-01-02T00:00:00' ORDER BY mark_time DESC"}},
      {"times by finish date",
       [&] {
         // All four start at -1, so outputs left unwritten would add up to -4. The answer "10" is
         // success with a sum of 0: a database without any history yields zero times and still
         // returns true.
         int64_t f = -1, l = -1, d = -1, r = -1;
         const bool ok = c.get_database_times("Sales", f, l, d, r, false, 0);
         return std::to_string(ok) + std::to_string(f + l + d + r);
       },
       "10",
       {"USE msdb; SELECT MAX(backup_finish_date) AS last_backup,type,database_name FROM backupset WHERE "
        "database_name=N'Sales' GROUP BY type,database_name",
        "USE msdb; SELECT MAX(restore_date) AS last_restore,destination_database_name FROM restorehistory WHERE "
        "destination_database_name=N'Sales' GROUP BY destination_database_name"}},
      {"times by start date",
       [&] {
         // Only the return value and the texts matter here. With use_start_dates set, the backup
         // query takes the maximum of backup_start_date in place of backup_finish_date; the
         // restore query stays as it was in the row above.
         int64_t f, l, d, r;
         return std::to_string(c.get_database_times("O'Brien Ltd", f, l, d, r, true, 0));
       },
       "1",
       {"USE msdb; SELECT MAX(backup_start_date) AS last_backup,type,database_name FROM backupset WHERE "
        "database_name=N'O''Brien Ltd' GROUP BY type,database_name",
        "USE msdb; SELECT MAX(restore_date) AS last_restore,destination_database_name FROM restorehistory WHERE "
        "destination_database_name=N'O''Brien Ltd' GROUP BY destination_database_name"}},
      {"last full finished before a time",
       [&] {
         // 1450000000 seconds is 2015-12-13T09:46:40 in UTC, the limit seen in the query, and <=
         // makes it inclusive. The restore history is queried too although the caller receives
         // only the full backup's time. With no backup that old, the call succeeds and turns -1
         // into 0.
         int64_t f = -1;
         const bool ok = c.get_full_backup_time("Sales", f, 1450000000);
         return std::to_string(ok) + std::to_string(f);
       },
       "10",
       {"SELECT top(1) backup_finish_date AS last_backup,type,database_name FROM msdb..backupset WHERE "
        "database_name=N'Sales' AND backup_finish_date <= '2015-12-13T09:46:40' AND type LIKE 'D' ORDER by last_lsn "
        "DESC;",
        "USE msdb; SELECT MAX(restore_date) AS last_restore,destination_database_name FROM restorehistory WHERE "
        "destination_database_name=N'Sales' GROUP BY destination_database_name"}},
      {"last log backup LSN from msdb (none yet)",
       [&] {
         // The last argument picks the source: true reads the newest log backup in msdb's history,
         // false (the next row) the server's own recovery status. Unlike the times above, an
         // absent log backup makes this call return false.
         ustring lsn;
         return std::to_string(c.get_last_backup_lsn("Sales", lsn, true));
       },
       "0",
       {"SELECT top 1 last_lsn as last_log_backup_lsn FROM msdb..backupset WHERE database_name=N'Sales'AND type LIKE "
        "'L' ORDER by last_lsn DESC;"}},
      {"last log backup LSN from the recovery status (none yet)",
       [&] {
         ustring lsn;
         return std::to_string(c.get_last_backup_lsn("O'Brien Ltd", lsn, false));
       },
       "0",
       {"SELECT last_log_backup_lsn FROM sys.database_recovery_status WHERE database_id = DB_ID(N'O''Brien Ltd')"}},
      {"column",
       [&] {
         // MAX without GROUP BY returns one row even when no backup matches, with NULL in it. That
         // is why the answer is "11", success and one value: a caller must look at the value
         // itself, since the size of the list does not tell whether a backup exists.
         stringlist values;
         bool ok = c.get_db_column(
             "SELECT MAX(cast(DATEDIFF(s, '19700101',dateadd(hh,0,cast(backup_finish_date as datetime)))as "
             "bigint))as backup_finish_date FROM msdb..backupset WHERE database_name=N'Sales' AND is_copy_only = 0 "
             "and type LIKE 'D';",
             "backup_finish_date", values);
         return std::to_string(ok) + std::to_string(values.size());
       },
       "11",
       {"SELECT MAX(cast(DATEDIFF(s, '19700101',dateadd(hh,0,cast(backup_finish_date as datetime)))as bigint))as "
        "backup_finish_date FROM msdb..backupset WHERE database_name=N'Sales' AND is_copy_only = 0 and type LIKE "
        "'D';"}},
      {"membership in any availability group",
       [&] { return std::to_string(sqlconnect::is_db_in_avgroup(sales)); },
       "0",
       {"SELECT count(*) FROM sys.dm_hadr_database_replica_cluster_states as db where db.database_name = N'Sales' "}},
      {"membership on one replica, every name escaped",
       [&] {
         // All three names hold a quote, so a name put into the text without escaping would end
         // its literal early. In the expected query each quote is doubled: O''Brien Ltd, AG''1 and
         // SQL''DEMO.
         return std::to_string(
             sqlconnect::is_db_in_avgroup(upath_sql("SQLDEMO/O'Brien Ltd", 3, "/", false), "AG'1", "SQL'DEMO"));
       },
       "0",
       {"SELECT count (*) FROM sys.dm_hadr_database_replica_cluster_states AS db JOIN sys.availability_replicas AS ar "
        "ON db.replica_id = ar.replica_id and ar.replica_server_name = N'SQL''DEMO' JOIN sys.availability_groups AS "
        "ag ON ar.group_id = ag.group_id and ag.name = N'AG''1' where db.database_name = N'O''Brien Ltd' and "
        "db.is_database_joined = 1"}},
      {"membership on SQL Server 2008 R2 asks nothing",
       [&] { return std::to_string(sqlconnect::is_db_in_avgroup(upath_sql("SQLDEMO\\V10/master", 3, "/", false))); },
       "0",
       {}},
      {"database existence on its own connection",
       [&] {
         ustring state;
         const bool ok = sqlconnect::does_database_exist(sales, state);
         // This path names a server but no database. The row expects a single query, the one for
         // Sales, so the call must answer false without asking the server about an empty name.
         const bool bare = sqlconnect::does_database_exist(upath_sql("SQLDEMO", 3, "/", false));
         return std::to_string(ok) + s(state) + std::to_string(bare);
       },
       "1ONLINE0",
       {"SELECT state_desc, is_in_standby FROM master.sys.databases WHERE name = N'Sales'"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The mark has to come before the run and queries() after it; otherwise the texts of earlier
    // rows would be compared with this one's.
    mark();
    EXPECT_EQ(r.run(), r.answer);
    std::vector<std::string> texts = queries();
    if (r.texts.size() == 1 && r.texts[0] == "-") {
      EXPECT_EQ(texts.size(), 1u);  // any recognised text
    } else {
      EXPECT_EQ(texts, r.texts);
    }
    // Checked for the "-" rows as well: their wording is open, but the simulated server must still
    // have known the query.
    EXPECT_TRUE(journal("unrecognised").empty());
  }
}

// Covers the operations whose results are structures: files written into the path object, sizes,
// database names, and the XML elements used for browsing.
TEST_F(sql_facade, files_sizes_lists_and_browse_elements) {
  sqlconnect c(true, "SQLDEMO", "", "", 15);
  ASSERT_TRUE(c.is_connected());
  upath_sql sales("SQLDEMO/Sales", 3, "/", false);
  // The file groups are stored in the path passed in, which is why sales is not const here. The
  // assertions on sizes stop the test before an index could run past the end.
  ASSERT_TRUE(c.get_database_data_names(sales));
  ASSERT_EQ(sales.file_groups.size(), 2u);
  EXPECT_EQ(s(sales.file_groups[0].name), "PRIMARY");
  EXPECT_EQ(s(sales.file_groups[0].files[0].logical_name), "Sales");
  EXPECT_EQ(s(sales.file_groups[0].files[0].file_type), "Rows Data");
  EXPECT_EQ(s(sales.file_groups[1].name), "ARCHIVE");
  EXPECT_EQ(sales.file_groups[0].files[0].physical_path.kind(), 2);
  EXPECT_NE(s(sales.file_groups[0].files[0].physical_path.image("\\")).find("Sales.mdf"), std::string::npos);
  ASSERT_TRUE(c.get_database_log_names(sales));
  ASSERT_EQ(sales.log_files.size(), 1u);
  EXPECT_EQ(s(sales.log_files[0].logical_name), "Sales_log");
  EXPECT_EQ(s(sales.log_files[0].file_type), "Log");
  // A database the server does not have must give false and leave no half-filled group behind.
  upath_sql missing("SQLDEMO/Nope", 3, "/", false);
  EXPECT_FALSE(c.get_database_data_names(missing));
  EXPECT_TRUE(missing.file_groups.empty());

  double data = 0, log = 0;
  EXPECT_TRUE(c.get_database_size(sales, &data, &log, true));
  EXPECT_GT(data, 0);

  stringlist system;
  // System databases only: include_system is true and include_user false, so neither Sales nor
  // O'Brien Ltd may appear. The joined text also fixes the order of the names.
  c.get_database_list(system, true, false, "", true, true, false);
  EXPECT_EQ(s(system.join(',')), "master,model,msdb,tempdb");

  std::vector<xml_messagep> entries;
  // Without a database name the call describes the server's databases, one "dir" element for each,
  // and returns their number. The lower limit of 4 is met by the system databases alone.
  const int32_t n = c.get_database_info(entries, true, "", "", false, true);
  EXPECT_EQ(n, static_cast<int32_t>(entries.size()));
  EXPECT_GE(n, 4);
  bool seen = false;
  for (const auto& e : entries) {
    EXPECT_EQ(s(e->tag), "dir");
    EXPECT_EQ(s(e->get_unescaped("fstype")), "db");
    if (s(e->get_unescaped("name")) == "O'Brien Ltd") seen = true;
  }
  EXPECT_TRUE(seen);
  // With a database name the result is one "file" element about that database. The vector still
  // holds the listing from above, so a size of 1 also proves that old entries are removed and not
  // appended to.
  EXPECT_EQ(c.get_database_info(entries, true, "Sales", "", true, false), 1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(s(entries[0]->tag), "file");
  EXPECT_EQ(s(entries[0]->get_unescaped("fstype")), "info");
  EXPECT_EQ(s(entries[0]->get_unescaped("name")), "DBinfo");
  EXPECT_FALSE(entries[0]->get_unescaped("user").isempty());
  EXPECT_FALSE(entries[0]->get_unescaped("date").isempty());
  EXPECT_TRUE(entries[0]->get_unescaped("size").isnumber());
  EXPECT_EQ(s(entries[0]->get_unescaped("system")), "0");
}

// The caller owns the cache and passes it to each call. The first question about a server lists
// its system databases into it, and later ones are answered from it, whatever the case of the
// names.
TEST_F(sql_facade, the_system_database_list_is_asked_once_per_server) {
  sqlconnect c(true, "SQLDEMO", "", "", 15);
  stringlist cache;
  line_capture lines;
  EXPECT_TRUE(c.is_system_database(upath_sql("SQLDEMO/MSDB", 3, "/", false), cache));
  EXPECT_FALSE(c.is_system_database(upath_sql("SQLDEMO/Sales", 3, "/", false), cache));
  // Server and database are compared without regard to case: "sqldemo" must find the entry stored
  // as "SQLDEMO". Were it taken for another server, the count below would be 2 and the cache would
  // hold a second set of names.
  EXPECT_TRUE(c.is_system_database(upath_sql("sqldemo/master", 3, "/", false), cache));
  int asked = 0;
  for (const auto& l : lines.lines()) asked += l.find("Number of databases:") != std::string::npos;
  EXPECT_EQ(asked, 1);
  // The bare server name comes first and records that this server has been listed. Without it a
  // database missing from the cache, such as Sales, could not be told from one on a server not yet
  // asked.
  EXPECT_EQ(s(cache.join(',')), "SQLDEMO,SQLDEMO/master,SQLDEMO/model,SQLDEMO/msdb,SQLDEMO/tempdb");
}

TEST_F(sql_facade, the_sqlserver_option_is_tried_first) {
  sql_options().sqlserver = "SQLDEMO\\REPORTING";
  mark();
  {
    // The option names a working instance, so the server passed in is not tried at all: the
    // journal below holds one connect. Version 11 belongs to REPORTING, while the default instance
    // reports 12.
    sqlconnect c(true, "NOHOST", "", "", 15);
    EXPECT_TRUE(c.is_connected());
    EXPECT_EQ(c.get_version(), 11);
  }
  std::vector<std::string> connects = journal("connect");
  ASSERT_EQ(connects.size(), 1u);
  // rfind with position 0 can match only at the start of the text, so this is a prefix test. The
  // space at the end of the prefix makes sure that the instance name ends there.
  EXPECT_EQ(connects[0].rfind("SQLDEMO\\REPORTING ", 0), 0u);

  sql_options().sqlserver = "NOHOST";
  line_capture lines;
  // When the option's server fails, the constructor goes on to the server it was given, and
  // is_connected() reports the end result of both attempts.
  sqlconnect c(true, "SQLDEMO", "", "", 15);
  EXPECT_TRUE(c.is_connected());
  EXPECT_EQ(c.get_version(), 12);
  EXPECT_TRUE(
      lines.contains("Connecting to sqlserver NOHOST, given by sqlserver flag was not succeed, so try connect "
                     "to SQLDEMO"));
  EXPECT_TRUE(c.get_port().isempty());

  sql_options().sqlserver = "";
  lines.clear();
  // A constructor that cannot connect does not throw. The object stays usable, is_connected() is
  // false, and the forwarders give their failure values, as execute_with_bool does below.
  sqlconnect none(true, "SQLDEMO\\NOINST", "", "", 15);
  EXPECT_FALSE(none.is_connected());
  EXPECT_TRUE(lines.contains("SMO connection failed."));
  EXPECT_TRUE(lines.contains("sqlconnectimpl_smo::connect Msg 26,"));
  EXPECT_FALSE(none.execute_with_bool("SELECT 1"));
}

TEST_F(sql_facade, old_servers_and_local_server_texts) {
  line_capture lines;
  sqlconnect old(true, "SQLDEMO\\OLD", "", "", 15);
  ASSERT_TRUE(old.is_connected());
  EXPECT_EQ(old.get_version(), 8);
  EXPECT_TRUE(lines.contains("Using SMO for SQL database access."));
  EXPECT_FALSE(old.is_sql2005_or_later());
  ustring state = "kept", model, status;
  // SQL Server 2000 (version 8) has no sys.databases view, so the state query fails with message
  // 208, invalid object name, and the output keeps its text. The status query below works there
  // because it reads the older sysdatabases table.
  EXPECT_FALSE(old.database_exists("master", state));
  EXPECT_EQ(s(state), "kept");
  EXPECT_TRUE(lines.contains("sqlconnectimpl_smo::get_database_state Msg 208,"));
  EXPECT_TRUE(old.get_database_status("master", model, status));
  EXPECT_EQ(s(model) + "/" + s(status), "SIMPLE/ONLINE");

  // Each row gives a server text, the sqlserver option and the text handed on. "(local)" is
  // recognised in any case: with an instance behind it only that part is cut off,
  // "(LOCAL)\\REPORTING" giving "\\REPORTING", and standing alone it is replaced by the option. A
  // real host name ignores the option, as the last row shows.
  struct row {
    const char* server;
    const char* option;
    const char* passed;
  } rows[] = {
      {"(LOCAL)\\REPORTING", "", "\\REPORTING"},
      {"(local)", "SQLDEMO\\OLD", "SQLDEMO\\OLD"},
      {"(Local)", "", ""},
      {"SQLDEMO", "X", "SQLDEMO"},
  };
  for (const auto& r : rows) {
    sql_options().sqlserver = r.option;
    EXPECT_EQ(s(sqlconnectimpl_smo::adjusted_server(r.server)), r.passed) << r.server;
  }
}

TEST_F(sql_facade, services_and_instances) {
  std::vector<sql_service_info> services;
  ASSERT_TRUE(sqlconnect::get_sql_services_info("SQLDEMO", services, false));
  ASSERT_FALSE(services.empty());
  EXPECT_EQ(s(services[0].service), "MSSQLSERVER");
  // The service's path must come back without quotes, so callers can use it as a file name prefix
  // without stripping anything.
  EXPECT_EQ(s(services[0].binary_path).find('"'), std::string::npos);
  EXPECT_NE(s(services[0].binary_path).find("sqlservr.exe"), std::string::npos);
  ustring state;
  EXPECT_TRUE(sqlconnect::get_sql_service_state("MSSQLSERVER", state));
  EXPECT_EQ(s(state), "running");
  line_capture lines;
  EXPECT_FALSE(sqlconnect::get_sql_service_state("NOSUCHSERVICE", state));
  EXPECT_TRUE(lines.contains("sqlconnectimpl_smo::get_sql_service_state "));
  stringlist instances = sqlconnect::get_installed_instance_list("SQLDEMO", false);
  EXPECT_TRUE(instances.contains("SQLDEMO"));
  EXPECT_TRUE(instances.contains("SQLDEMO\\REPORTING"));
  // A host that cannot be reached gives an empty list; the caller gets no separate error value.
  EXPECT_TRUE(sqlconnect::get_installed_instance_list("NOHOST", false).isempty());

  // A service is described by one text with fields separated by "|". For a cluster the instance
  // name is added to the display name, "SQL Server (INST)" becoming "SQL Server (INST) (INST)". A
  // text with too few fields, as in the last row, must leave display and state empty and not read
  // past its end.
  struct row {
    const char* text;
    bool cluster;
    const char* display;
    const char* state;
  } rows[] = {
      {"master|sqlsrvinst|MSSQL$INST|SQL Server (INST)|\"C:\\b\\sqlservr.exe\" -sINST|-dC:\\m.mdf|running", true,
       "SQL Server (INST) (INST)", "running"},
      {"master|sqlsrvinst|MSSQL$INST|SQL Server (INST)|x|y|stopped", false, "SQL Server (INST)", "stopped"},
      {"master|sqlsrvinst|MSSQLSERVER", true, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    sql_service_info info = sqlconnectimpl_smo::parse_service_text(r.text, r.cluster);
    EXPECT_EQ(s(info.display), r.display);
    EXPECT_EQ(s(info.state), r.state);
  }
  // Only the quotes go; the arguments stay: "C:\\b\\sqlservr.exe" in quotes followed by -sINST
  // becomes one plain text.
  EXPECT_EQ(s(sqlconnectimpl_smo::parse_service_text(rows[0].text, true).binary_path), "C:\\b\\sqlservr.exe -sINST");
}

TEST(sql_text, escaping_and_times) {
  // Every quote is doubled, also one that is already part of a pair, so two become four. Escaping
  // is therefore not repeatable: a name must pass through it exactly once.
  EXPECT_EQ(s(escape_sql_literal("O'Brien''s")), "O''Brien''''s");
  line_capture lines;
  // A control character is reported in the log, with its code 9 and its index counted from 0, but
  // the text is returned unchanged.
  EXPECT_EQ(s(escape_sql_literal("a\tb")), "a\tb");
  EXPECT_TRUE(lines.contains("Control character in identifier 'a\tb', char 9, index [1]"));
  // Zero ticks stand for "no time" and must stay 0; the plain conversion would give -11644473600,
  // the start of 1601.
  EXPECT_EQ(sql_ticks_to_seconds(0), 0);
  // 64-bit seconds: a time after 2038 keeps its value.
  const int64_t after_2038 = 4102444800;  // 2100-01-01
  // Ticks are 100 nanosecond steps since 1601, and 11644473600 is the number of seconds from then
  // to 1970. The product, about 1.57e17, still fits in 64 bits.
  EXPECT_EQ(sql_ticks_to_seconds((after_2038 + 11644473600LL) * 10000000), after_2038);
  EXPECT_EQ(s(sql_seconds_to_datetime_text(after_2038)), "2100-01-01T00:00:00");
  EXPECT_EQ(s(from_utf16(to_utf16("Caf\xc3\xa9]\xc3\x9cnicode").c_str())), "Caf\xc3\xa9]\xc3\x9cnicode");
}

// The rules depend on the number of parts. None gives an empty name and a single one is passed on
// as it is; from two on each part is put in brackets with its own "]" doubled, so "a]b" becomes
// [a]]b]. An empty part still yields [], which keeps the positions of the others.
TEST(sql_text, multipart_names) {
  const struct {
    std::vector<const char*> parts;
    std::u16string name;
  } rows[] = {
      {{}, u""},
      {{"Sales"}, u"Sales"},
      {{"Sa]les"}, u"Sa]les"},  // one part is taken unchanged
      {{"dbo", "Sales"}, u"[dbo][Sales]"},
      {{"SQLDEMO\\REPORTING", "a]b", "Caf\xc3\xa9"}, u"[SQLDEMO\\REPORTING][a]]b][Caf\u00e9]"},
      {{"", "]"}, u"[][]]]"},
  };
  for (const auto& r : rows) {
    stringlist parts;
    for (const char* p : r.parts) parts.push_back(ustring(p));
    EXPECT_TRUE(sql_multipart_name(parts) == r.name) << s(parts.join('|'));
  }
}

// The two arguments are not interchangeable. Only the second, this host's name, may be shortened
// to its first label: "sqldemo.corp.example" also accepts "SQLDEMO", but a longer path name does
// not match a short option.
TEST(sql_hostnames, compare_table) {
  struct row {
    const char* path;
    const char* option;
    bool same;
  } rows[] = {
      {"SQLDEMO", "sqldemo", true},
      {"SQLDEMO", "sqldemo.corp.example", true},  // the short name of this host
      {"DB1.CORP-A", "db1.corp-a", true},
      // A longer name is another host, whatever its first label: credentials for this host's
      // instances never go there.
      {"SQLDEMO.evil.example", "SQLDEMO", false},
      {"sqldemo.corp.example", "SQLDEMO", false},
      {"sqldemo.corp", "sqldemo.corp.example", false},
      {"db1.corp-a", "db1.corp-b", false},
      {"db2", "db1", false},
      // An address has no short name.
      {"127", "127.0.0.3", false},
      {"127.0.0.3", "127.0.0.3", true},
  };
  for (const auto& r : rows) EXPECT_EQ(sqlconnect::compare_hostnames(r.path, r.option), r.same) << r.path;
  // Without the option the resolved local name is used.
  const ustring local = netsys::resolve_currhostname();
  // Where the machine's name cannot be resolved there is nothing to compare with, so the check is
  // left out and does not fail.
  if (!local.isempty()) {
    EXPECT_TRUE(sqlconnect::compare_hostnames(local.upper(), ""));
  }
}

}  // namespace

namespace {

// Fixture for tests that send statements, inject faults or stop services. It builds the default
// estate for each test and adds no further instances.
class sql_statements : public sql_test::estate_test {
 protected:
  void SetUp() override {
    estate_test::SetUp();
    make("default");
  }
};

TEST_F(sql_statements, execute_reports_the_servers_messages) {
  sqlconnect c(true, "SQLDEMO", "", "", 15);
  ASSERT_TRUE(c.is_connected());
  line_capture lines;
  // Truncating the log is refused by SQL Server 2008 and later.
  EXPECT_FALSE(
      c.execute("declare @dbname as nvarchar(5); set @dbname=N'Sales'; backup log @dbname with truncate_only;"));
  EXPECT_TRUE(lines.contains("Error: Msg 155,"));
  lines.clear();
  EXPECT_FALSE(c.execute("SELECT 1"));
  EXPECT_TRUE(lines.contains("Msg 59001,"));
  // Needed between the two checks: both expect message 59001, so without clearing, the second
  // would pass on the line left by the first.
  lines.clear();
  EXPECT_FALSE(c.execute_with_bool("SELECT 2"));
  EXPECT_TRUE(lines.contains("Msg 59001,"));
}

TEST_F(sql_statements, a_mark_time_that_is_not_a_number_is_skipped) {
  sqlconnect c(true, "SQLDEMO", "", "", 15);
  ASSERT_TRUE(c.is_connected());
  // The rule spoils row 0 of the answer to query template Q08. The estate has one mark for Sales,
  // so the whole answer consists of that row.
  sim::faults::set("query template=Q08 -> garble row=0");
  stringlist names, times;
  // The name stays, its time is left out: the lists differ and the answer is false.
  EXPECT_FALSE(c.get_named_marks("Sales", 0, 0, names, times));
  EXPECT_EQ(s(names.join(',')), "BeforePriceUpdate");
  EXPECT_TRUE(times.isempty());
}

TEST_F(sql_statements, a_helper_that_throws_gives_each_operation_its_failure_value) {
  // The binary folder holds the build whose queries, statements and machine calls throw.
  sim_test::temp_dir bin;
  ASSERT_EQ(::symlink(QKSQLSMO_THROWS, (bin / "libqksqlsmo12.so").c_str()), 0);
  // Has to be set before the connection is made, since the constructor brings in the helper that
  // is to throw.
  sql_options().bindir = bin.path();
  line_capture lines;
  sqlconnect c(true, "SQLDEMO", "", "", 15);
  ASSERT_TRUE(c.is_connected());  // connecting and the version do not throw
  EXPECT_EQ(c.get_version(), 12);
  ustring text, model;
  stringlist names, times;
  int64_t f = 1, l = 1, d = 1, r = 1;
  std::vector<qksql_replicap> replicas;
  std::vector<xml_messagep> entries;
  std::vector<sql_service_info> services;
  upath_sql sales("SQLDEMO/Sales", 3, "/", false);
  // Each lambda returns true when the operation delivered its failure value, which differs: false
  // for most, an empty list for those that return names, -1 for the replicas but 0 for browsing.
  // The third field is the log line expected; an empty one means that no line is checked.
  const struct {
    const char* name;
    std::function<bool()> failed;
    const char* line;
  } rows[] = {
      {"state", [&] { return !c.get_database_state("Sales", text); },
       "sqlconnect::get_database_state failed: SMO_GetDatabaseState threw"},
      {"status", [&] { return !c.get_database_status("Sales", model, text); },
       "sqlconnect::get_database_status failed: SMO_GetDatabaseStatusRecoveryModel threw"},
      {"exists", [&] { return !c.database_exists("Sales"); },
       "sqlconnect::execute_with_bool failed: SMO_ExecuteWithBool threw"},
      {"statement", [&] { return !c.execute("select 1"); }, "sqlconnect::execute failed: SMO_ExecuteWithResults threw"},
      {"marks", [&] { return !c.get_named_marks("Sales", 0, 0, names, times) && names.isempty(); },
       "sqlconnect::get_named_marks failed: SMO_GetNamedMarks threw"},
      {"times", [&] { return !c.get_database_times("Sales", f, l, d, r, false, 0) && f + l + d + r == 0; },
       "sqlconnect::get_database_times failed: SMO_GetLastBackupTimes threw"},
      {"files", [&] { return !c.get_database_data_names(sales); },
       "sqlconnect::get_database_data_names failed: SMO_GetDatabaseDataNames threw"},
      {"list",
       [&] {
         // This call returns nothing, so an empty list is the only sign of failure its caller
         // gets.
         c.get_database_list(names, true, true, "", false, false, true);
         return names.isempty();
       },
       "sqlconnect::get_database_list failed: SMO_GetDatabases threw"},
      {"replicas", [&] { return c.get_replicas_info("AGSALES", replicas, text, names) == -1; },
       "SMO query GetReplicasInfo failed."},
      {"browse", [&] { return c.get_database_info(entries, true, "", "", true, false) == 0; },
       "Smo query GetDatabasesInfo failed."},
      {"lsn", [&] { return !c.get_last_backup_lsn("Sales", text, true); }, ""},
      {"service", [&] { return !sqlconnect::handle_sql_services("MSSQLSERVER", "stop", "", false); },
       "An exception occurred while trying to handle SQL services."},
      {"service state", [&] { return !sqlconnect::get_sql_service_state("MSSQLSERVER", text); },
       "An exception occurred while retrieving SQL service state."},
      {"services", [&] { return !sqlconnect::get_sql_services_info("SQLDEMO", services, false); },
       "An exception occurred while retrieving SQL services information."},
      {"instances", [&] { return sqlconnect::get_installed_instance_list("SQLDEMO", false).isempty(); }, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    lines.clear();
    EXPECT_TRUE(row.failed());
    if (*row.line) EXPECT_TRUE(lines.contains(row.line)) << ::testing::PrintToString(lines.lines());
  }
  // The SQL Server service was not stopped by the call that threw.
  sqlconnect again(true, "SQLDEMO", "", "", 15);
  EXPECT_TRUE(again.is_connected());
}

TEST_F(sql_statements, the_found_assembly_line_keeps_its_public_key_token) {
  // A public key token is no secret: the log's masker leaves it as the registry holds it.
  line_capture lines;
  EXPECT_NE(sqlconnectimpl::check_smo_version(), 0);
  EXPECT_TRUE(lines.contains("Found assembly: '" + sql_test::assembly("12.0.2000.8", "12.0.0.0") + "'"))
      << ::testing::PrintToString(lines.lines());
}

// One service is taken through stop and restart, and after each step both its reported state and a
// real connection attempt are checked. The order matters, because the restart is tested on a
// service that is already stopped.
TEST_F(sql_statements, services_are_stopped_and_restarted) {
  std::vector<sql_service_info> services;
  ASSERT_TRUE(sqlconnect::get_sql_services_info("SQLDEMO\\REPORTING", services, false));
  ASSERT_FALSE(services.empty());
  const ustring service = services[0].service;
  EXPECT_EQ(service.to_std(), "MSSQL$REPORTING");
  ustring state;
  ASSERT_TRUE(sqlconnect::handle_sql_services(service, "stop", "", false));
  ASSERT_TRUE(sqlconnect::get_sql_service_state(service, state));
  EXPECT_EQ(state.to_std(), "stopped");
  {
    line_capture lines;
    sqlconnect down(true, "SQLDEMO\\REPORTING", "", "", 15);
    EXPECT_FALSE(down.is_connected());
  }
  // Restarting a stopped service must simply start it: the missing first half of the restart is no
  // error.
  ASSERT_TRUE(sqlconnect::handle_sql_services(service, "restart", "", true));
  ASSERT_TRUE(sqlconnect::get_sql_service_state(service, state));
  EXPECT_EQ(state.to_std(), "running");
  sqlconnect up(true, "SQLDEMO\\REPORTING", "", "", 15);
  EXPECT_TRUE(up.is_connected());
  line_capture lines;
  EXPECT_FALSE(sqlconnect::handle_sql_services("NOSUCH", "stop", "", false));
  EXPECT_TRUE(lines.contains("sqlconnectimpl_smo::handle_sql_services "));
}

}  // namespace
