// The settings the SQL Server access code reads, by the names of the plug-in's options. The
// plug-in's option table fills them once at start-up, before any connection is made; afterwards
// they are only read, from any thread. The defaults are the options' own.
#pragma once

#include <cstdint>

#include "text/stringlist.h"
#include "text/ustring.h"

struct sql_settings {
  ustring sqlserver;                         // a server that overrides the one to connect to
  ustring ntorsqlauth = "ntauthentication";  // Windows authentication when equal (any case)
  ustring sqllogin;
  ustring sqlpassword;
  int32_t sqltimeoutsecs = 100;
  ustring newdbname;
  ustring hostname;  // this machine's configured name; empty: the resolved local name
  ustring bindir;    // the folder of the SMO helper builds (absolute)
  // 0 default, 1 64bit, 2 32bit, 3 automatic.
  int32_t provider_architecture = 3;
  int32_t ctlcallport = 0;
  int32_t sqlclusterservicetimeoutsecs = 60;
  bool show_db_in_availability_group = false;
  // Backup runs: the availability-group replica the plug-in runs on ("primary"), and whether the
  // chain skips log-gap detection (kept on for the rest of the chain once set).
  bool primary = false;
  bool skip_log_gap_detection = false;
  // Restore placement: the folder of the database files, "samelocat" or "difflocat" for log files,
  // the folder of the log files, a redirected restore's target, whole file groups to restore (item
  // paths), and whether the run only verifies the backup.
  ustring dblocation;
  ustring altlog;
  ustring loglocation;
  ustring target;
  stringlist restore_filegroup_list;
  bool validate = false;
  // The backup a restore reads, by its label number (its messages name it).
  ustring labelnum;
  // The BACKUP and RESTORE batches: the REPLACE option, "recovery" or "standby" (or another
  // operation), whether a log backup is the tail of the log, log truncation after a log backup
  // (0 disable, 1 enable, 2 default), the folder of standby files, the device block and transfer
  // sizes, a point-in-time or mark restore ("none", "pointintime" or "markname"; its time or mark,
  // "atmark" or "beforemark", the time after which the mark is searched) and the redirection list.
  bool use_sql_replace_option = false;
  ustring recoveryoperation = "recovery";
  bool logtail = false;
  int32_t truncatelog_ts = 2;
  ustring standbyfilelocation;
  int32_t block_size = 65536;          // 512 to 65536
  int32_t max_transfer_size = 4194304;  // 65536 to 4194304
  ustring pitormark = "none";
  ustring pitormarkstr;
  ustring recoverypoint = "atmark";
  ustring aftertime;
  stringlist redirect;
  // WITH options appended to every BACKUP and RESTORE statement, each ", option". Trusted local
  // configuration only: the command line and flag files set it, a work order may not (the flag is
  // off the work-order allow-list), and each entry is checked against the list of allowed options.
  stringlist appendclauses;
};

// The process's settings.
sql_settings& sql_options();
