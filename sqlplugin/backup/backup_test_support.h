// Tests only: the backup driver on a simulated SQL Server estate. The fixture writes msdb history
// rows and recovery-status LSNs of the sample database SQLDEMO/Sales directly, so each test states
// the history it checks; the driver is given stored metadata documents by label number the way a
// load from the server leaves them, so the checks read them without an engine run.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/runstage.h"
#include "ctl/ctl_keys.h"
#include "ctl/ctl_listen.h"
#include "ctl/ctl_state.h"
#include "ctl/ctl_sup.h"
#include "ctl/ctl_table.h"
#include "sim/database.h"
#include "sim/msdb.h"
#include "sim/simtime.h"
#include "sim/vdi_bridge.h"
#include "sim/workload.h"
#include "sqlplugin/backup/qksql_snapup_assist.h"
#include "sqlplugin/backup/workflow_test_support.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/shell/wrapup_test_support.h"
#include "sqlplugin/sql/engine_stream_test_support.h"
#include "sqlplugin/sql/sql_test_support.h"
#include "sqlplugin/tasks/qksql_database_task.h"
#include "sqlplugin/tasks/task_settings.h"
#include "vdi/server.h"
#include "xml/workorder.h"

namespace backup_test {

// The driver with the fields the tests set and read.
class driver : public qksql_snapup_assist {
 public:
  using qksql_snapup_assist::qksql_snapup_assist;
  using qksql_snapup_assist::create_snapup_wo;
  using qksql_snapup_assist::cumulative_backup_begin;

  // A stored backup's metadata, as a load of labelnum from the server leaves it.
  void stored(const char* labelnum, const std::string& document) {
    local_metadata_container.set(ustring(labelnum), qksql_metadata(xml_messagep(new xml_message(document, false, false))));
  }
  void set_alwayson(bool on) { alwayson_.store(on); }
  void set_incremental_after_full(bool on) { incremental_after_full_ = on; }
  void set_cumulative(bool on) { cumulative_ = on; }
  void set_create_time(int64_t t) { snapupcreatetime_.store(t); }
  void set_tail_log(bool on) { tail_log_backup_ = on; }
  bool full_view() const { return snapview_full_; }
  qksql_metadata& container() { return last_full_metadata_; }
  // What a check refused for a backup the history holds beyond the store gives as its reason: a
  // backup of the database being stored right now (empty: none).
  ustring being_stored;
  ustring backup_being_stored(const upath_sql&) override { return being_stored; }
};

// The stored full backup's finish in the tests' histories (seconds).
constexpr int64_t F = 1700000000;

// The supervisor of the tests that run engines for a driver, as the plug-in's supervisor serves
// it: an engine's workorder_status brings the driver its creation time (unless held back), a
// backup's status wrap-up summary is stored with the driver; everything else is dropped.
class driver_sup : public ctl_sup {
 public:
  driver_sup(client_config_flags* options, ctl_table* table)
      : ctl_sup(options, table,
                ctl_statep(new ctl_state(id_record(), pidtype("SQL", 3006), widtype("SUP", 0), ustring(),
                                         ctl_queuep(), ctl_queuep()))) {}
  ~driver_sup() override { join(); }
  void body() override {
    ctl_queuep queue = get_recv_queue();
    for (;;) {
      ctl_messagep m;
      ctl_queuep reply;
      const auto r = queue->dequeue(m, reply, 1);
      if (r == ctl_queue::terminated_ret) return;
      if (r != ctl_queue::dequeued_ret || !m) continue;
      qksql_assist* to = driver.load();
      if (!to) continue;
      if (m->get_type() == ctl_message::type::workorder_status) {
        if (!hold_back.load() && to->snapupcreatetime() == 0) to->set_snapupcreatetime(m);
      } else if (m->get_type() == ctl_message::type::status_wrapup_summary) {
        const xml_messagep summary = m->get_res_status_wrapup_summary();
        const xml_messagep session = summary ? summary->find_child("session") : xml_messagep();
        if (session && session->get_unescaped("type").equals(ustring("qktarbackup")))
          to->add_backup_wrapup_summary_target(session->get_unescaped("root"));
        to->summaries().store(m);
      }
    }
  }
  std::atomic<qksql_assist*> driver{nullptr};
  std::atomic<bool> hold_back{false};
};

// The options a driver runs the engine stand-in of an install with.
inline void engine_options(qksql_config_flags& options, const engine_setup& setup) {
  options.bindir = ustring(setup.bindir.c_str());
  options.vardir = ustring(setup.vardir.c_str());
  options.sysdir = ustring(setup.sysdir.c_str());
  options.account = ustring(setup.account.c_str());
  options.id = ustring(setup.id.c_str());
  options.password = ustring(setup.password.c_str());
  options.server = ustring("backup.example");
  options.hfsport = 2323;
  options.subprocesstimeoutsecs = kTestEngineStartWaitSecs;
  // Also how long a cumulative begin waits for its creation time, which ends as soon as the time
  // comes: long enough for a loaded machine under the tests' time scale.
  options.callbackporttimeoutsecs = 6000;
  options.aftercanceldelaysecs = 1;
}

// An install of the engine stand-in under root, the driver's options pointing at it, and what the
// plug-in's shell gives its engine runs: the control channel's keys, the store in the engines'
// environment, the control table with its local listener and the supervisor (driver_sup).
class engine_driver_site {
 public:
  // Empty on success, else what failed.
  std::string open(const std::string& root, qksql_config_flags& options) {
    std::string error = workflow_test::copied_engine_install(root, QKTAR_PROGRAM, 60000, setup);
    if (!error.empty()) return error;
    engine_options(options, setup);
    if (!ctl_keys::load(ctl_keys::keyfile_path(options.sysdir))) return "the control channel's keys did not load";
    ::setenv("QKTAR_STORE", setup.store.c_str(), 1);
    sup = new driver_sup(&sup_options, &table);
    table.set_sup(sup);
    sup->start();
    listener = ctl_listenp(new ctl_listen(&table));
    table.set_listen(listener);
    listener->start();
    return table.get_listen_port(30000) > 0 ? "" : "the local listener did not start";
  }
  // The supervisor's thread ends before the table goes.
  ~engine_driver_site() {
    if (!sup) return;
    forwarder().driver.store(nullptr);
    if (ctl_queuep q = table.get_sup_recvq()) q->terminate(false);
    sup->join();
    ctl_keys::clear();
    ::unsetenv("QKTAR_STORE");
  }
  driver_sup& forwarder() { return *static_cast<driver_sup*>(sup.get()); }
  // Puts backups into the store from a seed document in a file; qkstore's exit status.
  int seed(const std::string& fixture) const {
    return run_to_end({setup.bindir + "/qkstore", "--store=" + setup.store, "seed", fixture});
  }

