// The metadata step after a backup's run: every completed database task that the merged backup
// covers is recorded in the metadata document and shown in the three browse views committed with
// the backup (browse/backup_views.h), whose files are then written into the merge's own folder.
#include <utility>

#include "base/debug.h"
#include "base/output.h"
#include "browse/backup_views.h"
#include "browse/view_files.h"
#include "file/filesys.h"
#include "spawn/arglist.h"
#include "sqlplugin/sql/sql_settings.h"
#include "sqlplugin/tasks/qksql_database_task.h"
#include "sqlplugin/tasks/qksql_task_scheduler.h"
#include "text/functrace.h"
#include "text/stringlist.h"

namespace {

// What the views show of a target recorded in the metadata.
backup_views::target shown_target(const upath_sql& target, const ustring& image, const ustring& time_text,
                                  uint64_t size) {
  backup_views::target t;
  t.image = image;
  t.database = target.element1();
  t.key = target.element2();
  t.backup_time = time_text;
  t.size = size;
  for (const sql_file_group& group : target.file_groups) {
    backup_views::file_group g{group.name, {}};
    for (const sql_file& f : group.files) g.files.push_back({f.logical_name, f.file_type, f.physical_path});
    t.groups.push_back(std::move(g));
  }
  for (const sql_file& f : target.log_files) t.files.push_back({f.logical_name, f.file_type, f.physical_path});
  return t;
}

}  // namespace

bool qksql_task_scheduler::generate_sql_metadata(bool merge, int32_t& skip_db_error_count, qksql_metadata& metadata,
                                                 bool forced_incremental, bool full_only, const ustring& folder,
                                                 stringlist& view_files) {
  const metadata_updater update = [](qksql_metadata& document, bool fresh, upath_sql& target, int32_t& skip,
                                     ustring& time_text, bool forced) {
    return document.update_target(sql_options(), fresh, target, skip, time_text, forced);
  };
  return generate_sql_metadata(completed_tasks_, merge, skip_db_error_count, metadata, forced_incremental, full_only,
                               folder, view_files, update);
}

bool qksql_task_scheduler::generate_sql_metadata(const std::vector<qksql_task_basep>& completed, bool merge,
                                                 int32_t& skip_db_error_count, qksql_metadata& metadata,
                                                 bool forced_incremental, bool full_only, const ustring& folder,
                                                 stringlist& view_files, const metadata_updater& update) {
  functrace trace("qksql_task_scheduler::generate_sql_metadata");
  view_files.clear();
  if (completed.empty()) {
    output::msg(output::MSG_ERROR, "There are no successfully finished database tasks!");
    return false;
  }
  backup_views views;
  debug::printf("skip_db_error_count - start value:%d", skip_db_error_count);
  for (const qksql_task_basep& task : completed) {
    auto* database = dynamic_cast<qksql_database_task*>(task.get());
    if (!database || database->get_status() != task_status::COMPLETED) continue;
    upath_sql& target = database->target();
    const ustring image = target.escaped_image(false);
    debug::printf("generate_sql_metadata - working on target: %s", image.c_str());
    bool renumber = false;
    const backup_views::coverage coverage = backup_views::select(
        merge, forced_incremental, full_only, target.key_kind(), database->get_force_incremental(), renumber);
    if (coverage == backup_views::coverage::passed_over) continue;
    // A log backup in a new document starts its chain there; the target keeps the new key.
    if (renumber) {
      target.pop_back();
      target.push_back(ustring("i-1"), 7);
    }
    const int32_t server = views.add_server(target.element0());
    debug::printf("generate_sql_metadata - update_target.");
    ustring time_text;
    if (!update(metadata, !merge, target, skip_db_error_count, time_text, forced_incremental)) {
      output::msg(output::MSG_WARNING, "Unable to update metadata for target: %s",
                  (image + "/" + target.element2()).c_str());
      continue;
    }
    if (coverage == backup_views::coverage::metadata_only) continue;
    debug::printf("generate_sql_metadata - add_to_smartbrowse_hierarchy");
    views.add_target(server, shown_target(target, image, time_text, task->get_bytes_transferred()));
    if (database->get_log_truncation_skipped()) ++skip_db_error_count;
  }
  debug::printf("skip_db_error_count - end value:%d", skip_db_error_count);
  if (views.targets_shown() == 0) {
    output::msg(output::MSG_ERROR, "No targets were included into the sql metadata.");
    return false;
  }
  views.finish();
  // Removed and written in one folder, so no view file of an earlier backup is left beside them.
  view_manager::remove_files(folder);
  arglist written;
  views_write_view_files(views.views, written, folder);
  // Each view that holds a listing must now be its file (the writer has named the cause of one
  // that is not): a backup stored without it could not be browsed as it was made.
  const view_manager& vm = views.views;
  const std::pair<const view*, const char*> files[] = {{&vm.redirect_view, view_manager::redirect_file},
                                                       {&vm.plugin_view, view_manager::plugin_file},
                                                       {&vm.filelist_view, view_manager::filelist_file}};
  for (const auto& [shown, name] : files)
    if (!shown->empty()) view_files.push_back(ustring(name) + "=" + filesys::join(folder, name));
  return written.size() == view_files.size();
}
