// The restore pipeline: the order of its steps and which answer stops it, with a driver whose
// checks are recorded and scripted; the restore sub-work order as a fixed vector; and whole restore
// work orders through the driver's walk (restore to files, a point in time with a tail-log backup
// taken first), with the sub-work orders the task stand-ins were given and the final counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/runstage.h"
#include "capture.h"
#include "scratch_folder.h"
#include "ctl/ctl_names.h"
#include "ctl/ctl_sup.h"
#include "ctl/ctl_table.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/restore/restore_marks.h"
#include "sqlplugin/restore/restore_test_support.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/tasks/tasks_test_support.h"
#include "xml/workorder.h"

namespace {

using restore_test::entry;

// The restore driver with its checks recorded and answered from a script; every check answers
// true unless the script names it. The tail-log backup runs for real unless fake_tail_log is set.
class recording_driver : public restore_test::restore_driver {
 public:
  using restore_test::restore_driver::restore_driver;
  ~recording_driver() override { join(); }

  std::vector<std::string> calls;
  std::set<std::string> refuse;      // these checks answer false
  std::string cancel_at;             // this step records a cancel
  bool redirected = false;           // the redirect check's second answer
  bool fake_tail_log = true;
  upath_sql_list targets;            // the expansion
  std::vector<std::string> tail_log_restores;  // verify_pit marks these databases' restores
  // The tail-log merge's document: each database's tail i-3 began at this time (seconds), 10:30 on
  // the day of the tests' point in time (10:00), and holds the mark "m".
  int64_t tail_began = 1796121000;
  bool merge_fails = false;
  // What the server says of each database ("server/database"): its state ("" none there), before
  // and after the restore.
  std::map<std::string, std::string> states;
  using qksql_restore_assist::summary_extra;

  // What restore_processing reads besides the options (the walk's own start sets them).
  void modes(bool to_files, bool tail_log) {
    redirected_restore_ = to_files;
    tail_log_backup_ = tail_log;
  }
  void databases(const std::vector<std::string>& list) {
    upath_sql_list out;
    for (const std::string& d : list) out.push_back(entry(d));
    log_tail_targets_ = target_container(out);
  }
  void group(bool on) {
    alwayson_ = on;
    availability_group_ = on ? qksql_availability_groupp(new qksql_availability_group) : qksql_availability_groupp();
  }
  using qksql_restore_assist::create_restore_wo;
  using qksql_restore_assist::restore_processing;
  uint64_t expanded_count() const { return expanded_targets_count_; }
  void expanded(uint64_t n) { expanded_targets_count_ = n; }
  const target_container& databases_left() const { return log_tail_targets_; }

 protected:
  upath_sql_list expand_targets(const ctl_messagep&) override {
    upath_sql_list keyless;
    for (const upath_sql& t : targets) {
      const upath_sql database = entry(t.escaped_image(false).to_std());
      if (!target_container::contains(keyless, database)) keyless.push_back(database);
    }
    log_tail_targets_ = target_container(keyless);
    return targets;
  }
  bool validate_new_path(target_container&) override { return step("validate_new_path"); }
  bool is_sysdb_selection_valid(const target_container&) const override {
    return const_cast<recording_driver*>(this)->step("is_sysdb_selection_valid");
  }
  bool check_redirected_restore_target(bool& out) override {
    out = redirected;
    return step("check_redirected_restore_target");
  }
  bool check_alternate_location() override { return step("check_alternate_location"); }
  bool check_standby_file_location(const upath_sql_list&) override { return step("check_standby_file_location"); }
  bool file_weed_targets(target_container&, bool) override { return step("file_weed_targets"); }
  bool online_weed_targets(target_container&) override { return step("online_weed_targets"); }
  bool verify_pit(target_container& list) override {
    mark_tail_restores(list);
    return step("verify_pit");
  }
  bool verify_mark(target_container& list) override {
    mark_tail_restores(list);
    return step("verify_mark");
  }
  // As the point-in-time and mark checks mark the databases whose point or mark lies after their
  // last log backup.
  void mark_tail_restores(target_container& list) {
    upath_sql_list restores = list.get_list();
    upath_sql_list databases = log_tail_targets_.get_list();
    for (const std::string& d : tail_log_restores) {
      for (upath_sql& r : restores)
        if (r.escaped_image(false).equals_nocase(ustring(d))) restore_marks::set_tail_log_restore(r, true);
      for (upath_sql& r : databases)
        if (r.escaped_image(false).equals_nocase(ustring(d))) restore_marks::set_tail_log_restore(r, true);
    }
    list.update_list(restores);
    log_tail_targets_.update_list(databases);
  }
  bool database_status() override { return step("database_status"); }
  bool pit_weed_targets(const target_container&, target_container&) override { return step("pit_weed_targets"); }
  void run_at_start(const ctl_messagep& order) override {
    step("run_at_start");
    qksql_restore_assist::run_at_start(order);
  }
  bool redirect_to_file(const std::vector<upath_sql>&) override { return step("redirect_to_file"); }
  bool log_tail_backup(target_container& source, target_container& list, bool online) override {
    if (fake_tail_log) return step("log_tail_backup");
    calls.push_back("log_tail_backup");
    return qksql_restore_assist::log_tail_backup(source, list, online);
  }
  bool group_recovery(const target_container&) override { return step("group_recovery"); }
  bool group_send_start_restore(const ustring& label) override {
    return step("group_send_start_restore(" + label.to_std() + ")");
  }
  // The stored history as the tail-log tests set it: every database's last full backup is 5,
  // its chain f-0, i-1, i-2; the merged view is backup 9.
  bool tail_log_prerequisites(upath_sql& e, bool, ustring& last_full, upath_sql_list& chain,
                              ustring&) override {
    last_full = "5";
    for (const char* key : {"f-0", "i-1", "i-2"}) chain.push_back(entry(e.escaped_image(false).to_std() + "/" + key));
    return true;
  }
  ustring tail_log_last_full(const upath_sql&) override { return ustring("9"); }
  uint64_t tail_log_merge(const stringlist& refs, bool) override {
    calls.push_back("tail_log_merge(" + std::to_string(refs.size()) + ")");
    std::string document = "<sqlmetadata version=\"1.1\"><instance name=\"SRV\">";
    for (const std::string& d : tail_log_restores)
      document += "<database name=\"" + d.substr(4) + "\"><backup_data name=\"i-3\" backup_time=\"" +
                  std::to_string(tail_began) + "\"><mark_data mark_name=\"m\" mark_time=\"" +
                  std::to_string(tail_began - 60) + "\"/></backup_data></database>";
    document += "</instance></sqlmetadata>";
    tail_document_ = qksql_metadata(xml_messagep(new xml_message(ustring(document.c_str()), false, false)));
    return merge_fails ? 0 : 3;
  }
  bool destination_state(const upath_sql& destination, bool& exists, ustring& state) override {
    const auto it = states.find(destination.escaped_image(false).to_std());
    exists = it != states.end() && !it->second.empty();
    state = exists ? ustring(it->second.c_str()) : ustring();
    return true;
  }
  qksql_metadata& restore_taillog_metadata() override { return tail_document_; }
  bool last_stored_log_backup(const upath_sql& database, ustring& key, ustring& label) override {
    calls.push_back("last_stored_log_backup(" + database.escaped_image(false).to_std() + ")");
    key = "i-2";
    label = "7";
    return true;
  }
  bool bring_back_online(const upath_sql& database) override {
    calls.push_back("bring_back_online(" + database.escaped_image(false).to_std() + ")");
    return true;
  }

