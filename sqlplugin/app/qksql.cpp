// qksql: the SQL Server plug-in of the backup product. The client agent starts it for a work order
// (--ctlinterface, --ctlcallport); started from a shell it runs one work order from its flags.
//
// The entry installs the plug-in's supervisor for agent mode and the command-line manager for a run
// from a shell, both with the drivers of the work orders this program carries (the backup driver
// for a snapup, the restore driver for a restore or a validation; a work order without a driver is
// refused with an Error naming its kind).
//
// The entry runs the program's start under a guard: an exception that escapes is reported on the
// standard error stream and ends the process with 1. A fatal signal is the crash handler's, which
// the application's start installs: a report with the faulting thread's stack, and the status of
// EXIT_FATALSIGNAL.
#include <cstdio>
#include <vector>

#include "ctl/ctl_names.h"
#include "diag/sexception.h"
#include "platform/native_path.h"
#include "sqlplugin/backup/qksql_snapup_assist.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/shell/cli_man.h"
#include "sqlplugin/shell/qksql_app.h"
#include "sqlplugin/shell/qksql_ctl_sup.h"
#include "sqlplugin/tasks/qksql_database_task.h"

namespace {

// The driver of a work order of the type; empty for a type this program has no driver for.
qksql_assistp make_driver(int32_t type, ctl_table& table, qksql_config_flags& options, const ctl_messagep& workorder) {
  if (type == ctl_mtype::snapup) return qksql_assistp(new qksql_snapup_assist(&table, &options, workorder));
  if (type == ctl_mtype::restore || type == ctl_mtype::validate)
    return qksql_assistp(new qksql_restore_assist(&table, &options, workorder));
  return qksql_assistp();
}

}  // namespace

int main(int argc, char** argv) {
  // The drive letters of the SQL Server's file locations, as folders of this machine.
  native_path::set_drives_from_environment("QKSQL_DRIVE_");
  // The work-order drivers' database tasks and their streams.
  static qksql_database_task_factory tasks;
  qksql_task_factory::install(&tasks);
  qksql_app::set_supervisor_factory(
      [](const pidtype& pid, const widtype& wid, qksql_config_flags& options, ctl_table& table) {
        return qksql_ctl_sup::create(pid, wid, options, table, make_driver);
      });
  qksql_app::set_command_line_mode([](qksql_config_flags& options, const widtype& wid) {
    cli_man command_line(options, wid, make_driver);
    return command_line.run();
  });
  try {
    return qksql_app::main(argc, argv);
  } catch (const win_sexception& e) {
    fprintf(stderr, "maintryapp() - Windows structured exception %s\n", exception_code_name(e.code));
    const std::vector<ustring> trace = e.ubacktrace();
    for (size_t i = 0; i < trace.size(); ++i)
      fprintf(stderr, "maintryapp() trace %d: %s\n", static_cast<int>(i), trace[i].c_str());
  } catch (...) {
    fprintf(stderr, "Unhandled Exception in %s \n", "qksql");
  }
  return 1;
}
