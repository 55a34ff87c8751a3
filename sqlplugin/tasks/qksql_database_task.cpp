#include "sqlplugin/tasks/qksql_database_task.h"

#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "base/debug.h"
#include "base/output.h"
#include "base/runstage.h"
#include "sqlplugin/sql/sql_settings.h"
#include "sqlplugin/sql/sqlcommand.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "sqlplugin/tasks/qksql_data_transfer_task.h"
#include "sqlplugin/tasks/qksql_thread_pool.h"
#include "sqlplugin/tasks/target_marks.h"
#include "sqlplugin/tasks/task_settings.h"
#include "text/stringlist.h"
#include "xml/ids.h"
#include "xml/workorder.h"

namespace {

// The availability-group removal mark of a target, set by the restore workflow on the tail-log
// targets that leave their group.
bool leaves_group(const upath_sql& t) { return t.get_workflow_flag(2); }

// A failure code of the steps before the transfer.
struct step_failure {
  uint32_t code;
};

// The slice in which the wait for the set's configuration looks at the statement and the run.
constexpr uint32_t kConfigurationSliceMs = 100;

// The device set of a statement that fails while its streams wait on the set's devices: the
// failure aborts the set, so those waits (for the configuration, for the next command) end at
// once, and the streams and their engines with them, instead of at the transfer time-out. The
// statement's thread reports the failure; the task's thread arms the guard around the transfer
// and disarms it before the set is released.
class statement_failure_guard {
 public:
  void arm(sqlvdi* set) {
    std::lock_guard<std::mutex> hold(lock_);
    set_ = set;
    if (failed_ && set_) set_->signal_abort(true);
  }
  void disarm() {
    std::lock_guard<std::mutex> hold(lock_);
    set_ = nullptr;
  }
  void failed() {
    std::lock_guard<std::mutex> hold(lock_);
    failed_ = true;
    if (set_) set_->signal_abort(true);
  }

 private:
  std::mutex lock_;
  sqlvdi* set_ = nullptr;
  bool failed_ = false;
};

}  // namespace

qksql_database_task::qksql_database_task(ctl_table*, const ctl_messagep& workorder, const upath_sql& target,
                                         const qksql_availability_groupp& group)
    : qksql_task_base(target, target.num_vd_streams), workorder_(workorder), group_(group) {
  init();
}

qksql_database_task::~qksql_database_task() {
  debug::printf("%s ===> %s", "qksql_database_task::~qksql_database_task", target_image().c_str());
}

void qksql_database_task::init() {
  debug::printf("%s ===> %s", "qksql_database_task::init", target_image().c_str());
  const int32_t type = workorder_ ? workorder_->get_type() : 0;
  if (type >= ctl_mtype::snapup && type <= ctl_mtype::validate) operation_ = type - ctl_mtype::snapup + OP_BACKUP;
  if (operation_ == OP_BACKUP && sql_options().logtail)
    sqlserver_name_ = target_.servername();
  else
    sqlserver_name_ = retrieve_instance(target_, false);
}

bool qksql_database_task::ntauth() { return sql_options().ntorsqlauth.equals_nocase(ustring("ntauthentication")); }

ustring qksql_database_task::retrieve_instance(const upath_sql& target, bool instance_only) const {
  debug::printf("===> %s", "qksql_database_task::retrieve_instance");
  const sql_settings& o = sql_options();
  // The option target is the destination of a directed restore: a backup reads every database
  // from its own instance, whatever that option holds.
  upath_sql path;
  if (operation_ != OP_BACKUP) path = upath_sql(o.target, 3, ustring("/"), false);
  if (path.isempty()) {
    path = target;
    if (group_ && o.primary) {
      path.set_servername(group_->get_primary_replica_name());
      debug::printf("Set sql server to: %s; instance: %s", path.servername().c_str(), path.instance_name().c_str());
    }
  } else if (group_) {
    path.set_servername(group_->get_primary_replica_name());
  }
  const ustring answer = instance_only ? path.instance_name() : path.servername();
  debug::printf("qksql_database_task::retrieve_instance instance: '%s'", answer.c_str());
  return answer;
}

