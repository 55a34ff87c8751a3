/*
 * Drives the run stage through RunStage::current() and checks the outcome with the runstage
 * functions: how the stage advances, which exit code survives, what the status questions answer,
 * and how reports from several threads combine. The state belongs to the process and not to the
 * fixture, so it is reset before and after each test, and a test that needs a second fresh start
 * resets it itself.
 */
#include "base/runstage.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/exitcodes.h"

namespace {

class run_stage : public ::testing::Test {
 protected:
  void SetUp() override { runstage::reset(); }
  void TearDown() override { runstage::reset(); }
  RunStage& rs = RunStage::current();
};

TEST_F(run_stage, cancel_winds_up_and_a_failure_makes_final) {
  EXPECT_TRUE(runstage::stage_at_most(RSTAGE_RUNNING));
  EXPECT_TRUE(rs.set_exit(EXIT_SIGTERM, "signal", false));
  EXPECT_EQ(runstage::stage(), RSTAGE_WRAPUP);
  EXPECT_FALSE(runstage::stage_at_most(RSTAGE_RUNNING));
  EXPECT_STREQ(rs.stage_text(runstage::stage()).c_str(), "wrap-up");
  EXPECT_STREQ(rs.image().c_str(), "[excode:EXIT_SIGTERM/536870935]");
  // A failure (severity 2) outranks the recorded cancel (1), and the stage goes on from 1 to 2.
  rs.set_exit(EXIT_ABORT, "terminated", false);
  EXPECT_EQ(runstage::stage(), RSTAGE_FINAL);
  EXPECT_EQ(runstage::exit_code(), EXIT_ABORT);
}

TEST_F(run_stage, the_stage_never_moves_back) {
  rs.finish("done");
  EXPECT_EQ(runstage::stage(), RSTAGE_FINAL);
  rs.set_exit(EXIT_CANCELED, "late cancel", false);
  EXPECT_EQ(runstage::stage(), RSTAGE_FINAL);
  // finish left the exit code at 0, so the cancel outranks it and is recorded, though the stage is
  // already past wrap-up.
  EXPECT_EQ(runstage::exit_code(), EXIT_CANCELED);
  runstage::reset();
  EXPECT_EQ(runstage::stage(), RSTAGE_RUNNING);
  rs.finish(0, "x");
  EXPECT_EQ(runstage::stage(), RSTAGE_FINAL);
}

TEST_F(run_stage, a_recorded_failure_is_not_replaced_by_success_or_cancel) {
  rs.set_exit(EXIT_MISC, "I/O error in filestream", false);
  rs.set_exit(EXIT_OK, "all good", false);
  EXPECT_EQ(runstage::exit_code(), EXIT_MISC);
  rs.set_exit(EXIT_CANCELED, "cancel", false);
  EXPECT_EQ(runstage::exit_code(), EXIT_MISC);
  EXPECT_TRUE(runstage::is_failed());
  rs.set_exit(EXIT_TARGETLIST, "No targets after expansion on secondary!", false);
  EXPECT_EQ(runstage::exit_code(), EXIT_TARGETLIST);  // another failure does
}

TEST_F(run_stage, a_cancelled_run_does_not_report_success) {
  rs.set_cancel_is_failure(true);
  rs.set_exit(EXIT_SIGTERM, "signal", false);
  rs.set_exit(EXIT_OK, "worker done", false);  // a worker that finished its part
  // The success ranks 0 against the cancel's 1 and is dropped, although it has moved the stage to
  // final.
  EXPECT_EQ(runstage::exit_code(), EXIT_SIGTERM);
  EXPECT_TRUE(runstage::is_failed());
  rs.set_exit(EXIT_OK_WITH_ERRORS, "summary", false);
  EXPECT_EQ(runstage::exit_code(), EXIT_SIGTERM);
  rs.set_exit(EXIT_CANCELED, "cancel", false);  // a later cancel is recorded
  EXPECT_EQ(runstage::exit_code(), EXIT_CANCELED);
}

TEST_F(run_stage, status_questions) {
  struct row {
    int32_t code;
    bool cancel, success, clean, failed, error;
  };
  // Only EXIT_OK is clean, because is_clean asks for code 0 and not just for a success. The cancel
  // rows expect failed to be false because reset turns the cancel-is-failure switch off.
  const row rows[] = {
      {EXIT_OK, false, true, true, false, false},
      {EXIT_OK_WITH_OPENFILES, false, true, false, false, false},
      {EXIT_OK_WITH_ERRORS, false, true, false, false, false},
      {EXIT_CANCELED, true, false, false, false, false},
      {EXIT_MCSCANCEL, true, false, false, false, false},
      {EXIT_SIGINT, true, false, false, false, false},
      {EXIT_LIMIT_EXCEEDED, true, false, false, false, false},
      {EXIT_MISC, false, false, false, true, true},
      {EXIT_ABORT, false, false, false, true, true},
  };
  for (const row& r : rows) {
    runstage::reset();
    rs.set_exit(r.code, "", false);
    EXPECT_EQ(runstage::is_cancel_status(), r.cancel) << r.code;
    EXPECT_EQ(runstage::is_success_status(), r.success) << r.code;
    EXPECT_EQ(runstage::is_clean(), r.clean) << r.code;
    EXPECT_EQ(runstage::is_failed(), r.failed) << r.code;
    EXPECT_EQ(runstage::is_error_status(), r.error) << r.code;
  }
  // The last row left a failure, which a cancel could not replace. From a fresh start, the same
  // cancel that did not count as failed in the table does so once the switch is on.
  runstage::reset();
  rs.set_exit(EXIT_CANCELED, "", false);
  rs.set_cancel_is_failure(true);
  EXPECT_TRUE(runstage::is_failed());
}

TEST_F(run_stage, texts) {
  EXPECT_STREQ(rs.stage_text(0).c_str(), "running");
  EXPECT_STREQ(rs.stage_text(2).c_str(), "final");
  EXPECT_STREQ(rs.stage_text(7).c_str(), "other stage (7)");
  EXPECT_STREQ(runstage::stage_name(1).c_str(), "RSTAGE_WRAPUP/1");
  EXPECT_STREQ(runstage::stage_name(7).c_str(), "(unknown stage)/7");
  EXPECT_STREQ(rs.image().c_str(), "[excode:EXIT_OK/0]");
}

TEST_F(run_stage, concurrent_reports_keep_a_failure_and_end_final) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, this] {
      for (int i = 0; i < 1000; ++i) {
        // One report in 8000 is a failure, from thread 3 at i = 500; otherwise odd i reports a
        // success and even i a cancel. Whatever the interleaving, the failure outranks both kinds,
        // so it must be the code left at the end.
        rs.set_exit(t == 3 && i == 500 ? EXIT_MISC : (i % 2 ? EXIT_OK : EXIT_CANCELED), "", false);
        // This thread's own set_exit has returned, so the stage has left running; other threads
        // may have made it final already.
        EXPECT_GE(runstage::stage(), RSTAGE_WRAPUP);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(runstage::exit_code(), EXIT_MISC);
  EXPECT_EQ(runstage::stage(), RSTAGE_FINAL);
}

}  // namespace
