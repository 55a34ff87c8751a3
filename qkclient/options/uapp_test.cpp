/*
 * Exercises the application object: which run stage is current, how a cancel and a reported
 * success decide the exit status, how program names map to type numbers, and how escaping
 * exceptions become a status. The tests that call cancel do so in the child process of
 * EXPECT_EXIT, because the cancel event stays set once it is set and would otherwise affect later
 * tests. The child passes its verdict back as exit status 0 or 1. Tests in the parent share the
 * process-wide current application and run stage, so each leaves both as it found them.
 */
#include "options/uapp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "base/exitcodes.h"
#include "platform/mutex.h"

namespace {

TEST(cancel_event, cancel_records_abort_then_sets_the_event_for_good) {
  EXPECT_EXIT(
      {
        uapp::cancel();
        bool ok = cancel_event().wait(1) && cancel_event().wait(100000) && runstage::exit_code() == 0x20000015 &&
                  runstage::stage() == RSTAGE_FINAL;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// An application whose run stage counts what is recorded through it.
class counting_stage : public RunStage {
 public:
  // Keeps the arguments and then forwards them, so the base class still records the exit code that
  // runstage::exit_code() is checked for.
  bool set_exit(int32_t code, const char* reason, bool fatal) override {
    last_code = code;
    last_reason = reason;
    return RunStage::set_exit(code, reason, fatal);
  }
  int32_t last_code = 0;
  // Holds the caller's pointer, not a copy, so it is only readable while that text lives; string
  // literals are fine.
  const char* last_reason = nullptr;
};

// Registers itself as the current application for its lifetime. The destructor sets null instead
// of restoring a predecessor, so two of these must not be nested.
class test_app : public uapp {
 public:
  test_app() { set_current(this); }
  ~test_app() override { set_current(nullptr); }
  int32_t run() override { return 0; }
  RunStage& run_stage() override { return stage; }
  // Destroyed after the destructor's body has run, so the application is no longer current by the
  // time its stage goes away.
  counting_stage stage;
};

TEST(uapp, the_current_application_provides_the_run_stage) {
  EXPECT_EQ(&RunStage::current(), &RunStage::process_default());
  {
    test_app app;
    EXPECT_EQ(uapp::current(), &app);
    EXPECT_EQ(&RunStage::current(), &app.stage);
  }
  EXPECT_EQ(uapp::current(), nullptr);
  EXPECT_EQ(&RunStage::current(), &RunStage::process_default());
}

TEST(uapp, cancel_records_exit_abort_through_the_applications_run_stage) {
  EXPECT_EXIT(
      {
        test_app app;
        uapp::cancel();
        bool ok = app.stage.last_code == EXIT_ABORT && app.stage.last_reason &&
                  std::string(app.stage.last_reason) == "uapp cancel" && runstage::exit_code() == EXIT_ABORT &&
                  cancel_event().wait(1);
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A run reports its success (a final summary the agent has read), then a SIGTERM lands before the
// process ends: the exit status stays the success reported. Without a report the cancel decides,
// and a failure reported is no success to keep.
TEST(uapp, a_success_reported_stays_the_exit_status_whatever_is_recorded_after) {
  // With reported false the status is not handed to the application and only labels the trace. The
  // expected value is a low byte, as that is all a process exit status holds.
  struct row {
    bool reported;
    int32_t status;
    int expected;
  };
  for (const row r :
       {row{true, EXIT_OK, 0}, row{false, EXIT_OK, EXIT_SIGTERM & 0xff},
        row{true, EXIT_OK_WITH_ERRORS, EXIT_OK_WITH_ERRORS & 0xff}, row{true, EXIT_MISC, EXIT_SIGTERM & 0xff}}) {
    SCOPED_TRACE(std::to_string(r.reported) + " " + std::to_string(r.status));
    // Each row starts from a reset stage, so the code recorded for one row cannot decide the next.
    runstage::reset();
    test_app app;
    if (r.reported) app.set_reported_status(r.status);
    RunStage::current().set_exit(EXIT_SIGTERM, "externally cancelled by TERM signal", false);
    // The run itself ends with EXIT_OK in every row, so any other result must come from the
    // reported status or the recorded SIGTERM.
    EXPECT_EQ(app.finish(EXIT_OK), r.expected);
  }
  runstage::reset();
}

TEST(uapp, program_names_split_at_either_separator) {
  // Only the last component counts, a final .exe goes in either case, and other dots stay:
  // "qksql.v2.exe" gives "qksql.v2", which is no known program and so has type 0.
  struct {
    const char* name;
    const char* short_name;
    int32_t type;
  } rows[] = {
      {"qksql", "qksql", 11},
      {"/usr/lib/qk/bin/qksql", "qksql", 11},
      {"C:\\Program Files\\qk\\QKSQL.EXE", "QKSQL", 11},
      {"./qksql", "qksql", 11},
      {"a.b/qksql", "qksql", 11},
      {"dir\\qksql.v2.exe", "qksql.v2", 0},
      {"/opt/qktar", "qktar", 4},
      {"", "", 0},
      {"nosuchprogram", "nosuchprogram", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(program_short_name(ustring(r.name)).c_str(), r.short_name);
    EXPECT_EQ(program_type_of_name(ustring(r.name)), r.type);
  }
  EXPECT_STREQ(program_name_of_type(11).c_str(), "qksql");
  for (int32_t type : {0, 1, 50, -1}) EXPECT_TRUE(program_name_of_type(type).isempty()) << type;
  // The round trip fails if a type in this range has no name or shares its name with another type.
  for (int32_t type = 2; type <= 49; ++type) EXPECT_EQ(program_type_of_name(program_name_of_type(type)), type);
}

class throwing_app : public uapp {
 public:
  explicit throwing_app(int kind) : kind(kind) {}
  int32_t run() override {
    // Set before any throw, so the test can tell that run() was entered even when it never
    // returns.
    seen_while_running = 1;
    if (kind == 1) throw std::runtime_error("disk gone");
    if (kind == 2) throw 42;
    return kind == 3 ? EXIT_MISC : 0;
  }
  int kind;
  int seen_while_running = 0;
};

TEST(uapp, saferun_turns_what_escapes_into_a_run_status) {
  struct {
    int kind;
    int32_t status;
    const char* report;
  } rows[] = {
      {0, 0, nullptr},
      {1, EXIT_UNHANDLEDEXCEPTION, "Unhandled Std Exception in disk gone"},
      {2, EXIT_UNHANDLEDEXCEPTION, "Unhandled Exception"},
      {3, EXIT_MISC, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    // Without logs the report goes to the standard error stream (and the standard output).
    ::testing::internal::CaptureStderr();
    throwing_app app(r.kind);
    int32_t status = app.saferun();
    // Capture ends before the expectations, so their failure messages are not swallowed with the
    // report.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(app.seen_while_running, 1);
    if (r.report) {
      // The added line end makes sure the report stops there, while searching allows other output
      // around it.
      EXPECT_NE(err.find(std::string(r.report) + "\n"), std::string::npos) << err;
    }
  }
}

TEST(uapp, start_up_self_checks_pass_on_this_platform) {
  EXPECT_TRUE(uapp::stdio_64bit_ok());
  EXPECT_TRUE(uapp::ustring_64bit_ok());
}

TEST(uapp, version_text_without_an_application_is_the_builds) {
  EXPECT_STREQ(uapp::get_version_text().c_str(), buildinfo_version_text().c_str());
}

}  // namespace