ustring qksql_database_task::device_set_name(const upath_sql& target, const ctl_messagep& workorder) {
  ustring composite;
  if (workorder) {
    const widtype wid = workorder->get_wid();
    const pidtype pid = workorder->get_pid();
    // The work order's id with its sequence number, as the engines' log names keep it: two work
    // orders of one run on one database (a full and its forced incremental pass) differ only there.
    composite = pidtype(wid.name, wid.seq).make_key(widtype(pid.name, pid.number), -1);
  }
  std::string name = (target.element0() + "_" + target.element1() + "_" + composite).c_str();
  for (char& c : name)
    if (c == '\\' || c == '/') c = '_';
  return ustring(name);
}

void qksql_database_task::generate_sub_workorder(int32_t index, upath_sql& stream_target, ctl_messagep& sub_workorder,
                                                 int32_t n) const {
  debug::printf("===> %s", "qksql_database_task::generate_sub_workorder");
  stream_target = upath_sql(target_.escaped_image(false) + "/" + target_.stream_key(index), 3, ustring("/"), false);
  debug::printf("stream_target: %s", stream_target.image(ustring("/")).c_str());

  ctl_messagep message = workorder_->copy(true);
  workorder order(message->xml);
  order.clear_targetlist();
  // The target list names the server's backslash by its character reference.
  order.add_elem(stream_target.escaped_image_with_key(false).replace_all("\\", "&#x5c;"));
  order.merge_into_message(message->xml);
  const widtype wid = subwid(workorder_->get_wid(), n);
  message->set_wid(wid);
  message->setkey(ctl_message::make_key(workorder_->get_pid(), wid, ustring()));
  debug::printf("Generated key '%s' for sub-workorder", message->getkey().c_str());
  sub_workorder = message;
  debug::printf(" <=== %s", "qksql_database_task::generate_sub_workorder");
}

void qksql_database_task::add_datatransfer_subtask(const qksql_task_basep& stream) {
  debug::printf("%s ===> mytarget:%s, my_ptr:%p, child_target:%s", "qksql_database_task::add_datatransfer_subtask",
                target_image().c_str(), static_cast<const void*>(this), stream->target_image().c_str());
  add_subtask(stream);
}

void qksql_database_task::childdone(qksql_task_basep child) {
  std::lock_guard<std::mutex> hold(lock_);
  debug::printf("%s ===> mytarget:%s, child_target:%s ===> %s", "qksql_database_task::childdone",
                target_image().c_str(), child->target_image().c_str(), status_image(child->get_status()).c_str());
  ++finished_subtasks_;
  bytes_transferred_ += child->get_bytes_transferred();
  if (finished_subtasks_ != static_cast<int32_t>(subtasks_.size())) return;
  task_status status = task_status::COMPLETED;
  for (const qksql_task_basep& s : subtasks_) {
    if (s->get_status() == task_status::FAILED) {
      status = task_status::FAILED;
      break;
    }
    if (s->get_status() == task_status::COMPLETED) ++completed_subtasks_;
  }
  set_status(status);
  debug::printf("Database task:%s ===> %s", target_image().c_str(), status_image(status).c_str());
  all_done_.set();
}

upath_sql qksql_database_task::restored_database() const {
  const ustring& name = sql_options().newdbname;
  if (operation_ != OP_RESTORE || name.isempty()) return target_;
  upath_sql copy(target_.element0() + "/" + upath_sql::escape_database(name), 3, ustring("/"), false);
  copy.set_servername(target_.servername());
  return copy;
}

void qksql_database_task::fail_stream(const qksql_task_basep& stream) {
  stream->set_status(task_status::FAILED);
  childdone(stream);
}

void qksql_database_task::fill_database_file_names() {
  const sql_settings& o = sql_options();
  sqlconnect connection(ntauth(), target_.servername(), o.sqllogin, o.sqlpassword, o.sqltimeoutsecs);
  connection.get_database_data_names(target_);
  connection.get_database_log_names(target_);
}

void qksql_database_task::read_backup_set() {
  target_.backup_set = sql_backup_set();
  if (device_set_.isempty()) return;
  const sql_settings& o = sql_options();
  sqlconnect connection(ntauth(), sqlserver_name_, o.sqllogin, o.sqlpassword, o.sqltimeoutsecs);
  if (connection.is_connected() && connection.get_backup_set(target_.element1(), device_set_, target_.backup_set)) {
    debug::printf("Backup set of %s: type %s, LSN %s..%s, checkpoint %s, base %s", target_image().c_str(),
                  target_.backup_set.type.c_str(), target_.backup_set.first_lsn.c_str(),
                  target_.backup_set.last_lsn.c_str(), target_.backup_set.checkpoint_lsn.c_str(),
                  target_.backup_set.base_lsn.c_str());
    return;
  }
  output::msg(output::MSG_WARNING,
              "The backup set of database '%s' (device '%s') could not be read from the backup history of SQL Server "
              "%s: its place in the backup chain is taken from the history as a whole.",
              target_.element1().c_str(), device_set_.c_str(), sqlserver_name_.c_str());
}

