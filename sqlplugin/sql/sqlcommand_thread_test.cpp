// The T-SQL command thread against the simulated server: a backup and a restore through three
// virtual devices served by the test (in place of the plug-in's transfer tasks), log truncation
// and availability-group batches end to end, and the thread's life cycle: step_issued, the step
// index after a failure, a connection that fails, a command with no steps and a cancelled run.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "sim/ag.h"
#include "sim/clock.h"
#include "sim/database.h"
#include "sim/device_test_support.h"  // the test side of the virtual devices
#include "sim/faults.h"
#include "sim/files.h"
#include "sim/verify.h"
#include "sim/workload.h"
#include "sqlplugin/sql/qksql_metadata.h"
#include "sqlplugin/sql/sql_test_support.h"
#include "sqlplugin/sql/sql_text.h"
#include "sqlplugin/sql/sql_text_test_support.h"
#include "sqlplugin/sql/sqlcommand.h"
#include "sqlplugin/sql/sqlconnect.h"

namespace {

using sql_test::s;

// gtest builds a new fixture object for each test, so a test may change options freely without
// putting it back.
class sqlcommand_thread : public sql_test::estate_test {
 protected:
  // The base class prepares first; primary is then set on top, so each test begins with commands
  // that act on a primary.
  void SetUp() override {
    estate_test::SetUp();
    options.primary = true;
  }
  // The environment variable and the run stage belong to the process, not to the fixture object,
  // so what one test sets would carry over into the next unless it is undone here.
  void TearDown() override {
    ::unsetenv("QKSQL_SIM_VDI_OPEN_TIMEOUT_MS");
    // One test drives the stage to RSTAGE_FINAL. Left there, step_issued in a later test would
    // answer -1 at once instead of waiting for its command.
    runstage::reset();
    estate_test::TearDown();
  }

  // The statements the server received since the mark, as "<batch id> <text>".
  std::vector<std::string> statements() { return journal("statement"); }

  // Runs a prepared command whose statement uses a device set of this name, serving every device
  // as the transfer tasks would; stores hold what each device carried.
  void run_with_devices(sqlcommand& command, const std::u16string& set_name, int count,
                        std::vector<std::string>* stores) {
    // The ASSERTs below leave only this helper, not the calling test, so after a failure here the
    // caller still goes on to its own checks.
    IClientVirtualDeviceSet2* set = nullptr;
    ASSERT_EQ(0, vdi_create_client_set(IID_IClientVirtualDeviceSet2, reinterpret_cast<void**>(&set)));
    VDConfig config{};
    config.deviceCount = static_cast<uint32_t>(count);
    // The set has to exist before the command starts, because the server opens it by name as soon
    // as the BACKUP or RESTORE statement runs.
    ASSERT_EQ(0, set->CreateEx(nullptr, set_name.c_str(), &config));
    command.start();
    // Index 0 means that the first statement is on its way. It cannot complete yet, since its
    // devices have not been served.
    EXPECT_EQ(command.step_issued(100000), 0);
    std::vector<std::thread> transfers;
    // Waits up to 30 seconds for the server to open the set. The devices can be opened only after
    // this has succeeded.
    if (set->GetConfiguration(30000, &config) == 0) {
      for (int id = 0; id < count; ++id) {
        IClientVirtualDevice* device = nullptr;
        // The first device bears the set's own name, the others a number: for a count of 3 they
        // are the set name, vd_1 and vd_2, which must agree with device_names. The number is a
        // single character, so this holds for ids up to 9.
        const std::u16string name = id == 0 ? set_name : u"vd_" + std::u16string(1, char16_t(u'0' + id));
        // After a failed open no more devices are tried, but the transfers already running are
        // still joined below.
        if (set->OpenDevice(name.c_str(), &device) != 0) {
          ADD_FAILURE() << "device " << id << " cannot be opened";
          break;
        }
        // Each thread has a device and a string of its own, so they need no lock. The vector must
        // already hold count strings, and it must not be resized while the threads run.
        transfers.emplace_back(serve_device, device, &(*stores)[static_cast<size_t>(id)]);
      }
    } else {
      ADD_FAILURE() << "the statement never opened the device set";
    }
    // The statement ends only when its devices have been served, so the transfers are joined
    // before the command. The set is closed last, when neither side uses it any more.
    for (auto& t : transfers) t.join();
    command.join();
    set->Close();
    set->Release();
  }

