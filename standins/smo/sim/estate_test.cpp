// The estate: the sample, names and paths, databases with workloads, snapshots and checks,
// recovery after a killed writer, and the small stores (clock, msdb, sessions).
#include "estate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "ag.h"
#include "chain.h"
#include "clock.h"
#include "database.h"
#include "files.h"
#include "journal.h"
#include "lsn.h"
#include "msdb.h"
#include "pages.h"
#include "sample.h"
#include "sessions.h"
#include "sim_error.h"
#include "sim_test_support.h"
#include "simtime.h"
#include "verify.h"
#include "workload.h"

namespace sim {
namespace {

// Gives the message of a sim_error as a value, so one comparison covers both failure and success.
// Exceptions outside that type pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const sim_error& e) {
    return e.what();
  }
  return "(no error)";
}

using sim_test::make_database;

// Gives each test an estate of its own with the single host SQLDEMO and no sample content. dir_ is
// declared before e_, so the estate object is destroyed before the folder object. Instances from
// demo() point into *e_ and are valid only while it lives.
class estate_test : public ::testing::Test {
 protected:
  void SetUp() override {
    init_estate({dir_.path(), "", "SQLDEMO"});
    e_ = std::make_unique<estate>(dir_.path());
  }
  instance demo() const { return e_->resolve_server("SQLDEMO"); }
  sim_test::temp_dir dir_;
  std::unique_ptr<estate> e_;
};

TEST(sample_estate, has_the_documented_shape) {
  sim_test::temp_dir dir;
  init_estate({dir.path(), "default", ""});
  estate e(dir.path());
  instance demo = e.resolve_server("SQLDEMO");
  instance reporting = e.resolve_server("SQLDEMO\\REPORTING");
  EXPECT_EQ("12.0.2000.8", demo.conf().version);
  EXPECT_EQ("Standard Edition (64-bit)", reporting.conf().edition);
  auto cat = demo.read_catalog();
  std::vector<std::string> names;
  for (const auto& d : cat->databases) names.push_back(d.name + ":" + d.recovery_model);
  // Comparing the whole list fixes the order of the databases as well as their names and recovery
  // models.
  EXPECT_EQ((std::vector<std::string>{"master:SIMPLE", "tempdb:SIMPLE", "model:FULL", "msdb:SIMPLE", "Sales:FULL",
                                      "HumanResources:SIMPLE", "Inventory:BULK_LOGGED"}),
            names);
  const database_row* sales = cat->find("Sales", false);
  ASSERT_NE(nullptr, sales);
  EXPECT_EQ("SQLDEMO\\Administrator", sales->owner);
  std::vector<std::string> files;
  for (const auto& f : cat->files_of(sales->database_id)) {
    files.push_back(std::to_string(f.file_id) + " " + f.logical_name + " " + f.filegroup + " " +
                    std::to_string(f.size_pages) + " " + f.physical_name);
  }
  const std::string data = "C:\\Program Files\\Microsoft SQL Server\\MSSQL12.MSSQLSERVER\\MSSQL\\DATA\\";
  // Each entry reads file id, logical name, filegroup, size in pages and path. The log file
  // belongs to no filegroup, which is why two spaces follow "Sales_log".
  EXPECT_EQ((std::vector<std::string>{"1 Sales PRIMARY 1024 " + data + "Sales.mdf",
                                      "2 Sales_log  256 " + data + "Sales_log.ldf",
                                      "3 Sales_Archive ARCHIVE 512 " + data + "Sales_Archive.ndf"}),
            files);
  tsv_table marks = msdb(demo).read("logmarkhistory");
  ASSERT_EQ(3u, marks.rows.size());
  EXPECT_EQ("Sales", marks.at(0, "database_name"));
  EXPECT_EQ("BeforePriceUpdate", marks.at(0, "mark_name"));
  std::string registry = read_file(dir.path() + "/hosts/SQLDEMO/registry.tsv");
  // The search runs over the raw file text, in which every backslash of the registry key is
  // doubled; the literal doubles each of them once more for C++.
  EXPECT_NE(std::string::npos,
            registry.find("registry\t64\tSoftware\\\\Classes\\\\Installer\\\\Assemblies\\\\Global\t"
                          "Microsoft.SqlServer.Smo,fileVersion=\"12.0.2000.8\",version=\"12.0.0.0\""));
  EXPECT_NE(std::string::npos, registry.find("registry\t32\tSoftware\\\\Classes\\\\Installer\\\\Assemblies\\\\Global\t"
                                             "Microsoft.SqlServer.Smo,fileVersion=\"11.0.2100.60\""));
  // The text stops after "12" without a closing quote, so any 12.x assembly in the 32-bit view
  // would be caught. The two views must differ, with 12 in the 64-bit one and 11 in the 32-bit
  // one.
  EXPECT_EQ(std::string::npos, registry.find("registry\t32\tSoftware\\\\Classes\\\\Installer\\\\Assemblies\\\\Global\t"
                                             "Microsoft.SqlServer.Smo,fileVersion=\"12"));
  // Every database of both instances, system databases included, must pass verification with no
  // problem reported.
  for (const instance& inst : {demo, reporting}) {
    for (const auto& d : inst.read_catalog()->databases) {
      SCOPED_TRACE(d.name);
      EXPECT_EQ(std::vector<std::string>{}, verify_database(inst, d.name, {}));
    }
  }
  // A second init at the same root must be refused, which keeps an existing estate from being
  // overwritten.
  EXPECT_EQ("an estate already exists at " + dir.path(), error_of([&] { init_estate({dir.path(), "default", ""}); }));
}