bool qksql_database_task::prepare_task() {
  debug::printf("===> %s", "qksql_database_task::prepare_task");
  const sql_settings& o = sql_options();
  const task_settings& t = task_options();
  if (operation_ == OP_BACKUP) {
    ustring state("N/A");
    if (!sqlconnect::does_database_exist(target_, state) || !state.equals_nocase(ustring("ONLINE"))) {
      // A database the instance does not have has no state at all: said as such.
      if (state.equals(ustring("N/A")) && sqlconnect::is_database_missing(target_))
        output::msg(output::MSG_ERROR, "<18490>Database %s does not exist on the instance %s.",
                    target_.escaped_image(false).c_str(), target_.servername().c_str());
      else
        output::msg(output::MSG_ERROR, "<18490>Database %s is in '%s' state.", target_.escaped_image(false).c_str(),
                    state.c_str());
      return false;
    }
    if (o.logtail) fill_database_file_names();
    if (o.primary && group_ && leaves_group(target_)) group_->remove_db(target_);
    return true;
  }
  if (operation_ == OP_RESTORE) {
    const bool full = target_.key_kind() == ustring("f");
    if (t.handle_sql_services_automatically && target_marks::system_database(target_) && full) prepare_sql_services();
    if (o.primary && group_ && full) group_->remove_db(restored_database());
  }
  return true;
}

bool qksql_database_task::wait_for_data_transfer_subtasks(sqlvdi& set, const qksql_thread_poolp& pool,
                                                          const ustring& thread_name) {
  if (set.get_stream_count() != static_cast<int32_t>(subtasks_.size())) {
    output::msg(output::MSG_ERROR, "Number of SQL virtual devices does not match number of data transfer sub-tasks!");
    return false;
  }
  qksql_task_basep first;
  for (size_t id = 0; id < subtasks_.size(); ++id) {
    const qksql_task_basep& stream = subtasks_[id];
    sql_vd* device = set.device(static_cast<int32_t>(id));
    auto* transfer = dynamic_cast<qksql_data_transfer_task*>(stream.get());
    if (!device || !transfer) {
      output::msg(output::MSG_ERROR, "There is no virtual device with id=%d within the virtual device set: %s",
                  static_cast<int>(id), set.get_name().c_str());
      // Its stream cannot run: it reports at once, so the wait below ends.
      fail_stream(stream);
      continue;
    }
    transfer->set_device(device);
    if (id == 0) {
      first = stream;
    } else if (pool->enqueue_task(stream, false)) {
      debug::printf("Data transfer task:%s ===> ENQUEUED", stream->target_image().c_str());
    } else {
      // The pool is being stopped: the stream never runs.
      fail_stream(stream);
    }
  }
  if (first) first->execute(pool, thread_name);
  debug::printf("Waiting for the data transfer subtasks to complete ...");
  all_done_.wait(0);
  debug::printf("target: %s,  bytes transferred: %llu", target_image().c_str(),
                static_cast<unsigned long long>(bytes_transferred_));
  target_.bytes_transferred = bytes_transferred_;
  return true;
}

