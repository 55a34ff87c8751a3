/*
 * Keeps backups as folders of XML records and stream data under one root, which processes share
 * through a file lock. A run takes a number from allocate_label, fills the folder from
 * make_staging through stage_stream or finish_stream, and hands it to commit, which renames it
 * into place. For reading, backup() loads the records and presented() follows view entries through
 * resolve_in to the folder that holds the data. Counter updates and renames of backup folders
 * happen under store_lock. sweep and prune clear leftover staging and backups that are no longer
 * needed.
 */
#include "peers/engine/store/local_store.h"

#include <dirent.h>
#include <strings.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "base/exitcodes.h"
#include "path/entify.h"
#include "text/entities.h"
#include "peers/common/standin_common.h"
#include "xml/xml_message.h"

namespace fs = std::filesystem;

namespace {

std::string attr(const xml_message& m, const char* name) { return m.get_unescaped(name).to_std(); }
// Text that does not begin with a number reads as 0. The callers rely on 0 meaning none: backup()
// refuses label 0 and prune passes over a parent_cumulative of 0.
uint64_t attr_u64(const xml_message& m, const char* name) { return std::strtoull(attr(m, name).c_str(), nullptr, 10); }
int64_t attr_i64(const xml_message& m, const char* name) { return std::strtoll(attr(m, name).c_str(), nullptr, 10); }

// Null covers both text that does not parse and a document without a root tag, so callers need a
// single test.
xml_messagep parse_document(const std::string& text) {
  xml_messagep m(new xml_message(ustring(text), false, false));
  if (!m->is_valid() || m->tag.isempty()) return xml_messagep();
  return m;
}

xml_messagep read_document(const std::string& path) {
  auto text = standin::read_file(path);
  return text ? parse_document(*text) : xml_messagep();
}

xml_messagep store_element(const char* name) { return xml_messagep(new xml_message(name)); }

void must_write(const std::string& path, const std::string& bytes) {
  if (!standin::write_file_atomically(path, bytes)) {
    // A full disk and an exhausted quota are one status to the run; other causes become EXIT_MISC.
    int32_t status = errno == ENOSPC || errno == EDQUOT ? EXIT_DISKFULL : EXIT_MISC;
    throw store_error(status, "cannot write " + path + ": " + strerror(errno));
  }
}

// A folder that is already there counts as success, which lets create() run over an existing
// store.
void must_mkdir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    throw store_error(errno == ENOSPC ? EXIT_DISKFULL : EXIT_MISC, "cannot create " + path + ": " + strerror(errno));
}

