#include "sqlplugin/shell/qksql_app.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>
#include <utility>

#include "base/exceptions.h"
#include "base/exitcodes.h"
#include "ctl/ctl_callhome.h"
#include "ctl/ctl_keys.h"
#include "ctl/ctl_state.h"
#include "diag/debug.h"
#include "diag/log_element.h"
#include "diag/output.h"
#include "net/ipaddr.h"
#include "net/netsys.h"
#include "net/sock.h"
#include "options/cid_ticket.h"
#include "options/flags_account.h"
#include "options/option_loading.h"
#include "platform/buildinfo.h"
#include "sqlplugin/shell/qksql_ctl_sup.h"
#include "sqlplugin/sql/sql_settings.h"
#include "winfs/winfs_path_services.h"
#include "xml/xml_flag_reader.h"

namespace {

qksql_app::supervisor_factory& installed_supervisor_factory() {
  static qksql_app::supervisor_factory factory;
  return factory;
}

qksql_app::command_line_mode& installed_command_line_mode() {
  static qksql_app::command_line_mode mode;
  return mode;
}

// The program files of this platform carry no extension.
constexpr const char* kEngineProgram = "qktar";

// The version request: the build record as XML (format "xml", any case) or the version report.
void print_version(const uapp& app, const qksql_config_flags& o) {
  if (o.format.equals_nocase("xml"))
    output::msg_stdout(output::MSG_PLAIN, "%s\n", log_element(app.build_info().element()).write_to_string().c_str());
  else
    output::msg(output::MSG_PLAIN, "%s\n", version_report_text(app.build_info()).c_str());
}

// Moves to the var folder, keeping the folder the program started in; false, with an Error naming
// the folder and the cause, when the folder cannot be entered: the plug-in's logs, views and
// metadata all live there.
bool enter_var_folder(qksql_config_flags& o) {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd)) {
    debug::printf("Running from '%s'.", cwd);
    o.start_dir = cwd;
  } else {
    output::msg(output::MSG_WARNING, "Couldn't get current directory path.");
  }
  const ustring folder = uflags::native_flag_path(o.vardir);
  if (chdir(folder.c_str()) == 0) {
    debug::printf("Changed current directory to %s\n", folder.c_str());
    return true;
  }
  const int err = errno;
  debug::printf("Error changing current directory to %s\n", folder.c_str());
  output::msg(output::MSG_ERROR, "The var folder '%s' (--vardir) cannot be used: %s", folder.c_str(),
              ustrerror_text(err).c_str());
  return false;
}

// The control channel's keys, from the key file of the etc folder (once: keys already held stay);
// false, after the key layer's Error naming the file and the cause, when they cannot be had.
bool channel_keys_ready(const qksql_config_flags& o) {
  if (ctl_keys::load_error().isempty()) return true;
  return ctl_keys::load(ctl_keys::keyfile_path(uflags::native_flag_path(o.sysdir)));
}

}  // namespace

void qksql_app::set_supervisor_factory(supervisor_factory factory) {
  installed_supervisor_factory() = std::move(factory);
}

void qksql_app::set_command_line_mode(command_line_mode mode) { installed_command_line_mode() = std::move(mode); }

int32_t print_operation_help(qksql_config_flags& options) {
  options.exitafterhelp = false;
  options.print_help(true);
  return EXIT_OK;
}

qksql_app::qksql_app(int argc, char** argv, qksql_config_flags* options) : uapp(argc, argv), options_(options) {}

// The program's start takes the application down through end(), which traces this line while the
// debug log still exists.
qksql_app::~qksql_app() {
  if (debug::instance()) debug::printf("qksql_app::~qksql_app");
}

int qksql_app::end(int32_t code) {
  debug::printf("qksql_app::~qksql_app");
  return finish(code);
}

qksql_config_flags& qksql_app::options() { return options_ ? *options_ : qksql_options(); }

void qksql_app::terminate() {
  terminated_.store(true);
  debug::printf("qksql_app::terminate");
  run_stage().set_exit(EXIT_ABORT, "terminated", false);
}

int qksql_app::main(int argc, char** argv) {
  const char* name = argc > 0 && argv && argv[0] ? argv[0] : "qksql";
  qksql_app app(argc, argv);
  app.init(name, buildinfo::KIND_RELEASE);
  // The option object is made once the memory manager runs, before any option file is read.
  qksql_config_flags& o = app.options();
  o.appname = name;
  for (int kind = output::MSG_FATAL; kind <= output::MSG_STATS; ++kind)
    output::set_level(kind, kind <= output::MSG_PLAIN ? 1 : 0);
  output::init_localisation("qksql");
  install_xml_flag_reader();
  // The path layer asks the file-system services of this program about volumes and reparse points.
  install_winfs_path_services();

  // The plug-in's own defaults. The name announced to SQL Server stays the table's "qksql": the
  // program file of this platform carries no version resource with a description.
  o.server = ustring();
  o.hfsport = 27000;
  o.verbose = 0;
  debug::set_tracing(false);
  o.set_encryption_defaults();

  read_option_files(o, argc, argv);
  o.parse_command_line(argc, argv, ustring());
  scrub_secret_args(o, argc, argv);

  // Version and help need neither the network nor the var folder.
  if (o.version) {
    print_version(app, o);
    debug::set_tracing(false);
    return app.end(EXIT_OK);
  }
  if (o.help || o.helpx) return app.end(print_operation_help(o));

  if (sock::libinit(o.encrypt, uflags::native_flag_path(o.sysdir), o.encrypt_strength) != 0) {
    output::msg(output::MSG_ERROR, "Unable to initialize socket library");
    return app.end(EXIT_SSL_ERROR);
  }
  debug::set_tracing(o.debug);
  if (!o.vardir.isempty() && !enter_var_folder(o)) return app.end(EXIT_MISC);
  o.end_startup();

  debug::printf("qksql: calling qksql.run");
  const int32_t code = app.saferun();
  debug::printf("qksql: done %d", code);
  output::msg(output::MSG_INFO, "qksql returning with exitcode %d", code);
  return app.end(code);
}