void qksql_database_task::execute(qksql_thread_poolp pool, ustring thread_name) {
  debug::printf("===> %s", "qksql_database_task::execute");
  bool result = false;
  const task_settings& t = task_options();
  const sql_settings& o = sql_options();
  const int32_t vd_streams = req_num_threads_ == static_cast<int32_t>(subtasks_.size()) ? req_num_threads_ : 0;
  output::msg(output::MSG_INFO, "Executing task: %s \t--> vd_streams[%d]", target_image().c_str(),
              static_cast<int>(vd_streams));

  if (o.validate && workorder_ && workorder_->get_type() != ctl_mtype::snapup) {
    result = true;
  } else {
    try {
      if (!prepare_task()) {
        output::msg(output::MSG_ERROR, "Failed to verify task before proceeding with the data transfer!");
        throw step_failure{E_FAIL_CODE};
      }
      const bool external = !t.external_vdi_transfer.isempty();
      const ustring set_name = external ? t.external_vdi_transfer : device_set_name(target_, workorder_);
      if (!external) device_set_ = set_name;
      const ustring instance = retrieve_instance(target_, true);
      output::msg(output::MSG_INFO, "VDI SQL Instance: %s", instance.c_str());
      std::unique_ptr<sqlvdi> set;
      try {
        set = std::make_unique<sqlvdi>(instance, set_name, vd_streams);
      } catch (const std::bad_alloc&) {
        set.reset();
      }
      if (!set || !set->is_ready()) {
        output::msg(output::MSG_ERROR, "Unable to create virtual device set '%s' on server '%s'", set_name.c_str(),
                    instance.c_str());
        throw step_failure{E_POINTER_CODE};
      }

      int32_t step = -1;
      std::unique_ptr<sqlcommand> command;
      const auto guard = std::make_shared<statement_failure_guard>();
      // From the statement's start on, its failure aborts the set: a wait for its configuration or
      // for a device's next command ends at once.
      guard->arm(set.get());
      if (!external) {
        command = std::make_unique<sqlcommand>(ntauth(), sqlserver_name_, o.sqllogin, o.sqlpassword, o.sqltimeoutsecs);
        stringlist devices;
        for (int32_t id = 0; id < set->get_stream_count(); ++id)
          if (sql_vd* device = set->device(id)) devices.push_back(device->get_name());
        if (command->prepare(operation_ == OP_BACKUP ? SQLCMD_BACKUP : SQLCMD_RESTORE, o, target_, devices,
                             ustring())) {
          debug::printf("Executing SQL command");
          command->on_failure([guard] { guard->failed(); });
          command->start();
          step = command->step_issued(t.sqlstepissuedsecs * 1000);
        }
        debug::printf("Step_issued step = %d", static_cast<int>(step));
      }
      // A step issued is not yet a statement that will use the devices: it may fail as it starts.
      // The streams (and their engines) start once the server has configured the set; a statement
      // that failed first leaves them unstarted.
      const bool configured =
          external || (step >= 0 && set->wait_configured(static_cast<uint32_t>(t.vditransfertimeoutsecs) * 1000u,
                                                          kConfigurationSliceMs, [&command] {
                                                            return !runstage::stage_at_most(RSTAGE_RUNNING) ||
                                                                   (command && command->failed());
                                                          }));
      if (step >= 0 || external) {
        if ((command && command->failed()) || !configured) {
          // No device of the set will be served: no stream is started.
          debug::printf("The SQL command failed (or never opened its devices) before the data transfer: no stream is "
                        "started.");
        } else {
          debug::printf("Performing parallel data transfer.");
          const ustring image = target_image();
          // The transfer succeeded when every stream completed: one whose engine failed is named
          // by its own Error, and no line may call the transfer successful after it.
          result = wait_for_data_transfer_subtasks(*set, pool, thread_name) &&
                   get_completed_subtasks() == static_cast<int32_t>(subtasks_.size());
          if (result) {
            if (operation_ == OP_BACKUP)
              output::msg(output::MSG_INFO, "SQL VDI transfer of '%s' to '%s' successful", image.c_str(),
                          set_name.c_str());
            else
              output::msg(output::MSG_INFO, "SQL VDI transfer of '%s' to '%s' successful", set_name.c_str(),
                          image.c_str());
          }
        }
        guard->disarm();
        set.reset();
        if (command) {
          debug::printf("Waiting for the SQL command to finish.");
          command->join();
          result = command->succeeded();
          set_statement_outcome(result ? statement_outcome::SUCCEEDED : statement_outcome::FAILED, command->failure(),
                                result ? command->messages() : stringlist());
          // The server's own words close the task's lines: they are why its data did not move (in
          // a run being cancelled the cancel is why).
          if (!result && runstage::stage_at_most(RSTAGE_RUNNING)) {
            const ustring database =
                operation_ == OP_RESTORE && !o.newdbname.isempty() ? o.newdbname : target_.element1();
            const bool log = target_.key_kind().equals_nocase(ustring("i"));
            output::msg(output::MSG_ERROR, "The %s %s statement of database '%s' failed on SQL Server %s: %s",
                        operation_ == OP_BACKUP ? "BACKUP" : "RESTORE", log ? "LOG" : "DATABASE", database.c_str(),
                        sqlserver_name_.c_str(), command->failure().c_str());
          }
        }
      }
      if (step < 0 && target_.element1().equals_nocase(ustring("master")) && t.restoresystem &&
          t.handle_sql_services_automatically) {
        output::msg(output::MSG_ERROR,
                    "When restoring to the 'master' database no other connections to the SQL server are allowed. "
                    "Please verify that there are no active SSMS or other connections to the SQL server.");
        result = false;
      }
      // A set not handed to the streams goes first: a statement that started late finds it gone
      // (or aborted) and ends, so the command's end is not held up by devices nobody opens.
      guard->disarm();
      set.reset();
      command.reset();
    } catch (const step_failure& failure) {
      debug::printf("Terminating %s task execution, error code: 0x%x", target_image().c_str(), failure.code);
      result = false;
    }
  }
  finalize_task(result);
  notifyparent(qksql_task_basep(this));
  pool->disengage_thread_slots(get_req_num_threads());
  debug::printf(" <=== %s", "qksql_database_task::execute");
}

