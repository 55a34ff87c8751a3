// Availability groups over the estate: a database added on the primary and joined on two
// secondaries, commits redone on connected secondaries, a lagging secondary catching up, the
// shared log-backup chain, fail-over, leaving the group, the refusals of the group batches, the
// admin tool's group verbs, and the services of an instance.
#include "ag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "abi_support.h"
#include "chain.h"
#include "device_test_support.h"
#include "database.h"
#include "estate.h"
#include "executor.h"
#include "faults.h"
#include "lsn.h"
#include "msdb.h"
#include "sample.h"
#include "services.h"
#include "session.h"
#include "sessions.h"
#include "sim_error.h"
#include "sim_test_support.h"
#include "tsql.h"
#include "vdi/vdi.h"
#include "verify.h"
#include "workload.h"

namespace sim {
namespace {

constexpr const char* kOptions = " with blocksize=65536, maxtransfersize=65536";

std::string declare(const std::string& db) {
  return "declare @dbname as nvarchar(" + std::to_string(db.size()) + "); set @dbname=N'" + db + "';";
}

std::string ag_batch(const std::string& db, const std::string& group, const std::string& expr) {
  return "declare @dbname as nvarchar(" + std::to_string(db.size()) + ");set @dbname=N'" + db +
         "';declare @avname as nvarchar(" + std::to_string(group.size()) + ");set @avname=N'" + group +
         "';declare @SQL as nvarchar(200);set @SQL=" + expr + "; EXEC(@SQL)";
}
std::string add_db(const std::string& db, const std::string& group) {
  return ag_batch(db, group, "N'ALTER AVAILABILITY GROUP '+QUOTENAME(@avname)+N' ADD DATABASE '+QUOTENAME(@dbname)");
}
std::string remove_db(const std::string& db, const std::string& group) {
  return ag_batch(db, group, "N'ALTER AVAILABILITY GROUP '+QUOTENAME(@avname)+N' REMOVE DATABASE '+QUOTENAME(@dbname)");
}
std::string join_db(const std::string& db, const std::string& group) {
  return ag_batch(db, group,
                  "N'ALTER DATABASE '+QUOTENAME(@dbname)+N' SET HADR AVAILABILITY GROUP = '+QUOTENAME(@avname)");
}
std::string leave_db(const std::string& db, const std::string& group) {
  return ag_batch(db, group, "N'ALTER DATABASE '+QUOTENAME(@dbname)+N' SET HADR OFF'");
}

// "Msg N" of the first failure line, or "ok".
std::string outcome(const execute_result& r) {
  if (r.ok) return "ok";
  for (const auto& m : r.messages) {
    if (m.rfind("Msg ", 0) == 0) return m.substr(0, m.find(','));
  }
  return "failed";
}

class ag_test : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_test::init_estate_copy({dir_.path(), "ag", ""});
    ::setenv("QKSQL_SIM_ROOT", dir_.path().c_str(), 1);
    e_ = std::make_unique<estate>(dir_.path());
  }
  void TearDown() override {
    faults::set("");
    ::unsetenv("QKSQL_SIM_ROOT");
  }
  instance at(const std::string& server) const { return e_->resolve_server(server); }

