/*
 * Holds one connection to an instance and answers questions about its databases, files and
 * availability groups. connect turns the server text into an instance, tests service state,
 * version, login and single-user mode in that order, and only then opens a session and fills the
 * members. The query methods go through inst(), which throws while unconnected, and read the
 * stored state afresh on each call. The free functions at the end build their own estate and need
 * no session.
 */
#include "session.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "ag.h"
#include "database.h"
#include "faults.h"
#include "journal.h"
#include "lsn.h"
#include "sessions.h"
#include "sim_error.h"
#include "simtime.h"

namespace sim {
namespace {

// Writes the high half of each byte first, so 0xAF becomes "af" and the result has 64 characters.
// The digits are lower case, and connect compares them exactly with the stored digest.
std::string sha256_hex(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool is_this_host_alias(std::string_view h) {
  return h == "." || iequals(h, "(local)") || iequals(h, "localhost") || h == "127.0.0.1";
}

// A loose test, digits and dots only. It keeps an IP address from being cut at its first dot like
// a full domain name.
bool is_ip(std::string_view h) { return !h.empty() && h.find_first_not_of("0123456789.") == std::string_view::npos; }

bool known_host(const estate& e, std::string_view h) {
  for (const auto& host : e.conf().hosts) {
    if (iequals(host.name, h)) return true;
  }
  return false;
}

}  // namespace

// Peels the text from the outside in: "tcp:SQLDEMO.corp\INV,1433" loses its prefix, then yields
// port "1433", instance "INV" and host "SQLDEMO.corp", which is shortened to "SQLDEMO".
instance resolve_connect_server(const estate& e, const std::string& server_text) {
  std::string s = server_text;
  if (s.size() > 4 && iequals(s.substr(0, 4), "tcp:")) s = s.substr(4);
  std::string port;
  if (size_t comma = s.find(','); comma != std::string::npos) {
    port = s.substr(comma + 1);
    s = s.substr(0, comma);
  }
  std::string host = s, inst;
  if (size_t cut = s.find('\\'); cut != std::string::npos) {
    host = s.substr(0, cut);
    inst = s.substr(cut + 1);
  }
  // Must come before the cut at the first dot, which would turn "." into an empty host name.
  if (is_this_host_alias(host)) host = e.this_host();
  if (!is_ip(host) && host.find('.') != std::string::npos) host = host.substr(0, host.find('.'));
  if (!known_host(e, host)) {
    // An availability-group listener leads to the group's current primary.
    for (const auto& ag : read_ags(e)) {
      // A listener stands for a whole group, so a text that also names an instance does not match
      // one.
      if (!inst.empty() || !iequals(ag.listener, host)) continue;
      const ag_replica* p = ag.primary();
      // A group without a primary, or a port other than the listener's, ends the search and falls
      // to error 53.
      if (!p || (!port.empty() && port != std::to_string(ag.port))) break;
      return e.resolve_server(p->server);
    }
    fail_with("53", {server_text});
  }
  // The default instance is reached by the host name alone; spelling out its name is refused,
  // although the lookup below uses that name internally.
  if (iequals(inst, "MSSQLSERVER")) fail_with("26", {server_text});
  try {
    instance i = e.get_instance(host, inst.empty() ? "MSSQLSERVER" : inst);
    // A given port is checked even when the text also names an instance, so both must agree.
    if (!port.empty() && port != std::to_string(i.conf().port)) fail_with("53", {server_text});
    return i;
  } catch (const sim_error&) {
    fail_with(inst.empty() ? "53" : "26", {server_text});
  }
}

smo_session::smo_session(int generation) : generation_(generation) {}

// An exception leaving a destructor would end the process, so a failed disconnect is swallowed
// here.
smo_session::~smo_session() {
  try {
    disconnect();
  } catch (const std::exception&) {
  }
}

const instance& smo_session::inst() const {
  if (!inst_) throw sim_error("the session is not connected");
  return *inst_;
}

std::string smo_session::server_name() const { return inst_ ? inst_->server_name() : std::string(); }

void smo_session::connect(const std::string& server, const std::string& login, const std::string& password,
                          int timeout_secs, const std::string& app) {
  // Done first, so a connect that fails later leaves the session unconnected rather than on its
  // former instance.
  disconnect();
  auto e = std::make_unique<estate>(estate::root_from_env());
  if (auto f = faults::check(e->root(), "connect", {{"server", server}, {"login", login}})) {
    if (f->action == "delay") {
      int64_t ms = f->number("ms", 0);
      // With a timeout of 5 seconds and a delay of 8000 ms, 8000 > 5000, so the call waits 5
      // seconds and fails with -2. A timeout of 0 sets no limit. The 64-bit product keeps large
      // timeouts from overflowing.
      if (timeout_secs > 0 && ms > int64_t{timeout_secs} * 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(int64_t{timeout_secs} * 1000));
        fail_with("-2");
      }
      // A delay that fits the timeout only slows the connect, which then goes on as usual.
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else {
      faults::fail_injected(*f, 53);
    }
  }
  instance i = resolve_connect_server(*e, server);
  instance_conf c = i.conf();
  // A stopped engine gives the same codes as a server that cannot be found: 53 for a default
  // instance, 26 for a named one.
  if (c.service_state != "running") fail_with(i.is_default() ? "53" : "26", {server});
  if (c.major() > generation_) fail_with("59010", {std::to_string(c.major())});
  std::string who = login;
  if (login.empty()) {
    who = i.host() + "\\Administrator";  // Windows authentication as the estate's administrator
  } else {
    bool ok = false;
    if (c.auth == "mixed") {
      for (const auto& l : c.logins) {
        // Login names compare with case, and the salt goes before the password in the hashed text.
        // Unless the instance's auth is "mixed", this loop is skipped and a login given by name
        // fails with 18456.
        ok |= l.kind == "sql" && l.name == login && l.sha256 == sha256_hex(l.salt + password);
      }
    }
    if (!ok) fail_with("18456", {login});
  }
  bool busy = c.single_user && !sessions_live(i).empty();
  // A fault rule can report the instance as busy even when it is not in single-user mode; other
  // actions have no effect at this point.
  if (auto f = faults::check(e->root(), "session", {{"server", server}})) busy |= f->action == "single_user_busy";
  if (busy) fail_with("18461", {who});
  session_id_ = session_open(i, who, app);
  login_ = who;
  estate_ = std::move(e);
  // Built from estate_ and not copied from i, as the instance refers to its estate by pointer.
  // inst_ is also what marks the session as connected, so it is set after the session id and
  // login.
  inst_ = std::make_unique<instance>(estate_.get(), i.host(), i.name());
  journal_append(estate_->root(), "connect", inst_->server_name() + " login=" + who + " app=" + app);
}

// Does nothing when unconnected, so connect and the destructor can call it freely. The session is
// closed before inst_ is reset because closing needs the instance.
void smo_session::disconnect() {
  if (!inst_) return;
  session_close(*inst_, session_id_);
  journal_append(estate_->root(), "disconnect", inst_->server_name());
  inst_.reset();
  session_id_.clear();
}

// atoi stops at each dot: "12.0.2000.8" gives 12, 0 and 2000, and the fourth part is ignored.
// Parts the text lacks stay 0.
void smo_session::version(int* major, int* minor, int* build) const {
  std::string v = inst().conf().version;
  int parts[3] = {0, 0, 0};
  size_t at = 0;
  for (int k = 0; k < 3 && at <= v.size(); ++k) {
    parts[k] = std::atoi(v.c_str() + at);
    size_t dot = v.find('.', at);
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  *major = parts[0];
  *minor = parts[1];
  *build = parts[2];
}

namespace {

// The casts matter: tolower is undefined for negative values, which bytes above 127 can be where
// char is signed.
bool name_less(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// Pages are 8192 bytes, so 128 pages make 1 MB.
double file_mb(const file_row& f) { return f.size_pages * 8192.0 / (1024.0 * 1024.0); }

}  // namespace

std::vector<std::string> smo_session::databases(bool incl_system, bool incl_user, const std::string& ag,
                                                bool incl_ag_dbs, bool incl_snapshots, bool sql2012) const {
  auto cat = inst().read_catalog();
  std::vector<std::string> out;
  for (const auto& d : cat->databases) {
    // A nonzero source id marks a snapshot. One that is let through here must still pass the
    // system or user filter below.
    if (d.source_database_id && !incl_snapshots) continue;
    if (d.is_system ? !incl_system : !incl_user) continue;
    // Naming a group decides membership alone; incl_ag_dbs and sql2012 count only when no group is
    // named.
    if (!ag.empty() && !iequals(d.ag_name, ag)) continue;
    if (ag.empty() && sql2012 && !incl_ag_dbs && !d.ag_name.empty()) continue;
    out.push_back(d.name);
  }
  std::sort(out.begin(), out.end(), name_less);
  return out;
}

std::vector<db_info> smo_session::databases_info(bool incl_system, const std::string& db, bool incl_ag_dbs,
                                                 bool sql2012) const {
  auto cat = inst().read_catalog();
  const bool cs = inst().conf().case_sensitive();
  std::vector<db_info> out;
  for (const auto& d : cat->databases) {
    // A named database skips the filters in the other branch, so a system database is returned
    // even when incl_system is false.
    if (!db.empty()) {
      if (cs ? d.name != db : !iequals(d.name, db)) continue;
    } else {
      if (d.is_system && !incl_system) continue;
      if (sql2012 && !incl_ag_dbs && !d.ag_name.empty()) continue;
    }
    db_info i;
    i.name = d.name;
    i.owner = d.owner;
    i.create_date = ticks_text(d.create_date);
    i.is_system = d.is_system;
    // Adds up the files of every type, log files included, at their allocated size; database_size
    // counts used pages instead.
    for (const auto& f : cat->files_of(d.database_id)) i.size_mb += file_mb(f);
    out.push_back(std::move(i));
  }
  std::sort(out.begin(), out.end(), [](const db_info& a, const db_info& b) { return name_less(a.name, b.name); });
  return out;
}

bool smo_session::database_size(const std::string& name, double* data, double* log, bool in_bytes) const {
  auto cat = inst().read_catalog();
  const database_row* d = cat->find(name, inst().conf().case_sensitive());
  if (!d) return false;
  // The figures come from the database's state.conf, not from the catalog's file sizes. An unknown
  // name returns before this with both outputs untouched.
  db_state st = db_state::from_doc(tsv_doc::load(inst().db_dir(d->database_id) + "/state.conf"));
  uint64_t pages = 0;
  for (const auto& [id, used] : st.used) pages += used;
  double data_bytes = static_cast<double>(pages) * 8192.0;
  // The active log runs from the offset of active_lsn, worked out relative to start_vlf, to the
  // offset where the next record goes.
  double log_bytes = static_cast<double>(st.next_offset - offset_of(st.start_vlf, st.active_lsn));
  const double unit = in_bytes ? 1.0 : 1024.0 * 1024.0;
  *data = data_bytes / unit;
  *log = log_bytes / unit;
  return true;
}

std::vector<replica_info> smo_session::replicas(const std::string& ag_name, std::vector<std::string>* listeners) const {
  std::vector<replica_info> out;
  auto ag = find_ag(inst().owner(), ag_name);
  if (!ag) return out;
  // Appends without clearing, so names already in the caller's list stay. An unknown group returns
  // earlier, leaving the list as it was.
  if (!ag->listener.empty()) listeners->push_back(ag->listener);
  for (const auto& r : ag->replicas) {
    replica_info i;
    i.name = r.server;
    i.role = r.role;
    i.automated_backup_preference = ag->automated_backup_preference;
    i.availability_mode = r.availability_mode;
    i.backup_priority = r.backup_priority;
    i.connection_state = r.connection_state;
    i.operational_state = r.operational_state;
    i.secondary_connection_mode = r.secondary_connection_mode;
    i.primary_connection_mode = r.primary_connection_mode;
    // Without an address the host is the part before the backslash: "SQLNODE1\INV" gives
    // "SQLNODE1". With no backslash, find returns npos and substr keeps the whole name.
    i.host_name = r.address.empty() ? r.server.substr(0, r.server.find('\\')) : r.address;
    out.push_back(std::move(i));
  }
  return out;
}

std::optional<std::vector<file_name_pair>> smo_session::log_names(const std::string& name) const {
  auto cat = inst().read_catalog();
  const database_row* d = cat->find(name, inst().conf().case_sensitive());
  // nullopt means the database is unknown; a known one without log files gives an empty list.
  if (!d) return std::nullopt;
  std::vector<file_name_pair> out;
  auto files = cat->files_of(d->database_id);
  std::sort(files.begin(), files.end(), [](const file_row& a, const file_row& b) { return a.file_id < b.file_id; });
  for (const auto& f : files) {
    if (f.type == "LOG") out.push_back({f.logical_name, f.physical_name});
  }
  return out;
}

std::optional<std::vector<filegroup_names>> smo_session::data_names(const std::string& name) const {
  auto cat = inst().read_catalog();
  const database_row* d = cat->find(name, inst().conf().case_sensitive());
  if (!d) return std::nullopt;
  auto files = cat->files_of(d->database_id);
  // Sorting by data space first puts the files of a filegroup side by side, which the grouping
  // loop below relies on; file_id orders them within it.
  std::sort(files.begin(), files.end(), [](const file_row& a, const file_row& b) {
    return a.data_space_id != b.data_space_id ? a.data_space_id < b.data_space_id : a.file_id < b.file_id;
  });
  std::vector<filegroup_names> out;
  for (const auto& f : files) {
    if (f.type == "LOG") continue;
    // Compares with the last group only. Files in data spaces 1, 2, 1 arrive as 1, 1, 2 and make
    // two groups; unsorted they would make three.
    if (out.empty() || out.back().name != f.filegroup) {
      out.push_back({f.filegroup, f.type == "FILESTREAM", {}});
    }
    out.back().files.push_back({f.logical_name, f.physical_name});
  }
  return out;
}

// ---- machine-level operations ----

std::vector<std::string> machine_instances(const std::string& machine, bool cluster, int arch) {
  // The architecture is only checked for range; it does not change the list.
  if (arch < 0 || arch > 3) throw sim_error("provider architecture " + std::to_string(arch) + " is not 0 to 3");
  estate e(estate::root_from_env());
  std::string host = is_this_host_alias(machine) ? e.this_host() : machine.substr(0, machine.find('.'));
  if (!known_host(e, host)) {
    std::string hosts;
    for (const auto& h : e.conf().hosts) hosts += (hosts.empty() ? "" : ", ") + h.name;
    throw sim_error("machine '" + machine + "' is not known to the network (the estate's hosts: " + hosts + ")");
  }
  std::vector<std::string> out;
  for (const auto& i : e.instances(host)) out.push_back(i.server_name());
  if (cluster && !e.host(host).cluster.empty()) {
    std::string text;
    // A missing cluster file, or one without an "fci" table, adds no names and is not an error.
    if (read_file_if_exists(e.root() + "/clusters/" + e.host(host).cluster + ".conf", &text)) {
      tsv_doc doc = tsv_doc::parse(text, "clusters/" + e.host(host).cluster + ".conf");
      if (const tsv_table* fci = doc.find("fci")) {
        for (size_t i = 0; i < fci->rows.size(); ++i) out.push_back(fci->at(i, "server"));
      }
    }
  }
  return out;
}

std::optional<std::string> detect_listener(const std::string& ag_name) {
  estate e(estate::root_from_env());
  auto ag = find_ag(e, ag_name);
  if (!ag || ag->listener.empty()) return std::nullopt;
  // resolve_connect_server accepts this form: it splits at the comma and compares the port with
  // the group's own.
  return ag->listener + "," + std::to_string(ag->port);
}

}  // namespace sim
