/*
 * Captures the output of three traces and checks that each entry line is followed by its own exit
 * line.
 */
#include "text/functrace.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "capture.h"

namespace {

void traced_and_thrown() {
  functrace trace("worker::run");
  throw std::runtime_error("stop");
}

TEST(functrace, entry_and_exit_lines_also_when_left_by_an_exception) {
  line_capture lines;
  { functrace trace("worker::step"); }
  EXPECT_THROW(traced_and_thrown(), std::runtime_error);
  { outputtrace trace("restore"); }
  std::vector<std::string> got = lines.lines();
  // Three traces give two lines each. Any other count ends the test here, because the loop indexes
  // expected by got's size and got[4] is read after it.
  ASSERT_EQ(got.size(), 6u);
  const char* expected[] = {"===> worker::step", "<=== worker::step", "===> worker::run",
                            "<=== worker::run",  "===> restore",      "<=== restore"};
  for (size_t k = 0; k < got.size(); ++k) EXPECT_NE(got[k].find(expected[k]), std::string::npos) << got[k];
  EXPECT_NE(got[4].find("Info"), std::string::npos) << got[4];  // a user-log message of kind 3
}

}  // namespace