  // Runs a batch on an instance as the product's T-SQL thread does.
  execute_result run(const std::string& server, const std::string& tsql) {
    return run_batch(at(server), "tester", parse_batch(tsql));
  }
  // Runs a BACKUP or RESTORE batch on its own thread while this one serves its single device.
  execute_result run_with_device(const std::string& server, const std::string& tsql, std::string* store) {
    batch b = parse_batch(tsql);
    IClientVirtualDeviceSet2* set = nullptr;
    EXPECT_EQ(0, vdi_create_client_set(IID_IClientVirtualDeviceSet2, reinterpret_cast<void**>(&set)));
    VDConfig config{};
    config.deviceCount = 1;
    const std::u16string name = abi::to_utf16(b.devices[0]);
    EXPECT_EQ(0, set->CreateEx(nullptr, name.c_str(), &config));
    execute_result r;
    instance inst = at(server);
    std::atomic<bool> done{false};
    std::thread statement([&] {
      r = run_batch(inst, "tester", b);
      done = true;
    });
    std::thread device;
    // A statement refused before it opens the set never configures it.
    while (!done) {
      if (set->GetConfiguration(50, &config) != 0) continue;
      IClientVirtualDevice* dev = nullptr;
      EXPECT_EQ(0, set->OpenDevice(name.c_str(), &dev));
      device = std::thread(serve_device, dev, store);
      break;
    }
    statement.join();
    if (device.joinable()) device.join();
    set->Close();
    set->Release();
    return r;
  }
  std::string backup(const std::string& server, const std::string& db, const std::string& verb,
                     const std::string& options = "", const std::string& expect = "ok") {
    std::string store;
    const std::string set = "AGSET" + std::to_string(++sets_);
    execute_result r = run_with_device(
        server, " " + declare(db) + " backup " + verb + " @dbname to virtual_device=N'" + set + "'" + kOptions + options,
        &store);
    EXPECT_EQ(outcome(r), expect) << server << " backup " << verb << ": " << (r.messages.empty() ? "" : r.messages[0]);
    return store;
  }
  void restore(const std::string& server, const std::string& db, const std::string& verb, std::string store,
               const std::string& expect = "ok") {
    const std::string set = "AGSET" + std::to_string(++sets_);
    execute_result r = run_with_device(
        server,
        declare(db) + " restore " + verb + " @dbname from virtual_device=N'" + set + "'" + kOptions + ", norecovery",
        &store);
    EXPECT_EQ(outcome(r), expect) << server << " restore " << verb << ": " << (r.messages.empty() ? "" : r.messages[0]);
  }
  void work(const std::string& server, const std::string& db, uint32_t txns) {
    workload_options o;
    o.txns = txns;
    run_workload(at(server), db, o);
  }
  db_state state(const std::string& server, const std::string& db) {
    instance inst = at(server);
    database d(inst, inst.find_database(db), database::access::shared);
    return d.state();
  }
  // Each replica's copy is byte for byte the primary's, and sound by itself.
  void expect_copies_of(const std::string& primary, const std::string& db, const std::vector<std::string>& others) {
    const std::string snap = dir_ / ("snap" + std::to_string(++sets_));
    take_snapshot(at(primary), db, snap);
    EXPECT_EQ(verify_database(at(primary), db, {}), std::vector<std::string>{});
    for (const auto& s : others) {
      verify_options o;
      o.against = snap;
      o.state = "ONLINE";
      EXPECT_EQ(verify_database(at(s), db, o), std::vector<std::string>{}) << s;
      EXPECT_EQ(state(s, db).last_lsn, state(primary, db).last_lsn) << s;
    }
  }
  ag_conf group(const std::string& name) { return *find_ag(*e_, name); }
  // The product's group queries, asked on a server: is the database joined on a replica (Q04),
  // does any group hold it (Q03)?
  bool joined_by_query(const std::string& on, const std::string& replica, const std::string& group,
                       const std::string& db) {
    smo_session s(12);
    s.connect(on, "", "", 15, "test");
    return s.execute_with_bool(
        "SELECT count (*) FROM sys.dm_hadr_database_replica_cluster_states AS db JOIN sys.availability_replicas AS ar "
        "ON db.replica_id = ar.replica_id and ar.replica_server_name = N'" +
        replica + "' JOIN sys.availability_groups AS ag ON ar.group_id = ag.group_id and ag.name = N'" + group +
        "' where db.database_name = N'" + db + "' and db.is_database_joined = 1");
  }
  bool in_a_group_by_query(const std::string& on, const std::string& db) {
    smo_session s(12);
    s.connect(on, "", "", 15, "test");
    return s.execute_with_bool(
        "SELECT count(*) FROM sys.dm_hadr_database_replica_cluster_states as db where db.database_name = N'" + db +
        "' ");
  }
  bool joined(const std::string& server, const std::string& db) {
    auto cat = at(server).read_catalog();
    const database_row* r = cat->find(db, false);
    return r && r->ag_joined;
  }
  // Three replicas (SQLNODE1 primary, SQLNODE2, SQLDEMO) and database Shipping with a full
  // backup on the primary, added to group AGTEST there.
  std::string make_group_with_shipping() {
    ag_create_spec s;
    s.name = "AGTEST";
    s.listener = "AGTESTL";
    s.replicas = {"SQLNODE1", "SQLNODE2", "SQLDEMO"};
    create_ag(*e_, s);
    sim_test::make_database(at("SQLNODE1"), "Shipping");
    work("SQLNODE1", "Shipping", 20);
    std::string full = backup("SQLNODE1", "Shipping", "database");
    EXPECT_EQ(outcome(run("SQLNODE1", add_db("Shipping", "AGTEST"))), "ok");
    return full;
  }
  // Restores the primary's full backup on both secondaries and joins them.
  void join_secondaries(const std::string& full) {
    for (const char* s : {"SQLNODE2", "SQLDEMO"}) {
      restore(s, "Shipping", "database", full);
      EXPECT_EQ(outcome(run(s, join_db("Shipping", "AGTEST"))), "ok") << s;
    }
  }

