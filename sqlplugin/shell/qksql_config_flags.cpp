// The plug-in's option table: its 85 flags in their fixed order, and what the options give the
// engine's command line and the SQL Server access code.
#include "sqlplugin/shell/qksql_config_flags.h"

#include <initializer_list>

#include "ctl/engine_args.h"
#include "options/flag_secrets.h"
#include "options/flags.h"
#include "options/workorder_flags.h"

namespace {

// Builds the plug-in's option table in the constructor and hands the resulting values on as plain
// settings. Declaring a flag ties it to a member, registers it for parsing and help, and in the
// same step decides whether a work order may set it. Parsing then writes into the members, and the
// export methods assign them to the structs read by the SQL access code, the database tasks and
// the availability group code. Those assignments are taken at the moment of the call, so an export
// has to follow the last change of the flags, including the work order's own.
constexpr int32_t kTool = APPTYPE_QKSQL;
// Passed for labelnum and label alone; the other sectioned flags are registered for kTool, which
// is the default of decl's tool parameter.
constexpr int32_t kAllTools = uflags_ext::TOOL_ALL;
// Registered with the plain add_flag: parsed like any flag, listed in no help section.
constexpr int32_t kNoSection = -1;

constexpr int32_t kCommon = SECTION_COMMON;
constexpr int32_t kAccount = SECTION_ACCOUNT;
constexpr int32_t kBrowse = SECTION_BROWSE;
constexpr int32_t kBackup = SECTION_BACKUP;
constexpr int32_t kRestore = SECTION_RESTORE;
// Sections are bits, so a flag can be listed under several at once: hostname-sql takes kBrowse |
// kBackupRestore and is listed in three.
constexpr int32_t kBackupRestore = SECTION_BACKUP | SECTION_RESTORE;

// The flags a work order may not set: where the engine's program and the plug-in's files are, the
// name announced to SQL Server, raw SQL appended to the commands (trusted configuration only), and
// the testing option that runs every database many times over. Every other flag of the table is
// the work order's to set.
constexpr const char* kLocalOnly[] = {"storageapp",    "storagedir",        "plugintmpdir",
                                      "appname",       "appendclauses",     "multiplydatabases"};
// The waits a work order may shorten but never lengthen: how long a cancelled engine gets to end,
// and how long the process stays once its final summary is sent. The local configuration's values
// (5 seconds each by default) bound them.
constexpr const char* kCappedWaits[] = {"aftercanceldelaysecs", "afterfinalwrapupdelaysecs"};

// Compares the whole name without regard to case, so an entry has to be the flag's registered
// name, dashes included. An entry that matches no flag has no effect, and the flag it was meant
// for stays open to work orders.
bool local_only(const ustring& name) {
  for (const char* n : kLocalOnly)
    if (name.equals_nocase(n)) return true;
  return false;
}

// Asked before local_only when a flag is declared, so a name put in both lists would be capped and
// not refused. With the local value at 5, a work order's 2 shortens the wait and its 20 cannot
// lengthen it.
bool capped_wait(const ustring& name) {
  for (const char* n : kCappedWaits)
    if (name.equals_nocase(n)) return true;
  return false;
}

}  // namespace

