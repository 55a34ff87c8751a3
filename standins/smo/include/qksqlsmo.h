/* The C interface of the SMO helper library ("qksqlsmo*.dll" on Windows, libqksqlsmo*.so here):
 * 31 entry points over sessions to SQL Server instances. Texts are NUL-terminated UTF-16
 * (char16_t); booleans are one byte; every array handed out through an out parameter is
 * NULL-terminated and freed by the matching SMO_Free_* call (NULL accepted, the pointer is set to
 * NULL); the array of SMO_GetErrors stays the helper's, valid until the next call on the session.
 * Fixed buffers are written only on success and never beyond their size less one unit.
 *
 * Threads: a session is used by one thread at a time; SMO_GetInstances, SMO_Detect and the
 * three service calls take no session and may run on any thread. */
#ifndef QKSQLSMO_H
#define QKSQLSMO_H

#include <stddef.h>
#include <stdint.h>
#include <uchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QKSQLSMO_IFACE 0x514B534Du /* the interface constant SMO_New checks */

/* Buffer sizes of the entry points that fill caller buffers, in UTF-16 units. */
#define QKSQLSMO_ANSWER_UNITS 10000
#define QKSQLSMO_STATE_UNITS 20
#define QKSQLSMO_TEXT_UNITS 255

typedef struct smo_dbinfo {
  uint64_t reserved;
  const char16_t* name;
  const char16_t* user;
  double size;
  const char16_t* date;
  uint8_t is_system;
  uint8_t pad[7];
} smo_dbinfo;

typedef struct smo_replica_info {
  const char16_t* name;
  const char16_t* role;
  const char16_t* automated_backup_preference;
  const char16_t* availability_mode;
  double backup_priority;
  const char16_t* connection_state;
  const char16_t* operational_state;
  const char16_t* secondary_connection_mode;
  const char16_t* primary_connection_mode;
  const char16_t* host_name;
} smo_replica_info;

typedef struct smo_file {
  const char16_t* logical_name;
  const char16_t* physical_name;
} smo_file;

typedef struct smo_filegroup {
  const char16_t* name;
  uint8_t is_filestream;
  uint8_t pad[7];
  struct smo_file** files;
} smo_filegroup;

void* SMO_New(int32_t iface);
void SMO_Delete(void* h);
int32_t SMO_Connect(void* h, const char16_t* server, const char16_t* login, const char16_t* password,
                    int32_t timeout_secs, const char16_t* app);
int32_t SMO_GetInstances(const char16_t* machine, char16_t*** names, char16_t*** errors, uint8_t cluster, int32_t arch);
uint8_t SMO_Detect(const char16_t* server, const char16_t* ag, const char16_t* login, const char16_t* password,
                   char16_t* answer, int32_t timeout_secs, const char16_t* app, int32_t arch);
void SMO_Free_wsarray(char16_t*** a);
void SMO_Free_replicasinfo_array(smo_replica_info*** a);
void SMO_Free_dbinfo_array(smo_dbinfo*** a);
void SMO_Free_filegroup_array(smo_filegroup*** a);
void SMO_Free_file_array(smo_file*** a);
void SMO_Disconnect(void* h);
uint8_t SMO_GetVersion(void* h, int32_t* major, int32_t* minor, int32_t* build);
int32_t SMO_GetDatabases(void* h, uint8_t incl_system, char16_t*** names, uint8_t incl_user, const char16_t* ag,
                         uint8_t incl_ag_dbs, uint8_t incl_snapshots, uint8_t sql2012);
int32_t SMO_GetReplicasInfo(void* h, const char16_t* ag, smo_replica_info*** out, char16_t*** listeners);
int32_t SMO_GetDatabasesInfo(void* h, uint8_t incl_system, smo_dbinfo*** out, const char16_t* db, const char16_t* text,
                             uint8_t incl_ag_dbs, uint8_t sql2012);
uint8_t SMO_GetDatabaseSize(void* h, const char16_t* db, double* data, double* log, uint8_t in_bytes);
uint8_t SMO_ExecuteWithResults(void* h, const char16_t* tsql, char16_t*** messages);
uint8_t SMO_ExecuteWithBool(void* h, const char16_t* tsql, char16_t*** messages);
uint8_t SMO_GetLastBackupTimes(void* h, const char16_t* tsql, int64_t* full, int64_t* log, int64_t* diff);
uint8_t SMO_GetLastRestoreTime(void* h, const char16_t* tsql, int64_t* restore);
uint8_t SMO_GetDatabaseLogNames(void* h, const char16_t* db, smo_file*** out);
uint8_t SMO_GetDatabaseDataNames(void* h, const char16_t* db, smo_filegroup*** out);
char16_t** SMO_GetErrors(void* h);
uint8_t SMO_GetSQLServicesInfo(const char16_t* machine, char16_t*** services, char16_t*** errors);
uint8_t SMO_GetSQLServiceState(const char16_t* service, char16_t* state, char16_t*** errors);
uint8_t SMO_HandleSQLServices(const char16_t* service, const char16_t* action, const char16_t* params, uint8_t once,
                              char16_t*** errors);
uint8_t SMO_GetDatabaseStatusRecoveryModel(void* h, const char16_t* tsql, char16_t* recovery, char16_t* status);
uint8_t SMO_GetDatabaseState(void* h, const char16_t* tsql, char16_t* state);
uint8_t SMO_GetNamedMarks(void* h, const char16_t* tsql, char16_t*** names, char16_t*** times);
uint8_t SMO_GetLastBackupLSN(void* h, const char16_t* tsql, char16_t* lsn);
uint8_t SMO_GetColumn(void* h, const char16_t* tsql, const char16_t* column, char16_t*** values);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(smo_dbinfo) == 48 && offsetof(smo_dbinfo, reserved) == 0 && offsetof(smo_dbinfo, name) == 8 &&
              offsetof(smo_dbinfo, user) == 16 && offsetof(smo_dbinfo, size) == 24 &&
              offsetof(smo_dbinfo, date) == 32 && offsetof(smo_dbinfo, is_system) == 40);
static_assert(sizeof(smo_replica_info) == 80 && offsetof(smo_replica_info, name) == 0 &&
              offsetof(smo_replica_info, role) == 8 && offsetof(smo_replica_info, automated_backup_preference) == 16 &&
              offsetof(smo_replica_info, availability_mode) == 24 &&
              offsetof(smo_replica_info, backup_priority) == 32 && offsetof(smo_replica_info, connection_state) == 40 &&
              offsetof(smo_replica_info, operational_state) == 48 &&
              offsetof(smo_replica_info, secondary_connection_mode) == 56 &&
              offsetof(smo_replica_info, primary_connection_mode) == 64 && offsetof(smo_replica_info, host_name) == 72);
static_assert(sizeof(smo_file) == 16 && offsetof(smo_file, logical_name) == 0 &&
              offsetof(smo_file, physical_name) == 8);
static_assert(sizeof(smo_filegroup) == 24 && offsetof(smo_filegroup, name) == 0 &&
              offsetof(smo_filegroup, is_filestream) == 8 && offsetof(smo_filegroup, files) == 16);
#endif

#endif /* QKSQLSMO_H */
