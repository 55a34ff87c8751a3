/*
 * Loads estate.conf into memory once and answers from it which hosts, drives and instances exist,
 * turning names and Windows-form paths into folders below the estate's root. Names typed by a user
 * are matched without regard to case and replaced by the spelling on record, so the paths built
 * from them fit a case-sensitive file system. Instance objects keep a pointer to their estate,
 * which must outlive them, and reread their own files on each call. Catalog changes go read,
 * change, write under the instance's file lock, while readers share parsed catalogs through one
 * mutex-guarded cache per process. Bad input ends in a sim_error that names the file or the name
 * at fault.
 */
#include "estate.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "sim_error.h"
#include "simtime.h"

namespace sim {

// Compares byte by byte through toupper, so names of different length never match. The cast to
// unsigned char is needed because toupper is undefined for negative values, which bytes above 127
// have where char is signed.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Control bytes and the characters listed become '_', one for one. Different names can give the
// same result: "a/b" and "a:b" both become "a_b". An empty name, "." and ".." get a leading '_',
// since none of them can name a file.
std::string safe_file_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool bad = static_cast<unsigned char>(c) < 32 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos;
    out += bad ? '_' : c;
  }
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

// ---- estate.conf ----

tsv_doc estate_conf_doc(const estate_conf& c) {
  tsv_doc doc;
  doc.table("estate", {"version", "default_host", "clock_start", "clock_step"})
      .rows.push_back({std::to_string(c.version), c.default_host, ticks_text(c.clock_start),
                       std::to_string(c.clock_step / kTicksPerSecond)});
  // These references are filled side by side in the loop below, so they must stay valid while
  // further tables are added to doc.
  auto& hosts = doc.table("host", {"name", "cluster"});
  auto& drives = doc.table("drive", {"host", "letter", "folder"});
  auto& smo = doc.table("smo", {"host", "view", "generation"});
  for (const auto& h : c.hosts) {
    hosts.rows.push_back({h.name, h.cluster});
    for (const auto& [letter, folder] : h.drives) drives.rows.push_back({h.name, letter, folder});
    for (int g : h.smo64) smo.rows.push_back({h.name, "64", std::to_string(g)});
    for (int g : h.smo32) smo.rows.push_back({h.name, "32", std::to_string(g)});
  }
  return doc;
}

namespace {

// The order matters: the version is checked before the other values are trusted to have their
// meaning, and all hosts are read before the drive and smo rows, which attach themselves to a host
// by name.
estate_conf read_estate_conf(const std::string& root) {
  std::string path = root + "/estate.conf";
  std::string text;
  if (!read_file_if_exists(path, &text)) throw sim_error("no estate at " + root + " (" + path + " is missing)");
  tsv_doc doc = tsv_doc::parse(text, path);
  estate_conf c;
  const auto& e = doc.require_one("estate", {"version", "default_host", "clock_start", "clock_step"});
  c.version = static_cast<int>(to_int(e.at(0, "version"), path + ": version"));
  if (c.version != 1) throw sim_error(path + ": estate version " + e.at(0, "version") + " is not supported");
  c.default_host = e.at(0, "default_host");
  if (!parse_ticks(e.at(0, "clock_start"), &c.clock_start)) {
    throw sim_error(path + ": clock_start '" + e.at(0, "clock_start") + "' is not a time");
  }
  // The file holds the step in whole seconds and memory holds it in ticks; estate_conf_doc divides
  // by the same constant on the way out.
  c.clock_step = to_int(e.at(0, "clock_step"), path + ": clock_step") * kTicksPerSecond;
  if (c.clock_step <= 0) throw sim_error(path + ": clock_step must be at least 1 second");
  const auto& hosts = doc.require("host", {"name", "cluster"});
  for (size_t i = 0; i < hosts.rows.size(); ++i) {
    host_conf h;
    h.name = hosts.at(i, "name");
    h.cluster = hosts.at(i, "cluster");
    // A host name becomes a folder name under hosts/, and resolve_server and resolve_database
    // split their input at '\' and '/', so a name holding either could not be found again.
    if (h.name.empty() || h.name.find_first_of("\\/ ") != std::string::npos) {
      throw sim_error(path + ": host name '" + h.name + "' is not a valid host name");
    }
    c.hosts.push_back(std::move(h));
  }
  // Returns a reference into c.hosts for the caller to change. That is sound only because no host
  // is added after this point, as growing the vector would move its elements.
  auto host_of = [&](const std::string& name) -> host_conf& {
    for (auto& h : c.hosts) {
      if (iequals(h.name, name)) return h;
    }
    throw sim_error(path + ": host '" + name + "' is not in table host");
  };
  // The table may be absent, which leaves the hosts without drives; when it is there, its columns
  // are checked before any row is used.
  if (const tsv_table* d = doc.find("drive")) {
    doc.require("drive", {"host", "letter", "folder"});
    for (size_t i = 0; i < d->rows.size(); ++i) {
      std::string letter = upper(d->at(i, "letter"));
      if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'Z') {
        throw sim_error(path + ": drive letter '" + d->at(i, "letter") + "' is not a letter");
      }
      // Letters are stored in upper case because drive_folder looks them up that way. A second row
      // for the same host and letter replaces the first.
      host_of(d->at(i, "host")).drives[letter] = d->at(i, "folder");
    }
  }
  if (const tsv_table* s = doc.find("smo")) {
    doc.require("smo", {"host", "view", "generation"});
    for (size_t i = 0; i < s->rows.size(); ++i) {
      int g = static_cast<int>(to_int(s->at(i, "generation"), path + ": smo generation"));
      const std::string& view = s->at(i, "view");
      if (view != "32" && view != "64") throw sim_error(path + ": smo view '" + view + "' is not 32 or 64");
      (view == "32" ? host_of(s->at(i, "host")).smo32 : host_of(s->at(i, "host")).smo64).push_back(g);
    }
  }
  bool default_known = false;
  for (const auto& h : c.hosts) default_known |= iequals(h.name, c.default_host);
  if (!default_known) throw sim_error(path + ": default_host '" + c.default_host + "' is not in table host");
  return c;
}

