/*
 * Checks the argument list from both ends: the exact line it builds, and the words that come out
 * when argv splits that line again. Expected lines and words are written out as literals, so a
 * matching mistake in quoting and splitting would still show. The secret tests follow one value
 * through masking, copying, insertion and removal, and the last test covers the XML form.
 */
#include "spawn/arglist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies into std::string so that the comparisons are exact, case included; ustring itself takes
// qktar and QKTAR as equal in the exename test.
std::vector<std::string> words(const stringlist& list) {
  std::vector<std::string> out;
  for (const ustring& s : list) out.emplace_back(s.c_str());
  return out;
}

stringlist list_of(std::initializer_list<const char*> items) {
  stringlist out;
  for (const char* s : items) out.push_back(s);
  return out;
}

// Uses each way of adding an argument once. The quotes around 28002 and -5 appear in the line but
// are gone from the words.
TEST(arglist, option_forms) {
  arglist a;
  EXPECT_TRUE(a.exename("qktar"));
  EXPECT_TRUE(a.add("vardir", "/var/qk"));
  EXPECT_TRUE(a.add_int("ctlcallport", 28002));
  EXPECT_TRUE(a.add_int("delta", -5));
  EXPECT_TRUE(a.add_flag("quiet"));
  EXPECT_TRUE(a.add_value("plain", false));
  EXPECT_TRUE(a.add_value("in quotes", true));
  EXPECT_TRUE(a.add_text("-x"));
  // Only the value added with quote set is quoted, while plain and -x stand as they were given.
  EXPECT_EQ(std::string(a.image(false).c_str()),
            "qktar --vardir=\"/var/qk\" --ctlcallport=\"28002\" --delta=\"-5\" --quiet plain \"in quotes\" -x");
  // Without secrets the masked image is the same line.
  EXPECT_TRUE(a.image(true).equals(a.image(false)));
  EXPECT_EQ(words(a.argv()), (std::vector<std::string>{"qktar", "--vardir=/var/qk", "--ctlcallport=28002",
                                                        "--delta=-5", "--quiet", "plain", "in quotes", "-x"}));
}

// An option without a value is left out altogether, so callers may pass optional settings without
// testing them first. The refused secret must not set has_secret either.
TEST(arglist, empty_values_add_nothing) {
  arglist a;
  EXPECT_FALSE(a.add("dblocation", ""));
  EXPECT_FALSE(a.add("ap", "", true));
  EXPECT_FALSE(a.add_value("", true));
  EXPECT_FALSE(a.add_text(""));
  EXPECT_EQ(a.size(), 0);
  EXPECT_FALSE(a.has_secret());
  a.add_list(list_of({"", "b"}));  // a list is taken whole, empty strings too
  EXPECT_EQ(a.size(), 2);
}

// Each value must reach the child as the very word it was: the line is read back by the C
// run-time rules.
TEST(arglist, quoted_values_read_back_as_one_word) {
  // The hard cases are runs of backslashes before a quote or at the end, and values that look like
  // an option or consist of quotes only.
  const char* values[] = {
      "plain",          "with blank",     "D:\\data\\",         "D:\\data\\\\",    "\\\\server\\share\\",
      "a\"b",           "a\\\"b",         "a\\\\\"b",           "\"",              "\"\"",
      "\\",             "\\\"",           "end\\\"",            "tab\there",       "x\\y\\z",
      "--ap=\"z\"",     "caf\xc3\xa9",    "'single'",           " lead and trail ", "\\\\\\",
  };
  for (const char* value : values) {
    SCOPED_TRACE(value);
    arglist a;
    a.exename("C:\\qk\\qktar.exe");
    a.add("dblocation", value);
    a.add_value(value, true);
    a.add_flag("next");
    std::vector<std::string> argv = words(a.argv());
    ASSERT_EQ(argv.size(), 4u) << a.image(false).c_str();
    EXPECT_EQ(argv[0], "C:\\qk\\qktar.exe");
    EXPECT_EQ(argv[1], std::string("--dblocation=") + value);
    EXPECT_EQ(argv[2], value);
    EXPECT_EQ(argv[3], "--next");
  }
}

// Fixes the written form itself, which a round trip alone would not: quoting and splitting could
// agree with each other and still differ from the Windows rules.
TEST(arglist, quoting_vectors) {
  struct {
    const char* value;
    const char* quoted;
  } rows[] = {
      {"plain", "\"plain\""},
      {"D:\\data\\", "\"D:\\data\\\\\""},  // the trailing backslash is doubled before the closing quote
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"x\\y", "\"x\\y\""},  // backslashes before other characters stay single
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(std::string(windows_quote(row.value).c_str()), row.quoted);
  }
  arglist a;
  a.add("dblocation", "D:\\data\\");
  EXPECT_EQ(std::string(a.image(false).c_str()), "--dblocation=\"D:\\data\\\\\"");
}

