/*
 * Feeds formats to the error, warning and message calls of debug and checks what comes out: the
 * captured lines, the error and warning counters, or a hook or sink the test installs itself.
 * Expected lines are built with stamped(), which holds only under the fixture's fixed clock and on
 * the main thread. Several tests expect counts that start at zero, so they depend on the new debug
 * object the fixture makes for each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exceptions.h"
#include "diag/debug.h"
#include "diag/diag_fixture.h"

namespace {

using error_lines = diag_test;

// An error without a number gets 1, and so does a fatal numbered 0, while a warning without one
// shows 0. Numbers are padded to four digits, so 42 becomes <0042>. error, error_report and fatal
// share one counter (3), the two warnings have their own (2), and the msg lines raise neither.
TEST_F(error_lines, golden_forms_of_every_kind) {
  debug::error("<1234>disk %s is full", "E:");
  EXPECT_EQ(last(), stamped("ERROR: <1234> disk E: is full"));
  debug::error_report("no number %d", 7);
  EXPECT_EQ(last(), stamped("ERROR: <0001> no number 7"));
  debug::fatal("<0000>zero prefix");
  EXPECT_EQ(last(), stamped("FATAL ERROR: <0001> zero prefix"));  // returns: exit_on_fatal is off
  debug::warn("careful %s", "now");
  EXPECT_EQ(last(), stamped("WARN: <0000> careful now"));
  debug::warn("<6001>numbered");
  EXPECT_EQ(last(), stamped("WARN: <6001> numbered"));
  debug::msg("<6673>CTL listening on port %d", 8080);
  EXPECT_EQ(last(), stamped("<6673> CTL listening on port 8080"));
  debug::msg_prefixed(42, "db1: ", "restored %d files", 3);
  EXPECT_EQ(last(), stamped("<0042> db1: restored 3 files"));
  EXPECT_EQ(debug::error_count(), 3);
  EXPECT_EQ(debug::warning_count(), 2);
}

TEST_F(error_lines, expanded_text_is_never_read_as_a_format) {
  debug::error("<77>%s", "100%s done %n");
  EXPECT_EQ(last(), stamped("ERROR: <0077> 100%s done %n"));
  debug::error("%s", "<88>looks numbered");  // a prefix inside an argument is plain text
  EXPECT_EQ(last(), stamped("ERROR: <0001> <88>looks numbered"));
}

TEST_F(error_lines, message_number_prefixes) {
  struct row {
    const char* format;
    int32_t number;
    const char* text;
    bool braces;
  };
  // A prefix counts only with a leading digit, a closing mark and text behind it, so "<12" and
  // "<7>" come back whole with number 0. Digits are read up to the first other character:
  // "<12ab>x" gives 12 and "x".
  const row rows[] = {
      {"<1234>text", 1234, "text", false}, {"{1234}text", 1234, "text", true}, {"<>text", 0, "<>text", false},
      {"<x>text", 0, "<x>text", false},    {"<12", 0, "<12", false},           {"<0000>text", 0, "text", false},
      {"<-5>text", 0, "<-5>text", false},  {"<12ab>x", 12, "x", false},        {"<7>", 0, "<7>", false},
      {"plain", 0, "plain", false},
  };
  for (const row& r : rows) {
    const char* text = nullptr;
    bool braces = true;
    EXPECT_EQ(debug::lookup_message_code(r.format, &text, &braces), r.number) << r.format;
    EXPECT_STREQ(text, r.text) << r.format;
    EXPECT_EQ(braces, r.braces) << r.format;
  }
}

TEST_F(error_lines, catalogue_numbers_and_texts) {
  // Index 0 is number 5000 and index 14999 is 19999; index 15000 jumps to 40000, and index 15001
  // holds the null that ends the table, hence 15002 entries.
  static std::vector<const char*> second(15002, "");
  second[0] = "first of second %d";
  second[7] = "# a comment row";
  second[14999] = "row 19999";
  second[15000] = "row 40000";
  second[15001] = nullptr;
  static const char* const first[] = {"No error", "one %s", "", "two\nlines", nullptr};
  debug::load_message_tables(first, second.data());

  const char* text = nullptr;
  EXPECT_EQ(debug::lookup_message_code("one %s", &text), 1);
  EXPECT_EQ(debug::lookup_message_code("first of second %d", &text), 5000);
  EXPECT_EQ(debug::lookup_message_code("# a comment row", &text), 0);
  EXPECT_EQ(debug::lookup_message_code("two\nlines", &text), 3);
  EXPECT_STREQ(debug::message_text(19999), "row 19999");
  EXPECT_STREQ(debug::message_text(40000), "row 40000");
  // 20000 lies in the gap between the ranges and 40001 meets the closing null; 0 has no text even
  // though row 0 holds one.
  EXPECT_STREQ(debug::message_text(20000), "(No Error Message)");
  EXPECT_STREQ(debug::message_text(0), "(No Error Message)");
  EXPECT_STREQ(debug::message_text(40001), "(No Error Message)");

  debug::error("one %s", "thing");
  EXPECT_EQ(last(), stamped("ERROR: <0001> one thing"));
  debug::msg_code(5000, 12);
  EXPECT_EQ(last(), stamped("<5000> first of second 12"));
  debug::warn_code(5000, 13);
  EXPECT_EQ(last(), stamped("WARN: <5000> first of second 13"));
}

// Needs a debug object without loaded tables: rows left over from the catalogue test would turn up
// here when both run in one process.
TEST_F(error_lines, shipped_catalogue_is_empty) {
  EXPECT_STREQ(debug::message_text(1), "(No Error Message)");
  EXPECT_STREQ(debug::message_text(5000), "(No Error Message)");
  const char* text = nullptr;
  EXPECT_EQ(debug::lookup_message_code("No error", &text), 0);  // row 0 answers 0 all the same
}

TEST_F(error_lines, demoted_codes_become_warnings) {
  // The entry x1 is reported as error 7792, yet the valid entries on both sides of it still take
  // effect.
  debug::parse_downgrade_error_codes({"1234", "x1", "55"});
  EXPECT_EQ(last(), stamped("ERROR: <7792> Downgrade error-code list must be in decimal value"));
  int32_t errors = debug::error_count();
  debug::error("<1234>demoted %d", 1);
  EXPECT_EQ(last(), stamped("WARN: <1234> demoted 1"));
  EXPECT_EQ(debug::error_count(), errors);
  EXPECT_EQ(debug::warning_count(), 1);
  EXPECT_TRUE(debug::is_demoted(55));
  EXPECT_FALSE(debug::is_demoted(56));
}

TEST_F(error_lines, counting_and_repeat_suppression) {
  // With a limit of 3, the third repeat carries the notice and the fourth isn't written but is
  // still counted, as 55(4) shows. Number 56 has its own count, so its line gets through.
  debug::set_error_counting(true, 3);
  for (int i = 1; i <= 4; ++i) debug::error("<55>repeat %d", i);
  debug::error("<56>other");
  auto all = lines();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2],
            stamped("ERROR: <0055> repeat 3 - Message reported 3 times, further occurences will be suppressed"));
  EXPECT_EQ(all[3], stamped("ERROR: <0056> other"));
  // In the count table's key order: 32 buckets by the number's complement, newest first in one.
  EXPECT_STREQ(debug::error_code_list().c_str(), "56, 55(4)");
  // Warnings fall under the same limit: three of these four are written, and 4 + 3 = 7 lines.
  for (int i = 0; i < 4; ++i) debug::warn("<57>w");
  EXPECT_EQ(lines().size(), 7u);
  debug::set_error_counting(false, 0);
  EXPECT_EQ(debug::count_error_code(55), 0);
  EXPECT_STREQ(debug::error_code_list().c_str(), "");
}

TEST_F(error_lines, counts_are_listed_in_the_tables_key_order) {
  debug::set_error_counting(true, 0);
  // The bucket is the low five bits of the complement: 5 falls in 26, while 1 and 33 both fall in
  // 30, so 5 is listed first. Within 30 the newer 33 precedes 1, and the second 1 raises its count
  // to 2 without moving it.
  for (int number : {1, 5, 33, 1}) debug::count_error_code(number);  // 1 and 33 share a bucket
  EXPECT_STREQ(debug::error_code_list().c_str(), "5, 33, 1(2)");
  std::vector<std::pair<int32_t, int32_t>> expected = {{5, 1}, {33, 1}, {1, 2}};
  EXPECT_EQ(debug::error_counts(), expected);
  debug::set_error_counting(false, 0);
}

TEST_F(error_lines, only_the_first_99_errors_are_sent_as_records) {
  static int records = 0;
  static std::string last_kind;
  records = 0;
  debug::set_record_sink(
      [](void*, const char* kind, const char* text) {
        ++records;
        last_kind = kind;
        EXPECT_EQ(std::string(text).find("ERROR"), std::string::npos);  // the text alone
      },
      nullptr);
  for (int i = 0; i < 120; ++i) debug::error("e %d", i);
  EXPECT_EQ(records, 99);
  EXPECT_EQ(last_kind, "ERROR");
}

TEST_F(error_lines, an_error_from_inside_the_hook_is_not_written) {
  // The pointer isn't cleared, so a new capture must be stored before the test ends; otherwise
  // TearDown would delete the same object twice.
  delete lines_;
  static int calls = 0;
  calls = 0;
  void* old_data = nullptr;
  auto old = debug::set_line_hook(
      [](void*, int, const char*) {
        ++calls;
        debug::error("from the hook");
      },
      nullptr, &old_data);
  // The nested error neither calls the hook again nor raises the count, so reporting from inside a
  // hook can't recurse.
  debug::error("outer");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(debug::error_count(), 1);
  debug::set_line_hook(old, old_data);
  lines_ = new line_capture;
}

TEST_F(error_lines, assertion_in_an_unregistered_source_reports_and_returns) {
  bool went_on = false;
  QK_ASSERT(1 + 1 == 3, "arith");
  went_on = true;
  EXPECT_TRUE(went_on);
  EXPECT_NE(last().find("INTERNAL ERROR: <0001> assert error (1 + 1 == 3), arith line "), std::string::npos) << last();
  EXPECT_EQ(debug::error_count(), 1);
}

TEST_F(error_lines, assertion_in_a_registered_source_throws_its_code) {
  // Sources are matched by file name alone, ignoring folder and letter case, so this entry also
  // covers paths.cpp under /other/dir and /build.
  EXPECT_TRUE(debug::addsrcfileexception("C:\\src\\Paths.CPP", 17));
  EXPECT_FALSE(debug::addsrcfileexception("paths.cpp", 18));  // the first code stays
  EXPECT_EQ(debug::srcfile_msgerr("/other/dir/paths.cpp"), 17);
  try {
    QK_ASSERT(false, "/build/qkclient/path/paths.cpp");
    FAIL() << "no exception";
  } catch (const server_exception& e) {
    EXPECT_EQ(e.code(), 17);
  }
  EXPECT_NE(last().find("ERROR: <0001> assert exception (false), /build/qkclient/path/paths.cpp line "),
            std::string::npos);
  EXPECT_TRUE(debug::delsrcfileexception("paths.cpp"));
  EXPECT_FALSE(debug::removesrcfileexception("paths.cpp"));
  EXPECT_EQ(debug::srcfile_msgerr("paths.cpp"), 1);
}

TEST_F(error_lines, exits_when_switched_on) {
  // EXPECT_EXIT runs its statement in a child process, so the switches set there don't reach this
  // one, as the last check confirms.
  EXPECT_EXIT(
      {
        debug::set_exit_on_internal(true);
        QK_ASSERT(false, "exits");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(
      {
        debug::set_exit_on_fatal(true);
        debug::fatal("bye");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_FALSE(debug::exit_on_fatal());
}

}  // namespace
