// Availability groups as the estate describes them (ags/<AG>.conf: tables ag, replica, database).
// Read-only views for discovery (listener, replicas, membership); the changes of the
// availability-group batches come with the availability-group model. Any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "estate.h"

namespace sim {

struct ag_replica {
  std::string server;  // "HOST" or "HOST\INST"
  std::string role;    // Primary | Secondary
  std::string availability_mode;
  double backup_priority = 50;
  std::string secondary_connection_mode;
  std::string primary_connection_mode;
  std::string connection_state;
  std::string operational_state;
};

struct ag_conf {
  std::string name;
  std::string listener;
  int port = 1433;
  std::string automated_backup_preference;
  std::vector<ag_replica> replicas;
  std::vector<std::string> databases;

  const ag_replica* primary() const;
  const ag_replica* replica(std::string_view server) const;
  bool has_database(std::string_view name) const;
};

// Every availability group of the estate, in name order.
std::vector<ag_conf> read_ags(const estate& e);
std::optional<ag_conf> find_ag(const estate& e, std::string_view name);

}  // namespace sim
