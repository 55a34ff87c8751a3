// The settings the task machinery reads (the tree, the thread pool, the scheduler and the tasks),
// by the names of the plug-in's options. The plug-in's option table fills them before a work
// order's tasks are made (qksql_config_flags::export_task_settings), once its flags are applied;
// afterwards they are only read, from any thread. The defaults are the options' own.
#pragma once

#include <cstdint>
#include <memory>

#include "text/ustring.h"

struct qktarpipe_settings;

struct task_settings {
  // Streams: at most max_parallel for one database and in the pool at once (1 to 128), each
  // carrying at least min_snapup_size megabytes of a backed-up database.
  int32_t max_parallel = 1;
  int32_t min_snapup_size = 200;
  // The connections that ask for a database's size.
  ustring ntorsqlauth = "ntauthentication";  // Windows authentication when equal (any case)
  ustring sqllogin;
  ustring sqlpassword;
  // A tail-log backup waits for its engines' wrap-up summaries, at most this many seconds.
  bool logtail = false;
  int32_t status_wrapup_summary_timeout = 10;
  // A full backup followed by an incremental pass over the same databases marks the first task.
  bool forceincremental = false;
  ustring brtype = "full";

  // The database and data-transfer tasks: how long a T-SQL command may take to issue its step (a
  // BACKUP or RESTORE, a log truncation), log truncation after a full or differential backup, the
  // restore of system databases with the SQL services around it, a transfer another party drives
  // (the name of its device set), how long a device may wait for SQL Server, and the engine runs.
  int32_t sqlstepissuedsecs = 100;
  int32_t sqlstepissuedtrunclogsecs = 2;
  bool truncatelog = false;
  bool restoresystem = false;
  bool handle_sql_services_automatically = false;
  ustring external_vdi_transfer;
  int32_t vditransfertimeoutsecs = 1200;
  // What the engine runs read of the options (none: the engine pipe's defaults).
  std::shared_ptr<const qktarpipe_settings> engine;
};

// The process's settings.
task_settings& task_options();