int32_t qksql_app::run() {
  qksql_config_flags& o = options();
  o.hostname = o.hostname_sql.isempty() ? netsys::currhostname() : o.hostname_sql;
  if (o.plugintmpdir.isempty()) o.plugintmpdir = uflags::folder_join(o.vardir, "VelmoraSQL");
  if (o.storageapp.isempty()) o.storageapp = uflags::folder_join(o.bindir, kEngineProgram);
  debug::printf("appname:'%s'", o.appname.c_str());
  debug::printf("bindir:'%s'", o.bindir.c_str());
  debug::printf("vardir:'%s'", o.vardir.c_str());
  debug::printf("sysdir:'%s'", o.sysdir.c_str());
  debug::printf("tmpdir:'%s'", o.plugintmpdir.c_str());
  debug::printf("hostname:'%s'", o.hostname.c_str());
  debug::printf("storageapp: '%s'", o.storageapp.c_str());
  ustring server_id;
  read_cid_file(o, server_id);
  debug::printf("cid:%s", o.clientid.c_str());
  o.export_sql_settings(sql_options());

  const int32_t code = o.ctlinterface.isempty() ? run_command_line_mode(o) : run_agent_mode(o);
  debug::printf("qksql_app::run() returning %d", code);
  return code;
}

int32_t qksql_app::run_agent_mode(qksql_config_flags& o) {
  // The port is the agent's on this host; a value outside the port range is refused before any
  // connection, never folded into another port.
  if (o.ctlcallport < 1 || o.ctlcallport > 65535) {
    output::msg(output::MSG_ERROR, "The agent's port %d (--ctlcallport) is not a port number (1 to 65535)",
                o.ctlcallport);
    return EXIT_BAD_FLAGS;
  }
  if (!channel_keys_ready(o)) return EXIT_CONNECT;
  ctl_table table;
  const pidtype pid("SQL", PIDNUM);
  const widtype wid = widtype::parse(o.ctlinterface);
  ctl_supp sup;
  if (const supervisor_factory& make = installed_supervisor_factory()) sup = make(pid, wid, o, table);
  // What the agent sends reaches the supervisor; the plug-in's supervisor takes it through the
  // queue that marks it as the agent's.
  ctl_queuep agent_inbox = sup ? sup->get_recv_queue() : ctl_queuep();
  const auto* plugin_sup = dynamic_cast<const qksql_ctl_sup*>(sup.get());
  if (plugin_sup) agent_inbox = plugin_sup->agent_queue();
  const ctl_statep state(new ctl_state(id_record(o.clientid), pid, wid, ustring(),
                                       sup ? sup->get_send_queue() : ctl_queuep(), agent_inbox));
  int32_t code = EXIT_MISC;
  {
    const ipaddr agent(ustring("127.0.0.1"), o.ctlcallport);
    ctl_callhome callhome(&table, state, agent, o.ctlinterface);
    if (sup) {
      debug::printf("waiting on sup object");
      // The agent is the run's only peer: once its connection has ended (or never came), nothing
      // can cancel the work order, take its summary or end the run any more, so its end is a
      // cancel, as the agent's own would be. After the final summary the agent closing it is the
      // run's normal end, and the wait after the summary ends with it. The watch stops when the
      // supervisor has ended.
      std::atomic<bool> sup_ended{false};
      std::thread watch([&] {
        while (!sup_ended.load()) {
          if (callhome.has_ended()) {
            if (plugin_sup && plugin_sup->final_summary_posted()) {
              plugin_sup->agent_gone();
              return;
            }
            output::msg(output::MSG_ERROR,
                        "The control connection to the agent at %s has ended (or could not be made): the work order "
                        "is cancelled",
                        agent.image().c_str());
            if (agent_inbox) agent_inbox->enqueue(ctl_messagep(new ctl_message(ctl_message::type::cancel)));
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      sup->join();
      sup_ended.store(true);
      watch.join();
      code = sup->get_exit_code();
    } else {
      debug::printf("empty sup object!");
      output::msg(output::MSG_ERROR, "No plug-in supervisor could be made for work order %s: nothing is run",
                  wid.image(true).c_str());
    }
    callhome.terminate();
    debug::printf("back from callhome object terminate");
  }
  return code;
}

int32_t qksql_app::run_command_line_mode(qksql_config_flags& o) {
  const widtype wid = widtype::new_cod();
  if (const command_line_mode& mode = installed_command_line_mode())
    return channel_keys_ready(o) ? mode(o, wid) : EXIT_CONNECT;
  output::msg(output::MSG_ERROR,
              "No work order is run: this qksql takes work orders only from the client agent (--ctlinterface)");
  return EXIT_MISC;
}