  sim_test::temp_dir dir_;
  std::unique_ptr<estate> e_;
  std::atomic<int> sets_{0};
};

TEST_F(ag_test, a_database_added_on_the_primary_joins_two_secondaries_with_identical_pages) {
  std::string full = make_group_with_shipping();
  EXPECT_TRUE(group("AGTEST").has_database("Shipping"));
  EXPECT_TRUE(joined("SQLNODE1", "Shipping"));
  // Before the join the secondaries have no copy.
  EXPECT_FALSE(joined("SQLNODE2", "Shipping"));
  EXPECT_TRUE(in_a_group_by_query("SQLNODE1", "Shipping"));
  EXPECT_TRUE(joined_by_query("SQLNODE1", "SQLNODE1", "AGTEST", "Shipping"));
  EXPECT_FALSE(joined_by_query("SQLNODE1", "SQLNODE2", "AGTEST", "Shipping"));
  restore("SQLNODE2", "Shipping", "database", full);
  restore("SQLDEMO", "Shipping", "database", full);
  EXPECT_FALSE(joined("SQLNODE2", "Shipping"));
  // SQLNODE2 joins after more work: it catches up from the primary's log, which still holds it.
  work("SQLNODE1", "Shipping", 15);
  EXPECT_EQ(outcome(run("SQLNODE2", join_db("Shipping", "AGTEST"))), "ok");
  // SQLDEMO restores a log backup first (which truncates the primary's log): the join continues
  // from its redo point.
  std::string log = backup("SQLNODE1", "Shipping", "log");
  restore("SQLDEMO", "Shipping", "log", log);
  work("SQLNODE1", "Shipping", 5);
  EXPECT_EQ(outcome(run("SQLDEMO", join_db("Shipping", "AGTEST"))), "ok");
  for (const char* s : {"SQLNODE2", "SQLDEMO"}) EXPECT_TRUE(joined_by_query("SQLNODE1", s, "AGTEST", "Shipping")) << s;
  expect_copies_of("SQLNODE1", "Shipping", {"SQLNODE2", "SQLDEMO"});
  // From now on commits on the primary reach both at once.
  work("SQLNODE1", "Shipping", 12);
  expect_copies_of("SQLNODE1", "Shipping", {"SQLNODE2", "SQLDEMO"});
  EXPECT_EQ(state("SQLDEMO", "Shipping").txn_digest, state("SQLNODE1", "Shipping").txn_digest);
  // Secondaries are read-only copies: work goes to the primary.
  try {
    work("SQLNODE2", "Shipping", 1);
    ADD_FAILURE() << "a workload ran on a secondary";
  } catch (const sim_error& x) {
    EXPECT_NE(std::string(x.what()).find("workloads run on the primary SQLNODE1"), std::string::npos) << x.what();
  }
}

