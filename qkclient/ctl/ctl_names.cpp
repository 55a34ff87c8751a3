/*
 * Turns the numbers of message types and attributes into their names and back. Number to name is
 * an index into a constant array, with a range check. Name to number goes through a hash map over
 * the same array, one map for types and one for attributes, built on the first lookup. The
 * position in the array is the number, so the arrays must keep the order of the enums in the
 * header.
 */
#include "ctl/ctl_names.h"

#include <string_view>
#include <unordered_map>

namespace {

// Message types, by number. The names are sent exactly as written here.
constexpr const char* kTypes[] = {
    "none", "error", "greeting", "browse_contents", "list_snapup_contents", "sessionprogress",
    "status_wrapup_summary", "status_get", "cancel", "pause", "resume", "snapup", "restore", "validate",
    "perform_command_loop", "workorder_received", "agent_status", "mcs_status", "hfs_status", "activation",
    "adhoc_request", "plugin_list", "plugin", "plugin-description", "workorder_list", "workorder_status",
    "connect_notify", "recv_timeout_notify", "send_timeout_notify", "disconnect_notify", "subprocess_exit_notify",
    "shutdown_connection", "ctl_man_exit", "ctl_assist_exit", "start_progress_qktar", "stop_progress_qktar",
    "list_snapups", "query_cache", "progress_request", "progress_response", "vaxo_version_status",
    "vaxo_workorder_exchange", "vaxo_notify", "vaxo_signoff", "remote_forward", "update_fc_status",
    "ctl_remote_exit", "get_settings", "change_settings", "backint_start", "backint_end", "send_max_changed_date",
    "federate_clients", "cid_query", "secondary_session_ticket", "ctl_event", "ctl_request",
    "tvp_start_backup_session", "tvp_start_recover_session", "tvp_end_session", "tvp_abort_session",
    "tvp_update_session_progress", "tvp_set_log_options", "tvp_log_message", "end_of_mtype_enum",
};

// Attribute names, by number.
constexpr const char* kAttrs[] = {
    "none", "error", "cid", "pid", "pidnum", "wid", "mid", "work", "path", "status", "description", "version",
    "processid", "ack", "errno_attr", "errdesc", "ip", "warning_count", "error_count", "fatal_count", "last_connect",
    "connect_retries", "total_connect_retries", "allowadhocfileselection", "allowuserinitiatedsnapups", "count",
    "maxelems", "key", "cumlative_duration", "timestamp", "sessionid", "paused", "priority", "time", "ticket",
    "numbytes", "newbytes", "startUTC", "finishUTC", "errorcode", "exitcode", "errormessage", "errorrealm",
    "targetwid", "conn_key", "bytes", "estimatedbytes", "filename", "server_name", "id", "pluginname",
    "pid-ordinal", "exe", "interface", "desc", "sccrestore", "sccvalidate", "incomplete", "errno", "filesize",
    "msgver", "browsetimeout", "requestfrom", "targetCid", "phaseName", "type", "vcCid", "targetUUID", "port",
    "msgverres", "popup", "confirm", "inprogress", "checkbacksecs", "cancel", "ticketid", "initiator_agent_ip",
    "remote_agent_ip", "remote_agent_port", "client_id", "client_name", "remote_agent_cid", "backuponbattery",
    "backuponwireless", "notifycode", "notifystrarg", "max_changed_date", "max_message_size", "msgver2",
    "browseclientlogssubdir", "ignoresize", "supportbundle", "customaction", "env-locale-cs", "uninit",
    "orig_zel_name", "catalogdirectives", "requestwid", "push_update_pre_restart", "inherit_dataset", "vorsasid",
    "backuptime", "original_backuptime", "filter_label", "ctlport", "mcs_version", "use-filters",
    "supports-filters", "last_ctl_man_key", "originapp", "trigger", "reason", "server_hostname", "client_hostname",
    "backup_type", "backup_level", "policy_backup", "policy_name", "media_pool", "attributes", "jobid",
    "browse_time", "retention_time", "saveset_name", "params", "param", "saveset_id", "device_type",
    "device_hostname", "device_path", "device_block_size", "device_fd", "bytes_done", "files_done", "recover_type",
    "cloneid", "saveset_time", "saveset_client", "saveset_size", "saveset_nclones", "total_bytes", "total_files",
    "log_level", "send_to_server", "log_message", "keepalive", "end_of_attr_enum",
};

// The end marker is itself an entry, hence the plus one: 64 + 1 = 65. This stops the build when a
// name is missing or extra, but two names in the wrong order still pass.
static_assert(std::size(kTypes) == ctl_mtype::end_of_mtype_enum + 1, "65 message types");
static_assert(std::size(kAttrs) == ctl_attr::end_of_attr_enum + 1, "147 attribute names");

// Names compare as the system's strings do: without regard to letter case (the names are ASCII).
// A name looked up is hashed and compared as it stands, without a folded copy.
constexpr unsigned char folded(char c) {
  // char may be signed, and a byte above 127 would then be negative and spread its sign bits
  // through the hash. Such bytes are passed on unchanged; only A to Z move, so 'G' (71) becomes
  // 'g' (103).
  const auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

// Mixes in the folded bytes, so "GREETING" and "greeting" get the same hash. The map needs this:
// names that nocase_equal calls equal must hash alike, so both have to use the same folding. The
// multiplication wraps around, which is well defined for unsigned numbers.
struct nocase_hash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const noexcept {
    size_t h = 14695981039346656037u;
    for (char c : name) h = (h ^ folded(c)) * 1099511628211u;
    return h;
  }
};

struct nocase_equal {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    // Checking the length first keeps the loop inside both names and rules out a match on a mere
    // beginning, such as "greetin".
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (folded(a[i]) != folded(b[i])) return false;
    return true;
  }
};

// The keys are views of the string literals in the arrays, which live as long as the program, so
// nothing is copied. An array of temporary strings would leave the views dangling.
class name_map {
 public:
  template <size_t N>
  explicit name_map(const char* const (&names)[N]) {
    map_.reserve(N);
    // emplace keeps the first entry when a name is already there, so a name listed twice, even in
    // other letter case, would always give the lower number.
    for (size_t i = 0; i < N; ++i) map_.emplace(names[i], static_cast<int32_t>(i));
  }
  int32_t find(const char* name) const {
    // A string_view must not be made from a null pointer, so null is answered like an unknown
    // name.
    if (!name) return -1;
    auto it = map_.find(std::string_view(name));
    return it == map_.end() ? -1 : it->second;
  }

 private:
  std::unordered_map<std::string_view, int32_t, nocase_hash, nocase_equal> map_;
};

}  // namespace

namespace ctl_names {

const char* type_name(int32_t number) {
  // The number is signed and may come from outside the enum, so both ends are checked: -1 and 65
  // give null.
  return number >= 0 && number < static_cast<int32_t>(std::size(kTypes)) ? kTypes[number] : nullptr;
}

const char* attr_name(int32_t number) {
  return number >= 0 && number < static_cast<int32_t>(std::size(kAttrs)) ? kAttrs[number] : nullptr;
}

int32_t type_number(const char* name) {
  // A local static is initialised once, even when several threads make the first call together.
  // After that the map is only read, so lookups need no lock.
  static const name_map map(kTypes);
  return map.find(name);
}

int32_t attr_number(const char* name) {
  // Types and attributes need separate maps because they share names with different numbers:
  // "cancel" is type 8 but attribute 74.
  static const name_map map(kAttrs);
  return map.find(name);
}

}  // namespace ctl_names