 private:
  qksql_metadata tail_document_;
  bool step(const std::string& name) {
    calls.push_back(name);
    if (name == cancel_at) RunStage::current().set_exit(EXIT_ABORT, "terminated", false);
    return refuse.count(name) == 0;
  }
};

// A supervisor whose thread never runs: the driver's ctl_assist_exit stays in its queue.
class idle_sup : public ctl_sup {
 public:
  using ctl_sup::ctl_sup;
  ~idle_sup() override { join(); }
  void body() override {}
};

class restore_pipeline : public tasks_test::tasks_fixture {
 protected:
  void SetUp() override {
    tasks_fixture::SetUp();
    qksql_task_factory::install(&tasks);
    table.set_sup(ctl_supp(new idle_sup(nullptr, &table,
                                        ctl_statep(new ctl_state(id_record(), pidtype("SQL", 3006), widtype("SUP", 0),
                                                                 ustring(), ctl_queuep(), ctl_queuep())))));
    options.primary = true;
    options.labelnum = "5";
  }
  void TearDown() override {
    qksql_task_factory::install(nullptr);
    tasks_fixture::TearDown();
  }

  recording_driver& driver() {
    driver_ = new recording_driver(&table, &options, restore_test::restore_order("5"));
    return *static_cast<recording_driver*>(driver_.get());
  }
  static target_container restore_list(const std::vector<std::string>& targets) {
    upath_sql_list out;
    for (const std::string& t : targets) out.push_back(entry(t));
    return target_container(out);
  }

