// The metadata step after a backup's run: which completed targets a merged backup records and
// shows (the selection of the forced-incremental passes, the "i-1" renumbering of a new
// document), what a failed record or a task that did not complete leaves out, the skip counter,
// and the view files written in place of the var folder's old ones, or left alone on failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "browse/view_files.h"
#include "capture.h"
#include "scratch_folder.h"
#include "sqlplugin/tasks/qksql_database_task.h"
#include "sqlplugin/tasks/qksql_task_scheduler.h"
#include "sqlplugin/tasks/tasks_test_support.h"

namespace {

using tasks_test::sql_target;
namespace fs = std::filesystem;

// A database task as the run leaves it.
class finished_database : public qksql_database_task {
 public:
  struct facts {
    std::string target;
    uint64_t bytes = 4096;
    bool forced = false;              // the task's force_incremental mark
    bool truncation_skipped = false;  // SQL Server made it skip log truncation
    task_status status = task_status::COMPLETED;
  };
  explicit finished_database(const facts& f)
      : qksql_database_task(nullptr, ctl_messagep(new ctl_message(ctl_mtype::snapup)), with_files(f.target)) {
    bytes_transferred_ = f.bytes;
    force_incremental_ = f.forced;
    log_truncation_skipped_ = f.truncation_skipped;
    set_status(f.status);
  }

  // Two file groups of two files each and one log file.
  static upath_sql with_files(const std::string& text) {
    upath_sql t = sql_target(text);
    const std::string db = t.element1().to_std();
    auto file = [&](const std::string& logical, const char* type, const char* ext) {
      return sql_file(ustring(logical.c_str()), upath(ustring(("D:\\Data\\" + logical + ext).c_str()), 2),
                      ustring(type));
    };
    t.file_groups = {sql_file_group(ustring("PRIMARY")), sql_file_group(ustring("ARCHIVE"))};
    t.file_groups[0].files = {file(db, kSqlFileRows, ".mdf"), file(db + "_2", kSqlFileRows, ".ndf")};
    t.file_groups[1].files = {file(db + "_old", kSqlFileRows, ".ndf"), file(db + "_older", kSqlFileRows, ".ndf")};
    t.log_files = {file(db + "_log", kSqlFileLog, ".ldf")};
    return t;
  }
};

class sql_metadata_step : public ::testing::Test {
 protected:
  // The tasks of the run, in order.
  void add(const finished_database::facts& f) { completed.push_back(qksql_task_basep(new finished_database(f))); }

  bool run(bool merge, bool forced_incremental, bool full_only) {
    const qksql_task_scheduler::metadata_updater update = [this](qksql_metadata&, bool fresh, upath_sql& target,
                                                                 int32_t&, ustring& time_text, bool) {
      recorded.push_back(target.image(ustring("/")).to_std() + (fresh ? " fresh" : ""));
      time_text = "2026-12-01 10:00:00";
      return refused.count(target.element1().to_std()) == 0;
    };
    return qksql_task_scheduler::generate_sql_metadata(completed, merge, skip, metadata, forced_incremental, full_only,
                                                       ustring(var.path().c_str()), view_files, update);
  }

  std::string view_file(const char* name) const { return read_test_file(var / name); }

