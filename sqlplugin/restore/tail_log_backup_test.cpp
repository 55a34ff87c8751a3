// The tail-log backup: its tasks on the task stand-ins (one per database, keyed after the chain
// of the last full backup), the sub-work order as a fixed vector, what happens to the restore list
// (entries marked, the tail-log backup appended, excluded databases dropped, the view number and
// the order), master and msdb, the prerequisite and last-session rules, an aborted task, online
// recovery's pass, and a cancel.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/runstage.h"
#include "capture.h"
#include "ctl/ctl_names.h"
#include "ctl/ctl_table.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/restore/restore_marks.h"
#include "sqlplugin/restore/restore_test_support.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/tasks/tasks_test_support.h"
#include "xml/workorder.h"

namespace {

using restore_test::entry;

// What the stored history says of a database.
struct history {
  std::string last_full = "5";
  int32_t last_key = 2;  // the chain holds f-0, then i-1 ... i-last_key; -1: an empty chain
  std::string reason;    // a failed prerequisite's reason
};

// The restore driver with the backup side's answers scripted by database.
class tail_log_driver : public restore_test::restore_driver {
 public:
  using restore_test::restore_driver::restore_driver;
  ~tail_log_driver() override { join(); }
  using qksql_restore_assist::log_tail_backup;

  std::map<std::string, history> histories;  // by "server/database"; others get the defaults
  std::vector<std::string> merged;           // the chain references of each merge
  std::string cancel_at_database;            // the prerequisites of this database record a cancel
  bool own_prerequisites = false;            // the driver's own prerequisites run
  bool merge_fails = false;                  // the merge's engine fails
  std::vector<std::string> brought_back;     // the databases brought back online

 protected:
  bool tail_log_prerequisites(upath_sql& e, bool, ustring& last_full, upath_sql_list& chain,
                              ustring& reason) override {
    if (own_prerequisites) return qksql_restore_assist::tail_log_prerequisites(e, false, last_full, chain, reason);
    const std::string database = e.escaped_image(false).to_std();
    if (database == cancel_at_database) RunStage::current().set_exit(EXIT_ABORT, "terminated", false);
    const history h = histories.count(database) ? histories[database] : history();
    if (!h.reason.empty()) {
      reason = h.reason;
      return false;
    }
    last_full = h.last_full;
    if (h.last_key >= 0) chain.push_back(entry(database + "/f-0"));
    for (int32_t k = 1; k <= h.last_key; ++k) chain.push_back(entry(database + "/i-" + std::to_string(k)));
    return true;
  }
  ustring tail_log_last_full(const upath_sql&) override { return ustring("9"); }
  uint64_t tail_log_merge(const stringlist& refs, bool) override {
    std::string text;
    for (const ustring& r : refs) text += (text.empty() ? "" : " ") + r.to_std();
    merged.push_back(text);
    return merge_fails ? 0 : static_cast<uint64_t>(refs.size()) + 1;
  }
  bool bring_back_online(const upath_sql& database) override {
    brought_back.push_back(database.escaped_image(false).to_std());
    return true;
  }
};

class tail_log_backup_threads : public tasks_test::tasks_fixture {
 protected:
  void SetUp() override {
    tasks_fixture::SetUp();
    qksql_task_factory::install(&tasks);
    options.labelnum = "5";
    options.encrypt = "tls";
    options.encrypt_strength = "high";
  }
  void TearDown() override {
    qksql_task_factory::install(nullptr);
    tasks_fixture::TearDown();
  }

  tail_log_driver& driver(ctl_messagep order = restore_test::restore_order("5")) {
    driver_ = new tail_log_driver(&table, &options, order);
    return *static_cast<tail_log_driver*>(driver_.get());
  }
  // A list of targets; a "+" after a target marks its tail-log restore, a "@" its online file
  // restore.
  static target_container targets(const std::vector<std::string>& texts) {
    upath_sql_list out;
    for (std::string t : texts) {
      const bool tail = t.back() == '+';
      const bool online = t.back() == '@';
      if (tail || online) t.pop_back();
      upath_sql target = entry(t);
      restore_marks::set_tail_log_restore(target, tail);
      restore_marks::set_online_file_restore(target, online);
      out.push_back(target);
    }
    return target_container(out);
  }
  // The list as "target[flags]" words: n norecovery, t tail-log restore, l latest backup, o online.
  static std::string image(const target_container& list) {
    std::string out;
    for (const upath_sql& t : list.get_list()) {
      out += (out.empty() ? "" : " ") + t.image(ustring("/")).to_std();
      std::string flags;
      if (t.get_norecovery()) flags += "n";
      if (restore_marks::tail_log_restore(t)) flags += "t";
      if (restore_marks::latest_backup(t)) flags += "l";
      if (restore_marks::online_file_restore(t)) flags += "o";
      if (!flags.empty()) out += "[" + flags + "]";
    }
    return out;
  }
  // The targets of the tasks the stand-in factory made, in order.
  std::string task_targets() const {
    std::string out;
    for (const ctl_messagep& m : tasks.messages) {
      workorder order(m->element());
      std::vector<ustring> names;
      order.get_list(workorder::section_type::targetlist, names, nullptr);
      for (const ustring& n : names) out += (out.empty() ? "" : " ") + n.to_std();
    }
    return out;
  }

