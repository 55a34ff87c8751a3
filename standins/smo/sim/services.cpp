/*
 * Keeps the service side of an instance: derives service names, image paths and record texts from
 * it, and changes the states stored in its conf. start_service and stop_service each take the
 * instance lock, read the conf, edit the copy and write it back whole. The calls that take only a
 * service name build an estate from the environment, turn the name into a service_ref with
 * find_service, and then hand over to those two or to state_of.
 */
#include "services.h"

#include <filesystem>

#include "faults.h"
#include "journal.h"
#include "messages.h"
#include "session.h"
#include "sessions.h"
#include "sim_error.h"

namespace sim {
namespace {

// Ends in a backslash so that callers just append the executable. Major 12 and the default
// instance give a folder "MSSQL12.MSSQLSERVER".
std::string binn(const instance& inst) {
  return "C:\\Program Files\\Microsoft SQL Server\\MSSQL" + std::to_string(inst.conf().major()) + "." + inst.name() +
         "\\MSSQL\\Binn\\";
}

// Removes quotes anywhere but spaces only at the end, so a quoted path compares equal to
// engine_image, while a path followed by arguments does not.
std::string strip_quotes(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The error_code overloads turn a missing sessions directory into an empty loop instead of an
// exception.
void drop_sessions(const instance& inst) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(inst.dir() + "/sessions", ec)) {
    std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace

std::string engine_service_name(const instance& inst) {
  return inst.is_default() ? "MSSQLSERVER" : "MSSQL$" + inst.name();
}
std::string agent_service_name(const instance& inst) {
  return inst.is_default() ? "SQLSERVERAGENT" : "SQLAgent$" + inst.name();
}
std::string engine_image(const instance& inst) { return binn(inst) + "sqlservr.exe"; }

std::vector<std::string> service_records(const instance& inst) {
  instance_conf c = inst.conf();
  const std::string engine = engine_service_name(inst);
  const std::string agent = agent_service_name(inst);
  const std::string engine_rec = "sqlsrvinst|" + engine + "|SQL Server (" + inst.name() + ")|\"" + engine_image(inst) +
                                 "\" -s" + inst.name() + "|" + c.saved_params + "|" + state_of(inst, false);
  // The empty field between the two bars is the startup parameters, which an agent record does not
  // carry. The same text is listed under both master and msdb.
  const std::string agent_rec = "sqlagent|" + agent + "|SQL Server Agent (" + inst.name() + ")|\"" + binn(inst) +
                                "SQLAGENT.EXE\" -i " + inst.name() + "||" + state_of(inst, true);
  return {"master|" + engine_rec, "master|" + agent_rec, "msdb|" + agent_rec};
}

std::optional<service_ref> find_service(const estate& e, const std::string& host, const std::string& name) {
  for (const auto& i : e.instances(host)) {
    if (iequals(engine_service_name(i), name)) return service_ref{i.host(), i.name(), false};
    if (iequals(agent_service_name(i), name)) return service_ref{i.host(), i.name(), true};
  }
  return std::nullopt;
}

std::optional<instance> find_engine_image(const estate& e, const std::string& host, const std::string& program) {
  for (const auto& i : e.instances(host)) {
    if (iequals(strip_quotes(program), engine_image(i))) return i;
  }
  return std::nullopt;
}

std::string state_of(const instance& inst, bool agent) {
  instance_conf c = inst.conf();
  return agent ? c.agent_state : c.service_state;
}

void start_service(const instance& inst, bool agent, const std::string& params, bool once) {
  // Held from before the read to after the write; otherwise two changes could each start from the
  // same conf and the later write would undo the earlier.
  file_lock hold = inst.lock(true);
  instance_conf c = inst.conf();
  if (agent) {
    // Set before the engine is looked at, so when the engine has to start too, a single write
    // further down stores both states.
    c.agent_state = "running";
    if (c.service_state == "running") {
      inst.write_conf(c);
      journal_append(inst.owner().root(), "service", agent_service_name(inst) + " started");
      return;
    }
  }
  // Startup parameters are ';'-separated; "-m" makes the start single-user.
  std::string effective = agent ? c.saved_params : params.empty() ? c.saved_params : params;
  // With once, the parameters reach current_params only, and the next plain start uses the saved
  // ones again. Empty parameters leave the saved ones alone.
  if (!agent && !once && !params.empty()) c.saved_params = params;
  c.current_params = effective;
  c.single_user = false;
  size_t pos = 0;
  // For "-T1;-m" (size 6) the pieces are 0 to 3 and 4 to 6; pos then becomes 7 and the loop ends.
  // An empty text makes one pass with an empty piece.
  while (pos <= effective.size()) {
    size_t end = effective.find(';', pos);
    if (end == std::string::npos) end = effective.size();
    std::string p = effective.substr(pos, end - pos);
    while (!p.empty() && p.front() == ' ') p.erase(p.begin());
    // A prefix test, so "-m" followed by more text counts too; an upper-case "-M" does not.
    if (p.rfind("-m", 0) == 0) c.single_user = true;
    pos = end + 1;
  }
  c.service_state = "running";
  inst.write_conf(c);
  journal_append(
      inst.owner().root(), "service",
      engine_service_name(inst) + " started" + (c.single_user ? " single-user" : "") + (agent ? " by its agent" : ""));
}

void stop_service(const instance& inst, bool agent) {
  file_lock hold = inst.lock(true);
  instance_conf c = inst.conf();
  // Runs for both services, since the agent cannot outlive its engine. Stopping only the agent
  // leaves the engine's state and sessions as they are.
  c.agent_state = "stopped";
  if (!agent) {
    c.service_state = "stopped";
    c.single_user = false;
    drop_sessions(inst);
  }
  inst.write_conf(c);
  journal_append(inst.owner().root(), "service",
                 (agent ? agent_service_name(inst) : engine_service_name(inst)) + " stopped");
}

// ---- the helper's machine-level service calls ----

std::vector<std::string> services_info(const std::string& machine) {
  estate e(estate::root_from_env());
  if (auto f = faults::check(e.root(), "service", {{"name", machine}})) {
    throw sim_error("injected fault (" + f->rule_text + ")");
  }
  instance i = resolve_connect_server(e, machine);
  return service_records(i);
}

std::string service_state(const std::string& service) {
  estate e(estate::root_from_env());
  auto ref = find_service(e, e.this_host(), service);
  if (!ref) throw sim_error("service '" + service + "' does not exist on host " + e.this_host());
  return state_of(e.get_instance(ref->host, ref->instance), ref->agent);
}

void handle_service(const std::string& service, const std::string& action, const std::string& params, bool once) {
  estate e(estate::root_from_env());
  // Looked up before the fault check, so an unknown service is reported as such even where a fault
  // rule would match.
  auto ref = find_service(e, e.this_host(), service);
  if (!ref) throw sim_error("service '" + service + "' does not exist on host " + e.this_host());
  if (auto f = faults::check(e.root(), "service", {{"name", service}, {"action", action}})) {
    throw sim_error("cannot " + action + " service " + service + ": injected fault (" + f->rule_text + ")");
  }
  instance inst = e.get_instance(ref->host, ref->instance);
  if (iequals(action, "stop")) {
    stop_service(inst, ref->agent);
  } else if (iequals(action, "start")) {
    start_service(inst, ref->agent, params, once);
  } else if (iequals(action, "restart")) {
    // Each call takes and releases the instance lock itself. Restarting an engine leaves its agent
    // stopped, because the stop clears both and the start sets only the engine; restarting an
    // agent leaves a running engine and its sessions untouched.
    stop_service(inst, ref->agent);
    start_service(inst, ref->agent, params, once);
  } else {
    throw sim_error("service action '" + action + "' is not stop, start or restart");
  }
}

}  // namespace sim