TEST_F(ag_test, a_log_backup_on_a_secondary_advances_the_shared_chain) {
  join_secondaries(make_group_with_shipping());
  work("SQLNODE1", "Shipping", 10);
  backup("SQLNODE1", "Shipping", "log");
  work("SQLNODE1", "Shipping", 10);
  backup("SQLNODE2", "Shipping", "log");
  const uint64_t after = state("SQLNODE2", "Shipping").last_log_backup_lsn;
  for (const char* s : {"SQLNODE1", "SQLNODE2", "SQLDEMO"}) {
    EXPECT_EQ(state(s, "Shipping").last_log_backup_lsn, after) << s;
  }
  work("SQLNODE1", "Shipping", 10);
  backup("SQLDEMO", "Shipping", "log");
  // The msdb rows stay where each backup ran; together they form one unbroken chain.
  auto logs_of = [&](const std::string& server) {
    tsv_table t = msdb(at(server)).read("backupset");
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < t.rows.size(); ++i) {
      if (t.at(i, "database_name") == "Shipping" && t.at(i, "type") == "L")
        out.emplace_back(t.at(i, "first_lsn"), t.at(i, "last_lsn"));
    }
    return out;
  };
  auto n1 = logs_of("SQLNODE1"), n2 = logs_of("SQLNODE2"), demo = logs_of("SQLDEMO");
  ASSERT_EQ(n1.size(), 1u);
  ASSERT_EQ(n2.size(), 1u);
  ASSERT_EQ(demo.size(), 1u);
  EXPECT_EQ(n2[0].first, n1[0].second);
  EXPECT_EQ(demo[0].first, n2[0].second);
  EXPECT_EQ(std::to_string(state("SQLNODE1", "Shipping").last_log_backup_lsn), demo[0].second);
  // The chain check reads them from every replica, whichever one it is asked on.
  for (const char* s : {"SQLNODE1", "SQLDEMO"}) {
    chain_report c = check_chain(at(s), "Shipping");
    EXPECT_TRUE(c.breaks.empty()) << c.breaks[0];
    ASSERT_EQ(c.lines.size(), 4u) << s;
    EXPECT_EQ(c.lines[1].rfind("SQLNODE1 backup_set_id", 0), 0u) << c.lines[1];
    EXPECT_EQ(c.lines[2].rfind("SQLNODE2 backup_set_id", 0), 0u) << c.lines[2];
  }
  // Only copy-only fulls and log backups on a secondary.
  backup("SQLNODE2", "Shipping", "database", "", "Msg 59032");
  backup("SQLNODE2", "Shipping", "database", ", differential", "Msg 59033");
  backup("SQLNODE2", "Shipping", "database", ", copy_only");
  expect_copies_of("SQLNODE1", "Shipping", {"SQLNODE2", "SQLDEMO"});
}

TEST_F(ag_test, a_disconnected_secondary_lags_and_catches_up_on_reconnect) {
  join_secondaries(make_group_with_shipping());
  set_replica_connected(*e_, "AGTEST", "SQLDEMO", false);
  const uint64_t lagging = state("SQLDEMO", "Shipping").last_lsn;
  const db_state lag = state("SQLDEMO", "Shipping");
  const uint64_t lag_next = lsn_at(lag.start_vlf, lag.next_offset);
  work("SQLNODE1", "Shipping", 20);
  EXPECT_EQ(state("SQLDEMO", "Shipping").last_lsn, lagging);
  EXPECT_EQ(state("SQLNODE2", "Shipping").last_lsn, state("SQLNODE1", "Shipping").last_lsn);
  // A backup on the disconnected secondary is refused; log backups elsewhere keep what it needs.
  backup("SQLDEMO", "Shipping", "log", "", "Msg 59039");
  backup("SQLNODE2", "Shipping", "log");
  work("SQLNODE1", "Shipping", 5);
  backup("SQLNODE1", "Shipping", "log");
  EXPECT_LE(state("SQLNODE1", "Shipping").active_lsn, lag_next);
  EXPECT_LE(state("SQLNODE2", "Shipping").active_lsn, lag_next);
  set_replica_connected(*e_, "AGTEST", "SQLDEMO", true);
  expect_copies_of("SQLNODE1", "Shipping", {"SQLNODE2", "SQLDEMO"});
  EXPECT_EQ(state("SQLDEMO", "Shipping").last_log_backup_lsn, state("SQLNODE1", "Shipping").last_log_backup_lsn);
  // Caught up, the next log backup truncates every copy again.
  work("SQLNODE1", "Shipping", 5);
  backup("SQLNODE1", "Shipping", "log");
  EXPECT_GT(state("SQLDEMO", "Shipping").active_lsn, lagging);
  EXPECT_EQ(state("SQLDEMO", "Shipping").active_lsn, state("SQLNODE1", "Shipping").active_lsn);
}

