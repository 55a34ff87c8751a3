// The work-order driver's walk, with a workflow stand-in in place of the backup and restore
// drivers and the task machinery's stand-in database tasks: a whole work order to ctl_assist_exit,
// the order a backup hands out its targets in (with the incremental pass of a full backup), an
// empty expansion, a restore that cannot be prepared, a cancel before the next target and one
// during the scheduler's run, the one exit, and the final summary a secondary replica sends.
#include "sqlplugin/shell/qksql_assist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "capture.h"
#include "ctl/ctl_sup.h"
#include "ctl/ctl_table.h"
#include "scratch_folder.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/shell/wrapup_test_support.h"
#include "sqlplugin/sql/sql_test_support.h"
#include "sqlplugin/tasks/target_marks.h"
#include "sqlplugin/tasks/tasks_test_support.h"
#include "xml/workorder.h"

namespace assist_test {

using tasks_test::sql_target;

// A supervisor whose thread never runs: the driver's ctl_assist_exit stays in its receive queue.
class idle_sup : public ctl_sup {
 public:
  using ctl_sup::ctl_sup;
  ~idle_sup() override { join(); }
  void body() override {}
};

// The backup and restore steps of a driver, as plain as they can be: the expansion answers the
// planned targets; the builders note each target, put its text in the sub-work order and give one
// only to the targets the plan does not refuse.
class workflow_standin : public qksql_assist {
 public:
  using qksql_assist::qksql_assist;
  ~workflow_standin() override { join(); }

  std::vector<std::string> targets;    // the expansion
  std::vector<std::string> refused;    // the builders give these no sub-work order
  std::string two_streams;             // the builder gives this target two streams
  int32_t terminate_before = 0;        // terminate at this target's run-before-instance hook
  bool prepared = true;                // restore_processing's answer
  std::vector<std::string> built;      // the targets the builder saw, in order
  std::vector<std::string> servers;    // the server each of them is backed up or restored on
  std::vector<bool> incremental_pass;  // their incremental-pass marks
  std::vector<std::string> at_end_for_each;
  int32_t at_end = 0;
  int32_t snapviews = 0;
  std::string validated;     // the work order the validation was given
  bool own_scripts = false;  // the driver's own hooks run the scripts the options name

  qksql_task_schedulerp held() const { return scheduler(); }

 protected:
  upath_sql_list expand_targets(const ctl_messagep&) override {
    upath_sql_list out;
    for (const std::string& t : targets) out.push_back(sql_target(t));
    return out;
  }
  bool restore_processing(target_container&) override { return prepared; }
  bool create_snapup_wo(workorder&, ctl_messagep& message, upath_sql& target, upath_sql_list&, stringlist&, stringlist&,
                        stringlist&, int32_t) override {
    return build(message, target);
  }
  bool create_restore_wo(workorder&, ctl_messagep& message, upath_sql& target, bool, const ustring&) override {
    return build(message, target);
  }
  void create_snapview(bool, stringlist&, stringlist&) override { ++snapviews; }
  bool validate_backup(const ctl_messagep& message, target_container&) override {
    validated = message ? message->element()->write_to_string("", false).to_std() : "(none)";
    return true;
  }
  void run_before_instance(const ctl_messagep& order, const target_container& list, int32_t seqnum) override {
    if (own_scripts) qksql_assist::run_before_instance(order, list, seqnum);
    if (seqnum == terminate_before) terminate();
  }
  void run_at_end_for_each_database(const ctl_messagep& order, const std::vector<widtype>& ids,
                                    const upath_sql& target) override {
    if (own_scripts) qksql_assist::run_at_end_for_each_database(order, ids, target);
    std::string named;
    for (const widtype& id : ids) named += (named.empty() ? "" : ",") + id.image(true).to_std();
    at_end_for_each.push_back(named + " " + target.image(ustring("/")).to_std());
  }
  void run_at_end(const ctl_messagep& order) override {
    if (own_scripts) qksql_assist::run_at_end(order);
    ++at_end;
  }

