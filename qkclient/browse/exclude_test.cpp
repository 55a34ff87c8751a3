// Include and exclude lists: the wildcard translation (fixed vectors), matching with the case
// rules, exact mode, pattern files, reports, the bounds on patterns from outside, and the pruning
// tests.
#include "browse/exclude.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/xflag.h"
#include "capture.h"
#include "scratch_folder.h"

namespace exclude_tests {

namespace {

// Puts the process-wide case rule back to its default when the test ends.
struct case_rule_reset {
  ~case_rule_reset() { exclude_check_case.store(false); }
};

// Sets bits of a flag word for the test's scope.
struct xflag_scope {
  xflag_scope(int word, uint32_t bits) : word(word), saved(xflag[word]) { xflag[word] |= bits; }
  ~xflag_scope() { xflag[word] = saved; }
  int word;
  uint32_t saved;
};

struct throwing_exclude_asserts {
  throwing_exclude_asserts() { debug::addsrcfileexception("exclude", MSG_ERR_INVALID_PARAMETERS); }
  ~throwing_exclude_asserts() { debug::removesrcfileexception("exclude"); }
};

// A Windows path, as the target expansion asks.
upath win(const char* text) { return upath(text, 2); }

TEST(exclude, wildcard_translation_vectors) {
  // Raw strings: the expressions as the engine reads them.
  const struct {
    const char* pattern;
    const char* expression;
    bool absolute;
  } rows[] = {
      {"*/tempdb", R"((^|\\)(?:[^\\]*\\tempdb)\\?$)", false},
      {"C:\\Data\\*.mdf", R"(^(?:C:\\Data\\[^\\]*\.mdf)\\?$)", true},
      // "Data" at any depth below "C:\".
      {"C:\\Data /s", R"(^(?:C:\\(.*\\|)Data)\\?$)", true},
      {"C:\\Data\\*.bak /s", R"(^(?:C:\\Data\\(.*\\|)[^\\]*\.bak)\\?$)", true},
      {"C:/data/*.bak /S", R"(^(?:C:\\data\\(.*\\|)[^\\]*\.bak)\\?$)", true},
      // Rooted: any drive (either case of its letter); a lone last star needs one byte.
      {"\\logs\\*", R"(^[A-Za-z]:(?:\\logs\\[^\\]+)\\?$)", true},
      {"\\Data /s", R"(^[A-Za-z]:(?:\\(.*\\|)Data)\\?$)", true},
      {"C:\\logs\\* /s", R"(^(?:C:\\logs\\(.+\\|)[^\\]+)\\?$)", true},
      {"db?", R"((^|\\)(?:db[^\\])\\?$)", false},
      {"a**b", R"((^|\\)(?:a.*b)\\?$)", false},
      {"a***b", R"((^|\\)(?:a.*[^\\]*b)\\?$)", false},
      // A subtree pattern without a folder is escaped as a plain one.
      {"*.bak /s", R"((^|\\)(?:[^\\]*\.bak)\\?$)", false},
      {"\\\\srv\\share\\f.txt", R"(^(?:\\\\srv\\share\\f\.txt)\\?$)", true},
      {"\\\\\\srv//share", R"(^(?:\\\\srv\\share)\\?$)", true},
      {"*.*", R"((^|\\)(?:[^\\]*)\\?$)", false},
      {"  C:\\x  ", R"(^(?:C:\\x)\\?$)", true},
      // Only a trailing "/s" marks a subtree; one inside the pattern is part of a name.
      {"C:/data/sub /s", R"(^(?:C:\\data\\(.*\\|)sub)\\?$)", true},
      {"*/Sales /s", R"((^|\\)(?:[^\\]*\\(.*\\|)Sales)\\?$)", false},
      {"C:/sales/sub", R"(^(?:C:\\sales\\sub)\\?$)", true},
      // Alternation and counted repeats are literal text; the group keeps the anchors whole.
      {"a|b", R"((^|\\)(?:a\|b)\\?$)", false},
      {"x{2}", R"((^|\\)(?:x\{2\})\\?$)", false},
      {"a+b(c)^$", R"((^|\\)(?:a\+b\(c\)\^\$)\\?$)", false},
      {"[abc]1", R"((^|\\)(?:[abc]1)\\?$)", false},
      // A pattern ending in a separator needs it in the path.
      {"C:\\Data\\", R"(^(?:C:\\Data\\)$)", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pattern);
    bool absolute = !r.absolute;
    EXPECT_EQ(wildcard_to_regex(r.pattern, absolute).to_std(), r.expression);
    EXPECT_EQ(absolute, r.absolute);
  }
  // Blanks, and a subtree mark alone, give nothing; absolute is left as it was.
  for (const char* empty : {"", "   ", "/s", " /S "}) {
    bool absolute = true;
    EXPECT_TRUE(wildcard_to_regex(empty, absolute).isempty()) << empty;
    EXPECT_TRUE(absolute);
  }
  // With xflag[31] bit 0x8000 brackets are literal too.
  xflag_scope brackets(31, 0x8000);
  EXPECT_EQ(wildcard_to_regex("[abc]").to_std(), R"((^|\\)(?:\[abc\])\\?$)");
}

TEST(exclude, quotes_and_escapes) {
  const struct {
    const char* text;
    const char* stripped;
  } rows[] = {{"'a b'", "a b"}, {"\"x\"", "x"}, {"''", "''"}, {"\"", "\""}, {"'a\"", "'a\""}, {"a'", "a'"}, {"", ""}};
  for (const auto& r : rows) EXPECT_STREQ(strip_quotes(r.text).c_str(), r.stripped) << r.text;
  EXPECT_STREQ(escape_regex_chars("a\\b.c*?[d]{1}|$").c_str(), R"(a\\b\.c*?[d]\{1\}\|\$)");
}

TEST(exclude, matching_paths_with_the_case_rules) {
  case_rule_reset reset;
  const struct {
    const char* pattern;
    const char* path;
    bool match;
  } rows[] = {
      {"*/tempdb", "SQLA\\tempdb", true},
      {"*/tempdb", "SQLA\\INST1\\TEMPDB", true},
      {"*/tempdb", "sqla/tempdb", true},
      {"*/tempdb", "tempdb", false},  // "*/" needs an element before it
      {"*/tempdb", "SQLA\\tempdb2", false},
      {"*/tempdb", "SQLA\\mytempdb", false},
      {"tempdb", "SQLA\\tempdb", true},
      {"C:\\Data\\*.mdf", "c:\\data\\sales.MDF", true},
      {"C:\\Data\\*.mdf", "C:\\Data\\sub\\sales.mdf", false},
      {"C:\\Data\\**.mdf", "C:\\Data\\sub\\sales.mdf", true},
      {"C:\\Data\\*.mdf", "D:\\Data\\sales.mdf", false},
      {"C:\\Data /s", "C:\\Data", true},
      {"C:\\Data /s", "C:\\a\\b\\Data", true},
      {"C:\\Data /s", "C:\\a\\b\\Data\\x", false},
      {"C:\\Data\\*.bak /s", "C:\\Data\\x\\y\\f.bak", true},
      {"C:\\Data\\*.bak /s", "C:\\Other\\f.bak", false},
      {"C:/data/sub /s", "C:\\data\\deep\\sub", true},
      {"C:/data/sub /s", "C:\\dataub", false},
      {"\\logs\\*", "E:\\logs\\today", true},
      {"\\logs\\*", "\\logs\\today", false},
      {"\\logs\\*", "E:\\logs\\", false},
      {"\\\\srv\\share\\f.txt", "\\\\SRV\\share\\F.TXT", true},
      {"\\\\srv\\share\\f.txt", "\\\\other\\srv\\share\\f.txt", false},
      {"db?", "SQLA\\db1", true},
      {"db?", "SQLA\\db12", false},
      {"a|b", "x\\b", false},
      {"a|b", "x\\a|b", true},
      {"[abc]1", "x\\B1", true},
      {"'C:\\My Data'", "C:\\My Data", true},
      {"*.*", "anything\\at\\all", true},
      {"x", "x\\", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.pattern) + " on " + r.path);
    exclude list(true, false);
    list.enter_single(r.pattern);
    ASSERT_EQ(list.pattern_count(), 1);
    EXPECT_EQ(list.is_exact_match(win(r.path)), r.match ? 1 : 0);
  }
  // With case: letters must agree, the drive letter of a rooted pattern excepted.
  exclude cased(false, false);
  cased.setup(false, true);
  cased.enter_single("*/TempDB");
  cased.enter_single("\\logs\\*");
  EXPECT_EQ(cased.is_exact_match(win("SQLA\\TempDB")), 1);
  EXPECT_EQ(cased.is_exact_match(win("SQLA\\tempdb")), 0);
  EXPECT_EQ(cased.is_exact_match(win("C:\\logs\\x")), 1);
  EXPECT_EQ(cased.is_exact_match(win("C:\\LOGS\\x")), 0);
}

TEST(exclude, the_first_matching_pattern_counts_and_is_reported) {
  line_capture lines;
  exclude list(true, true);
  // The patterns of a list: single blanks apart (two blanks leave an empty piece, ignored).
  list.enter_list("*/tempdb  \"*/model\" */temp*");
  EXPECT_EQ(list.pattern_count(), 3);
  EXPECT_EQ(list.user_count(), 3);
  EXPECT_EQ(list.is_exact_match(win("SQLA\\tempdb")), 1);
  EXPECT_EQ(list.is_exact_match(win("SQLA\\tempdb")), 1);
  EXPECT_EQ(list.is_exact_match(win("SQLA\\model")), 1);
  EXPECT_EQ(list.is_exact_match(win("SQLA\\master")), 0);
  lines.clear();
  list.print_members();
  // tempdb matched the first and the third pattern; only the first counted.
  EXPECT_TRUE(lines.contains("<9974>  2 matches for exclude pattern \"*/tempdb\"."));
  // Reported as given, with its quotes.
  EXPECT_TRUE(lines.contains("<5375>  1 match for exclude pattern \"\"*/model\"\"."));
  EXPECT_FALSE(lines.contains("*/temp*\"."));
  EXPECT_TRUE(lines.contains("exclude::print_members exclude 2: 0   (^|\\\\)(?:[^\\\\]*\\\\temp[^\\\\]*)\\\\?$"));
  list.print_summary();
  EXPECT_TRUE(lines.contains("<5374>3 user exclude patterns entered."));

  // An include list with no patterns includes nothing; clearing keeps the count entered.
  exclude include(false, true);
  EXPECT_EQ(include.is_exact_match(win("SQLA\\Sales")), 0);
  include.enter_single("Sales");
  lines.clear();
  include.print_summary();
  EXPECT_TRUE(lines.contains("<5373>1 user include pattern entered."));
  include.clear();
  EXPECT_EQ(include.pattern_count(), 0);
  EXPECT_EQ(include.user_count(), 1);
  EXPECT_EQ(include.is_exact_match(win("SQLA\\Sales")), 0);
}

TEST(exclude, patterns_that_are_not_entered) {
  line_capture lines;
  exclude list(true, false);
  list.enter_single("");
  list.enter_single("   ");
  list.enter_single("/s");
  list.enter_single("'  '");
  list.enter_single("a[b");  // a bracket that does not close
  EXPECT_EQ(list.pattern_count(), 0);
  EXPECT_EQ(list.user_count(), 0);
  EXPECT_TRUE(lines.contains(
      "exclude::enter_single: element [] returned an empty regular expression - not adding to excludes."));
  EXPECT_TRUE(lines.contains("error parsing exclude regex (^|\\\\)(?:a[b)\\\\?$"));

  // A pattern of more than 1 KiB is refused with its reason (bytes count, not characters).
  std::string e_acute;
  for (int i = 0; i < 512; ++i) e_acute += "\xc3\xa9";
  list.enter_single(ustring(e_acute));
  EXPECT_EQ(list.pattern_count(), 1);
  list.enter_single(ustring(e_acute + "x"));
  EXPECT_EQ(list.pattern_count(), 1);
  EXPECT_TRUE(lines.contains("refused: the pattern is 1025 bytes long, more than the 1024 bytes allowed"));
}

TEST(exclude, a_pattern_stops_at_the_engines_limits) {
  // Twelve "a**" before a "z" that the path holds in the wrong place: the engine tries the ways of
  // spreading forty letters over twelve stars, billions of them; the limits end the match with an
  // error, the pattern stops, and a later path it matches is not matched again.
  std::string stars;
  for (int i = 0; i < 12; ++i) stars += "a**";
  const ustring pattern(stars + "z");
  const upath matching = win(("x\\" + std::string(12, 'a') + "z").c_str());
  exclude fresh(false, false);
  fresh.enter_single(pattern);
  EXPECT_EQ(fresh.is_exact_match(matching), 1);

  line_capture lines;
  exclude list(false, false);
  list.enter_single(pattern);
  list.enter_single("*/other");
  ASSERT_EQ(list.pattern_count(), 2);
  EXPECT_EQ(list.is_exact_match(win(("x\\" + std::string(40, 'a') + "zy").c_str())), 0);
  EXPECT_TRUE(lines.contains("The include pattern \"" + stars + "z\" stopped"));
  EXPECT_EQ(list.is_exact_match(matching), 0);
  // The other patterns still match.
  EXPECT_EQ(list.is_exact_match(win("x\\other")), 1);

  // A path the engine cannot read (not UTF-8) matches nothing, and stops nothing.
  exclude plain(false, false);
  plain.enter_single("*/S*");
  EXPECT_EQ(plain.is_exact_match(win("x\\S\xa7")), 0);
  EXPECT_EQ(plain.is_exact_match(win("x\\Sales")), 1);
}

TEST(exclude, exact_names) {
  case_rule_reset reset;
  line_capture lines;
  exclude list(true, true);
  list.setup(true, false);
  EXPECT_TRUE(lines.contains("exclude::setup use_exact:1 check_case:0"));
  list.enter_exact("SQLA\\Sales", false);
  list.enter_exact("SQLA\\Hr", true);
  list.enter_exact("", false);
  EXPECT_EQ(list.is_exact_match(win("sqla/SALES")), 1);
  EXPECT_EQ(list.is_exact_match(win("SQLA\\hr")), 2);
  EXPECT_EQ(list.is_exact_match(win("SQLA\\Other")), 0);
  EXPECT_TRUE(list.contains_exact("sqla\\sales"));
  EXPECT_FALSE(list.contains_exact(""));
  // A later entry replaces an earlier one.
  list.enter_exact("sqla\\hr", false);
  EXPECT_EQ(list.is_exact_match(win("SQLA\\Hr")), 1);

  lines.clear();
  list.print_summary();
  list.print_members();
  EXPECT_TRUE(lines.contains("<7224>2 exact strings entered"));
  EXPECT_TRUE(lines.contains("<7225>exclude exact:2 namelist size:2"));
  EXPECT_TRUE(lines.contains("sqla\\sales"));
  // Beyond 100 names only the sizes are reported.
  for (int i = 0; i < 101; ++i) list.enter_exact(ustring(("db" + std::to_string(i)).c_str()), false);
  lines.clear();
  list.print_members();
  EXPECT_TRUE(lines.contains("<7225>exclude exact:103 namelist size:103"));
  EXPECT_FALSE(lines.contains("db17"));
  EXPECT_FALSE(list.read_file("/nonexistent"));

  // With case, names keep their letters and differ by them.
  exclude cased(true, false);
  cased.setup(true, true);
  cased.enter_exact("SQLA\\Sales", false);
  cased.enter_exact("SQLA\\sales", true);
  EXPECT_EQ(cased.is_exact_match(win("SQLA\\Sales")), 1);
  EXPECT_EQ(cased.is_exact_match(win("SQLA\\sales")), 2);
  EXPECT_EQ(cased.is_exact_match(win("sqla\\sales")), 0);
}

TEST(exclude, a_list_of_the_wrong_mode_is_a_programming_error) {
  throwing_exclude_asserts asserts;
  exclude patterns(true, false);
  EXPECT_THROW(patterns.enter_exact("x", false), server_exception);
  EXPECT_THROW(patterns.contains_exact("x"), server_exception);
  exclude exact(true, false);
  exact.setup(true, false);
  EXPECT_THROW(exact.enter_single("x"), server_exception);
  EXPECT_EQ(exact.pattern_count(), 0);
}

TEST(exclude, pattern_files) {
  scratch_folder folder;
  const std::string path = folder.write("excludes.txt",
                                        "# databases nobody restores\n"
                                        "*/tempdb\n"
                                        "\n"
                                        "   \t*/model  \r\n"
                                        "  # an indented comment\n"
                                        "'C:\\My Data\\*'\n");
  line_capture lines;
  exclude list(true, true);
  EXPECT_TRUE(list.read_file(ustring(path.c_str())));
  EXPECT_EQ(list.pattern_count(), 3);
  EXPECT_EQ(list.is_exact_match(win("SQLA\\model")), 1);
  EXPECT_EQ(list.is_exact_match(win("C:\\My Data\\f")), 1);
  EXPECT_TRUE(lines.contains("Reading qktar exclude file " + path));
  EXPECT_TRUE(list.read_file(""));
  EXPECT_FALSE(list.read_file(ustring((folder / "missing.txt").c_str())));
  EXPECT_TRUE(lines.contains("<5114>Unable to open exclude file \"" + folder / "missing.txt" + "\"."));
}

TEST(exclude, pruning_tests) {
  EXPECT_TRUE(pattern_may_apply_under("C:\\Data\\*.mdf", "c:\\data"));
  EXPECT_TRUE(pattern_may_apply_under("C:\\Data", "C:\\Data\\deep\\x"));
  EXPECT_FALSE(pattern_may_apply_under("C:\\Data\\*.mdf", "C:\\Other"));
  EXPECT_TRUE(pattern_may_apply_under("C:\\Data", "relative\\path"));

  EXPECT_TRUE(pattern_may_name("*.mdf", "C:\\x"));
  EXPECT_TRUE(pattern_may_name("sales", "C:\\db\\sales\\x"));
  EXPECT_FALSE(pattern_may_name("other", "C:\\db\\sales"));
  EXPECT_FALSE(pattern_may_name("a\\b", "C:\\a\\b"));
  EXPECT_FALSE(pattern_may_name("", "C:\\a"));
  EXPECT_FALSE(pattern_may_name("a", ""));

  stringlist patterns;
  patterns.push_back("  'C:\\Data\\*.mdf' ");
  patterns.push_back("*.ldf");
  EXPECT_TRUE(path_may_match_patterns("C:\\Data", patterns));
  EXPECT_TRUE(path_may_match_patterns("D:\\logs", patterns));  // "*.ldf" may name anything
  EXPECT_FALSE(path_may_match_patterns("relative", patterns));
  EXPECT_FALSE(path_may_match_patterns("", patterns));
  EXPECT_FALSE(path_may_match_patterns("C:\\Data", stringlist()));
  // No quick answer: the compiled patterns decide.
  stringlist deep;
  deep.push_back("*/tempdb");
  deep.push_back("   ");
  EXPECT_TRUE(path_may_match_patterns("C:\\srv\\tempdb", deep));
  EXPECT_FALSE(path_may_match_patterns("C:\\srv\\master", deep));
  xflag_scope always(20, 0x2);
  EXPECT_TRUE(path_may_match_patterns("relative", stringlist()));
}

// Lists are asked from several threads at once: the lock keeps each list and its counts whole.
TEST(exclude_threads, concurrent_questions_and_entries) {
  exclude list(true, true);
  list.enter_list("*/tempdb */model");
  exclude exact(true, false);
  exact.setup(true, false);
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> matched{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        matched += list.is_exact_match(win(i % 2 ? "SQLA\\tempdb" : "SQLA\\master"));
        exact.enter_exact(ustring(("db" + std::to_string(t * kRounds + i)).c_str()), false);
        exact.contains_exact("db0");
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(matched.load(), kThreads * kRounds / 2);
  line_capture lines;
  list.print_members();
  exact.print_summary();
  EXPECT_TRUE(lines.contains("<9974>400 matches for exclude pattern \"*/tempdb\"."));
  EXPECT_TRUE(lines.contains("<7224>800 exact strings entered"));
}

}  // namespace

}  // namespace exclude_tests
