// What a newcomer meets: the README's own backup and restore, run as written; the mistakes a user
// makes first, each named by its cause on the agent's console; what the programs' help and version
// say; and the demo's verdict when a step fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "e2e_root.h"
#include "net/loopback_port_test.h"
#include "net/testca_test.h"
#include "scratch_folder.h"

namespace e2e_newcomer {

namespace fs = std::filesystem;
using e2e::root;

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The places the README's steps run in: a new folder made from scratch, or the folder a demo kept.
enum class place { from_scratch, in_the_demo_folder };

// The shell blocks of the README that follow a "<!-- readme-test" marker for the place (a marker
// naming no place is for both), in their order, joined: the commands a reader types there, as the
// README writes them.
std::string readme_commands(place where, std::string& error) {
  std::istringstream in(read_test_file(QK_README));
  const std::string wanted = where == place::from_scratch ? "from-scratch" : "in-the-demo-folder";
  std::string script, line;
  int blocks = 0, own = 0;
  while (std::getline(in, line)) {
    if (line.rfind("<!-- readme-test", 0) != 0) continue;
    // The word after the marker, without a ':' that ends it, names the place.
    std::istringstream words(line.substr(16));
    std::string named;
    words >> named;
    if (!named.empty() && named.back() == ':') named.pop_back();
    const bool placed = named == "from-scratch" || named == "in-the-demo-folder";
    if (!std::getline(in, line) || line != "```bash") {
      error = "a readme-test marker not followed by a ```bash block: " + line;
      return std::string();
    }
    std::string block;
    bool closed = false;
    while (std::getline(in, line)) {
      if (line == "```") {
        closed = true;
        break;
      }
      block += line + "\n";
    }
    if (!closed) {
      error = "a readme-test block without its end";
      return std::string();
    }
    if (placed && named != wanted) continue;
    script += block;
    ++blocks;
    own += placed;
  }
  if (own == 0 || blocks < 2)
    error = "the README has " + std::to_string(own) + " readme-test blocks of its own for " + wanted + " and " +
            std::to_string(blocks - own) + " for both places, not its section's";
  return script;
}

std::string folder_of(const std::string& program) { return fs::path(program).parent_path().string(); }

// What the README's steps run with: the build's programs on the search path, as the README has
// the reader put them, scratch files under the folder's tmp, and the run's tag on every process.
e2e::env_list readme_environment(const std::string& tmp, const std::string& run_id) {
  const char* system_path = std::getenv("PATH");
  return {{"PATH", folder_of(QKAGENT_PROGRAM) + ":" + folder_of(QKSQLSIM_PROGRAM) + ":" +
                       (system_path ? system_path : "/usr/bin:/bin")},
          {"TMPDIR", tmp},
          {"QKTAR_RUNID", run_id}};
}

// The commands in one bash that stops at the first command that fails, in the folder.
child_result run_readme(const std::string& folder, const std::string& commands, const e2e::env_list& env) {
  return run_child("/bin/bash", {"-euo", "pipefail", "-c", "cd '" + folder + "'\n" + commands}, env,
                   {"QK_KEYFILE", "QKSQL_SIM_ROOT", "QKSQL_SIM_HOST", "QKSQL_DRIVE_C", "QKTAR_STORE", "QK_TIME_SCALE"});
}

// No process of the run is left.
void no_process_of(const std::string& run_id) {
  std::vector<int> pids = e2e::processes_tagged(run_id);
  for (int i = 0; i < 300 && !pids.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pids = e2e::processes_tagged(run_id);
  }
  EXPECT_TRUE(pids.empty()) << pids.size() << " processes of the run still there";
}

// "Your own backup and restore" from scratch, its commands as the README gives them, in one bash
// that stops at the first command that fails, with the build's programs on the search path as the
// README has the reader put them: the install, the key file, the store and the estate; a full and a
// log backup, a restore to a point in time under a new name, a validation and a browse through
// qkagent; the simulator's and the store's checks. Every run's final summary agrees with its exit,
// the store shows the two backups, the restored database is the source as it was at that time, and
// the agent's console carries no line of the control channel's own.
TEST(e2e_readme, the_own_backup_and_restore_runs_as_written) {
  std::string error;
  const std::string commands = readme_commands(place::from_scratch, error);
  ASSERT_TRUE(error.empty()) << error;
  scratch_folder dir;
  ASSERT_EQ(::mkdir((dir / "tmp").c_str(), 0700), 0);
  const std::string run_id = "e2e-" + e2e::random_hex(8);
  const child_result r = run_readme(dir.path(), commands, readme_environment(dir / "tmp", run_id));
  const std::string out = r.out + r.err;
  ASSERT_EQ(r.exit_byte, 0) << commands << "\n----\n" << out;

  // Four work orders held (backup, log backup, restore, validation), each summary as its exit says;
  // the browse ended with the agent's cancel.
  EXPECT_EQ(count_of(out, "final summary errorcode=0 exitcode=20 "), 4) << out;
  EXPECT_EQ(count_of(out, "qksql exited 0 (EXIT_OK/0)"), 4) << out;
  EXPECT_EQ(count_of(out, "cancel sent\nplug-in disconnected\nqksql exited 13 (EXIT_CANCELED/"), 1) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\nSales_copy1 +\\d{4}-\\d\\d-\\d\\d "))) << out;
  EXPECT_NE(out.find("ok\tSQLDEMO/Sales_copy1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("store consistent\n"), std::string::npos) << out;
  // The agent's console: its own lines and the run's, not the channel's informational ones.
  EXPECT_EQ(out.find("Setting ctl"), std::string::npos) << out;
  EXPECT_EQ(out.find(" Info: "), std::string::npos) << out;

  const std::string home = dir / "qksql-try";
  const child_result listed = run_child(QKSTORE_PROGRAM, {"--store=" + home + "/store", "list"}, {});
  EXPECT_EQ(e2e::visible_backups(listed.out), 2u) << listed.out;
  const e2e::env_list estate = {{"QKSQL_SIM_ROOT", home + "/estate"}};
  for (const char* database : {"SQLDEMO/Sales", "SQLDEMO/Sales_copy1"}) {
    const child_result v = run_child(QKSQLSIM_PROGRAM, {"verify", "--db", database, "--state", "ONLINE"}, estate);
    EXPECT_EQ(v.exit_byte, 0) << database << "\n" << v.out << v.err;
  }
  // Nothing of the runs is left: no staging, no flag file, no private folder, no process.
  for (const std::string& folder : {home + "/store/tmp", home + "/install/var/flags", dir / "tmp"})
    if (fs::exists(folder)) EXPECT_TRUE(fs::is_empty(folder)) << folder;
  std::string password = read_test_file(home + "/password");
  while (!password.empty() && password.back() == '\n') password.pop_back();
  ASSERT_EQ(password.size(), 24u);
  for (const std::string& file : e2e::files_holding(home, password, home + "/install/bin", home + "/password"))
    ADD_FAILURE() << "the password is in " << file;
  no_process_of(run_id);
}

// The README's steps in the folder a demo kept (scripts/demo.sh --keep), where the demo has made
// its own backups and restored Sales as Sales_copy, run twice as a reader may: each run holds, with
// its output kept apart (work/1, work/2: each step's agent output and qksql's) and a restore of its
// own (Sales_copy1, Sales_copy2), each the source as it was at its point in time; the demo's own
// Sales_copy stays as the demo left it, and the store stays consistent.
TEST(e2e_readme, the_own_backup_and_restore_runs_twice_in_the_demos_folder) {
  std::string error;
  const std::string commands = readme_commands(place::in_the_demo_folder, error);
  ASSERT_TRUE(error.empty()) << error;
  scratch_folder dir;
  ASSERT_EQ(::mkdir((dir / "tmp").c_str(), 0700), 0);
  const std::string run_id = "e2e-" + e2e::random_hex(8);
  const std::string tree = fs::path(QKAGENT_PROGRAM).parent_path().parent_path().string();
  const child_result demo = run_child(QK_DEMO_SCRIPT, {"--keep", "--build=" + tree},
                                      {{"TMPDIR", dir / "tmp"}, {"QKTAR_RUNID", run_id}}, {"QK_KEYFILE"});
  ASSERT_EQ(demo.exit_byte, 0) << demo.out << demo.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(demo.out, m, std::regex("demo: scratch folder kept at (\\S+)\n"))) << demo.out;
  const std::string kept = m[1];
  std::smatch stop;
  ASSERT_TRUE(std::regex_search(demo.out, stop, std::regex("as SQLDEMO/Sales_copy, stopped at ([0-9: -]+)\n")))
      << demo.out;

  const e2e::env_list env = readme_environment(dir / "tmp", run_id);
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE("run " + std::to_string(n));
    const child_result r = run_readme(kept, commands, env);
    const std::string out = r.out + r.err;
    ASSERT_EQ(r.exit_byte, 0) << commands << "\n----\n" << out;
    const std::string copy = "Sales_copy" + std::to_string(n);
    EXPECT_EQ(count_of(out, "final summary errorcode=0 exitcode=20 "), 4) << out;
    EXPECT_NE(out.find("ok\tSQLDEMO/" + copy + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("store consistent\n"), std::string::npos) << out;
    // This run's output, apart from the others': each step's agent output and qksql's.
    const std::string own = kept + "/work/" + std::to_string(n);
    for (const char* step : {"full", "log", "restore", "validate", "browse"}) {
      EXPECT_TRUE(fs::exists(own + "/" + step + "/qksql.out")) << own << "/" << step;
      EXPECT_NE(read_test_file(own + "/" + step + "/agent.out").find("qksql exited "), std::string::npos)
          << own << "/" << step;
    }
    EXPECT_NE(read_test_file(own + "/restore/agent.out").find(" restored=SQLDEMO/" + copy + ":made"),
              std::string::npos)
        << read_test_file(own + "/restore/agent.out");
  }
  // The first run's output is still there, its own: it made other backups than the second.
  EXPECT_NE(e2e::labelnum_of(read_test_file(kept + "/work/1/log/agent.out")),
            e2e::labelnum_of(read_test_file(kept + "/work/2/log/agent.out")));
  const e2e::env_list estate = {{"QKSQL_SIM_ROOT", kept + "/estate"}};
  const child_result demo_copy = run_child(QKSQLSIM_PROGRAM,
                                           {"verify", "--db", "SQLDEMO/Sales_copy", "--against", kept + "/at_point",
                                            "--state", "ONLINE", "--stop-at", stop[1].str()},
                                           estate);
  EXPECT_EQ(demo_copy.exit_byte, 0) << demo_copy.out << demo_copy.err;
  const child_result check = run_child(QKSTORE_PROGRAM, {"--store=" + kept + "/store", "check"}, {});
  EXPECT_EQ(check.exit_byte, 0) << check.out << check.err;
  for (const std::string& folder : {kept + "/store/tmp", kept + "/install/var/flags"})
    if (fs::exists(folder)) EXPECT_TRUE(fs::is_empty(folder)) << folder;
  no_process_of(run_id);
}

// A root whose Sales is copied aside, so each row can show that its failure left the database as
// it was.
class e2e_causes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(r_.ok()) << r_.error();
    const child_result copy = r_.sim({"snapshot", "--db", "SQLDEMO/Sales", "--out", r_.path("sales_before")});
    ASSERT_EQ(copy.exit_byte, 0) << copy.out << copy.err;
  }
  // Sales as it was, online; the database a row named (if any) not made; the store's visible
  // backups as many as before; nothing of the run left.
  void left_as_it_was(const std::string& not_made, size_t backups) {
    const child_result v =
        r_.sim({"verify", "--db", "SQLDEMO/Sales", "--against", r_.path("sales_before"), "--state", "ONLINE"});
    EXPECT_EQ(v.exit_byte, 0) << v.out << v.err;
    if (!not_made.empty()) EXPECT_NE(r_.sim({"show", "--db", not_made}).exit_byte, 0) << not_made;
    EXPECT_EQ(e2e::visible_backups(r_.store_list()), backups);
    e2e::check_nothing_left(r_);
  }
  // A run that fails with the exit byte: its final summary says so and names no backup but a
  // visible one (a failed restore names the one it read). What the agent and qksql printed, and
  // the console's reason.
  struct failed_run {
    child_result agent;
    std::string plugin, all, reason;
  };
  failed_run run_failing(const std::vector<std::string>& args, int exit_byte) {
    failed_run f;
    f.agent = r_.agent_run(args);
    f.plugin = r_.plugin_output();
    f.all = f.agent.out + f.agent.err + "\nqksql:\n" + f.plugin;
    EXPECT_EQ(f.agent.exit_byte, exit_byte) << f.all;
    EXPECT_NE(f.agent.out.find("final summary "), std::string::npos) << f.all;
    e2e::summary_says_the_exit(f.agent.out, exit_byte, f.all);
    if (const std::string label = e2e::labelnum_of(f.agent.out); !label.empty())
      EXPECT_TRUE(std::regex_search(r_.store_list(), std::regex("(^|\n)\\S+ " + label + " view ")))
          << "the summary names backup " << label << ", not a visible one\n"
          << f.all;
    f.reason = e2e::reason_of(f.agent.out);
    return f;
  }
  // A full backup of Sales; its label.
  std::string full_backup() {
    const child_result backup = r_.agent_run({"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full"});
    const std::string label = e2e::labelnum_of(backup.out);
    EXPECT_FALSE(label.empty()) << backup.out << r_.plugin_output();
    return label;
  }
  root r_;
};