// The order of the declarations is the order of the table, so a new flag goes where it should
// stand in it. Each flag object holds the address of a member of this object and writes there when
// it is parsed, which ties the flags to this one instance.
qksql_config_flags::qksql_config_flags() {
  using arch = enumflag<architecture>;
  // The names belong to the enumflag type and not to one flag. They are added ahead of the
  // declarations so that provider-architecture, declared last, finds its four words known.
  arch::add_name("default", ARCH_DEFAULT);
  arch::add_name("64bit", ARCH_64BIT);
  arch::add_name("32bit", ARCH_32BIT);
  arch::add_name("automatic", ARCH_AUTOMATIC);

  // Declares a flag (its default is in its member from now on) with its environment variable,
  // help sections, tool and placeholder (null keeps the kind's own); work orders may set it
  // unless it is local only.
  auto decl = [this](baseflag* f, int32_t sections, const char* placeholder = nullptr, int32_t tool = kTool,
                     const char* env = "") {
    if (placeholder) f->placeholder = placeholder;
    // The marker has to be caught before the section argument is used: as a mask, -1 has every bit
    // set and would stand for every section instead of none.
    if (sections == kNoSection)
      uflags::add_flag(f, env);
    else
      uflags_ext::add_flag(f, env, sections, tool);
    // Three outcomes: aftercanceldelaysecs is capped, brtype is allowed, and storagedir gets
    // neither call. Because permission is the default, a new flag can be set from a work order as
    // soon as it is declared, unless its name is first added to kLocalOnly or kCappedWaits.
    if (capped_wait(f->name))
      cap_workorder_flag(f->name);
    else if (!local_only(f->name))
      allow_workorder_flag(f->name);
    // Given back so that a declaration can be wrapped in add_alias, which needs the registered
    // flag.
    return f;
  };
  // The makers below only shorten the declarations. The address they take must be that of a
  // member, since the flag keeps writing through it long after the constructor has returned.
  auto text = [](ustring* var, const char* name, const char* desc, int level, const char* def = "") {
    return new stringflag(var, name, desc, level, def);
  };
  // Only max-parallel, block-size and max-transfer-size pass a range. The others leave both bounds
  // at 0, which cannot be meant as a real range, since defaults such as 28002 lie outside it.
  auto number = [](int32_t* var, const char* name, const char* desc, int level, int32_t def, int32_t min = 0,
                   int32_t max = 0) { return new intflag(var, name, desc, level, def, min, max); };
  auto yesno = [](bool* var, const char* name, const char* desc, int level, bool def) {
    return new boolflag(var, name, desc, level, def);
  };

  decl(number(&pluginport, "pluginport", "Port number to connect to agent on", 2, 28002), kAccount, "port");
  // The alias keeps the spelling without dashes working. Both spellings lead to the same flag and
  // member, so the rest of the code looks at use_sql_replace_option alone.
  add_alias(
      decl(yesno(&use_sql_replace_option, "use-sql-replace-option", "Use SQL replace option during restore", 2, false),
           kRestore),
      "usesqlreplaceoption");
  add_alias(decl(yesno(&handle_sql_services_automatically, "handle-sql-services-automatically",
                       "Stop/restart SQL services when restoring master/msdb db.", 2, false),
                 kRestore),
            "handlesqlservicesautomatically");
  decl(text(&appname, "appname", "Name of app to run", 13), kCommon);
  decl(text(&prefix, "prefix", "Prefix for the name of the logfiles", 2), kBackupRestore);
  // Kept as text although it is a number, so an empty value can mean that no label number was
  // given, apart from any number. The null placeholder is there only to reach the tool argument
  // behind it.
  decl(text(&labelnum, "labelnum", "Snapup label number", 2), kRestore, nullptr, kAllTools);
  decl(text(&label, "label", "Snapup label", 2), kBackupRestore, nullptr, kAllTools);
  decl(text(&plugintmpdir, "plugintmpdir", "Temporary directory for the plugin", 13), kCommon);
  decl(text(&sqlserver, "sqlserver", "SQL server", 2), kAccount);
  decl(text(&ntorsqlauth, "ntorsqlauth", "Use NT or SQL authentication for establishing connection with SQL server", 2,
            "ntauthentication"),
       kAccount);
  decl(text(&sqllogin, "sqllogin", "SQL login id", 2), kAccount);
  // Declared as a hidden kind because the value is a secret. The three export methods still pass
  // on the plain text, so a struct filled by them must not be written to a log whole.
  decl(new hiddenstringflag(&sqlpassword, "sqlpassword", "SQL password", 2, ""), kAccount);
  decl(number(&sqltimeoutsecs, "sqltimeoutsecs", "SQL server connection timeout", 2, 100), kCommon, "seconds");
  decl(number(&sqlconnectretries, "sqlconnectretries", "Number of times to attempt SQL server connection", 13, 5),
       kCommon);
  decl(number(&sqlconnectdelaysecs, "sqlconnectdelaysecs", "Delay in seconds between SQL server connection attempts",
              13, 15),
       kCommon, "seconds");
  decl(number(&sqlstepissuedsecs, "sqlstepissuedsecs", "Delay in seconds between the step is issued at sqlcommand", 13,
              100),
       kCommon, "seconds");
  decl(number(&sqlstepissuedtrunclogsecs, "sqlstepissuedtrunclogsecs",
              "Delay in seconds between the step is issued while truncating log at sqlcommand", 13, 2),
       kCommon, "seconds");
  // The three types are named only in the help text. The flag itself is plain text with no list of
  // accepted values, so code that reads brtype has to cope with other words.
  decl(text(&brtype, "brtype", "Backup type: full (default), incremental, differential", 2, "full"), kBackup);
  decl(new storagetypeflag(&storagetype, "storagetype", "Storage type", "virtualdevice"), kBackupRestore);
  // Takes each value it is given: storage set to a and then to b keeps both, where a single-valued
  // flag such as brtype given two different values makes the driver refuse the work order.
  decl(new listflag(&storage, "storage", "Storage", false, 13, ""), kBackupRestore);
  decl(text(&storagedir, "storagedir", "Storage directory for virtual device data (won't use process)", 13),
       kBackupRestore);
  decl(text(&storageapp, "storageapp", "Storage application for virtual device data (will use process)", 13),
       kBackupRestore);
  decl(text(&target, "target", "Restore target (always in directed restore workorders)", 2), kRestore);
  decl(yesno(&truncatelog, "truncatelog", "Deprecated - Truncate database log after successful backup", 13, false),
       kBackup);
  // A yes/no flag cannot tell "not given" from "no", while this one has a third state for the
  // default. The two also travel apart: truncatelog goes to the task settings and truncatelog_ts
  // to the SQL settings.
  decl(new tristateflag(&truncatelog_ts, "truncatelog_ts",
                        "Tristate truncate database logs after successful backup (default, enable, disable)"),
       kBackup);
  decl(yesno(&metadata, "metadata", "Retrieve SQL metadata file from backup.", 2, false), kRestore);
  decl(yesno(&Optimize_differential_restore, "Optimize_differential_restore",
             "Eliminate previous incrementials and differentials when a restore contains a differential backup", 13,
             true),
       kRestore);
  decl(text(&skip_or_prom_sdm, "skip_or_prom_sdm", "Skip or promote database with simple data model", 2,
            "skip_with_error"),
       kBackup);
  decl(yesno(&forcefull, "forcefull",
             "Force a full backup in case an incremental or differential backup is not possible", 2, true),
       kBackup);
  decl(yesno(&peekqueue, "peekqueue", "Peek into plugin queue before removing elements", 13, true), kBackupRestore);
  decl(yesno(&redirectpluginstdio, "redirectpluginstdio", "Sub-plugin stdout&stderr redirect to files", 13, false),
       kRestore);
  decl(yesno(&validate, "validate", "Verify integrity of a snapup", 2, false), kRestore);
  decl(yesno(&disableinmplicitexcludes, "disableinmplicitexcludes", "Don't add implicit excludes to exclude list", 13,
             false),
       kBackupRestore);
  decl(yesno(&clearsessionticket, "clearsessionticket", "Clear out session ticket in workorder", 13, false),
       kBackupRestore);
  decl(yesno(&restoresystem, "restoresystem", "Attempt to restore database that have the system attribute set", 2,
             false),
       kRestore);
  decl(yesno(&abortafterdbfailure, "abortafterdbfailure", "Abort snapup/restore after a single database failure", 13,
             false),
       kBackupRestore);
  decl(yesno(&usecumulativebackup, "usecumulativebackup", "Use qktar Cumulative backup functionality", 13, false),
       kBackup);
  // Four flags describe one recovery point: pitormark chooses the kind, pitormarkstr carries the
  // time or the mark's name, recoverypoint says whether to stop at the mark or before it, and
  // aftertime picks a mark after a given time. Nothing here checks that they agree; they are
  // exported side by side to the SQL settings.
  decl(text(&pitormark, "pitormark", "Perform point-in-time recovery to a specific time or mark", 2, "none"), kRestore);
  decl(text(&pitormarkstr, "pitormarkstr", "Specify point-in-time or mark name", 2), kRestore);
  decl(yesno(&logtail, "logtail", "Perform a tail-log backup during restore.", 2, false), kRestore);
  // Acts together with brtype: for a full backup the driver adds an incremental pass over the same
  // databases, so three databases count as six expanded targets.
  decl(yesno(&forceincremental, "forceincremental", "Force incremental backup after full backup", 2, false), kBackup);
  decl(text(&recoverypoint, "recoverypoint",
            "Specify recovery point for point-in-time recovery to mark name (At mark, Before mark)", 2, "atmark"),
       kRestore);
  decl(text(&aftertime, "aftertime", "Point-in-time recovery to transaction mark name after date/time", 2), kRestore);
  decl(text(&app_instance, "app-instance", "Specify target instance for redirect recovery", 2), kRestore);
  decl(text(&external_vdi_transfer, "external_vdi_transfer",
            "Name of virtual device (using VDI) for an externally initiated transfer", 13),
       kBackupRestore);
  // This wait, callbackporttimeoutsecs and aftercanceldelaysecs reach the engine through
  // engine_settings, whereas vditransfertimeoutsecs goes straight into the task settings.
  decl(number(&subprocesstimeoutsecs, "subprocesstimeoutsecs", "Seconds before spawn of subprocess times out", 13, 30),
       kCommon, "seconds");
  decl(number(&vditransfertimeoutsecs, "vditransfertimeoutsecs", "Seconds before VDI transfer times out", 13, 1200),
       kBackupRestore, "seconds");
  decl(
      number(&callbackporttimeoutsecs, "callbackporttimeoutsecs", "Seconds before wait for callport times out", 13, 10),
      kBackupRestore, "seconds");
  decl(number(&snapupbrowsetimeoutsecs, "snapupbrowsetimeoutsecs", "Seconds before a snapup browse times out", 13, 300),
       kRestore, "seconds");
  decl(number(&sqlclusterservicetimeoutsecs, "sqlclusterservicetimeoutsecs",
              "Seconds to wait for sql cluster correct state", 13, 60),
       kRestore, "seconds");
  decl(number(&aftercanceldelaysecs, "aftercanceldelaysecs", "Delay in seconds after an qktar is cancelled", 13, 5),
       kBackupRestore, "seconds");
  decl(number(&afterfinalwrapupdelaysecs, "afterfinalwrapupdelaysecs", "Delay in seconds after final wrapup is sent",
              13, 5),
       kBackupRestore, "seconds");
  decl(new listflag(&appendclauses, "appendclauses", "Clauses to append to SQL command", false, 13, ""),
       kBackupRestore);
  decl(number(&multiplydatabases, "multiplydatabases", "Testing option to multiply # of dbs", 13, 1), kBackupRestore);
  // Fits a restore of a single database. With two targets the driver builds nothing and ends with
  // EXIT_TARGETLIST, since both would be given the same name.
  decl(text(&newdbname, "newdbname", "Restore database with new name", 2), kRestore);
  decl(text(&altlog, "altlog", "Restore database logs files to same or different locaton as database data files", 2,
            "samelocat"),
       kRestore);
  decl(text(&dblocation, "dblocation", "Restore database/logs to alternate location", 2), kRestore);
  decl(text(&loglocation, "loglocation", "Restore log to alternate location", 2), kRestore);
  // The one flag with an environment variable, which is the last parameter of decl; the null
  // placeholder and kTool repeat the defaults just to get there.
  decl(text(&recoveryoperation, "recoveryoperation", "Recovery operation", 2), kRestore, nullptr, kTool, "recovery");
  decl(text(&standbyfilelocation, "standbyfilelocation", "Standby file location", 2), kRestore);
  decl(yesno(&redirecttofile, "redirecttofile", "Redirect restore of backup file to desired location", 2, false),
       kRestore);
  decl(yesno(&show_db_in_availability_group, "show_db_in_availability_group",
             "Show also databases in availability groups", 13, false),
       kBrowse);
  decl(new singlelistflag(&redirect, "redirect", "Redirect Recovery", 2, ""), kRestore);
  decl(
      new singlelistflag(&restore_filegroup_list, "restore-filegroup-list", "Specify the filegroup for restore", 2, ""),
      kRestore);
  decl(new singlelistflag(&exclude, "exclude", "Exclude list", 2, ""), kBackup);
  decl(new singlelistflag(&include, "include", "Include list", 2, ""), kBackup);
  decl(
      yesno(&history_optimization, "history-optimization", "Enables or disables history search optimization", 13, true),
      kBackupRestore);
  decl(text(&search_interval, "search-interval",
            "Set the history search optimization interval: 'week' (default), 'day' or 'hour'", 13, "week"),
       kBackupRestore);
  decl(number(&count, "count", "qktar count flag used during the history search", 13, 0), kBackupRestore);
  decl(text(&after_date, "after-date",
            "point in time at which week by week search stops and retrieves all snapups history", 2),
       kBackupRestore);
  // At least one stream is needed to carry a backup, hence the lower bound of 1, which is also the
  // default. More streams have to be asked for, up to 128.
  decl(number(&max_parallel, "max-parallel", "Maximum number of concurrent SQL VD streams", 2, 1, 1, 128), kBackup);
  decl(number(&min_snapup_size, "min-snapup-size", "Minimal size of the snapup per SQL VD stream", 2, 200), kBackup,
       "MB");
  decl(number(&block_size, "block-size",
              "Incremental size that SQL Server uses for reading and writing data to the max-transfer-size", 13, 65536,
              512, 65536),
       kBackup, "Bytes");
  // The smallest transfer size equals the largest block size, so within the two ranges a transfer
  // holds at least one block. With both defaults it holds 4194304 / 65536 = 64 blocks. Widening
  // either range means looking at the other.
  decl(number(&max_transfer_size, "max-transfer-size",
              "Buffer size used by SQL Server for reading and writing backup images", 13, 4194304, 65536, 4194304),
       kBackup, "Bytes");
  // True unless told otherwise, so a server outside any availability group is treated as a
  // primary.
  decl(yesno(&primary, "primary", "Plugin running on primary replica", 13, true), kBackupRestore);
  decl(number(&subworkorder_timeout, "subworkorder-timeout",
              "Minutes waiting for secondary reolicas to start subworkorder", 13, 5),
       kBackupRestore, "minutes");
  decl(number(&secondary_replica_timeout, "secondary-replica-timeout",
              "Minutes waiting for secondary replicas to finish backup/restore operation", 13, 5),
       kBackup, "minutes");
  // The only flag registered without a section. It still passes through the work-order check in
  // decl, so being absent from the help does not keep a work order from setting it.
  decl(number(&startsubwid, "startsubwid", "Initial subwid on secondary replica", 13, 0), kNoSection);
  // The preference can rule a backup out altogether: a differential with secondary_only is not
  // run, because a secondary replica cannot take one and no other replica is allowed. A full
  // backup with primary runs on the primary replica.
  decl(text(&backup_preference, "backup-preference",
            "Specify the backup preferences on AlwaysOn environment (primary, prefer_secondary, secondary_only, "
            "sql_server_defined)",
            2, "prefer_secondary"),
       kBackup);
  decl(yesno(&recovery_primary_only, "recovery-primary-only",
             "Specify if the recovery will be performed only on primary or also on secondary replicas in AlwaysOn "
             "environment",
             2, true),
       kRestore);
  decl(text(&hostname_sql, "hostname-sql",
            "Server host name - virtual server name in failover cluster or the availability group listener in "
            "AlwaysOn environment",
            2),
       kBrowse | kBackupRestore);
  decl(number(&status_wrapup_summary_timeout, "status-wrapup-summary-timeout",
              "Seconds waiting for status wrapup summary to be processed", 13, 10),
       kRestore, "seconds");
  decl(yesno(&skip_log_gap_detection, "skip-log-gap-detection", "Skip log gap detection functionality.", 2, false),
       kBackup);
  decl(yesno(&enable_instance_detection, "enable-instance-detection", "Enable addition instance detection.", 13, true),
       kBrowse | kBackup);
  // No default is passed, unlike for most flags here, so the starting value is the one enumflag or
  // the member brings.
  decl(new enumflag<architecture>(&provider_architecture, "provider-architecture",
                                  "Set WMI provider architecture to default, 64bit, 32bit or automatic."),
       kBrowse | kBackupRestore);

  // Set directly and given no flag in this table, so it is separate from appname, which is one.
  sql_app_name = "qksql";
}

