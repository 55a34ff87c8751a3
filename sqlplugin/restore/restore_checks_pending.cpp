// The restore pipeline's checks until their own steps land: each passes, with a debug line.
#include "base/debug.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"

namespace {

bool pending_check(const char* name) {
  debug::printf("%s: not built in this program; the check passes.", name);
  return true;
}

}  // namespace

bool qksql_restore_assist::validate_new_path(target_container&) {
  return pending_check("qksql_assist::validate_new_path");
}
bool qksql_restore_assist::check_redirected_restore_target(bool& redirected) {
  redirected = !options_->target.isempty();
  return pending_check("qksql_assist::check_redirected_restore_target");
}
bool qksql_restore_assist::check_alternate_location() { return pending_check("qksql_assist::check_alternate_location"); }
bool qksql_restore_assist::check_standby_file_location(const upath_sql_list&) {
  return pending_check("qksql_assist::check_standby_file_location");
}
bool qksql_restore_assist::file_weed_targets(target_container&, bool) {
  return pending_check("qksql_assist::file_weed_targets");
}
bool qksql_restore_assist::online_weed_targets(target_container&) {
  return pending_check("qksql_assist::online_weed_targets");
}
bool qksql_restore_assist::verify_pit(target_container&) { return pending_check("qksql_assist::verify_pit"); }
bool qksql_restore_assist::verify_mark(target_container&) { return pending_check("qksql_assist::verify_mark"); }
bool qksql_restore_assist::database_status() { return pending_check("qksql_assist::database_status"); }
bool qksql_restore_assist::pit_weed_targets(const target_container&, target_container&) {
  return pending_check("qksql_assist::pit_weed_targets");
}

// What the tail-log backup asks of the backup side, until those steps land: no database passes.
bool qksql_restore_assist::tail_log_prerequisites(const upath_sql&, bool, ustring&, upath_sql_list&, ustring& reason) {
  reason = "The checks of a tail-log backup are not built in this program.";
  return false;
}
ustring qksql_restore_assist::tail_log_last_full(const upath_sql&) { return ustring(); }
bool qksql_restore_assist::tail_log_cumulative_update(workorder&) { return false; }
uint64_t qksql_restore_assist::tail_log_merge(const stringlist&, bool) { return 0; }
