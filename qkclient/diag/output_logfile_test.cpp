/*
 * Exercises the user log's file side through the output:: calls and compares the resulting files
 * and console text with literal expectations. The log object and its counters are reached through
 * free functions, so each test runs in userlog_test, which supplies the scratch paths, the
 * captured console and the clock userlog_now. Time stands still unless a test advances
 * userlog_now, which lets whole files be matched byte for byte. The usual path is to open a log,
 * post messages, close it and read it back; the rotation tests also look at the files while the
 * log is open. The localised tests must call init_localisation before opening, because the XML
 * records are checked from the header onwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cwchar>
#include <string>

#include "diag/output.h"
#include "diag/output_xml.h"
#include "diag/userlog_fixture.h"

namespace {

// Shared by banners, footers and the localised record of the rule line, so the length must match
// the writer's exactly.
const std::string kDashes(104, '-');
constexpr char kDebugStamp[] = "2015/12/13-09:46:40.25000 qktest[qktest]  ";

// The banner has two spaces after the five dashes when the processor type is known; the form
// without it has only one, and the footer has one as well.
std::string header(const char* reason) {
  return std::string("<logheader platform=\"") + kUserlogOs +
         "\" process_id=\"qksql\" version=\"7.2.101-32\" tz=\"UTC\" />\n\n" + kDashes + "\n-----  " + reason +
         " qksql log 2015-12-13 09:46:40 UTC  [7.2.101-32 " + kUserlogOs + "-AMD64]\n" + kDashes + "\n\n";
}

// The caller passes the counts already worded, because singular and plural forms are part of what
// is checked.
std::string footer(const char* reason, const char* counts) {
  return "\n" + kDashes + "\n----- " + reason + " qksql log 2015-12-13 09:46:40 UTC  (" + counts + ")\n" + kDashes +
         "\n\n";
}

std::string debug_line(const char* text) { return std::string(kDebugStamp) + text + "\n"; }

// Open, messages of every kind, a reopen (END then START), and close.
TEST_F(userlog_test, golden_log_file) {
  // Each kind has its own line form: Info, Warning and Error carry time, program and number, INFO5
  // only the time, INFO4 nothing, and INFO6 the debug-style stamp.
  std::string name = path("qksql.log");
  ASSERT_TRUE(output::open_user_log(ustring(name), false));
  EXPECT_TRUE(output::is_logging());
  output::msg(output::WARNING, "<6001>low on %s", "space");
  // The value after "ticket=" must reach the file as ****, so masking applies to the plain text
  // line too, not just to XML records.
  output::msg(output::ERROR, "<6002>bad ticket=%s", "T0PS3CRET");
  output::msg(output::INFO5, "sent: %s", "<x/>");
  output::msg(output::INFO4, "engine says hi");
  output::msg(output::INFO6, "trace");
  debug::printf("a debug line");
  output::log_only("only in the file %d\n", 7);
  // The final file is compared with both runs in sequence, so this reopen must keep the first
  // run's text.
  ASSERT_TRUE(output::open_log(ustring(name), true, false));  // reopen
  output::msg(output::INFO, "second run");
  EXPECT_TRUE(output::close_log());
  // With no file open any more, a second close reports false instead of repeating the footer.
  EXPECT_FALSE(output::close_log());
  EXPECT_FALSE(output::is_logging());

  std::string run1 = header("START") + debug_line("Debug output redirected") +
                     "2015-12-13 09:46:40 qksql Info <0000>: Logging to " + name + "\n" +
                     "2015-12-13 09:46:40 qksql Warning <6001>: low on space\n"
                     "2015-12-13 09:46:40 qksql Error <6002>: bad ticket=****\n"
                     "2015-12-13 09:46:40 sent: <x/>\n"
                     "engine says hi\n"
                     "2015/12/13-09:46:40.25000 [qktest]  trace\n" +
                     debug_line("a debug line") + "only in the file 7\n" + debug_line("Debug output redirect end") +
                     footer("END", "1 warning, 1 error, 0 fatal errors");
  // Reopening does not reset the counters: this run posts only an Info, yet its footer repeats the
  // warning and error of the first. There is no "Logging to" line, since that comes with
  // open_user_log and not with open_log.
  std::string run2 = header("START") + debug_line("Debug output redirected") +
                     "2015-12-13 09:46:40 qksql Info <0000>: second run\n" + debug_line("Debug output redirect end") +
                     footer("END", "1 warning, 1 error, 0 fatal errors");
  EXPECT_EQ(read_file(name), run1 + run2);
  struct stat st {};
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(userlog_test, log_file_refuses_links_and_is_made_private) {
  std::string victim = path("victim");
  // The temporary stream closes at the end of the statement, so the text is on disk before the log
  // call looks at the file.
  std::ofstream(victim) << "keep";
  std::string planted = path("planted.log");
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  EXPECT_FALSE(output::open_log(ustring(planted), false, false));
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_NE(console_err().find("Cannot create log " + planted), std::string::npos);
  std::string wide = path("wide.log");
  std::ofstream(wide) << "old\n";
  // Sets the mode explicitly so that the umask has no say; the 0600 found later must then come
  // from open_log tightening an existing file.
  chmod(wide.c_str(), 0644);
  ASSERT_TRUE(output::open_log(ustring(wide), false, false));
  output::close_log();
  struct stat st {};
  ASSERT_EQ(stat(wide.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(userlog_test, header_without_processor_type_and_plural_words) {
  buildinfo::set_machine_probe([](std::string&) { return false; });  // "Unknown"
  std::string name = path("p.log");
  ASSERT_TRUE(output::open_log(ustring(name), false, false));
  output::msg(output::FATAL, "f");
  output::msg(output::WARNING, "w1");
  output::msg(output::WARNING, "w2");
  output::close_log();
  std::string text = read_file(name);
  EXPECT_NE(
      text.find(std::string("\n----- START qksql log 2015-12-13 09:46:40 UTC  [7.2.101-32 ") + kUserlogOs + "]\n"),
      std::string::npos)
      << text;
  // One FATAL counts both as an error and as a fatal error, hence "1 error" although no ERROR was
  // posted.
  EXPECT_NE(text.find("(2 warnings, 1 error, 1 fatal error)"), std::string::npos) << text;
}

TEST_F(userlog_test, open_failures_and_logging_to) {
  EXPECT_FALSE(output::open_log(ustring(), false, false));
  ASSERT_FALSE(output::open_user_log(ustring(path("missing/dir/x.log")), false));
  EXPECT_FALSE(output::is_logging());
  std::string err = console_err();
  // Comparing the whole console text also shows that each failed open warns once.
  EXPECT_EQ(err,
            "qksql Warning <0000>: No log filename specified.\n"
            "qksql Warning <0000>: Cannot create log " +
                path("missing/dir/x.log") + "\n");
  EXPECT_EQ(err.find("Logging to"), std::string::npos);
}

TEST_F(userlog_test, temporary_log_is_deleted_on_close) {
  std::string name = path("temp.log");
  // The temporary flag is the second argument here but the third in open_log below.
  ASSERT_TRUE(output::open_user_log(ustring(name), true));
  EXPECT_TRUE(file_exists(name));
  EXPECT_TRUE(output::close_log());
  EXPECT_FALSE(file_exists(name));
  EXPECT_EQ(console_err(), "");  // neither "Logging to" nor the deletion at the default level
  // The deletion notice is a level 3 Info. Lines above level 1 get one "- " per extra level, so it
  // appears with "- - ".
  output::set_level(output::INFO, 3);
  ASSERT_TRUE(output::open_log(ustring(name), false, true));
  output::close_log();
  EXPECT_EQ(console_err(), "qksql Info <0000>: - - Deleting temporary log file " + name + "\n");
}

TEST_F(userlog_test, rotation_names) {
  // The index goes before the extension, or at the end when there is none. Only names are computed
  // here; nothing is rotated.
  ASSERT_TRUE(output::open_log(ustring(path("qksql.log")), false, false));
  EXPECT_EQ(output::rotated_log_name(3).to_std(), path("qksql_3.log"));
  ASSERT_TRUE(output::open_log(ustring(path("noext")), false, false));
  EXPECT_EQ(output::rotated_log_name(0).to_std(), path("noext_0"));
  EXPECT_EQ(output::oldest_rotation_slot(), -1);  // no rotation configured
}

// Rotation: footer ROTATE, the file renamed to name_N, a new file with a ROTATE header; at most
// once an interval; indexes 0 to rotate_count, then 0 again; an existing target is never replaced.
TEST_F(userlog_test, rotation) {
  std::string name = path("qksql.log");
  std::string mib(1048576, 'x');
  ASSERT_TRUE(output::open_log(ustring(name), false, false));
  // Highest index 3 and a size of 1 MiB. The interval stays at its default of 36000000000 ticks,
  // which at 10000000 ticks a second is one hour.
  output::set_rotation(3, 1);
  output::msg(output::INFO, "before");
  output::log_only("%s\n", mib.c_str());  // past 1 MiB: rotates into qksql_0.log
  output::msg(output::INFO, "after");
  std::string first = header("START") + "2015-12-13 09:46:40 qksql Info <0000>: before\n" + mib + "\n" +
                      footer("ROTATE", "0 warnings, 0 errors, 0 fatal errors");
  EXPECT_EQ(read_file(path("qksql_0.log")), first);
  EXPECT_EQ(read_file(name), header("ROTATE") + "2015-12-13 09:46:40 qksql Info <0000>: after\n");

  output::log_only("%s\n", mib.c_str());  // within the hour: no second rotation
  EXPECT_FALSE(file_exists(path("qksql_1.log")));
  // Moves the clock by exactly the interval. The file is already over the size, so the next short
  // message is enough to rotate it.
  userlog_now += 3600;
  output::msg(output::INFO, "an hour later");
  EXPECT_TRUE(file_exists(path("qksql_1.log")));
  EXPECT_EQ(output::oldest_rotation_slot(), 2);  // the first free slot

  // An interval of 0 lets every oversized write rotate, without moving the clock.
  output::set_rotation(3, 1, 0);
  // Run 2 goes to index 2, run 3 to index 3 and run 4 to index 0. Run 4 must already be in
  // qksql_0.log after the loop, so the size is checked after a write, not before the next one.
  for (int i = 2; i <= 4; ++i) {
    output::log_only("%s run %d\n", mib.c_str(), i);
  }
  // Indexes 2, 3, then 0 again: the fifth rotation replaced the first rotated file.
  EXPECT_TRUE(file_exists(path("qksql_3.log")));
  EXPECT_FALSE(file_exists(path("qksql_4.log")));
  EXPECT_NE(read_file(path("qksql_0.log")).find(" run 4\n"), std::string::npos);

  // A target that cannot be removed stays: the rename fails, logging goes on in the same file.
  std::string blocker = path("qksql_1.log");  // the next index
  ASSERT_EQ(unlink(blocker.c_str()), 0);
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
  // A directory with something in it cannot be removed by a plain unlink or rmdir, so the target
  // stays in the way.
  ASSERT_EQ(mkdir((blocker + "/keep").c_str(), 0700), 0);
  output::log_only("%s block\n", mib.c_str());
  std::string text = read_file(name);
  // The notice is looked for in the live file, which proves that logging went on there. On failure
  // only the last 600 characters are shown, as the file holds over a mebibyte of filler.
  EXPECT_NE(text.find("Unable to rename log file '" + name + "' to '" + blocker + "' - code 17: File exists\n"),
            std::string::npos)
      << text.substr(text.size() > 600 ? text.size() - 600 : 0);
  output::close_log();
}

TEST_F(userlog_test, rotation_size_compares_in_64_bits) {
  std::string name = path("big.log");
  ASSERT_TRUE(output::open_log(ustring(name), false, false));
  // 2048 * 1048576 is 2147483648, one more than the largest int32_t. The first rotation does not
  // wait for the interval, so a wrapped limit would show at once as big_0.log.
  output::set_rotation(3, 2048);  // 2 GiB: as a 32-bit product it would be negative and always reached
  for (int i = 0; i < 10; ++i) output::msg(output::INFO, "line %d", i);
  EXPECT_FALSE(file_exists(path("big_0.log")));
}

TEST_F(userlog_test, error_summary_with_and_without_counting) {
  output::msg(output::WARNING, "w");
  output::msg(output::ERROR, "e");
  // Errors from the debug interface share the counter, so the total is 2.
  debug::error("<0123>debug error");
  EXPECT_EQ(output::write_errorsummary(0).write_to_string(),
            "<errorsummary exitcode=\"0\" errors=\"2\" warnings=\"1\" fatals=\"0\" />\n");
  // An exit code of -1 leaves the attribute out.
  EXPECT_EQ(output::write_errorsummary(-1).write_to_string(),
            "<errorsummary errors=\"2\" warnings=\"1\" fatals=\"0\" />\n");

  // Numbers are listed only from here on, while the totals run on: 2 earlier errors, two of 5005
  // and the fatal make 5. The fatal is listed as an error, and <0044> loses its leading zeros.
  debug::set_error_counting(true, 0);
  output::msg(output::ERROR, "<5005>x");
  output::msg(output::ERROR, "<5005>x");
  output::msg(output::FATAL, "<0044>y");
  output::msg(output::WARNING, "<6006>z");
  EXPECT_EQ(output::write_errorsummary(536870933).write_to_string(),
            "<errorsummary exitcode=\"536870933\" errors=\"5\" warnings=\"2\" fatals=\"1\">\n"
            "  <error count=\"2\" code=\"5005\" />\n"
            "  <error count=\"1\" code=\"44\" />\n"
            "  <warning count=\"1\" code=\"6006\" />\n"
            "</errorsummary>\n");
  // Switched off again so that later tests in the same process do not inherit it.
  debug::set_error_counting(false, 0);
}

// Localised mode: the header record with arguments, then per message its definition once and an
// occurrence record before the text line.
TEST_F(userlog_test, localised_records) {
  // The variable is needed only during init_localisation; the mode stays on after it is unset.
  setenv("OSTREL_LOG_L10N", "true", 1);
  output::init_localisation("qksql");
  unsetenv("OSTREL_LOG_L10N");
  ASSERT_TRUE(output::is_localised());
  std::string name = path("l10n.log");
  ASSERT_TRUE(output::open_log(ustring(name), false, false));
  output::msg(output::INFO, "<6673>CTL listening on port %d", 42);
  // Without this the level 2 message below would be dropped. It reuses number 6673, so it gets an
  // occurrence record but no second definition.
  output::set_level(output::INFO, 2);
  output::msg_level(output::INFO, 2, "<6673>CTL listening on port %d", 43);
  // Records hold values rather than printed text: 'A' is stored as 65, and %e, having no
  // precision, as 2.000000 while the line shows 2.000000e+00.
  output::msg(output::WARNING, "<6100>%s got %lld of %ld, %c, %.2f, %e", "db \"x\"", 5LL, 6L, 'A', 1.5, 2.0);
  // The "*" consumes the 2 without getting an argument of its own, and %% consumes nothing. The
  // record keeps "abc" whole and "d" unpadded, where the line prints "ab" and "    d".
  output::msg(output::ERROR, "<6101>%.*s|%5s|%-3d|%%|%s", 2, "abc", "d", 7, "password=pw");
  output::msg(output::INFO4, "plain lines have no records");
  output::msg(output::INFO, "no number");
  // Number 0 is never remembered as announced, since unrelated texts share it, so the definition
  // is written again.
  output::msg(output::INFO, "no number");
  output::close_log();
  std::string text = read_file(name);
  // The fixed time in ticks; its quarter second is the 2500000 by which it exceeds the header's
  // time.
  std::string ts = "130944736002500000";
  std::string expected_messages =
      "<msg txt=\"CTL listening on port %d\" id=\"6673\" />\n"
      "<log level=\"1\" id=\"6673\" timestamp=\"" +
      ts +
      "\" arg1=\"42\" sev=\"3\" />\n"
      "2015-12-13 09:46:40 qksql Info <6673>: CTL listening on port 42\n"
      "<log level=\"2\" id=\"6673\" timestamp=\"" +
      ts +
      "\" arg1=\"43\" sev=\"3\" />\n"
      "2015-12-13 09:46:40 qksql Info <6673>: - CTL listening on port 43\n"
      "<msg txt=\"%s got %lld of %ld, %c, %.2f, %e\" id=\"6100\" />\n"
      "<log level=\"1\" id=\"6100\" timestamp=\"" +
      ts +
      "\" arg1=\"db &quot;x&quot;\" sev=\"2\" arg2=\"5\" "
      "arg3=\"6\" arg4=\"65\" arg5=\"1.50\" arg6=\"2.000000\" />\n"
      "2015-12-13 09:46:40 qksql Warning <6100>: db \"x\" got 5 of 6, A, 1.50, 2.000000e+00\n"
      "<msg txt=\"%.*s|%5s|%-3d|%%|%s\" id=\"6101\" />\n"
      "<log level=\"1\" id=\"6101\" timestamp=\"" +
      ts +
      "\" arg1=\"abc\" sev=\"1\" arg2=\"d\" arg3=\"7\" "
      "arg4=\"password=****\" />\n"
      "2015-12-13 09:46:40 qksql Error <6101>: ab|    d|7  |%|password=****\n"
      "plain lines have no records\n"
      "<msg txt=\"no number\" id=\"0\" />\n"
      "<log level=\"1\" id=\"0\" timestamp=\"" +
      ts +
      "\" sev=\"3\" />\n"
      "2015-12-13 09:46:40 qksql Info <0000>: no number\n"
      "<msg txt=\"no number\" id=\"0\" />\n"
      "<log level=\"1\" id=\"0\" timestamp=\"" +
      ts +
      "\" sev=\"3\" />\n"
      "2015-12-13 09:46:40 qksql Info <0000>: no number\n";
  // Searched as one block, so a stray or reordered line between the records and their text lines
  // also fails.
  EXPECT_NE(text.find(expected_messages), std::string::npos) << text;
  // The header line's arguments: reason and words as texts, the time as ticks.
  EXPECT_NE(text.find("<log arg7=\"AMD64\" id=\"0\" arg1=\"START\" arg2=\"qksql\" arg3=\"130944736000000000\" "
                      "arg4=\"UTC\" arg5=\"7.2.101-32\" arg6=\"" +
                      std::string(kUserlogOs) + "\" />\n-----  START qksql log"),
            std::string::npos)
      << text;
  // The rule line is a message without arguments: its record has only the number, and its line
  // breaks are escaped inside the attribute.
  EXPECT_NE(text.find("<msg txt=\"&#x0a;" + kDashes + "&#x0a;\" id=\"2817\" />\n<log id=\"2817\" />\n\n---"),
            std::string::npos)
      << text;
}

// A secret is masked where the composed text shows one, whichever argument carries it; the wide
// conversions take their arguments like the line does.
TEST_F(userlog_test, localised_records_mask_the_composed_text) {
  setenv("OSTREL_LOG_L10N", "true", 1);
  output::init_localisation("qksql");
  unsetenv("OSTREL_LOG_L10N");
  std::string name = path("l10n.log");
  ASSERT_TRUE(output::open_log(ustring(name), false, false));
  // In the composed text "sa" covers 6 to 8 and "hunter2" 18 to 25. The secret overlaps only the
  // second, so arg1 stays readable and arg2 becomes ****, although its own text gives no hint of a
  // password.
  output::msg(output::ERROR, "<6102>login %s password=%s", "sa", "hunter2");
  // Here one argument holds the secret among other settings; only the value up to the semicolon is
  // masked, space included.
  output::msg(output::ERROR, "<6103>connect %s", "Server=db;Password=my secret;x=1");
  // %C takes a wint_t, as in the C library; clang's format check expects a wchar_t there.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat"
#endif
  // The narrow text comes last on purpose: it is right only if both wide conversions took exactly
  // their own arguments. The character is recorded by its code, 120.
  output::msg(output::INFO, "<6104>%C and %S then %s", static_cast<wint_t>(L'x'), L"wide", "narrow");
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  output::close_log();
  std::string text = read_file(name);
  // Searches the whole file, so neither a record nor a text line may show the value.
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("my secret"), std::string::npos) << text;
  EXPECT_NE(
      text.find(
          "arg1=\"sa\" sev=\"1\" arg2=\"****\" />\n2015-12-13 09:46:40 qksql Error <6102>: login sa password=****\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("arg1=\"Server=db;Password=****;x=1\" sev=\"1\" />\n"), std::string::npos) << text;
  EXPECT_NE(text.find("arg1=\"120\" sev=\"3\" arg2=\"wide\" arg3=\"narrow\" />\n"
                      "2015-12-13 09:46:40 qksql Info <6104>: x and wide then narrow\n"),
            std::string::npos)
      << text;
}

}  // namespace