// Mistakes the agent refuses before it starts qksql: a backup type that is no type, named with the
// three it takes; a key file that is not there, named with its two keys and the command that makes
// it, with the code of a run that could not start (not the one of a qksql that never called home),
// as a plug-in program that cannot be started, a port another program holds (the call-home's, a
// replica's, a redirect's) and a folder for temporary files that is none end too. No run, so no
// final summary.
TEST_F(e2e_causes, the_agent_refuses_before_qksql_starts) {
  const child_result typo = r_.agent_run({"--op=backup", "--target=SQLDEMO/Sales", "--brtype=ful"});
  EXPECT_EQ(typo.exit_byte, 2) << typo.out << typo.err;
  EXPECT_EQ(typo.err,
            "qkagent: unknown backup type 'ful': --brtype takes full, differential or incremental (a log backup) "
            "(qkagent --help shows what it takes)\n");
  EXPECT_EQ(typo.out, "");

  // The key file of an etc folder that has none (and no QK_KEYFILE naming another).
  e2e::env_list env = r_.environment();
  std::erase_if(env, [](const auto& e) { return e.first == "QK_KEYFILE"; });
  const std::string etc = r_.path("etc-without-keys");
  fs::create_directories(etc);
  const child_result keyless =
      run_child(QKAGENT_PROGRAM, r_.agent_args({"--op=backup", "--target=SQLDEMO/Sales", "--sysdir=" + etc}), env,
                {"QK_KEYFILE"});
  EXPECT_EQ(keyless.exit_byte, 0x27) << keyless.out << keyless.err;
  EXPECT_NE(keyless.err.find("Control channel key file '" + etc +
                             "/qkkeys.conf' does not exist: it holds two lines, "
                             "ctl_body_key=<32 hexadecimal digits> and agent_capsule_key=<32 hexadecimal digits>, "
                             "and is open to its owner only; make one with (umask 077; "),
            std::string::npos)
      << keyless.err;
  // A key file open to others, and one whose line is not a key: each named, with the same code.
  const struct {
    const char* name;
    std::string text;
    mode_t mode;
    std::string said;
  } bad_keys[] = {
      {"open to others", "ctl_body_key=" + std::string(32, 'a') + "\n", 0644,
       "is open to group or others (mode 0644); it must be 0600 or 0400"},
      {"not a key", "ctl_body_key=not-hexadecimal\n", 0600, "line 1: ctl_body_key is not 32 hexadecimal digits"},
  };
  std::vector<child_result> refusals = {typo, keyless};
  for (const auto& row : bad_keys) {
    SCOPED_TRACE(row.name);
    const std::string folder = r_.path(std::string("etc-") + row.name);
    fs::create_directories(folder);
    const std::string file = folder + "/qkkeys.conf";
    e2e::write_private(file, row.text);
    ASSERT_EQ(::chmod(file.c_str(), row.mode), 0);
    const child_result bad =
        run_child(QKAGENT_PROGRAM, r_.agent_args({"--op=backup", "--target=SQLDEMO/Sales", "--sysdir=" + folder}), env,
                  {"QK_KEYFILE"});
    EXPECT_EQ(bad.exit_byte, 0x27) << bad.out << bad.err;
    EXPECT_NE(bad.err.find("Control channel key file '" + file + "' " + row.said), std::string::npos) << bad.err;
    refusals.push_back(bad);
  }
  for (const child_result& refused : refusals) {
    EXPECT_EQ(refused.out.find("qksql called home"), std::string::npos) << refused.out;
    EXPECT_EQ(refused.out.find("final summary"), std::string::npos) << refused.out;
  }
  EXPECT_FALSE(fs::exists(r_.path("work/qksql.out")));

  // A plug-in program that cannot be started, and a call-home port another program listens on:
  // the code of a run that could not start, each named.
  const nettest::loopback_port held(true);
  ASSERT_NE(held.port(), 0);
  const std::string port = std::to_string(held.port()), missing = r_.path("no-qksql");
  // The redirect's TLS listener needs a certificate folder.
  const std::string certs = r_.path("certs");
  const testca::issued ca = testca::make_ca();
  fs::create_directories(certs);
  testca::write_folder(certs, testca::make_cert(testca::loopback_spec(), &ca), ca);
  ::chmod((certs + "/key.pem").c_str(), 0600);
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::string said;
  } not_started[] = {
      {"a program that is not there", {"--plugin=" + missing}, "qkagent: " + missing + " could not be started"},
      {"a port another program holds", {"--ctlport=" + port}, "qkagent: cannot listen on 127.0.0.1:" + port + "\n"},
      {"a replica's port another program holds",
       {"--peer=127.0.0.1:" + port},
       "qkagent: cannot listen on 127.0.0.1:" + port + "\n"},
      {"a redirect's port another program holds",
       {"--fault=greeting-redirect:" + port, "--certdir=" + certs},
       "qkagent: cannot listen over TLS on 127.0.0.1:" + port + "\n"},
      {"TLS with a certificate folder that holds none",
       {"--tls", "--certdir=" + etc},
       "qkagent: TLS cannot start with the certificates of " + etc + "\n"},
  };
  for (const auto& row : not_started) {
    SCOPED_TRACE(row.name);
    const child_result agent =
        r_.agent_run(e2e::with({"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full"}, row.options));
    EXPECT_EQ(agent.exit_byte, 0x27) << agent.out << agent.err;
    EXPECT_NE(agent.err.find(row.said), std::string::npos) << agent.err;
    EXPECT_EQ(agent.out.find("final summary"), std::string::npos) << agent.out;
  }

  // The folder for temporary files, where the private flag file goes, is a file: named, with the
  // same code (the agent once ended there by an uncaught exception).
  const std::string tmp = r_.path("tmp-a-file");
  e2e::write_private(tmp, "");
  e2e::env_list file_tmp = r_.environment();
  for (auto& [name, value] : file_tmp)
    if (name == "TMPDIR") value = tmp;
  const child_result flagless =
      run_child(QKAGENT_PROGRAM, r_.agent_args({"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full"}), file_tmp,
                {"QK_KEYFILE"});
  EXPECT_EQ(flagless.exit_byte, 0x27) << flagless.out << flagless.err;
  EXPECT_NE(flagless.err.find("qkagent: the private flag file could not be written: the folder for temporary files " +
                              tmp + " cannot be used (Not a directory)\n"),
            std::string::npos)
      << flagless.err;
  EXPECT_EQ(flagless.out.find("final summary"), std::string::npos) << flagless.out;
  fs::remove(tmp);
  left_as_it_was("", 0);
}

