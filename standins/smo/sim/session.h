// A session of the SMO helper: what one handle of the helper interface is on the server side.
// It connects to one instance of the estate ($QKSQL_SIM_ROOT) and answers the helper's
// operations in UTF-8; the entry points (standins/smo/abi) convert texts and arrays. Failures
// throw sql_failure (server messages) or sim_error (estate trouble); the entry points turn both
// into the session's error list.
//
// A session belongs to the thread that calls it (the entry points refuse a second thread). The
// machine-level operations (instances, services, detection) are free functions, any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "estate.h"
#include "messages.h"
#include "tsql.h"

namespace sim {

struct db_info {
  std::string name, owner, create_date;
  double size_mb = 0;
  bool is_system = false;
};

struct file_name_pair {
  std::string logical_name, physical_name;
};

struct filegroup_names {
  std::string name;
  bool is_filestream = false;
  std::vector<file_name_pair> files;
};

struct replica_info {
  std::string name, role, automated_backup_preference, availability_mode;
  double backup_priority = 0;
  std::string connection_state, operational_state, secondary_connection_mode, primary_connection_mode, host_name;
};

struct backup_times {
  int64_t full = 0, log = 0, diff = 0;
};

struct execute_result {
  bool ok = false;
  std::vector<std::string> messages;  // info lines, then on failure the "Msg N..." lines
};

class smo_session {
 public:
  explicit smo_session(int generation);
  ~smo_session();
  smo_session(const smo_session&) = delete;
  smo_session& operator=(const smo_session&) = delete;

  int generation() const { return generation_; }
  // Connects (a connected session first disconnects); throws sql_failure.
  void connect(const std::string& server, const std::string& login, const std::string& password, int timeout_secs,
               const std::string& app);
  void disconnect();
  bool connected() const { return inst_ != nullptr; }
  // The connected instance; throws sim_error when not connected.
  const instance& inst() const;
  std::string server_name() const;

  void version(int* major, int* minor, int* build) const;
  std::vector<std::string> databases(bool incl_system, bool incl_user, const std::string& ag, bool incl_ag_dbs,
                                     bool incl_snapshots, bool sql2012) const;
  std::vector<db_info> databases_info(bool incl_system, const std::string& db, bool incl_ag_dbs, bool sql2012) const;
  // Bytes of used data pages and of the active log; false when the database is unknown.
  bool database_size(const std::string& db, double* data, double* log, bool in_bytes) const;
  std::vector<replica_info> replicas(const std::string& ag, std::vector<std::string>* listeners) const;
  std::optional<std::vector<file_name_pair>> log_names(const std::string& db) const;
  std::optional<std::vector<filegroup_names>> data_names(const std::string& db) const;

  // The T-SQL entry points. Each matches the text first (59001/59002).
  execute_result execute_with_results(const std::string& tsql);
  bool execute_with_bool(const std::string& tsql);
  backup_times last_backup_times(const std::string& tsql);
  int64_t last_restore_time(const std::string& tsql);
  std::optional<std::pair<std::string, std::string>> status_recovery_model(const std::string& tsql);
  std::optional<std::string> database_state(const std::string& tsql);
  void named_marks(const std::string& tsql, std::vector<std::string>* names, std::vector<std::string>* times);
  std::optional<std::string> last_backup_lsn(const std::string& tsql);
  std::vector<std::string> column(const std::string& tsql, const std::string& column);

 private:
  struct rows;
  rows run_query(const std::string& tsql, entry via);

  int generation_;
  std::unique_ptr<estate> estate_;
  std::unique_ptr<instance> inst_;
  std::string session_id_;
  std::string login_;
};

// The machine-level operations (no session).
// Server names of a machine's instances ("HOST", "HOST\INST"); with cluster also the virtual
// names of its cluster's instances. Throws sim_error naming the machine when it is unknown.
std::vector<std::string> machine_instances(const std::string& machine, bool cluster, int arch);
// "LISTENER,PORT" of an availability group; nullopt when unknown or without a listener.
std::optional<std::string> detect_listener(const std::string& ag);
// The service texts of the instance a machine text names ("HOST", "HOST\INST").
std::vector<std::string> services_info(const std::string& machine);
// "running", "stopped" or "start pending" of a service of this host; throws sim_error.
std::string service_state(const std::string& service);
// stop, start or restart a service of this host; throws sim_error or sql_failure.
void handle_service(const std::string& service, const std::string& action, const std::string& params, bool once);

// The instance a server text names (§ names: "HOST", "HOST\INST", ",port", "tcp:", FQDN, ".",
// "(local)", "localhost", "127.0.0.1", an availability-group listener). Throws sql_failure 53/26.
instance resolve_connect_server(const estate& e, const std::string& server);

}  // namespace sim