  tasks_test::factory tasks;
  ctl_table table;
  qksql_config_flags options;
  qksql_assistp driver_;
};

const std::vector<std::string> kFront = {"validate_new_path", "is_sysdb_selection_valid",
                                         "check_redirected_restore_target", "check_alternate_location",
                                         "check_standby_file_location", "run_at_start"};

std::vector<std::string> front_then(std::vector<std::string> rest) {
  std::vector<std::string> out = kFront;
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST_F(restore_pipeline, a_validation_or_backup_list_passes_without_a_check) {
  recording_driver& d = driver();
  target_container validate(restore_list({"SRV/db/f-0"}).get_list(), false, true);
  target_container snapup(restore_list({"SRV/db/f-0"}).get_list(), true, false);
  EXPECT_TRUE(d.restore_processing(validate));
  EXPECT_TRUE(d.restore_processing(snapup));
  EXPECT_TRUE(d.calls.empty());
}

TEST_F(restore_pipeline, steps_run_in_order_and_the_first_false_stops_the_restore) {
  struct row {
    const char* what;
    bool to_files, tail_log, redirected;
    const char* pitormark;
    const char* refuse;
    const char* cancel_at;
    bool result;
    std::vector<std::string> calls;
  };
  const row rows[] = {
      {"plain", false, false, false, "none", "", "", true, front_then({"file_weed_targets"})},
      {"new paths refused", false, false, false, "none", "validate_new_path", "", false, {"validate_new_path"}},
      {"system databases refused", false, false, false, "none", "is_sysdb_selection_valid", "", false,
       {"validate_new_path", "is_sysdb_selection_valid"}},
      {"standby refused", false, false, false, "none", "check_standby_file_location", "", false,
       {kFront.begin(), kFront.end() - 1}},
      {"cancel in the start scripts", false, false, false, "none", "", "run_at_start", false, kFront},
      {"restore to files, done", true, false, false, "none", "", "", false, front_then({"redirect_to_file"})},
      {"file weeding refused", false, false, false, "none", "file_weed_targets", "", false,
       front_then({"file_weed_targets"})},
      {"point in time", false, false, false, "pointintime", "", "", true,
       front_then({"file_weed_targets", "verify_pit", "database_status", "pit_weed_targets"})},
      {"point in time, redirected: no database status", false, false, true, "pointintime", "", "", true,
       front_then({"file_weed_targets", "verify_pit", "pit_weed_targets"})},
      {"point in time refused", false, false, false, "pointintime", "verify_pit", "", false,
       front_then({"file_weed_targets", "verify_pit"})},
      {"mark", false, false, false, "markname", "", "", true,
       front_then({"file_weed_targets", "verify_mark", "database_status", "pit_weed_targets"})},
      {"tail log", false, true, false, "none", "", "", true,
       front_then({"file_weed_targets", "online_weed_targets", "database_status", "log_tail_backup"})},
      {"tail log, online weeding refused", false, true, false, "none", "online_weed_targets", "", false,
       front_then({"file_weed_targets", "online_weed_targets"})},
      // Every check runs before the tail-log backup, the point-in-time weeding included.
      {"tail log refused", false, true, false, "pointintime", "log_tail_backup", "", false,
       front_then({"file_weed_targets", "online_weed_targets", "verify_pit", "database_status", "pit_weed_targets",
                   "log_tail_backup"})},
      {"point in time with a tail log, weeding refused: no tail taken", false, true, false, "pointintime",
       "pit_weed_targets", "", false,
       front_then({"file_weed_targets", "online_weed_targets", "verify_pit", "database_status", "pit_weed_targets"})},
      {"database status refused", false, true, false, "none", "database_status", "", false,
       front_then({"file_weed_targets", "online_weed_targets", "database_status"})},
      {"cancelled before the tail log: passed over, then stopped", false, true, false, "none", "", "database_status",
       false, front_then({"file_weed_targets", "online_weed_targets", "database_status"})},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    runstage::reset();
    options.pitormark = r.pitormark;
    options.pitormarkstr = std::string(r.pitormark) == "none" ? "" : "2026-12-01T10:00:00";
    recording_driver& d = driver();
    d.modes(r.to_files, r.tail_log);
    d.redirected = r.redirected;
    if (*r.refuse) d.refuse.insert(r.refuse);
    d.cancel_at = r.cancel_at;
    target_container list = restore_list({"SRV/db/f-0", "SRV/db/i-1"});
    EXPECT_EQ(d.restore_processing(list), r.result);
    EXPECT_EQ(d.calls, r.calls);
    // The list is marked for a point in time or a mark once its check ran.
    const bool checked = std::find_if(d.calls.begin(), d.calls.end(), [](const std::string& c) {
                           return c == "verify_pit" || c == "verify_mark";
                         }) != d.calls.end();
    EXPECT_EQ(list.is_pit_recovery(), checked);
  }
}

TEST_F(restore_pipeline, point_in_time_rules_and_the_counters_the_pipeline_sets) {
  {
    // An after-time belongs to a mark: with a point in time nothing is checked.
    options.pitormark = "pointintime";
    options.pitormarkstr = "2026-12-01T10:00:00";
    options.aftertime = "2026-11-30T10:00:00";
    recording_driver& d = driver();
    line_capture lines;
    target_container list = restore_list({"SRV/db/f-0"});
    EXPECT_FALSE(d.restore_processing(list));
    EXPECT_TRUE(lines.contains(
        "After date/time (aftertime) flag should be used only in combination with Mark name (markname) flag!"));
    EXPECT_EQ(d.calls, front_then({"file_weed_targets"}));
    // With a mark the after-time is the mark's.
    options.pitormark = "markname";
    recording_driver& m = driver();
    EXPECT_TRUE(m.restore_processing(list));
    EXPECT_EQ(m.calls, front_then({"file_weed_targets", "verify_mark", "database_status", "pit_weed_targets"}));
    options.aftertime = "";
  }
  {
    // A secondary replica leaves the point-in-time check to the primary and does not mark the list.
    options.pitormark = "pointintime";
    options.primary = false;
    recording_driver& d = driver();
    target_container list = restore_list({"SRV/db/f-0"});
    EXPECT_TRUE(d.restore_processing(list));
    EXPECT_EQ(d.calls, front_then({"file_weed_targets"}));
    EXPECT_FALSE(list.is_pit_recovery());
    options.primary = true;
    options.pitormark = "none";
    options.pitormarkstr = "";
  }
  {
    // Only a restore to files that succeeded counts its targets as restored.
    for (bool answer : {true, false}) {
      recording_driver& d = driver();
      d.modes(true, false);
      d.expanded(4);
      if (!answer) d.refuse.insert("redirect_to_file");
      target_container list = restore_list({"SRV/db/f-0"});
      EXPECT_FALSE(d.restore_processing(list));
      EXPECT_EQ(d.snapview_targets_count(), answer ? 4u : 0u);
    }
  }
  {
    // The tail-log backup and the point-in-time weeding recount the targets.
    options.pitormark = "pointintime";
    options.pitormarkstr = "2026-12-01T10:00:00";
    recording_driver& d = driver();
    d.modes(false, true);
    d.expanded(9);
    target_container list = restore_list({"SRV/db/f-0", "SRV/db/i-1", "SRV/db/i-2"});
    EXPECT_TRUE(d.restore_processing(list));
    EXPECT_EQ(d.expanded_count(), 3u);
  }
}

TEST_F(restore_pipeline, secondary_replicas_are_told_unless_a_tail_log_backup_runs_and_failures_only_count) {
  struct row {
    const char* what;
    bool tail_log;
    const char* refuse;
    std::vector<std::string> tail;
    const char* error;
    int32_t skips;
  };
  const row rows[] = {
      {"both succeed", false, "", {"group_recovery", "group_send_start_restore()"}, "", 0},
      {"recovery fails", false, "group_recovery", {"group_recovery"},
       "Starting recovery on secondary replicas FAILED.", 1},
      {"notice fails", false, "group_send_start_restore()", {"group_recovery", "group_send_start_restore()"},
       "Send qksql_scs_restore_started status to secondary FAILED.", 1},
      {"tail-log mode: not here", true, "", {}, "", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    recording_driver& d = driver();
    d.group(true);
    d.modes(false, r.tail_log);
    if (*r.refuse) d.refuse.insert(r.refuse);
    line_capture lines;
    target_container list = restore_list({"SRV/db/f-0"});
    EXPECT_TRUE(d.restore_processing(list));
    std::vector<std::string> expected = front_then({"file_weed_targets"});
    if (r.tail_log) expected.insert(expected.end(), {"online_weed_targets", "database_status", "log_tail_backup"});
    expected.insert(expected.end(), r.tail.begin(), r.tail.end());
    EXPECT_EQ(d.calls, expected);
    if (*r.error) EXPECT_TRUE(lines.contains(r.error));
    EXPECT_EQ(d.skip_db_error_count(), r.skips);
  }
}

TEST_F(restore_pipeline, the_sub_work_order_of_a_target) {
  struct row {
    const char* what;
    const char* target;
    bool pit, tail_log, tail_log_restore, files_selected;
    bool built;
    std::string image;
  };
  const std::string ids = "restore pid=SQL pidnum=3006 wid=AGT-1734170000123 cid=\n";
  const std::string tail = " xmlunentitifyzelpaths=true to-stdout=true enable-filecache=false\n";
  const row rows[] = {
      {"plain", "SRV\\INST/db/f-0", false, false, false, false, true,
       ids + "agent_directives: labelnum=5" + tail + "targetlist: SRV&#x5c;INST/db/f-0\n"},
      {"point in time, tail restore after a tail-log backup: the new view", "SRV/db/i-3", true, true, true, false,
       true, ids + "agent_directives: labelnum=9" + tail + "targetlist: SRV/db/i-3\n"},
      {"files selected, tail restore: the new view", "SRV/db/f-0", false, true, true, true, true,
       ids + "agent_directives: labelnum=9" + tail + "targetlist: SRV/db/f-0\n"},
      {"tail-log mode without the tail restore: the selected backup", "SRV/db/f-0", true, true, false, false, true,
       ids + "agent_directives: labelnum=5" + tail + "targetlist: SRV/db/f-0\n"},
      {"point in time, database dropped", "SRV/gone/f-0", true, false, false, false, false, ""},
      {"tail-log mode, database dropped", "SRV/gone/f-0", false, true, false, false, false, ""},
      {"database dropped, no such mode", "SRV/gone/f-0", false, false, false, false, true,
       ids + "agent_directives: labelnum=5" + tail + "targetlist: SRV/gone/f-0\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    recording_driver& d = driver();
    d.modes(false, r.tail_log);
    d.databases({"SRV\\INST/db", "SRV/db"});
    ctl_messagep template_message(new ctl_message(ctl_mtype::restore));
    workorder order(restore_test::restore_order("5")->element()->clone(true));
    order.clear_targetlist();
    upath_sql target = entry(r.target);
    restore_marks::set_tail_log_restore(target, r.tail_log_restore);
    target.file_restore = r.files_selected;
    line_capture lines;
    EXPECT_EQ(d.create_restore_wo(order, template_message, target, r.pit, ustring("9")), r.built);
    if (!r.built) {
      EXPECT_TRUE(lines.contains("Restore of database " + std::string(r.target) + " was skipped."));
      continue;
    }
    const xml_messagep merged = order.merge_into_message(template_message->element()->clone(true));
    std::string image = restore_test::order_image(ctl_messagep(new ctl_message(merged)));
    // The ids come from the driver's work order; its client id travels with the work order's copy.
    EXPECT_EQ(image.substr(image.find('\n') + 1), r.image.substr(r.image.find('\n') + 1));
    EXPECT_EQ(template_message->get_wid().image(true).to_std(), "AGT-1734170000123");
    EXPECT_EQ(template_message->get_pid().number, 3006);
  }
}

}  // namespace

namespace {

// Whole restore work orders through the driver's walk, the database tasks stand-ins.
class restore_pipeline_threads : public restore_pipeline {
 protected:
  // The targets of the sub-work orders the stand-ins were given, each with its labelnum flag.
  std::vector<std::string> orders() const {
    std::vector<std::string> out;
    for (const ctl_messagep& m : tasks.messages) {
      workorder order(m->element());
      std::vector<ustring> names;
      order.get_list(workorder::section_type::targetlist, names, nullptr);
      std::string text = m->get_type() == ctl_mtype::snapup ? "backup " : "restore ";
      for (const ustring& n : names) text += n.to_std();
      const ustring label = order.findflag(ustring("labelnum"), 0, 0);
      if (!label.isempty()) text += " labelnum=" + label.to_std();
      out.push_back(text);
    }
    return out;
  }
  // Runs the driver's walk to its end.
  void walk(recording_driver& d) {
    d.start();
    d.join();
    ASSERT_TRUE(d.exited());
  }
};

TEST_F(restore_pipeline_threads, a_point_in_time_after_the_last_log_backup_restores_the_tail_taken_first) {
  options.logtail = true;
  options.pitormark = "pointintime";
  options.pitormarkstr = "2026-12-01T10:00:00";
  options.recoverypoint = "atmark";
  // The task stand-ins send no wrap-up summaries: the tail-log backup's wait for them is short.
  options.status_wrapup_summary_timeout = 1;
  recording_driver& d = driver();
  d.fake_tail_log = false;
  d.targets = {entry("SRV/sales/f-0"), entry("SRV/sales/i-1"), entry("SRV/master/f-0")};
  d.tail_log_restores = {"SRV/sales"};
  line_capture lines;
  walk(d);
  EXPECT_EQ(d.calls, front_then({"file_weed_targets", "online_weed_targets", "verify_pit", "database_status",
                                 "pit_weed_targets", "log_tail_backup", "tail_log_merge(3)"}));
  // The tail-log backup first; then the restores in the restore order. The database whose tail is
  // restored reads the new view (9), its tail included; master, whose tail is never backed up,
  // reads the backup the user selected (5), which holds it.
  EXPECT_EQ(orders(), (std::vector<std::string>{"backup SRV/sales/i-3", "restore SRV/master/f-0 labelnum=5",
                                                "restore SRV/sales/f-0 labelnum=9", "restore SRV/sales/i-1 labelnum=9",
                                                "restore SRV/sales/i-3 labelnum=9"}));
  for (const ctl_messagep& m : tasks.messages) {
    if (m->get_type() != ctl_mtype::restore) continue;
    const std::string image = restore_test::order_image(m);
    EXPECT_NE(image.find(" xmlunentitifyzelpaths=true to-stdout=true enable-filecache=false\n"), std::string::npos)
        << image;
  }
  // The end step counts the restored targets, whatever the tail-log merge counted.
  EXPECT_EQ(d.expanded_targets_count(), 4u);
  EXPECT_EQ(d.snapview_targets_count(), 4u);
  EXPECT_EQ(d.skip_db_error_count(), 1);  // master has no tail-log backup
  EXPECT_EQ(d.cancelled_or_aborted_targets_count(), 0u);
}

// A database restored into its tail whose tail then does not reach the point in time (it began
// before it), or does not hold the mark, is not restored: its tail was taken WITH NORECOVERY, so it
// is brought back online, and the work order restores nothing and fails.
TEST_F(restore_pipeline_threads, a_stop_its_tail_does_not_reach_brings_the_database_back_and_restores_nothing) {
  struct row {
    const char* pitormark;
    const char* stop;
    int64_t tail_began;
    const char* line;
  };
  const row rows[] = {
      {"pointintime", "2026-12-01T10:00:00", 1796118000,
       "The tail-log backup SRV/sales/i-3 does not reach the point in time 2026-12-01T10:00:00: it began at "},
      {"pointintime", "2026-12-01T10:00:00", 1796119200,
       "The tail-log backup SRV/sales/i-3 does not reach the point in time 2026-12-01T10:00:00: it began at "},
      {"markname", "not_there", 1796121000,
       "The tail-log backup SRV/sales/i-3 does not hold the mark 'not_there'. Database SRV/sales is not restored."},
  };
  options.logtail = true;
  options.status_wrapup_summary_timeout = 1;
  for (const row& r : rows) {
    SCOPED_TRACE(r.stop + std::string(" ") + std::to_string(r.tail_began));
    runstage::reset();
    tasks.messages.clear();
    options.pitormark = r.pitormark;
    options.pitormarkstr = r.stop;
    recording_driver& d = driver();
    d.fake_tail_log = false;
    d.tail_began = r.tail_began;
    d.targets = {entry("SRV/sales/f-0"), entry("SRV/sales/i-1")};
    d.tail_log_restores = {"SRV/sales"};
    line_capture lines;
    walk(d);
    const std::string check = std::string(r.pitormark) == "pointintime" ? "verify_pit" : "verify_mark";
    EXPECT_EQ(d.calls,
              front_then({"file_weed_targets", "online_weed_targets", check, "database_status", "pit_weed_targets",
                          "log_tail_backup", "tail_log_merge(3)", "bring_back_online(SRV/sales)"}));
    EXPECT_TRUE(lines.contains(r.line)) << r.line;
    EXPECT_EQ(orders(), std::vector<std::string>{"backup SRV/sales/i-3"});
    // Nothing was restored: the merge's count does not make the work order a success.
    EXPECT_EQ(d.snapview_targets_count(), 0u);
    EXPECT_EQ(d.cancelled_or_aborted_targets_count(), 1u);
  }
}

// The tail is taken and its merge fails: nothing is restored over the database, which is brought
// back online once; the work order fails.
TEST_F(restore_pipeline_threads, a_tail_whose_merge_fails_restores_nothing) {
  options.logtail = true;
  options.status_wrapup_summary_timeout = 1;
  recording_driver& d = driver();
  d.fake_tail_log = false;
  d.merge_fails = true;
  d.tail_view = "";
  d.targets = {entry("SRV/sales/f-0"), entry("SRV/sales/i-1")};
  line_capture lines;
  walk(d);
  EXPECT_EQ(d.calls, front_then({"file_weed_targets", "online_weed_targets", "database_status", "log_tail_backup",
                                 "tail_log_merge(3)", "bring_back_online(SRV/sales)"}));
  EXPECT_EQ(orders(), std::vector<std::string>{"backup SRV/sales/i-3"});
  EXPECT_EQ(d.snapview_targets_count(), 0u);
  EXPECT_TRUE(lines.contains("The tail-log backup of database SRV/sales could not be stored"));
}

// The summary's elements, each database as "name|how|label|backup|failure", by element.
std::map<std::string, std::vector<std::string>> summary_databases(const recording_driver& d) {
  std::map<std::string, std::vector<std::string>> extra;
  for (const xml_messagep& element : d.summary_extra())
    for (const xml_messagep& database : element->get_children(ustring("database"))) {
      std::string text;
      for (const char* a : {"name", "how", "label", "backup", "failure"})
        text += (text.empty() ? "" : "|") + database->get_unescaped(ustring(a)).to_std();
      extra[element->tag.to_std()].push_back(text);
    }
  return extra;
}

// After the tail, the full backup is restored over the database and the log restore fails: the
// database is not brought online at the full's state. It is named, with the backup it holds and
// what failed, in an Error and in the final summary, as replaced and as left RESTORING; a database
// of the same work order whose restore completed is named as replaced, online.
TEST_F(restore_pipeline_threads, a_database_restored_over_is_left_restoring_and_named_with_what_it_holds) {
  options.logtail = true;
  options.status_wrapup_summary_timeout = 1;
  tasks.scripts["SRV/sales/i-1"] = tasks_test::script{1, true};
  recording_driver& d = driver();
  d.states = {{"SRV/sales", "RESTORING"}, {"SRV/hr", "ONLINE"}};
  d.fake_tail_log = false;
  d.targets = {entry("SRV/sales/f-0"), entry("SRV/sales/i-1"), entry("SRV/hr/f-0")};
  line_capture lines;
  walk(d);
  for (const std::string& call : d.calls) EXPECT_NE(call, "bring_back_online(SRV/sales)");
  EXPECT_TRUE(lines.contains("Database SRV/sales was replaced from label 5: it holds backup f-0 and is in the "
                             "RESTORING state."))
      << ::testing::PrintToString(lines.lines());
  EXPECT_TRUE(lines.contains("Database SRV/sales was left in the RESTORING state by its failed restore: it holds "
                             "backup f-0 of label 5, restored WITH NORECOVERY; the restore of backup i-1 failed: Msg "
                             "3013: the stand-in's statement failed."));
  EXPECT_TRUE(lines.contains("Database SRV/hr was replaced from label 5: it holds backup f-0 and is online."));
  std::map<std::string, std::vector<std::string>> extra = summary_databases(d);
  EXPECT_EQ(extra["restored"], (std::vector<std::string>{"SRV/sales|replaced|5|f-0|", "SRV/hr|replaced|5|f-0|"}));
  EXPECT_EQ(extra["restoring"],
            (std::vector<std::string>{
                "SRV/sales||5|f-0|the restore of backup i-1 failed: Msg 3013: the stand-in's statement failed"}));
}

// A point in time or a mark restored over the original without a tail-log backup discards what
// was logged after the database's last log backup: the restore goes on, and a Warning says so
// before anything is restored, naming the database, where it stops, the last log backup the store
// holds of it and logtail=true. Nothing is discarded under a new name, with the tail taken, or for
// a database not online there.
TEST_F(restore_pipeline_threads, a_point_in_time_over_the_original_without_its_tail_warns_before_the_restore) {
  struct row {
    const char* what;
    const char* newdbname;
    bool logtail;
    const char* state;
    const char* mark;  // the mark restored to; null: the point in time
    bool warns;
  };
  const row rows[] = {
      {"over the original", "", false, "ONLINE", nullptr, true},
      {"under a new name", "sales_copy", false, "ONLINE", nullptr, false},
      {"with its tail taken", "", true, "ONLINE", nullptr, false},
      {"not there", "", false, "", nullptr, false},
      {"left restoring", "", false, "RESTORING", nullptr, false},
      {"a mark over the original", "", false, "ONLINE", "m1", true},
  };
  options.status_wrapup_summary_timeout = 1;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    runstage::reset();
    tasks.messages.clear();
    options.newdbname = r.newdbname;
    options.logtail = r.logtail;
    options.pitormark = r.mark ? "markname" : "pointintime";
    options.pitormarkstr = r.mark ? r.mark : "2026-12-01T10:00:00";
    const std::string warning =
        "Database SRV/sales is restored over to " +
        (r.mark ? "the mark '" + std::string(r.mark) + "'" : std::string("the point in time 2026-12-01T10:00:00")) +
        " without a tail-log backup: what was logged in it after its last log backup (backup i-2 of label 7, the "
        "newest the store holds) is in no backup and is lost. Restore with logtail=true to back up its tail first.";
    recording_driver& d = driver();
    d.states = {{"SRV/sales", r.state}, {"SRV/sales_copy", r.state}};
    d.targets = {entry("SRV/sales/f-0"), entry("SRV/sales/i-1")};
    line_capture lines;
    walk(d);
    EXPECT_EQ(lines.contains(warning), r.warns) << ::testing::PrintToString(lines.lines());
    // Asked inside the pipeline, after the chains were cut where they stop: before any restore ran.
    const auto asked = std::find(d.calls.begin(), d.calls.end(), "last_stored_log_backup(SRV/sales)");
    ASSERT_EQ(asked != d.calls.end(), r.warns) << ::testing::PrintToString(d.calls);
    if (r.warns) EXPECT_EQ(*(asked - 1), "pit_weed_targets");
    EXPECT_EQ(tasks.messages.size(), 2u);
  }
}

// After the tail, the full backup's RESTORE fails. What its statement did, as the server's messages
// say, decides what the database holds: one refused before it wrote (exclusive access, another
// family, no connection to the server) left it as it was, so it is brought back online; one that
// failed after it began to write (a full disk, an abort, a damaged page, an end without a message)
// left no whole backup, so no recovery is tried, and the Error and the summary say which backup
// failed part-way and the label that holds the tail.
TEST_F(restore_pipeline_threads, what_a_failed_restore_statement_did_decides_what_the_database_holds) {
  struct row {
    const char* failure;
    bool part_way;
  };
  const row rows[] = {
      {"Msg 3257, Level 16, State 1, Line 1: There is insufficient free space on disk volume 'C:\\'.", true},
      {"Msg 3203, Level 16, State 1, Line 1: Read on \"x\" failed: 995(The I/O operation has been aborted.)", true},
      {"Msg 3183, Level 16, State 1, Line 1: RESTORE detected an error on page (1:40).", true},
      {"SQL Server gave no message", true},
      {"Msg 3101, Level 16, State 1, Line 1: Exclusive access could not be obtained.", false},
      {"Msg 3154, Level 16, State 1, Line 1: The backup set holds a backup of a database other than 'sales'.", false},
      {"no connection to SQL Server 'SRV' could be made", false},
  };
  options.logtail = true;
  options.status_wrapup_summary_timeout = 1;
  for (const row& r : rows) {
    SCOPED_TRACE(r.failure);
    runstage::reset();
    tasks.messages.clear();
    tasks.scripts["SRV/sales/f-0"] = tasks_test::script{1, true};
    tasks.scripts["SRV/sales/f-0"].failure = r.failure;
    recording_driver& d = driver();
    d.states = {{"SRV/sales", "RESTORING"}};
    d.fake_tail_log = false;
    d.targets = {entry("SRV/sales/f-0"), entry("SRV/sales/i-1")};
    line_capture lines;
    walk(d);
    const bool recovered = std::count(d.calls.begin(), d.calls.end(), "bring_back_online(SRV/sales)") == 1;
    EXPECT_EQ(recovered, !r.part_way) << ::testing::PrintToString(d.calls);
    const std::string left =
        std::string(
            "Database SRV/sales was left in the RESTORING state by its failed restore: the restore "
            "of backup f-0 of label 5 ended part-way (") +
        r.failure +
        "), after SQL Server had begun to write over the database, so it holds no whole backup "
        "and cannot be recovered. Its log tail is backup i-3 of label 9. Restore label 9 to bring "
        "it back as it was before this restore.";
    EXPECT_EQ(lines.contains(left), r.part_way) << ::testing::PrintToString(lines.lines());
    const auto extra = summary_databases(d);
    EXPECT_EQ(extra.count("restored"), 0u);
    if (r.part_way)
      EXPECT_EQ(extra.at("restoring"),
                std::vector<std::string>{"SRV/sales||||the restore of backup f-0 ended part-way"});
    else
      EXPECT_EQ(extra.count("restoring"), 0u);
  }
}

// The full backup is restored over the database after its tail, then its differential fails after
// SQL Server began to write it: what the database holds is neither backup whole. No recovery is
// tried; the Error names the backup restored, the one that failed part-way and the tail's label.
TEST_F(restore_pipeline_threads, a_differential_that_failed_part_way_leaves_no_whole_backup) {
  options.logtail = true;
  options.status_wrapup_summary_timeout = 1;
  tasks.scripts["SRV/sales/d-1"] = tasks_test::script{1, true};
  tasks.scripts["SRV/sales/d-1"].failure = "Msg 3203, Level 16, State 1, Line 1: Read on \"x\" failed: 38(eof)";
  recording_driver& d = driver();
  d.states = {{"SRV/sales", "RESTORING"}};
  d.fake_tail_log = false;
  d.targets = {entry("SRV/sales/f-0"), entry("SRV/sales/d-1"), entry("SRV/sales/i-2")};
  line_capture lines;
  walk(d);
  EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), "bring_back_online(SRV/sales)"), 0);
  EXPECT_TRUE(lines.contains(
      "Database SRV/sales was left in the RESTORING state by its failed restore: backup f-0 of label 5 was restored "
      "over it, then the restore of backup d-1 ended part-way (Msg 3203, Level 16, State 1, Line 1: Read on \"x\" "
      "failed: 38(eof)), after SQL Server had begun to write it, so it holds no whole backup and cannot be recovered. "
      "Its log tail is backup i-3 of label 9. Restore label 9 to bring it back as it was before this restore."))
      << ::testing::PrintToString(lines.lines());
  const auto extra = summary_databases(d);
  EXPECT_EQ(extra.at("restored"), std::vector<std::string>{"SRV/sales|replaced|||"});
  EXPECT_EQ(extra.at("restoring"), std::vector<std::string>{"SRV/sales||||the restore of backup d-1 ended part-way"});
}

