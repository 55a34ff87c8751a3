// The SQL services around a system database's restore (members of qksql_database_task).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "base/debug.h"
#include "base/output.h"
#include "spawn/arglist.h"
#include "spawn/qkspawn.h"
#include "sqlplugin/sql/sql_settings.h"
#include "sqlplugin/sql/sql_text.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "sqlplugin/tasks/qksql_database_task.h"
#include "standins/win/shell.h"

namespace {

// Moves the SQL services into the state a system database's restore needs and back again
// afterwards. The first pass records every service with its state and startup parameters in
// services_, together with the cluster_ flag, then acts on the records that belong to the target's
// database. The second pass reads both members to undo this, so it has to run on the same task
// object after the first. An instance outside a cluster is driven through service control; a
// clustered one goes through its cluster resources, plus a direct start of its program with
// arguments built from the recorded image path and parameters.
constexpr char kInstanceKind[] = "sqlsrvinst";
constexpr char kServerProgram[] = "sqlservr.exe";
// After the single-user start of a clustered instance, the instance is given this long to come up.
constexpr int64_t kSingleUserStartPauseMs = 10000;

bool is_instance_service(const sql_service_info& s) { return s.kind == ustring(kInstanceKind); }

// Where "sqlservr.exe" ends in an image path (any case), or npos.
size_t server_program_end(const std::string& path) {
  // The search runs on a lower-cased copy. Folding byte by byte keeps the length, so the offset
  // found is also valid in the original path.
  std::string folded = path;
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const size_t at = folded.find(kServerProgram);
  // sizeof counts the terminating zero, hence the minus one: 13 - 1 = 12 characters are added to
  // the match's start.
  return at == std::string::npos ? at : at + sizeof kServerProgram - 1;
}

// One word of a parameter text: as it is, or quoted by the Windows rules when it holds a blank,
// a tab or a double quote (or is empty), so that the program reads it back as one word.
ustring parameter_word(const ustring& word) {
  const std::string w = word.c_str();
  // "-m" passes unchanged, while "-dC:\Data Files\master.mdf" is quoted because of its blank. An
  // empty word must be quoted too, or it would vanish from the joined text.
  if (!w.empty() && w.find_first_of(" \t\"") == std::string::npos) return word;
  return windows_quote(word);
}

// Logs how one service or cluster action went: Info done or Error failed, each naming name.
void report_action(bool ok, const char* done, const char* failed, const ustring& name) {
  // The outcome is only logged. The loops that call this carry on with the next step or service
  // after a failure.
  if (ok)
    output::msg(output::MSG_INFO, done, name.c_str());
  else
    output::msg(output::MSG_ERROR, failed, name.c_str());
}

}  // namespace

ustring qksql_database_task::single_user_program(const ustring& image_path) {
  const std::string path = image_path.c_str();
  const size_t end = server_program_end(path);
  // The cut keeps the path's own upper and lower case. The empty result for an unknown program
  // makes start_sql_server_instance refuse the start.
  return end == std::string::npos ? ustring() : ustring(path.substr(0, end));
}

stringlist qksql_database_task::single_user_arguments(const ustring& image_path, const ustring& startup_parameters) {
  stringlist args;
  args.push_back(ustring("-m"));
  // Splitting on ";" leaves empty parts for a doubled or trailing separator and for empty
  // parameters; they are dropped so that no empty argument reaches the program. "-dA;;-eB" gives
  // "-dA" and "-eB".
  for (const ustring& part : startup_parameters.split(';'))
    if (!part.isempty()) args.push_back(part);
  args.push_back(ustring("-c"));
  const std::string path = image_path.c_str();
  const size_t end = server_program_end(path);
  if (end != std::string::npos) {
    // The words after the program, read as the program would read its command line.
    const stringlist words = command_line_to_argv(ustring("x" + path.substr(end)));
    for (int32_t i = 1; i < words.size(); ++i) args.push_back(words[static_cast<uint64_t>(i)]);
  }
  return args;
}

