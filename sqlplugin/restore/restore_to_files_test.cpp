// The restore to files: the engine's sub-work order as a fixed vector (stream keys, the first
// expanded targets only, the flags in their order), the target folder with and without a session
// ticket, and whole runs of the driver's step against the engine stand-in, whose files must hold
// the stored streams byte for byte.
#include "sqlplugin/restore/restore_to_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "capture.h"
#include "scratch_folder.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/restore/restore_test_support.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/shell/wrapup_test_support.h"
#include "sqlplugin/backup/workflow_test_support.h"

namespace {

using restore_test::entry;

TEST(restore_to_files_order, lists_every_stream_of_the_expanded_targets_then_the_four_flags) {
  upath_sql full = entry("SRV\\INST/sales/f-0");
  full.num_vd_streams = 3;
  upath_sql differential = entry("SRV\\INST/sales/d-1");
  upath_sql marked = entry("SRV/hr/f-0");
  marked.stream_mark = "s";
  marked.num_vd_streams = 2;
  upath_sql unused = entry("SRV/pay/f-0");
  ctl_messagep order = sup_test::work_order(ctl_mtype::restore);
  // The agent's own target list gives way to the streams; its flags stay.
  workorder agent(order->element());
  agent.add_elem(ustring("SRV/sales"));
  agent.add_agent_directive(ustring("labelnum"), ustring("4"), 0, ustring());
  agent.merge_into_message(order->element());

  const ctl_messagep sub =
      restore_to_files::make_order(order, {full, differential, marked, unused}, 3, ustring("E:\\restore\\sql"));
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->getkey().to_std(), "3006-AGT-1734170000123#1");
  EXPECT_EQ(restore_test::order_image(sub),
            "restore pid=SQL pidnum=3006 wid=AGT-1734170000123#1 cid=c0ffee\n"
            "agent_directives: labelnum=4 xmlunentitifyzelpaths=true preservepaths=true target=E:\\restore\\sql "
            "overwrite=always\n"
            "targetlist: SRV&#x5c;INST/sales/f-0.0 SRV&#x5c;INST/sales/f-0.1 SRV&#x5c;INST/sales/f-0.2 "
            "SRV&#x5c;INST/sales/d-1 SRV/hr/f-0.s0 SRV/hr/f-0.s1\n");
  EXPECT_FALSE(restore_to_files::make_order(ctl_messagep(), {full}, 1, ustring("E:\\x")));
}

TEST(restore_to_files_order, target_folder_goes_under_the_start_folder_only_when_relative_and_without_ticket) {
  struct row {
    const char* target;
    const char* ticket;
    const char* start;
    const char* folder;
    bool changed;
  };
  const row rows[] = {
      {"out\\files", "", "/home/qk", "\\home\\qk\\out\\files", true},
      {"out/files", "", "/home/qk", "\\home\\qk\\out\\files", true},
      {"out\\files", "ticket-7", "/home/qk", "out\\files", false},
      {"out\\files", "", "", "out\\files", false},
      {"E:\\restore", "", "/home/qk", "E:\\restore", false},
      {"\\\\nas\\share\\sql", "", "/home/qk", "\\\\nas\\share\\sql", false},
      {"/srv/restore", "", "/home/qk", "\\srv\\restore", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.target + std::string(" ticket '") + r.ticket + "' start '" + r.start + "'");
    bool changed = !r.changed;
    EXPECT_EQ(restore_to_files::target_folder(ustring(r.target), ustring(r.ticket), ustring(r.start), changed).to_std(),
              r.folder);
    EXPECT_EQ(changed, r.changed);
  }
}

// The driver's step, run against the engine stand-in and a store seeded with one backup of two
// databases (three streams and one).
class restore_to_files_threads : public workflow_test::engine_fixture {
 protected:
  void SetUp() override {
    engine_fixture::SetUp();
    if (HasFatalFailure()) return;
    for (int i = 0; i < 3; ++i) streams.push_back(std::string(70000 + 1000 * i, static_cast<char>('a' + i)));
    streams.push_back("the master's only stream");
    for (size_t i = 0; i < streams.size(); ++i) scratch.write("data/" + std::to_string(i), streams[i]);
    ASSERT_EQ(seed(R"(<seed>
  <backup ref="b" account="ACME/sql" kind="partial" ctime="2026-12-01 10:00:00">
    <stream fullname="SRV&amp;#x5c;INST/sales/f-0.0" file="data/0"/>
    <stream fullname="SRV&amp;#x5c;INST/sales/f-0.1" file="data/1"/>
    <stream fullname="SRV&amp;#x5c;INST/sales/f-0.2" file="data/2"/>
    <stream fullname="SRV&amp;#x5c;INST/master/f-0" file="data/3"/>
  </backup>
</seed>
)"),
              "");
    options.start_dir = ustring(scratch.path().c_str());
  }

  // A restore driver for the seeded backup with the given ticket.
  bool run(const ustring& target, const ustring& ticket, std::string labelnum = "1") {
    options.target = target;
    restore_test::restore_driver driver(site->table(), &options, restore_test::restore_order(labelnum));
    driver.ticket(ticket);
    upath_sql sales = entry("SRV\\INST/sales/f-0");
    sales.num_vd_streams = 3;
    driver.expanded(2);
    return driver.redirect_to_file({sales, entry("SRV\\INST/master/f-0"), entry("SRV/pay/f-0")});
  }