// A restore to a new name meets another connection's restore of that name: its RESTORE refused
// for exclusive access names nothing (the database there is the other's); one whose full backup was
// restored but whose log restore was then refused (the other connection has recovered the database
// over it, or restores it) says exactly that, and so does one whose every statement completed while
// the database is restoring again: none claims what the database now holds.
TEST_F(restore_pipeline_threads, a_restore_refused_for_another_connections_database_names_nothing_of_it) {
  struct row {
    const char* failing;
    const char* failure;
    const char* state;  // the database as the other connection left it
    const char* line;   // "" none naming Sales_same
  };
  const row rows[] = {
      {"SRV/sales/f-0", "Msg 3101, Level 16, State 1, Line 1: Exclusive access could not be obtained.", "RESTORING",
       ""},
      {"SRV/sales/i-1", "Msg 3117, Level 16, State 1, Line 1: The log or differential backup cannot be restored.",
       "ONLINE",
       "Database SRV/Sales_same is no longer as its failed restore left it: its restore of backup f-0 of label 5 "
       "completed WITH NORECOVERY, then SQL Server refused the restore of backup i-1 (Msg 3117, Level 16, State 1, "
       "Line 1: The log or differential backup cannot be restored.). Another connection restores it, or has restored "
       "or recovered it since: what it holds is not this restore's."},
      {"SRV/sales/i-1", "Msg 3101, Level 16, State 1, Line 1: Exclusive access could not be obtained.", "RESTORING",
       "Database SRV/Sales_same is no longer as its failed restore left it: its restore of backup f-0 of label 5 "
       "completed WITH NORECOVERY, then SQL Server refused the restore of backup i-1 (Msg 3101, Level 16, State 1, "
       "Line 1: Exclusive access could not be obtained.). Another connection restores it, or has restored or "
       "recovered it since: what it holds is not this restore's."},
      // Every statement completed, the last WITH RECOVERY, and the database is restoring: another's.
      {"none", "", "RESTORING",
       "Database SRV/Sales_same is no longer as its restore left it: its restore of backup i-1 of label 5 completed "
       "WITH RECOVERY, but the database is RESTORING now. Another connection restores it, or has restored it since: "
       "what it holds is not this restore's."},
  };
  options.newdbname = "Sales_same";
  options.status_wrapup_summary_timeout = 1;
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.failing) + " " + r.failure);
    runstage::reset();
    tasks.messages.clear();
    tasks.scripts.clear();
    tasks.scripts[r.failing] = tasks_test::script{1, true};
    tasks.scripts[r.failing].failure = r.failure;
    recording_driver& d = driver();
    d.states = {{"SRV/Sales_same", r.state}};
    d.targets = {entry("SRV/sales/f-0"), entry("SRV/sales/i-1")};
    line_capture lines;
    walk(d);
    std::vector<std::string> naming;
    for (const std::string& line : lines.lines())
      if (line.find("Database SRV/Sales_same") != std::string::npos) naming.push_back(line);
    if (*r.line) {
      ASSERT_EQ(naming.size(), 1u) << ::testing::PrintToString(naming);
      EXPECT_NE(naming[0].find(r.line), std::string::npos) << naming[0];
    } else {
      EXPECT_TRUE(naming.empty()) << ::testing::PrintToString(naming);
    }
    EXPECT_TRUE(summary_databases(d).empty());
  }
}