  // Handed to each prepare call. The tests change the new name, the recovery operation and the
  // stop point in it between commands, so a value stays in force until it is overwritten.
  sql_settings options;
};

// Builds the names that prepare puts into the statement, in the order in which run_with_devices
// opens them: ("SQLDEMO_Sales_1", 3) gives SQLDEMO_Sales_1, vd_1, vd_2.
stringlist device_names(const std::string& set, int count) {
  stringlist out;
  out.push_back(ustring(set));
  for (int id = 1; id < count; ++id) out.push_back(ustring("vd_" + std::to_string(id)));
  return out;
}

// The three stores filled by the backup feed the restore, and the copy is then compared with a
// snapshot of the original.
TEST_F(sqlcommand_thread, a_database_goes_out_through_three_devices_and_back_under_a_new_name) {
  make("default");
  const sim::instance demo = estate->resolve_server("SQLDEMO");
  // Nothing writes to Sales between this snapshot and the backup, so the restored copy has to
  // match it.
  sim::take_snapshot(demo, "Sales", dir() / "snap");
  mark();

  sqlcommand backup(true, "SQLDEMO", "", "", 15);
  ASSERT_TRUE(
      backup.prepare(SQLCMD_BACKUP, options, sql_test::sales_target("f-1"), device_names("SQLDEMO_Sales_1", 3), ""));
  EXPECT_EQ(s(backup.getname()), "sqlcommand backup(Sales)");
  std::vector<std::string> stores(3);
  run_with_devices(backup, u"SQLDEMO_Sales_1", 3, &stores);
  EXPECT_TRUE(backup.connected());
  EXPECT_TRUE(backup.succeeded());
  // The index moves past a step that succeeded, so a command with a single step ends at 1. A
  // failed step would leave it at 0.
  EXPECT_EQ(backup.current_step(), 1);
  for (const auto& store : stores) EXPECT_FALSE(store.empty());
  // The journal must hold exactly one statement since the mark, and its text must be the prepared
  // step unchanged.
  EXPECT_EQ(statements(), std::vector<std::string>{"B1 " + s(backup.steps()[0])});

  // Restored under a new name, its files moved next to the original's.
  options.newdbname = "Sales_copy";
  upath_sql target = sql_test::sales_target("f-1");
  // Sales is still present on the same server, so each of its three files needs a path of its own
  // for the copy.
  target.file_groups[0].files[0].set_new_location(ustring(sql_test::kDataFolder) + "Sales_copy.mdf");
  target.file_groups[1].files[0].set_new_location(ustring(sql_test::kDataFolder) + "Sales_copy_Archive.ndf");
  target.log_files[0].set_new_location(ustring(sql_test::kDataFolder) + "Sales_copy_log.ldf");
  mark();
  sqlcommand restore(true, "SQLDEMO", "", "", 15);
  ASSERT_TRUE(restore.prepare(SQLCMD_RESTORE, options, target, device_names("SQLDEMO_Sales_2", 3), ""));
  // The stores are reused as the backup left them: store 0 goes to the first device again, store 1
  // to vd_1 and store 2 to vd_2. The set itself is a new one, with a new name.
  run_with_devices(restore, u"SQLDEMO_Sales_2", 3, &stores);
  EXPECT_TRUE(restore.succeeded());
  EXPECT_EQ(statements(), std::vector<std::string>{"B2 " + s(restore.steps()[0])});
  sim::verify_options check;
  check.against = dir() / "snap";
  check.state = "ONLINE";
  // verify_database returns the differences it found, so an empty list is a match.
  EXPECT_EQ(sim::verify_database(demo, "Sales_copy", check), std::vector<std::string>{});
}

// A point in time after the last transaction of a log backup and before the backup began: the
// RESTORE LOG to it reaches the log's end without meeting the point, and SQL Server leaves the
// database restoring (nothing was logged between, so the database is as it stood at the point).
// With recovery asked, the command recovers it there; in standby it puts it in standby there with
// the undo file its restore named; with NORECOVERY it stays restoring, as it does when the server
// refuses the standby statement (the command failed with the server's words). Each backup's own set
// is read back by its device set.
TEST_F(sqlcommand_thread, a_stop_after_the_last_transaction_of_a_log_backup_ends_the_restore_there_as_asked) {
  make("default");
  const sim::instance demo = estate->resolve_server("SQLDEMO");
  std::vector<std::string> full(1), log(1);
  sqlcommand backup_full(true, "SQLDEMO", "", "", 15);
  ASSERT_TRUE(backup_full.prepare(SQLCMD_BACKUP, options, sql_test::sales_target("f-0"), device_names("SALES_F", 1), ""));
  run_with_devices(backup_full, u"SALES_F", 1, &full);
  ASSERT_TRUE(backup_full.succeeded());
  sim::workload_options w;
  // These transactions come after the full backup and before the snapshot, so only the log backup
  // carries them, and the snapshot's time falls between the last of them and the start of that
  // backup.
  w.txns = 3;
  sim::run_workload(demo, "Sales", w);
  const sim::snapshot_info at = sim::take_snapshot(demo, "Sales", dir() / "at_point");
  sqlcommand backup_log(true, "SQLDEMO", "", "", 15);
  // The options are the same as for the full backup; only the last element of the path differs.
  // f-0 gave a full backup and i-1 gives a log backup, which is_full and is_log confirm below.
  ASSERT_TRUE(backup_log.prepare(SQLCMD_BACKUP, options, sql_test::sales_target("i-1"), device_names("SALES_L", 1), ""));
  run_with_devices(backup_log, u"SALES_L", 1, &log);
  ASSERT_TRUE(backup_log.succeeded());

  sqlconnect connection(true, "SQLDEMO", "", "", 15);
  sql_backup_set full_set, log_set, none;
  ASSERT_TRUE(connection.get_backup_set(ustring("Sales"), ustring("SALES_F"), full_set));
  ASSERT_TRUE(connection.get_backup_set(ustring("Sales"), ustring("SALES_L"), log_set));
  // A device name that no backup used gives false and leaves the set unknown.
  EXPECT_FALSE(connection.get_backup_set(ustring("Sales"), ustring("SALES_NONE"), none));
  EXPECT_FALSE(none.known());
  EXPECT_TRUE(full_set.is_full());
  EXPECT_TRUE(log_set.is_log());
  EXPECT_EQ(restores_after({full_set}, log_set), chain_fit::fits);
  // The point lies between the log's last transaction and its start.
  EXPECT_LT(sim::unix_from_ticks(at.time), log_set.start);
  std::vector<sql_backup_set> logs;
  // The search runs from the end of the full backup and finds the one log backup taken since, with
  // the same LSN range that get_backup_set read.
  ASSERT_TRUE(connection.get_logs_begun_after(ustring("Sales"), full_set.finish, logs));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(s(logs[0].first_lsn) + ".." + s(logs[0].last_lsn), s(log_set.first_lsn) + ".." + s(log_set.last_lsn));
  EXPECT_EQ(logs[0].start, log_set.start);
  // The comparison is strict, so a search from the log backup's own start no longer finds it. The
  // earlier result has to be gone from logs too.
  ASSERT_TRUE(connection.get_logs_begun_after(ustring("Sales"), log_set.start, logs));
  EXPECT_TRUE(logs.empty());

  std::string point = sim::ticks_text(at.time);
  // Index 10 is the place between a ten-character date and the time. The option takes the point
  // with a T there, while verify_database gets the text as ticks_text wrote it.
  point[10] = 'T';
  // The same path is expected in the RESTORE LOG statement and in the standby batch after it, and
  // the file is looked for at the end.
  const std::string undo = std::string(sql_test::kDataFolder) + "SQLDEMO_Sales_standby";
  // Each round restores the same two stores into a database with a name of its own, so a round
  // does not depend on the state in which the one before it ended.
  for (const std::string asked : {"recovery", "norecovery", "standby", "standby, failing"}) {
    SCOPED_TRACE(asked);
    const bool norecovery = asked == "norecovery";
    // rfind with position 0 tests for a prefix, so "standby, failing" counts as standby as well;
    // failing then tells the two apart.
    const bool standby = asked.rfind("standby", 0) == 0;
    const bool failing = asked == "standby, failing";
    const std::string name = norecovery ? "Sales_restoring"
                             : standby  ? (failing ? "Sales_failing" : "Sales_standby")
                                        : "Sales_at";
    options.newdbname = name;
    options.recoveryoperation = standby ? "standby" : "recovery";
    options.standbyfilelocation = sql_test::kDataFolder;
    // The options still hold the stop point of the previous round. The full backup is restored
    // without one, so it is taken out first.
    options.pitormark = "none";
    options.pitormarkstr = "";
    upath_sql target = sql_test::sales_target("f-0");
    target.file_groups[0].files[0].set_new_location(ustring(sql_test::kDataFolder) + name + ".mdf");
    target.file_groups[1].files[0].set_new_location(ustring(sql_test::kDataFolder) + name + "_Archive.ndf");
    target.log_files[0].set_new_location(ustring(sql_test::kDataFolder) + name + "_log.ldf");
    // The full backup is always left restoring, whatever the round asks for, because SQL Server
    // applies a log backup only to a database that has not been recovered.
    target.set_norecovery(true);
    sqlcommand restore_full(true, "SQLDEMO", "", "", 15);
    ASSERT_TRUE(restore_full.prepare(SQLCMD_RESTORE, options, target, device_names("SALES_RF", 1), ""));
    run_with_devices(restore_full, u"SALES_RF", 1, &full);
    ASSERT_TRUE(restore_full.succeeded()) << s(restore_full.failure());

    options.pitormark = "pointintime";
    options.pitormarkstr = point;
    upath_sql log_target = sql_test::sales_target("i-1");
    // Only the norecovery round asks for the database to stay restoring. In the others the command
    // itself has to end the restore.
    log_target.set_norecovery(norecovery);
    // Set after the full restore, so that statements() gives only the log restore and the batch
    // that may follow it.
    mark();
    line_capture lines;
    // The server refuses the statement that would end the restore in standby.
    if (failing) sim::faults::set("statement verb=recovery db=Sales_failing -> fail code=3101");
    sqlcommand restore_log(true, "SQLDEMO", "", "", 15);
    ASSERT_TRUE(restore_log.prepare(SQLCMD_RESTORE, options, log_target, device_names("SALES_RL", 1), ""));
    run_with_devices(restore_log, u"SALES_RL", 1, &log);
    sim::faults::set("");
    EXPECT_EQ(restore_log.succeeded(), !failing) << s(restore_log.failure());
    const std::vector<std::string> sent = statements();
    sim::verify_options check;
    check.stop_at = sim::ticks_text(at.time);
    ASSERT_FALSE(sent.empty());
    // Both rounds leave the database restoring, but they differ in what was sent: norecovery sends
    // the restore alone, so 1 statement, while failing also sends the standby batch that the
    // server refuses, so 2.
    if (norecovery || failing) {
      EXPECT_EQ(sent.front(), "B2 " + s(restore_log.steps()[0]));
      EXPECT_EQ(sent.size(), failing ? 2u : 1u);
      check.state = "RESTORING";
      EXPECT_EQ(sim::verify_database(demo, name, check), std::vector<std::string>{});
      const std::string said = "RESTORE DATABASE WITH STANDBY after the point in time failed: Msg 3101,";
      // Only the beginning of the message is compared; the server's own words after the error
      // number are left open.
      if (failing) EXPECT_EQ(s(restore_log.failure()).rfind(said, 0), 0u) << s(restore_log.failure());
      continue;
    }
    ASSERT_EQ(sent.size(), 2u);
    if (standby) {
      // The restore statement already names the undo file, and the batch sent after it must use
      // that same file.
      EXPECT_NE(s(restore_log.steps()[0]).find(", standby = N'" + undo + "'"), std::string::npos);
      EXPECT_EQ(sent[1], "B8 " + s(sql_standby_batch(ustring(name), ustring(undo))));
    } else {
      EXPECT_EQ(sent[1], "B8 " + s(sql_recovery_batch(ustring(name))));
    }
    EXPECT_TRUE(lines.contains("lies after the last transaction of the log backup restored last: database '" + name +
                               (standby ? "' is put in standby" : "' is recovered") + " where that backup ends"))
        << ::testing::PrintToString(lines.lines());
    // Recovered or in standby, the database has to equal the snapshot taken at the point, although
    // the restore never met that point in the log.
    check.against = dir() / "at_point";
    check.state = standby ? "STANDBY" : "ONLINE";
    EXPECT_EQ(sim::verify_database(demo, name, check), std::vector<std::string>{});
    if (standby) {
      // undo is a path as the server sees it; native_path turns it into the one under which the
      // test can look for the file.
      EXPECT_TRUE(sim::exists(estate->native_path("SQLDEMO", undo)));
      continue;
    }
    // Recovered where the restored backups end, its log chain goes on from them: a log backup of it
    // is taken.
    options.pitormark = "none";
    options.pitormarkstr = "";
    std::vector<std::string> after(1);
    sqlcommand backup_after(true, "SQLDEMO", "", "", 15);
    ASSERT_TRUE(backup_after.prepare(SQLCMD_BACKUP, options, upath_sql(ustring("SQLDEMO/" + name + "/i-1"), 3,
                                                                       ustring("/"), false),
                                     device_names("SALES_AFTER", 1), ""));
    run_with_devices(backup_after, u"SALES_AFTER", 1, &after);
    EXPECT_TRUE(backup_after.succeeded()) << s(backup_after.failure());
  }
}

TEST_F(sqlcommand_thread, a_database_named_with_a_slash_and_its_prefix_both_restore_from_the_metadata) {
  // "a/b" beside "a": backed up, recorded, expanded from the stored document and restored over
  // changed databases, each byte for byte as it was.
  make("default");
  const sim::instance demo = estate->resolve_server("SQLDEMO");
  sim_test::make_database(demo, "a");
  sim::database_spec spec;
  spec.name = "a/b";
  // Only the database name contains the slash; its files are called ab and ab_log.
  spec.files.push_back({"ab", "ROWS", "PRIMARY", 1, ""});
  spec.files.push_back({"ab_log", "LOG", "", 1, ""});
  sim::database::create(demo, spec, sim::sim_clock(*estate).next());
  sim::workload_options work;
  work.txns = 6;
  const char* names[] = {"a", "a/b"};
  std::map<std::string, std::string> stores;
  qksql_metadata doc = qksql_metadata::create();
  // Numbers the snapshots before it is raised and the device sets after: "a" gets snap-0 and
  // SQLDEMO_set1, "a/b" gets snap-1 and SQLDEMO_set2. The restores go on with set3 and set4.
  int sets = 0;
  for (const char* name : names) {
    sim::run_workload(demo, name, work);
    sim::take_snapshot(demo, name, dir() / ("snap-" + std::to_string(sets)));
    // The path is split at slashes, so the name is escaped first. Otherwise "a/b" would fall into
    // two elements; element1 below must give it back whole and unescaped.
    upath_sql target(ustring("SQLDEMO/") + upath_sql::escape_database(name) + "/f-0", 3, ustring("/"), false);
    ASSERT_EQ(s(target.element1()), name);
    {
      sqlconnect files(true, "SQLDEMO", "", "", 15);
      // The file names are read into target before the backup, so that they are there when
      // update_target records it in the document.
      ASSERT_TRUE(files.get_database_data_names(target));
      ASSERT_TRUE(files.get_database_log_names(target));
    }
    const std::string set = "SQLDEMO_set" + std::to_string(++sets);
    sqlcommand backup(true, "SQLDEMO", "", "", 15);
    ASSERT_TRUE(backup.prepare(SQLCMD_BACKUP, options, target, device_names(set, 1), ""));
    std::vector<std::string> store(1);
    run_with_devices(backup, to_utf16(ustring(set)), 1, &store);
    ASSERT_TRUE(backup.succeeded());
    stores[name] = store[0];
    // The test serves the devices in place of the transfer tasks, so it has to enter the number of
    // bytes itself before the target is recorded.
    target.bytes_transferred = store[0].size();
    int32_t incomplete = 0;
    ustring when;
    ASSERT_TRUE(doc.update_target(options, false, target, incomplete, when, false));
  }
  // Both databases move on after their snapshots, so a restore that changed nothing would fail the
  // comparison at the end.
  for (const char* name : names) sim::run_workload(demo, name, work);

  // The restore reads the stored document back.
  qksql_metadata stored(xml_messagep(new xml_message(doc.image(), false, false)));
  upath_sql_list targets;
  stringlist selection, used;
  // Nothing is put into selection, and the expansion is expected to give both recorded databases.
  ASSERT_TRUE(stored.expand_targets(targets, selection, false, {}, used, options).ok());
  ASSERT_EQ(targets.size(), 2u);
  // The databases still exist and have changed since their backups, so the restore must be allowed
  // to overwrite them.
  options.use_sql_replace_option = true;
  for (const auto& target : targets) {
    SCOPED_TRACE(s(target.escaped_image_with_key(false)));
    const std::string set = "SQLDEMO_set" + std::to_string(++sets);
    sqlcommand restore(true, "SQLDEMO", "", "", 15);
    ASSERT_TRUE(restore.prepare(SQLCMD_RESTORE, options, target, device_names(set, 1), ""));
    // The store is looked up by the unescaped database name, so the order in which the document
    // returns the targets does not matter.
    std::vector<std::string> store = {stores.at(s(target.element1()))};
    run_with_devices(restore, to_utf16(ustring(set)), 1, &store);
    EXPECT_TRUE(restore.succeeded());
  }
  for (int i = 0; i < 2; ++i) {
    sim::verify_options check;
    check.against = dir() / ("snap-" + std::to_string(i));
    check.state = "ONLINE";
    EXPECT_EQ(sim::verify_database(demo, names[i], check), std::vector<std::string>{}) << names[i];
  }
}

TEST_F(sqlcommand_thread, the_group_batches_add_join_and_leave_through_the_helper) {
  // Shipping on the primary SQLNODE1: backed up, added to AGSALES, restored on SQLNODE2, joined
  // there, and taken out of the group again, each batch run to success by the command thread.
  make("ag");
  const sim::instance primary = estate->resolve_server("SQLNODE1");
  sim_test::make_database(primary, "Shipping");
  sim::workload_options work;
  work.txns = 8;
  sim::run_workload(primary, "Shipping", work);
  upath_sql target(ustring("SQLNODE1/Shipping/f-0"), 3, ustring("/"), false);
  sqlcommand backup(true, "SQLNODE1", "", "", 15);
  ASSERT_TRUE(backup.prepare(SQLCMD_BACKUP, options, target, device_names("SQLNODE1_Shipping", 1), ""));
  std::vector<std::string> store(1);
  run_with_devices(backup, u"SQLNODE1_Shipping", 1, &store);
  ASSERT_TRUE(backup.succeeded());

  mark();
  // These batches use no devices, so the command is started and joined directly. target is
  // captured by reference, so a run after set_norecovery sees the changed target. The step's text
  // is returned for comparison with the journal.
  auto run = [&](const char* server, int type) {
    sqlcommand command(true, server, "", "", 15);
    EXPECT_TRUE(command.prepare(type, options, target, stringlist(), "AGSALES"));
    command.start();
    command.join();
    EXPECT_TRUE(command.connected());
    EXPECT_TRUE(command.succeeded()) << sqlcommand_type_name(type);
    return s(command.steps()[0]);
  };
  const std::string add = run("SQLNODE1", SQLCMD_AG_ADD_DATABASE);
  EXPECT_TRUE(sim::find_ag(*estate, "AGSALES")->has_database("Shipping"));

  // A database can join the group on a secondary only while it is restoring, so this restore must
  // not recover it.
  target.set_norecovery(true);
  sqlcommand restore(true, "SQLNODE2", "", "", 15);
  ASSERT_TRUE(restore.prepare(SQLCMD_RESTORE, options, target, device_names("SQLNODE2_Shipping", 1), ""));
  run_with_devices(restore, u"SQLNODE2_Shipping", 1, &store);
  ASSERT_TRUE(restore.succeeded());
  const sim::instance secondary = estate->resolve_server("SQLNODE2");
  const std::string join = run("SQLNODE2", SQLCMD_AG_JOIN_DATABASE);
  EXPECT_TRUE(secondary.find_database("Shipping").ag_joined);
  const std::string leave = run("SQLNODE2", SQLCMD_AG_LEAVE_DATABASE);
  EXPECT_FALSE(secondary.find_database("Shipping").ag_joined);
  // Leaving the group does not recover the secondary's copy; it stays restoring.
  EXPECT_EQ(secondary.find_database("Shipping").state_desc, "RESTORING");

  std::vector<std::string> sent = statements();
  // The four are the add, the restore on SQLNODE2, the join and the leave. The restore at index 1
  // is counted but its text is not compared.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], "B4 " + add);
  EXPECT_EQ(sent[2], "B6 " + join);
  EXPECT_EQ(sent[3], "B7 " + leave);
}

TEST_F(sqlcommand_thread, a_backup_whose_devices_are_never_served_fails_its_step) {
  make("default");
  ::setenv("QKSQL_SIM_VDI_OPEN_TIMEOUT_MS", "200", 1);
  sqlcommand backup(true, "SQLDEMO", "", "", 15);
  // No device set called NOSET is ever created, so the server waits for it in vain until the short
  // time-out set above.
  ASSERT_TRUE(backup.prepare(SQLCMD_BACKUP, options, sql_test::sales_target("f-1"), device_names("NOSET", 1), ""));
  line_capture lines;
  backup.start();
  // step_issued tells that the statement was sent, not that it worked: it gives 0 here although
  // the step fails afterwards.
  EXPECT_EQ(backup.step_issued(100000), 0);
  backup.join();
  EXPECT_TRUE(backup.connected());
  EXPECT_FALSE(backup.succeeded());
  EXPECT_EQ(backup.current_step(), 0);
  EXPECT_TRUE(lines.contains("BACKUP DATABASE is terminating abnormally.")) << ::testing::PrintToString(lines.lines());
}

TEST_F(sqlcommand_thread, log_truncation_runs_where_the_server_still_has_it) {
  make("default");
  add_instance("V9", "9.00.1399.06", 1438);
  sim_test::make_database(estate->resolve_server("SQLDEMO\\V9"), "Legacy");
  mark();
  {
    sqlcommand truncate(true, "SQLDEMO\\V9", "", "", 15);
    ASSERT_TRUE(truncate.prepare(SQLCMD_LOG_TRUNCATE, options, upath_sql("SQLDEMO\\V9/Legacy", 3, "/", false),
                                 stringlist(), ""));
    truncate.start();
    // Unlike a backup waiting for its devices, nothing holds this step up, so it may be finished
    // before the wait looks. Any index from 0 upwards is accepted.
    EXPECT_GE(truncate.step_issued(100000), 0);
    truncate.join();
    EXPECT_TRUE(truncate.succeeded());
    EXPECT_EQ(truncate.current_step(), 1);
  }
  // The variable is declared as long as the name it holds: Legacy has 6 characters, hence
  // nvarchar(6).
  EXPECT_EQ(statements(),
            std::vector<std::string>{"B3 declare @dbname as nvarchar(6); set @dbname=N'Legacy'; backup log @dbname "
                                     "with truncate_only;"});

  // A later server refuses the option: the step fails and its index stays.
  line_capture lines;
  sqlcommand truncate(true, "SQLDEMO", "", "", 15);
  ASSERT_TRUE(truncate.prepare(SQLCMD_LOG_TRUNCATE, options, sql_test::sales_target(""), stringlist(), ""));
  truncate.start();
  truncate.join();
  EXPECT_FALSE(truncate.succeeded());
  EXPECT_EQ(truncate.current_step(), 0);
  EXPECT_TRUE(lines.contains("'TRUNCATE_ONLY' is not a recognized BACKUP option."))
      << ::testing::PrintToString(lines.lines());
}

TEST_F(sqlcommand_thread, steps_run_in_order_and_stop_at_the_first_that_fails) {
  make("ag");
  mark();
  const upath_sql orders("SQLNODE1/Orders", 3, "/", false);
  sqlcommand command(true, "SQLNODE1", "", "", 15);
  // Each prepare adds a step to the same command, so three calls give steps 0, 1 and 2.
  ASSERT_TRUE(command.prepare(SQLCMD_AG_REMOVE_DATABASE, options, orders, stringlist(), "AGSALES"));
  // Joining is for a secondary replica: on the primary this step fails.
  ASSERT_TRUE(command.prepare(SQLCMD_AG_JOIN_DATABASE, options, orders, stringlist(), "AGSALES"));
  ASSERT_TRUE(command.prepare(SQLCMD_AG_ADD_DATABASE, options, orders, stringlist(), "AGSALES"));
  // The name follows the step prepared last, even though that step is never reached in this run.
  EXPECT_EQ(s(command.getname()), "sqlcommand add_db_to_availability_group(Orders)");
  command.start();
  command.join();
  EXPECT_TRUE(command.connected());
  EXPECT_FALSE(command.succeeded());
  // The remove succeeds and moves the index from 0 to 1; the join fails and leaves it there. The
  // add at index 2 is never sent, so the journal holds two statements.
  EXPECT_EQ(command.current_step(), 1);
  const std::vector<std::string> sent = statements();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "B5 " + s(command.steps()[0]));
  EXPECT_EQ(sent[1], "B6 " + s(command.steps()[1]));
}

