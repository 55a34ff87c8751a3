// The option set end to end: argument lists in, flag values, the echo, the exact error lines and
// the exit code out. Then registration, look-up and the report's forms.
#include "options/uflags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "base/xflag.h"
#include "diag/debug.h"
#include "diag/output.h"
#include "options/flag_secrets.h"
#include "options/flags_fixture.h"
#include "text/secretmask.h"

namespace {

// One command line together with what must hold after it. The runner compares output, exit code,
// error count and plain arguments for each row, but values just for the flags a row names. The
// last three fields have defaults, so a short row still asserts that no plain argument was left
// over.
struct arg_row {
  const char* name;
  std::vector<std::string> args;  // after the program name
  bool exitonerror;
  std::string out;                            // the standard output, byte for byte
  int32_t exit;                               // -1: the process goes on
  std::map<std::string, std::string> values;  // flag name -> value_image
  int32_t errors;
  // An empty string is a real expectation here, that nothing was echoed, so the "not checked" mark
  // has to be something else.
  std::string cmdline = "-";  // "-": not checked
  std::vector<std::string> plain = {};
  // Passed as the third argument of parse_command_line. With "count" there, the last row sets
  // count to 7, leaves force and password alone and reports none of its bad names.
  std::string lookfor = "";
};

// In the first row 0x10 is read as 16, "-P" takes the next argument as its value, and "-fv" splits
// into two letters. "--verb" is a unique prefix, so it raises verbose from 1 to 2 and is echoed
// under the full name. In the out-of-range row the parse stops at 101, so the later "--force" has
// no effect and count keeps 5. In the hex row "@4142@" gives the bytes 0x41 and 0x42, "AB", while
// a bad digit or an odd count of digits leaves the text as typed.
const std::vector<arg_row> kRows = {
    {"values_letters_and_echo",
     {"--force", "--count=0x10", "-P", "12abc", "-fv", "--verb", "--lab=x y"},
     true,
     "",
     -1,
     {{"force", "true"}, {"count", "16"}, {"verbose", "2"}, {"label", "x y"}, {"password", "****************"}},
     0,
     "--force --count=0x10 -P -P **************** -f -v --verbose --label=\"x y\""},
    {"letter_with_blank_takes_the_rest",
     {"-c 42", "-v"},
     true,
     "",
     -1,
     {{"count", "42"}, {"verbose", "1"}},
     0,
     "-c 42 -v"},
    {"out_of_range_ends_the_start",
     {"--count=101", "--force"},
     true,
     "Error: Value 101 is out of range (0..100) for 'count' flag.\n",
     EXIT_BAD_FLAGS,
     {{"count", "5"}, {"force", "false"}},
     1},
    {"bad_names_counted_without_exit",
     {"--nosuch", "--l", "-z", "--force=yes", "--count=abc", "--count=99999999999"},
     false,
     "Error: Invalid flag: \"--nosuch\"\n"
     "Error: Flag is ambiguous: \"--l\"\n"
     "Error: Invalid flag: '-z'\n"
     "Error: Invalid boolean value 'yes' for 'force' flag\n"
     "Error: Value 'abc' is not a valid number for 'count' flag.\n"
     "Error: Value 99999999999 is out of range (0..100) for 'count' flag.\n",
     -1,
     {{"force", "false"}, {"count", "5"}},
     6},
    // A slip of a letter or two names the flag meant (a secret's value never shown); a name near
    // none, or as short as its distance, names none.
    {"mistyped_names_name_the_nearest_flag",
     {"--forse", "--lable=x", "--cancel-timeuot=1", "--pasword=secret", "--xyz", "--nosuch"},
     false,
     "Error: Invalid flag: \"--forse\" (the nearest flag is --force)\n"
     "Error: Invalid flag: \"--lable\" (the nearest flag is --label)\n"
     "Error: Invalid flag: \"--cancel-timeuot\" (the nearest flag is --cancel-timeout)\n"
     "Error: Invalid flag: \"--pasword\" (the nearest flag is --password)\n"
     "Error: Invalid flag: \"--xyz\"\n"
     "Error: Invalid flag: \"--nosuch\"\n",
     -1,
     {{"force", "false"}, {"label", ""}, {"cancel-timeout", "0"}},
     6},
    {"overflow_without_range",
     {"--cancel-timeout=2147483648", "--cancel=-2147483648"},
     false,
     "Error: Value 2147483648 for 'cancel-timeout' flag can't be represented on this computer "
     "(-2147483648..2147483647).\n",
     -1,
     {{"cancel-timeout", "-2147483648"}},
     1},
    {"empty_names", {"--", "--=v"}, false, "Error: Invalid flag: \"--\"\nError: Invalid flag: \"--=v\"\n", -1, {}, 2},
    {"selectors_and_tool_numbers",
     {"--[other]force", "--[!other]label=a", "--count:1=9", "--verbose:0", "--[qksql,other", "--[]count=3",
      "--[a password=pw"},
     false,
     "Error: Invalid flag: \"--[qksql,other\"\nError: Invalid flag: \"--[a password\"\n",
     -1,
     {{"force", "false"}, {"label", "a"}, {"count", "5"}, {"verbose", "1"}},
     2,
     "--label=a --verbose"},
    {"hex_values_and_quotes",
     {"--label=@4142@", "@4142@", "@41G2@", "@414@", "--worktickethash=\"\"xyz", "--include=a , \"b,c\" ,'d'"},
     true,
     "",
     -1,
     {{"label", "AB"}, {"worktickethash", ""}, {"include", "a,b,c,d"}},
     0,
     "-",
     {"AB", "@41G2@", "@414@"}},
    {"secrets_are_masked_in_the_echo",
     {"--password='p w'", "--worktickethash=abc", "-P", "xyz"},
     true,
     "",
     -1,
     {{"password", "****************"}, {"worktickethash", "abc"}},
     0,
     "--password=**************** --worktickethash=**************** -P -P ****************"},
    {"rejected_encryption_keeps_the_old_type",
     {"--encrypt=TLS", "--encrypt=sslverify:"},
     false,
     "Error: \"TLS\" is not a valid encryption type.\n",
     -1,
     {{"encrypt", "sslverify:"}},
     1},
    {"enumerations",
     {"--logtimezone=UTC", "--logtimezone=x"},
     false,
     "Error: \"x\" is not a valid logtimezone value, legal values are \"default\", \"gmt\", \"local\", \"utc\"\n",
     -1,
     {{"logtimezone", "gmt"}},
     1},
    {"debug_words", {"--x00=4+16", "--x00=+8", "--x00=+0x80000000+1"}, true, "", -1, {{"x00", "28"}}, 0},
    {"looked_for_mode_applies_one_flag_silently",
     {"--nosuch", "--l", "plain", "--force", "-P", "secret", "--count=7"},
     true,
     "",
     -1,
     {{"count", "7"}, {"force", "false"}, {"password", ""}},
     0,
     "",
     {},
     "count"},
};

TEST_F(flags_test, argument_lists_give_values_messages_and_exit_codes) {
  for (const arg_row& r : kRows) {
    SCOPED_TRACE(r.name);
    // A new table for each row, so values, error counts and the echo cannot carry over from the
    // row before.
    test_table t;
    t.set_streams(out_, err_);
    t.exitonerror = r.exitonerror;
    std::vector<std::string> argv = {"qksql"};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    std::vector<const char*> p;
    // The pointers refer to the strings in argv, so argv must not change until parsing is done.
    for (const auto& a : argv) p.push_back(a.c_str());
    // Stays -1 unless flags_exit is thrown, which is how a row shows that parsing came back
    // normally.
    int32_t code = -1;
    try {
      t.parse_command_line(static_cast<int>(p.size()), p.data(), r.lookfor.c_str());
    } catch (const flags_exit& e) {
      code = e.code;
    }
    EXPECT_EQ(out(), r.out);
    // Reading the stream also empties it; this call drops the row's error text so that it cannot
    // reach a later check.
    err();
    EXPECT_EQ(code, r.exit);
    EXPECT_EQ(t.errors, r.errors);
    for (const auto& [name, image] : r.values) {
      baseflag* f = t.find_flag(name.c_str());
      // A null flag would be dereferenced on the next line, so the test stops here and the
      // remaining rows do not run.
      ASSERT_NE(f, nullptr) << name;
      EXPECT_EQ(f->value_image().to_std(), image) << name;
    }
    if (r.cmdline != "-") {
      EXPECT_EQ(t.cmdline.to_std(), r.cmdline);
    }
    std::vector<std::string> plain;
    for (const ustring& a : t.args) plain.push_back(a.to_std());
    EXPECT_EQ(plain, r.plain);
    EXPECT_EQ(t.progname.to_std(), "qksql");
  }
}

TEST_F(flags_test, excluded_flags_are_kept_for_other_tools) {
  test_table t;
  t.set_streams(out_, err_);
  const char* argv[] = {"qksql", "--[qktar]count=3", "--[!qkagent]label=x", "--[a,b]force"};
  t.parse_command_line(4, argv, "");
  // Without a user log the program's own name is empty, so a reversed entry selects it.
  EXPECT_EQ(t.label.to_std(), "x");
  // Two of the three arguments name other tools. They are stored without the leading dashes but
  // with their selector, so it can be matched again when they are forwarded.
  ASSERT_EQ(t.ignored.size(), 2);
  EXPECT_EQ(t.ignored[0].to_std(), "[qktar]count=3");
  // The name "tool_none" gets both entries back. The names below filter: "A" matches "[a,b]"
  // without regard to case, and "qktar" matches the first entry alone.
  EXPECT_EQ(t.forward_ignored_flags("tool_none").size(), 2);
  stringlist for_a = t.forward_ignored_flags("A");
  ASSERT_EQ(for_a.size(), 1);
  EXPECT_EQ(for_a[0].to_std(), "[a,b]force");
  EXPECT_EQ(t.forward_ignored_flags("qktar").size(), 1);
  const char* sel = "[!qksql]x";
  // The names match without regard to case and "!" reverses the result, so the selector refuses
  // this tool. The pointer still moves past "[!qksql]", which leaves the caller with the bare flag
  // text "x".
  EXPECT_FALSE(t.tool_selector(sel, "QKSQL"));
  EXPECT_STREQ(sel, "x");
  // Setting a flag aside for another tool is not an error and prints nothing.
  EXPECT_EQ(out(), "");
}

TEST_F(flags_test, names_prefixes_aliases_and_letters) {
  int32_t n = 0;
  // "he" is a listed name of help, as the usage line below shows, so it counts as one exact match
  // although helpx shares the prefix.
  EXPECT_EQ(table_.find_flag("he", &n), table_.find_flag("help"));
  EXPECT_EQ(n, 1);
  // No flag has this exact name, but helpxml alone begins with it, so the prefix is enough.
  EXPECT_EQ(table_.find_flag("helpxm", &n)->name.to_std(), "helpxml");
  EXPECT_EQ(n, 1);
  // Several flags begin with "h"; a count of two or more is what tells a caller that the name is
  // ambiguous.
  table_.find_flag("h", &n);
  EXPECT_GE(n, 2);
  // An exact match wins over prefixes; name and alias of one flag count once.
  EXPECT_EQ(table_.find_flag("c", &n)->name.to_std(), "count");
  EXPECT_EQ(n, 1);
  EXPECT_EQ(table_.find_flag("nothing", &n), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(table_.find_letter('P', &n)->name.to_std(), "password");
  // A flag without a value shows its bare names, while one that takes a value adds "=FILE" or
  // "=NAME" to the long name.
  EXPECT_EQ(table_.find_flag("help")->usage_name().to_std(), "--help, --he, --hel");
  EXPECT_EQ(table_.find_flag("flagfile")->usage_name().to_std(), "--flagfile=FILE");
  EXPECT_EQ(table_.find_flag("password")->usage_name().to_std(), "--password=NAME, -P");
  EXPECT_FALSE(table_.flag_was_set("count"));
  // flag_was_set is false before this call and true after it, so the mark comes from parsing, not
  // from registration.
  table_.parse_one("--count=4", "", true);
  EXPECT_TRUE(table_.flag_was_set("count"));
  // Removal ignores case, unlike find_flag, and takes the flag out of later look-ups.
  EXPECT_TRUE(table_.remove_flag("COUNT"));
  EXPECT_EQ(table_.find_flag("count"), nullptr);
}

TEST_F(flags_test, duplicate_names_go_to_the_later_flag_under_the_first_spelling) {
  int32_t a = 0, b = 0;
  auto* first = new intflag(&a, "alpha", "first", 2, 0, 0, 0);
  baseflagp keep(first);
  table_.add_flag(first, "");
  auto* second = new intflag(&b, "alPHA", "second", 2, 0, 0, 0);
  table_.add_flag(second, "");
  // The names differ in case alone, so the clash is found by a comparison that ignores case. The
  // message quotes the later spelling.
  EXPECT_EQ(err(), "ERROR: Found duplicate flag 'alPHA'\n");
  // The entry of "alpha" now names the second flag; look-ups compare case-sensitively.
  EXPECT_EQ(table_.find_flag("alpha"), second);
  EXPECT_EQ(table_.find_flag("alPHA"), nullptr);
  table_.parse_one("--alpha=5", "", true);
  // The variable of the replaced flag stays untouched; the value 5 lands in b, the target of the
  // second flag.
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 5);
  EXPECT_EQ(table_.errors, 0);
  // An alias that differs from its flag's name only in case names the same flag.
  int32_t ram = 0;
  table_.add_flag(new intflag(&ram, "physicalRAM", "Memory.", 13, 0, 0, 0), "");
  table_.add_alias(table_.find_flag("physicalRAM"), "physicalram");
  // No duplicate message, since the alias leads to the flag that already holds the name.
  EXPECT_EQ(err(), "");
  table_.parse_one("--physicalram=8", "", true);
  table_.parse_one("--physicalRAM=9", "", true);
  // Both spellings write to ram in turn, 8 and then 9, and neither counts as an error.
  EXPECT_EQ(ram, 9);
  EXPECT_EQ(table_.errors, 0);
}

TEST_F(flags_test, environment_defaults_apply_at_registration) {
  setenv("QK_TEST_COUNT", "42", 1);
  // Set but empty is a different case from unset; it must not override the default of 3.
  setenv("QK_TEST_EMPTY", "", 1);
  int32_t v = 0, w = 0;
  // The variable is read while the flag is being added, so 42 replaces the default 3 before a
  // command line is parsed.
  table_.add_flag(new intflag(&v, "envcount", "From the environment.", 2, 3, 0, 0), "QK_TEST_COUNT");
  table_.add_flag(new intflag(&w, "envempty", "Unchanged.", 2, 3, 0, 0), "QK_TEST_EMPTY");
  EXPECT_EQ(v, 42);
  EXPECT_EQ(w, 3);
  // A default from the environment does not mark the flag as set and is not echoed, so a listing
  // limited to set flags leaves it out.
  EXPECT_FALSE(table_.find_flag("envcount")->wasset);
  EXPECT_TRUE(table_.cmdline.isempty());
  setenv("QK_TEST_COUNT", "many", 1);
  int32_t bad = 0;
  table_.add_flag(new intflag(&bad, "envbad", "Rejected.", 2, 3, 0, 0), "QK_TEST_COUNT");
  // The rejected text leaves the built-in default in place.
  EXPECT_EQ(bad, 3);
  EXPECT_EQ(out(), "Error: Value 'many' is not a valid number for 'envbad' flag.\n");
  // exitonerror is on, yet the bad value did not end the test: it was reported during registration
  // and add_flag returned.
  EXPECT_TRUE(table_.exitonerror);
  // The environment belongs to the whole process, so the variables are removed before other tests
  // run.
  unsetenv("QK_TEST_COUNT");
  unsetenv("QK_TEST_EMPTY");
}

TEST_F(flags_test, warnings_by_debug_word_neither_count_nor_end) {
  // xflag is global to the process, so the word is saved here and put back right after the run.
  uint32_t saved = xflag[10];
  // This bit turns the report from an error into a warning: the run goes on without exitonerror
  // being switched off, and the error count stays 0.
  xflag[10] |= 0x200;
  EXPECT_EQ(run({"qksql", "--nosuch"}), -1);
  xflag[10] = saved;
  EXPECT_EQ(out(), "Warning: Invalid flag: \"--nosuch\"\n");
  EXPECT_EQ(table_.errors, 0);
}

TEST_F(flags_test, no_exit_after_start_up_or_on_another_thread) {
  // From here on errors are still printed and counted, but they no longer end the program.
  table_.end_startup();
  EXPECT_FALSE(table_.may_exit());
  EXPECT_EQ(run({"qksql", "--nosuch", "--count=900"}), -1);
  // The unknown name and 900, which is above the limit of 100, count one each.
  EXPECT_EQ(table_.errors, 2);
  out();

  // This table has not ended its start-up, so the foreign thread is what keeps the bad flag from
  // exiting.
  test_table other;
  other.set_streams(out_, err_);
  // Neither branch of the worker assigns -2 itself, so a leftover -2 would show that no result was
  // stored.
  int32_t code = -2;
  std::thread worker([&] {
    try {
      other.parse_string("--nosuch", ' ');
      code = -1;
    } catch (const flags_exit& e) {
      code = e.code;
    }
  });
  // code and other are shared with the worker without a lock; joining first puts the reads below
  // after its writes.
  worker.join();
  EXPECT_EQ(code, -1);
  EXPECT_EQ(other.errors, 1);
}

TEST_F(flags_test, report_prefixes_the_flag_file_stack) {
  table_.exitonerror = false;
  // Each entry ends in a blank and the join adds another, which gives the two blanks between
  // "[a.cmd]" and "[b.cmd]" in the expected line.
  table_.filestack.push_back("[a.cmd] ");
  table_.filestack.push_back("[b.cmd] ");
  table_.report("Bad thing");
  EXPECT_EQ(out(), "Error: [a.cmd]  [b.cmd] Bad thing\n");
  EXPECT_EQ(err(), "");
}

TEST_F(flags_test, traces_never_show_secret_values) {
  table_.debuglevel = 1;
  // Three of the names below are not flags; with exit on error the first of them would end the run
  // before the later ones were traced.
  table_.exitonerror = false;
  // A mistyped name (no flag's, or an abbreviation of none) may be a secret flag's: masked too.
  EXPECT_EQ(run({"qksql", "--password=s3cret", "--work=h4sh", "-P t0ken", "-P", "pl41n", "--sqlpassword=x9",
                 "--catalog-p=hunter2", "--pasword=l34k:0"}),
            -1);
  std::string text = out();
  // The trace of the whole argument masks with four stars and that of the split value with
  // sixteen, so the two forms are checked separately.
  EXPECT_NE(text.find("flags:   parse \"--password=****\" lookfor=\"\".\n"), std::string::npos) << text;
  EXPECT_NE(text.find("flags:       set name 'work' = val '****************'   lookfor=''\n"), std::string::npos);
  EXPECT_NE(text.find("flags:       set name 'catalog-p' = val '****************'   lookfor=''\n"), std::string::npos)
      << text;
  // Names may appear as typed, but the values must be absent whichever way they were passed: after
  // "=", after a blank in the same argument, or as the next argument.
  for (const char* secret : {"s3cret", "h4sh", "t0ken", "pl41n", "x9", "hunter2", "l34k"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // find on a ustring gives -1 for no match, unlike the npos of std::string used above.
  EXPECT_EQ(table_.cmdline.find("h4sh"), -1);
  EXPECT_EQ(table_.errors, 3);  // sqlpassword, catalog-p and pasword are no flags here
}

// A name that reaches a secret flag through the option set (an alias, a unique prefix) is a
// secret name too; the password flag's own aliases are known without an option set.
TEST_F(flags_test, references_to_secret_flags) {
  // Aliases and prefixes are resolved through the process-wide set, so the rows hold just while
  // that set is this fixture's table.
  ASSERT_EQ(process_options(), &table_);
  struct row {
    const char* reference;
    bool secret;
  } rows[] = {
      {"password", true},       {"P", true},    {"-P", true},   {"[qksql]--P", true}, {"passw", true},
      {"worktickethash", true}, {"work", true}, {"pswd", true}, {"AP", true},         {"sqlpassword", true},
      {"label", false},         {"f", false},   {"c", false},   {"", false},          {"[qksql]", false},
  };
  // A reference may carry dashes and a selector. sqlpassword is secret although this table has no
  // such flag, while an empty name, or a selector with nothing after it, is not.
  for (const row& r : rows) EXPECT_EQ(flag_reference_is_secret(r.reference), r.secret) << r.reference;
}

// The log masker reaches the same answer while the option set exists: a flag element or argument
// naming the password flag by an alias carries a secret, though no key word is in the name.
TEST_F(flags_test, the_log_masker_knows_secret_flags_by_their_aliases) {
  ASSERT_EQ(process_options(), &table_);
  struct row {
    const char* line;
    const char* masked;
  } rows[] = {
      {R"(<flag name="pswd" value="hunter2"/>)", R"(<flag name="pswd" value="****"/>)"},
      {R"(<flag name="AP" value='hunter2'/>)", R"(<flag name="AP" value='****'/>)"},
      {"qktar --ap hunter2 --label L1", "qktar --ap **** --label L1"},
      {"qktar --pswd=hunter2 -f x", "qktar --pswd=**** -f x"},
      {R"(<flag name="label" value="L1"/>)", R"(<flag name="label" value="L1"/>)"},
      {"ap=L1 --label L1", "ap=L1 --label L1"},
  };
  // The masked text keeps the quote character it came with. "ap=L1" in the last row has neither
  // dashes nor a flag element around it, so it is left alone although "--ap" is masked.
  for (const row& r : rows) EXPECT_EQ(mask_secrets(r.line), r.masked) << r.line;
}

TEST_F(flags_test, with_a_user_log_reports_are_numbered_and_the_program_is_the_tool) {
  debug::create("qktest");
  // Debug lines go to a temporary file rather than to the streams compared below.
  FILE* debug_sink = tmpfile();
  debug::redirect(debug_sink);
  // Opening the user log as "qksql" gives selectors a name to compare with: "[!qksql]force" is
  // refused and "[QKSQL]count=3" applies.
  output::create("qksql");
  // A static member function has the plain function type that a callback pointer needs; its state
  // comes in through the data pointer.
  struct seen_lines {
    static void hook(void* data, int kind, int, bool, const char* line) {
      // The cast must name the exact type of the object given to set_hook, as void* carries no
      // type.
      static_cast<std::vector<std::pair<int, std::string>>*>(data)->emplace_back(kind, line);
    }
  };
  std::vector<std::pair<int, std::string>> lines;
  // lines must outlive the hook, which writes through this address while the log exists.
  output::set_hook(&seen_lines::hook, &lines);
  output::set_console(out_, err_);
  table_.exitonerror = false;
  run({"qksql", "--nosuch", "--[!qksql]force", "--[QKSQL]count=3"});
  output::destroy();
  EXPECT_FALSE(table_.force);
  EXPECT_EQ(table_.count, 3);
  // One error gives one line; stopping here on a wrong count also guards the lines[0] reads below.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, output::MSG_ERROR);
  EXPECT_NE(lines[0].second.find("<5062>: Invalid flag: \"--nosuch\""), std::string::npos) << lines[0].second;
  // Shown once: the user log's line on its console, not the plain report beside it.
  EXPECT_NE(err().find("<5062>: Invalid flag: \"--nosuch\""), std::string::npos);
  EXPECT_EQ(out().find("Invalid flag"), std::string::npos) << out();
  // The redirection is undone before the file is closed, so that debug output cannot go to a
  // closed stream.
  debug::redirect(nullptr);
  fclose(debug_sink);
  EXPECT_TRUE(deprecated_flag(table_.find_flag("count")));
}

void parse_a_bad_flag() {
  test_table t;
  const char* argv[] = {"qksql", "--nosuch"};
  t.parse_command_line(2, argv, "");
}

TEST(uflags_death, a_bad_flag_ends_the_start_with_the_bad_flags_status) {
  // The statement runs in a child process, so its end can be observed while the test program goes
  // on. The code passes through process_exit_status because the comparison is with the status the
  // system reports.
  EXPECT_EXIT(parse_a_bad_flag(), ::testing::ExitedWithCode(process_exit_status(EXIT_BAD_FLAGS)), "");
}

}  // namespace

TEST(int_flag_images, base_ten_and_empty_for_zero) {
  int32_t value = 0;
  // The flag holds the address of value, so the assignments below change its images without a new
  // flag.
  intflag flag(&value, "count", "A count.", 2, 0, 0, 0);
  EXPECT_EQ(int_flag_image(flag), "0");
  // Among the values tried here the two forms differ at zero alone: one gives "0", the other an
  // empty string.
  EXPECT_EQ(int_flag_image_or_empty(flag), "");
  value = -42;
  EXPECT_EQ(int_flag_image(flag), "-42");
  EXPECT_EQ(int_flag_image_or_empty(flag), "-42");
  value = 2147483647;
  EXPECT_EQ(int_flag_image_or_empty(flag), "2147483647");
}