  engine_setup setup;
  client_config_flags sup_options;
  ctl_table table;
  ctl_supp sup;
  ctl_listenp listener;
};

// Backups of SQLDEMO/Sales through the whole backup road: the sample estate, the engine site, the
// database tasks on the simulated server (its virtual devices), and the backup driver with its
// scheduler and its merge.
class chain_fixture : public sql_test::estate_test {
 protected:
  // The driver of one backup work order, its merge step reachable.
  class chain_driver : public driver {
   public:
    using driver::driver;
    using qksql_workflow_assist::create_snapview;
  };

  void SetUp() override {
    estate_test::SetUp();
    runstage::reset();
    ::setenv("TZ", "UTC", 1);
    tzset();
    make("default");
    if (HasFatalFailure()) return;
    vdi::testing::reset();
    sim::install_vdi_resolver();
    sql_options().primary = true;
    ASSERT_EQ(site.open(dir() / "engine", options), "");
    options.ntorsqlauth = "ntauthentication";
    options.sqltimeoutsecs = 30;
    options.forcefull = false;  // a chain that cannot be continued fails the test instead of a full
    options.skip_or_prom_sdm = "skip_with_error";
    options.primary = true;
    options.max_parallel = 1;
    // Upper bounds (not shortened by the time scale) that a loaded machine stays within, and a
    // hung step still ends inside the test's time limit; the waits end as soon as the step is done.
    options.vditransfertimeoutsecs = 300;
    options.sqlstepissuedsecs = 300;
    options.history_optimization = true;
    options.search_interval = "week";
    qksql_task_factory::install(&tasks);
  }
  void TearDown() override {
    qksql_task_factory::install(nullptr);
    task_options() = task_settings();
    runstage::reset();
    estate_test::TearDown();
  }

