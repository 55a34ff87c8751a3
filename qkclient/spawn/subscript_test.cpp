// The user-script runner against the fixture scripts folder testdata/sys/scripts: clauses, the
// script's words and environment, the refusals, failures, the time-out and the process's end.
#include "spawn/subscript.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "capture.h"

namespace {

// The index of the first captured line holding the text; -1 when none does.
int subscript_line_index(const line_capture& log, const std::string& part) {
  const std::vector<std::string> lines = log.lines();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(part) != std::string::npos) return static_cast<int>(i);
  return -1;
}

const std::string kScriptsSysdir = (std::filesystem::path(__FILE__).parent_path() / "testdata" / "sys").string();

stringlist script_words(std::initializer_list<const char*> items) {
  stringlist out;
  for (const char* i : items) out.push_back(i);
  return out;
}

}  // namespace

class subscript_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.sysdir = kScriptsSysdir;
    options_.bindir = "/opt/velmora/bin";
    options_.vardir = "/var/opt/velmora";
  }
  client_config_flags options_;
};

using subscript_run = subscript_fixture;
using subscript_hook = subscript_fixture;

TEST(subscript_clauses, directives_and_their_values) {
  struct row {
    std::vector<const char*> clauses;
    bool exit_on_error, skip_on_error;
    uint32_t timeout;
    const char* description;
    const char* warning;  // a message the clauses log, or ""
  };
  const row rows[] = {
      {{"exit_on_error"}, true, false, 3600, "no-script-text-description", ""},
      {{"exit-on-error", "EXIT_ON_ERROR=No"}, false, false, 3600, "no-script-text-description", ""},
      {{"Skip-On-Error= yes "}, false, true, 3600, "no-script-text-description", ""},
      {{"skip-on-error", "skip-on-error=maybe"},
       false,
       true,
       3600,
       "no-script-text-description",
       "<7002>Cannot parse subscript boolean clause value 'maybe'"},
      {{"timeout-seconds=15"}, false, false, 15, "no-script-text-description", ""},
      {{"timeout_seconds=soon"}, false, false, 0, "no-script-text-description", ""},  // no number: no limit
      {{"timeout-seconds"}, false, false, 3600, "no-script-text-description", ""},    // bare key keeps it
      {{"timeout-seconds=99999999999"}, false, false, 4294967, "no-script-text-description", ""},
      {{"desc=nightly pre-backup", "desc="}, false, false, 3600, "nightly pre-backup", ""},
      {{"colour=blue"},
       false,
       false,
       3600,
       "no-script-text-description",
       "<7003>Unknown subscript clause directive 'colour', ignored"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.clauses.empty() ? "" : r.clauses[0]);
    line_capture log;
    stringlist clauses;
    for (const char* c : r.clauses) clauses.push_back(c);
    subscript s(nullptr, script_words({"x.sh"}), clauses);
    EXPECT_EQ(s.exit_on_error(), r.exit_on_error);
    EXPECT_EQ(s.skip_on_error(), r.skip_on_error);
    EXPECT_EQ(s.timeout_seconds(), r.timeout);
    EXPECT_EQ(s.description().to_std(), r.description);
    if (*r.warning) {
      EXPECT_TRUE(log.contains(r.warning));
    }
  }
}

TEST(subscript_clauses, environment_and_exit_on_error_given) {
  subscript s(nullptr, script_words({"x.sh"}),
              script_words({"env=VELMORA_USER_A=1=2", "env==nameless", "env=novalue", "exit-on-error=no"}));
  EXPECT_EQ(s.environment().get("VELMORA_USER_A").to_std(), "1=2");
  EXPECT_EQ(s.environment().size(), 1);
  // A clause sets only names under its prefix: nothing that changes what runs (where programs,
  // libraries and start-up code are found by the loader, a shell or an interpreter), nothing the
  // runner or a hook tells the script.
  line_capture log;
  const std::vector<const char*> refused = {
      "LD_PRELOAD",     "PATH",          "BASH_ENV",         "BASH_FUNC_ls%%",    "PYTHONUSERBASE",
      "HOME",           "OPENSSL_CONF",  "PERL5DB",          "GIT_CONFIG_GLOBAL", "XDG_CONFIG_HOME",
      "VELMORA_TARGET", "VELMORA_USER_", "VELMORA_USER_A-B", "velmora_user_x"};
  stringlist clauses;
  for (const char* name : refused) clauses.push_back(ustring("env=") + name + "=/tmp/x");
  clauses.push_back("env=VELMORA_USER_Mode_2=fast");
  subscript guarded(nullptr, script_words({"x.sh"}), clauses);
  EXPECT_EQ(guarded.environment().size(), 1);
  EXPECT_EQ(guarded.environment().get("VELMORA_USER_Mode_2").to_std(), "fast");
  for (const char* name : refused)
    EXPECT_TRUE(log.contains(std::string("may not set the environment variable '") + name +
                             "' (only names beginning VELMORA_USER_), ignored"))
        << name;
  // The clause decided it: the hook's default does not change it.
  s.set_exit_on_error(true);
  EXPECT_FALSE(s.exit_on_error());
  subscript t(nullptr, script_words({"x.sh"}), script_words({"exit-on-error=perhaps"}));
  t.set_exit_on_error(true);  // an unreadable clause decided nothing
  EXPECT_TRUE(t.exit_on_error());
}

