/*
 * Posts messages through the user log and compares the exact text that reaches the console, the
 * log file, a hook and the text sink, along with the counters kept per kind. The tests built on
 * userlog_test expect one fixed time, so stamps are written out literally. Settings are made
 * through global calls on output and debug, so their order inside a test decides which messages
 * appear. Later tests cover the end of the run on a fatal message, posting without a user log,
 * eight threads writing into one file, and teardown while a message is being written.
 */
#include "diag/output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "base/runstage.h"
#include "capture.h"
#include "diag/diag_fixture.h"
#include "diag/userlog_fixture.h"

namespace {

constexpr char kStamp[] = "2015/12/13-09:46:40.25000";

// A leading <n> or {n} moves from the text into the line's header, and text without one gets
// <0000>. Level 3 prints as two "- " marks, one fewer than the level.
TEST_F(userlog_test, numbered_plain_and_stamped_lines) {
  output::msg(output::INFO, "no number here");
  output::msg(output::INFO, "<6673>CTL listening on port %d", 42);
  output::msg(output::WARNING, "{1234}braced %s", "text");
  output::msg_level(output::INFO, 3, "indented");  // level 1 < 3: not shown
  output::set_level(output::INFO, 3);
  output::msg_level(output::INFO, 3, "indented");
  output::msg(output::STATS, "never shown");  // kind 7 starts switched off
  output::set_level(output::STATS, 1);
  output::msg(output::STATS, "<0042>stats");
  output::msg(output::INFO6, "trace %d", 1);  // the thread tag even with show_thread off
  output::msg(output::INFO4, "plain");
  output::msg_raw(output::INFO4, "raw");
  output::msg(output::INFO5, "recv: %s\n", "x");
  // The INFO6 line comes out in the debug log's style, with a slashed date and no qksql prefix.
  EXPECT_EQ(console_err(),
            "qksql Info <0000>: no number here\n"
            "qksql Info <6673>: CTL listening on port 42\n"
            "qksql Warning {1234}: braced text\n"
            "qksql Info <0000>: - - indented\n"
            "qksql Stats <0042>: stats\n" +
                std::string(kStamp) + " [qktest]  trace 1\n");
  // msg ends the line unless the text already does; msg_raw adds nothing, so "raw" and "recv"
  // share a line.
  EXPECT_EQ(console_out(), "plain\nrawrecv: x\n");
  // Four INFO messages were posted, but the one dropped for its level is not counted.
  EXPECT_EQ(output::count_of(output::INFO), 3);
  EXPECT_EQ(output::count_of(output::INFO4), 2);
}

// The program name and an argument contain conversion marks that must come out unchanged. Used as
// a format, they would make %s or %n reach for arguments that do not exist.
TEST_F(userlog_test, names_and_texts_are_data_and_secrets_are_masked) {
  output::init_localisation("q%s%n");
  output::set_show_thread(true);
  output::msg(output::ERROR, "login to %s with password=%s failed", "db%d", "hunter2");
  output::msg_text(output::INFO4, "100% done %s %n\n");
  // The value's field runs to the line's end: the word after it goes with it.
  EXPECT_EQ(console_err(), "q%s%n Error <0000>: [qktest] login to db%d with password=****\n");
  EXPECT_EQ(console_out(), "100% done %s %n\n");
}

TEST_F(userlog_test, console_time_stamps) {
  output::set_show_timestamp(true);
  output::msg(output::INFO, "a");
  output::msg(output::INFO5, "b");  // no stamp on the console for kinds 4 and 5
  // Takes effect from the next message on: a T between date and time, milliseconds, and a closing
  // Z.
  output::set_time_format(1, 2);
  output::msg(output::WARNING, "c");
  EXPECT_EQ(console_err(),
            "2015-12-13 09:46:40 qksql Info <0000>: a\n"
            "2015-12-13T09:46:40.250Z qksql Warning <0000>: c\n");
  EXPECT_EQ(console_out(), "b\n");
}

// Verbosity v switches on kinds 0 to v: -1 gives none, and 2 stops after WARNING.
TEST_F(userlog_test, verbosity_and_levels) {
  output::set_verbosity(-1);
  for (int k = 0; k < output::KINDS; ++k) EXPECT_FALSE(output::level_at_least(k, 1)) << k;
  output::msg(output::FATAL, "off");
  output::set_verbosity(7);
  for (int k = 0; k < output::KINDS; ++k) EXPECT_TRUE(output::level_at_least(k, 1)) << k;
  output::set_verbosity(2);
  EXPECT_TRUE(output::level_at_least(output::WARNING, 1));
  EXPECT_FALSE(output::level_at_least(output::INFO, 1));
  // One level for each of kinds 0 to 6. INFO is kind 3, so its limit is 2 and the level 3 message
  // is dropped.
  const int32_t levels[7] = {1, 1, 1, 2, 0, 0, 0};
  output::set_levels(levels);
  output::msg_level(output::INFO, 2, "two");
  output::msg_level(output::INFO, 3, "three");
  EXPECT_EQ(console_err(), "qksql Info <0000>: - two\n");
  // A FATAL posted through msg obeys the switch and is not counted while off, unlike
  // output::fatal, tested further down.
  EXPECT_EQ(output::count_of(output::FATAL), 0);
}

TEST_F(userlog_test, suppression_after_the_repeat_limit_and_demotion) {
  // With a limit of 2 the first error prints plainly, the second carries the notice, and the third
  // is kept off the console.
  debug::set_error_counting(true, 2);
  for (int i = 0; i < 3; ++i) output::msg(output::ERROR, "<5001>disk %d failed", i);
  // The demoted message is printed and counted as a WARNING, so FATAL's counter stays at 0.
  debug::parse_downgrade_error_codes({"5002"});
  output::msg(output::FATAL, "<5002>demoted");
  EXPECT_EQ(console_err(),
            "qksql Error <5001>: disk 0 failed\n"
            "qksql Error <5001>: disk 1 failed - Message reported 2 times, further occurences will be suppressed.\n"
            "qksql Warning <5002>: demoted\n");
  EXPECT_EQ(output::count_of(output::ERROR), 3);  // the suppressed one still counts
  EXPECT_EQ(output::count_of(output::WARNING), 1);
  EXPECT_EQ(output::count_of(output::FATAL), 0);
  debug::set_error_counting(false, 0);
}

// Keeps what a hook or text sink receives, in order. The data pointer given at registration is the
// record itself, so the record must outlive the registration.
struct hook_record {
  std::vector<std::string> lines;
  // Packs the whole call into one string, such as "1/1/n " plus the line for an ERROR at level 1
  // that ends its line, so that one comparison covers every argument.
  static void hook(void* data, int kind, int level, bool newline, const char* line) {
    auto* self = static_cast<hook_record*>(data);
    self->lines.push_back(std::to_string(kind) + "/" + std::to_string(level) + "/" + (newline ? "n" : "-") + " " +
                          line);
    output::msg(output::INFO, "from the hook");  // does not come back here
  }
  static void sink(void* data, const char* text) { static_cast<hook_record*>(data)->lines.push_back(text); }
};

// The hook sees the three messages, the sink just the error and the fatal one. Forwarded text has
// ERROR and FATAL in lower case, while "Error" stays as it is.
TEST_F(userlog_test, hook_and_forwarding_of_errors) {
  hook_record hooked;
  hook_record forwarded;
  EXPECT_EQ(output::set_hook(&hook_record::hook, &hooked), nullptr);
  debug::set_text_sink(&hook_record::sink, &forwarded);
  output::msg(output::ERROR, "ERROR in %s", "FATAL place");
  output::msg_level_raw(output::INFO, 1, "info");
  output::fatal("<0007>stop");
  void* old_data = nullptr;
  EXPECT_EQ(output::set_hook(nullptr, nullptr, &old_data), &hook_record::hook);
  EXPECT_EQ(old_data, &hooked);
  ASSERT_EQ(hooked.lines.size(), 3u);
  EXPECT_EQ(hooked.lines[0], "1/1/n qksql Error <0000>: ERROR in FATAL place\n");
  EXPECT_EQ(hooked.lines[1], "3/1/- qksql Info <0000>: info");
  EXPECT_EQ(hooked.lines[2], "0/0/- qksql FATAL <0007>: stop");
  ASSERT_EQ(forwarded.lines.size(), 2u);
  EXPECT_EQ(forwarded.lines[0], "Error: qksql Error <0000>: error in fatal place\n");
  EXPECT_EQ(forwarded.lines[1], "fatal: qksql fatal <0007>: stop");
  EXPECT_EQ(output::count_of(output::INFO), 4);  // including the three posted by the hook
  // The sink points at a local record, so it has to be taken out before this function returns.
  debug::set_text_sink(nullptr, nullptr);
}

// output::fatal bypasses the verbosity, adds no line end, and moves the run to its final stage
// with an exit code.
TEST_F(userlog_test, fatal_shows_even_when_switched_off_and_ends_the_run) {
  output::set_verbosity(-1);
  output::fatal("no %s", "way");
  EXPECT_EQ(console_err(), "qksql FATAL <0000>: no way");
  EXPECT_EQ(runstage::exit_code(), static_cast<int32_t>(0x20000015));
  EXPECT_EQ(runstage::stage(), RSTAGE_FINAL);
}

// A plain TEST, so no fixture sets up a user log. Masking still applies on this path, while the
// counter stays at 0.
TEST(userlog_without_object, messages_go_to_the_debug_log) {
  line_capture lines;
  output::msg(output::WARNING, "early %s password=%s", "bird", "x");
  EXPECT_TRUE(lines.contains("Warning: early bird password=****"));
  EXPECT_EQ(output::count_of(output::WARNING), 0);
}

// %n stores how many characters were read and does not count in sscanf's result, hence 3.
// Comparing it with the line's size catches another line's text run on at the end. %15s leaves
// room for the terminator in kind[16]. The limits 8 and 300 repeat kThreads and kEach below and
// must change with them.
bool whole_user_line(const std::string& line) {
  char kind[16];
  int thread = -1, message = -1, used = 0;
  if (sscanf(line.c_str(), "2015-12-13 09:46:40 qksql %15s <6000>: thread %d message %d%n", kind, &thread, &message,
             &used) != 3)
    return false;
  std::string k = kind;
  return used == static_cast<int>(line.size()) && (k == "Error" || k == "Warning" || k == "Info") && thread >= 0 &&
         thread < 8 && message >= 0 && message < 300;
}

bool whole_debug_line(const std::string& line) {
  int thread = -1, message = -1, used = 0;
  if (line.find("Debug output redirect") != std::string::npos) return true;
  return sscanf(line.c_str(), "2015/12/13-09:46:40.25000 qktest[]  trace of %d/%d%n", &thread, &message, &used) == 2 &&
         used == static_cast<int>(line.size());
}

// Eight threads post at once, with the debug log redirected into the same file: every line
// arrives whole and every count is exact.
TEST_F(userlog_test, eight_threads_post_with_exact_counts) {
  // kEach must divide by 3 and by 10 for the counts to be exact: a thread posts 100 messages of
  // each kind and 30 traces, which makes 800 per kind and 240 traces in total.
  constexpr int kThreads = 8;
  constexpr int kEach = 300;
  ASSERT_TRUE(output::open_log(ustring(path("threads.log")), true, false));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // i % 3 + 1 cycles through kinds 1 to 3: ERROR, WARNING, INFO.
        output::msg(output::kind(i % 3 + 1), "<6000>thread %d message %d", t, i);
        if (i % 10 == 0) debug::printf("trace of %d/%d", t, i);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(output::count_of(output::ERROR), kThreads * kEach / 3);
  EXPECT_EQ(output::count_of(output::WARNING), kThreads * kEach / 3);
  EXPECT_EQ(output::count_of(output::INFO), kThreads * kEach / 3);
  output::close_log();
  std::string text = read_file(path("threads.log"));
  int users = 0;
  int traces = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The date tells the two sources apart: dashes for user lines, slashes for debug lines. Lines
    // that start otherwise are passed over.
    if (line.rfind("2015-12-13 09:46:40 qksql", 0) == 0) {
      EXPECT_TRUE(whole_user_line(line)) << line;
      ++users;
    } else if (line.rfind("2015/12/13", 0) == 0) {
      EXPECT_TRUE(whole_debug_line(line)) << line;
      ++traces;
    }
  }
  EXPECT_EQ(users, kThreads * kEach);
  // 240 traces plus two redirect notices, the one other text whole_debug_line accepts.
  EXPECT_EQ(traces, kThreads * kEach / 10 + 2);
  std::string errs = console_err();
  // The console gets the 2400 user lines as well, but none of the redirected traces.
  EXPECT_EQ(static_cast<int>(std::count(errs.begin(), errs.end(), '\n')), kThreads * kEach);
}

TEST_F(userlog_test, teardown_waits_for_a_poster_inside_the_emitter) {
  holding_gate gate;
  // The hook runs inside the emitter, so holding it there keeps the poster in place while destroy
  // is called. The lambda captures nothing, so that it converts to a plain function pointer; the
  // gate travels as the data argument.
  output::set_hook([](void* data, int, int, bool, const char*) { static_cast<holding_gate*>(data)->pass(); }, &gate);
  EXPECT_TRUE(gate.teardown_waits([] { output::msg(output::INFO, "late message"); }, [] { output::destroy(); }))
      << "the user log went while a poster was writing";
  EXPECT_EQ(output::instance(), nullptr);
  output::msg(output::INFO, "after teardown");  // no user log: to the debug log
}

}  // namespace