  std::vector<std::string> streams;
};

TEST_F(restore_to_files_threads, a_relative_target_without_ticket_lands_under_the_start_folder_byte_for_byte) {
  line_capture lines;
  ASSERT_TRUE(run(ustring("out\\files"), ustring()));
  const std::string root = scratch / "out/files/SRV/INST";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(read_test_file(root + "/sales/f-0." + std::to_string(i) + ".bak"), streams[static_cast<size_t>(i)]);
  EXPECT_EQ(read_test_file(root + "/master/f-0.bak"), streams[3]);
  EXPECT_TRUE(lines.contains("Waiting for qktar to finish"));
  // The message names the folder as the user gave it.
  EXPECT_TRUE(lines.contains("Redirected restore of selected database to files on location out\\files succesfully"));
}

TEST_F(restore_to_files_threads, a_ticket_keeps_the_target_as_given_and_an_absolute_one_is_used_as_it_is) {
  ASSERT_TRUE(run(ustring((scratch / "abs").c_str()), ustring("ticket-7")));
  EXPECT_EQ(read_test_file(scratch / "abs/SRV/INST/master/f-0.bak"), streams[3]);
}

// A database whose name cannot be one folder below the target folder is refused alone, before the
// engine is given the others.
TEST_F(restore_to_files_threads, a_database_name_that_is_no_folder_name_is_refused_alone) {
  for (const char* name : {"sales", "Café]Ünicode", "O'Brien Ltd", "a.b"})
    EXPECT_TRUE(restore_to_files::is_folder_name(ustring(name))) << name;
  for (const char* name : {"", "sa/les", "sa\\les", ".", ".."})
    EXPECT_FALSE(restore_to_files::is_folder_name(ustring(name))) << name;

  options.target = ustring((scratch / "abs").c_str());
  restore_test::restore_driver driver(site->table(), &options, restore_test::restore_order("1"));
  upath_sql sales = entry("SRV\\INST/sales/f-0");
  sales.num_vd_streams = 3;
  const upath_sql slash = entry("SRV\\INST/sa&#x2f;les/f-0");
  ASSERT_EQ(slash.element1().to_std(), "sa/les");
  driver.expanded(4);
  line_capture lines;
  EXPECT_TRUE(
      driver.redirect_to_file({sales, slash, entry("SRV\\INST/&#x2e;&#x2e;/f-0"), entry("SRV\\INST/master/f-0")}));
  EXPECT_TRUE(lines.contains("Database SRV\\INST/sa/les cannot be restored to files: its name is no folder name"))
      << ::testing::PrintToString(lines.lines());
  EXPECT_TRUE(lines.contains("Database SRV\\INST/.. cannot be restored to files"));
  EXPECT_EQ(driver.cancelled_or_aborted_targets_count(), 2u);
  EXPECT_EQ(read_test_file(scratch / "abs/SRV/INST/master/f-0.bak"), streams[3]);
  EXPECT_EQ(read_test_file(scratch / "abs/SRV/INST/sales/f-0.2.bak"), streams[2]);
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(scratch / "abs/SRV/INST/sa", ec));
  EXPECT_FALSE(std::filesystem::exists(scratch / "abs/SRV/sales", ec));
}

TEST_F(restore_to_files_threads, failures_are_reported_once_and_answer_false) {
  {
    line_capture lines;
    EXPECT_FALSE(run(ustring(), ustring()));
    EXPECT_TRUE(lines.contains("Target dir shouldn't be empty."));
    EXPECT_FALSE(lines.contains("Waiting for qktar to finish"));
  }
  {
    // A backup the store does not hold: the engine ends with a failure.
    line_capture lines;
    EXPECT_FALSE(run(ustring("out"), ustring(), "99"));
    EXPECT_TRUE(lines.contains("Unable to successfully process the redirect restore workorder."));
    EXPECT_FALSE(lines.contains("succesfully completed"));
  }
}

TEST_F(restore_to_files_threads, a_cancel_ends_the_engine_before_its_stream_is_restored) {
  // The engine writes 5 KB a second: its first stream would take 14 s, the restore half a minute.
  // The work order is terminated once the engine writes (its part file exists); the control
  // channel then sends nothing more, and the engine must be ended at once rather than after the
  // cancel delay (30 s here), by which time streams would stand restored.
  faults("F slow:5000");
  const std::string out = scratch / "out";
  std::thread canceller([part = out + "/SRV/INST/sales/f-0.0.bak.qktar-part"] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    while (!std::filesystem::exists(part, ec) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RunStage::current().set_exit(EXIT_ABORT, "terminated", false);
  });
  line_capture lines;
  const bool done = run(ustring("out"), ustring());
  canceller.join();
  runstage::reset();
  EXPECT_FALSE(done);
  EXPECT_TRUE(lines.contains("Unable to successfully process the redirect restore workorder."));
  std::error_code ec;
  std::string files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(out, ec))
    if (e.is_regular_file() && e.path().extension() == ".bak") files += e.path().string() + " ";
  EXPECT_EQ(files, "");
}

}  // namespace
