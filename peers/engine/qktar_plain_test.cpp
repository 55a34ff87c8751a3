// The engine's plain runs end to end: qktar runs as the plug-in runs it (argv vector, flag file,
// QKTAR_STORE) against a store that qkstore made and seeded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "peers/engine/engine_test_support.h"
#include "peers/common/standin_common.h"
#include "peers/engine/store/store_seed.h"
#include "text/ustring.h"

namespace {

// The XML parser turns "&amp;#x5c;" into the text "&#x5c;", so the stored names still hold the
// character reference and the tests see the engine resolve it to "\". The partial backups hold the
// bytes and are hidden; the views only refer to them. Label numbers follow document order: p1 is
// 1, v1 is 2, p2 is 3, v2 is 4 and fs is 5. The tests name those numbers outright, so a new backup
// belongs at the end.
const char* const fixture_text = R"(<seed>
  <backup ref="p1" account="ACME/sql" kind="partial" hidden="true" ctime="2026-11-02 12:00:00">
    <stream fullname="SQLSIM&amp;#x5c;INST1/sales/f-0" size="4096" fill="1"/>
    <stream fullname="SQLSIM&amp;#x5c;INST1/archive/f-0" size="10" fill="6"/>
  </backup>
  <backup ref="v1" account="ACME/sql" kind="view" label="weekly" ctime="2026-11-02 12:00:00">
    <file ref="p1" fullname="SQLSIM&amp;#x5c;INST1/sales/f-0"/>
    <file ref="p1" fullname="SQLSIM&amp;#x5c;INST1/archive/f-0"/>
    <comment name="sqlmeta.xml" file="sqlmeta.xml"/>
  </backup>
  <backup ref="p2" account="ACME/sql" kind="partial" hidden="true" ctime="2026-12-10 08:00:00">
    <stream fullname="SQLSIM&amp;#x5c;INST1/sales/i-1.2" size="100" fill="2"/>
    <stream fullname="SQLSIM/hr/f-0" size="10" text="hr-content"/>
  </backup>
  <backup ref="v2" account="ACME/sql" kind="view" label="daily" ctime="2026-12-10 08:00:00" expires="2026-12-20 00:00:00">
    <file ref="p1" fullname="SQLSIM&amp;#x5c;INST1/sales/f-0"/>
    <file ref="p2" fullname="SQLSIM&amp;#x5c;INST1/sales/i-1.2"/>
    <file ref="p2" fullname="SQLSIM/hr/f-0"/>
  </backup>
  <backup ref="fs" account="ACME/sql" kind="view" label="files" plugin="3001" ctime="2026-12-12 09:00:00">
    <file ref="p2" fullname="SQLSIM/hr/f-0"/>
  </backup>
</seed>
)";

// A metadata document with CRLF line ends, bytes above 0x7F and one line of exactly 10,000 bytes.
std::string long_sqlmeta() {
  std::string line = "  <database name=\"sales\" description=\"";
  // The 3 is the length of the closing "\"/>" appended next. The opening text is 38 bytes, so
  // 9,959 fill bytes go in: 38 + 9,959 + 3 = 10,000, not counting the CRLF that follows.
  line += std::string(10000 - line.size() - 3, 'x');
  line += "\"/>";
  // The escape \xBC ends at the "r" because that is no hex digit; a letter from a to f there would
  // be swallowed into the escape.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<sqlmetadata version=\"1.0\" owner=\"Z\xC3\xBCrich\">\r\n" + line +
         "\r\n</sqlmetadata>\r\n";
}