 private:
  bool build(ctl_messagep& message, upath_sql& target) {
    const std::string text = target.image(ustring("/")).to_std();
    built.push_back(text);
    servers.push_back(target.servername().to_std());
    incremental_pass.push_back(target_marks::incremental_pass(target));
    if (std::find(refused.begin(), refused.end(), text) != refused.end()) return false;
    message->element()->set(ustring("target"), ustring(text));
    if (text == two_streams) target.num_vd_streams = 2;
    return true;
  }
};

class qksql_assist_threads : public tasks_test::tasks_fixture {
 protected:
  void SetUp() override {
    tasks_fixture::SetUp();
    qksql_task_factory::install(&tasks);
    const ctl_statep state(
        new ctl_state(id_record(), pidtype("SQL", 3006), widtype("SUP", 0), ustring(), ctl_queuep(), ctl_queuep()));
    sup_state = state;
    table.set_sup(ctl_supp(new idle_sup(nullptr, &table, state)));
  }
  void TearDown() override {
    qksql_task_factory::install(nullptr);
    tasks_fixture::TearDown();
  }

  workflow_standin* driver(int32_t type, bool with_order = true) {
    driver_ = new workflow_standin(&table, &options, with_order ? sup_test::work_order(type) : ctl_messagep());
    return static_cast<workflow_standin*>(driver_.get());
  }
  // Runs the driver's body on its thread to its end.
  void run() {
    driver_->start();
    driver_->join();
  }
  // The messages the driver posted to the supervisor.
  std::vector<ctl_messagep> posted() {
    std::vector<ctl_messagep> out;
    ctl_messagep m;
    ctl_queuep reply;
    while (sup_state->recv_queue()->count() > 0 &&
           sup_state->recv_queue()->dequeue(m, reply, 1) == ctl_queue::dequeued_ret)
      out.push_back(m);
    return out;
  }
  qksql_task_schedulerp scheduler_of() { return static_cast<workflow_standin*>(driver_.get())->held(); }

  qksql_config_flags options;
  ctl_table table;
  ctl_statep sup_state;
  tasks_test::factory tasks;
  qksql_assistp driver_;
};

TEST_F(qksql_assist_threads, a_restore_runs_every_target_to_one_ctl_assist_exit) {
  workflow_standin* d = driver(ctl_mtype::restore);
  d->targets = {"srv/A/f-1", "srv/B/f-1", "srv/C/f-1", "srv/D/f-1"};
  d->refused = {"srv/C/f-1"};
  options.run_at_end_for_each_database.push_back(ustring("end.sh"));
  line_capture lines;
  run();

  EXPECT_EQ(d->built, (std::vector<std::string>{"srv/A/f-1", "srv/B/f-1", "srv/C/f-1", "srv/D/f-1"}));
  EXPECT_TRUE(lines.contains("Working on target 'srv/A/f-1'"));
  EXPECT_TRUE(lines.contains("Creating a database task for 'srv/D/f-1' (hcount "));
  EXPECT_EQ(tasks.ran.order(), (std::vector<std::string>{"srv/A/f-1", "srv/B/f-1", "srv/D/f-1"}))
      << "the refused target gets no task";
  EXPECT_EQ(d->expanded_targets_count(), 4u);
  EXPECT_EQ(d->cancelled_or_aborted_targets_count(), 0u);
  // The end steps: the merge step, then the end scripts of the targets given a sub-work order,
  // each with the sub-work orders its streams ran under (the refused target had none).
  EXPECT_EQ(d->snapviews, 1);
  const std::string wid = sup_test::kWorkOrder;
  EXPECT_EQ(d->at_end_for_each,
            (std::vector<std::string>{wid + "#1 srv/A/f-1", wid + "#2 srv/B/f-1", wid + "#3 srv/D/f-1"}));

  const std::vector<ctl_messagep> out = posted();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->get_type(), ctl_mtype::ctl_assist_exit);
  EXPECT_STREQ(out[0]->getkey().c_str(), widtype::parse(ustring(wid)).image(true).c_str());
  // A second exit posts nothing and runs the run-at-end scripts no more.
  d->exit();
  EXPECT_TRUE(posted().empty());
  EXPECT_EQ(d->at_end, 1);
  EXPECT_TRUE(runstage::is_clean());
}

