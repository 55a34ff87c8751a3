// How a work order ends, end to end: what the agent's console, the final summary, the exit codes
// and the store say once a run failed, was cancelled or ran without its agent. The exit code and
// the final summary come from one derivation, so every run below checks that they agree, and that
// a failed run names its reason and no backup the store does not show.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "e2e_root.h"

namespace e2e_endings {

using e2e::root;

// The final summary's fields, from the agent's line ("" for a field it lacks).
struct summary_fields {
  bool found = false;
  int errorcode = -1, exitcode = -1, errors = -1;
  std::string labelnum;
};

summary_fields summary_of(const std::string& agent_out) {
  summary_fields s;
  std::smatch m;
  if (!std::regex_search(agent_out, m,
                         std::regex("final summary errorcode=(\\d+) exitcode=(\\d+) realm=[^\n]* labelnum=(\\d*) "
                                    "bytes=\\d* errors=(\\d+)")))
    return s;
  s.found = true;
  s.errorcode = std::stoi(m[1]);
  s.exitcode = std::stoi(m[2]);
  s.labelnum = m[3];
  s.errors = std::stoi(m[4]);
  return s;
}

// The run has a final summary, and it says what the plug-in's exit byte says
// (e2e::summary_says_the_exit holds the rule).
void summary_agrees_with(const std::string& agent_out, int byte, const std::string& context) {
  ASSERT_TRUE(summary_of(agent_out).found) << context;
  e2e::summary_says_the_exit(agent_out, byte, context);
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// An engine that crashed, or a run cancelled mid-stream, leaves its staging to the sweep.
void sweep(const root& r) {
  const child_result swept = r.run(QKSTORE_PROGRAM, {"--store=" + r.path("store"), "sweep"});
  EXPECT_EQ(swept.exit_byte, 0) << swept.out << swept.err;
}

// A run that failed shows its reason on the agent's console (the plug-in's first Error line) and
// its final summary names no label the store does not show and counts the Error lines written: a
// wrong password, and a backup in three streams whose second stream's engine crashes, which
// commits nothing. SQL Server's own line names what the plug-in told it (the engine's pipe closed),
// not a full disk.
TEST(e2e_endings, a_failed_backup_names_its_reason_and_no_hidden_label) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  e2e::write_private(r.path("wrong"), "not-the-password\n");
  const child_result denied =
      r.agent_run({"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full", "--password-file=" + r.path("wrong")});
  const std::string denied_all = denied.out + denied.err + "\nqksql:\n" + r.plugin_output();
  EXPECT_EQ(denied.exit_byte, 7) << denied_all;
  summary_agrees_with(denied.out, 7, denied_all);
  // The engine's own words, with the byte it exited with.
  EXPECT_NE(denied.out.find("\nreason: SQL plug-in will now terminate due to the following qktar error: 'qktar exited "
                            "1 (qktar-standin: password does not match account 'ACME/SQLDEMO')'\n"),
            std::string::npos)
      << denied_all;

  e2e::write_private(r.path("faults"), "A target=*stream1* crash-after:65536 always\n");
  const child_result agent =
      r.agent_run({"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full", "--flag", "max-parallel=3", "--flag",
                   "min-snapup-size=1", "--plugin-env", "QKTAR_FAULTS=" + r.path("faults")});
  const std::string plugin = r.plugin_output();
  const std::string all = agent.out + agent.err + "\nqksql:\n" + plugin;
  // Three streams, the second one's engine crashed.
  for (const char* stream : {"f-0.stream0", "f-0.stream1", "f-0.stream2"})
    EXPECT_NE(plugin.find(stream), std::string::npos) << stream << "\n" << all;
  EXPECT_EQ(agent.exit_byte, 7) << all;
  const summary_fields s = summary_of(agent.out);
  summary_agrees_with(agent.out, 7, all);
  EXPECT_EQ(s.labelnum, "") << all;
  EXPECT_GE(s.errors, count_of(plugin, "qksql Error <")) << all;
  EXPECT_GT(s.errors, 0) << all;
  EXPECT_NE(agent.out.find("\nreason: SQL plug-in will now terminate due to the following qktar error: 'qktar was "
                           "ended by a signal'\n"),
            std::string::npos)
      << all;
  EXPECT_EQ(plugin.find("not enough space"), std::string::npos) << all;
  EXPECT_NE(plugin.find("failed: 109(The pipe has been ended.)"), std::string::npos) << all;
  EXPECT_EQ(e2e::visible_backups(r.store_list()), 0u) << all;
  sweep(r);
  e2e::check_nothing_left(r);
}

// A validation whose engine finds a stream of the backup damaged fails: its own numbered line, a
// failure code, and a final summary that says so.
TEST(e2e_endings, a_damaged_backup_fails_its_validation) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  const child_result backup = r.agent_run({"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full"});
  const std::string label = e2e::labelnum_of(backup.out);
  ASSERT_FALSE(label.empty()) << backup.out << r.plugin_output();
  const std::vector<std::string> corrupt = {"--store=" + r.path("store"), "corrupt", label,
                                            "SQLDEMO/Sales/f-0.stream0", "100000"};
  const child_result damaged = r.run(QKSTORE_PROGRAM, corrupt);
  ASSERT_EQ(damaged.exit_byte, 0) << damaged.out << damaged.err;

