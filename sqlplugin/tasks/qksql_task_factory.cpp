/*
 * Keeps one process-wide factory pointer in an atomic; install replaces it without deleting the
 * earlier one.
 */
#include "sqlplugin/tasks/qksql_task_factory.h"

#include <atomic>

namespace {

std::atomic<qksql_task_factory*> g_installed_factory{nullptr};

}  // namespace

void qksql_task_factory::install(qksql_task_factory* factory) { g_installed_factory.store(factory); }

qksql_task_factory* qksql_task_factory::installed() { return g_installed_factory.load(); }