TEST(subscript_clauses, a_single_element_is_split_unless_list_is_set) {
  subscript split(nullptr, script_words({"report.sh one \"two words\"  three"}), stringlist());
  ASSERT_EQ(split.script().size(), 4);
  EXPECT_EQ(split.script()[0].to_std(), "report.sh");
  EXPECT_EQ(split.script()[2].to_std(), "\"two words\"");
  EXPECT_EQ(split.script()[3].to_std(), "three");

  subscript whole(nullptr, script_words({"report.sh one"}), script_words({"list"}));
  ASSERT_EQ(whole.script().size(), 1);
  EXPECT_EQ(whole.script()[0].to_std(), "report.sh one");

  subscript many(nullptr, script_words({"report.sh", "a b"}), stringlist());
  ASSERT_EQ(many.script().size(), 2);
  EXPECT_EQ(many.script()[1].to_std(), "a b");
}

TEST_F(subscript_run, words_and_environment_reach_the_script_and_its_output_is_logged) {
  line_capture log;
  const std::string marker = ::testing::TempDir() + "subscript_marker_" + std::to_string(getpid());
  qkspawn::vartable vars;
  vars.set("QK_HOOK_VAR", "from the hook");
  vars.set("", "nameless");
  // No shell reads the words: substitutions, globs and quotes arrive as they were written.
  const std::string words = "report.sh plain \"two words\" $(touch " + marker + ") `touch " + marker + "` *";
  int r = run_subscript_hook(&options_, vars, script_words({words.c_str()}),
                             script_words({"desc=pre-test", "env=VELMORA_USER_CLAUSE=c"}), "pre");
  EXPECT_EQ(r, subscript::GO_ON);
  EXPECT_FALSE(std::filesystem::exists(marker));
  const std::vector<std::string> expected = {"[plain]",
                                             "[two words]",
                                             "[$(touch",
                                             "[`touch",
                                             "[*]",
                                             "description=pre-test",
                                             "sysdir=" + kScriptsSysdir,
                                             "bindir=/opt/velmora/bin",
                                             "vardir=/var/opt/velmora",
                                             "hook=from the hook",
                                             "clause=c"};
  for (const std::string& line : expected) EXPECT_TRUE(log.contains(line)) << line;
  EXPECT_TRUE(log.contains("<5916>Executing pre-test '" + kScriptsSysdir + "/scripts/report.sh plain"));
  EXPECT_TRUE(log.contains("<5917>Back from pre-test, exit code 0"));
  // Standard error first, then standard output, each between its banners.
  int err_begin = subscript_line_index(log, "<6033>Begin STDERR from pre-test:"),
      err_text = subscript_line_index(log, "to stderr"), err_end = subscript_line_index(log, "<6034>End of STDERR"),
      out_begin = subscript_line_index(log, "<6031>Begin STDOUT from pre-test:"),
      out_end = subscript_line_index(log, "<6032>End of STDOUT");
  EXPECT_TRUE(err_begin >= 0 && err_begin < err_text && err_text < err_end && err_end < out_begin &&
              out_begin < out_end);
}

