// The restore order: system databases first (by server; master, msdb, model, then the others),
// then user databases by escaped image, each database's backups by key number, equal entries
// kept in their order; the system-database mark on master alone; the option check of a
// system-database restore.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture.h"
#include "sqlplugin/restore/restore_test_support.h"

namespace restore_test {

upath_sql marked(const char* text, bool is_system) {
  upath_sql t = target(text);
  t.is_system = is_system;
  return t;
}

TEST(restore_order, before_relation) {
  struct row {
    const char* a;
    bool a_system;
    const char* b;
    bool b_system;
    bool before;
  } rows[] = {
      {"S/Sales/f-0", false, "S/master/f-0", true, false},       // system databases first
      {"S/master/f-0", true, "S/Sales/f-0", false, true},
      {"S/MSDB/f-0", true, "S/Model/f-0", true, true},           // msdb by its rank in any case
      {"S/Model/f-0", true, "S/MSDB/f-0", true, false},
      {"A/model/f-0", true, "B/master/f-0", true, true},         // the server first
      {"b/master/f-0", true, "A/model/f-0", true, false},        // servers without case
      {"S/model/f-0", true, "S/distribution/f-0", true, true},   // another system database after model
      {"S/distribution/f-0", true, "S/Sales/f-0", false, true},  // ...and before user databases
      {"S/master/i-2", true, "S/master/f-0", true, false},       // one system database by key
      {"S/Alpha/f-0", false, "S/beta/f-0", false, true},         // user databases by image, without case
      {"S/Sales/i-2", false, "S/sales/d-1", false, false},       // names equal without case: by key
      {"S/sales/d-1", false, "S/Sales/i-2", false, true},
      {"S/Sales/i-1", false, "S/Sales/i-10", false, true},       // key numbers, not texts
      {"S/Sales/f-0", false, "S/Sales/f-0", false, false},       // equal: neither before
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
    EXPECT_EQ(qksql_restore_assist::upath_sort_for_restore(marked(r.a, r.a_system), marked(r.b, r.b_system)),
              r.before);
  }
}

TEST(restore_order, stable_sort_of_a_restore) {
  upath_sql_list list = {marked("SRV2/Hr/i-1", false),   marked("SRV1/Sales/i-3", false),
                         marked("SRV2/model/f-0", true), marked("SRV1/sales/d-2", false),
                         marked("SRV1/msdb/f-0", true),  marked("SRV2/master/f-0", true),
                         marked("SRV1/Sales/f-0", false), marked("SRV1/ReportDB/f-0", true),
                         marked("SRV1/master/i-1", true), marked("SRV1/master/f-0", true),
                         marked("SRV2/Hr/f-0", false),   marked("SRV1/SALES/d-2", false)};
  std::stable_sort(list.begin(), list.end(), qksql_restore_assist::upath_sort_for_restore);
  EXPECT_EQ(texts(list),
            "SRV1/master/f-0+system,SRV1/master/i-1+system,SRV1/msdb/f-0+system,SRV1/ReportDB/f-0+system,"
            "SRV2/master/f-0+system,SRV2/model/f-0+system,"
            "SRV1/Sales/f-0,SRV1/sales/d-2,SRV1/SALES/d-2,SRV1/Sales/i-3,SRV2/Hr/f-0,SRV2/Hr/i-1");
}

TEST(restore_order, only_master_restores_carry_the_system_database_mark) {
  upath_sql_list list = {marked("S/master/f-0", true), marked("S/MASTER/i-1", true), marked("S/msdb/f-0", true),
                         marked("S/model/f-0", true), marked("S/Sales/f-0", false)};
  target_marks::set_system_database(list[2], true);  // a mark from elsewhere does not stay
  qksql_restore_assist::set_system_database_marks(list);
  EXPECT_EQ(texts(list),
            "S/master/f-0+system+single,S/MASTER/i-1+system+single,S/msdb/f-0+system,S/model/f-0+system,S/Sales/f-0");
}

class restore_sysdb_selection : public restore_fixture {};

TEST_F(restore_sysdb_selection, option_combinations) {
  struct row {
    bool handle_services;
    bool restoresystem;
    bool logtail;
    int targets;
    bool valid;
    bool warned;
    bool refused;
  } rows[] = {
      {false, false, true, 2, true, false, false},
      {true, false, false, 1, true, true, false},  // only a warning
      {true, false, true, 2, true, true, false},
      {true, true, false, 2, true, false, false},
      {true, true, true, 1, true, false, false},   // one target may take the tail-log backup
      {true, true, true, 2, false, false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.handle_services << r.restoresystem << r.logtail << " " << r.targets);
    options.handle_sql_services_automatically = r.handle_services;
    options.restoresystem = r.restoresystem;
    options.logtail = r.logtail;
    upath_sql_list list;
    for (int i = 0; i < r.targets; ++i) list.push_back(marked(i == 0 ? "S/master/f-0" : "S/msdb/f-0", true));
    line_capture lines;
    EXPECT_EQ(driver().is_sysdb_selection_valid(target_container(list)), r.valid);
    EXPECT_EQ(lines.contains("<14282>"), r.warned);
    EXPECT_EQ(lines.contains("<18496>"), r.refused);
  }
}

}  // namespace restore_test
