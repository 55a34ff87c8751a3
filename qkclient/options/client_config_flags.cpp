// The common option table: its flags in declaration order, the debug words, and the small
// operations on its settings.
#include "options/client_config_flags.h"

#include <initializer_list>

#include "base/xflag.h"
#include "diag/output.h"
#include "options/enum_tables.h"
#include "options/flags.h"
#include "platform/hostinfo.h"
#include "text/format.h"

namespace {

// The table that config_flags hands out: the first one constructed while this is null. It is not
// owned here; the table's own destructor clears it.
client_config_flags* g_config = nullptr;

// Registered without registration data: listed in no help section.
constexpr int32_t kNoInfo = -1;

}  // namespace

// Only APPTYPE_QKSQL has a name here; every other type gives the empty text, which callers must be
// ready for.
ustring program_name_of_type(int32_t apptype) { return apptype == APPTYPE_QKSQL ? ustring("qksql") : ustring(); }

// Null before the first table is constructed and after that table is destroyed, so callers must
// test the result.
client_config_flags* config_flags() { return g_config; }

// Builds the whole table. Each flag keeps the address of the variable it sets and writes its
// default there at once, so members are valid as soon as their declaration has run. Because flags
// point into this object, it must not be moved or copied while they are in use. The assignments at
// the end come after all declarations, since a flag constructed later would overwrite them.
client_config_flags::client_config_flags() {
  using namespace client_config_enums;
  using namespace utar_flags_enums;
  mark_flag_common("flagfile");

  // Registers a flag with its environment variable, help registration, placeholder and aliases.
  auto decl = [this](baseflag* f, const char* env, int32_t sections, int32_t tool, const char* placeholder,
                     std::initializer_list<const char*> aliases = {}) {
    // The placeholder is set before registration. An empty one means usage shows the bare name
    // without "=".
    f->placeholder = placeholder;
    // The plain registration takes no section or tool, so the 0 passed beside kNoInfo has no
    // effect. Such a flag can still be set; it is only missing from the help sections.
    if (sections == kNoInfo)
      uflags::add_flag(f, env);
    else
      uflags_ext::add_flag(f, env, sections, tool);
    // An alias is a further name for the same flag object, not a second flag, so --hfsaddr and
    // --server write the same variable and share one default.
    for (const char* a : aliases) add_alias(f, a);
  };

  // A model for the entries below: variable, name, description, help level and default go to the
  // flag; environment variable, section, tool, placeholder and aliases go to decl. Usage shows
  // this one as "--server=IPADDR, --hfsaddr". The empty default matters to read_cid_file, which
  // fills in the server from disk only while it is empty.
  decl(
      new stringflag(&server, "server",
                     "Specify the Velmora server IP address or fully qualified hostname.             (HFSADDR)", 2, ""),
      "HFSADDR", 2, 1, "IPADDR", {"hfsaddr"});
  decl(new stringflag(&catalog_address, "catalog-address", "Catalog server address", 30, ""), "", 1, 1, "NAME");
  // The last three numbers are the default and the bounds: 27000 within 0 to 65535, the range of a
  // TCP port. The value can also come from the environment variable HFSPORT.
  decl(new intflag(&hfsport, "hfsport", "Velmora server port number.         HFSPORT", 13, 27000, 0, 65535), "HFSPORT",
       2, 1, "PORT");
  decl(new intflag(&acport, "acport", "Client agent port number.          ACPORT", 13, 28002, 0, 65535), "ACPORT", 2, 1,
       "PORT", {"listenport"});
  decl(new intflag(&agentlocalport, "agentlocalport", "Client agent local port number.    ALPORT", 13, 0, 0, 65535),
       "ALPORT", 2, 1, "PORT");
  decl(new intflag(&mcsport, "mcsport", "Port number for Management Console Server.                  MCSPORT", 13,
                   28001, 0, 65535),
       "MCSPORT", 2, 1, "PORT");
  decl(new boolflag(&forceaddr, "forceaddr", "Force use of HFSADDR:HFSPORT", 13, false), "", 2, 1, "");
  decl(new boolflag(&version, "version", "Display build version.", 2, false), "", 1, 1, "");
  decl(new stringflag(&encodings, "encodings", "Character encodings.", 13, ""), "", 1, 1, "NAME");
  // No default is passed here; restore_destination gets RESTORE_NONE at the end of the
  // constructor, and reset_restore_destination returns it to the same value.
  decl(new enumflag<restore_options_type>(
           &restore_destination, "restore-destination",
           "Specify the type of restore to perform. Values for TYPE are none, original, single, or multiple."),
       "", 16, 1, "TYPE", {"restore-option"});
  decl(new logflag(&logfile, "logfile", "Specify the full path and file name of the log file.", ""), "", 32, 1, "FILE",
       {"log"});
  decl(new enumflag<logformat_type>(&logtimeformat, "logtimeformat", "Specify date format for logs (default, iso)."),
       "", 32, 1, "FORMAT", {"logfmt"});
  decl(new enumflag<logzone_type>(&logtimezone, "logtimezone",
                                  "Specify the time zone for log timestamps (default, local, gmt/utc)."),
       "", 32, 1, "ZONE", {"logzone"});
  // An alias of one letter is shown with a single dash, so usage lists this one as ", -v", while
  // longer aliases get two dashes.
  decl(new verbflag(&verbose, "verbose",
                    "Enable all status and warning messages.  Set verboseness level by specifying -verbose=N, where N "
                    "is the level of verbosity."),
       "", 32, 1, "", {"v"});
  decl(new verbflag(&informationals, "informationals", "Set informational level."), "", 32, 1, "");
  decl(new outmodflag(&quiet, "quiet", "Suppress informational and warning messages.", 2), "", 32, 1, "");
  decl(new outmodflag(&noinformationals, "noinformationals", "Disable all status messages.", 2), "", 32, 1, "");
  decl(new outmodflag(&nowarnings, "nowarnings", "Disable warning messages.", 2), "", 32, 1, "");
  decl(new outmodflag(&nostdout, "nostdout", "Disable output to standard output (stdout).", 2), "", 32, 1, "");
  decl(new outmodflag(&showtimestamp, "showtimestamp", "Display date/time stamp with standard error (stderr) messages.",
                      13),
       "", 32, 1, "");
  decl(new outmodflag(&debug, "debug", "Turn on debugging messages.", 21), "", 32, 1, "", {"pizza"});
  decl(new intflag(&rotatelogsize, "rotatelogsize", "Rotation size in megabytes of the log file.", 13, 0, 0, 0), "", 32,
       1, "MB");
  // The closing pair 0, 0 cannot be a range like the 0 to 65535 of the ports, since the default of
  // 10 would lie outside it.
  decl(new intflag(&rotatelogcount, "rotatelogcount", "Rotation count of logfile. (0..count-1 logfiles)", 13, 10, 0, 0),
       "", 32, 1, "N");
  decl(new encryptflag(&encrypt, "encrypt", "Encryption type. (proprietary, tcp, ssl, sslverify, tls, tls-sa)",
                       "proprietary"),
       "", 18, 1, "NAME");
  decl(new stringflag(&encrypt_strength, "encrypt-strength",
                      "Encryption strength on TLS connection to datastore nodes. (cleartext, medium, high)", 13,
                      "medium"),
       "", 18, 1, "NAME");
  decl(new boolflag(&nat, "nat", "Specify when ZEL used Network Address Translation (NAT).", 13, false), "", 2, 1, "");
  decl(new pathflag(&bindir, "bindir", "Directory that contains the Velmora binary files.", 13, ""), "", 1, 1, "PATH");
  // One of the switches that are on by default; turning it off takes an explicit false value.
  decl(new boolflag(&syslog, "syslog", "Send log messages to the server.", 13, true), "", 32, 1, "");
  decl(new intflag(&browse_filter_threshold_value, "browse_filter_threshold_value",
                   "Minimum number of entries that activates the browse filter", 2, 10000, 0, 0),
       "", 4, 30, "entries");
  decl(new pathflag(&vardir, "vardir", "Local cache directory.", 13, ""), "", 1, 1, "PATH", {"cachedir"});
  decl(new pathflag(&sysdir, "sysdir", "Directory that contains the Velmora system files.", 13, ""), "", 1, 1, "PATH");
  decl(new stringflag(&format, "format", "Display format (XML).", 12, ""), "", 32, 1, "KIND");
  decl(new boolflag(&ignoreconfig, "ignoreconfig", "Do not read any configuration files while parsing options.", 13,
                    false),
       "", 1, 1, "", {"noconfig"});
  decl(new boolflag(&balance_connections, "balance-connections", "Use active connection load balancing.", 13, true), "",
       2, 1, "");
  // The first of the flags registered with kNoInfo: the option works, but no help section lists
  // it.
  decl(new boolflag(&incpartials, "incpartials", "Include partial backups in accounting system queries.", 13, false),
       "", kNoInfo, 0, "");
  decl(new boolflag(&incexpired, "incexpired", "Include expired backups in accounting system queries.", 13, false), "",
       kNoInfo, 0, "");
  decl(new boolflag(&hunt_connections, "hunt-connections", "Backward-compatibility: Hunt for a server data node.", 13,
                    false),
       "", kNoInfo, 0, "");
  decl(new stringflag(&worktickethash, "worktickethash", "Session ticket hash.", 13, ""), "", 24, 1, "NAME");
  // The alias differs from the name only in using underscores, so both spellings reach the same
  // list.
  decl(new singlelistflag(&ignore_workorder_section, "ignore-workorder-section",
                          "Do not parse the specified workorder section(s).", 13, ""),
       "", 2, 1, "STRING", {"ignore_workorder_section"});
  decl(new boolflag(&send_adhoc_request, "send-adhoc-request",
                    "Send an adhoc request message to the MCS when invoked from the command line.", 13, true),
       "", 24, 1, "");
  decl(new intflag(&adhoc_timeoutsecs, "adhoc-timeoutsecs",
                   "Number of seconds that an adhoc request message, to the managment console, waits for a response "
                   "before the operation times out.",
                   13, 120, 0, 0),
       "", 24, 1, "SECS");
  decl(new stringflag(&ctlinterface, "ctlinterface", "If non-empty use CTL interface specified in plug-in.", 12, ""),
       "", 1, 1, "NAME");
  decl(new intflag(&ctlcallport, "ctlcallport", "Port for plug-in to call back to parent on.", 12, 28002, 0, 65535), "",
       1, 1, "PORT");
  decl(new boolflag(&ctlusessl, "ctlusessl", "Use TLS/SSL for CTL connection.", 13, false), "", 1, 1, "");
  decl(new stringflag(&ctlcallip, "ctlcallip", "IP address for CTL interface call back.", 13, ""), "", 1, 1, "IPADDR");
  decl(new boolflag(&xdrctl, "xdrctl", "Use an XDR format for the CTL connection.", 13, false), "", 1, 1, "");
  decl(new intflag(&max_ctl_connect_attempts, "max-ctl-connect-attempts",
                   "Maximum number of attempts to connect to the parent CTL process.", 20, 1, 0, 0),
       "", kNoInfo, 0, "N");
  // The lower bound of 1 needs an upper bound beside it; 2147483647 is the largest int32_t, so it
  // limits nothing further.
  decl(new intflag(&ctl_reconnect_interval, "ctl-reconnect-interval",
                   "Number of seconds to wait in between attempts to connect via CTL.", 20, 20, 1, 2147483647),
       "", kNoInfo, 0, "seconds");
  decl(new boolflag(&test_redirect, "test-redirect",
                    "Re-direct backup path to restore to different destination location.", 13, false),
       "", kNoInfo, 0, "");
  decl(new enumflag<view_type>(&view, "view", "For listing the contents of a backup."), "", kNoInfo, 0, "NAME");
  decl(new boolflag(&nouserinfo, "nouserinfo", "Suppress getting user ID and group ID mapping.", 22, false), "",
       kNoInfo, 0, "");
  decl(new stringflag(&overrideversion, "overrideversion", "Override build version in XML.", 22, ""), "", kNoInfo, 0,
       "NAME");
  decl(new boolflag(&tryagain, "tryagain", "Wait and try again later.", 2, true), "", kNoInfo, 0, "");
  decl(new intflag(&conntimeout, "conntimeout", "Socket connect timeout.", 23, 5, 0, 0), "", kNoInfo, 0, "SECONDS");
  decl(new boolflag(&nagle, "nagle", "Enable/disable TCP socket nagling.", 23, true), "", kNoInfo, 0, "");
  decl(new intflag(&sockbufsize, "sockbufsize", "Client TCP socket buffer size.", 23, 0, 0, 0), "", kNoInfo, 0, "N");
  decl(new intflag(&servbufsize, "servbufsize", "Server TCP socket buffer size.", 23, 0, 0, 0), "", kNoInfo, 0, "N");
  // The name contains capitals, so the alias adds the all-lower-case spelling.
  decl(new intflag(&physicalRAM, "physicalRAM", "Size of physical RAM.", 23, 0, 0, 0), "", kNoInfo, 0, "MB",
       {"physicalram"});
  decl(new intflag(&threadstacksize, "threadstacksize", "Default thread stack size (KB).", 23, 0, 0, 0), "", kNoInfo, 0,
       "KB");
  decl(new boolflag(&singleconn, "singleconn", "Make a single connection.", 23, false), "", kNoInfo, 0, "");
  decl(new boolflag(&parallel, "parallel", "Backup multiple directories in parallel.", 13, false), "", 24, 1, "");
  decl(new paralleltypeflag(&parallel_type, "parallel-type",
                            "Backup multiple directories in parallel by type grouping. (by-target, by-volume)"),
       "", 24, 1, "TYPE");
  decl(new stringflag(&hostname, "hostname", "Name of the client machine. (Deprecated)", 11, ""), "", kNoInfo, 0,
       "NAME");
  // The default is "0", not the empty text, so code that wants to know whether a real id has been
  // loaded cannot test for empty. read_cid_file replaces it with the id from disk.
  decl(new stringflag(&clientid, "clientid", "Client ID.", 13, "0"), "", kNoInfo, 0, "N", {"cid"});
  decl(new stringflag(&workorderid, "workorderid", "Work order ID. (Deprecated)", 11, ""), "", kNoInfo, 0, "N",
       {"wid"});
  // No default is passed; sessionid is set to 0 at the end of the constructor, the same value
  // read_ticket uses for a ticket without a usable id.
  decl(new longlongflag(&sessionid, "sessionid", "Session ID. (Deprecated)", 11), "", kNoInfo, 0, "N", {"sid"});
  decl(new listflag(&pluginflag, "pluginflag", "Not used in qktar.", false, 11, ""), "", kNoInfo, 0, "FLAG=VALUE");
  decl(new boolflag(&velmoraonly, "velmoraonly", "Velmora field engineering mode.", 30, false), "", 1, 1, "");
  decl(new stringflag(&localeoverride, "localeoverride", "Use to override the LANG setting.", 30, ""), "", 1, 2,
       "NAME");
  decl(new boolflag(&kln, "kln", "Kelderon is enabled.", 13, false), "", 8, 1, "");
  decl(new intflag(&kln_index, "kln-index", "Index of klnconfig element in kln_info atomic in persistent store.", 13, 0,
                   0, 254),
       "", 8, 1, "N");
  // The range 1 to 128 is separate from the recommended maximum: check_max_streams later warns
  // about a value that is allowed here but above the recommendation.
  decl(new intflag(&max_streams, "max-streams", "Maximum number of concurrent streams or channels.", 13, 1, 1, 128), "",
       24, 1, "N", {"parallel-pool"});
  decl(new intflag(&kln_max_files, "kln-max-files",
                   "Maximum number of files supported in a single backup to a Kelderon system.", 13, 1000, 0, 0),
       "", 8, 1, "N");
  decl(new boolflag(&fipsenable, "fipsenable", "Enable/disable FIPS mode", 13, true), "", 1, 1, "");
  decl(new stringflag(&media_in, "media-in", "Read data from the media specified by this XML stream description.", 2,
                      ""),
       "", kNoInfo, 0, "NAME");
  decl(new stringflag(&media_out, "media-out", "Write data to the media specified by this XML stream description.", 2,
                      ""),
       "", kNoInfo, 0, "NAME");
  decl(new enumflag<replicate_dst_option>(&destination_data, "destination-data",
                                          "Replication data destination storage space. (same, kln, ads)."),
       "", kNoInfo, 0, "NAME");
  decl(new stringflag(&operation, "operation",
                      "Specify the operation to perform. Values for TYPE are browse, backup, or restore.", 2, ""),
       "CLIOPERATION", 1, 1, "TYPE", {"op"});

  // The debug words keep the values they had: each flag's default is its word's current value.
  for (int i = 0; i < XFLAG_WORDS; ++i) {
    // Points into xflag itself rather than at a member of this object, so setting --x05 changes
    // xflag[5] for all code that reads it. The cast is there because debugflag writes through an
    // int32_t pointer.
    auto* word = reinterpret_cast<int32_t*>(&xflag[i]);
    // The constructor writes its default into the variable, so passing 0 would wipe a word that
    // was set earlier; passing *word writes back what is there. Names have at least two digits:
    // word 0 is "x00", word 7 "x07", word 12 "x12".
    auto* f = new debugflag(word, format_string("x%02d", i), "Internal Debug flag.", *word);
    f->placeholder = "N";
    uflags::add_flag(f, "");
  }

  restore_destination = RESTORE_NONE;
  worktickethash = ustring();
  sessionid = 0;
  // A flag is listed in help only while this level is at least its own. At 9, --server (level 2)
  // is shown, while --hfsport (level 13) and --catalog-address (level 30) stay out until the level
  // is raised.
  helplevel = 9;
  velmoraonly = false;
  // A second table constructed while the first exists does not take its place; config_flags goes
  // on returning the first.
  if (!g_config) g_config = this;
}