TEST_F(ag_test, work_on_the_primary_and_log_backups_on_a_secondary_run_together) {
  join_secondaries(make_group_with_shipping());
  std::thread writer([&] {
    for (int i = 0; i < 8; ++i) work("SQLNODE1", "Shipping", 5);
  });
  std::thread backups([&] {
    for (int i = 0; i < 4; ++i) backup(i % 2 ? "SQLNODE2" : "SQLDEMO", "Shipping", "log");
  });
  writer.join();
  backups.join();
  backup("SQLNODE2", "Shipping", "log");
  expect_copies_of("SQLNODE1", "Shipping", {"SQLNODE2", "SQLDEMO"});
  // The log backups of both secondaries form one chain.
  std::vector<std::pair<uint64_t, uint64_t>> logs;
  for (const char* s : {"SQLNODE1", "SQLNODE2", "SQLDEMO"}) {
    tsv_table t = msdb(at(s)).read("backupset");
    for (size_t i = 0; i < t.rows.size(); ++i) {
      if (t.at(i, "database_name") == "Shipping" && t.at(i, "type") == "L")
        logs.emplace_back(to_uint(t.at(i, "first_lsn"), "first_lsn"), to_uint(t.at(i, "last_lsn"), "last_lsn"));
    }
  }
  std::sort(logs.begin(), logs.end());
  ASSERT_EQ(logs.size(), 5u);
  for (size_t i = 1; i < logs.size(); ++i) EXPECT_EQ(logs[i].first, logs[i - 1].second) << i;
  chain_report c = check_chain(at("SQLNODE1"), "Shipping");
  EXPECT_TRUE(c.breaks.empty()) << c.breaks[0];
}

TEST_F(ag_test, a_log_backup_with_nothing_new_since_another_replica_s_is_taken) {
  // What the test above meets when its writer finishes first: the backups that follow have
  // nothing new to take, and must still succeed and keep the chain whole.
  join_secondaries(make_group_with_shipping());
  work("SQLNODE1", "Shipping", 5);
  backup("SQLDEMO", "Shipping", "log");
  backup("SQLNODE2", "Shipping", "log");
  backup("SQLNODE1", "Shipping", "log");
  work("SQLNODE1", "Shipping", 3);
  backup("SQLNODE2", "Shipping", "log");
  chain_report c = check_chain(at("SQLNODE1"), "Shipping");
  EXPECT_TRUE(c.breaks.empty()) << c.breaks[0];
  ASSERT_EQ(c.lines.size(), 5u);
  expect_copies_of("SQLNODE1", "Shipping", {"SQLNODE2", "SQLDEMO"});
}