  tasks_test::factory tasks;
  ctl_table table;
  qksql_config_flags options;
  qksql_assistp driver_;
};

TEST_F(tail_log_backup_threads, master_alone_is_skipped_and_nothing_changes) {
  tail_log_driver& d = driver();
  target_container source = targets({"SRV/master"});
  target_container list = targets({"SRV/master/f-0"});
  line_capture lines;
  EXPECT_TRUE(d.log_tail_backup(source, list, false));
  EXPECT_TRUE(lines.contains("The tail-log backup for the 'master' database will be skipped because it uses the "
                             "simple recovery model, which does not support transaction log backups."));
  EXPECT_TRUE(tasks.messages.empty());
  EXPECT_TRUE(d.merged.empty());
  EXPECT_EQ(image(list), "SRV/master/f-0");
  EXPECT_EQ(d.skip_db_error_count(), 1);
  EXPECT_EQ(d.cancelled_or_aborted_targets_count(), 0u);
}

TEST_F(tail_log_backup_threads, each_database_gets_the_next_log_key_and_the_restore_reads_the_new_view) {
  tail_log_driver& d = driver();
  d.histories["SRV/sales"].last_key = 7;
  d.histories["SRV/hr"].last_key = -1;
  target_container source = targets({"SRV/sales+", "SRV/msdb", "SRV/hr"});
  target_container list = targets({"SRV/sales/f-0+", "SRV/sales/i-1+", "SRV/msdb/f-0", "SRV/hr/f-0", "SRV/a/f-0"});
  line_capture lines;
  ASSERT_TRUE(d.log_tail_backup(source, list, false));
  EXPECT_TRUE(lines.contains("The tail-log backup for the 'msdb' database will be skipped because it uses the simple "
                             "recovery model, which does not support transaction log backups."));
  EXPECT_TRUE(lines.contains("Working on target 'SRV/sales/i-8'"));
  EXPECT_TRUE(lines.contains("Creating manager for 'SRV/hr/i-1'"));
  EXPECT_EQ(task_targets(), "SRV/sales/i-8 SRV/hr/i-1");
  // Only the database whose tail is restored is appended; msdb, excluded, leaves the list; the
  // list is read from the new view, in the restore order.
  EXPECT_EQ(image(list), "SRV/a/f-0 SRV/hr/f-0 SRV/sales/f-0[nt] SRV/sales/i-1[nt] SRV/sales/i-8[t]");
  EXPECT_EQ(list.viewnum().to_std(), "9");
  ASSERT_EQ(d.merged.size(), 1u);
  EXPECT_EQ(d.merged[0],
            "5|SRV/sales/f-0 5|SRV/sales/i-1 5|SRV/sales/i-2 5|SRV/sales/i-3 5|SRV/sales/i-4 5|SRV/sales/i-5 "
            "5|SRV/sales/i-6 5|SRV/sales/i-7");
  EXPECT_EQ(d.snapview_targets_count(), 9u);
  EXPECT_EQ(d.skip_db_error_count(), 1);

  // The sub-work order of the first task, as the engine gets it.
  ASSERT_EQ(tasks.messages.size(), 2u);
  EXPECT_EQ(tasks.messages[0]->get_type(), static_cast<int32_t>(ctl_mtype::snapup));
  EXPECT_EQ(restore_test::order_image(tasks.messages[0]),
            "snapup pid=SQL pidnum=3006 wid=AGT-1734170000123 cid=c0ffee\n"
            "agent_directives: encrypt=tls encrypt-strength=high xmlunentitifyzelpaths=true from-stdin=true "
            "freezetimeout=0 freezemethod=none enable-filecache=false hiddensnapup=true\n"
            "targetlist: SRV/sales/i-8\n");
}

TEST_F(tail_log_backup_threads, the_work_orders_key_strength_reaches_the_sub_work_order) {
  ctl_messagep order = restore_test::restore_order("5");
  workorder flags(order->element());
  flags.add_agent_directive(ustring("kln-encrypt-strength"), ustring("aes256"), 3001, ustring());
  flags.merge_into_message(order->element());
  tail_log_driver& d = driver(order);
  target_container source = targets({"SRV/sales"});
  target_container list = targets({"SRV/sales/f-0"});
  ASSERT_TRUE(d.log_tail_backup(source, list, false));
  ASSERT_EQ(tasks.messages.size(), 1u);
  EXPECT_NE(restore_test::order_image(tasks.messages[0]).find("encrypt-strength=high kln-encrypt-strength=aes256 "),
            std::string::npos);
}

TEST_F(tail_log_backup_threads, prerequisites_and_the_last_session_rule_exclude_databases) {
  options.labelnum = "3";  // an older session than the last full backup (5)
  tail_log_driver& d = driver();
  d.histories["SRV/pay"].reason = "The selected backup was created with an older version of plug-in.";
  target_container source = targets({"SRV/pay", "SRV/old+", "SRV/copy"});
  target_container list = targets({"SRV/pay/f-0", "SRV/old/f-0+", "SRV/copy/f-0"});
  list.set_viewnum(ustring("3"));
  line_capture lines;
  ASSERT_TRUE(d.log_tail_backup(source, list, false));
  EXPECT_TRUE(lines.contains("Tail-log backup for database SRV/pay cannot be performed. The selected backup was "
                             "created with an older version of plug-in."));
  EXPECT_TRUE(lines.contains("Database SRV/old will be skipped. A tail-log backup cannot be performed because the "
                             "selected backup session (labelnum: 3) is not the last in the sequence "
                             "(last_full_snapup: 5)."));
  // The database without a tail restore still gets its tail backed up, as a safety copy the
  // restore does not read: nothing appended, the view number kept.
  EXPECT_EQ(task_targets(), "SRV/copy/i-3");
  EXPECT_EQ(image(list), "SRV/copy/f-0");
  EXPECT_EQ(list.viewnum().to_std(), "3");
  ASSERT_EQ(d.merged.size(), 1u);
  EXPECT_EQ(d.merged[0], "5|SRV/copy/f-0 5|SRV/copy/i-1 5|SRV/copy/i-2");
  EXPECT_EQ(d.cancelled_or_aborted_targets_count(), 2u);
  EXPECT_EQ(d.skip_db_error_count(), 0);
}

TEST_F(tail_log_backup_threads, a_backup_of_an_older_metadata_version_gets_no_tail_log_backup) {
  tail_log_driver& d = driver();
  d.own_prerequisites = true;
  d.metadata_ = qksql_metadata(restore_test::fixture("sqlmeta_v10.xml"));
  target_container source = targets({"SRV/Sales"});
  target_container list = targets({"SRV/Sales/f-0"});
  line_capture lines;
  ASSERT_TRUE(d.log_tail_backup(source, list, false));
  EXPECT_TRUE(lines.contains("Tail-log backup for database SRV/Sales cannot be performed. The selected backup was "
                             "created with an older version of plug-in."));
  EXPECT_TRUE(tasks.messages.empty());
  EXPECT_TRUE(list.get_list().empty());
  EXPECT_EQ(d.cancelled_or_aborted_targets_count(), 1u);
}

TEST_F(tail_log_backup_threads, an_aborted_task_fails_the_call_after_the_completed_ones_are_merged) {
  tasks.scripts["SRV/hr/i-3"] = tasks_test::script{1, true};
  tail_log_driver& d = driver();
  target_container source = targets({"SRV/sales+", "SRV/hr+"});
  target_container list = targets({"SRV/sales/f-0+", "SRV/hr/f-0+"});
  line_capture lines;
  EXPECT_FALSE(d.log_tail_backup(source, list, false));
  ASSERT_EQ(d.merged.size(), 1u);
  EXPECT_EQ(d.merged[0], "5|SRV/sales/f-0 5|SRV/sales/i-1 5|SRV/sales/i-2");
  EXPECT_TRUE(lines.contains("The tail-log backup of database SRV/hr did not complete; the restore stops."));
  // The store is asked which backup holds the tail taken, after the chain of label 5.
  EXPECT_EQ(d.tails_asked, std::vector<std::string>{"SRV/sales/i-3|5"});
  EXPECT_TRUE(
      lines.contains("The tail-log backup of database SRV/sales was taken; the database was not restored. Its "
                     "log tail is backup i-3 of label 9."));
  EXPECT_EQ(d.cancelled_or_aborted_targets_count(), 1u);
  // Neither stays restoring: the failed one's BACKUP LOG may have ended on the server before its
  // task failed.
  EXPECT_EQ(d.brought_back, (std::vector<std::string>{"SRV/sales", "SRV/hr"}));
  // The restore list is left as it was.
  EXPECT_EQ(image(list), "SRV/sales/f-0[t] SRV/hr/f-0[t]");
}

// The tails were taken WITH NORECOVERY, then their merge into a view did not end well: they count
// as no backup the restore may rest on, so the call fails, nothing is appended to the restore list,
// and each database whose tail was taken is brought back online with an Error naming it and where
// its tail is, as the store answers: in no backup, in the view the engine stored before it failed,
// or in none because the work order was cancelled before any merge ran (no merge, no question).
TEST_F(tail_log_backup_threads, a_merge_that_fails_brings_the_databases_back_and_names_where_the_tails_are) {
  struct row {
    const char* what;
    const char* view;  // the store's answer
    bool cancel;       // a cancel is recorded as the last tail ends
    const char* line;  // after "The tail-log backup of database <db>"
  };
  const row rows[] = {
      {"none stored", "", false,
       " could not be stored: its merge into a backup view failed, so nothing is restored over the database. Its log "
       "tail, backup i-3, is in no backup the store shows."},
      {"stored, then failed", "9", false,
       " is stored, but its merge into a backup view reported a failure, so nothing is restored over the database. "
       "Its log tail is backup i-3 of label 9."},
      {"cancelled before the merge", "9", true,
       " was taken, but the work order was cancelled before it was merged into a backup view, so nothing is restored "
       "over the database."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    runstage::reset();
    tasks.messages.clear();
    tasks.scripts["SRV/hr/i-3"].cancel_after = r.cancel;
    tail_log_driver& d = driver();
    d.merge_fails = true;
    d.tail_view = r.view;
    target_container source = targets({"SRV/sales+", "SRV/hr"});
    target_container list = targets({"SRV/sales/f-0+", "SRV/hr/f-0"});
    line_capture lines;
    EXPECT_FALSE(d.log_tail_backup(source, list, false));
    EXPECT_EQ(d.merged.size(), r.cancel ? 0u : 1u);
    EXPECT_EQ(d.tails_asked.size(), r.cancel ? 0u : 2u);
    for (const char* database : {"SRV/sales", "SRV/hr"})
      EXPECT_TRUE(lines.contains(std::string("The tail-log backup of database ") + database + r.line))
          << database << "\n"
          << ::testing::PrintToString(lines.lines());
    EXPECT_EQ(d.brought_back, (std::vector<std::string>{"SRV/sales", "SRV/hr"}));
    EXPECT_EQ(image(list), "SRV/sales/f-0[t] SRV/hr/f-0");
    EXPECT_EQ(d.snapview_targets_count(), 0u);
  }
  runstage::reset();
}

TEST_F(tail_log_backup_threads, online_file_restores_get_their_tail_in_the_online_pass_only) {
  {
    // The restore pass leaves them to online recovery, restored without recovery meanwhile.
    tail_log_driver& d = driver();
    target_container source = targets({"SRV/files@", "SRV/db"});
    target_container list = targets({"SRV/files/f-0+", "SRV/db/f-0"});
    ASSERT_TRUE(d.log_tail_backup(source, list, false));
    EXPECT_EQ(task_targets(), "SRV/db/i-3");
    EXPECT_EQ(image(list), "SRV/files/f-0[n] SRV/db/f-0");
  }
  tasks.messages.clear();
  {
    // The online pass backs up only them; the tail is the database's latest backup.
    tail_log_driver& d = driver();
    target_container source = targets({"SRV/files@", "SRV/db"});
    target_container list = targets({"SRV/files/f-0"});
    upath_sql_list online = source.get_list();
    restore_marks::set_tail_log_restore(online[0], true);
    source.update_list(online);
    ASSERT_TRUE(d.log_tail_backup(source, list, true));
    EXPECT_EQ(task_targets(), "SRV/files/i-3");
    EXPECT_EQ(image(list), "SRV/files/f-0[nt] SRV/files/i-3[tl]");
  }
}

TEST_F(tail_log_backup_threads, a_cancel_stops_before_the_next_database) {
  tail_log_driver& d = driver();
  d.cancel_at_database = "SRV/hr";
  target_container source = targets({"SRV/sales", "SRV/hr", "SRV/pay"});
  target_container list = targets({"SRV/sales/f-0", "SRV/hr/f-0", "SRV/pay/f-0"});
  EXPECT_FALSE(d.log_tail_backup(source, list, false));
  EXPECT_TRUE(d.merged.empty());
  EXPECT_EQ(image(list), "SRV/sales/f-0 SRV/hr/f-0 SRV/pay/f-0");
}

}  // namespace