void qksql_config_flags::print_usage(bool) {}

// The leading :: is needed: inside the class the plain name finds this method, which hides the
// free function of the same name and does not take its arguments. The free function also gets the
// whole table, to read the flags to pass on, and the log file prefix.
void qksql_config_flags::add_ctl_args(arglist& args, const ustring& ctl_interface, int32_t callback_port,
                                      const pidtype& pid, const widtype& wid, const ustring& suffix) const {
  ::add_ctl_args(args, ctl_interface, callback_port, pid, wid, suffix, *this, prefix);
}

// Calls the free function of the same name, again through ::, with this table as the source of the
// flags.
void qksql_config_flags::add_engine_args(arglist& args, const ustring& exe_name) const {
  ::add_engine_args(args, exe_name, *this);
}

// Mixes two kinds of data. The prefix and the three waits are taken as they are now, but options
// is a pointer to this object. If aftercanceldelaysecs later goes from 5 to 2, the settings still
// say 5 while the table behind the pointer says 2. This object must outlive every use of the
// result.
qktarpipe_settings qksql_config_flags::engine_settings() const {
  qktarpipe_settings s;
  s.options = this;
  s.prefix = prefix;
  s.callbackporttimeoutsecs = callbackporttimeoutsecs;
  s.subprocesstimeoutsecs = subprocesstimeoutsecs;
  s.aftercanceldelaysecs = aftercanceldelaysecs;
  return s;
}