  // Waits until the driver holds n wrap-up summaries: the engines' ends reach the supervisor on
  // its own thread.
  static void await_summaries(qksql_assist& driver, int32_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (driver.summaries().count() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // One backup work order of Sales at the level, to its merge: the key its level choice gave. The
  // merged backup holds the new partial and the stored ones it builds on (entries).
  std::string backup(const char* level, uint64_t entries) {
    options.brtype = level;
    options.export_task_settings(task_options());
    qksql_assistp held(new chain_driver(&site.table, &options, sup_test::work_order(ctl_mtype::snapup)));
    chain_driver& d = *static_cast<chain_driver*>(held.get());
    site.forwarder().driver.store(&d);
    target_container list(upath_sql_list{upath_sql(ustring("SQLDEMO/Sales"), 2, ustring("/"), false)}, true, false);
    stringlist refs_after_full, refs;
    qksql_assist::subworkorder_table built;
    EXPECT_TRUE(d.task_scheduler_process(list, refs_after_full, refs, built)) << level;
    EXPECT_EQ(built.size(), 1u) << level;
    std::string key = built.empty() ? std::string() : built[0].target.element2().to_std();
    // The merge reads the wrap-ups the supervisor stores as the engines end.
    await_summaries(d, 1);
    d.create_snapview(true, refs_after_full, refs);
    EXPECT_EQ(d.snapview_targets_count(), entries) << level;
    EXPECT_EQ(d.skip_db_error_count(), 0) << level;
    EXPECT_EQ(d.cancelled_or_aborted_targets_count(), 0u) << level;
    site.forwarder().driver.store(nullptr);
    return key;
  }
  // Transactions on Sales.
  void workload(uint32_t txns = 5) {
    sim::workload_options w;
    w.txns = txns;
    sim::run_workload(estate->resolve_server("SQLDEMO"), "Sales", w);
  }

  qksql_config_flags options;
  engine_driver_site site;
  qksql_database_task_factory tasks;
};

// One backup record of the stored chain: key, LSN, time (seconds).
struct record {
  std::string name;
  std::string lsn;
  int64_t time = 0;
};

// A stored metadata document of SQLDEMO/Sales holding the chain; the database's own attributes
// name the chain's newest LSN and its full backup's time.
inline std::string chain_document(const std::vector<record>& chain, bool skip_detect, const char* version = "1.1") {
  std::string out = std::string("<sqlmetadata version=\"") + version +
                    "\" threadpool_size=\"1\"><instance name=\"SQLDEMO\"><database name=\"Sales\" "
                    "is_system=\"false\" last_full_backup=\"" +
                    std::to_string(chain.empty() ? 0 : chain.front().time) + "\" backup_lsn=\"" +
                    (chain.empty() ? std::string() : chain.back().lsn) + "\"" +
                    (skip_detect ? " skip_log_gap_detec=\"true\"" : "") + ">";
  for (const record& r : chain)
    out += "<backup_data name=\"" + r.name + "\" backup_lsn=\"" + r.lsn + "\" backup_time=\"" +
           std::to_string(r.time) + "\" num_vd_streams=\"1\" stream_mark=\"\"/>";
  return out + "</database></instance></sqlmetadata>";
}

// The estate "default" (instance SQLDEMO with Sales) and a backup driver on it.
class estate_fixture : public sql_test::estate_test {
 protected:
  void SetUp() override {
    estate_test::SetUp();
    make("default");
    if (HasFatalFailure()) return;
    options.ntorsqlauth = "ntauthentication";
    options.sqltimeoutsecs = 30;
    options.brtype = "full";
    options.forcefull = true;
    options.skip_or_prom_sdm = "skip_with_error";
    options.primary = true;
    options.callbackporttimeoutsecs = 10;
    assist = new driver(&table, &options, sup_test::work_order(ctl_mtype::snapup));
  }

 public:
  driver& d() { return *static_cast<driver*>(assist.get()); }

  // One msdb backupset row of a database: type D, I or L.
  void history(const char* database, char type, uint64_t first_lsn, uint64_t last_lsn, int64_t finish,
               bool begins_chain = false, bool copy_only = false) {
    sql_test::append_backupset(estate->resolve_server("SQLDEMO"),
                               {{"database_name", database},
                                {"type", std::string(1, type)},
                                {"is_copy_only", copy_only ? "1" : "0"},
                                {"first_lsn", std::to_string(first_lsn)},
                                {"last_lsn", std::to_string(last_lsn)},
                                {"begins_log_chain", begins_chain ? "1" : "0"},
                                {"backup_start_date", sql_test::msdb_time(finish - 10)},
                                {"backup_finish_date", sql_test::msdb_time(finish)}});
  }
  // One restorehistory row: the database restored at the time.
  void restored(const char* database, int64_t at) {
    sim::instance inst = estate->resolve_server("SQLDEMO");
    const auto& columns = sim::msdb_columns("restorehistory");
    sim::msdb(inst).append("restorehistory", [&](uint64_t id) {
      std::vector<std::string> row(columns.size(), sim::kNull);
      for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i] == "restore_history_id") row[i] = std::to_string(id);
        if (columns[i] == "restore_date") row[i] = sim::ticks_text(sim::ticks_from_unix(at));
        if (columns[i] == "destination_database_name") row[i] = database;
        if (columns[i] == "restore_type") row[i] = "D";
      }
      return row;
    });
  }
  // msdb without backup and restore history, Sales without a log backup LSN and ONLINE: the
  // estate as made, for the next row of a table (cheaper than a new estate).
  void clear_history() {
    sim::instance inst = estate->resolve_server("SQLDEMO");
    for (const char* name : {"backupset", "restorehistory"}) {
      sim::tsv_table empty;
      empty.name = name;
      empty.columns = sim::msdb_columns(name);
      sim::msdb(inst).replace(empty);
    }
    recovery_lsn(0);
    inst.update_catalog([](sim::catalog& c) { c.find("Sales", false)->state_desc = "ONLINE"; });
  }
  // The last log backup LSN of Sales's recovery status.
  void recovery_lsn(uint64_t lsn) {
    sim::instance inst = estate->resolve_server("SQLDEMO");
    sim::database db(inst, inst.find_database("Sales"), sim::database::access::exclusive);
    db.state().last_log_backup_lsn = lsn;
    db.save_state();
  }
  // The queries the estate received since the last mark().
  std::vector<std::string> queries() { return journal("query"); }

  qksql_config_flags options;
  ctl_table table;
  qksql_assistp assist;
};

}  // namespace backup_test