TEST_F(ag_test, fail_over_swaps_roles_and_the_new_primary_ships) {
  join_secondaries(make_group_with_shipping());
  EXPECT_THROW(fail_over(*e_, "AGTEST", "SQLNODE1"), sim_error);  // already the primary
  set_replica_connected(*e_, "AGTEST", "SQLNODE2", false);
  EXPECT_THROW(fail_over(*e_, "AGTEST", "SQLNODE2"), sim_error);
  EXPECT_THROW(set_replica_connected(*e_, "AGTEST", "SQLNODE1", false), sim_error);
  set_replica_connected(*e_, "AGTEST", "SQLNODE2", true);
  fail_over(*e_, "AGTEST", "SQLNODE2");
  ag_conf g = group("AGTEST");
  EXPECT_EQ(g.primary()->server, "SQLNODE2");
  EXPECT_EQ(g.replica("SQLNODE1")->role, "Secondary");
  // The listener leads to the new primary.
  EXPECT_EQ(resolve_connect_server(*e_, "AGTESTL,1433").server_name(), "SQLNODE2");
  work("SQLNODE2", "Shipping", 8);
  EXPECT_THROW(work("SQLNODE1", "Shipping", 1), sim_error);
  expect_copies_of("SQLNODE2", "Shipping", {"SQLNODE1", "SQLDEMO"});
  // The group batches follow the roles: a full backup now runs on SQLNODE2 only.
  backup("SQLNODE1", "Shipping", "database", "", "Msg 59032");
  backup("SQLNODE2", "Shipping", "database");
  expect_copies_of("SQLNODE2", "Shipping", {"SQLNODE1", "SQLDEMO"});
}

TEST_F(ag_test, leaving_and_removing_leave_the_copies_restoring) {
  const std::string full = make_group_with_shipping();
  join_secondaries(full);
  // A copy in the group is not restored over.
  restore("SQLDEMO", "Shipping", "database", full, "Msg 3104");
  restore("SQLNODE1", "Shipping", "database", full, "Msg 3104");
  // SET HADR OFF on one secondary, then join it again: it catches up from where it left.
  EXPECT_EQ(outcome(run("SQLDEMO", leave_db("Shipping", "AGTEST"))), "ok");
  EXPECT_EQ(at("SQLDEMO").find_database("Shipping").state_desc, "RESTORING");
  EXPECT_FALSE(joined("SQLDEMO", "Shipping"));
  work("SQLNODE1", "Shipping", 6);
  EXPECT_EQ(outcome(run("SQLDEMO", join_db("Shipping", "AGTEST"))), "ok");
  expect_copies_of("SQLNODE1", "Shipping", {"SQLNODE2", "SQLDEMO"});
  // Out of the group again, it is seeded anew from the full backup and joins once more.
  EXPECT_EQ(outcome(run("SQLDEMO", leave_db("Shipping", "AGTEST"))), "ok");
  restore("SQLDEMO", "Shipping", "database", full);
  work("SQLNODE1", "Shipping", 4);
  EXPECT_EQ(outcome(run("SQLDEMO", join_db("Shipping", "AGTEST"))), "ok");
  expect_copies_of("SQLNODE1", "Shipping", {"SQLNODE2", "SQLDEMO"});
  // REMOVE on the primary: it keeps its database online, the secondaries wait, RESTORING.
  EXPECT_EQ(outcome(run("SQLNODE1", remove_db("Shipping", "AGTEST"))), "ok");
  EXPECT_FALSE(group("AGTEST").has_database("Shipping"));
  database_row p = at("SQLNODE1").find_database("Shipping");
  EXPECT_EQ(p.state_desc, "ONLINE");
  EXPECT_TRUE(p.ag_name.empty());
  for (const char* s : {"SQLNODE2", "SQLDEMO"}) {
    database_row r = at(s).find_database("Shipping");
    EXPECT_EQ(r.state_desc, "RESTORING") << s;
    EXPECT_TRUE(r.ag_name.empty()) << s;
  }
  work("SQLNODE1", "Shipping", 3);  // no longer a group database: written on its own
}