TEST_F(subscript_run, refusals) {
  struct row {
    const char* script;
    std::vector<const char*> clauses;
    int answer;  // with skip-on-error, so a failed run shows as SKIP
    int32_t result;
    const char* message;
  };
  const row rows[] = {
      {"sub/report.sh",
       {},
       subscript::GO_ON,
       -1,
       "<6030>Cannot execute no-script-text-description script: Name cannot include a directory path (\"sub/"},
      {"..\\scripts\\report.sh", {}, subscript::GO_ON, -1, "<6030>"},
      {"..", {}, subscript::GO_ON, -1, "<6030>"},
      {"missing.sh", {}, subscript::SKIP, 1, "<7923>Cannot execute 'missing.sh' script: File not in path:"},
      {"escape.sh", {}, subscript::SKIP, 1, "<7923>Cannot execute 'escape.sh'"},  // a link out of the folder
      {"report.sh one", {"list"}, subscript::SKIP, 1, "<7923>Cannot execute 'report.sh one'"},
      {"report.sh a&b",
       {},
       subscript::GO_ON,
       0,
       "Illegal script invocation syntax: found &: characters |&;<> are not allowed."},
      {"report.sh a;b", {}, subscript::GO_ON, 0, "found ;"},
      {"report.sh a|b>c", {}, subscript::GO_ON, 0, "found |"},
      {"legacy.vbs", {}, subscript::SKIP, ENOEXEC, "<6028>Failed to run '"},
      {"report.sh", {"use-cscript"}, subscript::SKIP, ENOEXEC, "<6028>Failed to run '"},
      {"noexec.sh", {}, subscript::SKIP, EACCES, "<6028>Failed to run '"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.script);
    line_capture log;
    stringlist clauses = script_words({"skip-on-error"});
    for (const char* c : r.clauses) clauses.push_back(c);
    subscript s(&options_, script_words({r.script}), clauses);
    EXPECT_EQ(s.run(), r.answer);
    EXPECT_EQ(s.result(), r.result);
    EXPECT_TRUE(log.contains(r.message));
    EXPECT_FALSE(log.contains("<5917>"));  // nothing ran
    EXPECT_FALSE(log.contains("description="));
  }
}

TEST_F(subscript_run, a_failing_script_answers_by_its_clauses) {
  struct row {
    const char* clause;
    int answer;
  };
  for (const row& r : {row{"desc=plain", subscript::GO_ON}, row{"skip-on-error", subscript::SKIP},
                       row{"exit-on-error", subscript::STOP}}) {
    SCOPED_TRACE(r.clause);
    line_capture log;
    subscript s(&options_, script_words({"fail3.sh"}), script_words({r.clause}));
    EXPECT_EQ(s.run(), r.answer);
    EXPECT_EQ(s.result(), 3);  // the script's own exit code
    EXPECT_TRUE(log.contains("exit code 3"));
    EXPECT_TRUE(log.contains("failing on purpose"));
  }
}

TEST_F(subscript_run, a_time_out_kills_the_whole_process_group) {
  line_capture log;
  // hang.sh's background grandchild keeps the output pipes open: the readers end only when the
  // kill reached it too.
  subscript s(&options_, script_words({"hang.sh"}),
              script_words({"timeout-seconds=1", "desc=hanger", "skip-on-error"}));
  EXPECT_EQ(s.run(), subscript::SKIP);
  EXPECT_EQ(s.result(), EXIT_SCRIPTTIMEOUT);
  EXPECT_TRUE(log.contains("<7060>Timeout on script hanger"));
  EXPECT_TRUE(log.contains("started"));
  EXPECT_FALSE(log.contains("<5917>"));
}

// A cancel of the run ends a running script within the cancel delay, whatever its time-out (hang.sh
// would run 300 s, and its grandchild holds the output pipes, so only the whole group's end lets
// the run go on). A script that starts once the run is cancelled may still do its work, within the
// delay. Either way the cancel decides: exit-on-error ends nothing.
TEST_F(subscript_run, a_cancel_of_the_run_ends_the_script_within_the_delay) {
  using clock = std::chrono::steady_clock;
  struct row {
    const char* script;
    int cancel_after_ms;  // 0: cancelled before the script starts
    uint32_t delay_ms;    // the time a told script has
    bool cancelled;       // the script was ended
  } rows[] = {{"hang.sh", 300, 500, true}, {"hang.sh", 0, 500, true}, {"report.sh", 0, 20000, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.script) + " cancelled after " + std::to_string(r.cancel_after_ms) + " ms");
    line_capture log;
    subscript s(&options_, script_words({r.script}), script_words({"desc=hanger", "exit-on-error"}));
    const auto t0 = clock::now();
    subscript::cancel_watch watch;
    watch.requested = [&] { return clock::now() - t0 >= std::chrono::milliseconds(r.cancel_after_ms); };
    watch.delay_ms = r.delay_ms;
    s.set_cancel_watch(watch);
    EXPECT_EQ(s.run(), subscript::GO_ON);
    EXPECT_LT(clock::now() - t0, std::chrono::seconds(r.cancelled ? 20 : 60));
    EXPECT_EQ(s.cancelled(), r.cancelled);
    EXPECT_EQ(s.result(), r.cancelled ? EXIT_CANCELED : 0);
    EXPECT_EQ(log.contains("Script hanger was ended: the run is cancelled"), r.cancelled);
    if (!r.cancelled) {
      EXPECT_TRUE(log.contains("description=hanger"));
    }
  }
}