// Mistakes qksql meets: each run fails with its code, its final summary agrees, and the console's
// reason names the cause and what sets it right.
TEST_F(e2e_causes, a_failed_run_names_its_cause) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exit_byte;
    std::string reason;  // the start of the reason line, whole when it ends with '\n'
    const char* not_made;
  } rows[] = {
      {"a misspelt work-order flag",
       {"--op=backup", "--target=SQLDEMO/Sales", "--flag", "max-paralel=2"},
       7,
       "Invalid flag: \"--max-paralel\" (the nearest flag is --max-parallel)\n",
       ""},
      {"a database the instance does not have",
       {"--op=backup", "--target=SQLDEMO/Salse", "--brtype=full"},
       7,
       "Database SQLDEMO/Salse does not exist on the instance SQLDEMO.\n",
       "SQLDEMO/Salse"},
      {"no estate",
       {"--op=backup", "--target=SQLDEMO/Sales", "--plugin-env", "QKSQL_SIM_ROOT="},
       12,
       "Unable to retrieve the installed SMO version: QKSQL_SIM_ROOT is not set; it names the simulated SQL "
       "Server's estate (qksql-sim env prints the variables to export).\n",
       ""},
      {"a host the estate does not have",
       {"--op=backup", "--target=SQLDEMO/Sales", "--plugin-flag", "hostname-sql=SQLDEMX"},
       12,
       "sqlconnectimpl_smo::get_installed_instance_list machine 'SQLDEMX' is not known to the network (the "
       "estate's hosts: SQLDEMO); the SQL Server's host is the flag hostname-sql (this machine's name when it "
       "is not set)\n",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const failed_run f = run_failing(row.args, row.exit_byte);
    const std::string reason = f.reason + "\n";
    if (row.reason.back() == '\n')
      EXPECT_EQ(reason, row.reason) << f.all;
    else
      EXPECT_EQ(reason.rfind(row.reason, 0), 0u) << f.all;
    // The plug-in says it once: its user log's line, not a second copy on its standard output.
    EXPECT_EQ(count_of(f.plugin, row.reason.substr(0, row.reason.size() - 1)), 1) << f.all;
    left_as_it_was(row.not_made, 0);
  }
}