// gtest builds a new object of this class for each test, so each one gets its own engine_fixture.
// The tests that count journal files or spend one-shot faults rely on that.
class standin_engine_plain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(f.init_result.exit_byte, 0) << f.init_result.err;
    // The seed names sqlmeta.xml as the content of v1's comment, so the document must be in the
    // directory before the seeding runs.
    f.dir.write("sqlmeta.xml", long_sqlmeta());
    child_result seeded = f.seed(fixture_text);
    ASSERT_EQ(seeded.exit_byte, 0) << seeded.err;
    // The output is sorted by ref, not by number. Checking it here pins the label numbers used
    // below; a fatal failure in SetUp keeps the test body from running against a store numbered
    // differently.
    ASSERT_EQ(seeded.out, "fs 5\np1 1\np2 3\nv1 2\nv2 4\n");
  }

  // The clock the engine runs with: six weeks after the first backup.
  const std::pair<std::string, std::string> now{"QKTAR_NOW", "2026-12-14 12:00:00"};

  // Runs one history query at the fixed clock. The window options go before the target, which
  // stays the last argument. The clock matters because v2 expires on 2026-12-20 and would drop out
  // of the answers after that.
  child_result history(const std::string& target, std::vector<std::string> window) {
    std::vector<std::string> own = {"--format=xml", "--quiet", "--history"};
    own.insert(own.end(), window.begin(), window.end());
    own.push_back("--case_sensitive=false");
    own.push_back(target);
    return f.qktar(own, {now});
  }

  engine_fixture f;
};

TEST_F(standin_engine_plain, sqlmeta_load_answers_the_stored_document_byte_for_byte) {
  // Label 2 is v1, the one backup in the seed with a sqlmeta.xml comment.
  child_result r = f.qktar({"--labelnum=2", "--quiet", "--showlog", "sqlmeta"});
  EXPECT_EQ(r.exit_byte, 0) << r.err;
  EXPECT_EQ(r.out, long_sqlmeta());
  EXPECT_EQ(r.err, "");
  // A backup without the document: nothing on stdout, success (the plug-in warns).
  r = f.qktar({"--labelnum=4", "--quiet", "--showlog", "sqlmeta"});
  // Label 4 is v2, which exists but was seeded without a comment, so the status is 0 and not the
  // 27 of a missing backup.
  EXPECT_EQ(r.exit_byte, 0);
  EXPECT_EQ(r.out, "");
  // An unknown label number: not found.
  r = f.qktar({"--labelnum=99", "--quiet", "--showlog", "sqlmeta"});
  EXPECT_EQ(r.exit_byte, 27);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no backup with label number 99"), std::string::npos) << r.err;
}

// The plug-in's lookup of the newest full backup walks back week by week from now: four windows,
// then everything older. A backup of six weeks ago is found by the fifth run, an empty account by none.
TEST_F(standin_engine_plain, history_windows_find_a_six_week_old_backup_on_the_fifth_run) {
  const int64_t week = 7 * 86400;
  const int64_t t_now = *standin::parse_local_time(now.second);
  // Returns the number of the run that found the backup, or minus that number when the last,
  // open-ended run found nothing. 0 would mean that the windows never reached their end within ten
  // runs.
  auto walk = [&](const engine_fixture& fx, const std::string& target, std::string& answer) {
    // A before of 0 stands for no upper bound. From 2026-12-14 the lower bounds are 12-07, 11-30,
    // 11-23 and 11-16, the last being stop; the fifth run then asks only for what lies before
    // 11-16.
    int64_t after = t_now - week, before = 0;
    const int64_t stop = t_now - 4 * week;
    for (int run = 1; run <= 10; ++run) {
      std::vector<std::string> own = {"--format=xml", "--quiet", "--history"};
      // The two bounds are equal only once after has stopped moving at stop. Leaving --after out
      // then opens the window to everything older; sending both would ask for an empty one.
      if (after != before) own.push_back("--after=" + standin::local_time_text(after));
      if (before != 0) own.push_back("--before=" + standin::local_time_text(before));
      own.push_back("--case_sensitive=false");
      own.push_back(target);
      child_result r = fx.qktar(own, {now});
      if (r.exit_byte == 0) {
        answer = r.out;
        return run;
      }
      // Only "not found" may move the walk on. Any other status is recorded as a failure here,
      // though the loop still continues.
      EXPECT_EQ(r.exit_byte, 27) << r.err;
      // The run just made had no lower bound, so there is nothing older left to ask for.
      if (after == before) return -run;
      before = after;
      // The old lower bound has become the upper one, so the windows join without a gap. At stop
      // the lower bound stays put, which makes the two equal and marks the next run as the last.
      if (after > stop) after -= week;
    }
    return 0;
  };
  std::string answer;
  // The archive stream is only in the backups of 2026-11-02. The sales stream would not do here:
  // v2 of 2026-12-10 holds it too, and the first window would find that. Label 2 is the answer
  // because p1, of the same time, is hidden.
  EXPECT_EQ(walk(f, "SQLSIM&#x5c;INST1/archive/f-0", answer), 5);
  EXPECT_NE(answer.find("labelnum=\"2\""), std::string::npos) << answer;
  // The seed gives v1 no plugin attribute, so this is the number a backup carries by default.
  EXPECT_NE(answer.find("plugin=\"3006\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("ctime=\"2026-11-02 12:00:00\""), std::string::npos) << answer;

  // A second store, initialised but not seeded, so that all five windows come back empty.
  engine_fixture empty;
  ASSERT_EQ(empty.init_result.exit_byte, 0);
  EXPECT_EQ(walk(empty, "SQLSIM&#x5c;INST1/sales", answer), -5);
}

