// The batches of the T-SQL command thread, as text: one row per combination of options, with the
// exact statement it must give, which the simulated server's grammar must also accept byte for
// byte (it parses the batch as it would before running it). The statements' own runs against the
// simulated server are in sqlcommand_thread_test.cpp.
#include "sqlplugin/sql/sqlcommand.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "options/workorder_flags.h"
#include "sim/messages.h"
#include "sim/tsql.h"

namespace {

// Builds T-SQL batches through sqlcommand::prepare and the two free batch functions, and compares
// them as text without starting the command thread or opening a connection. A test takes fresh
// settings and a sample target, changes the fields it is about, prepares one batch on a new
// command and reads it from the step list. Statements expected to be built are mostly compared
// whole and then given to the simulated server's parser, so that both the wording and the
// unescaped names are checked. Refusals are checked three ways: a false or empty result, no step
// added, and the reason in the captured user log.
const char kData[] = "C:\\Data\\";

// A target of the sample database: "SQLDEMO/<db>/<key>" with its three files, the two data files
// in their file groups and the log.
upath_sql target(const std::string& key, const std::string& db = "Sales") {
  // An empty key leaves out the last path part: "f-1" gives "SQLDEMO/Sales/f-1", "" gives
  // "SQLDEMO/Sales", the form the availability group tests use.
  upath_sql t(ustring("SQLDEMO/" + db + (key.empty() ? "" : "/" + key)), 3, ustring("/"), false);
  sql_file_group primary("PRIMARY");
  primary.files.emplace_back(ustring(db), upath(ustring("C:\\Old\\" + db + ".mdf")), ustring(kSqlFileRows));
  sql_file_group archive("ARCHIVE");
  archive.files.emplace_back(ustring(db + "_Archive"), upath(ustring("C:\\Old\\" + db + "_Archive.ndf")),
                             ustring(kSqlFileRows));
  // The order matters to the rows below, which reach the files by index: group 0 is PRIMARY with
  // the .mdf file, group 1 is ARCHIVE with the .ndf file. The logical names (Sales, Sales_Archive,
  // Sales_log) are what the FILE and MOVE clauses must quote.
  t.file_groups = {primary, archive};
  t.log_files.emplace_back(ustring(db + "_log"), upath(ustring("C:\\Old\\" + db + "_log.ldf")), ustring(kSqlFileLog));
  return t;
}

// New locations for every file, as the restore expansion sets them for a new name.
void relocate(upath_sql& t, const std::string& name) {
  // kData ends in a backslash, so the name follows directly: "Sales2" gives C:\Data\Sales2.mdf.
  // Only the new location is set; the logical name stays that of the original database, because
  // MOVE looks a file up by it.
  t.file_groups[0].files[0].set_new_location(ustring(kData + name + ".mdf"));
  t.file_groups[1].files[0].set_new_location(ustring(kData + name + "_Archive.ndf"));
  t.log_files[0].set_new_location(ustring(kData + name + "_log.ldf"));
}

// The set's own name always comes first, so the list is never empty: devices(3) gives the set
// name, vd_1 and vd_2, and devices(0) still gives one entry. A test that needs no devices must
// pass an empty stringlist instead.
stringlist devices(int n) {
  stringlist out;
  out.push_back("SQLDEMO_Sales_3006-1");
  for (int i = 1; i < n; ++i) out.push_back(ustring("vd_" + std::to_string(i)));
  return out;
}

// Acts as the primary replica, since a full backup elsewhere becomes copy-only and would change
// the expected text of rows that are about something else.
sql_settings defaults() {
  sql_settings o;
  o.primary = true;
  return o;
}

// Keeps the result flag apart from the text, because prepare can succeed and still add no step, as
// SQLCMD_NONE and SQLCMD_END do.
struct outcome {
  bool ok = false;
  std::string statement;  // the one step, or "" when none was prepared
};

// Uses a new command for each call, because every successful prepare of a kind with a batch
// appends a step and a shared command would mix the batches of several rows. The expectation on
// the step count holds the rule of one batch per prepare; with more than one step the statement
// stays empty and the caller's comparison fails too.
outcome prepare(int type, const sql_settings& o, const upath_sql& t, int device_count = 1,
                const std::string& group = "") {
  sqlcommand command(true, "SQLDEMO", "", "", 15);
  outcome out;
  out.ok = command.prepare(type, o, t, devices(device_count), ustring(group));
  EXPECT_LE(command.steps().size(), 1);
  if (command.steps().size() == 1) out.statement = command.steps()[0].to_std();
  return out;
}

// The sizes that untouched settings give. The row that sets block_size and max_transfer_size
// spells out its own text instead.
const std::string kBlocks = "blocksize=65536, maxtransfersize=4194304";
// The nvarchar length is that of the literal's content: 5 for Sales. Rows with another database
// name write out their own declaration, as the length changes with the name.
const std::string kDeclare = "declare @dbname as nvarchar(5); set @dbname=N'Sales';";

// The last two members have defaults, so a row that needs one device and a full backup key can
// leave them out. In the key the letter picks the statement: f a full backup, d a differential, i
// a log backup. Text after a slash replaces the database name Sales.
struct golden_row {
  const char* name;
  int type;
  std::function<void(sql_settings&, upath_sql&)> setup;
  std::string statement;
  int devices = 1;
  std::string key = "f-1";
};

TEST(sqlcommand_statements, each_option_combination_gives_its_exact_batch) {
  const std::string set = "virtual_device=N'SQLDEMO_Sales_3006-1'";
  // The expected BACKUP batches begin with a blank and the RESTORE batches do not; the comparison
  // is exact, so that blank counts. O'Brien Ltd has 11 characters but is declared as nvarchar(12),
  // because the length is counted after the quote is doubled.
  const std::vector<golden_row> rows = {
      // ---- BACKUP
      {"full backup on the primary", SQLCMD_BACKUP, [](sql_settings&, upath_sql&) {},
       " " + kDeclare + " backup database @dbname to " + set + " with " + kBlocks},
      {"full backup on a secondary is copy-only", SQLCMD_BACKUP, [](sql_settings& o, upath_sql&) { o.primary = false; },
       " " + kDeclare + " backup database @dbname to " + set + " with copy_only, " + kBlocks},
      {"a quote in the name is doubled and counted", SQLCMD_BACKUP, [](sql_settings&, upath_sql&) {},
       " declare @dbname as nvarchar(12); set @dbname=N'O''Brien Ltd'; backup database @dbname to " + set +
           " with " + kBlocks,
       1, "f-1/O'Brien Ltd"},
      {"differential backup, never copy-only", SQLCMD_BACKUP, [](sql_settings& o, upath_sql&) { o.primary = false; },
       " " + kDeclare + " backup database @dbname to " + set + " with differential, " + kBlocks, 1, "d-2"},
      {"log backup, truncation disabled", SQLCMD_BACKUP,
       [](sql_settings& o, upath_sql&) {
         // Only 0 adds no_truncate; the next two rows show that 1 and 2 add nothing. The secondary
         // replica is set as well to show that copy_only belongs to full backups and does not
         // appear on a log backup.
         o.truncatelog_ts = 0;
         o.primary = false;
       },
       " " + kDeclare + " backup log @dbname to " + set + " with no_truncate, " + kBlocks, 1, "i-3"},
      {"log backup, truncation enabled", SQLCMD_BACKUP, [](sql_settings& o, upath_sql&) { o.truncatelog_ts = 1; },
       " " + kDeclare + " backup log @dbname to " + set + " with " + kBlocks, 1, "i-3"},
      {"log backup, truncation by default", SQLCMD_BACKUP, [](sql_settings& o, upath_sql&) { o.truncatelog_ts = 2; },
       " " + kDeclare + " backup log @dbname to " + set + " with " + kBlocks, 1, "i-3"},
      {"log backup, standby without the log tail keeps norecovery", SQLCMD_BACKUP,
       [](sql_settings& o, upath_sql& t) {
         // Without logtail the standby settings have no effect on a backup, and the norecovery
         // flag of the target decides the clause.
         o.recoveryoperation = "standby";
         o.standbyfilelocation = "C:\\Standby";
         t.set_norecovery(true);
       },
       " " + kDeclare + " backup log @dbname to " + set + " with norecovery, " + kBlocks, 1, "i-3"},
      {"tail-log backup into standby", SQLCMD_BACKUP,
       [](sql_settings& o, upath_sql& t) {
         // With logtail set, the standby clause takes the place of norecovery although the target
         // still asks for it. The location ends in a backslash here and none is added, while the
         // restore rows give D:\Standby without one and get it inserted.
         o.recoveryoperation = "standby";
         o.logtail = true;
         o.standbyfilelocation = "C:\\Standby\\";
         t.set_norecovery(true);
       },
       " " + kDeclare + " backup log @dbname to " + set + " with standby = N'C:\\Standby\\SQLDEMO_Sales', " + kBlocks,
       1, "i-3"},
      {"log backup, standby spelt in another case is no standby", SQLCMD_BACKUP,
       [](sql_settings& o, upath_sql&) {
         // The value is compared with case, so "Standby" does not count as standby even with
         // logtail set, and since norecovery is not set either, the WITH list holds the sizes
         // alone.
         o.recoveryoperation = "Standby";
         o.logtail = true;
       },
       " " + kDeclare + " backup log @dbname to " + set + " with " + kBlocks, 1, "i-3"},
      {"three devices in device order", SQLCMD_BACKUP, [](sql_settings&, upath_sql&) {},
       " " + kDeclare + " backup database @dbname to " + set + ", virtual_device=N'vd_1', virtual_device=N'vd_2' with " +
           kBlocks,
       3},
      {"block and transfer sizes from the settings", SQLCMD_BACKUP,
       [](sql_settings& o, upath_sql&) {
         o.block_size = 512;
         o.max_transfer_size = 65536;
       },
       " " + kDeclare + " backup database @dbname to " + set + " with blocksize=512, maxtransfersize=65536"},
      {"appended clauses follow the WITH list", SQLCMD_BACKUP,
       [](sql_settings& o, upath_sql&) {
         // An entry brings its own comma and is appended as written after one blank. That is why
         // the expected text has " , checksum" for the first entry and " ,buffercount=8" for the
         // second.
         o.appendclauses.push_back(", checksum");
         o.appendclauses.push_back(",buffercount=8");
         o.appendclauses.push_back(", stats");
       },
       " " + kDeclare + " backup database @dbname to " + set + " with " + kBlocks + " , checksum ,buffercount=8 , stats"},

      // ---- RESTORE
      {"full restore", SQLCMD_RESTORE, [](sql_settings&, upath_sql&) {},
       kDeclare + " restore database @dbname from " + set + " with " + kBlocks},
      {"differential restore, no recovery", SQLCMD_RESTORE, [](sql_settings&, upath_sql& t) { t.set_norecovery(true); },
       kDeclare + " restore database @dbname from " + set + " with " + kBlocks + ", norecovery", 1, "d-2"},
      {"known file paths give no move clauses without relocation", SQLCMD_RESTORE,
       [](sql_settings&, upath_sql& t) { relocate(t, "Elsewhere"); },
       kDeclare + " restore database @dbname from " + set + " with " + kBlocks},
      {"a new name moves every relocated file", SQLCMD_RESTORE,
       [](sql_settings& o, upath_sql& t) {
         // The new name goes into @dbname, and it also switches the MOVE clauses on: the row
         // before has new locations too but gets none, because nothing in its settings asks for a
         // relocation. The declared length is 9, for Sales_new.
         o.newdbname = "Sales_new";
         relocate(t, "Sales_new");
         t.file_groups[1].files[0].set_new_location("");  // no new location: no move clause
       },
       "declare @dbname as nvarchar(9); set @dbname=N'Sales_new'; restore database @dbname from " + set + " with " +
           kBlocks +
           ", move N'Sales' to N'C:\\Data\\Sales_new.mdf', move N'Sales_log' to N'C:\\Data\\Sales_new_log.ldf'"},
      {"move literals escape names and paths", SQLCMD_RESTORE,
       [](sql_settings& o, upath_sql& t) {
         // A new database location is enough to switch the MOVE clauses on, without a new name.
         // Only the first file has a new location, so it is the only one moved, and the quotes are
         // doubled in both the logical name and the path.
         o.dblocation = "C:\\Data";
         t.file_groups[0].files[0].logical_name = "Caf\xC3\xA9'1";
         t.file_groups[0].files[0].set_new_location("C:\\Data\\O'Brien.mdf");
       },
       kDeclare + " restore database @dbname from " + set + " with " + kBlocks +
           ", move N'Caf\xC3\xA9''1' to N'C:\\Data\\O''Brien.mdf'"},
      {"replace and the redirect list", SQLCMD_RESTORE,
       [](sql_settings& o, upath_sql& t) {
         // A redirect list is the third setting that lets MOVE clauses through. Replace comes
         // before them in the WITH list.
         o.use_sql_replace_option = true;
         o.redirect.push_back("SQLDEMO/Sales=C:\\Data");
         t.log_files[0].set_new_location(ustring(std::string(kData) + "Sales_log.ldf"));
       },
       kDeclare + " restore database @dbname from " + set + " with " + kBlocks +
           ", replace, move N'Sales_log' to N'C:\\Data\\Sales_log.ldf'"},
      {"point in time", SQLCMD_RESTORE,
       [](sql_settings& o, upath_sql& t) {
         // The stop time only applies because the key is a log backup. The norecovery flag stays
         // in the batch, which marks this as a step with more of the chain to follow.
         o.pitormark = "pointintime";
         o.pitormarkstr = "2026-12-01 10:00:00";
         t.set_norecovery(true);
       },
       kDeclare + " restore log @dbname from " + set + " with " + kBlocks +
           ", stopat = N'2026-12-01 10:00:00', norecovery",
       1, "i-3"},
      {"a mark on a full restore adds no stop option", SQLCMD_RESTORE,
       [](sql_settings& o, upath_sql&) {
         // The stop options belong to RESTORE LOG; with the full backup key f-1 the mark is
         // dropped without an error and the restore goes ahead.
         o.pitormark = "markname";
         o.pitormarkstr = "M1";
       },
       kDeclare + " restore database @dbname from " + set + " with " + kBlocks},
      {"a mark on a log restore, later options follow", SQLCMD_RESTORE,
       [](sql_settings& o, upath_sql& t) {
         // Sets three options at once to fix their order: the stop clause, then replace, then
         // norecovery. The mark name goes through the same quote doubling as the other literals.
         o.pitormark = "markname";
         o.pitormarkstr = "Price'Update";
         o.use_sql_replace_option = true;
         t.set_norecovery(true);
       },
       kDeclare + " restore log @dbname from " + set + " with " + kBlocks +
           ", stopatmark = N'Price''Update', replace, norecovery",
       1, "i-3"},
      {"before a mark found after a time", SQLCMD_RESTORE,
       [](sql_settings& o, upath_sql&) {
         // BeforeMark turns stopatmark into stopbeforemark, and the time is added to that same
         // clause with AFTER, with no comma between them.
         o.pitormark = "markname";
         o.pitormarkstr = "M1";
         o.recoverypoint = "BeforeMark";
         o.aftertime = "2026-12-01 09:00:00";
       },
       kDeclare + " restore log @dbname from " + set + " with " + kBlocks +
           ", stopbeforemark = N'M1' after N'2026-12-01 09:00:00'",
       1, "i-3"},
      {"file restore names the selected files", SQLCMD_RESTORE,
       [](sql_settings&, upath_sql& t) {
         // The FILE clauses stand between the database name and FROM, and name only files marked
         // as selected, by their logical names.
         t.file_restore = true;
         t.file_groups[1].files[0].selected = true;
       },
       kDeclare + " restore database @dbname FILE=N'Sales_Archive' from " + set + " with " + kBlocks},
      {"file restore of two files", SQLCMD_RESTORE,
       [](sql_settings&, upath_sql& t) {
         t.file_restore = true;
         t.file_groups[0].files[0].selected = true;
         t.file_groups[1].files[0].selected = true;
       },
       kDeclare + " restore database @dbname FILE=N'Sales', FILE=N'Sales_Archive' from " + set + " with " + kBlocks},
      {"file restore of a log backup has no FILE clauses", SQLCMD_RESTORE,
       [](sql_settings&, upath_sql& t) {
         t.file_restore = true;
         t.file_groups[1].files[0].selected = true;
       },
       kDeclare + " restore log @dbname from " + set + " with " + kBlocks, 1, "i-3"},
      {"standby named after the server", SQLCMD_RESTORE,
       [](sql_settings& o, upath_sql& t) {
         // On a restore, standby needs no logtail, unlike on a backup, and it replaces norecovery
         // here as well. The undo file is named server_database in the standby folder.
         o.recoveryoperation = "standby";
         o.standbyfilelocation = "D:\\Standby";
         t.set_norecovery(true);
       },
       kDeclare + " restore log @dbname from " + set + " with " + kBlocks +
           ", standby = N'D:\\Standby\\SQLDEMO_Sales'",
       1, "i-3"},
      {"standby named after the redirected target, files moved", SQLCMD_RESTORE,
       [](sql_settings& o, upath_sql& t) {
         // The undo file's name is the redirected target with its backslash and slash turned into
         // underscores, followed by the database name: OTHER\INST/Sales2 and Sales2 give
         // OTHER_INST_Sales2_Sales2. This is why Sales2 appears twice.
         o.recoveryoperation = "standby";
         o.standbyfilelocation = "D:\\Standby";
         o.target = "OTHER\\INST/Sales2";
         o.newdbname = "Sales2";
         relocate(t, "Sales2");
       },
       "declare @dbname as nvarchar(6); set @dbname=N'Sales2'; restore database @dbname from " + set +
           ", virtual_device=N'vd_1' with " + kBlocks +
           ", standby = N'D:\\Standby\\OTHER_INST_Sales2_Sales2', move N'Sales' to N'C:\\Data\\Sales2.mdf', move "
           "N'Sales_Archive' to N'C:\\Data\\Sales2_Archive.ndf', move N'Sales_log' to N'C:\\Data\\Sales2_log.ldf'",
       2},
      {"appended clauses after a restore", SQLCMD_RESTORE,
       [](sql_settings& o, upath_sql&) { o.appendclauses.push_back(", CONTINUE_AFTER_ERROR"); },
       kDeclare + " restore database @dbname from " + set + " with " + kBlocks + " , CONTINUE_AFTER_ERROR"},

      // ---- Log truncation and availability groups: nothing is appended after their end.
      {"log truncation", SQLCMD_LOG_TRUNCATE, [](sql_settings& o, upath_sql&) { o.appendclauses.push_back(", stats"); },
       kDeclare + " backup log @dbname with truncate_only;"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sql_settings o = defaults();
    // Splits at the first slash: "f-1/O'Brien Ltd" gives the key f-1 and the database O'Brien Ltd.
    // Without a slash the whole text is the key.
    const std::string key = row.key.substr(0, row.key.find('/'));
    const std::string db = row.key.find('/') == std::string::npos ? "Sales" : row.key.substr(row.key.find('/') + 1);
    upath_sql t = target(key, db);
    // Runs after the defaults and the target are in place and before prepare, so a row's changes
    // win over both.
    row.setup(o, t);
    const outcome got = prepare(row.type, o, t, row.devices);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.statement, row.statement);
    // A refusal is caught and reported as a failure of this row, so the rows after it still run.
    try {
      sim::parse_batch(got.statement);
    } catch (const sim::sql_failure& f) {
      ADD_FAILURE() << "the simulated server refuses the batch: " << f.what();
    }
  }
}

TEST(sqlcommand_statements, availability_group_batches_quote_both_names) {
  // QUOTENAME puts the names in brackets because ALTER takes identifiers and not variables, hence
  // the text built in @SQL and run with EXEC. A name of 128 characters grows to at most 258 this
  // way, so two names and the longest fixed text, 46 characters, make 562 and fit in
  // nvarchar(600).
  const std::string head =
      "declare @dbname as nvarchar(8);set @dbname=N'Ord''ers';declare @avname as nvarchar(7);set "
      "@avname=N'AGSALES';declare @SQL as nvarchar(600);set @SQL=";
  const struct {
    int type;
    const char* expression;
    const char* dynamic;
  } rows[] = {
      {SQLCMD_AG_ADD_DATABASE, "N'ALTER AVAILABILITY GROUP '+QUOTENAME(@avname)+N' ADD DATABASE '+QUOTENAME(@dbname)",
       "B4"},
      {SQLCMD_AG_REMOVE_DATABASE,
       "N'ALTER AVAILABILITY GROUP '+QUOTENAME(@avname)+N' REMOVE DATABASE '+QUOTENAME(@dbname)", "B5"},
      {SQLCMD_AG_JOIN_DATABASE,
       "N'ALTER DATABASE '+QUOTENAME(@dbname)+N' SET HADR AVAILABILITY GROUP = '+QUOTENAME(@avname)", "B6"},
      {SQLCMD_AG_LEAVE_DATABASE, "N'ALTER DATABASE '+QUOTENAME(@dbname)+N' SET HADR OFF'", "B7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    sql_settings o = defaults();
    // Must leave no trace: the exact comparison below fails if an appended clause gets into a
    // group batch.
    o.appendclauses.push_back(", checksum");
    const outcome got = prepare(row.type, o, target("", "Ord'ers"), 1, "AGSALES");
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.statement, head + row.expression + "; EXEC(@SQL)");
    const sim::batch b = sim::parse_batch(got.statement);
    EXPECT_EQ(b.id, row.dynamic);
    // The parser gives back the name with a single quote, which shows that the doubling is undone
    // when the literal is read and the server would see the real name.
    EXPECT_EQ(b.database, "Ord'ers");
    EXPECT_EQ(b.group, "AGSALES");
    EXPECT_FALSE(b.exec_null);
  }
  // A new name is the database the group gets.
  sql_settings o = defaults();
  o.newdbname = "Orders2";
  EXPECT_NE(prepare(SQLCMD_AG_JOIN_DATABASE, o, target("", "Orders"), 1, "AGSALES").statement.find("N'Orders2'"),
            std::string::npos);
}

TEST(sqlcommand_statements, the_recovery_batch_holds_the_name_in_its_variable) {
  const std::string got = sql_recovery_batch(ustring("Ord'ers")).to_std();
  EXPECT_EQ(got, "declare @dbname as nvarchar(8); set @dbname=N'Ord''ers'; restore database @dbname with recovery");
  const sim::batch b = sim::parse_batch(got);
  EXPECT_EQ(b.id, "B8");
  EXPECT_EQ(b.database, "Ord'ers");
  line_capture lines;
  // One character over the limit of 128. The refusal shows as an empty batch, so a caller has to
  // test for that before running it.
  EXPECT_TRUE(sql_recovery_batch(ustring(std::string(129, 'x').c_str())).isempty());
  EXPECT_TRUE(lines.contains("of the recovery command is empty or longer than 128 characters"));
}

// In standby the name stays in its variable and the undo file in its own literal: neither a quote
// nor a bracket ends them.
TEST(sqlcommand_statements, the_standby_batch_holds_the_name_in_its_variable_and_the_undo_file_in_its_literal) {
  // The bracket is not doubled, since the name stands in a string literal and not in a bracketed
  // identifier. The length 9 is the 8 characters of Ord'ers] plus the doubled quote.
  const std::string got = sql_standby_batch(ustring("Ord'ers]"), ustring("D:\\Stand'by]\\SQLDEMO_Ord'ers]")).to_std();
  EXPECT_EQ(got,
            "declare @dbname as nvarchar(9); set @dbname=N'Ord''ers]'; restore database @dbname with standby = "
            "N'D:\\Stand''by]\\SQLDEMO_Ord''ers]'");
  const sim::batch b = sim::parse_batch(got);
  EXPECT_EQ(b.id, "B8");
  EXPECT_EQ(b.database, "Ord'ers]");
  EXPECT_EQ(b.standby, "D:\\Stand'by]\\SQLDEMO_Ord'ers]");
  line_capture lines;
  EXPECT_TRUE(sql_standby_batch(ustring(""), ustring("D:\\x")).isempty());
  EXPECT_TRUE(lines.contains("of the standby command is empty or longer than 128 characters"));
}

TEST(sqlcommand_statements, batches_that_cannot_be_built_are_refused_with_a_reason) {
  // Serves as database name and as group name, as the 128 character limit holds for both.
  const std::string long_name(129, 'x');
  const struct {
    const char* name;
    int type;
    std::string db;
    std::string key;
    std::string group;
    int devices;
    std::string line;
  } rows[] = {
      {"unknown kind", 9, "Sales", "f-1", "", 1, "Unknown command type: 9!"},
      {"negative kind", -1, "Sales", "f-1", "", 1, "Unknown command type: -1!"},
      {"restore of an unknown key kind", SQLCMD_RESTORE, "Sales", "x-1", "", 1, "has the key kind 'x'"},
      {"backup without devices", SQLCMD_BACKUP, "Sales", "f-1", "", 0,
       "No virtual device set was given for the backup of database 'Sales'."},
      {"restore without devices", SQLCMD_RESTORE, "Sales", "f-1", "", 0,
       "No virtual device set was given for the restore of database 'Sales'."},
      {"a database name over 128 characters", SQLCMD_BACKUP, long_name, "f-1", "", 1,
       "is empty or longer than 128 characters"},
      {"a log truncation of a name over 128 characters", SQLCMD_LOG_TRUNCATE, long_name, "f-1", "", 1,
       "is empty or longer than 128 characters"},
      {"a group without a name", SQLCMD_AG_ADD_DATABASE, "Orders", "", "", 1,
       "Availability group and database should not be empty string."},
      {"a group name over 128 characters", SQLCMD_AG_REMOVE_DATABASE, "Orders", "", long_name, 1,
       "has a name longer than 128 characters"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    line_capture lines;
    sqlcommand command(true, "SQLDEMO", "", "", 15);
    stringlist none;
    // Everything but the row's own fault is valid, so the logged line must come from that fault.
    // The empty list is passed for 0 devices because devices() cannot return one.
    EXPECT_FALSE(command.prepare(row.type, defaults(), target(row.key, row.db),
                                 row.devices ? devices(row.devices) : none, ustring(row.group)));
    EXPECT_TRUE(command.steps().isempty());
    EXPECT_TRUE(lines.contains(row.line)) << ::testing::PrintToString(lines.lines());
  }
  // The kinds without a batch are known and add nothing.
  sqlcommand command(true, "SQLDEMO", "", "", 15);
  // These return true without adding a step, so a true result alone does not tell that there is
  // something to run. The kind 9 refused above lies just past SQLCMD_END.
  EXPECT_TRUE(command.prepare(SQLCMD_NONE, defaults(), target("f-1"), devices(1), ""));
  EXPECT_TRUE(command.prepare(SQLCMD_END, defaults(), target("f-1"), devices(1), ""));
  EXPECT_TRUE(command.steps().isempty());
}

TEST(sqlcommand_statements, a_restore_whose_redirected_target_is_refused_is_not_prepared) {
  // Without its redirect the restore would go onto the original database, and with replace
  // overwrite it.
  for (const char* redirect : {"a/b/c/d", "OTHER/a/b/f-1"}) {
    SCOPED_TRACE(redirect);
    sql_settings o = defaults();
    o.target = redirect;
    o.use_sql_replace_option = true;
    line_capture lines;
    sqlcommand command(true, "SQLDEMO", "", "", 15);
    // The same key and device list give a valid full restore elsewhere, so the redirected target
    // alone causes the refusal here.
    EXPECT_FALSE(command.prepare(SQLCMD_RESTORE, o, target("f-1"), devices(1), ""));
    EXPECT_TRUE(command.steps().isempty());
    EXPECT_TRUE(lines.contains("The redirected restore target '" + std::string(redirect) +
                               "' is not a SQL Server target (server/database); no T-SQL command was prepared."))
        << ::testing::PrintToString(lines.lines());
  }
}

TEST(sqlcommand_statements, appended_clauses_off_the_list_never_reach_a_batch) {
  // The entries break the rule in different ways: text after a valid option, an option off the
  // list, a value where none is taken, a missing number, no comma, or two blanks. buffercount must
  // have a number, while stats may stand alone but not with a bare equals sign.
  const char* refused[] = {
      "; DROP DATABASE master",
      ", checksum; DROP DATABASE master",
      ", checksum -- comment",
      ", checksum /* comment */",
      ", description = N'x'",
      ", stats='5'",
      ", buffercount=8; shutdown",
      ", buffercount",
      ", checksum=1",
      ", format",
      ", move 'Sales' to 'C:\\x.mdf'",
      "checksum",
      ",  checksum",
      ", stats=",
      "",
  };
  for (const char* clause : refused) {
    SCOPED_TRACE(clause);
    EXPECT_FALSE(sql_append_clause_allowed(clause));
    sql_settings o = defaults();
    // An allowed clause goes first to show that one refused entry stops the whole batch; the
    // statement is not issued with just the good part.
    o.appendclauses.push_back(", checksum");
    o.appendclauses.push_back(clause);
    line_capture lines;
    sqlcommand command(true, "SQLDEMO", "", "", 15);
    EXPECT_FALSE(command.prepare(SQLCMD_BACKUP, o, target("f-1"), devices(1), ""));
    EXPECT_FALSE(command.prepare(SQLCMD_RESTORE, o, target("f-1"), devices(1), ""));
    EXPECT_TRUE(command.steps().isempty());
    EXPECT_TRUE(lines.contains("The appended clause '" + std::string(clause) + "' is refused: "))
        << ::testing::PrintToString(lines.lines());
  }
  // The setting comes from local configuration only: a work order cannot set it.
  EXPECT_FALSE(workorder_flag_allowed("appendclauses"));
  // Covers the accepted spellings: the blank after the comma may be missing, upper case is
  // allowed, and stats works with and without a number.
  for (const char* clause : {", checksum", ",no_checksum", ", stats", ", stats=10", ", BUFFERCOUNT=64",
                             ", continue_after_error", ", stop_on_error"}) {
    EXPECT_TRUE(sql_append_clause_allowed(clause)) << clause;
  }
}

TEST(sqlcommand_statements, kind_names) {
  // The index is the kind's number. Kinds 6 and 7, joining and leaving a group on a secondary,
  // have batches but no name of their own, so they read "unknown", as do values outside the list
  // such as 9 and -1.
  const char* names[] = {"none",
                         "backup",
                         "restore",
                         "log truncate",
                         "add_db_to_availability_group",
                         "remove_db_from_availability_group",
                         "unknown",
                         "unknown",
                         "end",
                         "unknown"};
  for (int type = 0; type < 10; ++type) EXPECT_STREQ(sqlcommand_type_name(type), names[type]) << type;
  EXPECT_STREQ(sqlcommand_type_name(-1), "unknown");
}

}  // namespace