  scratch_folder var;
  std::vector<qksql_task_basep> completed;
  std::set<std::string> refused;  // databases whose record fails
  std::vector<std::string> recorded;
  qksql_metadata metadata = qksql_metadata::create();
  int32_t skip = 0;
  stringlist view_files;  // what the merge is to name
  line_capture lines;
};

TEST_F(sql_metadata_step, records_and_shows_the_completed_databases_and_writes_the_three_files) {
  var.write(view_manager::redirect_file, "left by an earlier backup");
  add({.target = "SQL1\\INST/sales/f-0", .bytes = 1000});
  add({.target = "SQL1\\INST/hr/i-7", .bytes = 200});
  add({.target = "SQL2/crm/f-0", .status = task_status::FAILED});
  add({.target = "SQL2/stock/d-3", .bytes = 300});
  ASSERT_TRUE(run(false, false, false));

  // A new document: the log backup starts its chain as "i-1", in the task's target too.
  EXPECT_EQ(recorded, (std::vector<std::string>{"SQL1\\INST/sales/f-0 fresh", "SQL1\\INST/hr/i-1 fresh",
                                                "SQL2/stock/d-3 fresh"}));
  EXPECT_EQ(completed[1]->target().element2().to_std(), "i-1");

  const std::string plugin = view_file(view_manager::plugin_file);
  EXPECT_NE(plugin.find("i-1"), std::string::npos);
  EXPECT_EQ(plugin.find("i-7"), std::string::npos);
  EXPECT_EQ(plugin.find("crm"), std::string::npos);
  // Files by logical name in the plug-in view, by full name in the redirect view.
  EXPECT_NE(plugin.find("sales_older"), std::string::npos);
  const std::string redirect = view_file(view_manager::redirect_file);
  EXPECT_NE(redirect.find("SQL1\\INST/sales/sales_log"), std::string::npos) << redirect.substr(0, 400);
  EXPECT_EQ(redirect.find("earlier backup"), std::string::npos);
  const std::string filelist = view_file(view_manager::filelist_file);
  EXPECT_NE(filelist.find(".system_info/"), std::string::npos);
  EXPECT_TRUE(filelist.ends_with("</view>"));
  EXPECT_EQ(skip, 0);
  // The files the merge is to name, in its order.
  std::vector<std::string> named;
  for (const ustring& file : view_files) named.push_back(file.to_std());
  EXPECT_EQ(named, (std::vector<std::string>{"view-redirect.xml=" + var / view_manager::redirect_file,
                                             "view-plugin.xml=" + var / view_manager::plugin_file,
                                             "view-filelist.xml=" + var / view_manager::filelist_file}));
}

// A view file that cannot be written fails the step: the backup is not to be stored without it.
TEST_F(sql_metadata_step, a_view_file_that_cannot_be_written_fails_the_step) {
  // A folder where the file would go.
  fs::create_directory(var / view_manager::plugin_file);
  add({.target = "SQL1/sales/f-0"});
  EXPECT_FALSE(run(false, false, false));
  EXPECT_TRUE(lines.contains("<40005>Failed to write plugin view file to " + var / view_manager::plugin_file));
}

TEST_F(sql_metadata_step, the_passes_of_a_forced_incremental_backup_cover_their_own_targets) {
  struct row {
    const char* name;
    bool merge, forced_incremental, full_only;
    const char* key;
    bool task_forced;
    bool recorded, shown;
  };
  const row rows[] = {
      {"extending the document passes fulls over", true, true, false, "f-0", false, false, false},
      {"extending the document keeps logs", true, true, false, "i-4", false, true, true},
      {"a plain merge shows a full", true, false, false, "f-0", false, true, true},
      {"the full-only pass passes logs over", false, true, true, "i-4", false, false, false},
      {"the full-only pass shows fulls", false, true, true, "f-0", true, true, true},
      {"a forced full outside that pass is only recorded", false, true, false, "f-0", true, true, false},
      {"a differential in a new document", false, false, false, "d-2", false, true, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    completed.clear();
    recorded.clear();
    add({.target = std::string("SQL1/sales/") + r.key, .forced = r.task_forced});
    // Shown in every row, so the step succeeds.
    add({.target = std::string("SQL1/anchor/") + (r.merge && r.forced_incremental ? "i-1" : "f-0")});
    ASSERT_TRUE(run(r.merge, r.forced_incremental, r.full_only));
    EXPECT_EQ(recorded.size(), r.recorded ? 2u : 1u);
    EXPECT_EQ(view_file(view_manager::plugin_file).find("sales_older") != std::string::npos, r.shown);
  }
}

TEST_F(sql_metadata_step, a_failed_record_leaves_the_target_out_but_its_server_listed) {
  refused = {"crm"};
  add({.target = "SQL2/crm/f-0"});
  add({.target = "SQL1/sales/f-0"});
  ASSERT_TRUE(run(false, false, false));
  EXPECT_TRUE(lines.contains("Unable to update metadata for target: SQL2/crm/f-0"));
  const std::string plugin = view_file(view_manager::plugin_file);
  EXPECT_EQ(plugin.find("crm"), std::string::npos);
  EXPECT_NE(plugin.find("SQL2"), std::string::npos);  // the root's directory of its server
}

TEST_F(sql_metadata_step, nothing_to_show_fails_and_leaves_the_folders_files_alone) {
  var.write(view_manager::plugin_file, "an earlier backup's view");
  EXPECT_FALSE(run(false, false, false));
  EXPECT_TRUE(lines.contains("There are no successfully finished database tasks!"));

  refused = {"crm"};
  add({.target = "SQL2/crm/f-0"});
  add({.target = "SQL2/old/f-0", .status = task_status::FAILED});
  lines.clear();
  EXPECT_FALSE(run(false, false, false));
  EXPECT_TRUE(lines.contains("No targets were included into the sql metadata."));
  EXPECT_EQ(view_file(view_manager::plugin_file), "an earlier backup's view");
  EXPECT_FALSE(fs::exists(var / view_manager::redirect_file));
}

TEST_F(sql_metadata_step, each_shown_database_whose_log_truncation_was_skipped_counts_once) {
  skip = 2;
  add({.target = "SQL1/a/f-0", .truncation_skipped = true});
  add({.target = "SQL1/b/f-0", .truncation_skipped = true, .status = task_status::FAILED});
  add({.target = "SQL1/c/f-0", .forced = true, .truncation_skipped = true});  // recorded, not shown
  add({.target = "SQL1/d/f-0"});
  ASSERT_TRUE(run(false, true, false));
  EXPECT_EQ(skip, 3);
}

}  // namespace
