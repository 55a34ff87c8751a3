// client_config_flags: the option table every client program shares: the server and agent
// connection, the user log, the local folders, the control channel back to the agent, socket
// tuning, parallelism, a few identifiers of the work order, and the 32 debug words x00..x31. It is
// one layer of the process's one option object: the program's own tables derive from it, and the
// most derived one is built once at start-up. Every setting is a member read by its users
// directly; the rest of the system names a setting by its flag name.
//
// Start-up option loading (the folders, the flag files, the log set-up) is in
// options/option_loading.h; the client-id and session-ticket files in options/cid_ticket.h.
//
// Thread safety: built and filled on the start-up thread; work-order flags are applied by the one
// thread that reads the work order; other threads only read the members once the run has started.
#pragma once

#include <cstdint>

#include "base/assoc.h"
#include "options/uflags_ext.h"
#include "text/stringlist.h"
#include "text/ustring.h"

// The application type of this program; it names the program's flag file and default log.
constexpr int32_t APPTYPE_QKSQL = 11;
// The program name of an application type ("qksql" for 11, empty for anything else).
ustring program_name_of_type(int32_t apptype);

class client_config_flags : public uflags_ext {
 public:
  client_config_flags();
  ~client_config_flags() override;

  // restore-destination back to "none".
  void reset_restore_destination();
  // Warns when more concurrent streams are asked for than recommended.
  void check_max_streams();
  // A setting >= 0 as it is (at least minimum); a negative setting -n takes total/n, lowered to
  // cap when cap > 0, then raised to minimum. Computed in 64 bits, so no setting overflows.
  static int32_t resolve_count(int32_t setting, int32_t total, int32_t minimum, int32_t cap);
  // Reads the program's own flag file from vardir again (the start of a work order's expansion);
  // true without reading when ignoreconfig is set or vardir is empty.
  bool read_program_cmdfile();
  // The session ticket from ticket text, "@" and Base64 text, or a ticket file; checks its form and
  // yields the session id (options/cid_ticket.cpp).
  bool read_ticket(const ustring& source, ustring& ticket, ustring& hash, uint64_t& session_id, bool keep_session_id);
  // Writes a session-ticket file (the ticket line, then the hash), private to this user.
  bool write_ticket(const ustring& path, const ustring& ticket, const ustring& hash);

  // ---- Members without a flag.
  int32_t apptype = 0;
  int32_t recommended_max_streams = 10;
  // The default attributes of a work order's first list section.
  assoc default_attributes;

  // ---- One member per flag, in declaration order.
  ustring server;
  ustring catalog_address;
  int32_t hfsport = 0;
  int32_t acport = 0;
  int32_t agentlocalport = 0;
  int32_t mcsport = 0;
  bool forceaddr = false;
  bool version = false;
  ustring encodings;
  int32_t restore_destination = 0;
  ustring logfile;
  int32_t logtimeformat = 0;
  int32_t logtimezone = 0;
  int32_t verbose = 0;
  int32_t informationals = 0;
  bool quiet = false;
  bool noinformationals = false;
  bool nowarnings = false;
  bool nostdout = false;
  bool showtimestamp = false;
  bool debug = false;
  int32_t rotatelogsize = 0;
  int32_t rotatelogcount = 0;
  ustring encrypt;
  ustring encrypt_strength;
  bool nat = false;
  ustring bindir;
  bool syslog = false;
  int32_t browse_filter_threshold_value = 0;
  ustring vardir;
  ustring sysdir;
  ustring format;
  bool ignoreconfig = false;
  bool balance_connections = false;
  bool incpartials = false;
  bool incexpired = false;
  bool hunt_connections = false;
  ustring worktickethash;
  stringlist ignore_workorder_section;
  bool send_adhoc_request = false;
  int32_t adhoc_timeoutsecs = 0;
  nonreplacable_ustring ctlinterface;
  int32_t ctlcallport = 0;
  bool ctlusessl = false;
  ustring ctlcallip;
  bool xdrctl = false;
  int32_t max_ctl_connect_attempts = 0;
  int32_t ctl_reconnect_interval = 0;
  bool test_redirect = false;
  int32_t view = 0;
  bool nouserinfo = false;
  ustring overrideversion;
  bool tryagain = false;
  int32_t conntimeout = 0;
  bool nagle = true;  // the TCP layer's no-delay switch reads it
  int32_t sockbufsize = 0;
  int32_t servbufsize = 0;
  int32_t threadstacksize = 0;
  bool singleconn = false;
  bool parallel = false;
  int32_t parallel_type = 0;
  ustring hostname;
  ustring clientid;
  ustring workorderid;
  uint64_t sessionid = 0;
  stringlist pluginflag;
  ustring localeoverride;
  bool kln = false;
  int32_t kln_index = 0;
  int32_t max_streams = 0;
  int32_t kln_max_files = 0;
  bool fipsenable = false;
  ustring media_in;
  ustring media_out;
  int32_t destination_data = 0;
  ustring operation;
};

// The process's option table; null until one is built.
client_config_flags* config_flags();
