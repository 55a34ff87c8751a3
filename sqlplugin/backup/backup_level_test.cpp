// The backup level of each database and its sub-work order: the decision table as rows (status,
// recovery model, master, promotion or skip, the incremental pass of a full backup), the counters
// and lists each row leaves, and the sub-work order's bytes.
#include <gtest/gtest.h>

#include <time.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "capture.h"
#include "sim/faults.h"
#include "sqlplugin/backup/backup_test_support.h"
#include "sqlplugin/sql/engine_stream_test_support.h"
#include "sqlplugin/tasks/target_marks.h"

namespace {

// Asks the backup driver for the level of one database at a time on a simulated server and checks
// the answer. choose() sends a target through create_snapup_wo and returns the key, the message
// and the merged sub-work order, while the lists and the forced flag stay in the fixture. Counters
// belong to the driver, so a test wanting fresh ones replaces assist; lists, options and server
// state outlive it and must be reset by hand. The derived fixture further down adds a stored chain
// and matching msdb history, so that levels other than full can be built.
class backup_level : public backup_test::estate_fixture {
 protected:
  // On a refusal built is false and order stays empty, but message is still set and key is
  // whatever the driver left in the target.
  struct outcome {
    bool built = false;
    std::string key;
    ctl_messagep message;
    std::string order;  // the sub-work order merged into its message
  };
  // One call for the target "SQLDEMO/<database>" (marked: its incremental pass).
  outcome choose(const char* database, bool marked = false) {
    // The path starts with two elements, instance and database. create_snapup_wo writes the level
    // key as the third, read back below as element2 because elements count from zero:
    // "SQLDEMO/Sales" becomes "SQLDEMO/Sales/f-0".
    upath_sql target(ustring(std::string("SQLDEMO/") + database), 2, ustring("/"), false);
    // The mark is the only difference between a plain entry and an incremental pass, so it has to
    // be on the target before the driver sees it.
    target_marks::set_incremental_pass(target, marked);
    // Works on a clone with its target list emptied, so the driver's own work order is left as it
    // was for the next call and the sub-work order names just the chosen target.
    workorder order(d().workorder_message()->element()->clone(true));
    order.clear_targetlist();
    outcome out;
    out.message = new ctl_message(static_cast<int32_t>(ctl_mtype::snapup));
    out.built = d().create_snapup_wo(order, out.message, target, no_full_log, refs_after_full, refs, skipped, 1);
    out.key = target.element2().to_std();
    // True only for a promotion: HumanResources moved from incremental to full sets it, master
    // does not, although both end up with the key f-0.
    forced = target.get_workflow_flag(5);
    if (out.built) out.order = order.merge_into_message(out.message->element())->write_to_string("\n", false).to_std();
    return out;
  }
  // Changes the estate's catalog, which outlives the driver. clear_history() brings only Sales
  // back ONLINE, so another database taken offline here would stay so for the rest of the test.
  void offline(const char* database) {
    estate->resolve_server("SQLDEMO").update_catalog(
        [&](sim::catalog& c) { c.find(database, false)->state_desc = "OFFLINE"; });
  }
  // Compares the database name alone, ignoring case; the instance and any key in the entry play no
  // part.
  bool in_no_full_log(const char* database) const {
    for (const upath_sql& t : no_full_log)
      if (t.element1().equals_nocase(ustring(database))) return true;
    return false;
  }

