// qksql_database_task: the backup or restore of one database in one step. One BACKUP or RESTORE
// statement runs on its T-SQL command thread against a set of virtual devices, while one
// data-transfer subtask per device moves its stream between the device and an engine run.
//
// execute, on an executor thread of the pool: prepare SQL Server (the database's state, the SQL
// services around a system database's restore, the availability group), create the device set,
// start the statement, run the first stream on this thread and queue the others on the pool
// (their slots were engaged with the task's), wait for every stream and for the statement, then
// finish: log truncation after a backup where asked, the SQL services and the group after a
// restore. The task reports to its container and gives its slots back.
//
// A stream that cannot run (its device is missing from the set, or the pool refuses it) is failed
// and reported at once, so the wait for the streams always ends.
//
// The SQL services (a system database's restore needs SQL Server in single-user mode): before the
// full restore the services of the database are stopped and the instance restarted single-user
// (in a failover cluster: their resources taken offline and the instance program started
// single-user); after the last restore every service is brought back to the state and startup
// parameters it had.
//
// qksql_database_task_factory: makes these tasks for the task scheduler.
//
// Thread safety: execute and its steps run on one executor thread; childdone runs on the streams'
// threads under the task's lock, and execute reads what it writes only after the all-done event.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ctl/ctl_message.h"
#include "platform/mutex.h"
#include "sqlplugin/sql/sqlconnectimpl.h"
#include "sqlplugin/sql/sqlvdi.h"
#include "sqlplugin/sql/upath_sql.h"
#include "sqlplugin/tasks/qksql_availability_group.h"
#include "sqlplugin/tasks/qksql_task.h"
#include "sqlplugin/tasks/qksql_task_factory.h"
#include "text/stringlist.h"

class ctl_table;
QK_HANDLE(qksql_database_task);

class qksql_database_task : public qksql_task_base {
 public:
  QK_ALLOC_TAG("qksql_database_task")

  // The failure codes of the steps before the transfer.
  static constexpr uint32_t E_FAIL_CODE = 0x80004005u;     // the preparation refused the step
  static constexpr uint32_t E_POINTER_CODE = 0x80004003u;  // no device set

  // The target's database task for its work-order message (11 backup, 12 restore, 13 validate);
  // its slots are the target's stream count. The control table is its streams' (the factory
  // hands it to them); the task itself keeps none.
  qksql_database_task(ctl_table* table, const ctl_messagep& workorder, const upath_sql& target,
                      const qksql_availability_groupp& group = qksql_availability_groupp());
  ~qksql_database_task() override;

  // The server (or instance alone, instance_only) the task works on: for a restore the redirected
  // restore's target option when set, else (and always for a backup) the task's target; an
  // availability group's primary replica stands for the server.
  ustring retrieve_instance(const upath_sql& target, bool instance_only) const;
  // Stream index of the database with sub-work-order number n: the stream's target (server,
  // database and stream key) and its sub-work order (the database's, with that one target, its
  // own id and key).
  void generate_sub_workorder(int32_t index, upath_sql& stream_target, ctl_messagep& sub_workorder, int32_t n) const;
  void add_datatransfer_subtask(const qksql_task_basep& stream);

  void execute(qksql_thread_poolp pool, ustring thread_name) override;
  void childdone(qksql_task_basep child) override;

  // The steps of execute.
  bool prepare_task();
  // Hands each stream its device, runs them and waits for all; false when the set does not match
  // the streams. The caller releases the set afterwards.
  bool wait_for_data_transfer_subtasks(sqlvdi& set, const qksql_thread_poolp& pool, const ustring& thread_name);
  void finalize_task(bool result);
  bool truncate_log();

  // The SQL services around a system database's restore.
  void prepare_sql_services();
  void restore_sql_services();
  // Starts the instance's program single-user outside service control (a cluster's instance):
  // argv holds the program's arguments after the program itself. False when it could not start.
  static bool start_sql_server_instance(const ustring& program, const stringlist& args);
  // The single-user start of a clustered instance's program, from its service's image path and
  // original startup parameters (";" separated). The program: the image path up to and including
  // "sqlservr.exe"; empty when the path does not name it. Its arguments, one word each: "-m", each
  // startup parameter, "-c", then the words that follow the program in the image path.
  static ustring single_user_program(const ustring& image_path);
  static stringlist single_user_arguments(const ustring& image_path, const ustring& startup_parameters);

  // The device set's name for the target and the work order: server, database and the work
  // order's composite key (its id with the sequence number, "#n", then the plug-in id), joined by
  // "_", with every "\\" and "/" turned into "_".
  static ustring device_set_name(const upath_sql& target, const ctl_messagep& workorder);

  const ustring& get_sqlserver_name() const { return sqlserver_name_; }
  bool get_log_truncation_skipped() const { return log_truncation_skipped_; }
  bool get_cluster() const { return cluster_; }
  const std::vector<sql_service_info>& get_services() const { return services_; }
  int32_t get_finished_subtasks() const { return finished_subtasks_; }

 private:
  void init();
  // A connection's authentication from the ntorsqlauth setting.
  static bool ntauth();
  // Fills the target's data-file and log-file names through a connection of its own.
  void fill_database_file_names();
  // A backup's own set, read back from the server's history once its statement succeeded (found by
  // the statement's device set) into the target; a Warning when the history does not hold it.
  void read_backup_set();
  // Reports a stream that never ran as failed.
  void fail_stream(const qksql_task_basep& stream);
  // The database a restore writes: the target's, or under the new name its copy on the target's
  // server.
  upath_sql restored_database() const;

  ctl_messagep workorder_;
  int32_t finished_subtasks_ = 0;
  std::mutex lock_;
  uevent all_done_;
  ustring sqlserver_name_;
  // The device set the task's own statement used (empty when another party ran it).
  ustring device_set_;
  std::vector<sql_service_info> services_;
  bool cluster_ = false;
  qksql_availability_groupp group_;

 protected:
  bool log_truncation_skipped_ = false;
};

class qksql_database_task_factory : public qksql_task_factory {
 public:
  qksql_task_basep make_database_task(ctl_table* table, const ctl_messagep& message, const upath_sql& target,
                                      const qksql_availability_groupp& group) override;
  bool add_stream_task(ctl_table* table, qksql_task_base& database_task, int32_t index,
                       int32_t subworkorder_number) override;
};