// Sets only the fields named here and leaves the rest of out as it was. Because a work order
// arrives after the program's start, the driver has to export again once its flags are applied; a
// newdbname of Sales_copy in the work order would otherwise never reach the restore statements.
void qksql_config_flags::export_sql_settings(sql_settings& out) const {
  out.sqlserver = sqlserver;
  out.ntorsqlauth = ntorsqlauth;
  out.sqllogin = sqllogin;
  out.sqlpassword = sqlpassword;
  out.sqltimeoutsecs = sqltimeoutsecs;
  out.newdbname = newdbname;
  out.hostname = hostname;
  // The one value converted on its way out; the other fields are assigned as they stand.
  out.bindir = native_flag_path(bindir);
  out.provider_architecture = provider_architecture;
  out.ctlcallport = ctlcallport;
  out.sqlclusterservicetimeoutsecs = sqlclusterservicetimeoutsecs;
  out.show_db_in_availability_group = show_db_in_availability_group;
  out.primary = primary;
  out.skip_log_gap_detection = skip_log_gap_detection;
  out.dblocation = dblocation;
  out.altlog = altlog;
  out.loglocation = loglocation;
  out.target = target;
  out.restore_filegroup_list = restore_filegroup_list;
  out.validate = validate;
  out.labelnum = labelnum;
  out.use_sql_replace_option = use_sql_replace_option;
  out.recoveryoperation = recoveryoperation;
  out.logtail = logtail;
  out.truncatelog_ts = truncatelog_ts;
  out.standbyfilelocation = standbyfilelocation;
  out.block_size = block_size;
  out.max_transfer_size = max_transfer_size;
  out.pitormark = pitormark;
  out.pitormarkstr = pitormarkstr;
  out.recoverypoint = recoverypoint;
  out.aftertime = aftertime;
  out.redirect = redirect;
  out.appendclauses = appendclauses;
}

