// The SQL services around a system database's restore, on the simulated server: the actions on a
// stand-alone instance (service control) and on a failover-cluster instance (its cluster resources
// and the single-user start of its program), before and after the restore, as the estate's journal
// records them; and the single-user start's program and arguments.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture.h"
#include "sqlplugin/sql/sql_test_support.h"
#include "sqlplugin/tasks/qksql_database_task.h"
#include "sqlplugin/tasks/target_marks.h"
#include "sqlplugin/tasks/task_settings.h"

namespace {

// The image path of the sample's default instance, as the service records give it (no quotes).
constexpr char kProgram[] = "C:\\Program Files\\Microsoft SQL Server\\MSSQL12.MSSQLSERVER\\MSSQL\\Binn\\sqlservr.exe";

class sql_services : public sql_test::estate_test {
 protected:
  void SetUp() override {
    estate_test::SetUp();
    ::setenv("QK_TIME_SCALE", "10", 1);  // the pause after a single-user start
    make("default");
    task_options() = task_settings();
    task_options().handle_sql_services_automatically = true;
    sql_options().hostname = "SQLDEMO";
  }
  void TearDown() override {
    task_options() = task_settings();
    estate_test::TearDown();
  }

  // The restore task of master's full backup, marked as the system database it is.
  qksql_database_taskp master_restore() {
    upath_sql target(ustring("SQLDEMO/master/f-1"), 3, ustring("/"), false);
    target_marks::set_system_database(target, true);
    target_marks::set_last_in_container(target);
    return qksql_database_taskp(
        new qksql_database_task(nullptr, ctl_messagep(new ctl_message(ctl_mtype::restore)), target));
  }

  // The estate's journal lines of the service, cluster and shell kinds since the mark, in order.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& line : sim::journal_read(dir().path(), mark_))
      if (line.kind == "service" || line.kind == "cluster" || line.kind == "shell")
        out.push_back(line.kind + ": " + line.text);
    return out;
  }
};

TEST_F(sql_services, a_stand_alone_instance_goes_single_user_and_comes_back) {
  qksql_database_taskp task = master_restore();
  mark();
  line_capture lines;
  task->prepare_sql_services();
  EXPECT_FALSE(task->get_cluster());
  ASSERT_EQ(task->get_services().size(), 3u);
  // The instance restarts single-user for this start only; its agent stops; msdb's record is
  // only traced.
  EXPECT_EQ(actions(),
            (std::vector<std::string>{"service: MSSQLSERVER stopped", "service: MSSQLSERVER started single-user",
                                      "service: SQLSERVERAGENT stopped"}));
  EXPECT_TRUE(
      lines.contains("SQL server instance service MSSQLSERVER has been successfully restarted in single user mode."));
  EXPECT_TRUE(lines.contains("Service SQLSERVERAGENT has been stopped successfully."));

  mark();
  lines.clear();
  task->restore_sql_services();
  // The agent that was running starts again; the instance restarts with its own parameters, last.
  EXPECT_EQ(actions(), (std::vector<std::string>{"service: SQLSERVERAGENT started", "service: MSSQLSERVER stopped",
                                                 "service: MSSQLSERVER started"}));
  EXPECT_TRUE(lines.contains("Service SQLSERVERAGENT state before restore: running"));
  EXPECT_TRUE(lines.contains("Service SQLSERVERAGENT state now: stopped"));
  EXPECT_TRUE(lines.contains(
      "SQL server instance service MSSQLSERVER has been successfully restarted with original parameters."));
}

TEST_F(sql_services, a_clustered_instance_is_handled_through_its_resources) {
  // The instance's virtual server SQLCLU, whose node is another machine.
  std::filesystem::create_directories(dir() / "clusters");
  sim::tsv_doc doc;
  doc.table("cluster", {"name"}).rows.push_back({"SQLCLU"});
  doc.table("node", {"name"}).rows.push_back({"SQLNODE1"});
  doc.table("group", {"name"}).rows.push_back({"SQL Server (MSSQLSERVER)"});
  auto& res = doc.table("resource", {"name", "group", "type", "private_name", "state", "results"});
  res.rows.push_back({"SQL Server (MSSQLSERVER)", "SQL Server (MSSQLSERVER)", "SQL Server", "SQLDEMO", "online", ""});
  res.rows.push_back(
      {"SQL Server Agent (MSSQLSERVER)", "SQL Server (MSSQLSERVER)", "SQL Server Agent", "", "online", ""});
  sim::write_file_atomic(dir() / "clusters/SQLCLU.conf", doc.text());
  sql_options().hostname = "SQLCLU";

  qksql_database_taskp task = master_restore();
  mark();
  line_capture lines;
  task->prepare_sql_services();
  EXPECT_TRUE(task->get_cluster());
  // The instance's resource goes offline and its program starts single-user, each startup
  // parameter one word; then the agent's resource goes offline.
  const std::string data = "C:\\Program Files\\Microsoft SQL Server\\MSSQL12.MSSQLSERVER\\MSSQL\\";
  const std::string words = " -m \"-d" + data + "DATA\\master.mdf\" \"-e" + data + "Log\\ERRORLOG\" \"-l" + data +
                            "DATA\\mastlog.ldf\" -c -sMSSQLSERVER";
  EXPECT_EQ(actions(),
            (std::vector<std::string>{"service: MSSQLSERVER stopped", "cluster: offline SQL Server (MSSQLSERVER) -> 0",
                                      "service: MSSQLSERVER started single-user",
                                      "shell: started " + std::string(kProgram) + words,
                                      "cluster: offline SQL Server Agent (MSSQLSERVER) -> 0"}));
  EXPECT_TRUE(lines.contains(std::string("<12275>Starting command ") + kProgram + words));
  EXPECT_TRUE(
      lines.contains("SQL server cluster resource SQL Server Agent (MSSQLSERVER) has been put offline successfully."));

  // Both agent records were running and are stopped: their resource comes online; the instance's
  // resource last.
  mark();
  lines.clear();
  task->restore_sql_services();
  EXPECT_EQ(actions(), (std::vector<std::string>{"cluster: online SQL Server Agent (MSSQLSERVER) -> 0",
                                                 "cluster: online SQL Server Agent (MSSQLSERVER) -> 0",
                                                 "service: MSSQLSERVER started",
                                                 "cluster: online SQL Server (MSSQLSERVER) -> 0"}));
  EXPECT_TRUE(lines.contains("SQL server cluster resource SQLSERVERAGENT has been started successfully."));
  EXPECT_TRUE(
      lines.contains("SQL server cluster resource SQL Server (MSSQLSERVER) has been successfully restarted with "
                     "original parameters."));
}

