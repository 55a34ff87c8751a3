// The task tree: status names, a container's way through its database tasks (to COMPLETED, or to
// FAILED at the first failed task, whose followers never run), the slots it asks for, the
// forced-incremental marks of a parent's second child, the look-up of a subtask and the report to
// a parent.
#include "sqlplugin/tasks/qksql_task.h"

#include <gtest/gtest.h>

#include <string>

#include "tasks_test_support.h"

namespace qksql_task_tests {

using tasks_test::plain_task;

// Drives the task tree by hand, with neither pool nor scheduler: a test adds children to a parent,
// sets a child's status, makes the report itself through childdone or notifyparent, then reads the
// parent's state. The plain tasks made by this helper carry a target text, the slots they ask for
// and a completed count that a container may sum. They travel in counted handles, so a test and
// the tree can hold the same task.
qksql_task_basep task(const std::string& text, int32_t threads, int32_t completed = 0) {
  return qksql_task_basep(new plain_task(text, threads, completed));
}

class qksql_task_tree : public tasks_test::tasks_fixture {};

TEST_F(qksql_task_tree, status_names) {
  // The position in this array is the numeric status, so reordering the status values breaks the
  // test even when no name changes.
  const char* const names[] = {"IDLE", "INCOMPLETED", "ACTIVE", "COMPLETED", "FAILED", "END"};
  for (int32_t i = 0; i <= 5; ++i) EXPECT_STREQ(qksql_task_base::status_image(i).c_str(), names[i]);
  EXPECT_STREQ(qksql_task_base::status_image(6).c_str(), "UNKNOWN");
  EXPECT_STREQ(qksql_task_base::status_image(-1).c_str(), "UNKNOWN");
}

TEST_F(qksql_task_tree, a_container_named_by_its_key) {
  // The C++ literal holds one backslash: the target is host\inst, then a slash and the database,
  // and the instance name is the part between the two separators.
  qksql_database_task_containerp c(new qksql_database_task_container("host\\inst/Sales"));
  EXPECT_STREQ(c->key().c_str(), "host\\inst/Sales");
  EXPECT_STREQ(c->target_image().c_str(), "host\\inst/Sales");
  EXPECT_STREQ(c->target().instance_name().c_str(), "inst");
  EXPECT_EQ(c->get_status(), task_status::IDLE);
  EXPECT_EQ(c->get_parent(), nullptr);
}

TEST_F(qksql_task_tree, a_container_of_one_task_completes) {
  qksql_database_task_containerp c(new qksql_database_task_container("srv/db"));
  qksql_task_basep t = task("srv/db/f-0", 3, 3);
  c->add_database_subtask(t);
  EXPECT_EQ(t->get_parent(), c.get());
  // The status goes in before the report, because the container judges the child by the status it
  // carries at that moment.
  t->set_status(task_status::COMPLETED);
  t->notifyparent(t);
  // The index moved from 0 to 1 with the report alone, as nobody asked for the next subtask here.
  // With one task in the list, 1 also means that none is left, hence COMPLETED.
  EXPECT_EQ(c->get_next_subtask_index(), 1);
  EXPECT_EQ(c->get_status(), task_status::COMPLETED);
  // The 3 is the completed count given to the task, not the number of tasks, which is 1.
  EXPECT_EQ(c->get_completed_subtasks(), 3);
}

TEST_F(qksql_task_tree, the_first_failed_task_ends_its_container) {
  qksql_database_task_containerp c(new qksql_database_task_container("srv/db"));
  qksql_task_basep first = task("srv/db/f-0", 4, 4);
  qksql_task_basep second = task("srv/db/d-1", 2, 1);
  qksql_task_basep third = task("srv/db/i-2", 1, 1);
  for (const auto& t : {first, second, third}) c->add_database_subtask(t);
  // The total adds up all children, 4 + 2 + 1 = 7, while the container asks only for the 4 of its
  // first task, since its tasks run one after another.
  EXPECT_EQ(c->get_total_req_num_threads(), 7);
  EXPECT_EQ(c->get_req_num_threads(), 4);

  EXPECT_EQ(c->get_next_database_subtask(), first);
  first->set_status(task_status::COMPLETED);
  c->childdone(first);
  EXPECT_EQ(c->get_status(), task_status::INCOMPLETED);
  EXPECT_EQ(c->get_next_subtask_index(), 1);
  EXPECT_EQ(c->get_req_num_threads(), 2) << "the slots of the task to run next";
  EXPECT_EQ(c->get_next_database_subtask(), second);

  second->set_status(task_status::FAILED);
  c->childdone(second);
  EXPECT_EQ(c->get_status(), task_status::FAILED);
  EXPECT_EQ(c->get_next_subtask_index(), 2);
  // The first task had completed 4 and the second 1, yet neither shows up in the sum.
  EXPECT_EQ(c->get_completed_subtasks(), 0) << "a failed container sums nothing";
  EXPECT_EQ(third->get_status(), task_status::IDLE);
}

TEST_F(qksql_task_tree, a_second_child_of_a_full_backup_with_forceincremental_marks_the_first) {
  struct row {
    bool force;
    const char* brtype;
    bool marked;
  };
  // The "FULL" row shows that the backup type is compared without regard to case.
  for (const row& r :
       {row{true, "full", true}, row{true, "FULL", true}, row{true, "incremental", false}, row{false, "full", false}}) {
    SCOPED_TRACE(std::string(r.brtype) + (r.force ? " forced" : ""));
    // Both options are set before any child is added, since the marks are made inside add_subtask.
    // Each row sets both, so nothing carries over from the row before.
    task_options().forceincremental = r.force;
    task_options().brtype = r.brtype;
    // A container receiving its second database task, and a database task its second stream.
    for (bool container : {true, false}) {
      // The parent and its children are new in each pass, because a mark left from an earlier pass
      // would hide a missing one.
      qksql_task_basep parent =
          container ? qksql_task_basep(new qksql_database_task_container("srv/db")) : task("srv/db/f-0", 3);
      qksql_task_basep a = task("srv/db/f-0", 1);
      qksql_task_basep b = task("srv/db/i-1", 1);
      qksql_task_basep c = task("srv/db/i-2", 1);
      parent->add_subtask(a);
      EXPECT_FALSE(parent->get_force_incremental()) << "one child marks nothing";
      parent->add_subtask(b);
      // The mark lands on the parent and on the child that was there first; the newcomer that
      // triggered it stays unmarked.
      EXPECT_EQ(parent->get_force_incremental(), r.marked);
      EXPECT_EQ(a->get_force_incremental(), r.marked);
      EXPECT_FALSE(b->get_force_incremental());
      parent->add_subtask(c);
      EXPECT_FALSE(b->get_force_incremental()) << "a third child changes nothing";
      EXPECT_FALSE(c->get_force_incremental());
    }
  }
}

TEST_F(qksql_task_tree, find_subtask_takes_the_first_match_and_keeps_the_output_without_one) {
  qksql_database_task_containerp c(new qksql_database_task_container("srv/db"));
  qksql_task_basep first = task("srv/db/f-0", 1);
  // The twin differs from the first task only in case, so both match the search below and only
  // their order decides between them.
  qksql_task_basep twin = task("SRV/DB/F-0", 1);
  c->add_database_subtask(first);
  c->add_database_subtask(twin);
  qksql_task_basep found;
  // This spelling equals neither task's text exactly, so a hit proves that case is ignored.
  c->find_subtask("srv/DB/f-0", found);
  EXPECT_EQ(found, first);

  qksql_task_basep none;
  c->find_subtask("srv/db/i-1", none);
  EXPECT_TRUE(none.isnull());
  // The handle starts out filled to tell an untouched output from a cleared one. A caller that
  // wants to detect a miss must therefore pass in an empty handle, as above.
  qksql_task_basep kept = twin;
  c->find_subtask("srv/db/i-1", kept);
  EXPECT_EQ(kept, twin);
}

TEST_F(qksql_task_tree, notifyparent_reports_to_the_parent_only) {
  qksql_task_basep parent = task("srv/db/f-0", 2);
  qksql_task_basep child = task("srv/db/f-0.stream0", 1);
  parent->add_subtask(child);
  child->notifyparent(child);
  // The cast holds because the task helper makes nothing but plain_task objects.
  EXPECT_EQ(static_cast<plain_task*>(parent.get())->reports, 1);

  qksql_database_task_containerp c(new qksql_database_task_container("srv/db"));
  // A second handle is made from the raw pointer; c still holds the container, so it outlives this
  // temporary and can be read on the next line.
  c->notifyparent(qksql_task_basep(c.get()));  // no parent: nothing happens
  EXPECT_EQ(c->get_status(), task_status::IDLE);
}

}  // namespace qksql_task_tests