TEST(sample_estate, ag_sample_adds_three_replicas_of_orders) {
  sim_test::temp_dir dir;
  init_estate({dir.path(), "ag", ""});
  estate e(dir.path());
  instance n1 = e.resolve_server("SQLNODE1");
  database_row a = n1.find_database("Orders");
  EXPECT_EQ("AGSALES", a.ag_name);
  EXPECT_TRUE(a.ag_joined);
  const std::string mdf = "C:\\Program Files\\Microsoft SQL Server\\MSSQL12.MSSQLSERVER\\MSSQL\\DATA\\Orders.mdf";
  for (const char* secondary : {"SQLNODE2", "SQLNODE3"}) {
    SCOPED_TRACE(secondary);
    database_row b = e.resolve_server(secondary).find_database("Orders");
    // The replicas share the database guid, and their data files are equal byte for byte under
    // each node's own drive mapping.
    EXPECT_EQ(a.database_guid, b.database_guid);
    EXPECT_EQ("AGSALES", b.ag_name);
    EXPECT_TRUE(b.ag_joined);
    EXPECT_EQ("SQLCLU", e.host(secondary).cluster);
    EXPECT_EQ(read_file(e.native_path("SQLNODE1", mdf)), read_file(e.native_path(secondary, mdf)));
  }
  // SQLNODE3 has the highest priority but commits asynchronously.
  const std::optional<ag_conf> group = find_ag(e, "AGSALES");
  // Must be an ASSERT, since the loop below dereferences the optional.
  ASSERT_TRUE(group);
  std::string replicas;
  for (const ag_replica& r : group->replicas)
    replicas += r.server + " " + r.role + " " + r.availability_mode + " " +
                std::to_string(static_cast<int>(r.backup_priority)) + "\n";
  EXPECT_EQ(replicas,
            "SQLNODE1 Primary SynchronousCommit 50\nSQLNODE2 Secondary SynchronousCommit 60\n"
            "SQLNODE3 Secondary AsynchronousCommit 70\n");
  EXPECT_TRUE(exists(dir.path() + "/clusters/SQLCLU.conf"));
  // Work on the primary reaches the secondaries; a secondary itself is not written.
  run_workload(n1, "Orders", {});
  for (const char* secondary : {"SQLNODE2", "SQLNODE3"})
    EXPECT_EQ(read_file(e.native_path("SQLNODE1", mdf)), read_file(e.native_path(secondary, mdf))) << secondary;
  // The refusal has to name the availability group, so that the reader learns why this copy cannot
  // be written.
  EXPECT_NE(std::string::npos, error_of([&] {
                                 run_workload(e.resolve_server("SQLNODE3"), "Orders", {});
                               }).find("availability group AGSALES"));
}