// Splits lines that windows_quote would not write, such as tabs between words, an unclosed quote
// and an empty argument. Three backslashes before a quote give one backslash and a literal quote;
// four give two, and the quote then opens quoting, so the blank in b c stays in the word.
TEST(arglist, command_line_rules) {
  struct {
    const char* line;
    std::vector<std::string> argv;
  } rows[] = {
      {"", {}},
      {"  prog  ", {"prog"}},
      {"\"C:\\a b\\p.exe\" x", {"C:\\a b\\p.exe", "x"}},
      {"p a\\\\b \"c d\" e", {"p", "a\\\\b", "c d", "e"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},
      {"p a\\\\\\\\\"b c\"", {"p", "a\\\\b c"}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},
      {"p \"\"", {"p", ""}},
      {"p\ta\t\tb", {"p", "a", "b"}},
      {"p \"unclosed quote", {"p", "unclosed quote"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(words(command_line_to_argv(row.line)), row.argv);
  }
}

TEST(arglist, secrets_are_masked_in_every_image) {
  arglist a;
  a.exename("qktar");
  a.add("id", "client7");
  EXPECT_TRUE(a.add("ap", "s3cr\"et\\", true));
  a.add_flag("quiet");
  EXPECT_TRUE(a.has_secret());
  const std::string masked = a.image(true).c_str();
  EXPECT_EQ(masked, "qktar --id=\"client7\" --ap=\"****************\" --quiet");
  EXPECT_EQ(std::string(a.arg_image(2, true).c_str()), "--ap=\"****************\"");
  EXPECT_EQ(masked.find("s3cr"), std::string::npos);
  // The unmasked line carries the value, quoted, and reads back whole.
  EXPECT_EQ(words(a.argv())[2], "--ap=s3cr\"et\\");
  EXPECT_EQ(std::string(a.arg_image(2, false).c_str()), "--ap=\"s3cr\\\"et\\\\\"");
  // A copy keeps the secret's place.
  arglist b(a);
  EXPECT_EQ(std::string(b.image(true).c_str()), masked);
  b.clear();
  EXPECT_EQ(b.size(), 0);
  EXPECT_FALSE(b.has_secret());
  EXPECT_FALSE(b.has_name());
}

// The list has one element, so -1 and 1 are the nearest indexes outside it on either side.
TEST(arglist, arg_image_outside_the_list_is_empty) {
  arglist a;
  a.add_flag("x");
  EXPECT_TRUE(a.arg_image(-1, false).isempty());
  EXPECT_TRUE(a.arg_image(1, true).isempty());
  EXPECT_EQ(std::string(a.arg_image(0, true).c_str()), "--x");
}

TEST(arglist, exename) {
  arglist a;
  a.add_flag("quiet");
  EXPECT_TRUE(a.exename("qktar"));
  EXPECT_TRUE(a.exename("QKTAR"));  // the same name in another case changes nothing
  EXPECT_EQ(std::string(a.image(false).c_str()), "qktar --quiet");
  // The answer is false, yet the name is still inserted; a caller that ignores the result starts
  // other with qktar as its first argument.
  EXPECT_FALSE(a.exename("other"));
  EXPECT_EQ(std::string(a.image(false).c_str()), "other qktar --quiet");
}

// The secret moves from index 1 to index 3. If its offset stayed behind, the masked line would
// show pw and hide part of an inserted option.
TEST(arglist, inserted_lists_keep_each_secret_with_its_argument) {
  arglist a;
  a.exename("qktar");
  a.add("ap", "pw", true);
  a.add_flag("quiet");
  EXPECT_EQ(a.insert_list(list_of({"--case_sensitive=\"false\"", "--max-streams=\"1\""})), 2);
  EXPECT_EQ(std::string(a.image(true).c_str()),
            "qktar --case_sensitive=\"false\" --max-streams=\"1\" --ap=\"****************\" --quiet");
  EXPECT_EQ(std::string(a.image(false).c_str()),
            "qktar --case_sensitive=\"false\" --max-streams=\"1\" --ap=\"pw\" --quiet");
  arglist empty;
  EXPECT_EQ(empty.insert_list(list_of({"a"})), 1);
  EXPECT_EQ(std::string(empty.image(false).c_str()), "a");
}

// The words come back with quoting undone, while the arguments that stay keep their quotes, as the
// masked image below shows.
TEST(arglist, secrets_taken_out_as_the_words_the_child_would_read) {
  arglist a;
  a.exename("qktar");
  a.add("id", "agent1");
  a.add("ap", "p w\\\"x\\", true);  // p w\"x\ : a blank, a backslash before a quote and one at the end
  a.add("server", "s");
  a.add("sessionticket", "@PHg+", true);
  EXPECT_TRUE(a.is_secret(2));
  EXPECT_FALSE(a.is_secret(1));
  // An index past the end is answered with false, not treated as an error.
  EXPECT_FALSE(a.is_secret(9));
  EXPECT_EQ(words(a.take_secrets()), (std::vector<std::string>{"--ap=p w\\\"x\\", "--sessionticket=@PHg+"}));
  EXPECT_FALSE(a.has_secret());
  EXPECT_EQ(std::string(a.image(true).c_str()), "qktar --id=\"agent1\" --server=\"s\"");
  // The first call took out every secret, so a second one finds nothing and leaves the list alone.
  EXPECT_TRUE(a.take_secrets().isempty());
}

TEST(arglist, from_a_list) {
  arglist a(list_of({"prog", "x y"}));
  // Taking prog from a list does not count as naming the program; only exename sets has_name.
  EXPECT_FALSE(a.has_name());
  // A word with a blank added as plain text reaches the child as two words, as on Windows.
  EXPECT_EQ(words(a.argv()), (std::vector<std::string>{"prog", "x", "y"}));
}

// The refused empty value must leave no child behind, so the owner has exactly one. Reading
// through get_unescaped compares the values as they were before any XML escaping.
TEST(xmlarglist, appends_flag_elements) {
  xml_messagep owner(new xml_message(ustring("directives")));
  xmlarglist x(owner);
  EXPECT_TRUE(x.add("vardir", "/var/qk"));
  EXPECT_FALSE(x.add("empty", ""));
  ASSERT_EQ(owner->children.size(), 1u);
  EXPECT_EQ(std::string(owner->children[0]->tag.c_str()), "flag");
  EXPECT_EQ(std::string(owner->children[0]->get_unescaped("name").c_str()), "vardir");
  EXPECT_EQ(std::string(owner->children[0]->get_unescaped("value").c_str()), "/var/qk");
}

}  // namespace