std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // High half first, two digits a byte: 0xA7 gives "a7", so a 16-byte salt becomes 32
    // characters.
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// A folder that cannot be opened gives an empty list, not an error. The sort is by text and makes
// the order independent of the file system.
std::vector<std::string> folder_names(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Accepts just the spelling std::to_string gives a label, so the number parsed from a folder name
// leads back to that folder: "7" passes, "007" and "0" do not. At most 18 digits are taken, which
// cannot overflow a uint64_t.
bool is_label_text(const std::string& s) {
  return !s.empty() && s.size() < 19 && s[0] != '0' && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// store.xml holds the counters; read and written under the lock only.
struct counters {
  uint64_t next_label = 1, next_journal = 1;
};

counters read_counters(const std::string& root) {
  counters c;
  if (xml_messagep m = read_document(root + "/store.xml")) {
    // A counter that is absent or 0 starts at 1, because label 0 stands for no backup.
    c.next_label = std::max<uint64_t>(1, attr_u64(*m, "next_label"));
    c.next_journal = std::max<uint64_t>(1, attr_u64(*m, "next_journal"));
  }
  return c;
}

// Writes the whole document anew, so c must carry both counters even when one changed. An
// allocation holds the lock from its read_counters to this write; otherwise two processes could be
// given the same number.
void write_counters(const std::string& root, const counters& c) {
  xml_messagep m = store_element("store");
  m->set("format", "1");
  m->set("next_label", std::to_string(c.next_label));
  m->set("next_journal", std::to_string(c.next_journal));
  must_write(root + "/store.xml", m->write_to_string().to_std());
}

}  // namespace

// Blocks until the lock is free. Each object opens the file for itself, and flock treats two such
// opens as rivals even within one process, so code that holds a store_lock must not call a method
// that takes another: it would wait for itself.
store_lock::store_lock(const std::string& root) {
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and with it the
  // lock.
  fd_ = open((root + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw store_error(EXIT_CONNECT, "cannot open the lock of store " + root + ": " + strerror(errno));
  // A signal can interrupt the wait; EINTR just means waiting again.
  while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

store_lock::~store_lock() {
  // Closing the descriptor gives up the flock, also when an exception leaves the scope.
  if (fd_ >= 0) close(fd_);
}

// Trailing slashes go, so "/srv/store//" becomes "/srv/store", while "/" alone stays. An empty
// root is kept and reported by require().
local_store::local_store(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

void local_store::create() {
  must_mkdir(root_);
  // mkdir does not touch the mode of a folder that already exists, so the mode is set separately.
  chmod(root_.c_str(), 0700);
  must_mkdir(accounts_folder());
  must_mkdir(root_ + "/tmp");
  must_mkdir(root_ + "/journal");
  // The lock file lives in the root, so the root must exist before the lock can be taken.
  store_lock lock(root_);
  // Written last and only when absent: require() takes store.xml as the sign of a usable store,
  // and resetting the counters of an existing one would hand out used labels again.
  if (access((root_ + "/store.xml").c_str(), F_OK) != 0) write_counters(root_, counters{});
}

void local_store::require() const {
  if (root_.empty()) throw store_error(EXIT_CONNECT, "QKTAR_STORE is not set");
  struct stat st {};
  if (stat((root_ + "/store.xml").c_str(), &st) != 0 || access((root_ + "/store.xml").c_str(), R_OK) != 0)
    throw store_error(EXIT_CONNECT, "store " + root_ + " is missing or unreadable");
}

std::string local_store::element_of(const std::string& name) {
  std::string e = entify_name(ustring(name)).to_std();
  // The checks are on the entified text, as that becomes the path element. "." and ".." would lead
  // to another folder, and 240 characters leave room for ".meta" within the usual 255-byte limit
  // on file names.
  if (e.empty() || e == "." || e == ".." || e.size() > 240 || e.find('\0') != std::string::npos)
    throw store_error(EXIT_TARGETLIST, "name '" + name + "' cannot be stored");
  return e;
}

std::string local_store::account_folder(const std::string& account) const {
  return accounts_folder() + "/" + element_of(account);
}

void local_store::add_account(const account_record& account, const std::string& password) {
  std::string folder = account_folder(account.name);
  // Gives the common case a clear message. It runs outside the lock, so the rename below still
  // decides when two processes add the same account.
  if (access(folder.c_str(), F_OK) == 0) throw store_error(EXIT_MISC, "account " + account.name + " exists");
  unsigned char salt[16];
  RAND_bytes(salt, sizeof salt);
  account_record a = account;
  a.salt = hex(salt, sizeof salt);
  a.hash = standin::sha256_hex(a.salt + password);
  xml_messagep m = store_element("account");
  m->set("name", a.name);
  m->set("id", a.id);
  m->set("salt", a.salt);
  m->set("hash", a.hash);
  m->set("retention_days", std::to_string(a.retention_days));
  m->set("require_ticket", a.require_ticket ? "true" : "false");
  // The account appears whole: its folder is made in tmp/ and renamed.
  std::string staging = root_ + "/tmp/account." + std::to_string(getpid());
  // An earlier process with the same pid may have left a folder of this name behind.
  fs::remove_all(staging);
  must_mkdir(staging);
  must_mkdir(staging + "/backups");
  must_write(staging + "/account.xml", m->write_to_string().to_std());
  store_lock lock(root_);
  // An account folder holds at least account.xml, and rename does not replace a folder that is not
  // empty, so an existing account makes this fail and stays untouched.
  if (rename(staging.c_str(), folder.c_str()) != 0) {
    fs::remove_all(staging);
    throw store_error(EXIT_MISC, "cannot add account " + account.name + ": " + strerror(errno));
  }
  standin::sync_folder(accounts_folder());
}

std::optional<account_record> local_store::account(const std::string& name) const {
  std::string folder;
  // A name that cannot be stored cannot belong to an account, so a lookup answers nullopt where
  // element_of throws.
  try {
    folder = account_folder(name);
  } catch (const store_error&) {
    return std::nullopt;
  }
  xml_messagep m = read_document(folder + "/account.xml");
  if (!m) return std::nullopt;
  account_record a;
  a.name = attr(*m, "name");
  a.id = attr(*m, "id");
  a.salt = attr(*m, "salt");
  a.hash = attr(*m, "hash");
  a.retention_days = static_cast<int32_t>(attr_i64(*m, "retention_days"));
  a.require_ticket = attr(*m, "require_ticket") == "true";
  // The record must carry the exact name asked for; finding a folder under its entified form is
  // not enough.
  if (a.name != name) return std::nullopt;
  return a;
}

// Repeats the derivation in add_account: the salt goes in as its hex text, ahead of the password.
// A change to one side locks out the accounts already stored.
bool local_store::password_matches(const account_record& account, const std::string& password) {
  std::string h = standin::sha256_hex(account.salt + password);
  // Compared without an early exit.
  if (h.size() != account.hash.size()) return false;
  unsigned diff = 0;
  // Each differing character leaves bits set in diff and none clears them, so diff is 0 only when
  // all characters agree. The size test above keeps both indexes in range.
  for (size_t i = 0; i < h.size(); ++i) diff |= static_cast<unsigned>(h[i] ^ account.hash[i]);
  return diff == 0;
}

std::vector<std::string> local_store::account_names() const {
  std::vector<std::string> out;
  for (const auto& e : folder_names(accounts_folder())) {
    // The name is taken from the record, since the folder carries only its entified form.
    xml_messagep m = read_document(accounts_folder() + "/" + e + "/account.xml");
    if (m) out.push_back(attr(*m, "name"));
  }
  return out;
}

// View entries and segment records are not written here: commit puts the former in view.xml,
// finish_stream the latter in each stream's meta. A field added here needs its counterpart in
// backup_from_xml, or it is lost when add_to_backup reads and rewrites the record.
std::string local_store::backup_to_xml(const backup_record& b) {
  xml_messagep m = store_element("backup");
  m->set("account", b.account);
  m->set("labelnum", std::to_string(b.labelnum));
  m->set("label", b.label);
  m->set("kind", b.kind);
  m->set("hidden", b.hidden ? "true" : "false");
  m->set("state", b.state);
  m->set("ctime", std::to_string(b.ctime));
  m->set("snapctime", std::to_string(b.snapctime));
  m->set("expires", std::to_string(b.expires));
  m->set("plugin", std::to_string(b.plugin));
  m->set("workorderid", b.workorderid);
  m->set("backup_type", b.backup_type);
  m->set("run_id", b.run_id);
  m->set("parent_cumulative", std::to_string(b.parent_cumulative));
  for (const auto& s : b.streams) {
    xml_messagep c = store_element("stream");
    c->set("fullname", s.fullname);
    c->set("size", std::to_string(s.size));
    c->set("sha256", s.sha256);
    m->add_child(c);
  }
  return m->write_to_string().to_std();
}

std::optional<backup_record> local_store::backup_from_xml(const std::string& text) {
  xml_messagep m = parse_document(text);
  if (!m || m->tag != "backup") return std::nullopt;
  backup_record b;
  b.account = attr(*m, "account");
  b.labelnum = attr_u64(*m, "labelnum");
  b.label = attr(*m, "label");
  b.kind = attr(*m, "kind");
  b.hidden = attr(*m, "hidden") == "true";
  b.state = attr(*m, "state");
  b.ctime = attr_i64(*m, "ctime");
  b.snapctime = attr_i64(*m, "snapctime");
  b.expires = attr_i64(*m, "expires");
  b.plugin = static_cast<int32_t>(attr_i64(*m, "plugin"));
  b.workorderid = attr(*m, "workorderid");
  b.backup_type = attr(*m, "backup_type");
  b.run_id = attr(*m, "run_id");
  b.parent_cumulative = attr_u64(*m, "parent_cumulative");
  // The empty last member is the segment record, which segments_of reads from the meta when it is
  // needed.
  for (const xml_messagep& c : m->get_children("stream"))
    b.streams.push_back({attr(*c, "fullname"), attr_u64(*c, "size"), attr(*c, "sha256"), {}});
  return b;
}

std::string local_store::backup_folder(const std::string& account, uint64_t labelnum) const {
  return account_folder(account) + "/backups/" + std::to_string(labelnum);
}

std::string local_store::stream_file(const std::string& account, uint64_t labelnum, const std::string& fullname) const {
  return backup_folder(account, labelnum) + "/streams/" + element_of(fullname) + ".dat";
}

std::optional<backup_record> local_store::backup(const std::string& account, uint64_t labelnum) const {
  if (labelnum == 0) return std::nullopt;
  std::string folder;
  try {
    folder = backup_folder(account, labelnum);
  } catch (const store_error&) {
    return std::nullopt;
  }
  auto text = standin::read_file(folder + "/backup.xml");
  if (!text) return std::nullopt;
  auto b = backup_from_xml(*text);
  // A record that names another label than its folder is treated as no backup.
  if (!b || b->labelnum != labelnum) return std::nullopt;
  if (b->kind == "view") {
    if (xml_messagep v = read_document(folder + "/view.xml"))
      for (const xml_messagep& f : v->get_children("file"))
        b->view.push_back({attr(*f, "acnt"), attr_u64(*f, "labelnum"), attr(*f, "fullname"), attr(*f, "saveas")});
  }
  return b;
}

std::vector<backup_record> local_store::backups(const std::string& account) const {
  std::vector<backup_record> out;
  std::string folder;
  try {
    folder = account_folder(account) + "/backups";
  } catch (const store_error&) {
    return out;
  }
  for (const auto& name : folder_names(folder))
    if (is_label_text(name))
      if (auto b = backup(account, std::strtoull(name.c_str(), nullptr, 10))) out.push_back(std::move(*b));
  // folder_names sorts by text, which puts "10" before "9"; callers get numeric order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.labelnum < b.labelnum; });
  return out;
}

// Labels come from one counter for the whole store, so the first account that has the number is
// the answer.
std::optional<backup_record> local_store::find_backup(uint64_t labelnum) const {
  for (const auto& a : account_names())
    if (auto b = backup(a, labelnum)) return b;
  return std::nullopt;
}

bool local_store::same_stream(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const std::string x = xml_unescape(ustring(a)).to_std(), y = xml_unescape(ustring(b)).to_std();
  // Equal lengths are required before one offset, head, can be used in both strings.
  if (x.size() != y.size()) return false;
  // server[\instance]/database compare without case, the rest exactly.
  size_t slash = x.find('/');
  // Finds the second slash, where the case-blind part ends. In "SRV/Sales/K1" it is at 9, so
  // "srv/sales/K1" is the same stream and "srv/sales/k1" is not. With fewer than two slashes the
  // whole name compares without case.
  slash = slash == std::string::npos ? std::string::npos : x.find('/', slash + 1);
  const size_t head = slash == std::string::npos ? x.size() : slash;
  return strncasecmp(x.c_str(), y.c_str(), head) == 0 && x.compare(head, std::string::npos, y, head) == 0;
}

// "srv/db/k1" with the save-as key "k2" is presented as "srv/db/k2"; only the part after the last
// slash changes.
std::string local_store::presented_name(const view_entry& v) {
  if (v.saveas.empty()) return v.fullname;
  size_t slash = v.fullname.rfind('/');
  return slash == std::string::npos ? v.saveas : v.fullname.substr(0, slash + 1) + v.saveas;
}

std::optional<resolved_stream> local_store::resolve(const view_entry& entry) const {
  // Holds the one record the lookup points into; each call replaces it, so the pointer from the
  // call before is then stale.
  std::optional<backup_record> read;
  return resolve_in(entry, [&](const std::string& account, uint64_t labelnum) {
    read = backup(account, labelnum);
    return read ? &*read : nullptr;
  });
}

std::optional<resolved_stream> local_store::resolve_in(const view_entry& entry, const backup_lookup& lookup,
                                                       std::vector<std::pair<std::string, uint64_t>>* path_out) {
  std::set<std::tuple<std::string, uint64_t, std::string>> followed;
  view_entry at = entry;
  // emplace reports false for a step already taken, which ends a loop of views. The stream name is
  // part of the step, so a chain may pass through one backup twice under different names.
  while (followed.emplace(at.acnt, at.labelnum, at.fullname).second) {
    if (path_out) path_out->emplace_back(at.acnt, at.labelnum);
    const backup_record* b = lookup(at.acnt, at.labelnum);
    if (!b || b->state != "complete") return std::nullopt;
    // A backup's own streams come before its view. If label 7 is a view that presents "srv/db/k1"
    // of label 5 as "srv/db/k2", asking 7 for k2 finds no own stream, moves on to 5 and k1, and
    // returns holder 5.
    for (const auto& s : b->streams)
      if (same_stream(s.fullname, at.fullname)) return resolved_stream{s, b->account, b->labelnum, s.fullname};
    auto next = std::find_if(b->view.begin(), b->view.end(),
                             [&](const view_entry& v) { return same_stream(presented_name(v), at.fullname); });
    if (next == b->view.end()) return std::nullopt;
    // Copies the entry, which must outlive b: the next lookup may replace the record it sits in.
    at = *next;
  }
  return std::nullopt;
}

// The inverse of presented_name. Presented "srv/db/k2" over stored "srv/db/k1" gives fullname
// "srv/db/k1" and saveas "k2", from which presented_name forms "srv/db/k2" again. With equal keys
// saveas stays empty.
view_entry local_store::direct_entry(const std::string& presented, const resolved_stream& s) {
  // npos + 1 is 0: a name without a folder is all key.
  const size_t cut = presented.rfind('/');
  const std::string key = presented.substr(cut + 1);
  const std::string stored_key = s.stored_name.substr(s.stored_name.rfind('/') + 1);
  return view_entry{s.account, s.holder, presented.substr(0, cut + 1) + stored_key, key == stored_key ? "" : key};
}

std::vector<resolved_stream> local_store::presented(const backup_record& b, int* unresolved_out) const {
  std::vector<resolved_stream> out;
  int unresolved = 0;
  for (const auto& s : b.streams) out.push_back({s, b.account, b.labelnum, s.fullname});
  for (const auto& v : b.view) {
    if (auto r = resolve(v)) {
      // Only the outward name changes; stored_name keeps the holder's spelling, which data_file
      // and segments_of need to find the files.
      r->stream.fullname = presented_name(v);
      out.push_back(std::move(*r));
    } else {
      ++unresolved;
    }
  }
  if (unresolved_out) *unresolved_out = unresolved;
  return out;
}

uint64_t local_store::allocate_label() {
  store_lock lock(root_);
  counters c = read_counters(root_);
  uint64_t label = c.next_label++;
  // The raised counter is stored before the label is handed out: with next_label 12 the caller
  // gets 12 and the file says 13. A run that fails later leaves a gap, and its number is not given
  // again.
  write_counters(root_, c);
  return label;
}

// The name carries the pid and its process_start value, by which sweep decides whether the owner
// still runs. The folder lies under the store root, as commit moves it with a rename, which cannot
// cross file systems.
std::string local_store::make_staging(uint64_t labelnum) {
  std::string folder = root_ + "/tmp/" + std::to_string(labelnum) + "." + std::to_string(getpid()) + "." +
                       std::to_string(standin::process_start(getpid()));
  fs::remove_all(folder);
  must_mkdir(folder);
  must_mkdir(folder + "/streams");
  return folder;
}

stream_record local_store::stage_stream(const std::string& staging, const std::string& fullname,
                                        const std::string& data) {
  // Data first, meta second, the order finish_stream expects. The recorded size and hash come from
  // the bytes in memory, not from reading the file back.
  must_write(staged_data_path(staging, fullname), data);
  standin::segment_hash hash;
  hash.update(data.data(), data.size());
  stream_record s{fullname, data.size(), hash.hex_digest(), hash.record()};
  finish_stream(staging, s);
  return s;
}

std::string local_store::staged_data_path(const std::string& staging, const std::string& fullname) const {
  return staging + "/streams/" + element_of(fullname) + ".dat";
}

void local_store::finish_stream(const std::string& staging, const stream_record& s) {
  xml_messagep m = store_element("stream");
  m->set("fullname", s.fullname);
  m->set("size", std::to_string(s.size));
  m->set("sha256", s.sha256);
  // Without segments neither the size nor a segment element is written, and segments_of then finds
  // no ends.
  if (s.segments.present()) {
    m->set("segment_size", std::to_string(s.segments.segment_size));
    for (const standin::chain_value& end : s.segments.ends) {
      xml_messagep e = store_element("segment");
      e->set("end", standin::hex_of(end));
      m->add_child(e);
    }
  }
  must_write(staging + "/streams/" + element_of(s.fullname) + ".meta", m->write_to_string().to_std());
}

// Reads the meta in the holder's folder, so a stream seen through a view gets the record written
// when it was staged. The order of the segment elements is the order of the ends.
standin::segment_record local_store::segments_of(const resolved_stream& s) const {
  const std::string path = backup_folder(s.account, s.holder) + "/streams/" + element_of(s.stored_name) + ".meta";
  xml_messagep m = read_document(path);
  if (!m || m->tag != "stream") throw store_error(EXIT_DUMPSTREAM, "the record " + path + " cannot be read");
  standin::segment_record r;
  r.segment_size = attr_u64(*m, "segment_size");
  for (const xml_messagep& e : m->get_children("segment")) {
    std::optional<standin::chain_value> end = standin::chain_value_of(attr(*e, "end"));
    if (!end) throw store_error(EXIT_DUMPSTREAM, "the record " + path + " holds a segment end that is no SHA-256 value");
    r.ends.push_back(*end);
  }
  return r;
}

void local_store::add_to_backup(const std::string& staging, const std::string& account, uint64_t labelnum,
                                const std::vector<stream_record>& streams) {
  standin::sync_folder(staging + "/streams");
  store_lock lock(root_);
  // Read under the lock, so streams another process has just added are in the record and survive
  // the rewrite.
  std::optional<backup_record> b = backup(account, labelnum);
  if (!b) throw store_error(EXIT_TARGETLIST, "no backup " + std::to_string(labelnum) + " to add streams to");
  const std::string folder = backup_folder(account, labelnum);
  for (const stream_record& s : streams) {
    // The list grows with each stream moved, so this also catches a name given twice in one call.
    for (const stream_record& held : b->streams)
      if (held.fullname == s.fullname)
        throw store_error(EXIT_MISC, "backup " + std::to_string(labelnum) + " holds " + s.fullname + " already");
    // The meta goes last: a stream without its meta is not listed.
    const std::string base = "/streams/" + element_of(s.fullname);
    for (const char* ext : {".dat", ".meta"})
      if (rename((staging + base + ext).c_str(), (folder + base + ext).c_str()) != 0)
        throw store_error(errno == ENOSPC ? EXIT_DISKFULL : EXIT_MISC,
                          "cannot add " + s.fullname + " to backup " + std::to_string(labelnum) + ": " + strerror(errno));
    b->streams.push_back(s);
  }
  standin::sync_folder(folder + "/streams");
  // The record is rewritten once the files are in place and their folder synced, so it does not
  // list a stream before its data is there. Until then readers see the old list.
  if (!standin::write_file_atomically(folder + "/backup.xml", backup_to_xml(*b)))
    throw store_error(EXIT_MISC, "cannot rewrite backup " + std::to_string(labelnum) + ": " + strerror(errno));
  fs::remove_all(staging);
}

// Errors are ignored, which makes this usable while another failure is being handled; a later
// sweep can pick up what stays behind.
void local_store::discard_staging(const std::string& staging) {
  std::error_code ignored;
  fs::remove_all(staging, ignored);
}

void local_store::commit(const std::string& staging, const backup_record& b) {
  if (b.kind == "view") {
    xml_messagep v = store_element("view");
    for (const auto& e : b.view) {
      xml_messagep f = store_element("file");
      f->set("acnt", e.acnt);
      f->set("labelnum", std::to_string(e.labelnum));
      f->set("fullname", e.fullname);
      if (!e.saveas.empty()) f->set("saveas", e.saveas);
      v->add_child(f);
    }
    must_write(staging + "/view.xml", v->write_to_string().to_std());
  }
  must_write(staging + "/backup.xml", backup_to_xml(b));
  // The folder entries are synced before the rename, so a crash cannot leave a committed backup
  // whose files are missing. staging must have its streams folder, as make_staging creates it.
  standin::sync_folder(staging + "/streams");
  standin::sync_folder(staging);
  std::string target = backup_folder(b.account, b.labelnum);
  store_lock lock(root_);
  // Needed besides the rename, which would silently replace an empty folder. Under the lock no
  // other commit can slip in between the two.
  if (access(target.c_str(), F_OK) == 0)
    throw store_error(EXIT_MISC, "backup " + std::to_string(b.labelnum) + " exists already");
  if (rename(staging.c_str(), target.c_str()) != 0)
    throw store_error(errno == ENOSPC ? EXIT_DISKFULL : EXIT_MISC,
                      "cannot commit backup " + std::to_string(b.labelnum) + ": " + strerror(errno));
  // Makes the rename itself durable before the caller reports success.
  standin::sync_folder(account_folder(b.account) + "/backups");
}

// Store errors become an empty path, so a journal that cannot be written does not end the run
// through a store_error.
std::string local_store::write_journal(const std::string& kind, const std::string& document) {
  try {
    uint64_t seq;
    {
      // The lock covers only the counter. The number makes the file name unique, so the document
      // can be written without it.
      store_lock lock(root_);
      counters c = read_counters(root_);
      seq = c.next_journal++;
      write_counters(root_, c);
    }
    char name[32];
    // Six digits keep the files in run order when listed by name: 42 becomes "000042".
    snprintf(name, sizeof name, "%06llu", static_cast<unsigned long long>(seq));
    std::string path = root_ + "/journal/" + name + "-" + kind + ".xml";
    return standin::write_file_atomically(path, document) ? path : std::string();
  } catch (const store_error&) {
    return {};
  }
}

// Folders of the calling process are removed as well, so it must run before that process stages
// anything it wants to keep.
int local_store::sweep() {
  int removed = 0;
  for (const auto& name : folder_names(root_ + "/tmp")) {
    // <label>.<pid>.<start>, account.<pid>, and backups being removed (gone.<label>.<pid>.<start>).
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
      size_t dot = name.find('.', at);
      parts.push_back(name.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
      if (dot == std::string::npos) break;
      at = dot + 1;
    }
    int64_t pid = 0;
    uint64_t start = 0;
    // Counted from the end, so a prefix does no harm: "41.1200.88" and "gone.41.1200.88" both give
    // pid 1200 and start 88.
    if (parts.size() >= 3) {
      pid = std::strtoll(parts[parts.size() - 2].c_str(), nullptr, 10);
      start = std::strtoull(parts.back().c_str(), nullptr, 10);
    } else if (parts.size() == 2) {
      pid = std::strtoll(parts[1].c_str(), nullptr, 10);
      // An account folder records no start, so whichever process now has the pid counts as its
      // owner.
      start = standin::process_start(pid);
    }
    if (standin::process_alive(pid, start) && pid != getpid()) continue;
    std::error_code ec;
    fs::remove_all(root_ + "/tmp/" + name, ec);
    if (!ec) ++removed;
  }
  return removed;
}

// The rename takes the backup out of sight in one step under the lock; the slow deletion follows
// after the lock is released. Should it fail, the gone folder is left in tmp/ for sweep. Callers
// must not hold the lock.
void local_store::remove_backup(const std::string& account, uint64_t labelnum) {
  std::string gone = root_ + "/tmp/gone." + std::to_string(labelnum) + "." + std::to_string(getpid()) + "." +
                     std::to_string(standin::process_start(getpid()));
  {
    store_lock lock(root_);
    if (rename(backup_folder(account, labelnum).c_str(), gone.c_str()) != 0)
      throw store_error(EXIT_MISC, "cannot remove backup " + std::to_string(labelnum) + ": " + strerror(errno));
    standin::sync_folder(account_folder(account) + "/backups");
  }
  std::error_code ec;
  fs::remove_all(gone, ec);
}

std::vector<uint64_t> local_store::prune(int64_t now, int64_t partial_grace_seconds) {
  std::vector<uint64_t> deleted;
  std::map<std::pair<std::string, uint64_t>, backup_record> all;
  for (const auto& a : account_names())
    for (auto& b : backups(a)) all[{a, b.labelnum}] = std::move(b);
  // Expired visible backups go first.
  for (auto it = all.begin(); it != all.end();) {
    if (it->second.visible() && it->second.expired(now)) {
      remove_backup(it->first.first, it->first.second);
      deleted.push_back(it->first.second);
      it = all.erase(it);
    } else {
      ++it;
    }
  }
  // Mark what the live backups reach, through views.
  std::set<std::pair<std::string, uint64_t>> reached;
  std::vector<std::pair<std::string, uint64_t>> todo;
  for (const auto& [key, b] : all)
    if (b.visible()) todo.push_back(key);
  while (!todo.empty()) {
    auto key = todo.back();
    todo.pop_back();
    // A backup already marked is not expanded again, which also ends loops between views.
    if (!reached.insert(key).second) continue;
    auto it = all.find(key);
    if (it == all.end()) continue;
    for (const auto& v : it->second.view) todo.push_back({v.acnt, v.labelnum});
    // A parent is looked up in the backup's own account, whereas a view entry names its account
    // itself.
    if (it->second.parent_cumulative) todo.push_back({key.first, it->second.parent_cumulative});
  }
  for (const auto& [key, b] : all) {
    if (b.visible() || reached.count(key)) continue;
    // Spares a young backup that nothing refers to yet, such as one whose view is still to be
    // committed. With now 1000 and a grace of 300, a ctime of 701 is kept and 700 is deleted.
    if (b.ctime + partial_grace_seconds > now) continue;
    remove_backup(key.first, key.second);
    deleted.push_back(key.second);
  }
  std::sort(deleted.begin(), deleted.end());
  return deleted;
}

void local_store::corrupt(uint64_t labelnum, const std::string& fullname, uint64_t offset) {
  auto b = find_backup(labelnum);
  if (!b) throw store_error(EXIT_NO_ARCHIVES, "no backup " + std::to_string(labelnum));
  // The stream the backup presents under the name: its own, or one a view entry refers to.
  std::string path;
  // For a view this is the file in the holder's folder, so other backups presenting the same
  // stream see the change too.
  for (const resolved_stream& s : presented(*b))
    if (same_stream(s.stream.fullname, fullname)) {
      path = data_file(s);
      break;
    }
  if (path.empty()) throw store_error(EXIT_NO_ARCHIVES, "no stream " + fullname + " in backup " + std::to_string(labelnum));
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw store_error(EXIT_NO_ARCHIVES, "no stream " + fullname + " in backup " + std::to_string(labelnum));
  unsigned char byte = 0;
  // Past the end pread returns 0, so the write is skipped and the file does not grow.
  bool ok = pread(fd, &byte, 1, static_cast<off_t>(offset)) == 1;
  // Inverting all bits changes any value, 0x41 to 0xBE for instance. The size stays the same, so
  // only the hash gives the change away, and a second call at the same offset restores the byte.
  byte ^= 0xFF;
  ok = ok && pwrite(fd, &byte, 1, static_cast<off_t>(offset)) == 1 && fsync(fd) == 0;
  close(fd);
  if (!ok) throw store_error(EXIT_MISC, "offset " + std::to_string(offset) + " is outside stream " + fullname);
}
