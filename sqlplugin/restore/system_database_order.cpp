// The order a restore runs its targets in: system databases before user databases, and among the
// system databases of one server master, then msdb, then model, then the others; the backups of
// each database in the order they were taken. The check of the options a system-database restore
// does not allow, and the system-database mark a master restore carries to the database task.
#include "base/debug.h"
#include "base/output.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/tasks/target_marks.h"
#include "text/functrace.h"

namespace {

// master 1, msdb 2, model 3, any other 4 (names without regard to case).
int32_t system_database_rank(const ustring& database) {
  static const char* const ranked[] = {"master", "msdb", "model"};
  for (int32_t i = 0; i < 3; ++i)
    if (database.equals_nocase(ustring(ranked[i]))) return i + 1;
  return 4;
}

// The backups of one database by key number, different databases by their escaped images.
bool before_by_image_then_key(const upath_sql& a, const upath_sql& b) {
  const ustring image_a = a.escaped_image(false);
  const ustring image_b = b.escaped_image(false);
  if (image_a.equals_nocase(image_b)) return a.key_number() < b.key_number();
  return image_a.less_nocase(image_b);
}

}  // namespace

bool qksql_restore_assist::upath_sort_for_restore(const upath_sql& a, const upath_sql& b) {
  functrace trace("qksql_assist::upath_sort_for_restore");
  if (a.is_system != b.is_system) return a.is_system;
  if (a.is_system) return cmp_sys_db(a, b);
  return before_by_image_then_key(a, b);
}

bool qksql_restore_assist::cmp_sys_db(const upath_sql& a, const upath_sql& b) {
  functrace trace("qksql_assist::cmp_sys_db");
  const ustring server_a = a.element0();
  const ustring server_b = b.element0();
  if (!server_a.equals_nocase(server_b)) return server_a.less_nocase(server_b);
  const int32_t rank_a = system_database_rank(a.element1());
  const int32_t rank_b = system_database_rank(b.element1());
  if (rank_a != rank_b) return rank_a < rank_b;
  if (rank_a < 4) return a.key_number() < b.key_number();
  return before_by_image_then_key(a, b);
}

void qksql_restore_assist::set_system_database_marks(upath_sql_list& targets) {
  // SQL Server restores master only with the instance in single-user mode: the database task
  // handles the services for the targets with this mark, and the scheduler runs them alone.
  for (upath_sql& target : targets)
    target_marks::set_system_database(target, target.is_system && system_database_rank(target.element1()) == 1);
}

bool qksql_restore_assist::is_sysdb_selection_valid(const target_container& targets) const {
  functrace trace("qksql_assist::is_sysdb_selection_valid");
  if (options_->handle_sql_services_automatically && !options_->restoresystem)
    output::msg(output::MSG_WARNING,
                "<14282>Option \"Handle SQL services automatically\" can only be used with option \"Restore system "
                "databases.\"");
  if (options_->handle_sql_services_automatically && options_->restoresystem && options_->logtail &&
      targets.size() > 1) {
    output::msg(output::MSG_ERROR,
                "<18496>The option \"Tail log backup\" should not be used in system database restore in combination with "
                "the \"handle SQL services automatically\" option.");
    return false;
  }
  return true;
}