// Parsed catalogs by path, with the text they were parsed from: comparing the text is far cheaper
// than parsing it, and unlike the generation alone it cannot mistake an estate made anew at the
// same path for the old one.
struct cached_catalog {
  // The exact file content that parsed came from; read_catalog reuses parsed only while the file
  // still holds this text.
  std::string text;
  std::shared_ptr<const catalog> parsed;
};
// Guards the map behind catalog_cache, so hold it for every lookup and store, and for as long as
// an iterator into the map is in use.
std::mutex cache_mu;
// The map is allocated once and never destroyed, so code that still runs while the process exits
// can use it.
std::map<std::string, cached_catalog>& catalog_cache() {
  static auto* cache = new std::map<std::string, cached_catalog>;
  return *cache;
}

}  // namespace

// The argument has been moved away by the time conf_ is set, so the file is read through root_.
// This relies on root_ being declared before conf_ in the class.
estate::estate(std::string root) : root_(std::move(root)), conf_(read_estate_conf(root_)) {}

std::string estate::root_from_env() {
  const char* r = std::getenv("QKSQL_SIM_ROOT");
  if (r == nullptr || *r == 0) throw sim_error("QKSQL_SIM_ROOT is not set and no --root was given");
  return r;
}

std::string estate::this_host() const {
  const char* h = std::getenv("QKSQL_SIM_HOST");
  // Going through host() gives the spelling of estate.conf and throws when the variable names a
  // host the estate does not have. An empty variable counts as unset.
  return host(h && *h ? h : conf_.default_host).name;
}

const host_conf& estate::host(std::string_view name) const {
  for (const auto& h : conf_.hosts) {
    if (iequals(h.name, name)) return h;
  }
  std::string known;
  for (const auto& h : conf_.hosts) known += (known.empty() ? "" : ", ") + h.name;
  throw sim_error("unknown host '" + std::string(name) + "' (the estate has " + known + ")");
}

std::string estate::host_dir(std::string_view name) const { return root_ + "/hosts/" + host(name).name; }

std::vector<instance> estate::instances(std::string_view h) const {
  std::vector<instance> out;
  std::string dir = host_dir(h) + "/instances";
  std::error_code ec;
  // With ec given, a folder that cannot be opened yields an empty list instead of an exception, so
  // a host without instances is no error here.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_directory() && exists(entry.path().string() + "/instance.conf")) {
      out.emplace_back(this, host(h).name, entry.path().filename().string());
    }
  }
  // The order of a directory listing is unspecified; sorting makes the result the same on every
  // run.
  std::sort(out.begin(), out.end(), [](const instance& a, const instance& b) { return a.name() < b.name(); });
  return out;
}

// Takes its candidates from the folder listing, so an instance created after the estate was opened
// is found too. An empty name means the default instance.
instance estate::get_instance(std::string_view h, std::string_view name) const {
  std::string wanted = name.empty() ? "MSSQLSERVER" : std::string(name);
  for (auto& i : instances(h)) {
    if (iequals(i.name(), wanted)) return i;
  }
  throw sim_error("host " + host(h).name + " has no SQL Server instance '" + wanted + "'");
}