// A restore into a drive the machine does not map: the reason names the drive's variable, and no
// database is made.
TEST_F(e2e_causes, a_restore_to_an_unmapped_drive_names_its_variable) {
  const child_result backup = r_.agent_run({"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full"});
  const std::string label = e2e::labelnum_of(backup.out);
  ASSERT_FALSE(label.empty()) << backup.out << r_.plugin_output();
  const child_result agent = r_.agent_run({"--op=restore", "--labelnum=" + label, "--target=SQLDEMO/Sales", "--flag",
                                           "newdbname=Sales_undriven", "--plugin-env", "QKSQL_DRIVE_C="});
  const std::string all = agent.out + agent.err + "\nqksql:\n" + r_.plugin_output();
  EXPECT_EQ(agent.exit_byte, 7) << all;
  e2e::summary_says_the_exit(agent.out, 7, all);
  EXPECT_NE(agent.out.find("final summary "), std::string::npos) << all;
  const std::string reason = e2e::reason_of(agent.out);
  EXPECT_EQ(reason.rfind("Unable to retrieve volume information for 'C:\\' ", 0), 0u) << all;
  EXPECT_NE(reason.find("; no drive mapping for drive \"C:\" (path \"C:\\\"): the variable QKSQL_DRIVE_C names the "
                        "folder of this machine that holds it"),
            std::string::npos)
      << all;
  left_as_it_was("SQLDEMO/Sales_undriven", 1);
}

