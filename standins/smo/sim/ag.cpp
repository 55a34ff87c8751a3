#include "ag.h"

#include <algorithm>
#include <filesystem>

#include "tsv.h"

namespace sim {

const ag_replica* ag_conf::primary() const {
  for (const auto& r : replicas) {
    if (r.role == "Primary") return &r;
  }
  return nullptr;
}

const ag_replica* ag_conf::replica(std::string_view server) const {
  for (const auto& r : replicas) {
    if (iequals(r.server, server)) return &r;
  }
  return nullptr;
}

bool ag_conf::has_database(std::string_view name) const {
  return std::any_of(databases.begin(), databases.end(), [&](const std::string& d) { return iequals(d, name); });
}

std::vector<ag_conf> read_ags(const estate& e) {
  std::vector<ag_conf> out;
  std::error_code ec;
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(e.root() + "/ags", ec)) {
    if (entry.path().extension() == ".conf") paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    tsv_doc doc = tsv_doc::load(path);
    const auto& a = doc.require_one("ag", {"name", "listener", "port", "automated_backup_preference"});
    ag_conf c;
    c.name = a.at(0, "name");
    c.listener = a.at(0, "listener");
    c.port = static_cast<int>(to_int(a.at(0, "port"), path + ": port"));
    c.automated_backup_preference = a.at(0, "automated_backup_preference");
    const auto& reps =
        doc.require("replica", {"instance", "role", "availability_mode", "backup_priority", "secondary_connection_mode",
                                "primary_connection_mode", "connection_state", "operational_state"});
    for (size_t i = 0; i < reps.rows.size(); ++i) {
      ag_replica r;
      r.server = reps.at(i, "instance");
      r.role = reps.at(i, "role");
      r.availability_mode = reps.at(i, "availability_mode");
      r.backup_priority = static_cast<double>(to_int(reps.at(i, "backup_priority"), path + ": backup_priority"));
      r.secondary_connection_mode = reps.at(i, "secondary_connection_mode");
      r.primary_connection_mode = reps.at(i, "primary_connection_mode");
      r.connection_state = reps.at(i, "connection_state");
      r.operational_state = reps.at(i, "operational_state");
      c.replicas.push_back(std::move(r));
    }
    if (const tsv_table* dbs = doc.find("database")) {
      for (size_t i = 0; i < dbs->rows.size(); ++i) c.databases.push_back(dbs->at(i, "name"));
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<ag_conf> find_ag(const estate& e, std::string_view name) {
  for (auto& a : read_ags(e)) {
    if (iequals(a.name, name)) return a;
  }
  return std::nullopt;
}

}  // namespace sim