bool qksql_database_task::start_sql_server_instance(const ustring& program, const stringlist& args) {
  std::string parameters;
  // ShellExecuteW takes all parameters as one text, so the words are joined with blanks, each
  // quoted where needed to survive as a single argument.
  for (const ustring& a : args) {
    if (!parameters.empty()) parameters += ' ';
    parameters += parameter_word(a).c_str();
  }
  output::msg(output::MSG_INFO, "<12275>Starting command %s %s", program.c_str(), parameters.c_str());
  // Only the instance's own program is started.
  const std::string p = program.c_str();
  // The name must end the path exactly. A path without it yields npos, which differs from the
  // size, so "C:\Windows\cmd.exe" is refused, as is a path with arguments still attached.
  if (p.empty() || server_program_end(p) != p.size()) {
    debug::printf("SQL server instance failed to start. Error: %d", 2);
    return false;
  }
  const std::u16string wide_program = to_utf16(program);
  const std::u16string wide_parameters = to_utf16(ustring(parameters));
  const intptr_t rc = ShellExecuteW(nullptr, u"open", wide_program.c_str(), wide_parameters.c_str(), nullptr, SW_HIDE);
  // ShellExecuteW reports success with a value above 32; anything lower is an error code.
  if (rc < 33) {
    debug::printf("SQL server instance failed to start. Error: %d", static_cast<int>(rc));
    return false;
  }
  debug::printf("SQL server instance successfully executed.");
  return true;
}

void qksql_database_task::prepare_sql_services() {
  const sql_settings& o = sql_options();
  debug::printf("Restore will occour on sqlserver instance %s", sqlserver_name_.c_str());
  bool is_node = false;
  const bool cluster_found = sqlconnect::is_working_on_node(o.hostname, &is_node);
  debug::printf("Cluster detected: %s", cluster_found ? "true" : "false");
  debug::printf("Working on node: %s", is_node ? "true" : "false");
  // The cluster path is taken when a cluster is found and the configured host is not itself one of
  // its nodes. restore_sql_services reads the same flag, so both passes address the services the
  // same way.
  cluster_ = cluster_found && !is_node;

  sqlconnect connection(ntauth(), target_.servername(), o.sqllogin, o.sqlpassword, o.sqltimeoutsecs);
  output::msg(output::INFO6, "SQL Server Version: %d", static_cast<int>(connection.get_version()));
  // Version 10 gives false and 11 gives true.
  const bool cluster2012 = cluster_ && connection.get_version() > 10;
  debug::printf("Cluster on sql server 2012 %s", cluster2012 ? "true" : "false");
  // The records must be taken before anything is stopped, because restore_sql_services compares
  // against these states. A second call before that would replace them with the already changed
  // ones.
  services_.clear();
  sqlconnect::get_sql_services_info(sqlserver_name_, services_, cluster2012);
  debug::printf("Hostname: %s", o.hostname.c_str());

  const ustring database = target_.element1();
  for (const sql_service_info& s : services_) {
    debug::printf("Service name: %s", s.service.c_str());
    debug::printf("   display name: %s", s.display.c_str());
    debug::printf("   original state: %s", s.state.c_str());
    debug::printf("   original startup parameters: %s", s.startup_parameters.c_str());
    debug::printf("   db to be restored: %s", database.c_str());
    // Records of other databases are traced but left alone. When master is restored, msdb's record
    // causes no action here.
    if (!(s.database == database)) continue;

    if (!is_instance_service(s)) {
      if (!cluster_) {
        debug::printf("Stopping SQL server service: %s ...", s.service.c_str());
        report_action(sqlconnect::handle_sql_services(s.service, ustring("stop"), ustring(), false),
                      "Service %s has been stopped successfully.", "Service %s failed to stop.", s.service);
      } else {
        debug::printf("Putting SQL server cluster resource offline: %s ...", s.display.c_str());
        report_action(sqlconnect::offline_cluster_resource(o.hostname, s.display),
                      "SQL server cluster resource %s has been put offline successfully.",
                      "SQL server cluster resource %s failed be put offline.", s.display);
      }
      continue;
    }

    if (!cluster_) {
      debug::printf("Restarting SQL server instance service in single user mode: %s", s.service.c_str());
      // The instance is restarted with "-m;" in place of its recorded parameters, which stay
      // untouched in services_ for the later restart.
      report_action(sqlconnect::handle_sql_services(s.service, ustring("restart"), ustring("-m;"), true),
                    "SQL server instance service %s has been successfully restarted in single user mode.",
                    "Failed to restart SQL server instance service %s in single user mode.", s.service);
      continue;
    }
    debug::printf("Putting SQL server cluster resource in single user mode: %s", s.display.c_str());
    // The resource is taken offline first, so that the cluster's own instance is down before the
    // program is started directly with the same data files.
    report_action(sqlconnect::offline_cluster_resource(o.hostname, s.display),
                  "SQL server cluster resource %s has been put offline successfully.",
                  "SQL server cluster resource %s failed be put offline.", s.display);
    start_sql_server_instance(single_user_program(s.binary_path),
                              single_user_arguments(s.binary_path, s.startup_parameters));
    std::this_thread::sleep_for(std::chrono::milliseconds(qk_scaled_ms(kSingleUserStartPauseMs)));
  }
}

