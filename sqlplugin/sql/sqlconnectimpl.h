// sqlconnectimpl: the implementation behind a SQL connection (sqlconnect) and its only kind,
// sqlconnectimpl_smo, which asks every database question through the SMO helper library: it
// builds the T-SQL text or the arguments, calls one entry point, turns the answer into this
// program's texts, lists, elements, times and records, frees what the helper handed out and logs
// the helper's error texts. The static members of sqlconnectimpl find the installed SMO
// generations (registry) and SQL Server engines (WMI) from which the helper build is chosen.
//
// Thread safety: an implementation is used by the one thread that owns its connection. The
// helper binding is process-wide: chosen, loaded and bound once under a lock, read-only after.
#pragma once

#include <cstdint>
#include <vector>

#include "sqlplugin/sql/qksql_replica.h"
#include "sqlplugin/sql/upath_sql.h"
#include "text/stringlist.h"
#include "text/ustring.h"
#include "xml/xml_message.h"

// One service text of the helper: seven fields separated by '|'.
struct sql_service_info {
  ustring database;
  ustring kind;
  ustring service;
  ustring display;
  ustring binary_path;
  ustring startup_parameters;
  ustring state;
};

class sqlconnectimpl {
 public:
  virtual ~sqlconnectimpl() = default;

  // Appends the names the helper lists.
  virtual void get_database_list(stringlist& names, bool include_system, bool include_user, const ustring& group,
                                 bool include_group_databases, bool further_flag, bool sql2012) = 0;
  // The connected replicas of the group; -1 on failure.
  virtual int32_t get_replicas_info(const ustring& group, std::vector<qksql_replicap>& replicas,
                                    ustring& backup_preference, stringlist& listeners) = 0;
  // Browse elements: "dir" per database for the whole instance, else one "file" element "DBinfo".
  virtual int32_t get_database_info(std::vector<xml_messagep>& out, bool flag, const ustring& database,
                                    const ustring& text, bool flag1, bool flag2) = 0;
  virtual bool get_database_status(const ustring& database, ustring& recovery_model, ustring& status) = 0;
  virtual bool get_database_state(const ustring& database, ustring& state) = 0;
  // Marks from `from` (seconds since 1970) up to, not including, `to`; to <= 0: open end. The
  // times come back as decimal seconds.
  virtual bool get_named_marks(const ustring& database, int64_t from, int64_t to, stringlist& names,
                               stringlist& times) = 0;
  virtual bool get_db_column(const ustring& tsql, const ustring& column, stringlist& values) = 0;
  virtual bool is_connected() const = 0;
  virtual bool execute(const ustring& tsql) = 0;
  virtual bool execute_with_bool(const ustring& tsql) = 0;
  // The server's messages of the last execute that failed, one line each ("Msg 3013, ..."); empty
  // when none failed.
  virtual stringlist last_error() const = 0;
  // The server's messages of the last execute, whatever its end (an informational message of a
  // statement that succeeded among them), one line each.
  virtual stringlist last_messages() const = 0;
  virtual bool get_database_data_names(upath_sql& path) = 0;
  virtual bool get_database_log_names(upath_sql& path) = 0;
  virtual bool get_database_size(const upath_sql& path, double* data, double* log, bool in_bytes) = 0;
  // Seconds since 1970 of the last full, log and differential backup and the last restore; 0 when
  // none. latest_finish > 0 asks only for the last full finished at or before it.
  virtual bool get_database_times(const ustring& database, int64_t& full, int64_t& log, int64_t& differential,
                                  int64_t& restore, bool use_start_dates, int64_t latest_finish) = 0;
  virtual bool get_last_backup_lsn(const ustring& database, ustring& lsn, bool from_msdb) = 0;

  // ---- Installed versions (registry and WMI).
  // The SMO bit set after one registry view: 2 SMO 9, 4 SMO 10, 8 SMO 11, 16 SMO 12.
  static int32_t get_smo_version(int32_t& bits, bool view32);
  static int32_t check_smo_version();
  // Appends the distinct major versions of the installed engines; true when one was added and
  // the enumeration ended normally.
  static bool get_SqlServers_ver(stringlist& majors);
  static bool is_SqlServ_2005();
  static bool is_SqlServ_2008();
  static bool is_SqlServ_2011();
  static bool is_SqlServ_2014();
  static int32_t get_sql_generation();
};