// The full backup was restored WITH NORECOVERY, then SQL Server refused the next statement of the
// chain before it wrote (a log too recent or too early, of another recovery path, a differential of
// another base): the database holds what the full backup's restore left, and the lines say so; none
// says the refused statement wrote to it.
TEST_F(restore_pipeline_threads, a_chain_refusal_after_a_restore_that_completed_leaves_what_that_restore_made) {
  const char* const refusals[] = {
      "Msg 4305, Level 16, State 1, Line 1: The log in this backup set begins at LSN 300, which is too recent to "
      "apply to the database.",
      "Msg 4326, Level 16, State 1, Line 1: The log in this backup set terminates at LSN 100, which is too early to "
      "apply to the database.",
      "Msg 4330, Level 16, State 1, Line 1: The log in this backup set is on a recovery path that is inconsistent "
      "with the database.",
      "Msg 3136, Level 16, State 1, Line 1: This differential backup cannot be restored because the database has not "
      "been restored to the correct earlier state.",
  };
  options.status_wrapup_summary_timeout = 1;
  for (const char* refusal : refusals) {
    SCOPED_TRACE(refusal);
    runstage::reset();
    tasks.messages.clear();
    tasks.scripts.clear();
    const std::string second = std::string(refusal).find("3136") != std::string::npos ? "d-1" : "i-1";
    tasks.scripts["SRV/sales/" + second] = tasks_test::script{1, true};
    tasks.scripts["SRV/sales/" + second].failure = refusal;
    recording_driver& d = driver();
    d.metadata_ = qksql_metadata(xml_messagep(new xml_message(
        ustring(R"(<sqlmetadata version="1.1"><instance name="SRV"><database name="sales">)"
                R"(<backup_data name="f-0" first_lsn="10" last_lsn="20"/></database></instance></sqlmetadata>)"),
        false, false)));
    d.states = {{"SRV/sales", "RESTORING"}};
    d.targets = {entry("SRV/sales/f-0"), entry("SRV/sales/" + second)};
    line_capture lines;
    walk(d);
    EXPECT_TRUE(
        lines.contains("Database SRV/sales was left in the RESTORING state by its failed restore: it holds "
                       "backup f-0 of label 5 (last LSN 20), restored WITH NORECOVERY; the restore of backup " +
                       second + " failed: " + refusal + ". Restore the rest of its chain"))
        << ::testing::PrintToString(lines.lines());
    for (const std::string& line : lines.lines()) EXPECT_EQ(line.find("part-way"), std::string::npos) << line;
    const auto extra = summary_databases(d);
    EXPECT_EQ(extra.at("restored"), std::vector<std::string>{"SRV/sales|replaced|5|f-0|"});
    ASSERT_EQ(extra.count("restoring"), 1u);
    EXPECT_EQ(extra.at("restoring")[0].rfind("SRV/sales||5|f-0|the restore of backup " + second + " failed", 0), 0u)
        << extra.at("restoring")[0];
  }
}