// A work order naming an availability group's listener: the driver reads the group, the backup
// stays on the primary replica (the preference asks for it), and every target is backed up through
// the listener; a preference the group refuses ends the work order before any target is built.
TEST_F(qksql_assist_threads, on_a_group_listener_the_backup_runs_where_the_preference_says) {
  sim_test::temp_dir estate;
  sim::init_estate({estate.path(), "ag", "SQLDEMO"});
  ::setenv("QKSQL_SIM_ROOT", estate.path().c_str(), 1);
  // The driver takes the SQL settings from the options once it has the work order.
  options.bindir = QKSQLSMO_DIR;
  sql_options().bindir = QKSQLSMO_DIR;
  smo_binding_reset_for_tests();
  options.hostname = "AGSALESL";
  options.primary = true;
  struct row {
    const char* preference;
    const char* brtype;
    const char* line;  // what the user log says of the choice
    std::vector<std::string> servers;
  } rows[] = {
      {"primary", "full", "Primary replica 'SQLNODE1' selected for backup.", {"AGSALESL,1433"}},
      // A differential never runs on a secondary replica, and this preference allows no other.
      {"secondary_only", "differential",
       "Differential backup will not be executed because differential backup on secondary replica is not supported.",
       {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.preference);
    runstage::reset();
    options.backup_preference = r.preference;
    options.brtype = r.brtype;
    workflow_standin* d = driver(ctl_mtype::snapup);
    d->targets = {"SQLNODE1/Orders"};
    line_capture lines;
    run();
    EXPECT_TRUE(lines.contains("Availability group 'AGSALES' initialized successfully."));
    EXPECT_TRUE(d->alwayson());
    EXPECT_TRUE(lines.contains(r.line));
    EXPECT_EQ(d->servers, r.servers);
    EXPECT_EQ(d->snapviews, 1);
  }
  ::unsetenv("QKSQL_SIM_ROOT");
  smo_binding_reset_for_tests();
  sql_options() = sql_settings();
}

// What the restore statements read (new name, point in time) comes from the work order, which
// arrives after the program's start.
TEST_F(qksql_assist_threads, the_work_orders_restore_settings_reach_the_statements) {
  workflow_standin* d = driver(ctl_mtype::restore);
  const xml_messagep form(new xml_message(ustring("free-form")));
  for (const auto& [name, value] : {std::pair<const char*, const char*>{"newdbname", "Sales_copy"}, {"pitormark", "markname"}}) {
    const xml_messagep flag(new xml_message(ustring("flag")));
    flag->set(ustring("name"), ustring(name));
    flag->set(ustring("value"), ustring(value));
    flag->set(ustring("type"), ustring("string"));
    flag->set(ustring("pidnum"), ustring("3006"));
    form->add_child(flag);
  }
  d->workorder_message()->element()->add_child(form);
  d->targets = {"srv/A/f-1"};
  run();
  EXPECT_EQ(sql_options().newdbname, "Sales_copy");
  EXPECT_EQ(sql_options().pitormark, "markname");
  sql_options() = sql_settings();
}

TEST_F(qksql_assist_threads, each_database_task_gets_a_sub_work_order_of_its_own_and_its_target_as_built) {
  workflow_standin* d = driver(ctl_mtype::restore);
  d->targets = {"srv/A/f-1", "srv/B/f-1"};
  d->two_streams = "srv/B/f-1";
  options.run_at_end_for_each_database.push_back(ustring("end.sh"));
  run();
  EXPECT_EQ(tasks.numbers, (std::vector<int32_t>{1, 2, 3})) << "one stream for A, the two the builder gave B";
  // The end scripts look each database's wrap-ups up under its streams' sub-work orders.
  const std::string wid = sup_test::kWorkOrder;
  EXPECT_EQ(d->at_end_for_each, (std::vector<std::string>{wid + "#1 srv/A/f-1", wid + "#2," + wid + "#3 srv/B/f-1"}));
  ASSERT_EQ(tasks.messages.size(), 2u);
  std::vector<std::string> named;
  for (const ctl_messagep& m : tasks.messages) {
    named.push_back(m->element()->get_unescaped(ustring("target")).to_std());
    EXPECT_EQ(m->get_wid(), widtype::parse(ustring(sup_test::kWorkOrder))) << "completed from the work order";
  }
  EXPECT_EQ(named, (std::vector<std::string>{"srv/A/f-1", "srv/B/f-1"}));
}

TEST_F(qksql_assist_threads, a_backup_hands_out_its_targets_last_first_and_a_full_one_adds_its_incremental_pass) {
  // The builder refuses every target: the order is what is looked at, not the tasks.
  for (const bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "forceincremental" : "plain");
    runstage::reset();
    options.forceincremental = forced;
    options.brtype = "full";
    workflow_standin* d = driver(ctl_mtype::snapup);
    d->targets = {"srv/A", "srv/B", "srv/C"};
    d->refused = {"srv/A", "srv/B", "srv/C"};
    run();
    if (!forced) {
      EXPECT_EQ(d->built, (std::vector<std::string>{"srv/C", "srv/B", "srv/A"}));
      EXPECT_EQ(d->expanded_targets_count(), 3u);
      continue;
    }
    EXPECT_EQ(d->built, (std::vector<std::string>{"srv/A", "srv/B", "srv/C", "srv/C", "srv/B", "srv/A"}));
    EXPECT_EQ(d->incremental_pass, (std::vector<bool>{true, true, true, false, false, false}));
    EXPECT_EQ(d->expanded_targets_count(), 6u);
  }
}

