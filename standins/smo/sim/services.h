// The Windows services of the simulated instances: the engine (MSSQLSERVER or MSSQL$INST) and
// its agent (SQLSERVERAGENT or SQLAgent$INST), with their state in instance.conf. Stopping the
// engine stops the agent and drops every session; starting the agent starts a stopped engine
// with its saved parameters; "-m" in the parameters puts the engine in single-user mode. The
// service record text is database|kind|service|display|image path|startup parameters|state.
// Any thread (the instance lock orders changes).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "estate.h"

namespace sim {

struct service_ref {
  std::string host;
  std::string instance;  // instance folder name
  bool agent = false;
};

std::string engine_service_name(const instance& inst);
std::string agent_service_name(const instance& inst);
// The engine's image path in Windows form (…\MSSQL\Binn\sqlservr.exe, unquoted).
std::string engine_image(const instance& inst);
// The service records of an instance, master's first.
std::vector<std::string> service_records(const instance& inst);

// The service of that name on a host (names compare without regard to case).
std::optional<service_ref> find_service(const estate& e, const std::string& host, const std::string& name);
// The instance whose engine image is program (quotes and case aside) on a host.
std::optional<instance> find_engine_image(const estate& e, const std::string& host, const std::string& program);

std::string state_of(const instance& inst, bool agent);
void start_service(const instance& inst, bool agent, const std::string& params, bool once);
void stop_service(const instance& inst, bool agent);

}  // namespace sim