  const child_result agent = r.agent_run({"--op=validate", "--labelnum=" + label});
  const std::string plugin = r.plugin_output();
  const std::string all = agent.out + agent.err + "\nqksql:\n" + plugin;
  EXPECT_EQ(agent.exit_byte, 7) << all;
  summary_agrees_with(agent.out, 7, all);
  EXPECT_NE(plugin.find("Error <16259>: Validating backup failed."), std::string::npos) << all;
  EXPECT_NE(plugin.find("Final summary generated subwork 1, cancelled/aborted 1, snapview 0, exitcode 536870919"),
            std::string::npos)
      << all;
  // The byte flipped back: the store is whole again for the checks of every run.
  ASSERT_EQ(r.run(QKSTORE_PROGRAM, corrupt).exit_byte, 0);
  e2e::check_nothing_left(r);
}

// The agent answers the final summary of a good two-database backup with a cancel: the work order
// is over, so the cancel changes neither the summary's code nor the process's.
TEST(e2e_endings, a_cancel_after_the_final_summary_changes_nothing) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  const child_result agent = r.agent_run({"--op=backup", "--target=SQLDEMO/Sales", "--target=SQLDEMO/HumanResources",
                                          "--brtype=full", "--cancel-at=final-summary"});
  const std::string plugin = r.plugin_output();
  const std::string all = agent.out + agent.err + "\nqksql:\n" + plugin;
  EXPECT_NE(agent.out.find("cancel sent"), std::string::npos) << all;
  EXPECT_NE(agent.out.find("qksql exited 0 "), std::string::npos) << all;
  EXPECT_EQ(agent.exit_byte, 0) << all;
  summary_agrees_with(agent.out, 0, all);
  EXPECT_EQ(e2e::visible_backups(r.store_list()), 1u) << all;
  e2e::check_nothing_left(r);
}

// Ctrl-C on the agent while the engine streams (slowed, so the run is still going): the agent
// cancels the run, which ends with the cancel's code and says so in its final summary; the
// plug-in's line for the stopped stream names the cancel, not an engine error.
TEST(e2e_endings, an_interrupted_agent_cancels_the_run) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  e2e::write_private(r.path("faults"), "A slow:1048576 always\n");
  e2e::background agent(QKAGENT_PROGRAM,
                        r.agent_args({"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full", "--plugin-env",
                                      "QKTAR_FAULTS=" + r.path("faults")}),
                        r.environment(), r.path("work/agent.out"));
  const bool streaming = !agent.wait_for("(progress  \\d+ MiB processed)", 120).empty();
  const int exit_byte = agent.stop(120, SIGINT);
  const std::string out = agent.output();
  const std::string plugin = r.plugin_output();
  const std::string all = out + "\nqksql:\n" + plugin;
  ASSERT_TRUE(streaming) << all;
  EXPECT_EQ(exit_byte, 13) << all;
  EXPECT_NE(out.find("interrupted: cancelling the run\ncancel sent"), std::string::npos) << all;
  EXPECT_EQ(out.find("time-out"), std::string::npos) << all;
  EXPECT_NE(out.find("qksql exited 13 "), std::string::npos) << all;
  summary_agrees_with(out, 13, all);
  EXPECT_NE(plugin.find("The data transfer of 'SQLDEMO/Sales/f-0.stream0' was cancelled"), std::string::npos) << all;
  EXPECT_EQ(plugin.find("0xffffffff"), std::string::npos) << all;
  EXPECT_EQ(e2e::visible_backups(r.store_list()), 0u) << all;
  sweep(r);
  e2e::check_nothing_left(r);
}