TEST_F(ag_test, the_group_batches_refuse_as_the_server_does) {
  std::string full = make_group_with_shipping();
  sim_test::make_database(at("SQLNODE1"), "Simple", "SIMPLE");
  sim_test::make_database(at("SQLNODE1"), "NoBackup");
  restore("SQLNODE2", "Shipping", "database", full);
  // The primary's log no longer holds where the restored copy stands: 1478.
  work("SQLNODE1", "Shipping", 5);
  backup("SQLNODE1", "Shipping", "log");
  work("SQLNODE1", "Shipping", 5);
  backup("SQLNODE1", "Shipping", "log");
  struct row {
    const char* server;
    std::string tsql;
    const char* answer;
  };
  const row rows[] = {
      {"SQLNODE1", add_db("Shipping", "NOSUCH"), "Msg 15151"},
      {"SQLNODE2", add_db("Orders", "AGTEST"), "Msg 59034"},
      {"SQLNODE1", add_db("Missing", "AGTEST"), "Msg 911"},
      {"SQLNODE1", add_db("Simple", "AGTEST"), "Msg 59035"},
      {"SQLNODE1", add_db("NoBackup", "AGTEST"), "Msg 59035"},
      {"SQLNODE1", add_db("Orders", "AGTEST"), "Msg 59035"},  // never backed up
      {"SQLNODE1", add_db("Shipping", "AGTEST"), "Msg 59036"},
      {"SQLNODE2", remove_db("Shipping", "AGTEST"), "Msg 59034"},
      {"SQLNODE1", remove_db("Simple", "AGTEST"), "Msg 59037"},
      {"SQLNODE1", join_db("Shipping", "AGTEST"), "Msg 59040"},
      {"SQLNODE2", join_db("Orders", "AGTEST"), "Msg 59037"},
      {"SQLDEMO", join_db("Shipping", "AGTEST"), "Msg 911"},
      {"SQLNODE2", join_db("Shipping", "AGTEST"), "Msg 1478"},
      {"SQLNODE2", join_db("Orders", "AGSALES"), "Msg 59041"},
      {"SQLNODE1", leave_db("Shipping", "AGTEST"), "Msg 59040"},
      {"SQLNODE2", leave_db("Shipping", "AGTEST"), "Msg 59038"},
      {"SQLDEMO\\REPORTING", add_db("ReportServer", "AGTEST"), "Msg 59031"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.server) + ": " + r.tsql);
    EXPECT_EQ(outcome(run(r.server, r.tsql)), r.answer);
  }
  // A name too long for QUOTENAME: EXEC of NULL does nothing.
  const std::string long_name(129, 'x');
  EXPECT_EQ(outcome(run("SQLNODE1", add_db(long_name, "AGTEST"))), "ok");
  // Fault rules reach the group statements.
  faults::set("statement verb=ag db=Simple -> fail code=35250 #1");
  EXPECT_EQ(outcome(run("SQLNODE1", remove_db("Simple", "AGTEST"))), "Msg 35250");
  EXPECT_EQ(outcome(run("SQLNODE1", remove_db("Simple", "AGTEST"))), "Msg 59037");
}

