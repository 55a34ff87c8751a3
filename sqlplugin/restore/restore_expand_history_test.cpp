// The restore's expansion of a metadata document the plug-in wrote itself: the backup history of
// the simulated SQLDEMO (a full, a log, a differential and a log backup of Sales, with master in
// the last run) recorded run by run as the backup workflow records it, each run's document built
// on the one stored before it, then read back by the expansion as a load from the server leaves
// it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sim/database.h"
#include "sim/msdb.h"
#include "sim/simtime.h"
#include "sqlplugin/restore/restore_test_support.h"
#include "sqlplugin/sql/sql_test_support.h"

namespace restore_test {

class restore_expand_history : public sql_test::estate_test {
 protected:
  void SetUp() override {
    estate_test::SetUp();
    make("default");
    options.labelnum = ustring("12");
    options.Optimize_differential_restore = false;
  }

  // One backupset row of the database: type D (full), I (differential) or L (log).
  void history(const char* database, char type, int64_t start, int64_t finish, uint64_t last_lsn) {
    sql_test::append_backupset(estate->resolve_server("SQLDEMO"), {{"database_name", database},
                                                                  {"type", std::string(1, type)},
                                                                  {"is_copy_only", "0"},
                                                                  {"last_lsn", std::to_string(last_lsn)},
                                                                  {"backup_start_date", sql_test::msdb_time(start)},
                                                                  {"backup_finish_date", sql_test::msdb_time(finish)}});
  }

  // One backup run: the document of its databases' backups (key), each record added to the chain
  // the stored document holds for the database, as the backup workflow writes it after the run;
  // stored as its text, which the next run and the restore read back.
  void backup_run(const std::vector<std::pair<const char*, const char*>>& backups) {
    qksql_metadata doc = qksql_metadata::create();
    doc.set_threadpool_size(3);
    for (const auto& [database, key] : backups) {
      upath_sql target(ustring("SQLDEMO/") + database + "/" + key, 3, ustring("/"), false);
      xml_messagep entry;
      if (stored_.find_database(ustring("SQLDEMO"), ustring(database), entry, false)) target.set_metadata(entry);
      int32_t incomplete = 0;
      ustring when;
      ASSERT_TRUE(doc.update_target(sql_settings(), false, target, incomplete, when, false)) << database << " " << key;
      EXPECT_EQ(incomplete, 0);
    }
    stored_ = qksql_metadata(xml_messagep(new xml_message(doc.image(), false, false)));
  }

  // The expansion of the stored document for the selection.
  std::string expand(std::initializer_list<const char*> targets) {
    driver_ = new restore_driver(&table, &options, sup_test::work_order(ctl_message::type::restore));
    restore_driver& d = *static_cast<restore_driver*>(driver_.get());
    d.local_metadata_container.set(options.labelnum, stored_);
    for (const char* t : targets) d.target_list_.push_back(ustring(t));
    return texts(d.expand_targets(d.workorder_message()));
  }

  qksql_config_flags options;
  ctl_table table;
  qksql_assistp driver_;
  qksql_metadata stored_ = qksql_metadata::create();
};

TEST_F(restore_expand_history, a_chain_the_plug_in_recorded) {
  history("Sales", 'D', 1700000000, 1700000100, 1000);
  backup_run({{"Sales", "f-0"}});
  history("Sales", 'L', 1700000400, 1700000450, 2000);
  backup_run({{"Sales", "i-1"}});
  history("Sales", 'I', 1700000600, 1700000650, 2500);
  backup_run({{"Sales", "d-2"}});
  // The last run: master (always a full backup) and the next log backup of Sales.
  history("master", 'D', 1700000790, 1700000800, 500);
  history("Sales", 'L', 1700000800, 1700000850, 3000);
  backup_run({{"master", "f-0"}, {"Sales", "i-3"}});

  EXPECT_EQ(expand({"SQLDEMO/Sales"}),
            "SQLDEMO/Sales/f-0+norecovery,SQLDEMO/Sales/i-1+norecovery,SQLDEMO/Sales/d-2+norecovery,"
            "SQLDEMO/Sales/i-3+latest");
  options.Optimize_differential_restore = true;
  options.restoresystem = true;
  EXPECT_EQ(expand({}),
            "SQLDEMO/master/f-0+latest+system+single,SQLDEMO/Sales/f-0+norecovery,SQLDEMO/Sales/d-2+norecovery,"
            "SQLDEMO/Sales/i-3+latest");
  // The stored backup ran three streams at once.
  EXPECT_EQ(options.max_parallel, 3);
}

}  // namespace restore_test