void qksql_database_task::finalize_task(bool result) {
  debug::printf("===> %s", "qksql_database_task::finalize_task");
  const sql_settings& o = sql_options();
  const task_settings& t = task_options();
  if (operation_ == OP_BACKUP && result) {
    read_backup_set();
    if (!o.logtail) {
      debug::printf("===> get_database_data_names");
      fill_database_file_names();
      debug::printf("<=== get_database_data_names");
    }
    const bool full_or_differential =
        t.brtype.equals_nocase(ustring("full")) || t.brtype.equals_nocase(ustring("differential"));
    if (full_or_differential && (o.truncatelog_ts == 1 || (o.truncatelog_ts == 2 && t.truncatelog))) {
      output::msg(output::MSG_INFO, "Truncating database log ...");
      if (!truncate_log()) output::msg(output::MSG_ERROR, "Unable to truncate database log.");
    }
  } else if (operation_ == OP_RESTORE) {
    const bool last = target_marks::last_in_container(target_);
    if (t.handle_sql_services_automatically && target_marks::system_database(target_) && last) restore_sql_services();
    if (group_ && last && !target_.workflow_flag_6) {
      // The database the restore made or replaced is the one the group gets: under a new name,
      // the copy.
      if (o.primary) {
        if (!leaves_group(target_) && !(o.recoveryoperation == ustring("standby"))) group_->add_db(restored_database());
      } else {
        group_->join_db(restored_database());
      }
    }
  }
  if (!result) set_status(task_status::FAILED);
  debug::printf(" <=== %s", "qksql_database_task::finalize_task");
}

bool qksql_database_task::truncate_log() {
  const sql_settings& o = sql_options();
  {
    sqlconnect connection(ntauth(), sqlserver_name_, o.sqllogin, o.sqlpassword, o.sqltimeoutsecs);
    debug::printf("SQL Server Version: %d", static_cast<int>(connection.get_version()));
    if (connection.get_version() >= 10) {
      output::msg(output::MSG_INFO,
                  "SQL TRUNCATE LOG is not supported in SQL Server 2008 or higher, therefore skipping log truncation.");
      log_truncation_skipped_ = true;
      return true;
    }
  }
  sqlcommand command(ntauth(), sqlserver_name_, o.sqllogin, o.sqlpassword, o.sqltimeoutsecs);
  if (!command.prepare(SQLCMD_LOG_TRUNCATE, o, target_, stringlist(), ustring())) return false;
  command.start();
  if (command.step_issued(task_options().sqlstepissuedtrunclogsecs * 1000) < 0) return false;
  output::msg(output::MSG_INFO, "SQL TRUNCATE LOG of '%s' successful", target_image().c_str());
  command.join();
  return true;
}

// ---- The factory.

qksql_task_basep qksql_database_task_factory::make_database_task(ctl_table* table, const ctl_messagep& message,
                                                                 const upath_sql& target,
                                                                 const qksql_availability_groupp& group) {
  try {
    return qksql_task_basep(new qksql_database_task(table, message, target, group));
  } catch (const std::bad_alloc&) {
    return qksql_task_basep();
  }
}

bool qksql_database_task_factory::add_stream_task(ctl_table* table, qksql_task_base& database_task, int32_t index,
                                                  int32_t subworkorder_number) {
  auto* database = dynamic_cast<qksql_database_task*>(&database_task);
  if (!database) return false;
  upath_sql stream_target;
  ctl_messagep sub_workorder;
  database->generate_sub_workorder(index, stream_target, sub_workorder, subworkorder_number);
  try {
    database->add_datatransfer_subtask(
        qksql_task_basep(new qksql_data_transfer_task(table, stream_target, sub_workorder)));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}
