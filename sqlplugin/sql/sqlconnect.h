// sqlconnect: the one object through which the plug-in talks to a SQL Server instance. It connects
// once in its constructor (the sqlserver option first, an availability group's listener when a
// group is named), forwards every database question to its implementation (the SMO helper) and
// adds the tests that need no session of their own or combine several calls: existence, state,
// snapshots, system databases, availability-group membership, and the host-name comparison that
// decides whether a path names this machine. Its static members that ask the failover cluster
// (availability-group network names, nodes, resources, the instances offered for browsing) need
// no connection at all.
//
// Thread safety: a connection is created, used and destroyed by one thread; parallel tasks each
// own one. The static cluster members may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sqlplugin/sql/sql_backup_set.h"
#include "sqlplugin/sql/sqlconnectimpl.h"
#include "sqlplugin/sql/upath_sql.h"
#include "text/stringlist.h"
#include "text/ustring.h"
#include "xml/xml_message.h"

struct cluster_handle;
struct cluster_object;

class sqlconnect {
 public:
  sqlconnect(bool ntauth, const ustring& server, const ustring& login, const ustring& password, int32_t timeout);
  // The time-out is the sqltimeoutsecs option.
  sqlconnect(bool ntauth, const ustring& server, const ustring& login, const ustring& password);
  sqlconnect(bool ntauth, const ustring& server, const ustring& login, const ustring& password, const ustring& group);
  ~sqlconnect();
  sqlconnect(const sqlconnect&) = delete;
  sqlconnect& operator=(const sqlconnect&) = delete;

  // One attempt per server text; true when an implementation with a session was kept.
  bool connect(bool ntauth, const ustring& server, const ustring& login, const ustring& password, int32_t timeout,
               const ustring& group);

  bool is_connected() const { return connected; }
  int32_t get_version() const { return version; }
  ustring get_port() const { return port; }

  // ---- Forwarders: the implementation's answer, or false, -1 or nothing without one.
  void get_database_list(stringlist& names, bool include_system, bool include_user, const ustring& group,
                         bool include_group_databases, bool further_flag, bool sql2012);
  int32_t get_replicas_info(const ustring& group, std::vector<qksql_replicap>& replicas, ustring& backup_preference,
                            stringlist& listeners);
  int32_t get_database_info(std::vector<xml_messagep>& out, bool flag, const ustring& database, const ustring& text,
                            bool flag1, bool flag2);
  bool get_database_status(const ustring& database, ustring& recovery_model, ustring& status);
  bool get_database_state(const ustring& database, ustring& state);
  bool get_named_marks(const ustring& database, int64_t from, int64_t to, stringlist& names, stringlist& times);
  bool get_db_column(const ustring& tsql, const ustring& column, stringlist& values);
  // The same for a question the caller can go on without: a failure writes nothing to the user
  // log; the server's messages come back in errors (empty when there was no session to ask).
  bool get_db_column_quietly(const ustring& tsql, const ustring& column, stringlist& values, stringlist& errors);
  bool execute(const ustring& tsql);
  bool execute_with_bool(const ustring& tsql);
  // The server's messages of the last execute that failed; empty when none did.
  stringlist last_error() const;
  // The server's messages of the last execute, whatever its end.
  stringlist last_messages() const;
  bool get_database_data_names(upath_sql& path);
  bool get_database_log_names(upath_sql& path);
  bool get_database_size(const upath_sql& path, double* data, double* log, bool in_bytes);
  bool get_database_times(const ustring& database, int64_t& full, int64_t& log, int64_t& differential, int64_t& restore,
                          bool use_start_dates, int64_t latest_finish);
  bool get_last_backup_lsn(const ustring& database, ustring& lsn, bool from_msdb);

  static bool handle_sql_services(const ustring& service, const ustring& action, const ustring& parameters, bool once);
  static bool get_sql_service_state(const ustring& service, ustring& state);
  static bool get_sql_services_info(const ustring& machine, std::vector<sql_service_info>& out, bool cluster2012);
  static stringlist get_installed_instance_list(const ustring& machine, bool cluster);

  // ---- Tests built here.
  // The last full backup finished at or before latest_finish (seconds since 1970).
  bool get_full_backup_time(const ustring& database, int64_t& full, int64_t latest_finish);
  // The backup set the statement whose first device was named device left in the history (the
  // newest such set of the database); false when the history holds none or cannot be read.
  bool get_backup_set(const ustring& database, const ustring& device, sql_backup_set& set);
  // The database's log backups (not copy-only) begun after a time (seconds since 1970, as the
  // connection reports times), oldest first: each one's set (its first and last LSN and its start);
  // false when the history cannot be read.
  bool get_logs_begun_after(const ustring& database, int64_t seconds, std::vector<sql_backup_set>& logs);
  // ONLINE and not in standby.
  bool database_exists(const ustring& database);
  bool database_exists(const ustring& database, ustring& state);
  // Each opens a connection of its own to the path's server.
  static bool does_database_exist(const upath_sql& path, ustring& state);
  static bool does_database_exist(const upath_sql& path);
  // True only when the path's instance answered with its databases and the path's database is not
  // among them; false when it is there or the instance could not tell.
  static bool is_database_missing(const upath_sql& path);
  bool does_db_have_snapshots(const ustring& database);
  // The cache holds server names already listed and "server/database" for their system databases.
  bool is_system_database(const upath_sql& path, stringlist& cache);
  static bool is_db_in_avgroup(const upath_sql& path);
  static bool is_db_in_avgroup(const upath_sql& path, const ustring& group, const ustring& replica_server);
  bool is_sql2005_or_later() const;
  bool is_sql2008_or_later() const;
  bool is_sql2012_or_later() const;
  // Whether the path's host names this machine (the hostname option, else the resolved name): that
  // name whole, or its short name (its first label; an address has none), without regard to case.
  static bool compare_hostnames(const ustring& path_host, const ustring& hostname_option);

  // ---- Failover cluster and availability groups (no session).
  static bool is_alwayson(const ustring& server, ustring& group);
  static bool is_alwayson(const ustring& server);
  // False when no cluster can be opened; else true, *is_node telling whether name is a node.
  static bool is_working_on_node(const ustring& name, bool* is_node);
  static stringlist search_group_for_resource(cluster_object* group, cluster_handle* cluster);
  static ustring get_private_property(cluster_object* resource);
  static int online_cluster_resource(const ustring& cluster, const ustring& resource);
  static int offline_cluster_resource(const ustring& cluster, const ustring& resource);
  // "dir" elements, one per instance; -1 when there are none.
  static int32_t get_available_instances(std::vector<xml_messagep>& out, stringlist* names, const ustring& host);

 private:
  bool connect_sequence(bool ntauth, const ustring& server, const ustring& login, const ustring& password,
                        int32_t timeout, const ustring& group);

  bool connected = false;
  std::unique_ptr<sqlconnectimpl_smo> impl;
  int32_t version = 0;
  ustring port;
};
