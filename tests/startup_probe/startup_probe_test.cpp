// Start-up end to end. Each test lays out an install tree in a scratch folder (X/bin with a copy of
// the probe, since the program's path is read from /proc/self/exe and would see through a link;
// X/var; a home folder H named by HOMEPATH) with flag files, runs the probe there and checks what it
// prints, writes and how it exits: flag precedence, folder derivation, exit codes, the user-log
// file, the error summary, work-order flags, and the client-id and ticket files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// run() fills this after the child has ended. Standard output and error both land in out, so a
// test can look for a message without knowing which stream carried it.
struct result {
  int code = -1;  // exit status, -1 when killed
  std::string out;
  std::map<std::string, std::string> flags;  // from "show"
  // Answers "<absent>" for a flag the probe did not print, so a test that expects an empty value,
  // such as server in the precedence test, fails when the line is missing.
  std::string value(const std::string& name) const {
    auto it = flags.find(name);
    return it == flags.end() ? "<absent>" : it->second;
  }
};

class install_tree : public ::testing::Test {
 protected:
  void SetUp() override { make_tree("bin"); }

  // Points bin_ and probe_ at the new copy, so later run() calls use it. Existing folders are
  // kept, so a caller that wants only the new one must remove X first.
  void make_tree(const std::string& bin_name) {
    bin_ = root_ / ("X/" + bin_name);
    fs::create_directories(bin_);
    fs::create_directories(root_ / "X/var");
    fs::create_directories(root_ / "H");
    probe_ = bin_ + "/startup_probe";
    fs::copy_file(STARTUP_PROBE, probe_, fs::copy_options::overwrite_existing);
  }
  std::string x() const { return root_ / "X"; }
  std::string var() const { return root_ / "X/var"; }
  std::string home() const { return root_ / "H"; }
  void file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    // Set explicitly, so the mode does not depend on the umask the tests run under.
    chmod(path.c_str(), 0600);
  }

  // Runs the probe with the arguments and extra environment; HOMEPATH names H unless overridden.
  result run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    // Each run truncates and reuses this file, so an earlier run's output survives only in its
    // result.
    std::string capture = root_ / "capture.txt";
    pid_t pid = fork();
    if (pid == 0) {
      FILE* f = fopen(capture.c_str(), "w");
      // Both streams are duplicates of one descriptor and share its file offset, so neither
      // overwrites what the other wrote.
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
      // Settings of the machine running the tests must not leak into the probe. The order matters:
      // clear first, then set HOMEPATH, then apply env, so that a test's own settings win.
      for (const char* v : {"HOMEDRIVE", "HFSADDR", "HFSPORT", "ACPORT", "ALPORT", "MCSPORT", "CLIOPERATION",
                            "UFLAGS_DEBUG", "OSTREL_LOG_L10N"})
        unsetenv(v);
      setenv("HOMEPATH", home().c_str(), 1);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(probe_.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(probe_.c_str(), argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
      // from the test process, which would otherwise run or be written twice.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read(capture);
    std::stringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      size_t eq = line.find('=');
      // Keeps lines whose '=' comes before any blank; with no blank, find gives npos, which is
      // greater than eq. So "format=home-velmora" is stored, "ok=1 server=srv" is stored under
      // "ok", and a sentence with a later '=' is skipped. A repeated name keeps its last value.
      if (eq != std::string::npos && line.find(' ') > eq) r.flags[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
  }
  // A file that cannot be opened reads as an empty string, so a check that some text is absent
  // also passes when the file does not exist.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  scratch_folder scratch_;
  // Must stay declared after scratch_: members are initialised in declaration order, and this one
  // takes its path from it.
  fs::path root_ = scratch_.path();
  std::string bin_;
  std::string probe_;
};

TEST_F(install_tree, flag_precedence_from_environment_to_work_order) {
  // Each name is set in overlapping places so that each step of the order shows. For max-streams
  // the files give 2, 3 and 4 in turn and the command line gives 5, which wins; kln-max-files goes
  // from 5 to 6, adhoc-timeoutsecs from 7 to 8, and kln-index from 9 to 10.
  file(var() + "/velmora.cmd", "--encodings=var-velmora\n--format=var-velmora\n--acport=3001\n--max-streams=2\n");
  file(home() + "/velmora.cmd", "--format=home-velmora\n--max-streams=3\n--kln-max-files=5\n");
  file(var() + "/qksql.cmd", "--max-streams=4\n--kln-max-files=6\n--adhoc-timeoutsecs=7\n");
  file(home() + "/qksql.cmd", "--adhoc-timeoutsecs=8\n--kln-index=9\n");
  // ACPORT loses to the 3001 in the flag file, while MCSPORT and CLIOPERATION have no rival and
  // come through. HFSADDR and HFSPORT are set too, yet server is expected empty and hfsport 27000.
  const std::map<std::string, std::string> env = {{"ACPORT", "1111"},         {"MCSPORT", "2222"},
                                                  {"CLIOPERATION", "backup"}, {"HFSADDR", "envhost"},
                                                  {"HFSPORT", "1234"},        {"ALPORT", "70000"}};
  result r = run({"--kln-index=10", "--max-streams=5", "show"}, env);
  ASSERT_EQ(r.code, 0) << r.out;
  const std::map<std::string, std::string> expect = {
      {"mcsport", "2222"},          {"operation", "backup"},      {"server", ""},
      {"hfsport", "27000"},         {"acport", "3001"},           {"agentlocalport", "0"},
      {"encodings", "var-velmora"}, {"format", "home-velmora"},   {"kln-max-files", "6"},
      {"adhoc-timeoutsecs", "8"},   {"kln-index", "10"},          {"max-streams", "5"},
      {"encrypt", "tls"},           {"encrypt-strength", "high"},
  };
  for (const auto& [name, value] : expect) EXPECT_EQ(r.value(name), value) << name;

  // A work order overrides the command line; the program's own flag file, read again when the work
  // order's targets are expanded, overrides both.
  file(root_ / "wo.xml",
       "<workorder><directives>"
       "<flag pidnum=\"3006\" name=\"kln-index\" value=\"11\"/>"
       "<flag pidnum=\"1001\" name=\"incpartials\" value=\"true\"/>"
       "<flag name=\"max-streams\" value=\"7\"/>"
       "<flag pidnum=\"3006\" name=\"vardir\" value=\"/tmp\"/>"
       "</directives></workorder>");
  r = run({"--kln-index=10", "--max-streams=5", "workorder", root_ / "wo.xml"}, env);
  ASSERT_EQ(r.code, 0) << r.out;
  // No flag file read again names kln-index, so the work order's 11 beats the command line's 10.
  EXPECT_EQ(r.value("kln-index"), "11");
  // This directive carries pidnum 1001, unlike the 3006 of the kln-index one, and is expected to
  // have no effect.
  EXPECT_EQ(r.value("incpartials"), "false");
  // Reading var/qksql.cmd again brings back its 7 over the 8 from the home folder, and below its
  // max-streams=4 beats both the command line's 5 and the work order's 7.
  EXPECT_EQ(r.value("adhoc-timeoutsecs"), "7");
  EXPECT_EQ(r.value("max-streams"), "4");
  EXPECT_EQ(r.value("vardir"), var());
  EXPECT_NE(r.out.find("The flag --vardir cannot be set by a work order; it is ignored."), std::string::npos) << r.out;
}

TEST_F(install_tree, folders_follow_the_program_folder) {
  struct row {
    const char* folder;
    bool install;
  };
  // Case and a suffix after "bin" are accepted, and bindir is still reported as X/bin. "bi" is too
  // short to match, so the folders fall back to the home folder and sysdir is empty.
  for (const row& c : {row{"BIN", true}, row{"bin64", true}, row{"bi", false}, row{"bin", true}}) {
    SCOPED_TRACE(c.folder);
    // Removes the tree SetUp or the previous row made, so that only this row's program folder
    // exists.
    fs::remove_all(root_ / "X");
    make_tree(c.folder);
    result r = run({"show"});
    ASSERT_EQ(r.code, 0) << r.out;
    if (c.install) {
      EXPECT_EQ(r.value("bindir"), x() + "/bin");
      EXPECT_EQ(r.value("vardir"), x() + "/var");
      EXPECT_EQ(r.value("sysdir"), x() + "/etc");
    } else {
      EXPECT_EQ(r.value("bindir"), home());
      EXPECT_EQ(r.value("vardir"), home() + "/.velmoradata");
      EXPECT_EQ(r.value("sysdir"), "");
    }
  }
}

TEST_F(install_tree, vardir_on_the_command_line_moves_the_flag_files_and_in_a_file_does_not) {
  fs::create_directories(root_ / "V");
  file(root_ / "V/velmora.cmd", "--encodings=fromV\n");
  file(var() + "/velmora.cmd", "--encodings=fromvar\n");
  result r = run({"--vardir=" + (root_ / "V").string(), "show"});
  EXPECT_EQ(r.value("encodings"), "fromV");
  EXPECT_EQ(r.value("vardir"), (root_ / "V").string());

  // Replaces the earlier content, so "fromvar" is gone. If this vardir moved the search,
  // V/velmora.cmd would give encodings "fromV" and var/qksql.cmd would go unread; the checks
  // expect the opposite, although vardir itself does change.
  file(var() + "/velmora.cmd", "--vardir=" + (root_ / "V").string() + "\n");
  file(var() + "/qksql.cmd", "--kln-max-files=6\n");
  r = run({"show"});
  EXPECT_EQ(r.value("kln-max-files"), "6");
  EXPECT_EQ(r.value("vardir"), (root_ / "V").string());
  EXPECT_EQ(r.value("encodings"), "");
}

TEST_F(install_tree, ignoreconfig_reads_no_file) {
  file(var() + "/velmora.cmd", "--encodings=fromvar\n");
  result r = run({"--noconfig", "show"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.value("encodings"), "");
  EXPECT_NE(r.out.find("Ignoring config files"), std::string::npos) << r.out;
}

TEST_F(install_tree, exit_codes_of_version_help_and_bad_input) {
  file(var() + "/velmora.cmd", "--nosuchflag\n");  // never read for --version
  result r = run({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("version="), std::string::npos) << r.out;

  // Emptied so that the bad flag above cannot disturb the runs that follow.
  file(var() + "/velmora.cmd", "");
  r = run({"--help"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("Usage: "), std::string::npos);
  EXPECT_NE(r.out.find("--operation=TYPE, --op"), std::string::npos) << r.out;
  // Help alone exits with 2, but with --usage before it the exit code is 0.
  EXPECT_EQ(run({"--usage", "--help"}).code, 0);

  r = run({"--nosuchflag", "show"});
  EXPECT_EQ(r.code, 2);
  // Said once, by the user log, which exists by then.
  EXPECT_NE(r.out.find("qksql Error <5062>: Invalid flag: \"--nosuchflag\""), std::string::npos) << r.out;
  // First and last occurrence at the same place means the message appears exactly once.
  EXPECT_EQ(r.out.find("Invalid flag"), r.out.rfind("Invalid flag")) << r.out;

  // Eleven flag files, each naming the next.
  for (int i = 0; i < 11; ++i)
    file(root_ / ("f" + std::to_string(i)), "--flagfile=" + (root_ / ("f" + std::to_string(i + 1))).string() + "\n");
  // Ends the chain with a file that exists, so the failure comes from the depth and not from a
  // missing file.
  file(root_ / "f11", "--kln=true\n");
  r = run({"--flagfile=" + (root_ / "f0").string(), "show"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("Flag files nested more than 10 deep"), std::string::npos) << r.out;

  // A flag file line that names no flag is not echoed.
  file(var() + "/velmora.cmd", "--root:x:0:0:secret stuff=1\n");
  // Exit code 2 shows that the line was read and refused; only then does the missing text prove
  // that the message left it out.
  r = run({"show"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out.find("secret stuff"), std::string::npos) << r.out;
}

TEST_F(install_tree, user_log_file_and_its_rotation) {
  const std::string log = root_ / "user.log";
  result r = run({"--logfile=" + log, "--rotatelogsize=1", "--rotatelogcount=3", "rotation"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Logging to " + log), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rotation slot 0"), std::string::npos) << r.out;
  const std::string text = read(log);
  EXPECT_NE(text.find("Logging to"), std::string::npos) << text;
  EXPECT_NE(text.find("END"), std::string::npos) << text;
  // The struct keyword is needed because the function stat hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With no log file there is nothing to rotate, which the probe prints as slot -1.
  r = run({"rotation"});
  EXPECT_NE(r.out.find("rotation slot -1"), std::string::npos) << r.out;

  // Without a value the log goes to vardir\qksql.log.
  r = run({"--logfile", "show"});
  EXPECT_TRUE(fs::exists(var() + "/qksql.log")) << r.out;
  EXPECT_EQ(r.value("logfile"), var() + "/qksql.log");

  // A log that cannot be opened: reported, and no "Logging to" after it.
  r = run({"--logfile=" + (root_ / "missing/dir/u.log").string(), "show"});
  EXPECT_EQ(r.out.find("Logging to"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Cannot create log " + (root_ / "missing/dir/u.log").string()), std::string::npos) << r.out;

  // Named only in a flag file: opened after the files are read.
  file(var() + "/qksql.cmd", "--logfile=" + (root_ / "fromfile.log").string() + "\n");
  r = run({"show"});
  EXPECT_TRUE(fs::exists(root_ / "fromfile.log")) << r.out;
}

TEST_F(install_tree, error_summary) {
  // The arguments are the warning count and then the error count; they differ so that a swap would
  // show.
  result r = run({"--nostdout", "summary", "2", "1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("<errorsummary"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("warnings=\"2\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("errors=\"1\""), std::string::npos) << r.out;
}

TEST_F(install_tree, client_id_file_forms) {
  struct row {
    const char* name;
    const char* content;
    std::vector<std::string> args;
    std::string expect;
  };
  // Three lines are server, client id and server id; a single line is the client id alone. A
  // server from the command line beats the file's. A refused file still shows what was read, as
  // "xyz" does.
  const std::vector<row> rows = {
      {"three_lines", "srv\n0a1B\n99\n", {}, "ok=1 server=srv clientid=0a1B serverid=99"},
      {"server_from_the_command_line",
       "srv\n0a1B\n99\n",
       {"--server=cmdsrv"},
       "ok=1 server=cmdsrv clientid=0a1B serverid=99"},
      {"one_line", "0a1B\n", {}, "ok=1 server= clientid=0a1B serverid="},
      {"not_hex", "xyz\n", {}, "ok=0 server= clientid=xyz serverid="},
      {"empty", "", {}, "ok=0 server= clientid= serverid="},
      {"blank_in_server", "my srv\n0a1B\n", {}, "ok=0 server=my srv clientid=0a1B serverid="},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    file(var() + "/cid.bin", c.content);
    std::vector<std::string> args = c.args;
    args.push_back("cid");
    result r = run(args);
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
    // rfind with position 0 tests for a prefix: rows starting with "ok=1" must exit with 0, the
    // others with 1.
    EXPECT_EQ(r.code, c.expect.rfind("ok=1", 0) == 0 ? 0 : 1);
    if (c.expect.rfind("ok=0", 0) == 0) {
      EXPECT_NE(r.out.find("Corrupted local CID"), std::string::npos) << r.out;
    }
  }
}

TEST_F(install_tree, client_id_file_written_privately_and_read_back) {
  // A link planted at the file's place is replaced, never followed.
  file(root_ / "victim", "keep me");
  fs::create_symlink(root_ / "victim", var() + "/cid.bin");
  ASSERT_EQ(run({"writecid", "srv2", "c0ffee", var(), "7"}).code, 0);
  EXPECT_EQ(read(root_ / "victim"), "keep me");
  EXPECT_EQ(read(var() + "/cid.bin"), "srv2\nc0ffee\n7\n");
  struct stat st {};
  // lstat, because stat would follow a link left in place and report the target as a regular file.
  ASSERT_EQ(lstat((var() + "/cid.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(run({"cid"}).out.find("ok=1 server=srv2 clientid=c0ffee serverid=7"), std::string::npos);
}

TEST_F(install_tree, session_ticket_sources) {
  const std::string hash40(40, 'a');
  const std::string b64 = "PHNlc3Npb24tdGlja2V0IGlkPSI0MiIvPg==";  // <session-ticket id="42"/>
  struct row {
    const char* name;
    std::vector<std::string> args;
    std::string expect;
    // Empty when the row expects no message.
    std::string message;
  };
  // A ticket file holds the ticket, a newline and a 40-character hash. This one is a character
  // short; "bad" has an unclosed element.
  file(root_ / "t39", "<session-ticket id=\"5\"/>\n" + std::string(39, 'b'));
  file(root_ / "t40", "<session-ticket id=\"5\"/>\n" + hash40);
  file(root_ / "bad", "<session-ticket id=\"5\"\n");
  // The argument's start picks the source: '@' means base64, '<' the ticket text itself, anything
  // else a path. In the last row the empty argument holds a position so that "keep" comes fourth,
  // and --sid=9 then survives the ticket's 42.
  const std::vector<row> rows = {
      {"base64", {"ticket", "@" + b64}, "ok=1 sessionid=42", ""},
      {"not_base64", {"ticket", "@@@not*base64"}, "ok=0", "Session ticket is not in a valed base64 format."},
      {"file_with_short_hash", {"ticket", root_ / "t39"}, "ok=0", "Wrong hash size=39"},
      {"file_with_hash", {"ticket", root_ / "t40"}, "ok=1 sessionid=5", ""},
      {"missing_file", {"ticket", root_ / "none"}, "ok=0", "Cannot read ticket from disk file"},
      {"malformed", {"ticket", root_ / "bad"}, "ok=0", "Malformed session ticket"},
      {"direct_secure", {"ticket", "<secure_st_connection id=\"77\"/>"}, "ok=1 sessionid=77", ""},
      {"keep_session_id", {"--sid=9", "ticket", "@" + b64, "", "keep"}, "ok=1 sessionid=9", ""},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    result r = run(c.args);
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
    if (!c.message.empty()) {
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
  }
}

TEST_F(install_tree, ticket_file_round_trip_keeps_secrets_out_of_the_logs) {
  const std::string hash(40, 'c');
  const std::string path = root_ / "ticket.st";
  const std::string log = root_ / "u.log";
  // Both runs use verbosity 9 and append to or reuse one log path, so the secrets are looked for
  // where the most is written.
  result w = run({"--logfile=" + log, "--verbose=9", "writeticket", path, "<session-ticket id=\"123\"/>", hash});
  ASSERT_EQ(w.code, 0) << w.out;
  EXPECT_EQ(read(path), "<session-ticket id=\"123\"/>\n" + hash);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  result r = run({"--logfile=" + log, "--verbose=9", "--debug", "ticket", path});
  EXPECT_NE(r.out.find("ok=1 sessionid=123"), std::string::npos) << r.out;
  for (const std::string& text : {w.out, r.out, read(log)}) {
    EXPECT_EQ(text.find(hash), std::string::npos);
    // The quoted form matches only the ticket's own text; the expected "sessionid=123" has no
    // quotes and does not trip it.
    EXPECT_EQ(text.find("id=\"123\""), std::string::npos);
  }
}

}  // namespace