// The user log's lines of a work order that ends early, from their known texts on, in order.
std::vector<std::string> errors(const line_capture& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines.lines()) {
    for (const char* known :
         {"No targets after expansion!", "The restore cannot be performed", "Cannot process null workorder"}) {
      const size_t at = l.find(known);
      if (at != std::string::npos) {
        out.push_back(l.substr(at));
        break;
      }
    }
  }
  return out;
}

TEST_F(qksql_assist_threads, a_work_order_that_ends_early_still_runs_its_end_steps_and_exits) {
  struct row {
    const char* what;
    std::vector<std::string> targets;
    const char* newdbname;
    bool with_order;
    int32_t status;
    std::vector<std::string> lines;
  };
  const row rows[] = {
      {"an empty expansion (the list's check and the driver each say so)",
       {},
       "",
       true,
       EXIT_TARGETLIST,
       {"No targets after expansion!", "No targets after expansion!"}},
      {"a new name for two databases",
       {"srv/A/f-1", "srv/B/f-1"},
       "renamed",
       true,
       EXIT_TARGETLIST,
       {"The restore cannot be performed if more than one database is selected.", "No targets after expansion!"}},
      {"no work order", {}, "", false, EXIT_SIGTERM, {"Cannot process null workorder"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    runstage::reset();
    options.newdbname = r.newdbname;
    workflow_standin* d = driver(ctl_mtype::restore, r.with_order);
    d->targets = r.targets;
    line_capture lines;
    run();
    EXPECT_EQ(runstage::exit_code(), r.status);
    EXPECT_EQ(errors(lines), r.lines);
    EXPECT_TRUE(d->built.empty());
    EXPECT_FALSE(scheduler_of()) << "no scheduler ran";
    EXPECT_EQ(d->snapviews, r.with_order ? 1 : 0);
    EXPECT_EQ(posted().size(), 1u);
    EXPECT_EQ(d->at_end, 1);
  }
}

// A work order that says one thing twice, where which one holds would not be said, is refused
// before anything is built, naming the section or the flag; what has one answer is taken.
TEST_F(qksql_assist_threads, a_work_order_that_says_one_thing_twice_is_refused) {
  const auto flag = [](const char* name, const char* value, const char* pidnum = "") {
    return std::string("<flag name=\"") + name + "\" value=\"" + value + "\" type=\"string\"" +
           (*pidnum ? std::string(" pidnum=\"") + pidnum + "\"" : std::string()) + "/>";
  };
  const struct {
    const char* what;
    std::string sections;
    const char* refusal;  // "" for none
  } rows[] = {
      {"a section twice",
       "<free-form>" + flag("brtype", "full") + "</free-form><free-form>" + flag("brtype", "incremental") +
           "</free-form>",
       "The work order is refused: the section <free-form> is given twice, and which one holds would not be said."},
      {"a flag twice in its section",
       "<free-form>" + flag("brtype", "full") + flag("brtype", "incremental", "3006") + "</free-form>",
       "The work order is refused: the flag brtype is given twice in its section <free-form>, as full and as "
       "incremental, and which one holds would not be said."},
      {"a flag and its unique prefix",
       "<free-form>" + flag("max-parallel", "2") + flag("--max-par", "3") + "</free-form>",
       "The work order is refused: the flag max-parallel is given twice in its section <free-form>, as 2 and as 3"},
      {"a secret's values stay unsaid",
       "<directives>" + flag("password", "one") + flag("password", "two") + "</directives>",
       "The work order is refused: the flag password is given twice in its section <directives>, as **** and as ****"},
      {"a flag twice with one value", "<free-form>" + flag("brtype", "full") + flag("brtype", "full") + "</free-form>",
       ""},
      {"a target list twice", "<targetlist><path name=\"srv/A\"/></targetlist><targetlist/>",
       "The work order is refused: the section <targetlist> is given twice"},
      {"a list flag, which takes each value",
       "<free-form>" + flag("storage", "a") + flag("storage", "b") + "</free-form>", ""},
      {"one flag in two sections, settled by their order",
       "<directives>" + flag("brtype", "incremental") + "</directives><free-form>" + flag("brtype", "full") +
           "</free-form>",
       ""},
      {"a flag of another plug-in beside this one's",
       "<free-form>" + flag("brtype", "full") + flag("brtype", "full", "3001") + "</free-form>", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    runstage::reset();
    const ctl_messagep order = sup_test::work_order(ctl_mtype::snapup);
    const xml_messagep sections(new xml_message(ustring("<s>" + r.sections + "</s>"), false, false));
    for (const xml_messagep& section : sections->children) order->element()->add_child(section);
    driver_ = new workflow_standin(&table, &options, order);
    auto* d = static_cast<workflow_standin*>(driver_.get());
    d->targets = {"srv/A"};
    line_capture lines;
    run();
    if (*r.refusal) {
      EXPECT_TRUE(lines.contains(r.refusal)) << r.refusal;
      EXPECT_TRUE(d->built.empty());
    } else {
      EXPECT_FALSE(lines.contains("The work order is refused"));
      EXPECT_FALSE(d->built.empty());
    }
    posted();
  }
}

TEST_F(qksql_assist_threads, a_restore_that_cannot_be_prepared_ends_without_its_end_steps) {
  workflow_standin* d = driver(ctl_mtype::restore);
  d->targets = {"srv/A/f-1"};
  d->prepared = false;
  run();
  EXPECT_TRUE(d->built.empty());
  EXPECT_EQ(d->snapviews, 0);
  EXPECT_EQ(posted().size(), 1u);
}

TEST_F(qksql_assist_threads, a_cancel_stops_before_the_next_target) {
  workflow_standin* d = driver(ctl_mtype::restore);
  d->targets = {"srv/A/f-1", "srv/B/f-1", "srv/C/f-1"};
  d->terminate_before = 2;
  run();
  EXPECT_EQ(d->built, (std::vector<std::string>{"srv/A/f-1"}));
  EXPECT_TRUE(tasks.ran.order().empty()) << "the scheduler does not run once cancelled";
  EXPECT_EQ(runstage::exit_code(), EXIT_ABORT);
  EXPECT_EQ(d->snapviews, 1);
  EXPECT_EQ(posted().size(), 1u);
}

TEST_F(qksql_assist_threads, a_cancel_during_the_run_ends_it_within_a_second_and_counts_what_was_lost) {
  uevent never;
  tasks.scripts["srv/A/f-1"] = tasks_test::script{0, false, false, &never};
  workflow_standin* d = driver(ctl_mtype::restore);
  d->targets = {"srv/A/f-1", "srv/B/f-1", "srv/C/f-1"};
  driver_->start();
  ASSERT_TRUE(tasks.ran.wait_started("srv/A/f-1"));
  const auto cancelled = std::chrono::steady_clock::now();
  d->terminate();
  driver_->join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(1));
  EXPECT_EQ(runstage::exit_code(), EXIT_ABORT);
  EXPECT_GE(d->cancelled_or_aborted_targets_count(), 1u);
  EXPECT_EQ(posted().size(), 1u);
}

TEST(qksql_assist, the_final_summary_and_the_order_of_the_targets) {
  // The counters of a fresh driver, in the element a secondary replica sends.
  struct counters : qksql_assist {
    using qksql_assist::qksql_assist;
    void set() {
      expanded_targets_count_ = 18446744073709551615ull;
      cancelled_or_aborted_targets_count_ = 2;
      snapview_targets_count_ = 3;
      skip_db_error_count_ = -4;
    }
  };
  counters d(nullptr, nullptr, ctl_messagep());
  d.set();
  // The attributes go in the order of the element's attribute map; the primary reads them by name.
  const xml_messagep summary = d.final_summary();
  EXPECT_STREQ(summary->tag.c_str(), "final_summary");
  EXPECT_EQ(summary->keys().size(), 5u);
  const std::pair<const char*, const char*> expected[] = {{"expanded_targets_count", "18446744073709551615"},
                                                          {"cancelled_or_aborted_targets_count", "2"},
                                                          {"snapview_targets_count", "3"},
                                                          {"skip_db_error_count", "-4"},
                                                          {"restore_metadata_exitcode", "-1"}};
  for (const auto& [name, value] : expected) EXPECT_STREQ(summary->get_unescaped(ustring(name)).c_str(), value) << name;

  struct order_row {
    int32_t type, size, seqnum, index;
  };
  const order_row rows[] = {{ctl_mtype::snapup, 3, 1, 2},
                            {ctl_mtype::snapup, 3, 3, 0},
                            {ctl_mtype::restore, 3, 1, 0},
                            {ctl_mtype::validate, 3, 3, 2}};
  for (const order_row& r : rows) EXPECT_EQ(qksql_assist::index2target(r.type, r.size, r.seqnum), r.index);
}

TEST_F(qksql_assist_threads, the_scripts_the_options_name_run_at_the_drivers_steps) {
  // The driver's own hooks: the instance scripts around the one server's run, the end script of
  // each database given a sub-work order (no wrap-up came: error code -1), the work order's end.
  scratch_folder vardir;
  options.sysdir = (std::filesystem::path(__FILE__).parent_path() / "testdata" / "sys").string();
  options.vardir = vardir.path();
  options.run_before_instance.push_back(ustring("dump_env.sh before"));
  options.run_after_instance.push_back(ustring("dump_env.sh after"));
  options.run_at_end_for_each_database.push_back(ustring("dump_env.sh each"));
  options.run_at_end.push_back(ustring("dump_env.sh end"));
  workflow_standin* d = driver(ctl_mtype::restore);
  d->own_scripts = true;
  d->targets = {"srv/A/f-1", "srv/B/f-1"};
  run();

  const std::string log = read_test_file(vardir / "hooks.log");
  std::vector<std::string> heads;
  size_t errorcodes = 0;
  for (size_t at = 0; (at = log.find("== ", at)) != std::string::npos; at += 3)
    heads.push_back(log.substr(at + 3, log.find('\n', at) - at - 3));
  for (size_t at = 0; (at = log.find("VELMORA_ERRORCODE=-1\n", at)) != std::string::npos; ++at) ++errorcodes;
  EXPECT_EQ(heads, (std::vector<std::string>{"before", "after", "each", "each", "end"})) << log;
  EXPECT_EQ(errorcodes, 2u) << log;
  EXPECT_NE(log.find("VELMORA_WORKORDERTYPE=restore\n"), std::string::npos);
}

TEST_F(qksql_assist_threads, a_validation_is_given_the_whole_work_order) {
  workflow_standin* d = driver(ctl_mtype::validate);
  xml_messagep directives(new xml_message(ustring("directives")));
  xml_messagep labelnum(new xml_message(ustring("flag")));
  labelnum->set(ustring("name"), ustring("labelnum"));
  labelnum->set(ustring("value"), ustring("41"));
  directives->add_child(labelnum);
  d->workorder_message()->add_child(directives);
  d->targets = {"srv/A/f-1"};
  run();
  EXPECT_NE(d->validated.find("<directives><flag value=\"41\" name=\"labelnum\" /></directives>"), std::string::npos)
      << d->validated;
}

}  // namespace assist_test
