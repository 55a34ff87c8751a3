// The admin tool as a harness uses it: a program run with arguments, judged by its exit status
// and output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "files.h"
#include "pages.h"
#include "sim_test_support.h"
#include "stream_writer.h"

namespace sim {
namespace {

// Runs the admin tool as a child process and judges it by its exit status and by text in its
// output. The suite makes one sample estate before its first test and shares it, so the
// transactions and clock moves of one test are still there for the next. Tests that need another
// or a damaged estate build it beside the shared one in the same temporary directory. Status 0
// stands for success, 1 for a check that found a problem and 2 for input the tool refuses.
sim_test::run_result tool(const std::string& root, std::vector<std::string> args) {
  std::vector<std::string> argv = {QKSQL_SIM_TOOL};
  // An empty root leaves the option out, which shows what the tool does when no estate is named
  // and lets stream-check run on files alone.
  if (!root.empty()) argv.insert(argv.end(), {"--root", root});
  argv.insert(argv.end(), args.begin(), args.end());
  return sim_test::run(argv);
}

class qksql_sim : public ::testing::Test {
 protected:
  // Both variables are cleared first, or a value from the developer's shell could stand in for the
  // root that one row of the bad input test expects to be unset.
  static void SetUpTestSuite() {
    ::unsetenv("QKSQL_SIM_ROOT");
    ::unsetenv("QKSQL_SIM_HOST");
    dir_ = new sim_test::temp_dir;
    auto r = tool(root(), {"init", "--sample"});
    ASSERT_EQ(0, r.status) << r.out;
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string root() { return *dir_ / "estate"; }
  static sim_test::temp_dir* dir_;
};
sim_test::temp_dir* qksql_sim::dir_ = nullptr;

TEST_F(qksql_sim, init_sample_then_workload_with_a_mark_snapshot_and_verify) {
  auto w = tool(root(), {"workload", "--db", "SQLDEMO/Sales", "--txns", "50", "--mark", "M1"});
  ASSERT_EQ(0, w.status) << w.out;
  EXPECT_NE(std::string::npos, w.out.find("mark_lsn\t"));
  const std::string s1 = *dir_ / "S1";
  auto s = tool(root(), {"snapshot", "--db", "SQLDEMO/Sales", "--out", s1});
  ASSERT_EQ(0, s.status) << s.out;
  auto v = tool(root(), {"verify", "--db", "SQLDEMO/Sales", "--against", s1, "--state", "ONLINE"});
  EXPECT_EQ(0, v.status) << v.out;
  // The whole output is compared, so one extra line beside the ok line fails the test.
  EXPECT_EQ("ok\tSQLDEMO/Sales\n", v.out);

  // Three more transactions move the live database past snapshot S1, so the same verify must now
  // report a difference: status 1, not the 2 of refused input.
  ASSERT_EQ(0, tool(root(), {"workload", "--db", "SQLDEMO/Sales", "--txns", "3"}).status);
  v = tool(root(), {"verify", "--db", "SQLDEMO/Sales", "--against", s1});
  EXPECT_EQ(1, v.status);
  EXPECT_NE(std::string::npos, v.out.find("PROBLEM\tSales: last transaction LSN")) << v.out;

  auto marks = tool(root(), {"show", "--server", "SQLDEMO", "--table", "logmarkhistory"});
  EXPECT_EQ(0, marks.status);
  // No workload here sets this mark, so it has to come with the sample data; M1 is the one set
  // above.
  EXPECT_NE(std::string::npos, marks.out.find("BeforePriceUpdate"));
  EXPECT_NE(std::string::npos, marks.out.find("M1"));
  auto chain = tool(root(), {"chain", "--db", "SQLDEMO/Sales"});
  EXPECT_EQ(0, chain.status) << chain.out;
  auto journal = tool(root(), {"journal", "--since", "1"});
  EXPECT_NE(std::string::npos, journal.out.find("admin\tworkload SQLDEMO/Sales txns=50 mark=M1")) << journal.out;
  auto show = tool(root(), {"show", "--db", "SQLDEMO\\REPORTING/ReportServer"});
  EXPECT_EQ(0, show.status);
  EXPECT_NE(std::string::npos, show.out.find("ReportServer_log"));
}

TEST_F(qksql_sim, env_prints_the_drive_mapping_a_harness_exports) {
  // The host is given in lower case and must come back as SQLDEMO, in the exported name and in the
  // drive path.
  auto r = tool(root(), {"env", "--host", "sqldemo"});
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("export QKSQL_SIM_HOST='SQLDEMO'\n"));
  EXPECT_NE(std::string::npos, r.out.find("export QKSQL_DRIVE_C='"));
  EXPECT_NE(std::string::npos, r.out.find("/hosts/SQLDEMO/drives/C'\n"));
}

TEST_F(qksql_sim, the_clock_moves_on_request) {
  auto before = tool(root(), {"clock"});
  ASSERT_EQ(0, before.status);
  auto after = tool(root(), {"clock", "advance", "3600"});
  ASSERT_EQ(0, after.status) << after.out;
  EXPECT_NE(before.out, after.out);
  EXPECT_EQ(2, tool(root(), {"clock", "set", "2999-01-01 00:00:00"}).status);
  EXPECT_EQ(2, tool(root(), {"clock", "rewind"}).status);
}

TEST_F(qksql_sim, bad_input_is_named_and_fails) {
  // An estate whose Sales file lives on a drive the host does not map, and one that is damaged.
  const std::string other = *dir_ / "unmapped";
  ASSERT_EQ(0, tool(other, {"init", "--sample"}).status);
  const std::string cat = other + "/hosts/SQLDEMO/instances/MSSQLSERVER/catalog.tsv";
  std::string text = read_file(cat);
  // The catalog file holds each backslash of the path doubled and the C++ literal doubles it
  // again, so four here stand for one in the Windows path.
  size_t at =
      text.find("C:\\\\Program Files\\\\Microsoft SQL Server\\\\MSSQL12.MSSQLSERVER\\\\MSSQL\\\\DATA\\\\Sales.mdf");
  // Stops the test when the path is not found, since the next line would otherwise index the text
  // with npos.
  ASSERT_NE(std::string::npos, at);
  text[at] = 'D';
  write_file_atomic(cat, text);
  const std::string broken = *dir_ / "broken";
  ASSERT_EQ(0, tool(broken, {"init"}).status);
  write_file_atomic(broken + "/estate.conf", read_file(broken + "/estate.conf") + "host\n");

  struct row {
    std::string root;
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const row rows[] = {
      {root(), {"workload", "--db", "SQLDEMO/Nope"}, 2, "database 'Nope' does not exist on server SQLDEMO"},
      {root(), {"verify", "--db", "NOHOST/Sales"}, 2, "unknown host 'NOHOST'"},
      {other, {"verify", "--db", "SQLDEMO/Sales"}, 2, "drive D: is not mapped on host SQLDEMO"},
      {broken, {"show"}, 2, "estate.conf: line"},
      {root(), {"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {root(), {"workload", "--db", "SQLDEMO/Sales", "--txn", "3"}, 2, "unknown option --txn for workload"},
      {root(), {"workload"}, 2, "workload needs --db"},
      {root(), {"workload", "--db", "SQLDEMO/Sales", "--txns", "abc"}, 2, "--txns: 'abc' is not a number"},
      {root(), {"workload", "--db", "SQLDEMO/tempdb"}, 2, "workloads do not run on tempdb"},
      {root(), {"verify", "--db", "SQLDEMO/Sales", "--state", "BOGUS"}, 2, "--state 'BOGUS' is not a database state"},
      {"", {"show"}, 2, "QKSQL_SIM_ROOT is not set"},
      {*dir_ / "none", {"show"}, 2, "no estate at"},
      {root(), {"init"}, 2, "an estate already exists"},
      {root(), {"stream-check", *dir_ / "missing.bak"}, 2, "cannot open"},
  };
  for (const auto& r : rows) {
    // Names the failing row in the test output. It reads args[0], so a row needs at least one
    // argument.
    SCOPED_TRACE(r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : ""));
    auto got = tool(r.root, r.args);
    EXPECT_EQ(r.status, got.status) << got.out;
    EXPECT_NE(std::string::npos, got.out.find(r.says)) << got.out;
  }
}

TEST_F(qksql_sim, stream_check_validates_stored_families) {
  media_header h;
  h.set_uuid = new_guid();
  h.database_name = "Sales";
  std::string log;
  // Thirty pages are spread over three families. With 512 bytes ahead of its pages a chunk takes
  // seven of them, as 512 + 7 * 8192 = 57856 fits in 65536 and an eighth would make 66048. Two
  // full chunks give the 14 pages expected of the first family below.
  stream_plan plan = make_plan(h, {{1, 1, 30}}, "", "line\n", 512, 65536, 3);
  std::vector<std::string> files;
  std::vector<uint8_t> buf(65536);
  for (uint32_t f = 0; f < 3; ++f) {
    family_writer w(plan, f);
    std::string bytes = w.header_bytes();
    uint64_t k;
    while (w.next_chunk(&k)) {
      size_t n = w.write_chunk(k, buf.data(), [](uint32_t file, uint32_t first, uint32_t count, uint8_t* out) {
        for (uint32_t i = 0; i < count; ++i) make_data_page(out + 8192ull * i, file, first + i, 1, 1);
      });
      bytes.append(reinterpret_cast<char*>(buf.data()), n);
    }
    // The trailer reuses the chunk buffer. Its length is an argument of append, so the buffer is
    // filled before append reads it.
    bytes.append(reinterpret_cast<char*>(buf.data()), w.write_trailer(buf.data(), 1));
    files.push_back(*dir_ / ("family" + std::to_string(f) + ".bak"));
    write_file_atomic(files.back(), bytes);
  }
  auto ok = tool("", {"stream-check", files[0], files[1], files[2]});
  EXPECT_EQ(0, ok.status) << ok.out;
  EXPECT_NE(std::string::npos, ok.out.find("family 1/3\ttype D\tSales\tchunks 2\tpages 14")) << ok.out;
  EXPECT_NE(std::string::npos, ok.out.find("set\tok"));
  // The middle family is left out, so the set is incomplete although both files given are whole.
  auto missing = tool("", {"stream-check", files[0], files[2]});
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(std::string::npos, missing.out.find("Msg 3132")) << missing.out;
  std::string damaged = read_file(files[1]);
  // Skips the 512 byte media header, the 512 bytes that open the chunk and the whole first page,
  // then flips one bit 100 bytes into the next page.
  damaged[512 + 512 + 8192 + 100] ^= 1;  // inside the second page of the family's first chunk
  write_file_atomic(files[1], damaged);
  auto bad = tool("", {"stream-check", files[0], files[1], files[2]});
  EXPECT_EQ(1, bad.status);
  EXPECT_NE(std::string::npos, bad.out.find("BAD (Msg 3183)")) << bad.out;
}

}  // namespace
}  // namespace sim