class sqlconnectimpl_smo : public sqlconnectimpl {
 public:
  // InitDll, then a helper session; the handle stays 0 on any failure.
  sqlconnectimpl_smo();
  // Ends the session (disconnect, delete).
  ~sqlconnectimpl_smo() override;
  sqlconnectimpl_smo(const sqlconnectimpl_smo&) = delete;
  sqlconnectimpl_smo& operator=(const sqlconnectimpl_smo&) = delete;

  // Chooses, loads and binds the helper build once per process; true when all 31 entry points
  // are bound. While none could be loaded, every call chooses again.
  static bool InitDll();

  void get_database_list(stringlist& names, bool include_system, bool include_user, const ustring& group,
                         bool include_group_databases, bool further_flag, bool sql2012) override;
  int32_t get_replicas_info(const ustring& group, std::vector<qksql_replicap>& replicas, ustring& backup_preference,
                            stringlist& listeners) override;
  int32_t get_database_info(std::vector<xml_messagep>& out, bool flag, const ustring& database, const ustring& text,
                            bool flag1, bool flag2) override;
  bool get_database_status(const ustring& database, ustring& recovery_model, ustring& status) override;
  bool get_database_state(const ustring& database, ustring& state) override;
  bool get_named_marks(const ustring& database, int64_t from, int64_t to, stringlist& names,
                       stringlist& times) override;
  bool get_db_column(const ustring& tsql, const ustring& column, stringlist& values) override;
  bool is_connected() const override { return handle_ != nullptr; }
  bool execute(const ustring& tsql) override;
  bool execute_with_bool(const ustring& tsql) override;
  stringlist last_error() const override { return last_error_; }
  stringlist last_messages() const override { return last_messages_; }
  bool get_database_data_names(upath_sql& path) override;
  bool get_database_log_names(upath_sql& path) override;
  bool get_database_size(const upath_sql& path, double* data, double* log, bool in_bytes) override;
  bool get_database_times(const ustring& database, int64_t& full, int64_t& log, int64_t& differential, int64_t& restore,
                          bool use_start_dates, int64_t latest_finish) override;
  bool get_last_backup_lsn(const ustring& database, ustring& lsn, bool from_msdb) override;

  // Appends every element of a helper string array (UTF-8), tracing prefix + element.
  virtual void wsarray_to_list(char16_t** array, stringlist& list, const ustring& prefix);
  // One T-SQL text through SMO_ExecuteWithResults with this session.
  virtual bool execute_with_results_raw(const std::u16string& tsql, char16_t*** messages);

  // The server text to connect to for an availability group (listener and port).
  bool detect_server(bool ntauth, const ustring& server, const ustring& login, const ustring& password, int32_t timeout,
                     const ustring& group, ustring& detected);
  bool connect(bool ntauth, const ustring& server, const ustring& login, const ustring& password, int32_t timeout);
  // The server major version of the connected session; 0 when unknown.
  int32_t server_major_version();

  // ---- Session-less operations.
  static bool handle_sql_services(const ustring& service, const ustring& action, const ustring& parameters, bool once);
  static bool get_sql_service_state(const ustring& service, ustring& state);
  static bool get_sql_services_info(const ustring& machine, std::vector<sql_service_info>& out, bool cluster2012);
  static stringlist get_installed_instance_list(const ustring& machine, bool cluster);

  // The server text passed to the helper: "(local)" (any case) at its start becomes the sqlserver
  // option when that is set, else what follows it.
  static ustring adjusted_server(const ustring& server);

  // One service text split into its record (the cluster rule of the 2012 services applied).
  static sql_service_info parse_service_text(const ustring& text, bool cluster2012);

  // While quiet, a call that fails keeps the session's error texts for last_error() and the debug
  // log instead of writing them to the user log: for a question whose caller goes on without the
  // answer and says so itself.
  void set_quiet(bool on) { quiet_ = on; }

 private:
  // Writes the session's error texts under the label (kept, while quiet).
  void log_errors(const char* label);
  void* handle_ = nullptr;
  bool quiet_ = false;
  stringlist last_error_;
  stringlist last_messages_;
};

// Writes each text of a helper error array as "label text" at error level, the hint after each
// when one is given.
void smo_report_errors(const char* label, char16_t** errors, const ustring& hint = ustring());

// For tests: forgets the process's helper binding so that the next InitDll chooses again.
void smo_binding_reset_for_tests();
