// Help and usage: golden full usage and short usage by help level, the XML form, and the exit
// codes of the printers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/exitcodes.h"
#include "options/flags_fixture.h"

namespace {

// Binary mode keeps the file's bytes unchanged for an exact comparison. A file that cannot be
// opened yields an empty string, so the comparison with real output fails.
std::string golden(const char* name) {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "testdata" / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class help_test : public flags_test {
 protected:
  void SetUp() override {
    flags_test::SetUp();
    // Left on, it would make help_work raise the level to 29 and add rows to the golden output.
    table_.velmoraonly = false;  // as the common option table declares it
  }
};

TEST_F(help_test, full_usage_by_help_level) {
  // The printer would otherwise end the run with its exit code instead of letting it return -1.
  table_.exitafterhelp = false;
  EXPECT_EQ(run({"/opt/bin/qksql", "--help"}), -1);
  EXPECT_EQ(out(), golden("usage.txt"));
  EXPECT_TRUE(table_.help);
  EXPECT_EQ(table_.helplevel, 9);

  // A second table is needed because help stays on in the first, which would print the full usage
  // once for it and again for helpx.
  test_table t;
  t.set_streams(out_, err_);
  t.velmoraonly = false;
  t.exitafterhelp = false;
  const char* argv[] = {"/opt/bin/qksql", "--helpx"};
  t.parse_command_line(2, argv, "");
  EXPECT_EQ(out(), golden("usage_helpx.txt"));
  EXPECT_TRUE(t.helpx);
  EXPECT_EQ(t.helplevel, 19);
}

TEST_F(help_test, short_usage_wraps_before_75_bytes) {
  table_.exitafterhelp = false;
  EXPECT_EQ(run({"qksql", "--usage"}), -1);
  std::string text = out();
  EXPECT_EQ(text, golden("short_usage.txt"));
  std::istringstream lines(text);
  // The allowance covers what the wrap test leaves out, the blank and brackets, and a long name
  // that starts a line of its own.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 75u + 30u) << line;
  EXPECT_TRUE(table_.usage);
}

TEST_F(help_test, printers_end_the_start_with_their_codes) {
  // Usage and help together: the short usage comes first and ends the process with 0.
  EXPECT_EQ(run({"qksql", "--usage", "--help"}), EXIT_OK);
  EXPECT_EQ(out().rfind("Usage: qksql [--count=N, -c] [--flagfile=FILE]", 0), 0u);
  EXPECT_EQ(run({"qksql", "--he"}), EXIT_BAD_FLAGS);
  EXPECT_EQ(out().rfind("Usage: qksql [OPTION...]\n", 0), 0u);
  // The XML branch prints only the directives, so this text must not appear ahead of them.
  table_.usagetext = "qksql backs up SQL Server.";
  EXPECT_EQ(run({"qksql", "--helpxml"}), EXIT_BAD_FLAGS);
  std::string xml = out();
  EXPECT_EQ(xml.rfind("<directives>\n  <flag order=\"1\" type=\"integer\"", 0), 0u);
  EXPECT_NE(xml.find("id=\"cancel-timeout\" name=\"cancel-timeout\" />\n"), std::string::npos);
  EXPECT_NE(xml.find("name=\"x00\""), std::string::npos);  // every help level
  // The closing tag is 13 bytes long; the last two bytes are the line end of the XML text and the
  // one usage_line adds.
  EXPECT_EQ(xml.substr(xml.size() - 15), "</directives>\n\n");
}

TEST_F(help_test, field_engineering_lists_internal_flags) {
  // This raises the level to 29 even though only --help is given, which is what brings
  // --uflagsdebug into the list.
  table_.velmoraonly = true;
  table_.exitafterhelp = false;
  table_.usagetext = "qksql backs up SQL Server.";
  run({"qksql", "--help"});
  std::string text = out();
  // The usage text replaces the default heading. Its own line end and the two empty lines around
  // usage_head make three, so usage_head prints nothing for this table.
  EXPECT_EQ(text.rfind("qksql backs up SQL Server.\n\n\n", 0), 0u);
  EXPECT_NE(text.find("--uflagsdebug "), std::string::npos);
  EXPECT_EQ(text.find("--x00"), std::string::npos);  // level 30 is never listed
}

}  // namespace
