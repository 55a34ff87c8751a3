// qksql_app: the running plug-in. The program's start (qksql_app::main) makes the one application
// object, puts the plug-in's defaults in place, reads the flag files and the command line, answers
// a version or help request, starts the socket library, moves to the var folder and runs the
// application; run completes the settings that depend on others and chooses the mode:
//   - agent mode (ctlinterface set: the client agent started the plug-in): the plug-in
//     supervisor takes the work order that arrives on the call-home connection to the agent's
//     port ctlcallport on this host, and its exit code is the run's;
//   - command-line mode otherwise: one work order from the flags.
// Both modes are installed by the program (set_supervisor_factory, set_command_line_mode), so this
// layer needs neither the supervisor's nor the workflows' code; a mode that was not installed ends
// the run with an Error naming it.
//
// Usage (the program's entry):
//   int main(int argc, char** argv) {
//     qksql_app::set_supervisor_factory(...);
//     return qksql_app::main(argc, argv);
//   }
//
// Thread safety: main and run run on the main thread; in agent mode it only waits for the
// supervisor's thread. The modes are installed before main runs. terminate may be called from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "ctl/ctl_sup.h"
#include "ctl/ctl_table.h"
#include "options/uapp.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "xml/ids.h"

class qksql_app : public uapp {
 public:
  // The plug-in's id in agent mode: kind 6 (SQL) of the Windows family 3000.
  static constexpr int32_t PIDNUM = 3006;

  // Makes and starts the plug-in supervisor (with its local listener) for the plug-in id, the
  // work order's id, the options and the control table; empty when none can be made.
  using supervisor_factory =
      std::function<ctl_supp(const pidtype& pid, const widtype& wid, qksql_config_flags& options, ctl_table& table)>;
  // Runs one work order from the flags under the given work-order id; the run status.
  using command_line_mode = std::function<int32_t(qksql_config_flags& options, const widtype& wid)>;
  static void set_supervisor_factory(supervisor_factory factory);
  static void set_command_line_mode(command_line_mode mode);

  // The program's start: the process exit status (0, or the low byte of the run status). Ends
  // with the status of EXIT_SSL_ERROR when the socket library does not start, and with an Error
  // naming the folder when the var folder cannot be entered.
  static int main(int argc, char** argv);

  // options: the table run reads; null: the process's option object (qksql_options()).
  qksql_app(int argc, char** argv, qksql_config_flags* options = nullptr);
  ~qksql_app() override;

  // Completes the settings (host name, temporary folder, engine program, client id) and runs the
  // mode; the run status.
  int32_t run() override;
  // Records EXIT_ABORT ("terminated") on the run stage.
  void terminate();
  bool terminated() const { return terminated_.load(); }

  qksql_config_flags& options();

 private:
  // Takes the application down (the logs close) and answers the process exit status of the code.
  int end(int32_t code);
  int32_t run_agent_mode(qksql_config_flags& o);
  int32_t run_command_line_mode(qksql_config_flags& o);

  qksql_config_flags* options_;
  std::atomic<bool> terminated_{false};
};

// The help by operation (per the flag "operation", at the help level helpx chooses) on the
// standard output; the process goes on. 0.
int32_t print_operation_help(qksql_config_flags& options);