// Each backup a line names is given with its own last LSN: a log backup's record holds it as its
// backup_lsn; a record that holds its own set's LSNs gives its last_lsn; a full or differential
// backup's record of before holds only the LSN of the log backup before it, which is none of its
// own, so none is given. Names are given as they are, a "/" in a database's name too.
TEST_F(restore_pipeline_threads, a_database_left_restoring_is_named_as_it_is_with_its_backups_own_last_lsn) {
  struct row {
    const char* records;             // of the database Sa/les, in the backup's document
    std::vector<std::string> chain;  // the backups restored: the last one fails
    const char* line;
  };
  const row rows[] = {
      {R"(<backup_data name="f-0" backup_lsn="100"/><backup_data name="i-1" backup_lsn="300"/>)",
       {"f-0", "i-1"},
       "Database SRV/Sa/les was left in the RESTORING state by its failed restore: it holds backup f-0 of label 5, "
       "restored WITH NORECOVERY; the restore of backup i-1 failed"},
      {R"(<backup_data name="f-0" backup_lsn="100" first_lsn="120" last_lsn="150"/><backup_data name="i-1"/>)",
       {"f-0", "i-1"},
       "Database SRV/Sa/les was left in the RESTORING state by its failed restore: it holds backup f-0 of label 5 "
       "(last LSN 150), restored WITH NORECOVERY; the restore of backup i-1 failed"},
      {R"(<backup_data name="f-0" backup_lsn="100"/><backup_data name="i-1" backup_lsn="300"/><backup_data name="i-2"/>)",
       {"f-0", "i-1", "i-2"},
       "Database SRV/Sa/les was left in the RESTORING state by its failed restore: it holds backup i-1 of label 5 "
       "(last LSN 300), restored WITH NORECOVERY; the restore of backup i-2 failed"},
      // Stored with its own set whose last LSN the history did not give: its backup_lsn is the
      // database's newest, none of its own, so none is given.
      {R"(<backup_data name="f-0" backup_lsn="100"/><backup_data name="i-1" backup_lsn="900" first_lsn="100" )"
       R"(last_lsn=""/><backup_data name="i-2"/>)",
       {"f-0", "i-1", "i-2"},
       "Database SRV/Sa/les was left in the RESTORING state by its failed restore: it holds backup i-1 of label 5, "
       "restored WITH NORECOVERY; the restore of backup i-2 failed"},
      // A differential over a log backup: its record's backup_lsn is that log backup's, its own set
      // ends at 350.
      {R"(<backup_data name="f-0" backup_lsn="100"/><backup_data name="i-1" backup_lsn="300"/>)"
       R"(<backup_data name="d-2" backup_lsn="300" first_lsn="320" last_lsn="350"/><backup_data name="i-3"/>)",
       {"f-0", "d-2", "i-3"},
       "Database SRV/Sa/les was left in the RESTORING state by its failed restore: it holds backup d-2 of label 5 "
       "(last LSN 350), restored WITH NORECOVERY; the restore of backup i-3 failed"},
      // A differential stored before sets were kept: none of its own.
      {R"(<backup_data name="f-0" backup_lsn="100"/><backup_data name="d-1" backup_lsn="300"/><backup_data name="i-2"/>)",
       {"f-0", "d-1", "i-2"},
       "Database SRV/Sa/les was left in the RESTORING state by its failed restore: it holds backup d-1 of label 5, "
       "restored WITH NORECOVERY; the restore of backup i-2 failed"},
  };
  options.status_wrapup_summary_timeout = 1;
  for (const row& r : rows) {
    SCOPED_TRACE(r.records);
    runstage::reset();
    tasks.messages.clear();
    tasks.scripts.clear();
    tasks.scripts["SRV/Sa/les/" + r.chain.back()] = tasks_test::script{1, true};
    recording_driver& d = driver();
    d.metadata_ = qksql_metadata(xml_messagep(new xml_message(
        ustring((std::string(R"(<sqlmetadata version="1.1"><instance name="SRV"><database name="Sa/les">)") +
                 r.records + "</database></instance></sqlmetadata>")
                    .c_str()),
        false, false)));
    d.states = {{"SRV/Sa&#x2f;les", "RESTORING"}};
    d.targets.clear();
    for (const std::string& backup : r.chain) d.targets.push_back(entry("SRV/Sa&#x2f;les/" + backup));
    line_capture lines;
    walk(d);
    EXPECT_TRUE(lines.contains(r.line)) << ::testing::PrintToString(lines.lines());
    // The user log's lines (the debug trace names paths in their stored form).
    for (const std::string& line : lines.lines())
      if (line.rfind("Error", 0) == 0 || line.rfind("Info", 0) == 0 || line.rfind("Warning", 0) == 0)
        EXPECT_EQ(line.find("&#x"), std::string::npos) << line;
    const auto extra = summary_databases(d);
    ASSERT_EQ(extra.count("restoring"), 1u);
    const std::string holds = r.chain[r.chain.size() - 2];
    EXPECT_EQ(extra.at("restoring")[0].rfind("SRV/Sa/les||5|" + holds + "|", 0), 0u) << extra.at("restoring")[0];
  }
}

