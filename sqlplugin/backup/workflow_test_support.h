// What the tests of the shared workflow steps stand on: a driver whose steps and fields they can
// reach, and an install of the engine stand-in (key file, var folder, a store with the account)
// with the control table, local listener and supervisor that the plug-in's shell gives every
// engine run, and the plug-in's options pointing at it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/runstage.h"
#include "capture.h"
#include "scratch_folder.h"
#include "sqlplugin/backup/qksql_workflow_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/sql/engine_stream_test_support.h"
#include "tree_copy.h"
#include "xml/workorder.h"

namespace workflow_test {

// The driver's waits, and the engines' own (they inherit the setting), run 10 times faster than
// the options say, unless another test of the binary chose a scale first. No faster: an engine
// waits for its sub-work order 300 s scaled, which a loaded machine needs seconds of.
inline const bool time_scaled = [] { return setenv("QK_TIME_SCALE", "10", 0) == 0; }();

// An install of the engine stand-in as make_engine_install makes it, under root (a new folder),
// copied from one this process made before: qkstore's run that makes the store costs under the
// sanitizers about what an engine's start does, and every test of the engine suites needs a fresh
// install. The copy has the template's key file, account and password, and folders of its own.
inline std::string copied_engine_install(const std::string& root, const std::string& engine_program,
                                         uint32_t wait_ms, engine_setup& setup) {
  static std::mutex lock;
  static scratch_folder templates;
  static engine_setup made;
  std::lock_guard<std::mutex> hold(lock);
  const std::string from = templates / "install";
  if (made.store.empty()) {
    engine_setup first;
    const std::string error = make_engine_install(from, engine_program, wait_ms, first);
    if (!error.empty()) return error;
    made = first;
  }
  if (made.bindir != engine_program.substr(0, engine_program.rfind('/')))
    return "the installs of one process run one engine program";
  if (::mkdir(root.c_str(), 0700) != 0) return "cannot make " + root;
  try {
    copy_tree(from, root);
  } catch (const std::exception& e) {
    return e.what();
  }
  setup = made;
  setup.vardir = root + "/var";
  setup.sysdir = root + "/etc";
  setup.store = root + "/store";
  setup.wait_ms = wait_ms;
  return "";
}

// A driver of no work type: the shared steps, reachable.
class driver : public qksql_workflow_assist {
 public:
  driver(ctl_table* table, qksql_config_flags* options, ctl_messagep order)
      : qksql_workflow_assist(table, options, std::move(order)) {}
  ~driver() override { join(); }

  using qksql_workflow_assist::browse_man_;
  using qksql_workflow_assist::browse_spawn_;
  using qksql_workflow_assist::command_loop_order;
  using qksql_workflow_assist::create_snapview;
  using qksql_workflow_assist::expanded_targets_count_;
  using qksql_workflow_assist::incremental_after_full_;
  using qksql_workflow_assist::metadata_;
  using qksql_workflow_assist::redirected_restore_;
  using qksql_workflow_assist::set_metadata_container;
  using qksql_workflow_assist::snapview_backup_type;
  using qksql_workflow_assist::snapview_full_;
  using qksql_workflow_assist::snapview_sequence_;
  using qksql_workflow_assist::snapview_workorder;
  using qksql_workflow_assist::validate_backup;
  using qksql_workflow_assist::validation_workorder;
};

inline xml_messagep flag_element(const std::string& name, const std::string& value, const char* type = "string") {
  xml_messagep f(new xml_message(ustring("flag")));
  f->set(ustring("name"), ustring(name.c_str()));
  f->set(ustring("value"), ustring(value.c_str()));
  f->set(ustring("type"), ustring(type));
  return f;
}

// A store's backups: the partial backups 1 (a named instance's database, 300,000 bytes) and 2
// (7,000 bytes), and their view 3, labelled "weekly".
constexpr const char* kTwoPartialsAndAView = R"(<seed>
  <backup ref="p1" account="ACME/sql" kind="partial" hidden="true" ctime="2026-12-01 10:00:00">
    <stream fullname="SQLSIM&amp;#x5c;INST1/sales/f-0" size="300000" fill="1"/>
  </backup>
  <backup ref="p2" account="ACME/sql" kind="partial" hidden="true" ctime="2026-12-01 10:00:00">
    <stream fullname="SQLSIM/hr/f-0" size="7000" fill="2"/>
  </backup>
  <backup ref="v1" account="ACME/sql" kind="view" label="weekly" ctime="2026-12-01 10:05:00">
    <file ref="p1" fullname="SQLSIM&amp;#x5c;INST1/sales/f-0"/>
    <file ref="p2" fullname="SQLSIM/hr/f-0"/>
  </backup>
</seed>
)";

class engine_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(time_scaled);
    const std::string error = copied_engine_install(scratch / "install", QKTAR_PROGRAM, 60000, setup);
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
    // An engine told to stop is ended only if it has not ended by itself 30 s (scaled) later.
    options.aftercanceldelaysecs = 300;
    // Answers wait long: a loaded machine may take seconds to start an engine and serve it.
    options.snapupbrowsetimeoutsecs = 600;  // 60 s scaled
    options.max_parallel = 4;
  }
  void TearDown() override {
    ::unsetenv("QKTAR_FAULTS");
    // A test that cancelled its work order leaves the next one running.
    runstage::reset();
  }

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
    order->set_wid(widtype(ustring(kWidName), 0));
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

  // The name of the work orders' id.
  static constexpr const char* kWidName = "AGT-1734170000123-9f3a";

  // One stream backed up through an engine run as the work order's sub-work order id+1: the
  // engine's wrap-up, as the supervisor hands it to the driver's summaries (empty when it failed).
  ctl_messagep back_up(int32_t id, const std::string& name, const std::string& bytes) {
    engine_stream engine(*site, kWidName, id, name, true);
    if (!engine.started()) {
      ADD_FAILURE() << engine.error();
      return ctl_messagep();
    }
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(engine.pipe(), bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    const std::string failure = engine.finish(true);
    if (!failure.empty()) {
      ADD_FAILURE() << failure;
      return ctl_messagep();
    }
    return site->wrapup(ctl_message::make_key(pidtype("SQL", 3006), widtype(ustring(kWidName), id + 1), ustring()));
  }
  // The bytes of a stream of backup labelnum, read back through a restore engine run.
  std::string read_back(const std::string& name, uint64_t labelnum) {
    engine_stream engine(*site, "restore", 0, name, false, labelnum);
    if (!engine.started()) return "(not started: " + engine.error() + ")";
    std::string data;
    char buf[65536];
    for (ssize_t n; (n = ::read(engine.pipe(), buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
    const std::string failure = engine.finish(true);
    return failure.empty() ? data : "(failed: " + failure + ")";
  }

  scratch_folder scratch;
  engine_setup setup;
  std::unique_ptr<engine_site> site;
  qksql_config_flags options;
  line_capture lines;
};

}  // namespace workflow_test
