// qksql_data_transfer_task: one stream of a database task's backup or restore. SQL Server writes
// (backup) or reads (restore) the stream through one virtual device of the database task's set;
// the task starts one engine run for the stream (a managed child of the control channel, given the
// stream's sub-work order), opens its device, copies the data between the device and the engine's
// standard input (backup) or standard output (restore) until SQL Server closes the device, waits
// for the engine and reports the outcome and the bytes to its database task.
//
// Every execute ends with a report to the database task, whatever failed. A cancelled run cancels
// the engine and does not wait for it; the engine pipe's end reaps it (a bounded wait, then the
// engine is ended), so no engine outlives its stream.
//
// Thread safety: execute runs once, on an executor thread or the database task's own; the device
// is handed over before. The status and the byte count are written before the report and read by
// the database task under its lock.
#pragma once

#include <cstdint>

#include "ctl/ctl_message.h"
#include "sqlplugin/sql/sqlvdi.h"
#include "sqlplugin/sql/upath_sql.h"
#include "sqlplugin/tasks/qksql_task.h"

class ctl_table;
class qktarpipe;
QK_HANDLE(qksql_data_transfer_task);

class qksql_data_transfer_task : public qksql_task_base {
 public:
  QK_ALLOC_TAG("qksql_data_transfer_task")

  // The stream target (server, database and stream key) and the stream's sub-work order, whose
  // type gives the operation (11 backup, 12 restore, 13 validate). table is not owned.
  qksql_data_transfer_task(ctl_table* table, const upath_sql& stream_target, const ctl_messagep& sub_workorder);
  ~qksql_data_transfer_task() override;

  void execute(qksql_thread_poolp pool, ustring thread_name) override;
  // A stream has no subtasks.
  void childdone(qksql_task_basep) override {}

  // The device of the stream (owned by the database task's set), before execute.
  void set_device(sql_vd* device) { device_ = device; }
  sql_vd* get_device() const { return device_; }
  const ctl_messagep& get_sub_workorder() const { return sub_workorder_; }

  // The engine argument backup-type of a brtype: "differential" and "incremental" (any case) as
  // they are, anything else "level0_full".
  static ustring backup_type(const ustring& brtype);
  // Adds the stream's own engine arguments: backup-type (backups only) and cacheprefix, the
  // executor thread's name.
  void add_engine_args(qktarpipe& pipe, const ustring& thread_name) const;

 private:
  // Copies the stream between the device and the engine's descriptor; true when SQL Server closed
  // the device after a good transfer.
  bool transfer(qktarpipe& pipe);
  // Waits for the engine's end unless the run is cancelled meanwhile (then the engine is
  // cancelled); its exit code, -1 when not waited for.
  int32_t wait_for_engine(qktarpipe& pipe);

  ctl_table* table_;
  ctl_messagep sub_workorder_;
  sql_vd* device_ = nullptr;
};
