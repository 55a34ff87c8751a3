// The database task and its streams on the simulated SQL Server and the engine stand-in: a database
// backed up through three streams, each an engine run with its own sub-work order and command
// line, and restored under a new name identical to the original; the failures that must end the
// task FAILED without a hang; and a cancel in the middle of the transfer, after which no engine is
// left running or unreaped.
#include "sqlplugin/tasks/qksql_data_transfer_task.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "capture.h"
#include "sim/vdi_bridge.h"
#include "sim/verify.h"
#include "sqlplugin/sql/engine_stream_test_support.h"
#include "sqlplugin/sql/sql_test_support.h"
#include "sqlplugin/tasks/qksql_database_task.h"
#include "sqlplugin/tasks/qksql_thread_pool.h"
#include "sqlplugin/tasks/task_settings.h"
#include "vdi/server.h"

namespace {

constexpr uint32_t kWait = 30000;
const std::string kEngine = QKTAR_PROGRAM;

std::string text_of(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The processes whose parent is this one (running or not yet reaped).
std::vector<std::string> children() {
  std::vector<std::string> out;
  const std::string me = std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = text_of(e.path() / "stat");
    // pid (comm) state ppid ...
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me) out.push_back(name + " " + state + " " + stat.substr(0, close + 1));
  }
  return out;
}

std::string flag(const char* name, const std::string& value) {
  return std::string("<flag name=\"") + name + "\" value=\"" + value + "\"/>";
}

// The database's work order: a hidden backup from the engine's standard input, or the restore of
// backup labelnum to its standard output.
ctl_messagep work_order(bool backup, const std::string& wid, uint64_t labelnum = 0) {
  const std::string type = backup ? "snapup" : "restore";
  const std::string flags =
      backup ? flag("xmlunentitifyzelpaths", "true") + flag("from-stdin", "true") + flag("freezetimeout", "0") +
                   flag("freezemethod", "none") + flag("hiddensnapup", "true") + flag("enable-filecache", "false")
             : flag("labelnum", std::to_string(labelnum)) + flag("xmlunentitifyzelpaths", "true") +
                   flag("to-stdout", "true") + flag("enable-filecache", "false");
  const std::string text = "<" + type + " pid=\"SQL\" pidnum=\"3006\" wid=\"" + wid + "\" key=\"3006-" + wid +
                           "\" mid=\"1/1/1\"><agent_directives>" + flags +
                           "</agent_directives><targetlist><path name=\"SQLDEMO/Sales/f-1\"/></targetlist></" + type +
                           ">";
  return ctl_messagep(new ctl_message(ustring(text)));
}

// Sales with its key, in streams streams.
upath_sql sales(int32_t streams) {
  upath_sql t = sql_test::sales_target("f-1");
  t.num_vd_streams = streams;
  if (streams > 1) t.stream_mark = "stream";
  return t;
}

// The last user-log Error line the capture holds.
std::string last_error(const line_capture& lines) {
  const std::vector<std::string> all = lines.lines();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (it->rfind("Error: ", 0) == 0) return *it;
  return std::string();
}

// A subtask that is not a stream: it cannot take a device.
class tasks_stand_in : public qksql_task_base {
 public:
  explicit tasks_stand_in(const upath_sql& target) : qksql_task_base(target, 1) {}
  void execute(qksql_thread_poolp, ustring) override {}
  void childdone(qksql_task_basep) override {}
};

class database_task_threads : public sql_test::estate_test {
 protected:
  void SetUp() override {
    estate_test::SetUp();
    runstage::reset();
    make("default");
    vdi::testing::reset();
    sim::install_vdi_resolver();
    sql_options().primary = true;  // a full backup of the chain, not a copy-only one
    task_options() = task_settings();
    task_options().sqlstepissuedsecs = 30;
    task_options().vditransfertimeoutsecs = 30;
    engine_setup setup;
    ASSERT_EQ(make_engine_install(dir() / "engine", kEngine, kWait, setup), "");
    setup.start_wait_secs = kTestEngineStartWaitSecs;
    site = std::make_unique<engine_site>(setup);
    ASSERT_TRUE(site->ready()) << site->error();
    task_options().engine = std::make_shared<qktarpipe_settings>(site->settings());
  }
  void TearDown() override {
    site.reset();
    ctl_keys::clear();
    ::unsetenv("QKTAR_STORE");
    ::unsetenv("QKTAR_FAULTS");
    task_options() = task_settings();
    runstage::reset();
    estate_test::TearDown();
  }