TEST_F(sql_services, a_user_database_touches_no_service) {
  upath_sql target(ustring("SQLDEMO/Sales/f-1"), 3, ustring("/"), false);
  target_marks::set_last_in_container(target);
  qksql_database_task task(nullptr, ctl_messagep(new ctl_message(ctl_mtype::restore)), target);
  mark();
  EXPECT_TRUE(task.prepare_task());
  task.finalize_task(true);
  EXPECT_EQ(actions(), (std::vector<std::string>{}));
  EXPECT_TRUE(task.get_services().empty());
}

// Log truncation: skipped on SQL Server 2008 and later (the server's version 12), and asked only
// after a full or differential backup.
TEST_F(sql_services, log_truncation_is_skipped_from_sql_server_2008_on) {
  upath_sql target(ustring("SQLDEMO/Sales/f-1"), 3, ustring("/"), false);
  qksql_database_task task(nullptr, ctl_messagep(new ctl_message(ctl_mtype::snapup)), target);
  line_capture lines;
  EXPECT_TRUE(task.truncate_log());
  EXPECT_TRUE(task.get_log_truncation_skipped());
  EXPECT_TRUE(lines.contains("SQL TRUNCATE LOG is not supported in SQL Server 2008 or higher"));

  struct {
    const char* brtype;
    int32_t truncatelog_ts;
    bool truncatelog;
    bool truncates;
  } rows[] = {{"full", 2, false, false},
              {"full", 2, true, true},
              {"Differential", 1, false, true},
              {"incremental", 1, true, false},
              {"full", 0, true, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.brtype);
    task_options().brtype = r.brtype;
    task_options().truncatelog = r.truncatelog;
    sql_options().truncatelog_ts = r.truncatelog_ts;
    qksql_database_task backup(nullptr, ctl_messagep(new ctl_message(ctl_mtype::snapup)), target);
    lines.clear();
    backup.finalize_task(true);
    EXPECT_EQ(lines.contains("Truncating database log ..."), r.truncates);
    EXPECT_EQ(backup.get_log_truncation_skipped(), r.truncates);
  }
}

// The single-user start: one word per argument, whatever blanks or quotes a parameter holds, and
// only the instance's own program.
TEST(sql_services_single_user, the_program_and_its_arguments) {
  const std::string image = std::string(kProgram) + " -sMSSQLSERVER";
  EXPECT_EQ(qksql_database_task::single_user_program(ustring(image)).to_std(), kProgram);
  EXPECT_EQ(qksql_database_task::single_user_program(ustring("C:\\Windows\\cmd.exe /c x")).to_std(), "");
  struct {
    const char* params;
    std::vector<std::string> args;
  } rows[] = {
      {"-dA;-eB;-lC", {"-m", "-dA", "-eB", "-lC", "-c", "-sMSSQLSERVER"}},
      {"-dC:\\Data Files\\master.mdf;;-T\"3608",
       {"-m", "-dC:\\Data Files\\master.mdf", "-T\"3608", "-c", "-sMSSQLSERVER"}},
      {"", {"-m", "-c", "-sMSSQLSERVER"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.params);
    std::vector<std::string> got;
    for (const ustring& a : qksql_database_task::single_user_arguments(ustring(image), ustring(r.params)))
      got.push_back(a.to_std());
    EXPECT_EQ(got, r.args);
  }
  // Nothing but sqlservr.exe is started.
  stringlist args;
  args.push_back(ustring("-m"));
  EXPECT_FALSE(qksql_database_task::start_sql_server_instance(ustring("C:\\Windows\\cmd.exe"), args));
}

}  // namespace