TEST_F(standin_engine_plain, history_matches_targets_by_logical_key_and_keeps_to_its_window) {
  struct row {
    const char* target;
    std::vector<std::string> window;
    const char* labels;  // expected labelnum attributes in order; "" for not found
  };
  // The two hr rows with a window share one instant, the ctime of backup 5. It is left out by
  // --before and taken in by --after, so adjoining windows neither miss a backup on their border
  // nor report it twice. Partial backups 1 and 3 hold matching streams but appear in no row, being
  // hidden.
  const std::vector<row> rows = {
      {"SQLSIM&#x5c;INST1/sales", {}, "4 2"},        // newest first
      {"sqlsim&#x5c;inst1/SALES", {}, "4 2"},        // server and database without case
      {"SQLSIM&#x5c;INST1/sales/i-1", {}, "4"},      // a key names its suffixed streams too
      {"SQLSIM&#x5c;INST1/sales/f-0", {"--count=1"}, "4"},
      {"SQLSIM&#x5c;INST1/sales/i", {}, ""},         // but is no prefix
      {"SQLSIM/sales", {}, ""},                      // instance differs
      {"SQLSIM/hr", {}, "5 4"},                      // another plug-in's backup is answered with its number
      {"SQLSIM/hr", {"--before=2026-12-12 09:00:00"}, "4"},
      {"SQLSIM/hr", {"--after=2026-12-12 09:00:00"}, "5"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.target);
    child_result c = history(r.target, r.window);
    if (*r.labels == '\0') {
      EXPECT_EQ(c.exit_byte, 27) << c.out;
      continue;
    }
    ASSERT_EQ(c.exit_byte, 0) << c.err;
    std::string seen;
    // Collects the labelnum values in the order they appear, joined by blanks, so that the
    // comparison checks order and count as well as presence. The 10 is the length of the text
    // searched for, opening quote included.
    for (size_t at = 0; (at = c.out.find("labelnum=\"", at)) != std::string::npos;) {
      at += 10;
      seen += (seen.empty() ? "" : " ") + c.out.substr(at, c.out.find('"', at) - at);
    }
    EXPECT_EQ(seen, r.labels) << c.out;
  }
  // The plug-in 3001 backup carries its own number, which the plug-in refuses.
  child_result c = history("SQLSIM/hr", {"--after=2026-12-12 09:00:00"});
  EXPECT_NE(c.out.find("plugin=\"3001\""), std::string::npos) << c.out;
  // Once expired, a backup leaves the history.
  c = f.qktar({"--format=xml", "--quiet", "--history", "--case_sensitive=false", "SQLSIM&#x5c;INST1/sales/i-1"},
              {{"QKTAR_NOW", "2026-12-21 00:00:00"}});
  // Only v2 shows the i-1.2 stream, and it expired on 2026-12-20, a day before this run's clock.
  // The hidden p2 that holds the bytes does not take its place.
  EXPECT_EQ(c.exit_byte, 27) << c.out;
}

