// qkstore check on a store holding a chain (a full, a differential and a log backup of one
// database, a view stored before merges resolved their entries, and a full of another database
// whose stream was stored before segments), damaged one way per row: the exit code, and the lines
// naming each damaged record or backup and the visible backups that depend on it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "peers/common/standin_common.h"
#include "peers/engine/engine_test_support.h"
#include "peers/engine/store/local_store.h"
#include "peers/engine/store/store_check.h"

namespace {

namespace fs = std::filesystem;

// Labels: 1 the full's partial (a 9,000,000-byte stream: segments at 0, 4194304 and 8388608),
// 2 the full, 3 and 4 the differential, 5 and 6 the log backup, 7 and 8 the full of hr, 9 a view
// that names the log backup's view for each of its streams.
const char* const chain_text = R"(<seed>
  <backup ref="pf" account="ACME/sql" kind="partial" hidden="true"><stream fullname="SQLSIM/sales/f-0" size="9000000" fill="1"/></backup>
  <backup ref="full" account="ACME/sql" kind="view" backup_type="level0_full">
    <file ref="pf" fullname="SQLSIM/sales/f-0"/><comment name="sqlmeta.xml" text="&lt;sqlmeta/&gt;"/>
  </backup>
  <backup ref="pd" account="ACME/sql" kind="partial" hidden="true"><stream fullname="SQLSIM/sales/d-1" size="100" fill="2"/></backup>
  <backup ref="diff" account="ACME/sql" kind="view" backup_type="differential_full">
    <file ref="pf" fullname="SQLSIM/sales/f-0"/><file ref="pd" fullname="SQLSIM/sales/d-1"/>
  </backup>
  <backup ref="pl" account="ACME/sql" kind="partial" hidden="true"><stream fullname="SQLSIM/sales/i-2" size="100" fill="3"/></backup>
  <backup ref="log" account="ACME/sql" kind="view" backup_type="incremental_full">
    <file ref="pf" fullname="SQLSIM/sales/f-0"/><file ref="pd" fullname="SQLSIM/sales/d-1"/><file ref="pl" fullname="SQLSIM/sales/i-2"/>
  </backup>
  <backup ref="ph" account="ACME/sql" kind="partial" hidden="true"><stream fullname="SQLSIM/hr/f-0" size="5000" fill="4"/></backup>
  <backup ref="hr" account="ACME/sql" kind="view" backup_type="level0_full"><file ref="ph" fullname="SQLSIM/hr/f-0"/></backup>
  <backup ref="older" account="ACME/sql" kind="view" backup_type="incremental_full">
    <file ref="log" fullname="SQLSIM/sales/f-0"/><file ref="log" fullname="SQLSIM/sales/d-1"/><file ref="log" fullname="SQLSIM/sales/i-2"/>
  </backup>
</seed>
)";