// Every statement completed, the last asked to recover the database (or leave it in standby), and
// the server left it restoring: a stop its last log backup does not reach (a mark; a point in time
// after its last transaction the command itself ends the restore at). The restore failed for that
// database: its steps are counted lost, and the Error and the summary name it, the backup it holds
// and why, in the server's words. A database the server recovered, or one asked left restoring, is
// no failure.
TEST_F(restore_pipeline_threads, a_database_the_server_left_restoring_where_it_was_asked_recovered_fails_for_it) {
  const char* const kMark =
      "This backup set contains records that were logged before the designated mark. The database is being left "
      "in the restoring state so that more roll forward can be performed.";
  const char* const kPoint =
      "This backup set contains records that were logged before the designated point in time. The database is "
      "being left in the restoring state so that more roll forward can be performed.";
  struct row {
    const char* name;
    const char* pitormark;  // "" no stop
    const char* recovery;   // recoveryoperation
    const char* message;    // the server's message of the log restore ("" none)
    const char* state;      // the database after the run
    uint64_t lost;
    const char* why;  // the failure the summary gives ("" none restoring)
  };
  const row rows[] = {
      {"a mark the last log backup does not hold", "markname", "", kMark, "RESTORING", 2,
       "SQL Server left it restoring: "},
      {"a mark a standby restore's last log backup does not hold", "markname", "standby", kMark, "RESTORING", 2,
       "SQL Server left it restoring: "},
      {"a point in time the command did not end the restore at", "pointintime", "", kPoint, "RESTORING", 2,
       "SQL Server left it restoring: "},
      {"no reason given", "markname", "", "", "RESTORING", 2,
       "SQL Server left it restoring: SQL Server gave no reason"},
      {"recovered at the mark", "markname", "", "", "ONLINE", 0, ""},
      {"asked to be left restoring", "markname", "norecovery", kMark, "RESTORING", 0, "-"},
  };
  options.status_wrapup_summary_timeout = 1;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    runstage::reset();
    tasks.messages.clear();
    tasks.scripts.clear();
    options.pitormark = r.pitormark;
    options.pitormarkstr = std::string(r.pitormark) == "pointintime" ? "2026-12-01T10:00:00" : "m";
    options.recoveryoperation = r.recovery;
    tasks.scripts["SRV/sales/i-1"] = tasks_test::script{1, false};
    tasks.scripts["SRV/sales/i-1"].messages = {"Processed 2 pages for database 'sales'."};
    if (*r.message)
      tasks.scripts["SRV/sales/i-1"].messages.insert(tasks.scripts["SRV/sales/i-1"].messages.begin(), r.message);
    recording_driver& d = driver();
    d.metadata_ = qksql_metadata(xml_messagep(new xml_message(
        ustring(R"(<sqlmetadata version="1.1"><instance name="SRV"><database name="sales">)"
                R"(<backup_data name="f-0" first_lsn="10" last_lsn="20"/><backup_data name="i-1" first_lsn="20" )"
                R"(last_lsn="300"/></database></instance></sqlmetadata>)"),
        false, false)));
    d.states = {{"SRV/sales", r.state}};
    d.targets = {entry("SRV/sales/f-0"), entry("SRV/sales/i-1")};
    line_capture lines;
    walk(d);
    EXPECT_EQ(d.cancelled_or_aborted_targets_count(), r.lost);
    const std::string said = *r.message ? r.message : "SQL Server gave no reason";
    const std::string left =
        std::string("Database SRV/sales was left in the RESTORING state by its failed restore, where it was asked ") +
        (std::string(r.recovery) == "standby" ? "in standby" : "recovered") +
        ": the restore of backup i-1 of label 5 (last LSN 300) completed, and SQL Server left the database restoring "
        "(" +
        said +
        "). It holds that backup: restore the rest of its chain, or bring it online with RESTORE DATABASE "
        "WITH RECOVERY.";
    EXPECT_EQ(lines.contains(left), r.lost > 0) << ::testing::PrintToString(lines.lines());
    // Only the words that say why: not the count of pages.
    for (const std::string& line : lines.lines())
      if (line.find("by its failed restore") != std::string::npos)
        EXPECT_EQ(line.find("Processed"), std::string::npos) << line;
    const auto extra = summary_databases(d);
    EXPECT_EQ(extra.at("restored"), std::vector<std::string>{"SRV/sales|replaced|5|i-1|"});
    if (std::string(r.why) == "-") {
      EXPECT_EQ(extra.at("restoring"), std::vector<std::string>{"SRV/sales||5|i-1|"});
    } else if (*r.why) {
      EXPECT_EQ(extra.at("restoring"),
                std::vector<std::string>{std::string("SRV/sales||5|i-1|") + r.why + (*r.message ? r.message : "")});
    } else {
      EXPECT_EQ(extra.count("restoring"), 0u);
    }
  }
}