  // Runs the target's database task with its streams on a pool, as the scheduler does, until it
  // has reported to its container; the task.
  qksql_database_taskp run(const ctl_messagep& order, const upath_sql& target) {
    qksql_database_task_factory factory;
    qksql_task_basep task = factory.make_database_task(site->table(), order, target, qksql_availability_groupp());
    for (int32_t i = 0; i < target.num_vd_streams; ++i)
      EXPECT_TRUE(factory.add_stream_task(site->table(), *task, i, ++numbers));
    qksql_database_task_containerp container(new qksql_database_task_container(target.escaped_image(false)));
    container->add_database_subtask(task);
    qksql_thread_poolp pool(new qksql_thread_pool(target.num_vd_streams, nullptr));
    EXPECT_TRUE(pool->start_threads());
    EXPECT_TRUE(pool->enqueue_task(task, true));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (container->get_next_subtask_index() == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(container->get_next_subtask_index(), 1) << "the task did not report";
    pool->wait_for_finish();
    EXPECT_EQ(pool->get_engaged_slots(), 0);
    return qksql_database_taskp(dynamic_cast<qksql_database_task*>(task.get()));
  }

  // The backup each stream of the work order's sub-work orders (numbered first to last) became.
  std::vector<uint64_t> labels(const std::string& wid, int32_t first, int32_t last) {
    std::vector<uint64_t> out;
    for (int32_t n = first; n <= last; ++n) {
      ctl_messagep wrapup = site->wrapup(ustring("3006-" + wid + "#" + std::to_string(n)));
      EXPECT_TRUE(wrapup) << n;
      if (!wrapup) continue;
      xml_messagep summary = wrapup->get_res_status_wrapup_summary();
      xml_messagep session = summary ? summary->find_child("session") : xml_messagep();
      out.push_back(session ? std::strtoull(session->get("labelnum").c_str(), nullptr, 10) : 0);
    }
    return out;
  }

  // The engine runs' journal entries of a kind, in run order.
  std::vector<xml_messagep> engine_runs(const std::string& kind) {
    std::vector<std::string> files;
    if (!std::filesystem::exists(site->setup().store + "/journal")) return {};
    for (const auto& e : std::filesystem::directory_iterator(site->setup().store + "/journal"))
      if (e.path().filename().string().find("-" + kind) != std::string::npos) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<xml_messagep> out;
    for (const auto& f : files) {
      xml_messagep m(new xml_message(ustring("x")));
      EXPECT_TRUE(m->parse_text(ustring(text_of(f))));
      out.push_back(m);
    }
    return out;
  }

  std::unique_ptr<engine_site> site;
  int32_t numbers = 0;
};

// Three streams out, three streams back under a new name: the restored database is the original,
// file by file; each engine got its own sub-work order and the command line of its stream.
TEST_F(database_task_threads, a_database_in_three_streams_is_backed_up_and_restored_identical) {
  const sim::instance demo = estate->resolve_server("SQLDEMO");
  sim::take_snapshot(demo, "Sales", dir() / "snap");

  qksql_database_taskp backup = run(work_order(true, "WO-BK"), sales(3));
  EXPECT_EQ(backup->get_status(), task_status::COMPLETED);
  EXPECT_EQ(backup->get_statement_outcome(), qksql_task_base::statement_outcome::SUCCEEDED);
  EXPECT_EQ(backup->get_completed_subtasks(), 3);
  EXPECT_GT(backup->get_bytes_transferred(), 0u);
  EXPECT_EQ(backup->target().bytes_transferred, backup->get_bytes_transferred());
  const std::vector<uint64_t> streams = labels("WO-BK", 1, 3);
  ASSERT_EQ(streams.size(), 3u);

  // Each engine's command line, with the scratch folder, the build's bin folder, the listener's
  // port, the flag file's random part and the executor thread's number written as words: the
  // pipe's first words, the stream's own, then the control channel's and the engine's (the
  // account's password only in the flag file). Each engine got the sub-work order of its stream.
  const std::vector<xml_messagep> runs = engine_runs("A");
  ASSERT_EQ(runs.size(), 3u);
  std::vector<std::string> prefixes, seen;
  for (const xml_messagep& r : runs) {
    std::string argv;
    for (const xml_messagep& a : r->find_child("argv")->children) {
      std::string word = a->get("value").to_std();
      for (const auto& [from, to] :
           std::vector<std::pair<std::string, std::string>>{{dir().path(), "ROOT"}, {site->setup().bindir, "BIN"}})
        for (size_t at; (at = word.find(from)) != std::string::npos;) word.replace(at, from.size(), to);
      if (word.rfind("--cacheprefix=", 0) == 0) prefixes.push_back(word.substr(14));
      word = std::regex_replace(word, std::regex("^--cacheprefix=qksql_t[0-9]+$"), "--cacheprefix=qksql_tN");
      word = std::regex_replace(word, std::regex("^--ctlcallport=[0-9]+$"), "--ctlcallport=PORT");
      // The writer's mark (process id and creation time) and the random part.
      word =
          std::regex_replace(word, std::regex("-p[0-9]+\\.[0-9]+-[A-Za-z0-9]{6}\\.flags$"), "-pPID.TIME-XXXXXX.flags");
      argv += word + "\n";
    }
    xml_messagep order = r->find_child("workorder")->children.at(0);
    const std::string n = order->get("wid").to_std().substr(6);
    seen.push_back(n);
    EXPECT_EQ(argv,
              "--case_sensitive=false\n--max-streams=1\n--backup-type=level0_full\n--cacheprefix=qksql_tN\n"
              "--ctlcallport=PORT\n--ctlinterface=3006-WO-BK#" +
                  n +
                  "\n--check-stdin-path=false\n"
                  "--logfile=ROOT/engine/var/WO-BK#" +
                  n +
                  "-3006-SQL.qktar.log\n--vardir=ROOT/engine/var\n"
                  "--bindir=BIN\n--sysdir=ROOT/engine/etc\n--acnt=ACME/sql\n--id=agent1\n"
                  "--flagfile=ROOT/engine/var/flags/qktar-WO-BK#" +
                  n + "-3006-SQL-pPID.TIME-XXXXXX.flags\n");
    EXPECT_EQ(order->get("key").to_std(), "3006-WO-BK#" + n);
    xml_messagep list = order->find_child("targetlist");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->children.size(), 1u);
    EXPECT_EQ(list->children[0]->get("name").to_std(), "SQLDEMO/Sales/f-1.stream" + std::to_string(std::stoi(n) - 1));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
  // Three executor threads each carried one stream.
  std::sort(prefixes.begin(), prefixes.end());
  EXPECT_EQ(prefixes, (std::vector<std::string>{"qksql_t0", "qksql_t1", "qksql_t2"}));

  // One backup presents the three streams; the restore reads each from it.
  std::string seed = "<seed><backup ref=\"v\" account=\"ACME/sql\" kind=\"view\" label=\"sales\">";
  for (int i = 0; i < 3; ++i)
    seed += "<file labelnum=\"" + std::to_string(streams[static_cast<size_t>(i)]) +
            "\" fullname=\"SQLDEMO/Sales/f-1.stream" + std::to_string(i) + "\"/>";
  seed += "</backup></seed>";
  const std::string seed_file = engine_private_file(dir() / "seed.xml", seed);
  ASSERT_EQ(run_to_end({site->setup().bindir + "/qkstore", "--store=" + site->setup().store, "seed", seed_file}), 0);
  const uint64_t view = *std::max_element(streams.begin(), streams.end()) + 1;

  sql_options().newdbname = "Sales_copy";
  upath_sql target = sales(3);
  target.file_groups[0].files[0].set_new_location(ustring(sql_test::kDataFolder) + "Sales_copy.mdf");
  target.file_groups[1].files[0].set_new_location(ustring(sql_test::kDataFolder) + "Sales_copy_Archive.ndf");
  target.log_files[0].set_new_location(ustring(sql_test::kDataFolder) + "Sales_copy_log.ldf");
  qksql_database_taskp restore = run(work_order(false, "WO-RS", view), target);
  EXPECT_EQ(restore->get_status(), task_status::COMPLETED);
  EXPECT_EQ(restore->get_bytes_transferred(), backup->get_bytes_transferred());

  sim::verify_options check;
  check.against = dir() / "snap";
  check.state = "ONLINE";
  EXPECT_EQ(sim::verify_database(demo, "Sales_copy", check), std::vector<std::string>{});
  EXPECT_EQ(children(), std::vector<std::string>{});
}

struct failure_case {
  const char* name;
  const char* target;     // the database's server and name
  const char* sim_fault;  // a rule of the simulated server
  const char* engine_fault;
  int32_t step_secs;
  const char* line;  // a user-log line that names the failure
  int engines;       // engines were started: 1, none were: 0, either (the failure may come first): -1
};

class database_task_failure_threads : public database_task_threads,
                                      public ::testing::WithParamInterface<failure_case> {};

// Each failure ends the task FAILED, reported to its container, its slots given back, and no
// engine left behind.
TEST_P(database_task_failure_threads, ends_failed_without_a_hang) {
  const failure_case& c = GetParam();
  sim::faults::set(c.sim_fault);
  if (*c.engine_fault) ::setenv("QKTAR_FAULTS", engine_private_file(dir() / "plan", c.engine_fault).c_str(), 1);
  task_options().sqlstepissuedsecs = c.step_secs;
  upath_sql target = sales(2);
  if (*c.target) target = upath_sql(ustring(std::string(c.target) + "/f-1"), 3, ustring("/"), false);
  line_capture lines;
  qksql_database_taskp task = run(work_order(true, "WO-F"), target);
  EXPECT_EQ(task->get_status(), task_status::FAILED);
  EXPECT_TRUE(lines.contains(c.line)) << c.line;
  if (c.engines >= 0) EXPECT_EQ(!engine_runs("A").empty(), c.engines == 1);
  EXPECT_EQ(children(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    matrix, database_task_failure_threads,
    ::testing::Values(failure_case{"database_missing", "SQLDEMO/Missing", "", "", 30,
                                   "<18490>Database SQLDEMO/Missing does not exist on the instance SQLDEMO.", 0},
                      failure_case{"step_not_issued", "", "connect -> delay ms=2500", "", 1, "Step_issued step = -1",
                                   0},
                      failure_case{"device_set_not_created", "", "vdi.create -> fail", "", 30,
                                   "Unable to create virtual device set", 0},
                      failure_case{"engine_exit_non_zero", "", "", "A exit:24 always\n", 30,
                                   "SQL plug-in will now terminate due to the following qktar error", 1},
                      failure_case{"vdi_abort", "", "vdi.command db=Sales device=0 -> abort after=2", "", 30,
                                   "BACKUP DATABASE is terminating abnormally.", -1}),
    [](const auto& info) { return std::string(info.param.name); });

// A statement SQL Server refuses as it starts never configures the device set: the streams do not
// wait for it until the transfer time-out (ten minutes here, past the run's two-minute wait for
// the task), no engine is started for them, and the last line is the server's error, which the
// task keeps as its statement's outcome.
TEST_F(database_task_threads, a_statement_refused_as_it_starts_ends_its_streams_at_once) {
  task_options().vditransfertimeoutsecs = 600;
  sim::faults::set("statement verb=backup -> fail");
  line_capture lines;
  qksql_database_taskp task = run(work_order(true, "WO-R"), sales(2));
  EXPECT_EQ(task->get_status(), task_status::FAILED);
  EXPECT_EQ(task->get_statement_outcome(), qksql_task_base::statement_outcome::FAILED);
  EXPECT_NE(task->get_statement_failure().to_std().find("Msg 59100"), std::string::npos)
      << task->get_statement_failure().c_str();
  EXPECT_EQ(engine_runs("A").size(), 0u);
  EXPECT_FALSE(lines.contains("Executing the data transfer task"));
  const std::string last = last_error(lines);
  EXPECT_EQ(
      last.rfind("Error: The BACKUP DATABASE statement of database 'Sales' failed on SQL Server SQLDEMO: Msg 59100, ",
                 0),
      0u)
      << last;
  EXPECT_NE(last.find("Msg 3013, Level 16, State 1, Line 1: BACKUP DATABASE is terminating abnormally."),
            std::string::npos)
      << last;
  EXPECT_FALSE(lines.contains("qktar error"));
  EXPECT_EQ(children(), std::vector<std::string>{});
}

// SQL Server ends a restore whose stream comes short: the engine did its part (exit 0), so the lines
// name the device's end and the server's error, not a "qktar error" of code 0.
TEST_F(database_task_threads, a_restore_the_server_fails_mid_stream_names_the_servers_error) {
  qksql_database_taskp backup = run(work_order(true, "WO-SB"), sales(1));
  ASSERT_EQ(backup->get_status(), task_status::COMPLETED);
  const std::vector<uint64_t> stored = labels("WO-SB", 1, 1);
  ASSERT_EQ(stored.size(), 1u);
  ::setenv("QKTAR_FAULTS", engine_private_file(dir() / "plan", "B short-restore:4096 always\n").c_str(), 1);
  sql_options().newdbname = "Sales_short";
  upath_sql target = sales(1);
  target.file_groups[0].files[0].set_new_location(ustring(sql_test::kDataFolder) + "Sales_short.mdf");
  target.file_groups[1].files[0].set_new_location(ustring(sql_test::kDataFolder) + "Sales_short_Archive.ndf");
  target.log_files[0].set_new_location(ustring(sql_test::kDataFolder) + "Sales_short_log.ldf");
  line_capture lines;
  qksql_database_taskp restore = run(work_order(false, "WO-SR", stored[0]), target);
  sql_options().newdbname = "";
  EXPECT_EQ(restore->get_status(), task_status::FAILED);
  EXPECT_FALSE(lines.contains("qktar error")) << ::testing::PrintToString(lines.lines());
  EXPECT_TRUE(lines.contains("SQL VDI transfer of 'SQLDEMO/Sales/f-1' ended before its stream was whole"));
  const std::string last = last_error(lines);
  EXPECT_EQ(
      last.rfind(
          "Error: The RESTORE DATABASE statement of database 'Sales_short' failed on SQL Server SQLDEMO: Msg 3203, ",
          0),
      0u)
      << last;
  EXPECT_EQ(children(), std::vector<std::string>{});
}

// A cancel in the middle of the transfer: every engine is cancelled and reaped, the task FAILED.
TEST_F(database_task_threads, a_cancel_mid_transfer_leaves_no_engine_behind) {
  // The engines take their time, so the cancel meets them mid-stream.
  ::setenv("QKTAR_FAULTS", engine_private_file(dir() / "plan", "A slow:200000 always\n").c_str(), 1);
  std::thread cancel([] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (children().size() < 3 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RunStage::current().set_exit(EXIT_CANCELED, "test cancel", false);
  });
  qksql_database_taskp task = run(work_order(true, "WO-C"), sales(3));
  cancel.join();
  EXPECT_EQ(task->get_status(), task_status::FAILED);
  EXPECT_EQ(task->get_finished_subtasks(), 3);
  EXPECT_EQ(children(), std::vector<std::string>{});
}

// A stream that cannot take its device, and one the pool refuses (it is being stopped), are
// reported failed at once: the wait for the streams ends, and the task fails.
TEST_F(database_task_threads, streams_that_cannot_run_are_reported_at_once) {
  qksql_database_taskp task(new qksql_database_task(site->table(), work_order(true, "WO-U"), sales(2)));
  task->add_datatransfer_subtask(qksql_task_basep(new tasks_stand_in(sql_test::sales_target("f-1.stream0"))));
  task->add_datatransfer_subtask(qksql_task_basep(
      new qksql_data_transfer_task(site->table(), sql_test::sales_target("f-1.stream1"), ctl_messagep())));
  qksql_thread_poolp pool(new qksql_thread_pool(2, nullptr));
  pool->terminate();
  line_capture lines;
  sqlvdi set("", "SQLDEMO_Sales_unrun2", 2);
  ASSERT_TRUE(set.is_ready());
  EXPECT_TRUE(task->wait_for_data_transfer_subtasks(set, pool, ustring("qksql_t0")));
  EXPECT_EQ(task->get_status(), task_status::FAILED);
  EXPECT_EQ(task->get_finished_subtasks(), 2);
  EXPECT_TRUE(
      lines.contains("There is no virtual device with id=0 within the virtual device set: SQLDEMO_Sales_unrun2"));
  EXPECT_EQ(children(), std::vector<std::string>{});
}

// A transfer another party drives: the set has the option's name and no command runs; for master
// under restoresystem with the services handled, the task fails with the message on connections.
TEST_F(database_task_threads, an_external_transfer_of_master_fails_with_the_connections_message) {
  task_options().external_vdi_transfer = "outside_set";
  task_options().restoresystem = true;
  task_options().handle_sql_services_automatically = true;
  task_options().vditransfertimeoutsecs = 1;  // nobody configures the set
  qksql_database_taskp task(new qksql_database_task(nullptr, ctl_messagep(new ctl_message(ctl_mtype::restore)),
                                                    upath_sql(ustring("SQLDEMO/master/f-1"), 3, ustring("/"), false)));
  task->add_datatransfer_subtask(qksql_task_basep(
      new qksql_data_transfer_task(nullptr, upath_sql(ustring("SQLDEMO/master/f-1"), 3, ustring("/"), false),
                                   ctl_messagep(new ctl_message(ctl_mtype::restore)))));
  qksql_thread_poolp pool(new qksql_thread_pool(1, nullptr));
  ASSERT_TRUE(pool->engage_thread_slots(1));
  line_capture lines;
  task->execute(pool, ustring("qksql_t0"));
  EXPECT_EQ(task->get_status(), task_status::FAILED);
  EXPECT_TRUE(
      lines.contains("When restoring to the 'master' database no other connections to the SQL server are allowed."));
  EXPECT_FALSE(lines.contains("Executing SQL command"));
  EXPECT_EQ(pool->get_engaged_slots(), 0);
}

}  // namespace