// The chain and the seeding result are static and shared by the suite's tests, while scratch_ and
// copies_ belong to one test, since gtest builds a new fixture object for each. Tests must treat
// the chain's store as read-only after SetUpTestSuite and damage only what copy() returns; a
// change to the original would show up in each later copy.
class standin_engine_plain_check : public ::testing::Test {
 protected:
  // The chain is seeded once; each row damages a copy of it.
  static void SetUpTestSuite() {
    chain_ = new engine_fixture();
    // An assertion is not used here: the early return leaves the failure in init_result, and SetUp
    // reports it for each test.
    if (chain_->init_result.exit_byte != 0) return;
    seeded_ = chain_->seed(chain_text);
    // The hr stream as stored before segments: its meta names none.
    const std::string meta = chain_->store() + "/accounts/ACME_2Fsql/backups/7/streams/SQLSIM_2Fhr_2Ff-0.meta";
    const std::string text = read_test_file(meta);
    // Dropping the segment_size attribute is what makes the check read this stream as one without
    // segments, so it compares the whole stream with its sha256. The rows for label 7 rely on
    // this.
    chain_->dir.write("old.meta", std::regex_replace(text, std::regex(" segment_size=\"\\d+\""), ""));
    // The rename replaces the meta that seeding wrote. It cannot cross filesystems, so the
    // fixture's dir and its store have to lie on the same one.
    fs::rename(chain_->dir / "old.meta", meta);
  }
  static void TearDownTestSuite() {
    delete chain_;
    chain_ = nullptr;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so no test copies or damages a chain
  // that was not fully seeded.
  void SetUp() override {
    ASSERT_EQ(chain_->init_result.exit_byte, 0) << chain_->init_result.err;
    ASSERT_EQ(seeded_.exit_byte, 0) << seeded_.err;
  }

  // A copy of the chain's store, in a folder of the test's own.
  std::string copy() {
    // The counter gives each copy within a test its own folder: store.0, store.1 and so on. It
    // starts again at 0 in the next test, which has a scratch folder of its own.
    const std::string to = scratch_ / ("store." + std::to_string(copies_++));
    copy_tree(chain_->store(), to);
    return to;
  }
  // The store option goes in front of the subcommand, so callers pass only the subcommand and its
  // operands, as in {"check"}. The vector is taken by value, which leaves the caller's list
  // unchanged by the insert.
  static child_result qkstore(const std::string& store, std::vector<std::string> args) {
    args.insert(args.begin(), "--store=" + store);
    return run_program(QKSTORE_PROGRAM, args, {});
  }
  // On disk the slash of the account name ACME/sql is written _2F, as are the slashes in stream
  // names. Tests that build paths by hand must use the escaped form, while the qkstore commands
  // take the plain name.
  static std::string backup_folder(const std::string& store, int label) {
    return store + "/accounts/ACME_2Fsql/backups/" + std::to_string(label);
  }

  static engine_fixture* chain_;
  static child_result seeded_;
  scratch_folder scratch_;
  int copies_ = 0;
};

engine_fixture* standin_engine_plain_check::chain_ = nullptr;
child_result standin_engine_plain_check::seeded_;

// Each row damages its own copy of the chain, runs the check as a separate program and compares
// the whole output with the expected text. An extra line, a missing dependant or a changed order
// therefore fails the row, and so does a change of wording in the messages.
TEST_F(standin_engine_plain_check, each_damage_names_the_backup_and_the_visible_backups_that_depend_on_it) {
  struct row {
    const char* what;
    std::function<void(const std::string& store)> damage;
    const char* lines;  // "" for a sound store
  };
  const auto garbage = [](const std::string& path) {
    // The path is captured by value because the closure runs long after garbage() has returned.
    // The store is known only then, so the path is given relative to the store's root and appended
    // to it.
    return [path](const std::string& store) {
      // Without O_CREAT the open fails when the file is absent, so a mistyped path fails the row
      // instead of leaving a stray file behind. O_TRUNC drops the old content, which would
      // otherwise follow the eight bytes written.
      const int fd = ::open((store + path).c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0) << path;
      ASSERT_EQ(::write(fd, "garbage\n", 8), 8);
      ::close(fd);
    };
  };
  // The damage is done through qkstore's own corrupt command, one call per offset, with offsets
  // counted in the stream's bytes. With segments of 4194304 bytes, offset 4300000 lies in segment
  // 1 and 8999999, the last byte of the full, in segment 2, which is only 611392 bytes long. That
  // is why the row with those two offsets expects segments 1 and 2 on one line. The name is
  // captured as a bare pointer, so pass a string literal.
  const auto corrupt = [](int label, const char* name, std::vector<uint64_t> offsets) {
    return [=](const std::string& store) {
      for (uint64_t at : offsets) {
        const child_result c = qkstore(store, {"corrupt", std::to_string(label), name, std::to_string(at)});
        ASSERT_EQ(c.exit_byte, 0) << c.err;
      }
    };
  };
  // This is the backups folder relative to the store's root, the form garbage() needs;
  // backup_folder() already includes the store's path.
  const std::string sales = "/accounts/ACME_2Fsql/backups/";
  // The expected dependants follow from how the views name each other. View 2 names partial 1;
  // view 4 names 1 and 3; view 6 names 1, 3 and 5; view 9 names only view 6. Damage to 1 thus
  // reaches 2, 4, 6 and 9, and damage to 5 reaches 6 and 9, but damage to view 4 reaches only
  // itself. When the record of 3 cannot be read, the views above it fail to resolve too and get
  // lines of their own, and the line for 9 names 6, the view its entry points at, not 3.
  const row rows[] = {
      {"a sound store, the hr stream checked whole", [](const std::string&) {}, ""},
      {"view.xml missing", [](const std::string& s) { fs::remove(backup_folder(s, 4) + "/view.xml"); },
       "problem: ACME/sql backup 4: view.xml is missing\n"
       "problem: ACME/sql backup 4 is damaged; visible backups that depend on it: 4 (differential_full)\n"},
      {"account.xml garbage", garbage("/accounts/ACME_2Fsql/account.xml"),
       "problem: account ACME/sql: account.xml is not an XML document\n"
       "problem: account ACME/sql is damaged; visible backups that depend on it: 2 (level0_full), "
       "4 (differential_full), 6 (incremental_full), 8 (level0_full), 9 (incremental_full)\n"},
      {"store.xml garbage", garbage("/store.xml"), "problem: store.xml is not an XML document\n"},
      {"store.xml's next label below a label the store holds",
       [](const std::string& s) {
         // Seeding used labels 1 to 9, so a next_label of 9 would hand out a label already held.
         // The counter must be strictly above the highest label: 9 is refused here, and 10 would
         // be the lowest value accepted.
         ASSERT_TRUE(standin::write_file_atomically(s + "/store.xml",
                                                    "<store format=\"1\" next_label=\"9\" next_journal=\"1\"/>"));
       },
       "problem: store.xml: next_label 9 is not above the store's highest label, 9\n"},
      {"a label held in two accounts",
       [](const std::string& s) {
         // The second account is made consistent in itself, with its own name in account.xml and
         // in the copied backup's record, so that the shared label is the one problem left to
         // report.
         const std::string hr = s + "/accounts/ACME_2Fhr";
         fs::create_directories(hr + "/backups");
         const std::string account = read_test_file(s + "/accounts/ACME_2Fsql/account.xml");
         ASSERT_TRUE(standin::write_file_atomically(
             hr + "/account.xml", std::regex_replace(account, std::regex("ACME/sql"), "ACME/hr")));
         // Backup 9 is a view, and its entries name backup 6 under ACME/sql. They are left as they
         // are and still resolve from the new account, so no view problem joins the expected line.
         copy_tree(backup_folder(s, 9), hr + "/backups/9");
         const std::string record = read_test_file(hr + "/backups/9/backup.xml");
         ASSERT_TRUE(standin::write_file_atomically(
             hr + "/backups/9/backup.xml",
             std::regex_replace(record, std::regex("account=\"ACME/sql\""), "account=\"ACME/hr\"")));
       },
       "problem: label 9 is held by backups of ACME/hr, ACME/sql\n"},
      {"a comment file and a journal garbage",
       [](const std::string& s) {
         // Only backup 2 is listed as depending on itself. The differential and log views take the
         // full's stream from partial 1 directly, not through view 2, so a bad comment file in 2
         // does not touch them.
         ASSERT_TRUE(standin::write_file_atomically(backup_folder(s, 2) + "/comments/sqlmeta.xml", "<sqlmeta"));
         // An empty file counts as no XML document, just like the unclosed tag above. A journal
         // belongs to no backup, so its line comes last and has no line of dependants after it.
         ASSERT_TRUE(standin::write_file_atomically(s + "/journal/000001-merge.xml", ""));
       },
       "problem: ACME/sql backup 2: comments/sqlmeta.xml is not an XML document\n"
       "problem: ACME/sql backup 2 is damaged; visible backups that depend on it: 2 (level0_full)\n"
       "problem: journal/000001-merge.xml is not an XML document\n"},
      {"backup.xml of the differential's partial garbage", garbage(sales + "3/backup.xml"),
       "problem: ACME/sql backup 3: backup.xml is not an XML document\n"
       "problem: ACME/sql backup 3 is damaged; visible backups that depend on it: 4 (differential_full), "
       "6 (incremental_full), 9 (incremental_full)\n"
       "problem: ACME/sql backup 4: view entry ACME/sql/3/SQLSIM/sales/d-1 does not resolve\n"
       "problem: ACME/sql backup 4 is damaged; visible backups that depend on it: 4 (differential_full)\n"
       "problem: ACME/sql backup 6: view entry ACME/sql/3/SQLSIM/sales/d-1 does not resolve\n"
       "problem: ACME/sql backup 6 is damaged; visible backups that depend on it: 6 (incremental_full), "
       "9 (incremental_full)\n"
       "problem: ACME/sql backup 9: view entry ACME/sql/6/SQLSIM/sales/d-1 does not resolve\n"
       "problem: ACME/sql backup 9 is damaged; visible backups that depend on it: 9 (incremental_full)\n"},
      {"two segments of the full damaged", corrupt(1, "SQLSIM/sales/f-0", {4300000, 8999999}),
       "problem: ACME/sql backup 1: stream SQLSIM/sales/f-0: segments 1 at offset 4194304, 2 at offset 8388608 do "
       "not match their digests\n"
       "problem: ACME/sql backup 1 is damaged; visible backups that depend on it: 2 (level0_full), "
       "4 (differential_full), 6 (incremental_full), 9 (incremental_full)\n"},
      {"the full's first byte damaged", corrupt(1, "SQLSIM/sales/f-0", {0}),
       "problem: ACME/sql backup 1: stream SQLSIM/sales/f-0: segment 0 at offset 0 does not match its digest\n"
       "problem: ACME/sql backup 1 is damaged; visible backups that depend on it: 2 (level0_full), "
       "4 (differential_full), 6 (incremental_full), 9 (incremental_full)\n"},
      {"the full's stream cut short",
       [](const std::string& s) {
         // The cut at 6000000 falls inside segment 1, which runs from 4194304 to 8388607. Segment
         // 0 is still whole and matches, and segment 2, which would start beyond the new end of
         // the file, gets no message of its own: a short file is reported once, at the first
         // segment it cuts.
         ASSERT_EQ(truncate((backup_folder(s, 1) + "/streams/SQLSIM_2Fsales_2Ff-0.dat").c_str(), 6000000), 0);
       },
       "problem: ACME/sql backup 1: stream SQLSIM/sales/f-0: segment 1 at offset 4194304 is cut short: the file "
       "holds 6000000 of the stream's 9000000 bytes\n"
       "problem: ACME/sql backup 1 is damaged; visible backups that depend on it: 2 (level0_full), "
       "4 (differential_full), 6 (incremental_full), 9 (incremental_full)\n"},
      {"the log's stream file missing",
       [](const std::string& s) { fs::remove(backup_folder(s, 5) + "/streams/SQLSIM_2Fsales_2Fi-2.dat"); },
       "problem: ACME/sql backup 5: stream SQLSIM/sales/i-2: its data file is missing\n"
       "problem: ACME/sql backup 5 is damaged; visible backups that depend on it: 6 (incremental_full), "
       "9 (incremental_full)\n"},
      {"a stream stored before segments damaged", corrupt(7, "SQLSIM/hr/f-0", {4999}),
       "problem: ACME/sql backup 7: stream SQLSIM/hr/f-0: its bytes do not match its sha256\n"
       "problem: ACME/sql backup 7 is damaged; visible backups that depend on it: 8 (level0_full)\n"},
      {"a segment end of the full's meta garbage",
       [](const std::string& s) {
         const std::string meta = backup_folder(s, 1) + "/streams/SQLSIM_2Fsales_2Ff-0.meta";
         const std::string text = read_test_file(meta);
         std::string changed = text;
         // The first end attribute in the meta is the one recorded after segment 0. The assertion
         // below stops the row if the attribute is not found, before npos is used as an index.
         const size_t end = changed.find("end=\"");
         ASSERT_NE(end, std::string::npos) << text;
         // The offset 5 is the length of the searched text, so this is the first character of the
         // value. Swapping it for 0, or for 1 if it was 0 already, guarantees a change and keeps
         // the meta's length. The data file is left alone: what the row damages is the record, not
         // the bytes.
         changed[end + 5] = changed[end + 5] == '0' ? '1' : '0';
         ASSERT_TRUE(standin::write_file_atomically(meta, changed));
       },
       // Segment 0 no longer leads to the end recorded after it, and segment 1 starts from it.
       "problem: ACME/sql backup 1: stream SQLSIM/sales/f-0: segments 0 at offset 0, 1 at offset 4194304 do not "
       "match their digests\n"
       "problem: ACME/sql backup 1 is damaged; visible backups that depend on it: 2 (level0_full), "
       "4 (differential_full), 6 (incremental_full), 9 (incremental_full)\n"},
  };
  // A fresh copy per row keeps the damages from adding up, so rows can be added, removed or
  // reordered freely.
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    const std::string store = copy();
    // An ASSERT inside a damage function only returns from that function. This wrapper carries the
    // failure out to the test, which would otherwise go on to check a store that was not damaged
    // as planned.
    ASSERT_NO_FATAL_FAILURE(w.damage(store));
    const child_result c = qkstore(store, {"check"});
    if (*w.lines == '\0') {
      EXPECT_EQ(c.exit_byte, 0) << c.err;
      EXPECT_EQ(c.out, "store consistent\n");
    } else {
      // Every kind of damage gives the same exit code, whether it is in store.xml, an account, a
      // backup or a journal; the lines on standard output tell them apart.
      EXPECT_EQ(c.exit_byte, 24) << c.err;
      EXPECT_EQ(c.out, w.lines);
    }
  }
}

