// Flag files, strings and text blocks: the line grammar of flag files (byte-order mark, comments,
// blanks, values with blanks), nesting, reports with the file prefix, the owner check, and the
// pending one-letter flag that takes its value from a later source.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "capture.h"
#include "options/flags_fixture.h"

namespace {

// The byte-order mark is cut from the first line before parsing; left in place, it would hide the
// two dashes and turn --force into a plain argument.
TEST_F(flags_test, flag_file_lines) {
  std::string path = write("a.cmd",
                           "\xEF\xBB\xBF--force\r\n"
                           "\n"
                           "   # a comment line\n"
                           "\t--label=a b   # the rest is a comment\n"
                           "--include=x#y\n"
                           "-P\n");
  EXPECT_EQ(run({"qksql", "--flagfile=" + path, "secret", "plain"}), -1);
  EXPECT_EQ(out(), "");
  EXPECT_TRUE(table_.force);
  EXPECT_EQ(table_.label.to_std(), "a b");
  // The # ends the value even with no blank before it, so x#y leaves x.
  EXPECT_EQ(table_.include.join(',').to_std(), "x");
  // The letter read last in the file takes the next plain argument of the command line.
  EXPECT_EQ(table_.password.to_std(), "secret");
  // The waiting -P consumed the first plain argument, so only the second one is stored and becomes
  // firstarg.
  ASSERT_EQ(table_.args.size(), 1);
  EXPECT_EQ(table_.firstarg.to_std(), "plain");
  // The flag file is echoed before its content because set_value extends cmdline before it calls
  // parsefile. -P shows twice: once when the letter is read without a value, and again when the
  // next argument supplies it, this time with the mask in place of the password.
  EXPECT_EQ(table_.cmdline.to_std(),
            "--flagfile=" + path + " --force --label=\"a b\" --include=x -P -P **************** plain");
  EXPECT_EQ(table_.flagfile.to_std(), path);
}

// The reading loop stops at an empty line but tests the line before the mark is stripped. The
// three mark bytes therefore keep it going, and parse_arg then stores the empty text that is left.
TEST_F(flags_test, a_first_line_of_only_the_byte_order_mark_is_an_empty_plain_argument) {
  std::string path = write("bom.cmd", "\xEF\xBB\xBF\n--force\nplain\n");
  EXPECT_TRUE(table_.parsefile(path.c_str()));
  EXPECT_TRUE(table_.force);
  ASSERT_EQ(table_.args.size(), 2);
  EXPECT_EQ(table_.args[0].to_std(), "");
  EXPECT_EQ(table_.args[1].to_std(), "plain");
  EXPECT_EQ(table_.errors, 0);
}

TEST_F(flags_test, long_flag_file_lines_are_read_in_pieces_of_2047_bytes) {
  std::string path = write("long.cmd", "--label=" + std::string(3000, 'a') + "\n");
  EXPECT_TRUE(table_.parsefile(path.c_str()));
  // The flag prefix --label= takes 8 bytes of the first piece, which leaves 2039 letters for the
  // value. The other 961 arrive as a line of their own and, having no dash, become a plain
  // argument.
  EXPECT_EQ(table_.label.bytelength(), 2047 - 8);
  ASSERT_EQ(table_.args.size(), 1);
  EXPECT_EQ(table_.args[0].bytelength(), 3000 - (2047 - 8));
}

TEST_F(flags_test, flag_file_errors_carry_the_file_prefix) {
  std::string path = write("bad.cmd", "--nosuch\n--count=500\n");
  table_.exitonerror = false;
  EXPECT_EQ(run({"qksql", "--flagfile=" + path, "--flagfile=/no/such/file.cmd"}), -1);
  std::string prefix = "[" + path + "] ";
  // The missing file's report has no prefix: a path is pushed on the file stack only after its
  // file has opened, and bad.cmd was popped when its reading ended.
  EXPECT_EQ(out(), "Error: " + prefix + "Invalid flag: \"--nosuch\"\n" + "Error: " + prefix +
                       "Value 500 is out of range (0..100) for 'count' flag.\n" +
                       "Error: Error occurred reading flagfile \"/no/such/file.cmd\".\n");
  // A file that cannot be read counts twice: once for the failure, once through the report.
  EXPECT_EQ(table_.errors, 4);
  EXPECT_TRUE(table_.filestack.isempty());
}

TEST_F(flags_test, flag_files_nest_at_most_ten_deep) {
  std::vector<std::string> paths(11);
  // Files f0 to f9 each name the next one and then give --verbose; f10 holds --force, so force
  // shows whether the eleventh file was read.
  for (int i = 10; i >= 0; --i)
    paths[i] =
        write("f" + std::to_string(i) + ".cmd", i == 10 ? "--force\n" : "--flagfile=" + paths[i + 1] + "\n--verbose\n");
  EXPECT_EQ(run({"qksql", "--flagfile=" + paths[0]}), EXIT_BAD_FLAGS);
  EXPECT_FALSE(table_.force);
  EXPECT_TRUE(table_.filestack.isempty());
  std::string prefix;
  // Each stack entry ends in a blank and the join adds another, so two blanks stand between
  // neighbouring prefixes.
  for (const std::string& p : paths) prefix += (prefix.empty() ? "" : " ") + ("[" + p + "] ");
  EXPECT_EQ(out(), "Error: " + prefix + "Flag files nested more than 10 deep\n");

  // With exitonerror off the parsing goes on after the report, so a fresh table can show what the
  // outer files still set.
  test_table t;
  t.set_streams(out_, err_);
  t.exitonerror = false;
  const char* argv[] = {"qksql", nullptr};
  std::string arg = "--flagfile=" + paths[0];
  argv[1] = arg.c_str();
  t.parse_command_line(2, argv, "");
  // Each of the first ten files is read to its end.
  EXPECT_FALSE(t.force);
  EXPECT_EQ(t.verbose, 10);
  // The nesting report counts one; set_value in f9 then adds one for the failed parsefile and one
  // more through its own report.
  EXPECT_EQ(t.errors, 3);
  std::string text = out();
  EXPECT_NE(text.find("Flag files nested more than 10 deep\n"), std::string::npos);
  EXPECT_NE(text.find("Error occurred reading flagfile \"" + paths[10] + "\".\n"), std::string::npos);
}

TEST_F(flags_test, untrusted_flag_files_are_skipped) {
  std::string path = write("shared.cmd", "--force\n");
  // Mode 0620 gives the group write permission, which is enough for open_flagfile to refuse the
  // file even though its owner is the current user.
  chmod(path.c_str(), 0620);
  line_capture lines;
  EXPECT_FALSE(table_.parsefile(path.c_str()));
  EXPECT_FALSE(table_.force);
  EXPECT_TRUE(lines.contains("Flag file " + path + " is not read"));
  table_.set_flagfile_owner_check(false);
  EXPECT_TRUE(table_.parsefile(path.c_str()));
  EXPECT_TRUE(table_.force);
  // With the owner check off a missing file still fails, at the open itself.
  EXPECT_FALSE(table_.parsefile((dir_ / "missing.cmd").c_str()));
}

TEST_F(flags_test, strings_and_text_blocks) {
  EXPECT_FALSE(table_.parse_string("", ' '));
  EXPECT_TRUE(table_.parse_string("--force --label=\"a b\" first", ' '));
  EXPECT_TRUE(table_.force);
  EXPECT_EQ(table_.label.to_std(), "a b");
  EXPECT_EQ(table_.firstarg.to_std(), "first");
  // A text block is split at line ends only, so the label needs no quotes around its blank, unlike
  // in the string above.
  EXPECT_TRUE(table_.parse_fileref("--count=7\n# note\nsecond\n--label=c d"));
  EXPECT_EQ(table_.count, 7);
  EXPECT_EQ(table_.label.to_std(), "c d");
  // Both readers append to the same args, so the argument from the string stays at index 0.
  ASSERT_EQ(table_.args.size(), 2);
  EXPECT_EQ(table_.args[1].to_std(), "second");
  EXPECT_EQ(out(), "");
}

}  // namespace