void qksql_database_task::restore_sql_services() {
  const sql_settings& o = sql_options();
  // The instance comes back last, once the services that depend on it can start again.
  const auto instance = std::find_if(services_.begin(), services_.end(), is_instance_service);
  // Rotating moves the instance's record to the end and keeps the order of the others: instance,
  // agent, agent becomes agent, agent, instance. The check against end() is required, since
  // instance + 1 would otherwise step past the end. Repeating the call changes nothing, as the
  // record is already last.
  if (instance != services_.end()) std::rotate(instance, instance + 1, services_.end());

  for (const sql_service_info& s : services_) {
    ustring now;
    if (!sqlconnect::get_sql_service_state(s.service, now)) {
      output::msg(output::MSG_ERROR, "Failed to obtain service %s state.", s.service.c_str());
      // With an empty state a dependent service does not count as stopped and is skipped below;
      // the instance is still restarted, because its branch does not look at the state.
      now = ustring();
    }
    output::msg(output::MSG_INFO, "Service %s state before restore: %s", s.service.c_str(), s.state.c_str());
    output::msg(output::MSG_INFO, "Service %s state now: %s", s.service.c_str(), now.c_str());

    if (!is_instance_service(s)) {
      // Only a service that ran before and is stopped now gets started, so one that was already
      // stopped stays that way. There is no filter by database here: with two records for one
      // agent, the second is skipped if the first start already shows as running.
      if (!(s.state == ustring("running") && now == ustring("stopped"))) continue;
      if (!cluster_) {
        debug::printf("Starting SQL server service: %s ...", s.service.c_str());
        report_action(sqlconnect::handle_sql_services(s.service, ustring("start"), ustring(), false),
                      "Service %s has been started successfully.", "Service %s failed to start.", s.service);
      } else {
        debug::printf("Starting SQL server cluster resource: %s ...", s.display.c_str());
        report_action(sqlconnect::online_cluster_resource(o.hostname, s.display),
                      "SQL server cluster resource %s has been started successfully.",
                      "SQL server cluster resource %s failed to start.", s.service);
      }
      continue;
    }

    // The instance is handled whatever its current state, since it may be running in single-user
    // mode and has to come back with its original parameters.
    if (cluster_) {
      debug::printf("Restarting SQL server cluster resource %s...", s.display.c_str());
      report_action(sqlconnect::online_cluster_resource(o.hostname, s.display),
                    "SQL server cluster resource %s has been successfully restarted with original parameters.",
                    "Failed to restart SQL server cluster resource %s with original parameters.", s.display);
    } else {
      debug::printf("Restarting SQL server instance service %s with original parameters...", s.service.c_str());
      report_action(sqlconnect::handle_sql_services(s.service, ustring("restart"), s.startup_parameters, false),
                    "SQL server instance service %s has been successfully restarted with original parameters.",
                    "Failed to restart SQL server instance service %s with original parameters.", s.service);
    }
  }
}
