// The plug-in end to end where it meets what it does not control: the user's scripts (what their
// environment tells them, a cancel or a signal while they run), the peers it talks to (the agent
// that started it, a host a browse path names) and the secrets it hands on. Each test runs the
// programs of the build on a root of its own, as e2e_test.cpp does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_root.h"

namespace {

using e2e::root;

bool says(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Browse sends the SQL Server login only to this host's instances: a path whose host merely starts
// with this host's name is another host, refused without a connection, also when the instances are
// not listed first. The refused browse fails (the agent exits 7).
TEST(e2e_browse, a_host_that_only_starts_with_this_hosts_name_is_refused) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  const child_result agent = r.agent_run({"--op=browse", "--path=SQLDEMO.evil.example/Sales", "--plugin-flag",
                                          "enable-instance-detection=false", "--plugin-flag", "sqllogin=sa"});
  const std::string plugin = r.plugin_output();
  EXPECT_EQ(agent.exit_byte, 7) << e2e::context_of(agent, r.plugin_output());
  EXPECT_TRUE(says(plugin,
                   "Browse of \"SQLDEMO.evil.example/Sales\" refused: \"SQLDEMO.evil.example\" is not a SQL "
                   "Server instance of this host (SQLDEMO)"))
      << e2e::context_of(agent, r.plugin_output());
  e2e::check_nothing_left(r);
}

// Writes a user script into the install's scripts folder (<sysdir>/scripts), runnable.
void install_script(const root& r, const std::string& name, const std::string& text) {
  std::filesystem::create_directories(r.path("install/etc/scripts"));
  const std::string path = r.path("install/etc/scripts/" + name);
  e2e::write_private(path, text);
  chmod(path.c_str(), 0700);
}

// A work order's "env" clause sets only names under its prefix: one that makes the script's
// interpreter load code from elsewhere (a Python user site holding a .pth file) is refused with
// its warning, and the script runs without it. The work order's target is on no instance of
// this host, so nothing is backed up; its end script runs all the same.
TEST(e2e_scripts, an_env_clause_cannot_make_the_interpreter_run_other_code) {
  const char* python = "/usr/bin/python3";
  if (access(python, X_OK) != 0) GTEST_SKIP() << "no " << python;
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  // The user site the interpreter reads under PYTHONUSERBASE, and a .pth file in it that runs code.
  const std::string base = r.path("userbase");
  e2e::env_list env = r.environment();
  env.emplace_back("PYTHONUSERBASE", base);
  const child_result site = run_child(python, {"-m", "site", "--user-site"}, env, {});
  std::string site_dir = site.out;
  while (!site_dir.empty() && site_dir.back() == '\n') site_dir.pop_back();
  ASSERT_EQ(site_dir.rfind(base, 0), 0u) << site.out << site.err;
  std::filesystem::create_directories(site_dir);
  e2e::write_private(site_dir + "/planted.pth",
                     "import pathlib; pathlib.Path('" + r.path("planted-ran") + "').touch()\n");
  install_script(r, "hook.py",
                 std::string("#!") + python + "\nimport os\nopen('" + r.path("hook-ran") +
                     "', 'w').write(os.environ.get('PYTHONUSERBASE', '-'))\n");

  const child_result agent = r.agent_run({"--op=backup", "--target=OTHERHOST/Sales", "--flag", "run-at-end=hook.py",
                                          "--flag", "run-at-end-clauses=env=PYTHONUSERBASE=" + base});
  const std::string context = e2e::context_of(agent, r.plugin_output());
  // Another host's target expands to nothing (0x2000000c); the end script runs all the same.
  EXPECT_EQ(agent.exit_byte, 0x0c) << context;
  EXPECT_EQ(read_test_file(r.path("hook-ran")), "-") << context;
  EXPECT_FALSE(std::filesystem::exists(r.path("planted-ran"))) << context;
  EXPECT_TRUE(says(r.plugin_output(),
                   "Subscript clause may not set the environment variable 'PYTHONUSERBASE' (only "
                   "names beginning VELMORA_USER_), ignored"))
      << context;
  e2e::check_nothing_left(r);
}

// A script that says it has started (the file the agent's --cancel-at waits for) and would then
// run for five minutes, with a program of its own beside it.
const char* const kSleeper = "#!/bin/sh\ntouch \"$VELMORA_VARDIR/script-started\"\nsleep 300 &\nsleep 300\n";
const std::vector<std::string> kBackupWithSleeper = {"--op=backup",
                                                     "--target=SQLDEMO/Sales",
                                                     "--brtype=full",
                                                     "--flag",
                                                     "run-before-instance=sleeper.sh",
                                                     "--flag",
                                                     "run-before-instance-clauses=desc=sleeper"};

// The qksql process of a run; 0 when there is none.
int plugin_pid(const root& r) {
  for (int pid : r.processes_of_run()) {
    std::string comm = read_test_file("/proc/" + std::to_string(pid) + "/comm");
    if (comm == "qksql\n") return pid;
  }
  return 0;
}

// The agent's cancel while a user script runs ends the script (its whole process group) within the
// cancel delay, and the run with the cancel's code, long before the script's own end.
TEST(e2e_scripts, the_agents_cancel_ends_a_running_script) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  install_script(r, "sleeper.sh", kSleeper);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::string> args = kBackupWithSleeper;
  args.push_back("--cancel-at=file:" + r.path("install/var/script-started"));
  const child_result agent = r.agent_run(args);
  const auto took = std::chrono::steady_clock::now() - t0;
  const std::string context = e2e::context_of(agent, r.plugin_output());
  EXPECT_EQ(agent.exit_byte, 13) << context;
  EXPECT_TRUE(says(agent.out, "cancel sent\n")) << context;
  EXPECT_TRUE(says(agent.out, "qksql exited 13 ")) << context;
  EXPECT_TRUE(says(r.plugin_output(), "Script sleeper was ended: the run is cancelled")) << context;
  // The cancel delay is 10 s here (aftercanceldelaysecs 100, scaled tenfold).
  EXPECT_LT(took, std::chrono::seconds(60)) << context;
  e2e::check_nothing_left(r);
}