TEST_F(estate_test, windows_paths_map_through_the_drive_table) {
  const std::string c = dir_.path() + "/hosts/SQLDEMO/drives/C";
  struct row {
    const char* path;
    std::string native;  // empty: an error containing `error`
    const char* error;
  };
  // The second row mixes a lower-case letter, forward slashes, a doubled slash and a "." element,
  // and must still give the plain path. In the last row the second character is '\' and not ':',
  // so it fails the drive-letter test before any drive is looked up.
  const row rows[] = {
      {"C:\\Data\\Sales.mdf", c + "/Data/Sales.mdf", nullptr},
      {"c:/Data//./x.ldf", c + "/Data/x.ldf", nullptr},
      {"D:\\Data\\x.mdf", "", "drive D: is not mapped on host SQLDEMO"},
      {"C:\\Data\\..\\..\\x", "", "leaves its drive"},
      {"C:\\Data\\x.mdf:stream", "", "names a stream"},
      {"\\\\server\\share\\x", "", "is not a Windows path with a drive letter"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    if (r.error == nullptr) {
      // The host is given in lower case here and in upper case below, so the table also covers
      // host lookup without regard to case.
      EXPECT_EQ(r.native, e_->native_path("sqldemo", r.path));
    } else {
      EXPECT_NE(std::string::npos, error_of([&] { e_->native_path("SQLDEMO", r.path); }).find(r.error));
    }
  }
}

TEST_F(estate_test, servers_and_databases_resolve_by_their_names) {
  make_database(demo(), "Sales");
  struct row {
    const char* spec;
    const char* error;  // nullptr: resolves
  };
  // The rows fail at different stages: no '/' at all, an unknown host, an unknown instance, the
  // default instance spelled out, and last an unknown database. "sqldemo/SALES" resolves because
  // hosts ignore case and this instance's collation does too.
  const row rows[] = {
      {"SQLDEMO/Sales", nullptr},
      {"sqldemo/SALES", nullptr},
      {"SQLDEMO/Nope", "database 'Nope' does not exist on server SQLDEMO"},
      {"NOHOST/Sales", "unknown host 'NOHOST' (the estate has SQLDEMO)"},
      {"SQLDEMO\\OTHER/Sales", "host SQLDEMO has no SQL Server instance 'OTHER'"},
      {"SQLDEMO\\MSSQLSERVER/Sales", "names no instance"},
      {"SQLDEMO", "is not SERVER/DATABASE"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.spec);
    std::string got = error_of([&] { e_->resolve_database(r.spec); });
    if (r.error == nullptr) {
      EXPECT_EQ("(no error)", got);
    } else {
      EXPECT_NE(std::string::npos, got.find(r.error)) << got;
    }
  }
}

TEST_F(estate_test, names_that_need_escaping_make_safe_files) {
  // A quote, a closing bracket with non-ASCII letters, and a slash. For "a/b" the spec is
  // "SQLDEMO/a/b", which splits at the first slash and leaves the database name whole.
  for (const std::string name : {"O'Brien Ltd", "Café]Ünicode", "a/b"}) {
    SCOPED_TRACE(name);
    make_database(demo(), name);
    auto [inst, row] = e_->resolve_database("SQLDEMO/" + name);
    EXPECT_EQ(name, row.name);
    run_workload(inst, name, {});
    EXPECT_EQ(std::vector<std::string>{}, verify_database(inst, name, {}));
  }
  // The row is copied into f, as the catalog and the list it comes from are temporaries that end
  // with this statement.
  const file_row f = demo().read_catalog()->files_of(demo().find_database("a/b").database_id)[0];
  // Only the file name has its slash replaced; the catalog keeps the database name as "a/b".
  EXPECT_EQ("a_b.mdf", f.physical_name.substr(f.physical_name.rfind('\\') + 1));
  EXPECT_NE(std::string::npos, error_of([&] { make_database(demo(), "O'Brien Ltd"); }).find("already exists"));
  // The same name in other letter case counts as a duplicate too.
  EXPECT_NE(std::string::npos, error_of([&] { make_database(demo(), "o'brien ltd"); }).find("already exists"));
}

TEST_F(estate_test, a_workload_with_a_mark_then_snapshot_and_verify) {
  make_database(demo(), "Sales");
  workload_options o;
  o.txns = 20;
  o.mark = "M1";
  o.description = "before the price update";
  workload_result w = run_workload(demo(), "Sales", o);
  // The mark belongs to the first transaction of the run, so its LSN is the first LSN and, below,
  // its time is the first time.
  EXPECT_EQ(w.first_lsn, w.mark_lsn);
  EXPECT_LT(w.first_time, w.last_time);
  tsv_table marks = msdb(demo()).read("logmarkhistory");
  ASSERT_EQ(1u, marks.rows.size());
  EXPECT_EQ(std::to_string(w.mark_lsn), marks.at(0, "lsn"));
  EXPECT_EQ(ticks_text(w.first_time), marks.at(0, "mark_time"));
  EXPECT_EQ("SQLDEMO\\Administrator", marks.at(0, "user_name"));

  snapshot_info s = take_snapshot(demo(), "Sales", dir_ / "S1");
  EXPECT_EQ(w.last_lsn, s.end_lsn);
  // The snapshot takes a later time than the last transaction, so a point in time between the two
  // can be told apart from both.
  EXPECT_GT(s.time, w.last_time);
  verify_options against;
  against.against = dir_ / "S1";
  against.state = "ONLINE";
  EXPECT_EQ(std::vector<std::string>{}, verify_database(demo(), "Sales", against));

  // Moves the database past the snapshot, so the comparison that has just passed must now fail.
  run_workload(demo(), "Sales", {});
  auto problems = verify_database(demo(), "Sales", against);
  // An ASSERT because three entries are indexed next. Their order is part of the check: last LSN,
  // transaction digest, then the first differing page.
  ASSERT_GE(problems.size(), 3u);
  EXPECT_NE(std::string::npos, problems[0].find("last transaction LSN"));
  EXPECT_NE(std::string::npos, problems[1].find("TXN digest differs"));
  EXPECT_NE(std::string::npos, problems[2].find("differs from the snapshot at page"));
  // Without a snapshot to compare with, the database is still consistent in itself.
  EXPECT_EQ(std::vector<std::string>{}, verify_database(demo(), "Sales", {}));
  // With the snapshot comparison off, the wrong state is the only problem left, so the list can be
  // compared whole.
  against.against.clear();
  against.state = "RESTORING";
  EXPECT_EQ(std::vector<std::string>{"Sales: state is ONLINE, expected RESTORING"},
            verify_database(demo(), "Sales", against));
}

TEST_F(estate_test, verify_finds_damaged_and_stale_pages) {
  database_row row = make_database(demo(), "Sales");
  run_workload(demo(), "Sales", {});
  const file_row f = demo().read_catalog()->files_of(row.database_id)[0];
  const std::string path = e_->native_path("SQLDEMO", f.physical_name);
  fd_holder fd = open_file(path, O_RDWR);
  uint8_t page[kPageSize];
  // Reads page 5, which starts at byte 5 * kPageSize of the file. The intact page is kept in page,
  // and all damage is done to a copy.
  pread_all(fd.get(), page, kPageSize, 5 * kPageSize, path);
  page_facts facts;
  // Besides proving the page intact, this fills facts with the LSN and seed that the second half
  // of the test builds on.
  ASSERT_EQ("", check_data_page(page, &facts, false));
  uint8_t damaged[kPageSize];
  std::memcpy(damaged, page, kPageSize);
  // Flips one bit in the middle of the page, which only the checksum can reveal.
  damaged[4000] ^= 0x20;
  pwrite_all(fd.get(), damaged, kPageSize, 5 * kPageSize, path);
  EXPECT_EQ(std::vector<std::string>{"Sales: file 1 (Sales) page 5: page checksum differs"},
            verify_database(demo(), "Sales", {}));
  // A sound page with an older seed: only the log replay can tell.
  make_data_page(damaged, 1, 5, facts.lsn, facts.seed + 2);
  // This page was built whole with the right LSN and a seed 2 higher, so its own checksum holds.
  // Verification has to compare it with what the log says the page should contain.
  pwrite_all(fd.get(), damaged, kPageSize, 5 * kPageSize, path);
  auto problems = verify_database(demo(), "Sales", {});
  ASSERT_EQ(1u, problems.size());
  EXPECT_NE(std::string::npos, problems[0].find("page 5 holds LSN"));
}

TEST_F(estate_test, a_killed_writer_is_redone_by_the_next_open) {
  database_row row = make_database(demo(), "Sales");
  run_workload(demo(), "Sales", {});
  // Declared outside the block because the checks after recovery need it, while the block's end
  // must close the exclusive database before anything else opens it.
  uint64_t lsn;
  {
    // What a writer killed after its log write leaves: a TXN in the log that no page and no state
    // has seen, then half of the next record.
    database db(demo(), row, database::access::exclusive);
    txn_body t;
    // The id and the LSN below are taken from the current state, so the record continues the log
    // exactly where the next real transaction would.
    t.txn_id = db.state().next_txn_id;
    t.mark = "Crash";
    // Each write is file, page and seed. The first one, page 3 of file 1 with seed 12345, is read
    // back after recovery.
    t.writes = {{1, 3, 12345}, {3, 2, 999}};
    log_record r;
    r.type = record_type::txn;
    r.lsn = lsn = lsn_at(db.state().start_vlf, db.state().next_offset);
    r.ticks = sim_clock(*e_).next();
    r.payload = encode_txn(t);
    std::string bytes = r.encode();
    // One whole record is followed by the first 20 bytes of the same record, standing for a second
    // write that was cut off. Going through the log directly leaves pages and state untouched.
    db.log().write_at(db.state().log_end, bytes + bytes.substr(0, 20));
  }
  // This is the next open, so it does the recovery; the shared open below then finds the work
  // done.
  EXPECT_EQ(std::vector<std::string>{}, verify_database(demo(), "Sales", {}));
  database db(demo(), row, database::access::shared);
  EXPECT_EQ(lsn, db.state().last_txn_lsn);
  uint8_t page[kPageSize];
  // Reads one page, page 3 of file 1, which must now carry the LSN and seed of the redone
  // transaction.
  db.read_pages(1, 3, 1, page);
  page_facts f;
  ASSERT_EQ("", check_data_page(page, &f, true));
  EXPECT_EQ(lsn, f.lsn);
  EXPECT_EQ(12345u, f.seed);
  // The torn 20 bytes are gone, so the file ends exactly where the state says the log ends.
  EXPECT_EQ(db.state().log_end, db.log().size());
  tsv_table marks = msdb(demo()).read("logmarkhistory");
  // Redo also has to enter the transaction's mark in msdb, and only once, although the database
  // has been opened twice by now.
  ASSERT_EQ(1u, marks.rows.size());
  EXPECT_EQ("Crash", marks.at(0, "mark_name"));
  auto lines = journal_read(dir_.path(), 0);
  ASSERT_FALSE(lines.empty());
  // One whole record redone and the 20 bytes of the partial one cut, matching what write_at put
  // there.
  EXPECT_EQ("SQLDEMO/Sales: redid 1 records, cut 20 bytes", lines.back().text);
}

TEST_F(estate_test, simple_recovery_keeps_the_log_short) {
  database_row row = make_database(demo(), "Scratch", "SIMPLE");
  // Each default run adds 10 transactions, which gives the 200 checked at the end. That count has
  // to survive even though the log behind it is dropped.
  for (int i = 0; i < 20; ++i) run_workload(demo(), "Scratch", {});
  database db(demo(), row, database::access::shared);
  EXPECT_EQ(db.state().checkpoint_lsn, db.state().active_lsn);
  // Under simple recovery the log holds only what follows the checkpoint, so after 20 runs it must
  // still be within 16 KiB of its header.
  EXPECT_LT(db.log().size(), kLogHeaderSize + 16 * 1024);
  EXPECT_EQ(db.state().log_end, db.log().size());
  EXPECT_EQ(200u, db.state().txn_count);
}

TEST_F(estate_test, the_clock_only_moves_forward_and_stays_in_the_past) {
  sim_clock clock(*e_);
  int64_t a = clock.next(), b = clock.next();
  // One step of this estate's clock is one second.
  EXPECT_EQ(kTicksPerSecond, b - a);
  int64_t later = b + 3600 * kTicksPerSecond;
  clock.set(later);
  // set() names the next time to be issued, so next() returns exactly that value and not one step
  // after it.
  EXPECT_EQ(later, clock.next());
  EXPECT_NE(std::string::npos, error_of([&] { clock.set(b); }).find("is not after the last issued time"));
  EXPECT_NE(std::string::npos,
            error_of([&] { clock.set(real_now_ticks() + kTicksPerSecond); }).find("not in the past"));
  clock.advance(60 * kTicksPerSecond);
  // The last issued time was later, so the next would have been later + 1 second; advancing by 60
  // makes it later + 61.
  EXPECT_EQ(later + 61 * kTicksPerSecond, clock.next());
  EXPECT_NE(std::string::npos,
            error_of([&] { clock.advance(30ll * 86400 * kTicksPerSecond); }).find("not in the past"));
}

TEST_F(estate_test, a_torn_msdb_row_is_cut_by_the_next_writer) {
  msdb m(demo());
  // The store picks the id and passes it in, so a row cannot be built before append is called.
  auto row = [](uint64_t id) {
    return std::vector<std::string>{
        std::to_string(id), "2026-01-01 00:00:00", "Sales", "u", "1", "D", "0", "1", kNull, "", "0"};
  };
  m.append("restorehistory", row);
  const std::string path = demo().dir() + "/msdb/restorehistory.tsv";
  {
    fd_holder fd = open_file(path, O_WRONLY | O_APPEND);
    // Exactly 19 bytes: 14 for the table name, then a tab, "2", a tab and "20". There is no
    // newline, as if the writer had stopped inside its second row.
    pwrite_all(fd.get(), "restorehistory\t2\t20", 19, read_file(path).size(), path);
  }
  // A reader skips the unfinished last row and does not fail on it.
  EXPECT_EQ(1u, m.read("restorehistory").rows.size());
  m.append("restorehistory", row);
  tsv_table t = m.read("restorehistory");
  ASSERT_EQ(2u, t.rows.size());
  // The torn row never counted, so its id 2 is given out again.
  EXPECT_EQ("2", t.at(1, "restore_history_id"));
  EXPECT_EQ(kNull, t.at(1, "stop_at"));
  // Had the torn bytes stayed, the new row would have been glued to them; a final newline and two
  // readable rows show they were cut first.
  EXPECT_EQ('\n', read_file(path).back());
  EXPECT_THROW(m.read("sysjobs"), sim_error);
}

TEST_F(estate_test, sessions_of_ended_processes_do_not_count) {
  std::string id = session_open(demo(), "SQLDEMO\\Administrator", "qksql");
  pid_t child = ::fork();
  // The child opens a session and leaves through _exit, which runs no destructors and no exit
  // handlers. Its session is therefore never closed, and the test folder and gtest's results stay
  // the parent's business.
  if (child == 0) {
    session_open(demo(), "sa", "child");
    ::_exit(0);
  }
  // Waiting also reaps the child. Until then its process id would still exist, and the session
  // could pass for a live one.
  int status = 0;
  ::waitpid(child, &status, 0);
  auto live = sessions_live(demo());
  ASSERT_EQ(1u, live.size());
  EXPECT_EQ(id, live[0].id);
  session_close(demo(), id);
  EXPECT_TRUE(sessions_live(demo()).empty());
}

TEST_F(estate_test, chain_check_finds_breaks) {
  struct backup {
    const char* type;
    const char* copy_only;
    uint64_t first, last, checkpoint, diff_base;
    const char* begins;
  };
  struct row {
    const char* name;
    std::vector<backup> sets;
    // An empty list means the chain must be reported as sound.
    std::vector<std::string> breaks;  // substrings, one per break
  };
  // In the sound chain each log starts where the last one ended: 100 to 400, then 400 to 600. The
  // copy-only log from 600 to 700 does not move the chain on, so the next log starts at 600 again.
  // The differential's base 200 is the full backup's checkpoint; 199, or a copy-only full, breaks
  // that link.
  const row rows[] = {
      {"sound",
       {{"D", "0", 100, 300, 200, 0, "0"},
        {"L", "0", 100, 400, 0, 0, "1"},
        {"I", "0", 400, 500, 450, 200, "0"},
        {"L", "0", 400, 600, 0, 0, "0"},
        {"L", "1", 600, 700, 0, 0, "0"},
        {"L", "0", 600, 800, 0, 0, "0"}},
       {}},
      {"gap",
       {{"D", "0", 100, 300, 200, 0, "0"}, {"L", "0", 100, 400, 0, 0, "1"}, {"L", "0", 500, 600, 0, 0, "0"}},
       {"starts at 500 but the previous log ended at 400"}},
      {"wrong differential base",
       {{"D", "0", 100, 300, 200, 0, "0"}, {"I", "0", 400, 500, 450, 199, "0"}},
       {"differential base 199 is no full's checkpoint"}},
      {"copy-only full is no base",
       {{"D", "1", 100, 300, 200, 0, "0"}, {"I", "0", 400, 500, 450, 200, "0"}},
       {"differential base 200"}},
      {"chain start flag on a continuing log",
       {{"D", "0", 100, 300, 200, 0, "0"}, {"L", "0", 100, 400, 0, 0, "1"}, {"L", "0", 400, 500, 0, 0, "1"}},
       {"begins_log_chain"}},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // All cases write to the same msdb, so each gets a database name of its own (db0, db1 and so
    // on) to keep its backup sets apart.
    const std::string db = "db" + std::to_string(n++);
    for (const auto& b : r.sets) {
      // The values are given by position and must follow the column order of backupset.
      msdb(demo()).append("backupset", [&](uint64_t id) {
        return std::vector<std::string>{std::to_string(id),
                                        std::to_string(id),
                                        db,
                                        "SQLDEMO",
                                        "SQLDEMO",
                                        b.type,
                                        b.copy_only,
                                        std::to_string(b.first),
                                        std::to_string(b.last),
                                        std::to_string(b.checkpoint),
                                        kNull,
                                        b.diff_base ? std::to_string(b.diff_base) : kNull,
                                        kNull,
                                        b.begins,
                                        "2026-01-01 00:00:00",
                                        "2026-01-01 00:00:01",
                                        "1",
                                        "FULL",
                                        "g",
                                        "g",
                                        "fork",
                                        "u",
                                        ""};
      });
    }
    chain_report report = check_chain(demo(), db);
    EXPECT_EQ(r.sets.size(), report.lines.size());
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(r.breaks.size(), report.breaks.size()) << (report.breaks.empty() ? "" : report.breaks[0]);
    for (size_t i = 0; i < r.breaks.size(); ++i) EXPECT_NE(std::string::npos, report.breaks[i].find(r.breaks[i]));
  }
}

TEST_F(estate_test, malformed_files_are_named_with_their_fault) {
  const std::string conf = dir_.path() + "/estate.conf";
  std::string good = read_file(conf);
  std::string bad = good;
  // The match starts at the newline: one byte for it, six for "estate" and one for the tab, so the
  // version digit is at offset 8.
  bad.replace(bad.find("\nestate\t1\t") + 8, 1, "7");
  write_file_atomic(conf, bad);
  EXPECT_EQ(conf + ": estate version 7 is not supported", error_of([&] { estate e(dir_.path()); }));
  // Every row begins with its table's name, so a drive row can simply be added at the end of the
  // file.
  write_file_atomic(conf, good + "drive\tSQLDEMO\t1\tx\n");
  EXPECT_EQ(conf + ": drive letter '1' is not a letter", error_of([&] { estate e(dir_.path()); }));
  write_file_atomic(conf, good);
  std::filesystem::remove(conf);
  EXPECT_EQ("no estate at " + dir_.path() + " (" + conf + " is missing)", error_of([&] { estate e(dir_.path()); }));
  write_file_atomic(conf, good);

  // The fixture's estate object read its configuration in SetUp, so demo() works whatever has been
  // done to estate.conf since.
  const std::string catalog = demo().dir() + "/catalog.tsv";
  std::string text = read_file(catalog);
  size_t at = text.find("\tSIMPLE\t");
  text.replace(at, 8, "\tSIMPLER\t");
  // The changed text no longer equals any cached copy, so the next read has to parse it and meets
  // the bad value.
  write_file_atomic(catalog, text);
  EXPECT_EQ(catalog + ": database row 1: recovery_model 'SIMPLER' is not FULL, SIMPLE or BULK_LOGGED",
            error_of([&] { demo().read_catalog(); }));
}

// A whole-file write goes through a temporary file nobody can foresee: links planted at the names
// a pid and a counter would give are never written through.
TEST_F(estate_test, atomic_writes_never_follow_a_planted_link) {
  const std::string target = dir_.path() + "/doc.tsv";
  const std::string victim = dir_.path() + "/victim";
  write_file_atomic(victim, "keep");
  for (int i = 0; i < 64; ++i) {
    // These are the names a scheme of target, process id and counter would choose; each is a link
    // to victim, so a write through one of them would change its content.
    const std::string planted = target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(i);
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
  }
  write_file_atomic(target, "new text", 0640);
  EXPECT_EQ(read_file(target), "new text");
  EXPECT_EQ(read_file(victim), "keep");
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and report a regular file either
  // way.
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  int leftovers = 0;
  // The planted links have ".tmp." in their names too, so links are left out and only real
  // temporary files count.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    leftovers += !entry.is_symlink() && entry.path().string().find(".tmp.") != std::string::npos;
  EXPECT_EQ(leftovers, 0);
}

// A write the file system has no room for is a full disk, named with its file and the bytes it
// needed: a statement reports it as the server reports a full disk.
TEST_F(estate_test, a_write_with_no_room_left_is_a_full_disk) {
  // On Linux /dev/full refuses every write with "no space left", which gives a full disk without
  // filling one.
  fd_holder fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  const char page[4096] = {};
  try {
    // The data goes to the descriptor; the path given here only labels the error, so it need not
    // exist.
    pwrite_all(fd.get(), page, sizeof page, 0, "C:\\DATA\\x.mdf");
    ADD_FAILURE() << "the write went through";
  } catch (const disk_full& full) {
    EXPECT_EQ(full.file, "C:\\DATA\\x.mdf");
    // The size reported is that of the whole request, 4096 bytes.
    EXPECT_EQ(full.needed, sizeof page);
    EXPECT_STREQ(full.what(), "cannot write C:\\DATA\\x.mdf: No space left on device");
  }
}

TEST_F(estate_test, the_catalog_is_read_once_per_generation) {
  auto a = demo().read_catalog();
  auto b = demo().read_catalog();
  // Each demo() call makes a new instance object, so equal pointers show that the cache belongs to
  // the process and not to the instance.
  EXPECT_EQ(a.get(), b.get());
  make_database(demo(), "New");
  auto c = demo().read_catalog();
  // a is still held, so its memory cannot have been reused, and a different address really means a
  // different catalog.
  EXPECT_NE(a.get(), c.get());
  // Creating a database must change the catalog in exactly one update, and the older catalog in a
  // keeps its own generation.
  EXPECT_EQ(a->generation + 1, c->generation);
  EXPECT_NE(nullptr, c->find("new", false));
}

}  // namespace
}  // namespace sim
