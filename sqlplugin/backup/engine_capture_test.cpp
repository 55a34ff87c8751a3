// The captured run of a plain engine: both streams read whole, a run that a cancel ends, and a
// program that leaves something behind holding its streams.
#include "sqlplugin/backup/engine_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "scratch_folder.h"

namespace {

arglist shell_command(const char* script) {
  arglist args;
  args.exename(ustring("sh"));
  args.add_text(ustring("-c"));
  args.add_value(ustring(script), true);
  return args;
}

TEST(engine_capture, both_streams_are_read_whole_with_the_exit_status) {
  engine_answer answer;
  EXPECT_EQ(engine_capture(upath("/bin/sh", 1), shell_command("printf 'a\\r\\nb'; printf 'oops\\n' >&2; exit 27"),
                           kEngineAnswerLimit, answer),
            EXIT_NO_ARCHIVES);
  EXPECT_EQ(answer.out, "a\r\nb");
  EXPECT_EQ(answer.err, "oops\n");
  // A stream past the limit: the program is ended, the run fails, what was kept stays within it.
  EXPECT_EQ(engine_capture(upath("/bin/sh", 1), shell_command("yes 0123456789"), 4096, answer), EXIT_LIMIT_EXCEEDED);
  EXPECT_EQ(answer.out.size(), 4096u);
  EXPECT_NE(answer.err.find("is larger than 4096 bytes"), std::string::npos) << answer.err;
}

// What the program leaves behind holding its output does not hold up the run, and is ended.
TEST(engine_capture, a_program_left_behind_holding_the_streams_is_ended) {
  engine_answer answer;
  EXPECT_EQ(engine_capture(upath("/bin/sh", 1), shell_command("sleep 600 & echo $!"), kEngineAnswerLimit, answer), 0);
  const int pid = std::atoi(answer.out.c_str());
  ASSERT_GT(pid, 0) << answer.out;
  // Gone, or ended and not yet reaped by its new parent (a kill takes a moment to land).
  auto ended = [pid] {
    const std::string stat = read_test_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t state = stat.rfind(')');
    return stat.empty() || (state != std::string::npos && stat.compare(state, 3, ") Z") == 0);
  };
  for (int i = 0; i < 500 && !ended(); ++i) ::usleep(10000);
  EXPECT_TRUE(ended()) << "the program left behind still runs";
}

// A cancelled run ends the program: one that waits, one that closed its streams first, and one
// that writes without pause.
TEST(engine_capture, a_cancelled_run_ends_the_program) {
  RunStage::current().set_exit(EXIT_ABORT, "terminated", false);
  for (const char* script : {"sleep 600", "exec >&- 2>&-; sleep 600", "yes"}) {
    SCOPED_TRACE(script);
    engine_answer answer;
    EXPECT_EQ(engine_capture(upath("/bin/sh", 1), shell_command(script), kEngineAnswerLimit, answer), EXIT_CANCELED);
  }
  runstage::reset();
}

// A program that cannot be started: status 1.
TEST(engine_capture, a_missing_program_is_status_1) {
  engine_answer answer;
  EXPECT_EQ(engine_capture(upath("/nonexistent/qktar", 1), arglist(), kEngineAnswerLimit, answer), 1);
  EXPECT_TRUE(answer.out.empty());
  EXPECT_TRUE(answer.err.empty());
}

}  // namespace