// A restore of what the store does not hold: a database the backup lacks, a backup the account
// lacks. The reason names the backup, the database and what is missing (the system's own lines
// follow it), and nothing is restored: the database asked for is not made, Sales (restored over
// with REPLACE in the second row) is as it was.
TEST_F(e2e_causes, a_restore_of_what_the_store_lacks_names_it) {
  const std::string label = full_backup();
  ASSERT_FALSE(label.empty());
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string reason, then;
    const char* not_made;
  } rows[] = {
      {"a database the backup does not hold",
       {"--op=restore", "--labelnum=" + label, "--target=SQLDEMO/Salse"},
       "Backup " + label + " holds no database SQLDEMO/Salse; it holds SQLDEMO/Sales.",
       " Error <0000>: Could not retrieve SQL metadata for the given database.\n",
       "SQLDEMO/Salse"},
      {"a backup the store does not hold",
       {"--op=restore", "--labelnum=99", "--target=SQLDEMO/Sales", "--flag", "use-sql-replace-option=true"},
       "The store holds no backup 99 for the account ACME/SQLDEMO that a restore can name: qktar exited 27 "
       "(qktar-standin: no backup with label number 99).",
       " Error <11978>: Unable to load metadata from snapup.\n",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const failed_run f = run_failing(row.args, 12);
    EXPECT_EQ(f.reason, row.reason) << f.all;
    EXPECT_NE(f.plugin.find(row.then), std::string::npos) << f.all;
    left_as_it_was(row.not_made, 1);
  }
}

