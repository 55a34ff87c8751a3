/*
 * Implements the task tree's shared behaviour and the container that runs the database tasks of
 * one database in sequence. A finished task calls notifyparent, which passes it to the parent's
 * childdone. In a container, childdone advances the next-subtask index and sets the status that
 * decides whether another task is handed out. The tree must be complete before tasks run, because
 * the index is compared with the number of subtasks.
 */
#include "sqlplugin/tasks/qksql_task.h"

#include "base/debug.h"
#include "sqlplugin/tasks/task_settings.h"

namespace {

// Indexed by the numeric value of task_status, so the order here must match the enum; status_image
// checks the range against END before it reads the table.
const char* const kStatusNames[] = {"IDLE", "INCOMPLETED", "ACTIVE", "COMPLETED", "FAILED", "END"};

// A container's target: its key parsed into server and database.
upath_sql container_target(const ustring& key) { return upath_sql(key, 2, ustring("/"), false); }

}  // namespace

qksql_task_base::qksql_task_base(const upath_sql& target, int32_t num_threads)
    : target_(target), req_num_threads_(num_threads) {
  subtasks_.reserve(1);
}

qksql_task_base::~qksql_task_base() = default;

int32_t qksql_task_base::get_req_num_threads() const { return req_num_threads_; }

ustring qksql_task_base::status_image(int32_t status) {
  if (status < 0 || status > static_cast<int32_t>(task_status::END)) return ustring("UNKNOWN");
  return ustring(kStatusNames[status]);
}

ustring qksql_task_base::target_image() const { return target_.image(ustring("/")); }

// The check runs before the append, so a size of 1 means the second child is arriving. The flag
// goes to this task and the first child, not to the arriving one.
void qksql_task_base::add_subtask(const qksql_task_basep& child) {
  child->parent_ = this;
  const task_settings& o = task_options();
  if (subtasks_.size() == 1 && o.forceincremental && o.brtype.equals_nocase(ustring("full"))) {
    force_incremental_ = true;
    subtasks_[0]->force_incremental_ = true;
  }
  subtasks_.push_back(child);
}

void qksql_task_base::find_subtask(const ustring& key, qksql_task_basep& out) const {
  for (const qksql_task_basep& t : subtasks_) {
    if (t->target_image() == key) {
      out = t;
      return;
    }
  }
}

void qksql_task_base::notifyparent(const qksql_task_basep& self) {
  if (!parent_) return;
  debug::printf("%s ===> mytarget:%s, parent_key:%s, parent_ptr:%p", "qksql_task_base::notifyparent",
                target_image().c_str(), parent_->target_image().c_str(), static_cast<void*>(parent_));
  parent_->childdone(self);
}

// The container passes 0 slots to the base because its own get_req_num_threads answers with those
// of its next subtask.
qksql_database_task_container::qksql_database_task_container(const ustring& key)
    : qksql_task_base(container_target(key), 0), key_(key) {
  debug::printf("%s ===> %s", "qksql_database_task_container::qksql_database_task_container", target_image().c_str());
}

qksql_database_task_container::~qksql_database_task_container() {
  debug::printf("%s ===> %s", "qksql_database_task_container::~qksql_database_task_container", target_image().c_str());
}

void qksql_database_task_container::execute(qksql_thread_poolp, ustring) {}

// Valid only while the index is below the number of subtasks; once the last one has reported, the
// index equals that number and points past the end.
int32_t qksql_database_task_container::get_req_num_threads() const {
  return subtasks_[static_cast<size_t>(get_next_subtask_index())]->get_req_num_threads();
}

void qksql_database_task_container::add_database_subtask(const qksql_task_basep& task) {
  debug::printf("%s ===> mytarget:%s, my_ptr:%p, child_target:%s",
                "qksql_database_task_container::add_database_subtask", target_image().c_str(), static_cast<void*>(this),
                task->target_image().c_str());
  add_subtask(task);
}

// Asking does not advance the index, so a second call before childdone returns the same task. The
// scheduler sets the container ACTIVE to keep it from being handed out twice.
qksql_task_basep qksql_database_task_container::get_next_database_subtask() const {
  const int32_t index = get_next_subtask_index();
  debug::printf("%s ===> mytarget:%s, next_subtask_index:%d",
                "qksql_database_task_container::get_next_database_subtask", target_image().c_str(), index);
  return subtasks_[static_cast<size_t>(index)];
}

// Used for ordering, not for admission: tasks needing 4, 2 and 2 slots total 8, though they run in
// turn and never hold more than 4 together.
int32_t qksql_database_task_container::get_total_req_num_threads() const {
  int32_t total = 0;
  for (const qksql_task_basep& t : subtasks_) total += t->get_req_num_threads();
  debug::printf("%s ===> total_req_num_threads: %d", "qksql_database_task_container::get_total_req_num_threads", total);
  return total;
}

void qksql_database_task_container::childdone(qksql_task_basep child) {
  debug::printf("%s ===> mytarget:%s, child_target:%s", "qksql_database_task_container::childdone",
                target_image().c_str(), child->target_image().c_str());
  // The index moves before the status is published, so a scheduler that reads INCOMPLETED also
  // sees the new index. With three tasks the reports give 1, 2 and 3, and 3 equals the size, which
  // ends the container.
  const int32_t index = next_subtask_index_.fetch_add(1, std::memory_order_acq_rel) + 1;
  // Failure is tested before the count, so a failing last task ends the container FAILED, not
  // COMPLETED.
  if (child->get_status() == task_status::FAILED) {
    set_status(task_status::FAILED);
    debug::printf("Task container:%s ===> %s", target_image().c_str(), status_image(task_status::FAILED).c_str());
  } else if (index == static_cast<int32_t>(subtasks_.size())) {
    // The sum is in place before the status says COMPLETED: the scheduler reads it after the status.
    for (const qksql_task_basep& t : subtasks_) completed_subtasks_ += t->get_completed_subtasks();
    set_status(task_status::COMPLETED);
    debug::printf("Task container:%s ===> %s", target_image().c_str(), status_image(task_status::COMPLETED).c_str());
  } else {
    set_status(task_status::INCOMPLETED);
    debug::printf("Task container:%s ===> %s, next_subtask_index:%d", target_image().c_str(),
                  status_image(task_status::INCOMPLETED).c_str(), index);
  }
}