TEST_F(standin_engine_plain, label_lookup_and_listing) {
  child_result r = f.qktar({"--format=xml", "--label=weekly", "--backups"}, {now});
  ASSERT_EQ(r.exit_byte, 0) << r.err;
  // The flag file is a one-shot hand-over: once read, the engine has removed it.
  EXPECT_NE(access(f.flagfile.c_str(), F_OK), 0);
  EXPECT_NE(r.out.find("<backups"), std::string::npos);
  EXPECT_NE(r.out.find("labelnum=\"2\""), std::string::npos) << r.out;
  EXPECT_EQ(f.qktar({"--format=xml", "--label=monthly", "--backups"}, {now}).exit_byte, 27);

  r = f.qktar({"--format=xml", "--label=daily", "--list"}, {now});
  ASSERT_EQ(r.exit_byte, 0) << r.err;
  EXPECT_NE(r.out.find("<list labelnum=\"4\""), std::string::npos) << r.out;
  // The bytes belong to partial backup p1, yet the listing of v2 gives their digest and size: a
  // view is listed with the streams it refers to.
  EXPECT_NE(r.out.find("sha256=\"" + standin::sha256_hex(fill_bytes(1, 4096)) + "\" size=\"4096\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("sha256=\"" + standin::sha256_hex("hr-content") + "\""), std::string::npos) << r.out;
  EXPECT_EQ(f.qktar({"--format=xml", "--labelnum=77", "--list"}, {now}).exit_byte, 27);
}