// The engine's own words are the reason, with the byte it exited with: a store the engine cannot
// find (no QKTAR_STORE, or one naming no store) is not a network failure, nor is an engine that
// says "broken engine" and exits 1 a failed login; a restore whose engine ends with 1 after its
// stream is no successful transfer. Nothing is backed up; a restore that cannot read the
// backup's metadata makes nothing, and the one the server completed is named as made.
TEST_F(e2e_causes, the_engines_own_words_are_the_reason) {
  const std::string label = full_backup();
  ASSERT_FALSE(label.empty());
  // An engine that says why it fails and exits 1, beside the SMO helper builds qksql loads from
  // the same folder.
  const std::string broken = r_.path("broken-bin");
  fs::create_directories(broken);
  for (const auto& entry : fs::directory_iterator(r_.path("install/bin")))
    if (entry.path().filename() != "qktar")
      fs::create_symlink(entry.path(), broken + "/" + entry.path().filename().string());
  const std::string engine = broken + "/qktar";
  e2e::write_private(engine, "#!/bin/sh\necho 'broken engine' >&2\nexit 1\n");
  ASSERT_EQ(::chmod(engine.c_str(), 0700), 0);
  e2e::write_private(r_.path("engine-faults"), "B exit:1 always\n");

  const std::string terminate = "SQL plug-in will now terminate due to the following qktar error: ";
  const std::string no_store = r_.path("no-store");
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exit_byte;
    std::string reason;
    const char* made;  // the database the server restored (and the summary names), if any
  } rows[] = {
      {"a backup without QKTAR_STORE",
       {"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full", "--plugin-env", "QKTAR_STORE="},
       7,
       terminate + "'qktar exited 8 (qktar-standin: QKTAR_STORE is not set)'",
       ""},
      {"a backup to a store that is not there",
       {"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full", "--plugin-env", "QKTAR_STORE=" + no_store},
       7,
       terminate + "'qktar exited 8 (qktar-standin: store " + no_store + " is missing or unreadable)'",
       ""},
      {"a backup by a broken engine",
       {"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full", "--bindir=" + broken},
       7,
       terminate + "'qktar exited 1 (broken engine)'",
       ""},
      {"a restore without QKTAR_STORE",
       {"--op=restore", "--labelnum=" + label, "--target=SQLDEMO/Sales", "--flag", "newdbname=Sales_new",
        "--plugin-env", "QKTAR_STORE="},
       12,
       "The metadata of backup " + label +
           " could not be read: qktar exited 8 (qktar-standin: QKTAR_STORE is not set).",
       ""},
      {"a restore whose engine exits 1 after its stream",
       {"--op=restore", "--labelnum=" + label, "--target=SQLDEMO/Sales", "--flag", "newdbname=Sales_new",
        "--plugin-env", "QKTAR_FAULTS=" + r_.path("engine-faults")},
       7,
       terminate + "'qktar exited 1 (qktar-standin: exit 1 (fault))'",
       "SQLDEMO/Sales_new"},
  };
  const std::regex successful("SQL VDI transfer of [^\n]* successful");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const failed_run f = run_failing(row.args, row.exit_byte);
    EXPECT_EQ(f.reason, row.reason) << f.all;
    // Said in the user log, and nowhere a failure the engine did not report.
    EXPECT_NE(f.plugin.find(" Error <0000>: " + row.reason + "\n"), std::string::npos) << f.all;
    for (const char* unsaid : {"login failed", "cannot establish connection"})
      EXPECT_EQ(f.plugin.find(unsaid), std::string::npos) << unsaid << "\n" << f.all;
    EXPECT_FALSE(std::regex_search(f.plugin, successful)) << f.all;
    if (*row.made) {
      EXPECT_NE(f.agent.out.find(std::string(" restored=") + row.made + ":made"), std::string::npos) << f.all;
      const child_result v =
          r_.sim({"verify", "--db", row.made, "--against", r_.path("sales_before"), "--state", "ONLINE"});
      EXPECT_EQ(v.exit_byte, 0) << v.out << v.err;
      left_as_it_was("", 1);
    } else {
      left_as_it_was(row.exit_byte == 12 ? "SQLDEMO/Sales_new" : "", 1);
    }
  }
}