instance estate::resolve_server(std::string_view server) const {
  size_t cut = server.find('\\');
  if (cut == std::string_view::npos) return get_instance(server, "MSSQLSERVER");
  std::string_view inst = server.substr(cut + 1);
  // Refusing "HOST\" and "HOST\MSSQLSERVER" leaves the default instance one accepted form, the
  // bare host, which is also what server_name returns.
  if (inst.empty() || iequals(inst, "MSSQLSERVER")) {
    throw sim_error("server '" + std::string(server) + "' names no instance (the default instance is just the host)");
  }
  return get_instance(server.substr(0, cut), inst);
}

std::pair<instance, database_row> estate::resolve_database(std::string_view spec) const {
  size_t cut = spec.find('/');
  // Only the first '/' splits, so "SQLDEMO/a/b" is database "a/b" on SQLDEMO. Both sides must be
  // non-empty.
  if (cut == std::string_view::npos || cut == 0 || cut + 1 == spec.size()) {
    throw sim_error("'" + std::string(spec) + "' is not SERVER/DATABASE (e.g. SQLDEMO/Sales)");
  }
  instance inst = resolve_server(spec.substr(0, cut));
  database_row row = inst.find_database(spec.substr(cut + 1));
  return {inst, row};
}

std::string estate::drive_folder(std::string_view h, std::string_view letter) const {
  const host_conf& hc = host(h);
  auto it = hc.drives.find(upper(letter));
  if (it == hc.drives.end()) {
    throw sim_error("drive " + upper(letter) + ": is not mapped on host " + hc.name);
  }
  return path_join(root_, it->second);
}

// Rebuilds the path one element at a time below the drive's folder, taking '\' and '/' alike as
// separators. For "c:/Data//./x.ldf" the elements are "Data", "", "." and "x.ldf"; the middle two
// are skipped and the result ends in "/Data/x.ldf".
std::string estate::native_path(std::string_view h, std::string_view path) const {
  if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0]))) {
    throw sim_error("'" + std::string(path) + "' is not a Windows path with a drive letter");
  }
  std::string out = drive_folder(h, path.substr(0, 1));
  std::string_view rest = path.substr(2);
  size_t pos = 0;
  // The last element sets pos to rest.size() + 1, which ends the loop. For "C:" rest is empty, one
  // empty element is skipped and the drive's folder itself is returned.
  while (pos <= rest.size()) {
    size_t next = rest.find_first_of("\\/", pos);
    if (next == std::string_view::npos) next = rest.size();
    std::string_view element = rest.substr(pos, next - pos);
    pos = next + 1;
    if (element.empty() || element == ".") continue;
    // ".." is refused even where it would stay inside the drive. A second ':' would name an
    // alternate data stream on Windows.
    if (element == ".." || element.find(':') != std::string_view::npos) {
      throw sim_error("path '" + std::string(path) + "' leaves its drive or names a stream");
    }
    out = confined_join(out, element);
  }
  return out;
}

// ---- instances ----

int instance_conf::major() const { return std::atoi(version.c_str()); }
bool instance_conf::case_sensitive() const { return collation.find("_CS_") != std::string::npos; }

instance::instance(const estate* e, std::string host, std::string name)
    : estate_(e), host_(std::move(host)), name_(std::move(name)) {
  // Built from the members, since the parameters were moved from above. host_dir throws for a host
  // the estate does not know, so such an instance cannot be constructed.
  dir_ = e->host_dir(host_) + "/instances/" + name_;
}

std::string instance::server_name() const { return is_default() ? host_ : host_ + "\\" + name_; }
std::string instance::db_dir(int id) const { return dir_ + "/dbs/" + std::to_string(id); }
file_lock instance::lock(bool exclusive) const { return file_lock(dir_ + "/lock", exclusive); }

namespace {
// Names the columns for both reading and writing. write_conf fills its row by position, so a new
// column needs the same place in both lists, plus a line in conf().
const std::vector<std::string> kInstanceColumns = {
    "host",          "name",        "version",      "edition",        "collation",   "port",         "auth",
    "service_state", "agent_state", "saved_params", "current_params", "single_user", "lsn_start_vlf"};
}