  upath_sql_list no_full_log;
  // A plain entry's references to stored backups go to refs, those of an incremental pass to
  // refs_after_full. skipped works both ways: a database already in it is refused, and a skip with
  // error adds one.
  stringlist refs_after_full, refs, skipped;
  bool forced = false;
};

struct level_row {
  const char* name;
  const char* brtype;
  const char* database;
  // Applied after the loop's defaults, so a row states only the options in which it differs.
  std::function<void(qksql_config_flags&)> flags;
  bool built;
  const char* key;
  bool forced_full;
  const char* message;  // a user-log line holds it
  // The two counters are separate: the OFFLINE database raises only skip_db_errors, a SIMPLE
  // database skipped with an error only this one.
  uint64_t cancelled_or_aborted;
  int32_t skip_db_errors;
  bool in_skipped;
  bool in_no_full_log;
};

TEST_F(backup_level, a_plain_entry_by_status_recovery_model_and_flags) {
  const auto none = [](qksql_config_flags&) {};
  const std::vector<level_row> rows = {
      {"master is always full", "incremental", "master", none, true, "f-0", false,
       "<7419>Forcing FULL backup on 'master' database because only complete backup can be performed", 0, 0, false,
       false},
      {"an OFFLINE database", "differential", "Sales", none, false, "", false,
       "<11942>Skipping database SQLDEMO/Sales, because it is OFFLINE. Status: 'OFFLINE'.", 0, 1, false, false},
      {"a log backup of a SIMPLE database", "incremental", "HumanResources", none, false, "", false,
       "<40418>Skipping database 'SQLDEMO/HumanResources' due to the following reason: Database "
       "'SQLDEMO/HumanResources' is in SIMPLE recovery model.",
       1, 0, true, false},
      {"a SIMPLE database skipped with a warning", "incremental", "HumanResources",
       [](qksql_config_flags& o) { o.skip_or_prom_sdm = "skip_with_warning"; }, false, "", false,
       "<40418>Skipping database 'SQLDEMO/HumanResources'", 0, 0, false, true},
      {"a SIMPLE database promoted without forcefull", "incremental", "HumanResources",
       [](qksql_config_flags& o) {
         // With forcefull off, the promotion can come only from skip_or_prom_sdm, which decides
         // for the recovery model. The next row is the reverse: forcefull promotes a missing full
         // backup while skip_or_prom_sdm still says skip_with_error.
         o.skip_or_prom_sdm = "promote_to_full";
         o.forcefull = false;
       },
       true, "f-0", true,
       "<7420>Forcing FULL backup for database 'SQLDEMO/HumanResources' due to the following reason: Database "
       "'SQLDEMO/HumanResources' is in SIMPLE recovery model.",
       0, 0, false, false},
      {"a differential of a SIMPLE database without a full backup is promoted", "differential", "HumanResources",
       none, true, "f-0", true, "<7420>Forcing FULL backup for database 'SQLDEMO/HumanResources' due to the following",
       0, 0, false, false},
      {"promote_to_full does not promote a missing full backup", "incremental", "Sales",
       [](qksql_config_flags& o) {
         // Sales has no full backup in the cleared history, a case that belongs to forcefull; with
         // that off the database is skipped with an error despite promote_to_full.
         o.skip_or_prom_sdm = "promote_to_full";
         o.forcefull = false;
       },
       false, "", false, "<40418>Skipping database 'SQLDEMO/Sales' due to the following reason:", 1, 0, true, false},
  };
  for (const level_row& r : rows) {
    SCOPED_TRACE(r.name);
    // Has to run before offline(), since it also sets Sales back to ONLINE.
    clear_history();
    // The row is recognised by its name, so renaming it in the table means changing this string
    // too; otherwise Sales stays ONLINE and the row tests something else.
    if (std::string(r.name) == "an OFFLINE database") offline("Sales");
    options.brtype = r.brtype;
    // The options are shared by the rows, so the defaults are set again before r.flags changes
    // them; otherwise one row's override would leak into the next.
    options.forcefull = true;
    options.skip_or_prom_sdm = "skip_with_error";
    r.flags(options);
    // A new driver starts its counters from zero, which lets each row state absolute counts.
    assist = new backup_test::driver(&table, &options, sup_test::work_order(ctl_mtype::snapup));
    no_full_log.clear();
    skipped.clear();
    line_capture log;
    const outcome o = choose(r.database);
    EXPECT_EQ(o.built, r.built);
    EXPECT_EQ(o.key, r.key);
    EXPECT_EQ(forced, r.forced_full);
    EXPECT_TRUE(log.contains(r.message));
    EXPECT_EQ(d().cancelled_or_aborted_targets_count(), r.cancelled_or_aborted);
    EXPECT_EQ(d().skip_db_error_count(), r.skip_db_errors);
    EXPECT_EQ(skipped.size() == 1 && skipped[0].equals(ustring(std::string("SQLDEMO/") + r.database)), r.in_skipped);
    EXPECT_EQ(in_no_full_log(r.database), r.in_no_full_log);
    // Holds for the refused rows as well: no row here builds on a stored backup.
    EXPECT_TRUE(d().full_view());
  }
}

TEST_F(backup_level, a_full_backup_asks_sql_server_nothing_and_its_sub_work_order_is_fixed) {
  offline("Sales");  // not asked: a full backup is made whatever the status
  // Starts the journal afresh, so that queries() below shows only what the level choice itself
  // asked.
  mark();
  const outcome o = choose("Sales");
  ASSERT_TRUE(o.built);
  EXPECT_EQ(o.key, "f-0");
  EXPECT_TRUE(queries().empty());
  EXPECT_TRUE(d().full_view());
  EXPECT_EQ(o.message->get_wid().image(true).to_std(), sup_test::kWorkOrder);
  // The engine reads the flags in this order; the target is the fully escaped image with its key.
  const std::string sections =
      "<agent_directives>\n"
      "<flag type=\"string\" value=\"true\" name=\"xmlunentitifyzelpaths\" />\n"
      "<flag type=\"string\" value=\"true\" name=\"from-stdin\" />\n"
      "<flag type=\"string\" value=\"0\" name=\"freezetimeout\" />\n"
      "<flag type=\"string\" value=\"none\" name=\"freezemethod\" />\n"
      "<flag type=\"string\" value=\"true\" name=\"hiddensnapup\" />\n"
      "<flag type=\"string\" value=\"false\" name=\"enable-filecache\" />\n"
      "</agent_directives>\n"
      "<targetlist>\n"
      "<path name=\"SQLDEMO/Sales/f-0\" />\n"
      "</targetlist>\n"
      "</snapup>\n";
  // Guards the subtraction below: the sizes are unsigned, and a shorter order would wrap to a huge
  // offset. Only the tail is compared, so what stands before the directives is left open.
  ASSERT_GE(o.order.size(), sections.size());
  EXPECT_EQ(o.order.substr(o.order.size() - sections.size()), sections);
}

TEST_F(backup_level, a_cumulative_partial_carries_the_creation_time_in_place_of_hiddensnapup) {
  // Being cumulative is not enough: until a creation time is set, the order still carries
  // hiddensnapup, as the first choice shows.
  d().set_cumulative(true);
  outcome o = choose("Sales");
  EXPECT_NE(o.order.find("hiddensnapup"), std::string::npos);  // the time has not come
  d().set_create_time(1765432100);
  o = choose("Inventory");
  EXPECT_EQ(o.order.find("hiddensnapup"), std::string::npos) << o.order;
  EXPECT_NE(o.order.find("<flag type=\"string\" value=\"none\" name=\"freezemethod\" />\n"
                         "<flag type=\"string\" value=\"partial\" name=\"backupstate\" />\n"
                         "<flag type=\"string\" value=\"1765432100\" name=\"backuptime\" />\n"
                         "<flag type=\"string\" value=\"false\" name=\"enable-filecache\" />\n"),
            std::string::npos)
      << o.order;
}

TEST_F(backup_level, a_skipped_or_cancelled_database_gets_no_backup) {
  // The entry is the full path, instance included. The level is still the fixture's "full", so the
  // exclusion wins even over a backup that needs no status check.
  skipped.push_back(ustring("SQLDEMO/Sales"));
  line_capture log;
  EXPECT_FALSE(choose("Sales").built);
  EXPECT_TRUE(log.contains("<7422>SQLDEMO/Sales excluded"));
  EXPECT_EQ(d().cancelled_or_aborted_targets_count(), 1u);

  RunStage::current().set_exit(EXIT_ABORT, "cancelled", false);
  EXPECT_FALSE(choose("Inventory").built);
  // The exit status is shared by the whole process and would cancel the tests that follow. The
  // check above is an EXPECT, so a failure there still reaches this reset.
  runstage::reset();
}

TEST_F(backup_level, the_log_backup_after_a_full_is_decided_before_the_full) {
  d().set_incremental_after_full(true);
  options.forceincremental = true;
  struct {
    const char* name;
    const char* database;
    const char* fault;
    bool restored_after_full;
    const char* message;
    int32_t skip_db_errors;
  } rows[] = {
      // The status cannot be read: the full is still made, its log backup is dropped and counted.
      {"no status", "Sales", "query template=Q06 -> fail", false,
       "<18499>Could not retrieve status and recovery model for database 'Sales'", 1},
      {"restored after its full backup", "Inventory", "", true,
       "<15762>Skipping incremental backup after full for SQLDEMO/Inventory database. Error: Last restore was "
       "performed after the last full backup.",
       1},
      {"master", "master", "", true,
       "<15761>Skipping incremental backup after full for 'master' database because only full backup can be performed "
       "on it.",
       0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    clear_history();
    if (r.restored_after_full) {
      // The full backup finishes at 1700000000 and the restore comes ten seconds later, so a log
      // backup would no longer continue from that full.
      history(r.database, 'D', 1, 1000, 1700000000);
      restored(r.database, 1700000010);
    }
    sim::faults::set(r.fault);
    assist = new backup_test::driver(&table, &options, sup_test::work_order(ctl_mtype::snapup));
    // The setting belongs to the driver, so the one just created needs it again.
    d().set_incremental_after_full(true);
    no_full_log.clear();
    line_capture log;
    const outcome full = choose(r.database);
    // Lifted before the second choice, so that the incremental pass is not refused merely because
    // the status query fails again.
    sim::faults::set("");
    EXPECT_TRUE(full.built);
    EXPECT_EQ(full.key, "f-0");
    EXPECT_TRUE(log.contains(r.message));
    EXPECT_EQ(d().skip_db_error_count(), r.skip_db_errors);
    EXPECT_TRUE(in_no_full_log(r.database));
    // Its incremental pass then makes nothing and says nothing.
    log.clear();
    // The full backup's entry in no_full_log already settles the pass, so the reason is not logged
    // twice. With an empty list the same pass over master does log <11940>, as the next test
    // shows.
    EXPECT_FALSE(choose(r.database, true).built);
    EXPECT_FALSE(log.contains("<11940>") || log.contains("<11941>"));
  }
}

// no_full_log starts empty here, so the pass finds its own reason, logs it and adds the database.
// Although forcefull is on, neither database is turned into a full, and neither counter moves.
TEST_F(backup_level, an_incremental_pass_is_never_promoted) {
  d().set_incremental_after_full(true);
  line_capture log;
  EXPECT_FALSE(choose("master", true).built);
  EXPECT_TRUE(log.contains("<11940>Excluding 'master' database because only full backup can be performed on it."));
  EXPECT_TRUE(in_no_full_log("master"));
  EXPECT_FALSE(choose("Sales", true).built);
  EXPECT_TRUE(log.contains("<11941>Skipping incremental backup after full for SQLDEMO/Sales database. Reason:"));
  EXPECT_TRUE(in_no_full_log("Sales"));
  // Each choose() overwrites forced, so this speaks for the Sales pass alone.
  EXPECT_FALSE(forced);
  EXPECT_EQ(d().skip_db_error_count(), 0);
  EXPECT_EQ(d().cancelled_or_aborted_targets_count(), 0u);
}

}  // namespace

namespace {

// The level choice over a stored chain: the engine stand-in's store holds a backup of Sales made
// yesterday with its metadata (f-0, i-1 and i-2 in two streams), and the simulated server's msdb
// agrees with it.
class backup_level_chain : public backup_level {
 protected:
  // The order matters: the base makes the estate and the driver, open() prepares the store, and
  // only then can seed() fill it. The driver holds a pointer to options, so it sees what open()
  // writes there.
  void SetUp() override {
    backup_level::SetUp();
    ::setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(site.open(dir() / "engine", options), "");
    // Only the stored backup's creation time moves with today's date; the chain's own times stay
    // fixed from 1700000000 on, in the metadata and in msdb alike.
    const time_t yesterday = time(nullptr) - 86400;
    struct tm fields {};
    gmtime_r(&yesterday, &fields);
    char ctime[32];
    strftime(ctime, sizeof ctime, "%Y-%m-%d %H:%M:%S", &fields);
    const std::string folder = dir() / "engine";
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before seed() reads it. The database's backup_lsn, 1500, equals that of its newest entry,
    // i-2.
    std::ofstream(folder + "/sqlmeta.xml")
        << "<sqlmetadata version=\"1.1\" threadpool_size=\"1\"><instance name=\"SQLDEMO\">"
           "<database name=\"Sales\" last_full_backup=\"1700000000\" backup_lsn=\"1500\">"
           "<backup_data name=\"f-0\" backup_lsn=\"1000\" backup_time=\"1700000000\"/>"
           "<backup_data name=\"i-1\" backup_lsn=\"1200\" backup_time=\"1700000050\"/>"
           "<backup_data name=\"i-2\" backup_lsn=\"1500\" backup_time=\"1700000100\" stream_mark=\"s\" "
           "num_vd_streams=\"2\"/>"
           "</database></instance></sqlmetadata>";
    // The view holds both databases, but the metadata attached to it describes only Sales. That
    // gap is what the Inventory test relies on.
    std::ofstream(folder + "/seed.xml")
        << "<seed><backup ref=\"p\" account=\"ACME/sql\" kind=\"partial\" hidden=\"true\" ctime=\"" << ctime
        << "\"><stream fullname=\"SQLDEMO/Sales/f-0\" size=\"10\" fill=\"1\"/>"
           "<stream fullname=\"SQLDEMO/Inventory/f-0\" size=\"10\" fill=\"2\"/></backup>"
           "<backup ref=\"v\" account=\"ACME/sql\" kind=\"view\" label=\"weekly\" ctime=\""
        << ctime
        << "\"><file ref=\"p\" fullname=\"SQLDEMO/Sales/f-0\"/><file ref=\"p\" fullname=\"SQLDEMO/Inventory/f-0\"/>"
           "<comment name=\"sqlmeta.xml\" file=\"sqlmeta.xml\"/></backup></seed>";
    ASSERT_EQ(site.seed(folder + "/seed.xml"), 0);
    // Each log backup starts at the LSN where the one before ended: 1000, then 1000 to 1200, then
    // 1200 to 1500. The recovery status also ends at 1500, so nothing lies between the store and
    // the server.
    history("Sales", 'D', 1, 1000, 1700000000);
    history("Sales", 'L', 1000, 1200, 1700000050);
    history("Sales", 'L', 1200, 1500, 1700000100);
    recovery_lsn(1500);
    history("Inventory", 'D', 1, 900, 1700000000);
  }
  // The label number the stored backup got: the references start with it.
  static std::string label_of(const std::string& reference) { return reference.substr(0, reference.find('|')); }