TEST_F(sqlcommand_thread, a_failed_connection_ends_the_wait_for_the_first_step) {
  make("default");
  sqlcommand command(true, "NOHOST", "", "", 1);
  ASSERT_TRUE(command.prepare(SQLCMD_LOG_TRUNCATE, options, sql_test::sales_target(""), stringlist(), ""));
  command.start();
  // Answers once the thread has ended, long before this time-out.
  EXPECT_EQ(command.step_issued(600000), -1);
  command.join();
  EXPECT_FALSE(command.connected());
  EXPECT_FALSE(command.succeeded());
  // No step was begun, which -1 tells apart from the 0 of a first step that failed.
  EXPECT_EQ(command.current_step(), -1);
}

TEST_F(sqlcommand_thread, the_wait_for_the_first_step_ends_at_its_time_out) {
  make("default");
  // The connection is held back for three seconds, so the wait below must give up while the thread
  // is still connecting.
  sim::faults::set("connect -> delay ms=3000");
  sqlcommand command(true, "SQLDEMO", "", "", 15);
  ASSERT_TRUE(command.prepare(SQLCMD_LOG_TRUNCATE, options, sql_test::sales_target(""), stringlist(), ""));
  command.start();
  // Still connecting: one slice, then the time-out.
  EXPECT_EQ(command.step_issued(0), -1);
  // Giving up the wait does not cancel the command: it goes on, connects and runs its step, as the
  // checks after the join show.
  command.join();
  EXPECT_TRUE(command.connected());
  EXPECT_EQ(command.current_step(), 0);  // the step ran later, and failed on this server
}