// Repeats some of the SQL settings, such as the login, the password and logtail, so a change of
// these flags has to be exported to both structs to keep them in step.
void qksql_config_flags::export_task_settings(task_settings& out) const {
  out.max_parallel = max_parallel;
  out.min_snapup_size = min_snapup_size;
  out.ntorsqlauth = ntorsqlauth;
  out.sqllogin = sqllogin;
  out.sqlpassword = sqlpassword;
  out.logtail = logtail;
  out.status_wrapup_summary_timeout = status_wrapup_summary_timeout;
  out.forceincremental = forceincremental;
  out.brtype = brtype;
  out.sqlstepissuedsecs = sqlstepissuedsecs;
  out.sqlstepissuedtrunclogsecs = sqlstepissuedtrunclogsecs;
  out.truncatelog = truncatelog;
  out.restoresystem = restoresystem;
  out.handle_sql_services_automatically = handle_sql_services_automatically;
  out.external_vdi_transfer = external_vdi_transfer;
  out.vditransfertimeoutsecs = vditransfertimeoutsecs;
  // A new object on each export, so tasks that share an earlier one keep the values they started
  // with. Sharing covers the settings only: the options pointer inside them does not keep this
  // table alive.
  out.engine = std::make_shared<qktarpipe_settings>(engine_settings());
}

