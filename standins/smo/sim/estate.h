// The simulated estate: a folder holding hosts, their drive mappings and SQL Server instances.
//
//   $QKSQL_SIM_ROOT/estate.conf                  tables estate, host, drive, smo
//   hosts/<HOST>/host.conf, registry.tsv, drives/<X>/...
//   hosts/<HOST>/instances/<INSTANCE>/instance.conf, catalog.tsv, msdb/, dbs/<id>/, sessions/, lock
//
// An estate object is a read-only view of estate.conf taken when it was opened; instance objects
// read their files on demand (catalog reads are cached per process by generation). Objects are
// not shared between threads; the files are, under the locks of files.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalog.h"
#include "files.h"

namespace sim {

struct host_conf {
  std::string name;
  std::string cluster;
  std::map<std::string, std::string> drives;  // upper-case letter -> folder (relative to the root or absolute)
  std::vector<int> smo32, smo64;              // installed SMO generations per registry view
};

struct estate_conf {
  int version = 1;
  std::string default_host;
  int64_t clock_start = 0;  // ticks
  int64_t clock_step = 0;   // ticks
  std::vector<host_conf> hosts;
};

tsv_doc estate_conf_doc(const estate_conf& c);

struct login {
  std::string name;
  std::string kind;  // windows | sql
  std::string salt;
  std::string sha256;  // of salt + password, hex; empty for windows logins
};

struct instance_conf {
  std::string host;
  std::string name;  // MSSQLSERVER for the default instance
  std::string version = "12.0.2000.8";
  std::string edition = "Developer Edition (64-bit)";
  std::string collation = "SQL_Latin1_General_CP1_CI_AS";
  int port = 1433;
  std::string auth = "windows";  // windows | mixed
  std::string service_state = "running";
  std::string agent_state = "running";
  std::string saved_params;
  std::string current_params;
  bool single_user = false;
  uint32_t lsn_start_vlf = 20;
  std::vector<login> logins;

  int major() const;
  bool case_sensitive() const;
};

class estate;

class instance {
 public:
  instance(const estate* e, std::string host, std::string name);
  const std::string& host() const { return host_; }
  const std::string& name() const { return name_; }
  bool is_default() const { return name_ == "MSSQLSERVER"; }
  // "HOST" for the default instance, "HOST\INST" for a named one.
  std::string server_name() const;
  const std::string& dir() const { return dir_; }
  std::string db_dir(int database_id) const;
  const estate& owner() const { return *estate_; }

  instance_conf conf() const;
  void write_conf(const instance_conf& c) const;  // caller holds lock(true)

  file_lock lock(bool exclusive) const;
  // The catalog as last written (parsed once per content).
  std::shared_ptr<const catalog> read_catalog() const;
  // Changes the catalog under the exclusive instance lock: reads, applies change, writes with
  // generation + 1. The caller must not hold the instance lock.
  catalog update_catalog(const std::function<void(catalog&)>& change) const;
  // Same, for a caller that already holds the exclusive instance lock.
  catalog update_catalog_locked(const std::function<void(catalog&)>& change) const;

  // The database of that name (instance collation); throws naming database and server.
  database_row find_database(std::string_view name) const;
  // "C:\Program Files\Microsoft SQL Server\MSSQL12.MSSQLSERVER\MSSQL\DATA" for this instance.
  std::string data_folder() const;

 private:
  const estate* estate_;
  std::string host_;
  std::string name_;
  std::string dir_;
};

class estate {
 public:
  // Opens the estate at root; throws when estate.conf is missing or malformed.
  explicit estate(std::string root);
  // The root named by $QKSQL_SIM_ROOT; throws when unset.
  static std::string root_from_env();

  const std::string& root() const { return root_; }
  const estate_conf& conf() const { return conf_; }
  // $QKSQL_SIM_HOST, else the estate's default host.
  std::string this_host() const;
  const host_conf& host(std::string_view name) const;  // throws "unknown host"
  std::string host_dir(std::string_view host) const;

  std::vector<instance> instances(std::string_view host) const;
  instance get_instance(std::string_view host, std::string_view name) const;  // throws when unknown
  // "HOST" or "HOST\INST" (names compare without regard to case).
  instance resolve_server(std::string_view server) const;
  // "SERVER/DATABASE" (split at the first '/'): the instance and the database's catalog row.
  std::pair<instance, database_row> resolve_database(std::string_view spec) const;

  // The native path of a Windows-form path on a host, through its drive table; throws naming the
  // drive when it is not mapped and refuses ".." and other escapes.
  std::string native_path(std::string_view host, std::string_view windows_path) const;
  std::string drive_folder(std::string_view host, std::string_view letter) const;

  std::string clock_path() const { return root_ + "/clock"; }
  std::string journal_path() const { return root_ + "/journal.log"; }

 private:
  std::string root_;
  estate_conf conf_;
};

bool iequals(std::string_view a, std::string_view b);
std::string upper(std::string_view s);
// A file name made from a database name: characters Windows refuses in names become '_'.
std::string safe_file_name(std::string_view name);

}  // namespace sim