client_config_flags::~client_config_flags() {
  // The comparison lets a secondary table go away without clearing the pointer to the first. When
  // the first goes, a surviving second is not promoted; only a table constructed afterwards fills
  // the empty place.
  if (g_config == this) g_config = nullptr;
}

// Writes the variable directly, not through its flag, so the flag's wasset mark still tells
// whether the option was given.
void client_config_flags::reset_restore_destination() { restore_destination = client_config_enums::RESTORE_NONE; }

// Only warns: max_streams keeps the requested value. A value equal to the recommendation passes
// silently.
void client_config_flags::check_max_streams() {
  if (max_streams > recommended_max_streams)
    output::msg(output::MSG_WARNING,
                "<0000> You requested %d concurrent streams. The recommended maximum number of concurrent streams is "
                "%d.",
                max_streams, recommended_max_streams);
}

// Turns a setting into a count. Zero or more is a direct count; a negative setting is a divisor of
// total, so -4 with a total of 16 gives 4. The cap limits only the divided result, while the
// minimum applies to both forms.
int32_t client_config_flags::resolve_count(int32_t setting, int32_t total, int32_t minimum, int32_t cap) {
  // 64 bits because the lowest int32_t has no positive counterpart in 32 bits, so negating it
  // there would overflow.
  int64_t n = setting;
  if (setting < 0) {
    // Division drops the remainder: total 10 with setting -4 gives 2, and total 3 with -4 gives 0,
    // which the minimum then raises. The divisor is at least 1 here, so it cannot be zero.
    n = static_cast<int64_t>(total) / -static_cast<int64_t>(setting);
    // A cap of 0 or less means no cap. With total 64, setting -2 and cap 8, the 32 from the
    // division becomes 8.
    if (cap > 0 && n > cap) n = cap;
  }
  // Applied last, so the minimum wins over a smaller cap: minimum 4 with cap 2 gives 4. It also
  // raises a setting of 0.
  if (n < minimum) n = minimum;
  return static_cast<int32_t>(n);
}