// A flag file (the private file that hands the engine its secrets) that cannot be written: the
// reason names the file's folder and why, a backup's and a restore's alike, no engine runs and no
// "qktar error" names an engine that never ran. The folder is a file here, which stops root too.
TEST_F(e2e_causes, a_flag_file_that_cannot_be_written_is_the_reason) {
  const std::string label = full_backup();
  ASSERT_FALSE(label.empty());
  const std::string flags = r_.path("install/var/flags");
  fs::remove_all(flags);
  e2e::write_private(flags, "");
  const std::string why = " in the folder " + flags + ": it is not a folder (Not a directory)";
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exit_byte;
    std::string stem;  // the flag file's: the engine run's
  } rows[] = {
      {"a backup", {"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full"}, 7, "qktar-AGT-"},
      {"a restore",
       {"--op=restore", "--labelnum=" + label, "--target=SQLDEMO/Sales", "--flag", "newdbname=Sales_new"},
       12,
       "qktar-plain"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const failed_run f = run_failing(row.args, row.exit_byte);
    EXPECT_EQ(f.reason.rfind("Unable to write the flag file of " + row.stem, 0), 0u) << f.all;
    EXPECT_NE(f.reason.find(why), std::string::npos) << f.all;
    EXPECT_EQ(f.reason.size() - f.reason.find(why), why.size()) << f.all;
    EXPECT_EQ(f.plugin.find("qktar error"), std::string::npos) << f.all;
    EXPECT_EQ(f.plugin.find("qktar exited"), std::string::npos) << f.all;
    const child_result v =
        r_.sim({"verify", "--db", "SQLDEMO/Sales", "--against", r_.path("sales_before"), "--state", "ONLINE"});
    EXPECT_EQ(v.exit_byte, 0) << v.out << v.err;
    EXPECT_NE(r_.sim({"show", "--db", "SQLDEMO/Sales_new"}).exit_byte, 0);
    EXPECT_EQ(e2e::visible_backups(r_.store_list()), 1u);
  }
  fs::remove(flags);
  left_as_it_was("SQLDEMO/Sales_new", 1);
}