// Some of these members, among them hostname, account, vardir, acport and restore_destination,
// have no declaration in this table, so their values are not set by the constructor above.
void qksql_config_flags::export_ag_settings(ag_settings& out) const {
  out.primary = primary;
  out.hostname = hostname;
  out.sqlserver = sqlserver;
  out.ntorsqlauth = ntorsqlauth;
  out.sqllogin = sqllogin;
  out.sqlpassword = sqlpassword;
  out.sqltimeoutsecs = sqltimeoutsecs;
  out.ctlcallport = ctlcallport;
  out.acport = acport;
  out.vardir = vardir;
  out.backup_preference = backup_preference;
  out.brtype = brtype;
  out.subworkorder_timeout = subworkorder_timeout;
  out.secondary_replica_timeout = secondary_replica_timeout;
  out.recovery_primary_only = recovery_primary_only;
  // Text made at this moment: a flag set after the export is missing from it, even though the
  // table has it.
  out.parsed_flags = parsed_flags_image();
  out.logtail = logtail;
  out.use_sql_replace_option = use_sql_replace_option;
  out.redirecttofile = redirecttofile;
  out.restore_destination = restore_destination;
  out.account = account;
  out.recoveryoperation = recoveryoperation;
  out.newdbname = newdbname;
  out.sqlstepissuedsecs = sqlstepissuedsecs;
}

// Lists the flags that were given, each with a space in front, so the result is either empty or
// starts with a space: with brtype and max-parallel given it is " --brtype=full --max-parallel=2".
// Values are not quoted here, so one that contains spaces cannot be split off again reliably.
ustring qksql_config_flags::parsed_flags_image() const {
  ustring image;
  for (const baseflag* flag : flags_in_order()) {
    // Goes by whether the flag was set and not by its value: a flag left at a non-empty default is
    // passed over.
    if (!flag || !flag->wasset) continue;
    // The value goes through shown_image because sqlpassword can be among the flags. The text is
    // therefore for showing what was given, not for starting another process with it.
    image += ustring(" --") + flag->name + "=" + shown_image(flag, flag->value_image());
  }
  return image;
}

// Built at the first call, which the language makes happen once even with several threads, and
// never deleted, so engine settings that point to it stay valid until the process ends. Other
// instances can exist, as in the tests, so code that was handed a table should use that one.
qksql_config_flags& qksql_options() {
  static qksql_config_flags* options = new qksql_config_flags;
  return *options;
}