TEST_F(ag_test, the_admin_tool_creates_fails_over_and_cuts_replicas) {
  const std::string tool = QKSQL_SIM_TOOL;
  auto sim = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {tool, "--root", dir_.path()});
    return sim_test::run(args);
  };
  auto r = sim({"ag", "create", "--name", "AGTOOL", "--replicas", "SQLNODE2,SQLNODE1", "--listener", "AGTOOLL"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(group("AGTOOL").primary()->server, "SQLNODE2");
  EXPECT_EQ(group("AGTOOL").automated_backup_preference, "Secondary");
  r = sim({"ag", "disconnect", "--name", "AGSALES", "--replica", "SQLNODE2"});
  ASSERT_EQ(r.status, 0) << r.out;
  {
    // The replica records the product reads show it.
    smo_session s(12);
    s.connect("AGSALESL,1433", "", "", 15, "test");
    std::vector<std::string> listeners;
    auto reps = s.replicas("AGSALES", &listeners);
    ASSERT_EQ(reps.size(), 3u);
    EXPECT_EQ(reps[1].name + " " + reps[1].role + " " + reps[1].connection_state, "SQLNODE2 Secondary Disconnected");
    EXPECT_EQ(reps[2].name + " " + reps[2].role + " " + reps[2].connection_state, "SQLNODE3 Secondary Connected");
    EXPECT_EQ(listeners, std::vector<std::string>{"AGSALESL"});
  }
  r = sim({"workload", "--db", "SQLNODE1/Orders", "--txns", "7"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(state("SQLNODE2", "Orders").last_lsn, state("SQLNODE1", "Orders").last_lsn);
  EXPECT_EQ(state("SQLNODE3", "Orders").last_lsn, state("SQLNODE1", "Orders").last_lsn);
  r = sim({"ag", "reconnect", "--name", "AGSALES", "--replica", "SQLNODE2"});
  ASSERT_EQ(r.status, 0) << r.out;
  r = sim({"ag", "failover", "--name", "AGSALES", "--to", "SQLNODE2"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(group("AGSALES").primary()->server, "SQLNODE2");
  for (const char* s : {"SQLNODE1", "SQLNODE2", "SQLNODE3"}) {
    r = sim({"verify", "--db", std::string(s) + "/Orders"});
    EXPECT_EQ(r.status, 0) << s << ": " << r.out;
  }
  expect_copies_of("SQLNODE2", "Orders", {"SQLNODE1", "SQLNODE3"});
  struct bad {
    std::vector<std::string> args;
    const char* names;
  };
  const bad rows[] = {
      {{"ag", "create", "--name", "AGX", "--replicas", "SQLDEMO\\REPORTING"}, "cannot hold an availability replica"},
      {{"ag", "create", "--name", "AGSALES", "--replicas", "SQLNODE1"}, "already exists"},
      {{"ag", "create", "--name", "AGX", "--replicas", "SQLNODE1,SQLNODE1"}, "listed twice"},
      {{"ag", "create", "--name", "AGX", "--replicas", "SQLNODE1", "--listener", "AGSALESL"}, "used by"},
      {{"ag", "create", "--name", "AGX", "--replicas", "SQLNODE1", "--preference", "Any"}, "backup preference"},
      {{"ag", "failover", "--name", "AGSALES", "--to", "SQLDEMO"}, "not a replica"},
      {{"ag", "failover", "--name", "NOSUCH", "--to", "SQLNODE1"}, "does not exist"},
      {{"ag", "promote", "--name", "AGSALES"}, "unknown ag command"},
  };
  for (const auto& b : rows) {
    r = sim(b.args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(b.names), std::string::npos) << r.out;
  }
}

TEST_F(ag_test, services_stop_with_their_agent_and_start_single_user) {
  instance inst = at("SQLNODE1");
  const auto before = service_records(inst);
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before[0].rfind("master|sqlsrvinst|MSSQLSERVER|SQL Server (MSSQLSERVER)|", 0), 0u) << before[0];
  EXPECT_EQ(before[2].rfind("msdb|sqlagent|SQLSERVERAGENT|", 0), 0u) << before[2];
  // Stopping the engine stops its agent and ends every session.
  smo_session s(12);
  s.connect("SQLNODE1", "", "", 15, "test");
  EXPECT_EQ(sessions_live(inst).size(), 1u);
  stop_service(inst, false);
  EXPECT_EQ(state_of(inst, false), "stopped");
  EXPECT_EQ(state_of(inst, true), "stopped");
  EXPECT_TRUE(sessions_live(inst).empty());
  EXPECT_THROW(smo_session(12).connect("SQLNODE1", "", "", 15, "test"), sql_failure);
  // Starting the agent starts the engine with its saved parameters.
  start_service(inst, true, "", false);
  EXPECT_EQ(state_of(inst, false), "running");
  EXPECT_FALSE(inst.conf().single_user);
  // "-m" for this start only: single-user, the saved parameters stay; a second session is refused.
  const std::string saved = inst.conf().saved_params;
  stop_service(inst, false);
  start_service(inst, false, saved + ";-m", true);
  EXPECT_TRUE(inst.conf().single_user);
  EXPECT_EQ(inst.conf().saved_params, saved);
  smo_session first(12);
  first.connect("SQLNODE1", "", "", 15, "test");
  try {
    smo_session(12).connect("SQLNODE1", "", "", 15, "test");
    ADD_FAILURE() << "a second session reached a single-user instance";
  } catch (const sql_failure& f) {
    EXPECT_EQ(f.messages()[0].number, 18461);
  }
  // A restart with the saved parameters leaves single-user mode.
  stop_service(inst, false);
  start_service(inst, false, "", true);
  EXPECT_FALSE(inst.conf().single_user);
}

}  // namespace
}  // namespace sim
