// qksql_config_flags: the plug-in's own option table, the last of the chain of option tables and
// the class of the process's one option object (qksql_options()). It declares the 85 flags only
// the SQL Server plug-in knows (the connection to SQL Server, backup and restore behaviour,
// time-outs, stream sizes, availability-group coordination), each bound to the member named after
// it with "-" written as "_", and turns the options into the command line of an engine child.
//
// Every part of the plug-in reads a setting by reading its member. A value is set, from lowest to
// highest precedence, by its default (written as the flag is declared), the environment variable
// "recovery" (recoveryoperation alone has one), the flag files and the command line, and the
// flag elements of a work order. A work order may set the plug-in's behaviour flags, never the
// program the engine runs from (storageapp), the folders files are written to (storagedir,
// plugintmpdir), the application name (appname), the clauses appended to SQL commands or the
// testing option multiplydatabases; the waits after a cancel and after the final summary
// (aftercanceldelaysecs, afterfinalwrapupdelaysecs) it may shorten, never lengthen.
//
// Usage:
//   qksql_config_flags& options = qksql_options();   // on the start-up thread, after uapp::init
//   read_option_files(options, argc, argv);
//   options.parse_command_line(argc, argv, "");
//   options.export_sql_settings(sql_options());
//
// Thread safety: as uflags: filled on the start-up thread, later by the one thread that applies a
// work order's flags; other threads only read the members.
#pragma once

#include <cstdint>

#include "ctl/qktarpipe.h"
#include "options/dbplugin_flags.h"
#include "options/enumflag.h"
#include "spawn/arglist.h"
#include "sqlplugin/sql/sql_settings.h"
#include "sqlplugin/tasks/qksql_iac_manager.h"
#include "sqlplugin/tasks/task_settings.h"
#include "text/stringlist.h"
#include "text/ustring.h"
#include "xml/ids.h"

class qksql_config_flags : public dbplugin_config_flags {
 public:
  // The provider architecture of the SQL Server discovery (its names: "default", "64bit",
  // "32bit", "automatic").
  enum architecture : int32_t { ARCH_DEFAULT = 0, ARCH_64BIT = 1, ARCH_32BIT = 2, ARCH_AUTOMATIC = 3 };

  // Declares the plug-in's flags after the base tables' own, in their fixed order.
  qksql_config_flags();

  // The full usage of the option set prints nothing for this program: help is printed by
  // operation (print_help).
  void print_usage(bool as_xml) override;

  // The control arguments of an engine child started on the control channel: its call-back port,
  // its key (ctl_interface), and its log file in the var folder named from prefix, wid, pid and
  // the suffix (ctl/engine_args.h).
  void add_ctl_args(arglist& args, const ustring& ctl_interface, int32_t callback_port, const pidtype& pid,
                    const widtype& wid, const ustring& suffix) const;
  // The program name and the engine arguments every engine run shares: folders, account, id, the
  // password (a secret), server and verbosity.
  void add_engine_args(arglist& args, const ustring& exe_name) const;
  // What an engine run reads of the options: this table, prefix and the three waits.
  qktarpipe_settings engine_settings() const;
  // Copies the settings the SQL Server access code reads; called once the options are complete
  // and again after a work order's flags were applied.
  void export_sql_settings(sql_settings& out) const;
  // Copies the settings the task machinery reads; called with export_sql_settings.
  void export_task_settings(task_settings& out) const;
  // Copies what the availability-group code reads, for one work order's group.
  void export_ag_settings(ag_settings& out) const;
  // The flags set so far, as " --name=value" each in declaration order, secret values shown
  // masked: the record a trace may print.
  ustring parsed_flags_image() const;

  // ---- One member per flag, in declaration order, then the two without a flag.
  ustring prefix;
  ustring plugintmpdir;
  int32_t pluginport = 0;
  bool enable_instance_detection = false;
  bool use_sql_replace_option = false;
  bool handle_sql_services_automatically = false;
  int32_t provider_architecture = 0;
  ustring appname;
  ustring labelnum;
  ustring label;
  ustring ntorsqlauth;
  ustring sqlserver;
  ustring sqllogin;
  ustring sqlpassword;
  int32_t sqltimeoutsecs = 0;
  int32_t sqlconnectretries = 0;
  int32_t sqlconnectdelaysecs = 0;
  int32_t sqlstepissuedsecs = 0;
  int32_t sqlstepissuedtrunclogsecs = 0;
  ustring storagetype;
  stringlist storage;
  ustring storagedir;
  ustring storageapp;
  ustring target;
  ustring brtype;
  bool peekqueue = false;
  bool forcefull = false;
  ustring skip_or_prom_sdm;
  bool redirectpluginstdio = false;
  bool validate = false;
  bool disableinmplicitexcludes = false;
  bool clearsessionticket = false;
  bool restoresystem = false;
  bool abortafterdbfailure = false;
  bool usecumulativebackup = false;
  bool truncatelog = false;
  int32_t truncatelog_ts = 0;
  bool Optimize_differential_restore = false;
  ustring external_vdi_transfer;
  int32_t max_parallel = 0;
  int32_t min_snapup_size = 0;
  int32_t block_size = 0;
  int32_t max_transfer_size = 0;
  int32_t subprocesstimeoutsecs = 0;
  int32_t vditransfertimeoutsecs = 0;
  int32_t sqlclusterservicetimeoutsecs = 0;
  int32_t callbackporttimeoutsecs = 0;
  int32_t snapupbrowsetimeoutsecs = 0;
  int32_t aftercanceldelaysecs = 0;
  int32_t afterfinalwrapupdelaysecs = 0;
  stringlist appendclauses;
  int32_t multiplydatabases = 0;
  ustring newdbname;
  ustring dblocation;
  ustring altlog;
  ustring loglocation;
  ustring recoveryoperation;
  ustring standbyfilelocation;
  bool redirecttofile = false;
  bool logtail = false;
  ustring pitormark;
  bool forceincremental = false;
  ustring recoverypoint;
  ustring pitormarkstr;
  ustring aftertime;
  ustring app_instance;
  bool metadata = false;
  stringlist redirect;
  stringlist exclude;
  stringlist include;
  stringlist restore_filegroup_list;
  bool history_optimization = false;
  ustring search_interval;
  int32_t count = 0;
  ustring after_date;
  // The folder the program was started from (set by the program's start before it moves to the
  // var folder).
  ustring start_dir;
  bool show_db_in_availability_group = false;
  bool primary = false;
  int32_t subworkorder_timeout = 0;
  int32_t secondary_replica_timeout = 0;
  int32_t startsubwid = 0;
  ustring backup_preference;
  ustring hostname_sql;
  bool recovery_primary_only = false;
  int32_t status_wrapup_summary_timeout = 0;
  bool skip_log_gap_detection = false;
  // The application name SQL Server connections announce.
  ustring sql_app_name;
};

template <>
struct enumflag_traits<qksql_config_flags::architecture> {
  static constexpr int helplevel = 13;
  static constexpr int32_t def = qksql_config_flags::ARCH_AUTOMATIC;
};

// The process's option object, made on first use (after the application's start-up, which sets up
// the memory manager it is allocated from). It lives until the process ends.
qksql_config_flags& qksql_options();
