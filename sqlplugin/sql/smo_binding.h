// The C interface of the SMO helper library as this program binds it: the records and arrays it
// hands out and the 31 entry points, looked up by name in this order (the first one missing is
// the one reported). Texts are NUL-terminated UTF-16; booleans one byte; arrays NULL-terminated
// and freed by the matching free entry point, except the helper-owned array of SMO_GetErrors.
// The process-wide binding is written once, under a lock, and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

namespace smo {

// The interface constant SMO_New checks; shared with the helper.
inline constexpr int32_t kInterface = 0x514B534D;
// Sizes of the caller's answer buffers, in UTF-16 units.
inline constexpr size_t kAnswerUnits = 10000;
inline constexpr size_t kTextUnits = 255;
inline constexpr size_t kStateUnits = 20;

struct dbinfo {
  uint64_t unused;
  const char16_t* name;
  const char16_t* user;
  double size;
  const char16_t* date;
  uint8_t is_system;
  uint8_t pad[7];
};
struct replica_info {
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
};
struct file {
  const char16_t* logical_name;
  const char16_t* physical_name;
};
struct filegroup {
  const char16_t* name;
  uint8_t is_filestream;
  uint8_t pad[7];
  file** files;
};
static_assert(sizeof(dbinfo) == 48 && offsetof(dbinfo, name) == 8 && offsetof(dbinfo, size) == 24 &&
              offsetof(dbinfo, date) == 32 && offsetof(dbinfo, is_system) == 40);
static_assert(sizeof(replica_info) == 80 && offsetof(replica_info, backup_priority) == 32 &&
              offsetof(replica_info, host_name) == 72);
static_assert(sizeof(file) == 16 && sizeof(filegroup) == 24 && offsetof(filegroup, files) == 16);

using wsarray = char16_t**;
using u16 = const char16_t*;

// The entry points, in binding order.
struct entry_points {
  void* (*SMO_New)(int32_t);
  void (*SMO_Delete)(void*);
  int32_t (*SMO_Connect)(void*, u16 server, u16 login, u16 password, int32_t timeout, u16 app);
  int32_t (*SMO_GetInstances)(u16 machine, wsarray* names, wsarray* errors, uint8_t cluster, int32_t arch);
  uint8_t (*SMO_Detect)(u16 server, u16 ag, u16 login, u16 password, char16_t* answer, int32_t timeout, u16 app,
                        int32_t arch);
  void (*SMO_Free_wsarray)(wsarray*);
  void (*SMO_Free_replicasinfo_array)(replica_info***);
  void (*SMO_Free_dbinfo_array)(dbinfo***);
  void (*SMO_Free_filegroup_array)(filegroup***);
  void (*SMO_Free_file_array)(file***);
  void (*SMO_Disconnect)(void*);
  uint8_t (*SMO_GetVersion)(void*, int32_t* major, int32_t* minor, int32_t* build);
  int32_t (*SMO_GetDatabases)(void*, uint8_t incl_system, wsarray* names, uint8_t incl_user, u16 ag,
                              uint8_t incl_ag_dbs, uint8_t further, uint8_t sql2012);
  int32_t (*SMO_GetReplicasInfo)(void*, u16 ag, replica_info*** out, wsarray* listeners);
  int32_t (*SMO_GetDatabasesInfo)(void*, uint8_t flag, dbinfo*** out, u16 db, u16 text, uint8_t f1, uint8_t f2);
  uint8_t (*SMO_GetDatabaseSize)(void*, u16 db, double* data, double* log, uint8_t in_bytes);
  uint8_t (*SMO_ExecuteWithResults)(void*, u16 tsql, wsarray* messages);
  uint8_t (*SMO_ExecuteWithBool)(void*, u16 tsql, wsarray* messages);
  uint8_t (*SMO_GetLastBackupTimes)(void*, u16 tsql, int64_t* full, int64_t* log, int64_t* diff);
  uint8_t (*SMO_GetLastRestoreTime)(void*, u16 tsql, int64_t* restore);
  uint8_t (*SMO_GetDatabaseLogNames)(void*, u16 db, file*** out);
  uint8_t (*SMO_GetDatabaseDataNames)(void*, u16 db, filegroup*** out);
  wsarray (*SMO_GetErrors)(void*);
  uint8_t (*SMO_GetSQLServicesInfo)(u16 machine, wsarray* services, wsarray* errors);
  uint8_t (*SMO_GetSQLServiceState)(u16 service, char16_t* state, wsarray* errors);
  uint8_t (*SMO_HandleSQLServices)(u16 service, u16 action, u16 params, uint8_t once, wsarray* errors);
  uint8_t (*SMO_GetDatabaseStatusRecoveryModel)(void*, u16 tsql, char16_t* recovery, char16_t* status);
  uint8_t (*SMO_GetDatabaseState)(void*, u16 tsql, char16_t* state);
  uint8_t (*SMO_GetNamedMarks)(void*, u16 tsql, wsarray* names, wsarray* times);
  uint8_t (*SMO_GetLastBackupLSN)(void*, u16 tsql, char16_t* lsn);
  uint8_t (*SMO_GetColumn)(void*, u16 tsql, u16 column, wsarray* values);
};

// The names in binding order.
extern const char* const kEntryNames[31];
static_assert(sizeof(entry_points) == 31 * sizeof(void*));

// The bound entry points; valid only after sqlconnectimpl_smo::InitDll answered true.
const entry_points& api();

}  // namespace smo