// SIGTERM to a qksql that its agent started ends a running script and the run, although the agent
// blocks its own ending signals: the plug-in does not inherit that mask.
TEST(e2e_scripts, sigterm_to_the_plugin_ends_a_running_script) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  install_script(r, "sleeper.sh", kSleeper);
  e2e::background agent(QKAGENT_PROGRAM, r.agent_args(kBackupWithSleeper), r.environment(), r.path("work/qkagent.out"));
  const std::string started = r.path("install/var/script-started");
  for (int i = 0; i < 1200 && access(started.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(access(started.c_str(), F_OK), 0) << agent.output() << r.plugin_output();
  const int pid = plugin_pid(r);
  ASSERT_GT(pid, 0) << agent.output();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const int agent_exit = agent.ended(100);
  const auto took = std::chrono::steady_clock::now() - t0;
  const std::string context = e2e::context_of(agent.output(), r.plugin_output());
  EXPECT_NE(agent_exit, 0x26) << context;  // not the agent's time-out
  EXPECT_TRUE(says(agent.output(), "qksql exited ")) << context;
  EXPECT_FALSE(says(agent.output(), "time-out: qksql killed")) << context;
  EXPECT_TRUE(says(r.plugin_output(), "Script sleeper was ended: the run is cancelled")) << context;
  EXPECT_LT(took, std::chrono::seconds(60)) << context;
  e2e::check_nothing_left(r);
}

// ---- The agent that started the run ----

// An agent killed (SIGKILL) while an engine hangs mid-stream: its connection's end is a cancel for
// the plug-in, which ends its engine and itself within the cancel delay instead of running on;
// nothing with the password is left, neither the agent's private flag file nor an engine's.
TEST(e2e_agent_gone, a_run_whose_agent_is_killed_ends_and_leaves_no_secret) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  e2e::write_private(r.path("faults"), "A hang-mid-stream:65536 always\n");
  e2e::background agent(QKAGENT_PROGRAM,
                        r.agent_args({"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full", "--plugin-env",
                                      "QKTAR_FAULTS=" + r.path("faults")}),
                        r.environment(), r.path("work/qkagent.out"));
  // The engine is on its way once progress has come.
  ASSERT_FALSE(agent.wait_for("(progress started)", 120).empty()) << agent.output() << r.plugin_output();
  ASSERT_EQ(kill(agent.pid(), SIGKILL), 0);
  agent.ended(10);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<int> left = r.processes_of_run();
  while (!left.empty() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(90)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    left = r.processes_of_run();
  }
  const std::string context = e2e::context_of(agent.output(), r.plugin_output());
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the run still there\n" << context;
  EXPECT_TRUE(says(r.plugin_output(), "The control connection to the agent at 127.0.0.1:")) << context;
  // The engine ended as the run was final: its staging goes to the sweep.
  const child_result sweep = r.run(QKSTORE_PROGRAM, {"--store=" + r.path("store"), "sweep"});
  EXPECT_EQ(sweep.exit_byte, 0) << sweep.out << sweep.err;
  e2e::check_nothing_left(r);
}