TEST_F(standin_engine_plain, refused_runs_end_with_their_status_and_leave_the_secret_out) {
  // These are the plain arguments of a load that succeeds, so in the rows that use them the status
  // comes from the one thing the row changes.
  const std::vector<std::string> p1 = {"--labelnum=2", "--quiet", "--showlog", "sqlmeta"};
  std::string loose = f.dir.write("loose.flags", "--ap=s3cret!\n");
  // The mode is set outright so that the result does not depend on the umask or on how the file
  // was written.
  chmod(loose.c_str(), 0644);
  std::string link = f.dir / "link.flags";
  ASSERT_EQ(symlink(f.flagfile.c_str(), link.c_str()), 0);
  std::string wrong = f.secret_file("wrong.flags", "--ap=guess\n");
  // A file with nothing but a remark is readable and well kept, so the run gets as far as the
  // account check and fails there with 1 for want of a password.
  std::string none = f.secret_file("none.flags", "# nothing\n");
  std::string bad_ticket = f.secret_file("ticket.flags", "--ap=s3cret!\n--sessionticket=@PHNlY3VyZT4=\n");
  struct row {
    const char* what;
    std::vector<std::string> args;
    std::string flags;
    std::vector<std::pair<std::string, std::string>> env;
    int exit_byte;
    const char* line;
  } rows[] = {
      {"flag file open to others", {"--hfsaddr=h", "--hfsport=1", "--flagfile=" + loose, "--path=ACME/sql", "--id=agent1",
       "--labelnum=2", "--quiet", "--showlog", "sqlmeta"}, "", {}, 4, "is open to group or others"},
      {"flag file behind a link", {"--hfsport=1", "--flagfile=" + link, "--path=ACME/sql", "--id=agent1",
       "--labelnum=2", "--quiet", "--showlog", "sqlmeta"}, "", {}, 4, "is a symbolic link"},
      {"password on argv", {"--hfsport=1", "--path=ACME/sql", "--id=agent1", "--ap=s3cret!", "--labelnum=2", "--quiet",
       "--showlog", "sqlmeta"}, "", {}, 2, "secret on command line: --ap"},
      {"abbreviated", {"--hfsport=1", "--path=ACME/sql", "--id=agent1", "--label=2", "--quiet", "--showlog", "sqlmeta"},
       "", {}, 2, "unexpected argument '--label=2' for P1 run"},
      {"store missing", {}, "", {{"QKTAR_STORE", "/nonexistent/store"}}, 8, "is missing"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::pair<std::string, std::string>> env = r.env;
    // A row without an environment of its own uses the fixture's store; only the "store missing"
    // row points elsewhere.
    if (env.empty()) env.emplace_back("QKTAR_STORE", f.store());
    // Rows with arguments give the whole command line and start the program directly, since the
    // flag file or the options themselves are under test. The row without any goes through the
    // fixture with the ordinary load.
    child_result c = r.args.empty() ? f.qktar(p1, env) : run_program(QKTAR_PROGRAM, r.args, env);
    EXPECT_EQ(c.exit_byte, r.exit_byte) << c.err;
    EXPECT_NE(c.err.find(r.line), std::string::npos) << c.err;
    // Standard output is the answer itself, so a refused run must leave it empty and explain
    // itself on standard error.
    EXPECT_EQ(c.out, "");
  }
  // From here to the end of the test the array's name hides the access() function.
  struct access_row {
    const char* what;
    std::string flags;
    std::vector<std::string> own;
    int exit_byte;
  } access[] = {
      {"wrong password", wrong, p1, 1},
      {"no password", none, p1, 1},
      {"ticket that is no ticket", bad_ticket, p1, 15},
  };
  for (const access_row& a : access) {
    SCOPED_TRACE(a.what);
    child_result c = f.qktar(a.own, {}, a.flags);
    EXPECT_EQ(c.exit_byte, a.exit_byte) << c.err;
    EXPECT_EQ(c.out, "");
  }
  // An unknown account and a wrong id fail the same way (the engine removes each flag file it read).
  std::vector<std::string> args = {"--hfsport=1", "--id=agent1", "--path=ACME/other",
                                   "--flagfile=" + f.write_flagfile()};
  args.insert(args.end(), p1.begin(), p1.end());
  EXPECT_EQ(run_program(QKTAR_PROGRAM, args, {{"QKTAR_STORE", f.store()}}).exit_byte, 1);
  // The positions follow the initialiser above: 1 is the id and 2 the path. The account is now a
  // real one and only the id is wrong.
  args[1] = "--id=intruder";
  args[2] = "--path=ACME/sql";
  // The run before removed the flag file. Without a new one this run would fail over the missing
  // file and not over the id.
  f.write_flagfile();
  EXPECT_EQ(run_program(QKTAR_PROGRAM, args, {{"QKTAR_STORE", f.store()}}).exit_byte, 1);

  // Every run left its journal; no journal holds the password.
  int journals = 0;
  for (const auto& e : std::filesystem::directory_iterator(f.store() + "/journal")) {
    ++journals;
    auto text = standin::read_file(e.path().string());
    ASSERT_TRUE(text);
    // This covers the row that put the password on the command line as well: the refused argument
    // may not reach the journal with its value.
    EXPECT_EQ(text->find("s3cret!"), std::string::npos) << *text;
  }
  // Five rows, three access rows and two direct runs make ten, less the "store missing" run, which
  // had no store to write a journal in. A run added above changes this number.
  EXPECT_EQ(journals, 9);
}

TEST_F(standin_engine_plain, a_journal_records_the_run) {
  child_result r = f.qktar({"--labelnum=2", "--quiet", "--showlog", "sqlmeta"}, {{"QKTAR_RUNID", "run-77"}});
  ASSERT_EQ(r.exit_byte, 0);
  auto names = std::vector<std::filesystem::path>();
  for (const auto& e : std::filesystem::directory_iterator(f.store() + "/journal")) names.push_back(e.path());
  // Fatal, because names[0] is read next. It also shows that seeding the store leaves no journal.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].filename().string(), "000001-P1.xml");
  std::string text = *standin::read_file(names[0].string());
  for (const char* part : {"run_id=\"run-77\"", "exit=\"0\"", "names=\"ap\"", "value=\"sqlmeta\"",
                           "QKTAR_RUNID=\"run-77\""})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  // The digest of the document that the run answered with.
  EXPECT_NE(text.find(standin::sha256_hex(long_sqlmeta())), std::string::npos) << text;
}

TEST_F(standin_engine_plain, faults_of_plain_runs) {
  std::string plan = f.dir.write("faults",
                                 "# plain-run faults\n"
                                 "P1 no-output\n"
                                 "P2 target=SQLSIM/hr nth=2 exit:27\n"
                                 "P3 bad-xml always\n"
                                 "P4 reject-ticket\n");
  std::pair<std::string, std::string> faults{"QKTAR_FAULTS", plan};
  const std::vector<std::string> p1 = {"--labelnum=2", "--quiet", "--showlog", "sqlmeta"};
  // The fault leaves the status at 0 with nothing on standard output, which looks just like a
  // backup stored without a document.
  child_result r = f.qktar(p1, {faults});
  EXPECT_EQ(r.exit_byte, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(f.qktar(p1, {faults}).out, long_sqlmeta());  // a fault fires once

  const std::vector<std::string> p2 = {"--format=xml", "--quiet", "--history", "--case_sensitive=false", "SQLSIM/hr"};
  EXPECT_EQ(f.qktar(p2, {faults, now}).exit_byte, 0);
  // Each run is a process of its own, so the count behind nth=2 has to outlive the process. The
  // runs before and after it succeed, so the order of these three lines matters.
  EXPECT_EQ(f.qktar(p2, {faults, now}).exit_byte, 27);  // the second matching run
  EXPECT_EQ(f.qktar(p2, {faults, now}).exit_byte, 0);

  for (int i = 0; i < 2; ++i) {
    r = f.qktar({"--format=xml", "--label=weekly", "--backups"}, {faults});
    EXPECT_EQ(r.exit_byte, 0);
    // The status is 0 although the XML has no closing tag, so a reader cannot rely on the status
    // alone to know that the answer is whole.
    EXPECT_EQ(r.out.find("</"), std::string::npos) << r.out;  // cut short, every time
  }
  EXPECT_EQ(f.qktar({"--format=xml", "--labelnum=2", "--list"}, {faults}).exit_byte, 15);

  std::string broken = f.dir.write("broken", "P9 exit:3\n");
  r = f.qktar(p1, {{"QKTAR_FAULTS", broken}});
  // A plan that cannot be read ends the run with a status of its own, even though its one line
  // would not concern a P1 run.
  EXPECT_EQ(r.exit_byte, 7);
  EXPECT_NE(r.err.find("unknown run kind 'P9'"), std::string::npos) << r.err;
}

TEST_F(standin_engine_plain, a_managed_line_is_checked_then_refused_without_a_control_channel) {
  // No key file: the control channel cannot start.
  std::vector<std::string> line = {"--case_sensitive=false", "--max-streams=1", "--backup-type=level0_full",
                                   "--cacheprefix=qksql_t1", "--ctlcallport=40123", "--ctlinterface=3006-AGT-1",
                                   "--check-stdin-path=false", "--logfile=" + (f.dir / "qktar.log"),
                                   "--acnt=ACME/sql", "--id=agent1", "--flagfile=" + f.flagfile};
  child_result r = run_program(QKTAR_PROGRAM, line, {{"QKTAR_STORE", f.store()}});
  EXPECT_EQ(r.exit_byte, 8);
  EXPECT_NE(r.err.find("call-back failed"), std::string::npos) << r.err;
  // The first run consumed the flag file, so it is written again at the path that the line still
  // names.
  f.write_flagfile();
  line.push_back("--history");
  // --history belongs to a plain run and does not fit a managed line. Status 2 in place of 8 shows
  // that the arguments are judged before the control channel is tried.
  EXPECT_EQ(run_program(QKTAR_PROGRAM, line, {{"QKTAR_STORE", f.store()}}).exit_byte, 2);
}

// Uses TEST with a local engine_fixture because the class above would seed its own backups first,
// and the label numbers here are those of the variants' seed.
TEST(standin_engine_plain_variants, the_seeded_variants_answer_as_the_plug_in_expects) {
  engine_fixture f;
  ASSERT_EQ(f.init_result.exit_byte, 0);
  child_result seeded = f.qkstore({"seed", std::string(ENGINE_TESTDATA) + "/variants/seed.xml"});
  ASSERT_EQ(seeded.exit_byte, 0) << seeded.err;
  // The 10,000-byte line and the old layout come back as stored.
  for (const auto& [label, file] : {std::pair{"6", "sqlmeta_long_line.xml"}, std::pair{"4", "sqlmeta_0_9.xml"}}) {
    SCOPED_TRACE(file);
    child_result r = f.qktar({std::string("--labelnum=") + label, "--quiet", "--showlog", "sqlmeta"});
    EXPECT_EQ(r.exit_byte, 0) << r.err;
    EXPECT_EQ(r.out, *standin::read_file(std::string(ENGINE_TESTDATA) + "/variants/" + file));
  }
  // The newest backup of SQLSIM/sales is the file-system plug-in's.
  child_result r = f.qktar({"--format=xml", "--quiet", "--history", "--case_sensitive=false", "SQLSIM/sales"},
                           {{"QKTAR_NOW", "2026-12-14 12:00:00"}});
  ASSERT_EQ(r.exit_byte, 0) << r.err;
  // The blank after the name keeps the search from stopping at the enclosing "<backups" element.
  size_t first = r.out.find("<backup ");
  ASSERT_NE(first, std::string::npos) << r.out;
  // The answer lists the newest backup first, so the checks look only at the first element.
  // Searching the whole answer would also pass if the 3001 backup came later.
  const std::string newest = r.out.substr(first, r.out.find("/>", first) - first);
  EXPECT_NE(newest.find("labelnum=\"2\""), std::string::npos) << r.out;
  EXPECT_NE(newest.find("plugin=\"3001\""), std::string::npos) << r.out;
  EXPECT_EQ(f.qkstore({"check"}).out, "store consistent\n");
}

// A session ticket in the flag file must be complete and its window must hold the run's clock.
TEST_F(standin_engine_plain, a_session_ticket_must_be_complete_and_current) {
  const int64_t t_now = *standin::parse_local_time(now.second);
  // Builds a ticket whose validity window is given in epoch seconds, in the form the flag file
  // takes: the XML in base64 behind an "@".
  auto ticket = [](int64_t from, int64_t until, const char* client) {
    std::string text = "<secure_st_connection version=\"2\">\n"
                       "  <session_ticket serial_number=\"77\" client_id=\"" + std::string(client) +
                       "\" client_ip=\"10.0.0.5\" server_ip=\"10.0.0.1\" valid_time_start=\"" + std::to_string(from) +
                       "\" valid_time_end=\"" + std::to_string(until) + "\" />\n"
                       "  <payload>\n"
                       "    <velmora_payload version=\"1\" id=\"99\" zel_id=\"1234\" path=\"\\acnt:sub\" permissions=\"backup,read\" overtime=\"no\" />\n"
                       "  </payload>\n"
                       "  <signatures>\n"
                       "    <signature_metadata signer_id=\"a\" signature=\"b\" auth_key_id=\"c\" auth_algorithm=\"d\" auth_key_size=\"384\" hash_algorithm=\"sha256\" />\n"
                       "  </signatures>\n"
                       "</secure_st_connection>\n";
    return "@" + ustring(text).base64_encode().to_std();
  };
  struct row {
    const char* what;
    std::string value;
    int exit_byte;
  } rows[] = {
      {"current", ticket(t_now - 60, t_now + 3600, "c-1"), 0},
      {"expired", ticket(t_now - 7200, t_now - 1, "c-1"), 15},
      {"not yet valid", ticket(t_now + 60, t_now + 3600, "c-1"), 15},
      {"without its '@'", ticket(t_now - 60, t_now + 3600, "c-1").substr(1), 15},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Written anew for each row, because the engine removes a flag file once it has read it.
    std::string flags = f.secret_file("ticket.flags", std::string("--ap=") + engine_fixture::password +
                                                          "\n--sessionticket=" + r.value + "\n--worktickethash=ab12\n");
    // The run gets the same instant that the windows were computed from; with the system clock the
    // "current" row would depend on the day of the test.
    child_result c = f.qktar({"--labelnum=2", "--quiet", "--showlog", "sqlmeta"}, {now}, flags);
    EXPECT_EQ(c.exit_byte, r.exit_byte) << c.err;
  }
}

}  // namespace