TEST_F(subscript_run, a_program_the_script_leaves_behind_does_not_hold_up_the_run) {
  line_capture log;
  // leaves.sh ends at once; its background sleep holds the output pipes for 60 seconds.
  const auto t0 = std::chrono::steady_clock::now();
  subscript s(&options_, script_words({"leaves.sh"}), script_words({"timeout-seconds=120", "desc=leaver"}));
  EXPECT_EQ(s.run(), subscript::GO_ON);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(s.result(), 0);
  EXPECT_TRUE(log.contains("started"));
  EXPECT_TRUE(log.contains("<5917>Back from leaver, exit code 0"));
}

TEST_F(subscript_run, without_an_output_pipe_nothing_is_logged_for_that_stream) {
  line_capture log;
  subscript s(&options_, script_words({"report.sh"}), script_words({"create-stdout-pipe=false"}));
  EXPECT_EQ(s.run(), subscript::GO_ON);
  EXPECT_FALSE(log.contains("<6031>"));
  EXPECT_TRUE(log.contains("<6033>Begin STDERR"));
}

TEST_F(subscript_hook, an_empty_script_list_runs_nothing) {
  line_capture log;
  EXPECT_EQ(run_subscript_hook(&options_, qkspawn::vartable(), stringlist(), script_words({"exit-on-error"}), "pre"),
            subscript::GO_ON);
  EXPECT_EQ(
      run_subscript_hook(&options_, qkspawn::vartable(), script_words({""}), script_words({"exit-on-error"}), "pre"),
      subscript::GO_ON);
  EXPECT_FALSE(log.contains("subscript::run("));
}

TEST_F(subscript_hook, exit_on_error_ends_the_process_with_the_scripts_status) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct row {
    const char* script;
    const char* clause;
    int status;
  };
  const row rows[] = {
      {"fail3.sh", "desc=failing", 3},                              // the script's own exit code
      {"hang.sh", "timeout-seconds=1", EXIT_SCRIPTTIMEOUT & 0xff},  // 0x2000001e
      {"sub/fail3.sh", "desc=nested", EXIT_MISC & 0xff},            // stopped before it was looked for
      {"missing.sh", "desc=missing", EXIT_MISC & 0xff},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.script);
    EXPECT_EXIT(run_subscript_hook(&options_, qkspawn::vartable(), script_words({r.script}),
                                   script_words({"exit-on-error", r.clause}), "post"),
                ::testing::ExitedWithCode(r.status), "");
  }
}

TEST_F(subscript_run, plain_command_runs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  line_capture log;
  arglist args;
  args.exename("/bin/sh");
  args.add_text("-c");
  args.add_value("echo captured; echo complaint >&2; exit 2", true);
  EXPECT_EQ(subscript_run_command("<1>banner", "checker", args, nullptr, 0, false), 2);
  EXPECT_TRUE(log.contains("<1>banner"));
  EXPECT_TRUE(log.contains("captured"));
  EXPECT_TRUE(log.contains("complaint"));
  EXPECT_LT(subscript_line_index(log, "<6031>Begin STDOUT from checker:"),
            subscript_line_index(log, "<6033>Begin STDERR from checker:"));
  // The command's own exit code, not the run status it would be for a program of the family.
  EXPECT_TRUE(log.contains("<5917>Back from checker, exit code 2"));

  arglist quiet;
  quiet.exename("/bin/true");
  EXPECT_EQ(subscript_run_command_nopipes("<2>banner", "true", quiet, nullptr, 5, true), 0);
  EXPECT_TRUE(log.contains("<5917>Back from true, exit code 0"));
  EXPECT_EXIT(subscript_run_command_nopipes("<3>banner", "false", args, nullptr, 5, true), ::testing::ExitedWithCode(2),
              "");
}