TEST_F(sqlcommand_thread, a_command_without_steps_never_runs) {
  line_capture lines;
  sqlcommand command(true, "SQLDEMO", "", "", 15);
  command.start();
  EXPECT_TRUE(lines.contains("There are no prepared sql command steps to execute!"));
  // With nothing to run, the answer has to come without using up the long time-out, and the join
  // below has to return as well.
  EXPECT_EQ(command.step_issued(600000), -1);
  command.join();
  EXPECT_FALSE(command.connected());
  EXPECT_EQ(command.current_step(), -1);
}

TEST_F(sqlcommand_thread, step_issued_waits_one_slice_for_a_command_not_started) {
  sqlcommand command(true, "SQLDEMO", "", "", 15);
  EXPECT_EQ(command.step_issued(0), -1);
  // A negative time-out behaves like 0: the wait ends and reports that no step was issued.
  EXPECT_EQ(command.step_issued(-1), -1);
}

TEST_F(sqlcommand_thread, a_finished_run_ends_the_wait_at_once) {
  // Moves the whole run to its final stage. step_issued then ends early even for a command that
  // was never started; TearDown sets the stage back.
  RunStage::current().set_exit(EXIT_ABORT, "test", false);
  ASSERT_EQ(runstage::stage(), RSTAGE_FINAL);
  sqlcommand command(true, "SQLDEMO", "", "", 15);
  EXPECT_EQ(command.step_issued(600000), -1);
}

TEST_F(sqlcommand_thread, a_ready_step_list_starts_at_once) {
  make("default");
  stringlist steps;
  steps.push_back("select 1");
  line_capture lines;
  // Given a list of steps, the constructor starts the thread itself, so there is no call to start
  // here.
  sqlcommand command(true, "SQLDEMO", "", "", 15, steps);
  // The type and the database in a command's name come from prepare. Without it the plain name
  // remains.
  EXPECT_EQ(s(command.getname()), "sqlcommand");
  command.join();
  EXPECT_TRUE(command.connected());
  // The simulated server does not know this statement, so the step fails after a good connection
  // and the index stays at 0.
  EXPECT_FALSE(command.succeeded());
  EXPECT_EQ(command.current_step(), 0);
  EXPECT_TRUE(lines.contains("statement not recognised")) << ::testing::PrintToString(lines.lines());
}

}  // namespace
