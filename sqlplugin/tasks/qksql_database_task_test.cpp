// The database task's own rules, without a server: the names of its device set and its streams'
// sub-work orders, the server it works on, how its streams' reports decide its status, the
// validation shortcut, and the engine arguments a stream adds.
#include "sqlplugin/tasks/qksql_database_task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "ctl/qktarpipe.h"
#include "sqlplugin/sql/sql_settings.h"
#include "sqlplugin/tasks/qksql_data_transfer_task.h"
#include "sqlplugin/tasks/tasks_test_support.h"

namespace {

using tasks_test::sql_target;

constexpr char kWorkOrder[] =
    "<snapup pid=\"SQL\" pidnum=\"3006\" wid=\"WO-17\" key=\"3006-WO-17\" mid=\"1/1/1\">"
    "<directives><flag name=\"brtype\" value=\"full\" type=\"string\"/></directives>"
    "<agent_directives><flag name=\"from-stdin\" value=\"true\" type=\"string\"/></agent_directives>"
    "<targetlist><path name=\"SQLDEMO&amp;#x5c;INST1/Sales/f-1\"/></targetlist>"
    "</snapup>";

ctl_messagep work_order(const char* text = kWorkOrder) { return ctl_messagep(new ctl_message(ustring(text))); }

// SQLDEMO\INST1/Sales/f-1 in streams streams.
upath_sql sales(int32_t streams) {
  upath_sql t = sql_target("SQLDEMO\\INST1/Sales/f-1");
  t.num_vd_streams = streams;
  if (streams > 1) t.stream_mark = "stream";
  return t;
}

class database_task_rules : public tasks_test::tasks_fixture {
 protected:
  void SetUp() override {
    tasks_fixture::SetUp();
    sql_options() = sql_settings();
  }
  void TearDown() override {
    sql_options() = sql_settings();
    tasks_fixture::TearDown();
  }
};

TEST_F(database_task_rules, the_device_set_is_named_by_server_database_and_work_order) {
  struct {
    const char* target;
    const char* wid;
    const char* name;
  } rows[] = {
      {"host\\inst/sales/f-1", "WO-17", "host_inst_sales_WO-17-3006-SQL"},
      // The work order's sequence number is kept: two work orders W#1 and W#2 on one database ask
      // for two sets. A "/" or "\" anywhere becomes "_".
      {"host\\inst/sales/f-1", "WO-17#1", "host_inst_sales_WO-17#1-3006-SQL"},
      {"host\\inst/sales/f-1", "WO-17#2", "host_inst_sales_WO-17#2-3006-SQL"},
      {"host/my db/f-1", "W9#0", "host_my db_W9#0-3006-SQL"},
      {"host/sales/f-1", "a/b\\c", "host_sales_a_b_c-3006-SQL"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    ctl_messagep m = work_order();
    m->set_wid(widtype::parse(ustring(r.wid)));
    EXPECT_EQ(qksql_database_task::device_set_name(sql_target(r.target), m).to_std(), r.name);
  }
}

// Three streams: three sub-work orders, each the database's with one target of its own, its own
// id (the driver's numbers) and its key.
TEST_F(database_task_rules, each_stream_gets_a_sub_work_order_of_its_own) {
  qksql_database_task task(nullptr, work_order(), sales(3));
  std::vector<std::string> orders;
  for (int32_t i = 0; i < 3; ++i) {
    upath_sql stream;
    ctl_messagep order;
    task.generate_sub_workorder(i, stream, order, 7 + i);
    EXPECT_EQ(stream.image(ustring("/")).to_std(), "SQLDEMO\\INST1/Sales/f-1.stream" + std::to_string(i));
    orders.push_back(order->xml->write_to_string("", false).to_std());
  }
  const auto expected = [](int32_t n, int32_t stream) {
    const std::string id = "WO-17#" + std::to_string(n);
    return "<snapup pid=\"SQL\" pidnum=\"3006\" key=\"3006-" + id + "\" last_ctl_man_key=\"3006-" + id +
           "\" mid=\"1/1/1\" wid=\"" + id +
           "\"><directives><flag type=\"string\" value=\"full\" name=\"brtype\" /></directives>"
           "<agent_directives><flag type=\"string\" value=\"true\" name=\"from-stdin\" /></agent_directives>"
           "<targetlist><path name=\"SQLDEMO&amp;#x5c;INST1/Sales/f-1.stream" +
           std::to_string(stream) + "\" /></targetlist></snapup>";
  };
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(orders[static_cast<size_t>(i)], expected(7 + i, i)) << i;
}

TEST_F(database_task_rules, a_single_stream_keeps_the_plain_key) {
  qksql_database_task task(nullptr, work_order(), sales(1));
  upath_sql stream;
  ctl_messagep order;
  task.generate_sub_workorder(0, stream, order, 1);
  EXPECT_EQ(stream.image(ustring("/")).to_std(), "SQLDEMO\\INST1/Sales/f-1");
  EXPECT_EQ(order->getkey().to_std(), "3006-WO-17#1");
}

// A restore's server is its redirected target when the option names one; a backup reads each
// database from its own instance whatever the option holds (a target option on a backup's command
// line once sent every database's statement to the instance it named).
TEST_F(database_task_rules, the_server_is_the_redirected_target_or_the_task_s_own) {
  std::string restore = kWorkOrder;
  restore.replace(restore.find("<snapup"), 7, "<restore");
  restore.replace(restore.rfind("</snapup>"), 9, "</restore>");
  struct {
    bool backup;
    const char* option;
    const char* target;
    bool instance_only;
    const char* answer;
  } rows[] = {
      {false, "srv\\inst/db", "host/sales/f-1", true, "inst"},
      {false, "srv\\inst/db", "host/sales/f-1", false, "srv\\inst"},
      {false, "", "host/sales/f-1", true, ""},
      {false, "", "host\\second/sales/f-1", true, "second"},
      {false, "", "host\\second/sales/f-1", false, "host\\second"},
      {true, "srv/Sales", "host\\second/master/f-0", false, "host\\second"},
      {true, "srv/Sales", "host\\second/master/f-0", true, "second"},
      {true, "", "host/sales/f-1", false, "host"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.backup ? "backup " : "restore ") + r.option + " " + r.target);
    sql_options().target = r.option;
    qksql_database_task task(nullptr, work_order(r.backup ? kWorkOrder : restore.c_str()), sql_target(r.target));
    EXPECT_EQ(task.retrieve_instance(task.target(), r.instance_only).to_std(), r.answer);
  }
}

// A stream that failed fails its database task, even when a later one completed; only the
// completed streams before the failed one count.
TEST_F(database_task_rules, the_streams_reports_decide_the_status) {
  struct {
    std::vector<task_status> streams;
    task_status status;
    int32_t completed;
  } rows[] = {
      {{task_status::COMPLETED, task_status::FAILED, task_status::COMPLETED}, task_status::FAILED, 1},
      {{task_status::COMPLETED, task_status::COMPLETED, task_status::COMPLETED}, task_status::COMPLETED, 3},
      {{task_status::FAILED}, task_status::FAILED, 0},
  };
  for (const auto& r : rows) {
    qksql_database_task task(nullptr, work_order(), sales(static_cast<int32_t>(r.streams.size())));
    std::vector<qksql_task_basep> streams;
    for (size_t i = 0; i < r.streams.size(); ++i) {
      streams.emplace_back(new qksql_data_transfer_task(nullptr, sql_target("h/d/f-1"), work_order()));
      task.add_datatransfer_subtask(streams.back());
    }
    for (size_t i = 0; i < r.streams.size(); ++i) {
      EXPECT_EQ(task.get_status(), task_status::IDLE);
      streams[i]->set_status(r.streams[i]);
      task.childdone(streams[i]);
    }
    EXPECT_EQ(task.get_status(), r.status);
    EXPECT_EQ(task.get_completed_subtasks(), r.completed);
    EXPECT_EQ(task.get_finished_subtasks(), static_cast<int32_t>(r.streams.size()));
  }
}

// A restore under validate prepares nothing and makes no device set: the task stays IDLE, and its
// container counts it as not failed.
TEST_F(database_task_rules, a_validation_does_nothing_and_does_not_fail) {
  sql_options().validate = true;
  ctl_messagep order(new ctl_message(ctl_mtype::restore));
  qksql_database_task_containerp container(new qksql_database_task_container(ustring("SQLDEMO/Sales")));
  qksql_database_taskp task(new qksql_database_task(nullptr, order, sales(1)));
  container->add_database_subtask(qksql_task_basep(task.get()));
  qksql_thread_poolp pool(new qksql_thread_pool(1, nullptr));
  ASSERT_TRUE(pool->engage_thread_slots(1));
  line_capture lines;
  task->execute(pool, ustring("qksql_t0"));
  EXPECT_EQ(task->get_status(), task_status::IDLE);
  EXPECT_EQ(container->get_status(), task_status::COMPLETED);
  EXPECT_EQ(pool->get_engaged_slots(), 0);
  EXPECT_FALSE(lines.contains("VDI SQL Instance"));
}

TEST_F(database_task_rules, a_stream_adds_its_backup_type_and_cache_prefix) {
  struct {
    int32_t type;
    const char* brtype;
    const char* args;
  } rows[] = {
      {ctl_mtype::snapup, "full", "--backup-type=\"level0_full\" --cacheprefix=\"qksql_t2\""},
      {ctl_mtype::snapup, "FULL", "--backup-type=\"level0_full\" --cacheprefix=\"qksql_t2\""},
      {ctl_mtype::snapup, "weekly", "--backup-type=\"level0_full\" --cacheprefix=\"qksql_t2\""},
      {ctl_mtype::snapup, "Differential", "--backup-type=\"differential\" --cacheprefix=\"qksql_t2\""},
      {ctl_mtype::snapup, "incremental", "--backup-type=\"incremental\" --cacheprefix=\"qksql_t2\""},
      {ctl_mtype::restore, "differential", "--cacheprefix=\"qksql_t2\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.brtype);
    task_options().brtype = r.brtype;
    qksql_data_transfer_task stream(nullptr, sql_target("h/d/f-1"), ctl_messagep(new ctl_message(r.type)));
    qksql_qktarpipe_ctl pipe(nullptr, ctl_messagep(), qktarpipe::writes_stdin);
    const ustring before = pipe.get_args().image(true);
    stream.add_engine_args(pipe, ustring("qksql_t2"));
    EXPECT_EQ(pipe.get_args().image(true).to_std(), before.to_std() + " " + r.args);
  }
}

}  // namespace
