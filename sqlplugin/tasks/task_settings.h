// The settings the task machinery reads (the tree, the thread pool, the scheduler and the tasks),
// by the names of the plug-in's options. The plug-in's option table fills them before a work
// order's tasks are made (qksql_config_flags::export_task_settings), once its flags are applied;
// afterwards they are only read, from any thread. The defaults are the options' own.
#pragma once

#include <cstdint>

#include "text/ustring.h"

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
};

// The process's settings.
task_settings& task_options();
