// The validation of a stored backup through the engine stand-in: every stream of every target
// read back, a corrupted stream failing it, an empty target list still run; and the sub-work
// order's entries per stream, its id and key.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "sqlplugin/backup/workflow_test_support.h"
#include "sqlplugin/shell/target_container.h"

namespace {

using namespace workflow_test;

upath_sql target(const std::string& text, int32_t streams = 1) {
  upath_sql t(ustring(text.c_str()), 3, ustring("/"), false);
  t.num_vd_streams = streams;
  return t;
}

class validate_backup_threads : public engine_fixture {
 protected:
  void SetUp() override {
    engine_fixture::SetUp();
    ASSERT_EQ(seed(kTwoPartialsAndAView), "");
  }
  bool validate(const upath_sql_list& targets) {
    auto d = make_driver(work_order(ctl_mtype::validate, "3"));
    target_container list(targets);
    return d->validate_backup(ctl_messagep(new ctl_message(d->workorder_message()->element()->clone(true))), list);
  }
  // The session of the validation's wrap-up.
  xml_messagep session() {
    const widtype wid = subwid(widtype(ustring(kWidName), 0), 1);
    const ctl_messagep wrapup = site->wrapup(ctl_message::make_key(pidtype("SQL", 3006), wid, ustring()));
    const xml_messagep summary = wrapup ? wrapup->get_res_status_wrapup_summary() : xml_messagep();
    return summary ? summary->find_child("session") : xml_messagep();
  }
};

TEST_F(validate_backup_threads, every_stream_of_every_target_is_read_back) {
  EXPECT_TRUE(validate({target("SQLSIM\\INST1/sales/f-0"), target("SQLSIM/hr/f-0")}));
  const xml_messagep s = session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get("type").to_std(), "qktarvalidate");
  EXPECT_EQ(s->get("labelnum").to_std(), "3");
  EXPECT_FALSE(lines.contains("16258"));
}

TEST_F(validate_backup_threads, a_corrupted_stream_fails_the_validation) {
  ASSERT_EQ(run_to_end({setup.bindir + "/qkstore", "--store=" + setup.store, "corrupt", "1",
                        "SQLSIM&#x5c;INST1/sales/f-0", "299999"}),
            0);
  EXPECT_FALSE(validate({target("SQLSIM\\INST1/sales/f-0"), target("SQLSIM/hr/f-0")}));
  // The engine's exit 24 (a stream that does not read back) in the plug-in's form.
  EXPECT_TRUE(lines.contains("<16258>Qktar completed with error code: 536870936"));
}

TEST_F(validate_backup_threads, an_empty_target_list_still_runs_the_engine) {
  EXPECT_TRUE(validate({}));
  ASSERT_TRUE(session());
  EXPECT_EQ(session()->get("type").to_std(), "qktarvalidate");
}

TEST_F(validate_backup_threads, a_cancel_of_the_work_order_ends_the_engine_it_waits_for) {
  faults("E hang-mid-stream:1000");
  auto d = make_driver(work_order(ctl_mtype::validate, "3"));
  target_container list(upath_sql_list{target("SQLSIM\\INST1/sales/f-0")});
  // The cancel comes once the engine reports its work order started, however slowly the
  // machine starts it: a cancel during its greeting ends it another way (it cannot connect).
  std::thread cancel([this, &d] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!lines.contains("recv:<workorder_status ") && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    d->terminate();
  });
  EXPECT_FALSE(d->validate_backup(ctl_messagep(new ctl_message(d->workorder_message()->element()->clone(true))), list));
  cancel.join();
  // Ended at once, not the cancel delay (30 s) later: the terminated run sends it nothing more.
  // Its exit 13: cancelled.
  EXPECT_TRUE(lines.contains("<16258>Qktar completed with error code: 536870925"));
}

TEST_F(validate_backup_threads, the_sub_work_order_lists_each_stream_under_sub_work_order_1) {
  auto d = make_driver(work_order(ctl_mtype::validate, "3"));
  upath_sql three = target("SQLSIM\\INST1/sales/f-0", 3);
  three.stream_mark = "s";
  const ctl_messagep run =
      d->validation_workorder(d->workorder_message(), {three, target("SQLSIM/hr/d-2"), target("SQLSIM/none/f-0", 0)});
  ASSERT_TRUE(run);
  std::string entries;
  for (const xml_messagep& p : run->element()->find_child("targetlist")->children)
    entries += p->get_unescaped("name").to_std() + ";";
  EXPECT_EQ(entries, "SQLSIM\\INST1/sales/f-0.s0;SQLSIM\\INST1/sales/f-0.s1;SQLSIM\\INST1/sales/f-0.s2;SQLSIM/hr/d-2;");
  const std::string wid = std::string(kWidName) + "#1";
  EXPECT_EQ(run->get_wid().image(true).to_std(), wid);
  EXPECT_EQ(run->getkey().to_std(), "3006-" + wid);
  EXPECT_EQ(run->get_type(), ctl_mtype::validate);
  // The work order's own flags, and no flag of the plug-in's.
  EXPECT_EQ(workorder(run->element()).findflag(ustring("labelnum"), 0, 1).to_std(), "3");
  EXPECT_TRUE(run->element()->find_child("agent_directives")->children.empty());
}

}  // namespace