TEST_F(restore_pipeline_threads, a_restore_to_files_ends_the_work_order_with_its_targets_counted) {
  options.redirecttofile = true;
  recording_driver& d = driver();
  d.targets = {entry("SRV/sales/f-0"), entry("SRV/sales/i-1")};
  walk(d);
  EXPECT_EQ(d.calls, front_then({"redirect_to_file"}));
  EXPECT_TRUE(tasks.messages.empty());
  EXPECT_EQ(d.expanded_targets_count(), 2u);
  EXPECT_EQ(d.snapview_targets_count(), 2u);
}

}  // namespace

namespace {

TEST_F(restore_pipeline_threads, the_run_at_start_scripts_run_once_before_the_restore_with_the_work_order) {
  scratch_folder var;
  options.sysdir = ustring((std::filesystem::path(__FILE__).parent_path() / "../shell/testdata/sys").c_str());
  options.vardir = ustring(var.path().c_str());
  stringlist start;
  start.push_back("dump_env.sh start");
  options.run_at_start = start;
  recording_driver& d = driver();
  d.targets = {entry("SRV/sales/f-0")};
  walk(d);
  EXPECT_EQ(read_test_file(var / "hooks.log"),
            "== start\n"
            "VELMORA_CID=c0ffee\n"
            "VELMORA_PID=3006-SQL\n"
            "VELMORA_PIDNAME=SQL\n"
            "VELMORA_PIDNUM=3006\n"
            "VELMORA_WID=AGT-1734170000123\n"
            "VELMORA_WORKORDERTYPE=restore\n");
  EXPECT_EQ(tasks.messages.size(), 1u);
}

}  // namespace
