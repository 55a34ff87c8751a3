// What the tests of the shared workflow steps stand on: a driver whose steps and fields they can
// reach, and an install of the engine stand-in (key file, var folder, a store with the account)
// with the control table, local listener and supervisor that the plug-in's shell gives every
// engine run, and the plug-in's options pointing at it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "scratch_folder.h"
#include "sqlplugin/backup/qksql_workflow_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/sql/engine_stream_test_support.h"
#include "xml/workorder.h"

namespace workflow_test {

// The engines' waits and the driver's answer waits run 100 times faster than the options say,
// unless another test of the binary chose a scale first.
inline const bool time_scaled = [] { return setenv("QK_TIME_SCALE", "100", 0) == 0; }();

// A driver of no work type: the shared steps, reachable.
class driver : public qksql_workflow_assist {
 public:
  driver(ctl_table* table, qksql_config_flags* options, ctl_messagep order)
      : qksql_workflow_assist(table, options, std::move(order)) {}
  ~driver() override { join(); }

  using qksql_workflow_assist::browse_man_;
  using qksql_workflow_assist::browse_spawn_;
  using qksql_workflow_assist::command_loop_order;
};

inline xml_messagep flag_element(const std::string& name, const std::string& value, const char* type = "string") {
  xml_messagep f(new xml_message(ustring("flag")));
  f->set(ustring("name"), ustring(name.c_str()));
  f->set(ustring("value"), ustring(value.c_str()));
  f->set(ustring("type"), ustring(type));
  return f;
}

class engine_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(time_scaled);
    const std::string error = make_engine_install(scratch / "install", QKTAR_PROGRAM, 60000, setup);
    ASSERT_EQ(error, "");
    setup.start_wait_secs = kTestEngineStartWaitSecs;
    site = std::make_unique<engine_site>(setup);
    ASSERT_TRUE(site->ready()) << site->error();
    options.bindir = ustring(setup.bindir.c_str());
    options.vardir = ustring(setup.vardir.c_str());
    options.sysdir = ustring(setup.sysdir.c_str());
    options.account = ustring(setup.account.c_str());
    options.id = ustring(setup.id.c_str());
    options.password = ustring(setup.password.c_str());
    options.encrypt = "tls";
    options.encrypt_strength = "high";
    options.callbackporttimeoutsecs = 10;
    options.subprocesstimeoutsecs = kTestEngineStartWaitSecs;
    options.aftercanceldelaysecs = 100;  // 1 s scaled
    options.snapupbrowsetimeoutsecs = 300;
    options.max_parallel = 4;
  }
  void TearDown() override { ::unsetenv("QKTAR_FAULTS"); }

  // Puts backups into the store from a seed document (qkstore seed); empty on success.
  std::string seed(const std::string& text) const {
    const std::string file = scratch.write("seed.xml", text);
    const int rc = run_to_end({setup.bindir + "/qkstore", "--store=" + setup.store, "seed", file});
    return rc == 0 ? "" : "qkstore seed ended with " + std::to_string(rc);
  }
  // The engines started from now on follow the fault rules.
  void faults(const std::string& rules) const {
    ::setenv("QKTAR_FAULTS", scratch.write("faults.plan", rules + "\n").c_str(), 1);
  }

  // A work order of the type with the plug-in's ids, the account's flags in directives (the browse
  // engine reads them there) and the label number of the backup it is about.
  ctl_messagep work_order(int32_t type, const std::string& labelnum) const {
    ctl_messagep order(new ctl_message(type));
    order->set_pid(pidtype("SQL", 3006));
    order->set_wid(widtype(ustring("AGT-1734170000123-9f3a"), 0));
    order->setkey(order->getkey());
    xml_messagep directives(new xml_message(ustring("directives")));
    directives->add_child(flag_element("account", setup.account));
    directives->add_child(flag_element("id", setup.id));
    directives->add_child(flag_element("password", setup.password, "password"));
    if (!labelnum.empty()) directives->add_child(flag_element("labelnum", labelnum));
    order->add_child(directives);
    order->add_child(xml_messagep(new xml_message(ustring("agent_directives"))));
    xml_messagep targets(new xml_message(ustring("targetlist")));
    xml_messagep path(new xml_message(ustring("path")));
    path->set(ustring("name"), ustring("SQLSIM/hr"));
    targets->add_child(path);
    order->add_child(targets);
    return order;
  }

  std::unique_ptr<driver> make_driver(const ctl_messagep& order) {
    return std::make_unique<driver>(site->table(), &options, order);
  }

  scratch_folder scratch;
  engine_setup setup;
  std::unique_ptr<engine_site> site;
  qksql_config_flags options;
  line_capture lines;
};

}  // namespace workflow_test
