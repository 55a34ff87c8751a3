// How a child's end reads in a reason: its last line of standard error, and the byte it exited with.
#include "spawn/child_end.h"

#include <gtest/gtest.h>

#include <string>

#include "base/exitcodes.h"

namespace child_end_tests {

TEST(child_end, the_last_line_that_says_something) {
  const struct {
    std::string text, last;
  } rows[] = {
      {"", ""},
      {" \n\t\r\n\n", ""},
      {"one\ntwo\n", "two"},
      {"one\n  two  \r\n \n\n", "two"},
      {"one\ntwo without its end", "two without its end"},
      {"only", "only"},
      {"\n\nfirst line only\n", "first line only"},
  };
  for (const auto& row : rows) EXPECT_EQ(last_error_line(row.text), row.last) << row.text;
  // A long line is cut at the limit, not inside a character ("é" is two bytes).
  std::string accented = "x";
  for (size_t i = 0; i < kChildLineMax; ++i) accented += "\xc3\xa9";
  EXPECT_EQ(last_error_line("before\n" + accented + "\n"), accented.substr(0, kChildLineMax - 1));
  EXPECT_EQ(last_error_line(std::string(2 * kChildLineMax, 'y')), std::string(kChildLineMax, 'y'));
}

TEST(child_end, the_byte_and_the_childs_words_name_its_end) {
  const struct {
    int32_t status;
    std::string line, text;
  } rows[] = {
      {EXIT_AUTH_FAIL, "broken engine", "qktar exited 1 (broken engine)"},
      {EXIT_CONNECT, "", "qktar exited 8 (nothing on its standard error)"},
      {0x200000FF, "x", "qktar exited 255 (x)"},
      {EXIT_FATALSIGNAL, "</snapup>", "qktar was ended by a signal"},
      {-1, "said", "qktar could not be run (code 0xffffffff: No error description string)"},
  };
  for (const auto& row : rows) EXPECT_EQ(child_end_text(ustring("qktar"), row.status, row.line).to_std(), row.text);
}

}  // namespace child_end_tests
