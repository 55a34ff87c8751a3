// The cumulative begin run with the engine stand-in: the engine creates the cumulative backup and
// its status brings the creation time the partial backups are marked with; an engine that cannot
// start, a cancelled work order and a status that never comes each fail the begin, and the
// databases then fall back to hidden partial backups.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "capture.h"
#include "ctl/ctl_keys.h"
#include "ctl/ctl_listen.h"
#include "ctl/ctl_state.h"
#include "ctl/ctl_sup.h"
#include "ctl/ctl_table.h"
#include "scratch_folder.h"
#include "sqlplugin/backup/backup_test_support.h"
#include "sqlplugin/sql/engine_stream_test_support.h"

namespace {

class cumulative_backup_threads : public ::testing::Test {
 public:
  void SetUp() override {
    runstage::reset();
    ASSERT_EQ(site.open(folder.path() + "/engine", options), "");
    assist = new backup_test::driver(&site.table, &options, sup_test::work_order(ctl_mtype::snapup));
    d().set_cumulative(true);
    forwarder().driver.store(assist.get());
  }
  void TearDown() override {
    forwarder().driver.store(nullptr);
    assist.clear();
    runstage::reset();
  }
  backup_test::driver& d() { return *static_cast<backup_test::driver*>(assist.get()); }
  backup_test::driver_sup& forwarder() { return site.forwarder(); }
  // The store's backups, one "kind labelnum" line each (qkstore list).
  std::string stored_backups() {
    const std::string out = folder.path() + "/list.txt";
    const std::string command = options.bindir.to_std() + "/qkstore --store=" + site.setup.store + " list > " + out;
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A database's sub-work order after the cumulative update.
  std::string partial_flags() {
    workorder order(sup_test::work_order(ctl_mtype::snapup)->element()->clone(true));
    if (!d().cumulative_backup_wo_update(order)) return "not partial";
    return order.get_section(workorder::section_type::agent_directives)->write_to_string("", false).to_std();
  }

  scratch_folder folder;
  qksql_config_flags options;
  backup_test::engine_driver_site site;
  qksql_assistp assist;
};

TEST_F(cumulative_backup_threads, the_begin_run_creates_the_backup_every_partial_joins) {
  line_capture log;
  d().cumulative_backup_begin();
  EXPECT_TRUE(log.contains("<19454>Cumulative Backup Begin successfully."));
  const int64_t created = d().snapupcreatetime();
  ASSERT_NE(created, 0);
  EXPECT_NE(stored_backups().find("cumulative"), std::string::npos);
  EXPECT_EQ(partial_flags(), "<agent_directives><flag type=\"string\" value=\"partial\" name=\"backupstate\" />"
                             "<flag type=\"string\" value=\"" +
                                 std::to_string(created) + "\" name=\"backuptime\" /></agent_directives>");
  // Once per work order.
  log.clear();
  d().cumulative_backup_begin();
  EXPECT_TRUE(log.contains("Begin procedure will be skipped"));
  EXPECT_EQ(d().snapupcreatetime(), created);
}

TEST_F(cumulative_backup_threads, a_begin_that_fails_leaves_hidden_partials) {
  struct {
    const char* name;
    std::function<void(cumulative_backup_threads&)> arrange;
    const char* message;
  } cases[] = {
      {"the engine cannot start",
       [](cumulative_backup_threads& t) { t.options.bindir = ustring((t.folder.path() + "/nowhere").c_str()); },
       "<14267>Unable to spawn qktar sub-process!"},
      // The engine ends well, but its status with the creation time never reaches the driver.
      {"the creation time never comes",
       [](cumulative_backup_threads& t) {
         t.forwarder().hold_back.store(true);
         t.options.callbackporttimeoutsecs = 1;
       },
       "The cumulative backup's creation time did not arrive."},
      // The engine has started: it is cancelled and not waited for.
      {"the work order is cancelled",
       [](cumulative_backup_threads&) { RunStage::current().set_exit(EXIT_CANCELED, "cancelled", false); },
       "Canceling qktar sub-process ..."},
  };
  const ustring bindir = options.bindir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    line_capture log;
    d().cumulative_backup_begin();
    EXPECT_TRUE(log.contains(c.message));
    EXPECT_TRUE(log.contains("<19455>Cumulative Backup Begin Failed"));
    EXPECT_FALSE(log.contains("<19454>"));
    EXPECT_EQ(d().snapupcreatetime(), 0);
    EXPECT_EQ(partial_flags(), "not partial");
    runstage::reset();
    options.bindir = bindir;
    options.callbackporttimeoutsecs = 6000;
    forwarder().hold_back.store(false);
  }
}

}  // namespace