instance_conf instance::conf() const {
  std::string path = dir_ + "/instance.conf";
  tsv_doc doc = tsv_doc::load(path);
  const auto& t = doc.require_one("instance", kInstanceColumns);
  instance_conf c;
  c.host = t.at(0, "host");
  c.name = t.at(0, "name");
  c.version = t.at(0, "version");
  c.edition = t.at(0, "edition");
  c.collation = t.at(0, "collation");
  c.port = static_cast<int>(to_int(t.at(0, "port"), path + ": port"));
  c.auth = t.at(0, "auth");
  c.service_state = t.at(0, "service_state");
  c.agent_state = t.at(0, "agent_state");
  c.saved_params = t.at(0, "saved_params");
  c.current_params = t.at(0, "current_params");
  c.single_user = to_bool(t.at(0, "single_user"), path + ": single_user");
  c.lsn_start_vlf = static_cast<uint32_t>(to_uint(t.at(0, "lsn_start_vlf"), path + ": lsn_start_vlf"));
  // major() uses atoi, so "12.0.2000.8" gives 12 and text that does not begin with a number gives
  // 0, which this range check turns away.
  if (c.major() < 8 || c.major() > 12) throw sim_error(path + ": version '" + c.version + "' is not 8 to 12");
  if (c.lsn_start_vlf == 0 || c.lsn_start_vlf >= 10000) throw sim_error(path + ": lsn_start_vlf is out of range");
  if (const tsv_table* l = doc.find("login")) {
    doc.require("login", {"name", "kind", "salt", "sha256"});
    for (size_t i = 0; i < l->rows.size(); ++i) {
      c.logins.push_back({l->at(i, "name"), l->at(i, "kind"), l->at(i, "salt"), l->at(i, "sha256")});
    }
  }
  return c;
}

void instance::write_conf(const instance_conf& c) const {
  tsv_doc doc;
  doc.table("instance", kInstanceColumns)
      .rows.push_back({c.host, c.name, c.version, c.edition, c.collation, std::to_string(c.port), c.auth,
                       c.service_state, c.agent_state, c.saved_params, c.current_params, bool_text(c.single_user),
                       std::to_string(c.lsn_start_vlf)});
  auto& logins = doc.table("login", {"name", "kind", "salt", "sha256"});
  for (const auto& l : c.logins) logins.rows.push_back({l.name, l.kind, l.salt, l.sha256});
  // Mode 0600 because the file holds the logins' salts and password hashes.
  write_file_atomic(dir_ + "/instance.conf", doc.text(), 0600);
}

std::shared_ptr<const catalog> instance::read_catalog() const {
  std::string path = dir_ + "/catalog.tsv";
  // The file is read on every call; what the cache saves is the parsing.
  std::string text = read_file(path);
  {
    std::lock_guard<std::mutex> hold(cache_mu);
    auto it = catalog_cache().find(path);
    if (it != catalog_cache().end() && it->second.text == text) return it->second.parsed;
  }
  // Parsing happens outside the mutex so that other threads are not held up. Two threads may then
  // parse the same text, and the later one replaces an equal entry.
  auto parsed = std::make_shared<const catalog>(catalog::from_doc(tsv_doc::parse(text, path)));
  std::lock_guard<std::mutex> hold(cache_mu);
  // A replaced catalog lives on for callers that still hold its pointer.
  catalog_cache()[path] = {std::move(text), parsed};
  return parsed;
}

catalog instance::update_catalog_locked(const std::function<void(catalog&)>& change) const {
  std::string path = dir_ + "/catalog.tsv";
  std::string text;
  catalog c;
  // A missing file leaves c empty, so the first update of an instance creates its catalog.
  if (read_file_if_exists(path, &text)) c = catalog::from_doc(tsv_doc::parse(text, path));
  // If change throws, nothing has been written and the generation on disk stays as it was.
  change(c);
  ++c.generation;
  write_file_atomic(path, c.to_doc().text());
  return c;
}

catalog instance::update_catalog(const std::function<void(catalog&)>& change) const {
  // Held until the update has returned, so no other writer taking this lock can slip in between
  // the read and the write.
  file_lock hold = lock(true);
  return update_catalog_locked(change);
}

database_row instance::find_database(std::string_view name) const {
  auto c = read_catalog();
  const database_row* row = c->find(name, conf().case_sensitive());
  if (row == nullptr) {
    throw sim_error("database '" + std::string(name) + "' does not exist on server " + server_name());
  }
  // Copied out because row points into the catalog that c keeps alive only until this function
  // ends.
  return *row;
}

std::string instance::data_folder() const {
  instance_conf c = conf();
  return "C:\\Program Files\\Microsoft SQL Server\\MSSQL" + std::to_string(c.major()) + "." + name_ + "\\MSSQL\\DATA";
}

}  // namespace sim