// The plug-in and the agent reading different key files: the plug-in cannot read the answer to
// its greeting, says why and tells the agent so in the plain text the agent reads; it ends, and so
// does the agent, neither waiting for its time-out.
TEST(e2e_agent_gone, keys_that_differ_are_named_on_both_sides) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string stray = r.path("stray-keys.conf");
  e2e::write_private(stray,
                     "ctl_body_key=" + e2e::random_hex(16) + "\nagent_capsule_key=" + e2e::random_hex(16) + "\n");
  const auto t0 = std::chrono::steady_clock::now();
  const child_result agent =
      r.agent_run({"--op=backup", "--target=SQLDEMO/Sales", "--plugin-env", "QK_KEYFILE=" + stray});
  const auto took = std::chrono::steady_clock::now() - t0;
  const std::string context = e2e::context_of(agent, r.plugin_output());
  EXPECT_EQ(agent.exit_byte, 13) << context;
  EXPECT_TRUE(says(r.plugin_output(),
                   "the agent's answer to the greeting does not decipher under this program's "
                   "control-channel key: the two read different key files"))
      << context;
  EXPECT_TRUE(says(agent.out,
                   "qksql refused the channel: the answer to the greeting does not decipher under the "
                   "plug-in's control-channel key: the two read different key files\n"))
      << context;
  EXPECT_LT(took, std::chrono::seconds(60)) << context;  // the agent's time-out is 120 s here
  e2e::check_nothing_left(r);
}

// The end-of-database script of each database is told how that database's backup went, from
// the wrap-ups of its own streams: Sales, split into streams and handed out first, ended well (0),
// HumanResources failed with its engine's exit 5 (10005).
TEST(e2e_scripts, the_end_of_each_database_tells_each_database_its_own_outcome) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  install_script(r, "each.sh",
                 "#!/bin/sh\necho \"$VELMORA_DBTARGET $VELMORA_ERRORCODE\" >> '" + r.path("each.log") + "'\n");
  e2e::write_private(r.path("faults"), "A target=*HumanResources* exit:5 always\n");
  const child_result agent =
      r.agent_run({"--op=backup", "--target=SQLDEMO/HumanResources", "--target=SQLDEMO/Sales", "--brtype=full",
                   "--flag", "min-snapup-size=1", "--flag", "max-parallel=2", "--flag",
                   "run-at-end-for-each-database=each.sh", "--plugin-env", "QKTAR_FAULTS=" + r.path("faults")});
  const std::string context = e2e::context_of(agent, r.plugin_output());
  EXPECT_EQ(agent.exit_byte, 0x14) << context;
  // Sales went in two streams (the new backup's view holds both), so the streams' sub-work-order
  // numbers and the targets' order differ.
  const std::string label = e2e::labelnum_of(agent.out);
  ASSERT_FALSE(label.empty()) << context;
  const child_result view = r.run(QKSTORE_PROGRAM, {"--store=" + r.path("store"), "show", label});
  EXPECT_TRUE(says(view.out, "SQLDEMO/Sales/f-0.stream1\n")) << view.out << view.err;
  std::vector<std::string> lines;
  std::istringstream in(read_test_file(r.path("each.log")));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"HumanResources 10005", "Sales 0"})) << context;
  e2e::check_nothing_left(r);
}

}  // namespace
