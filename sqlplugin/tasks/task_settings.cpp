/*
 * Holds the process's one settings object, built on first call.
 */
#include "sqlplugin/tasks/task_settings.h"

task_settings& task_options() {
  static task_settings settings;
  return settings;
}
