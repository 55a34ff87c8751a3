// qksql: the SQL Server plug-in of the backup product. The client agent starts it for a work order
// (--ctlinterface, --ctlcallport); started from a shell it runs one work order from its flags.
//
// The entry runs the program's start under a guard: an exception that escapes is reported on the
// standard error stream and ends the process with 1. A fatal signal is the crash handler's, which
// the application's start installs: a report with the faulting thread's stack, and the status of
// EXIT_FATALSIGNAL.
#include <cstdio>
#include <vector>

#include "diag/sexception.h"
#include "sqlplugin/shell/qksql_app.h"

int main(int argc, char** argv) {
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