// What the programs say they take: the store tool's commands (and a success), the plug-in's
// validation among its operations, and the system it runs on in its version. Every program answers
// --help and --version, with exit 0: its usage, and which version it is.
TEST(e2e_programs, help_and_version_say_what_they_take_and_where_they_run) {
  const child_result store = run_child(QKSTORE_PROGRAM, {"--help"}, {});
  EXPECT_EQ(store.exit_byte, 0) << store.err;
  EXPECT_EQ(store.err, "");
  for (const char* command : {"\n  init --account=A --id=I --password-file=F", "\n  list ", "\n  show N ", "\n  check ",
                              "\n  sweep ", "\n  prune ", "\n  seed FIXTURE ", "\n  corrupt N FULLNAME OFFSET"})
    EXPECT_NE(store.out.find(command), std::string::npos) << command << "\n" << store.out;
  const child_result wrong = run_child(QKSTORE_PROGRAM, {"--store=/nonexistent", "lsit"}, {});
  EXPECT_NE(wrong.exit_byte, 0);
  EXPECT_EQ(wrong.err, "qkstore: unknown command 'lsit' (qkstore --help shows what it takes)\n");

  const child_result help = run_child(QKSQL_PROGRAM, {"--help"}, {});
  EXPECT_NE(help.out.find("\n\tvalidate \tCheck that a backup can be read back (--operation=restore --validate)\n"),
            std::string::npos)
      << help.out;

  const child_result version = run_child(QKSQL_PROGRAM, {"--version"}, {});
  EXPECT_EQ(version.exit_byte, 0) << version.out << version.err;
  const std::string said = version.out + version.err;
  EXPECT_NE(said.find("\n  platform:    Linux\n"), std::string::npos) << said;
  EXPECT_NE(said.find("\n  OS version:  Linux "), std::string::npos) << said;
  EXPECT_EQ(said.find("Windows"), std::string::npos) << said;

  const struct {
    const char* program;
    const char* usage;    // the start of its --help
    const char* version;  // the start of its --version
  } programs[] = {
      {QKSQL_PROGRAM, "\nUsage: ", "  version:     "},
      {QKAGENT_PROGRAM, "usage: qkagent run ", "qkagent 7."},
      {QKTAR_PROGRAM, "usage: qktar ", "qktar 7."},
      {QKSTORE_PROGRAM, "usage: qkstore ", "qkstore 7."},
      {QKMCS_PROGRAM, "usage: qkmcs ", "qkmcs 7."},
      {QKSQLSIM_PROGRAM, "usage: qksql-sim ", "qksql-sim, the simulated SQL Server"},
  };
  for (const auto& p : programs) {
    SCOPED_TRACE(p.program);
    const child_result h = run_child(p.program, {"--help"}, {});
    EXPECT_EQ(h.exit_byte, 0) << h.out << h.err;
    EXPECT_EQ((h.out + h.err).rfind(p.usage, 0), 0u) << h.out << h.err;
    const child_result v = run_child(p.program, {"--version"}, {});
    EXPECT_EQ(v.exit_byte, 0) << v.out << v.err;
    EXPECT_EQ((v.out + v.err).rfind(p.version, 0), 0u) << v.out << v.err;
  }
}

// A demo whose first step fails ends with that step and its reason as its last line, after the
// engine's own last line; the scratch folder is kept.
TEST(e2e_demo_script, a_failed_step_is_the_verdict_with_the_engines_last_line) {
  scratch_folder dir;
  ASSERT_EQ(::mkdir((dir / "tmp").c_str(), 0700), 0);
  const std::string plan = dir.write("faults", "A exit:24 always\n");
  const std::string tree = fs::path(QKAGENT_PROGRAM).parent_path().parent_path().string();
  const child_result demo =
      run_child(QK_DEMO_SCRIPT, {"--build=" + tree}, {{"TMPDIR", dir / "tmp"}, {"QKTAR_FAULTS", plan}}, {"QK_KEYFILE"});
  EXPECT_EQ(demo.exit_byte, 1) << demo.out << demo.err;
  std::string err = demo.err;
  while (!err.empty() && err.back() == '\n') err.pop_back();
  const std::string last = err.substr(err.rfind('\n') + 1);
  EXPECT_EQ(last.rfind("demo: step 1 (full backup) failed: SQL plug-in will now terminate due to the following "
                       "qktar error: ",
                       0),
            0u)
      << demo.err;
  const size_t engine = demo.err.find("==> the engine (qktar) <==\n");
  EXPECT_NE(engine, std::string::npos) << demo.err;
  EXPECT_NE(demo.err.find(" error: exit 24 (fault)\n", engine), std::string::npos) << demo.err;
  EXPECT_EQ(demo.out.find("steps held"), std::string::npos) << demo.out;
  EXPECT_NE(demo.out.find("demo: scratch folder kept at " + dir / "tmp" + "/qksql-demo."), std::string::npos)
      << demo.out;
}

}  // namespace e2e_newcomer