  backup_test::engine_driver_site site;
};

TEST_F(backup_level_chain, a_chained_backup_is_numbered_after_the_stored_ones_and_refers_to_them) {
  for (const char* level : {"incremental", "differential"}) {
    SCOPED_TRACE(level);
    options.brtype = level;
    // Both levels run on one driver and one list; without this the second round would find eight
    // references.
    refs.clear();
    line_capture log;
    const outcome o = choose("Sales");
    ASSERT_TRUE(o.built);
    // The number follows the highest stored one whatever the level: after i-2 come i-3 and d-3.
    EXPECT_EQ(o.key, std::string(level).substr(0, 1) + "-3");
    EXPECT_TRUE(log.contains("<40401>Only the LSN was verified, during log gap detection."));
    // Three stored backups give four references, because i-2 was written in two streams and is
    // named once per stream, as .s0 and .s1.
    ASSERT_EQ(refs.size(), 4);
    // The store assigns the label number when it is seeded, so the test takes it from the first
    // reference and expects the others to share it.
    const std::string label = label_of(refs[0].to_std());
    EXPECT_FALSE(label.empty());
    std::vector<std::string> got;
    for (const ustring& r : refs) got.push_back(r.to_std());
    EXPECT_EQ(got, (std::vector<std::string>{label + "|SQLDEMO/Sales/f-0", label + "|SQLDEMO/Sales/i-1",
                                             label + "|SQLDEMO/Sales/i-2.s0", label + "|SQLDEMO/Sales/i-2.s1"}));
    EXPECT_TRUE(refs_after_full.isempty());
    // Unlike a full or a refused backup, one that builds on stored backups clears this.
    EXPECT_FALSE(d().full_view());
    EXPECT_EQ(o.order.find("hiddensnapup") != std::string::npos, true);
    EXPECT_NE(o.order.find(std::string("<path name=\"SQLDEMO/Sales/") + o.key + "\" />"), std::string::npos);
  }
}

TEST_F(backup_level_chain, the_first_log_backup_of_a_database_the_stored_backup_lacks_is_number_one) {
  options.brtype = "incremental";
  // msdb knows a full backup of Inventory and the stored view holds its f-0, but the metadata has
  // no entry for it, so numbering starts at 1 and there is nothing to refer to.
  const outcome o = choose("Inventory");
  ASSERT_TRUE(o.built);
  EXPECT_EQ(o.key, "i-1");
  EXPECT_TRUE(refs.isempty());
}

TEST_F(backup_level_chain, the_incremental_pass_refers_to_the_chain_apart_and_an_unknown_level_is_refused) {
  d().set_incremental_after_full(true);
  // options.brtype is still "full"; the mark alone makes this an incremental, i-3.
  const outcome pass = choose("Sales", true);
  ASSERT_TRUE(pass.built);
  EXPECT_EQ(pass.key, "i-3");
  EXPECT_EQ(refs_after_full.size(), 4);
  EXPECT_TRUE(refs.isempty());

  assist = new backup_test::driver(&table, &options, sup_test::work_order(ctl_mtype::snapup));
  // Set after the driver was made and still effective, because the driver reads the level from the
  // shared options when it chooses.
  options.brtype = "weekly";
  line_capture log;
  EXPECT_FALSE(choose("Sales").built);
  EXPECT_TRUE(log.contains("<7421>Unknown backup type 'weekly'"));
  EXPECT_TRUE(d().full_view());
}

TEST_F(backup_level_chain, a_chain_that_no_longer_leads_to_the_database_is_promoted) {
  options.brtype = "incremental";
  // msdb now reaches LSN 1700 while the store ends at 1500. A log backup numbered i-3 would miss
  // that stretch, so with the fixture's forcefull on the level becomes full and no references are
  // kept.
  history("Sales", 'L', 1500, 1700, 1700000200);  // a log backup taken by another tool
  line_capture log;
  const outcome o = choose("Sales");
  ASSERT_TRUE(o.built);
  EXPECT_EQ(o.key, "f-0");
  EXPECT_TRUE(forced);
  EXPECT_TRUE(log.contains("<7420>Forcing FULL backup for database 'SQLDEMO/Sales' due to the following reason: A "
                           "log gap was identified or a full backup was not found."));
  EXPECT_TRUE(refs.isempty());
  EXPECT_TRUE(d().full_view());
}

}  // namespace