// The streams are checked several at once and a stream's segments on several threads: what is
// found is the same with one thread, and each damage is told of the stream it is in.
TEST_F(standin_engine_plain_check, one_thread_or_several_find_the_same) {
  const std::string store = copy();
  // One damage goes into each of three streams: offset 5000000 in segment 1 of the full, the last
  // byte of the 100-byte differential, and the first byte of the hr stream, which is checked
  // whole. Both ways of checking are thus covered in one run.
  for (const auto& [label, name, at] : {std::tuple{1, "SQLSIM/sales/f-0", 5000000}, std::tuple{3, "SQLSIM/sales/d-1", 99},
                                        std::tuple{7, "SQLSIM/hr/f-0", 0}})
    ASSERT_EQ(qkstore(store, {"corrupt", std::to_string(label), name, std::to_string(at)}).exit_byte, 0);
  const local_store s(store);
  // check_store is called directly because the thread count is its second argument; 1 and 4
  // threads read the same damaged copy.
  const store_check_report one = check_store(s, 1), several = check_store(s, 4);
  // The vectors are compared in order, so the report must follow the store's order and not the
  // order in which threads finish.
  EXPECT_EQ(one.problems, several.problems);
  // Three damaged backups give two lines each, the stream's problem and then the visible backups
  // that depend on it, which makes 6. Even indexes therefore hold the stream lines checked below.
  // No view adds a line, because entries still resolve when only stream bytes are wrong. The
  // assertion must stay fatal, since the lines after it index the vector.
  ASSERT_EQ(several.problems.size(), 6u);
  // The report's strings lack the "problem: " prefix seen in the program's output.
  EXPECT_EQ(several.problems[0], "ACME/sql backup 1: stream SQLSIM/sales/f-0: segment 1 at offset 4194304 does not "
                                 "match its digest");
  EXPECT_EQ(several.problems[2], "ACME/sql backup 3: stream SQLSIM/sales/d-1: segment 0 at offset 0 does not match "
                                 "its digest");
  EXPECT_EQ(several.problems[4], "ACME/sql backup 7: stream SQLSIM/hr/f-0: its bytes do not match its sha256");
}

}  // namespace