// qksql from a shell with no agent listening: the announced local run. The backup is stored and the
// run ends in success: the call-home that found nobody is a Warning, and the flags of the user's own
// command line, which its work order carries, draw no warning that a work order cannot set them.
// SIGINT during such a run cancels it: the cancel's code, in the process and in its final summary.
TEST(e2e_endings, a_command_line_run_without_an_agent) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  e2e::write_private(r.path("qksql.flags"), "--password=" + r.password() + "\n");
  // A port nobody listens on; the wait for an answer to the ad-hoc request, which the call-home that
  // found nobody never sends, is cut to a second (scaled). The engine's call-back gets the time the
  // agent's runs give it: a tenth of the default 30 s is too short under the sanitizers.
  const std::vector<std::string> args = {"--flagfile=" + r.path("qksql.flags"),
                                         "--vardir=" + r.path("install/var"),
                                         "--bindir=" + r.path("install/bin"),
                                         "--sysdir=" + r.path("install/etc"),
                                         "--hostname-sql=SQLDEMO",
                                         std::string("--account=") + e2e::kAccount,
                                         "--id=agent1",
                                         "--ctlcallport=9",
                                         "--adhoc-timeoutsecs=10",
                                         "--subprocesstimeoutsecs=600",
                                         "--operation=backup",
                                         "SQLDEMO/Sales"};
  const child_result local = r.run(QKSQL_PROGRAM, args);
  const std::string out = local.out + local.err;
  EXPECT_EQ(local.exit_byte, 0) << out;
  EXPECT_NE(out.find("Warning <6658>: Unable to connect to 127.0.0.1:9"), std::string::npos) << out;
  EXPECT_NE(out.find("<12593>: Unable to contact the MCS, proceeding with operation"), std::string::npos) << out;
  EXPECT_EQ(out.find("cannot be set by a work order"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, " Error <"), 0) << out;
  EXPECT_NE(out.find("Final summary generated subwork 1, cancelled/aborted 0, snapview 1, exitcode 0"),
            std::string::npos)
      << out;
  EXPECT_EQ(e2e::visible_backups(r.store_list()), 1u) << out;

  e2e::write_private(r.path("faults"), "A slow:1048576 always\n");
  e2e::env_list env = r.environment();
  env.emplace_back("QKTAR_FAULTS", r.path("faults"));
  e2e::background interrupted(QKSQL_PROGRAM, args, env, r.path("work/interrupted.out"));
  const bool streaming = !interrupted.wait_for("(Process \\d+ \\([^)]*qktar\\) for workorder \\S+#1 started)", 120).empty();
  const int exit_byte = interrupted.stop(120, SIGINT);
  const std::string said = interrupted.output();
  ASSERT_TRUE(streaming) << said;
  EXPECT_EQ(exit_byte, 13) << said;
  EXPECT_TRUE(std::regex_search(said, std::regex("Final summary generated [^\n]*, exitcode 536870925\n"))) << said;
  EXPECT_EQ(e2e::visible_backups(r.store_list()), 1u) << said;
  std::remove(r.path("qksql.flags").c_str());
  sweep(r);
  e2e::check_nothing_left(r);
}

}  // namespace e2e_endings
