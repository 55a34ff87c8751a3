/*
 * Builds accounts and backups in a store from an XML fixture. seed_store adds the accounts first,
 * since a backup must name one the store knows, then takes the backups in document order: it
 * allocates a label, stages streams and comment files under it, and commits them with the record.
 * A map from ref to label carries each committed backup on to later ones, so view entries and
 * parents can only name backups that stand earlier in the fixture. Nothing is rolled back on an
 * error: backups committed before it stay in the store.
 */
#include "peers/engine/store/store_seed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/exitcodes.h"
#include "peers/common/standin_common.h"
#include "xml/xml_message.h"

namespace {

std::string seed_attr(const xml_message& m, const char* name) { return m.get_unescaped(name).to_std(); }

// An absent or empty attribute gives 0, which seed_store takes as "not given"; text that does not
// parse throws.
int64_t time_attr(const xml_message& m, const char* name) {
  std::string v = seed_attr(m, name);
  if (v.empty()) return 0;
  auto t = standin::parse_local_time(v);
  if (!t) throw store_error(EXIT_BAD_FLAGS, std::string("fixture: ") + name + " '" + v + "' is not a local time");
  return *t;
}

// With fixture "t/seed.xml" the name "pw" becomes "t/pw". Absolute names are kept, and a fixture
// path without a slash leaves the name relative to the working folder.
std::string relative_to(const std::string& fixture, const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  size_t slash = fixture.rfind('/');
  return slash == std::string::npos ? name : fixture.substr(0, slash + 1) + name;
}

std::string must_read(const std::string& path) {
  auto text = standin::read_file(path);
  if (!text) throw store_error(EXIT_MISC, "cannot read " + path + ": " + strerror(errno));
  return *text;
}

bool comment_name_allowed(const std::string& name) {
  for (const char* n : {"sqlmeta.xml", "view-plugin.xml", "view-filelist.xml", "view-redirect.xml"})
    if (name == n) return true;
  return false;
}

}  // namespace

std::string fill_bytes(uint64_t seed, uint64_t size) {
  std::string out(size, '\0');
  // The + 1 lets seed 0 start from 1. A state of 0 would stay 0 through the shifts below and fill
  // the stream with zero bytes.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Each byte is taken from bits 24 to 31 of the state. Size plays no part in the sequence, so a
    // shorter fill of the same seed is a prefix of a longer one. Changing any step changes the
    // bytes tests rebuild.
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

std::string read_password_file(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from waiting for a writer
  // when the path is a FIFO, which the regular-file test then refuses.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw store_error(EXIT_LOCAL_PERMISSIONS, "password file " + path + " cannot be opened: " + strerror(errno));
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
            st.st_size <= 4096;
  close(fd);
  if (!ok)
    throw store_error(EXIT_LOCAL_PERMISSIONS,
                      "password file " + path + " must be a regular file of this user with mode 0600 or 0400");
  std::string text = must_read(path);
  // Cutting at the first CR or LF turns "pw\r\n" into "pw"; spaces are kept.
  size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

std::map<std::string, uint64_t> seed_store(local_store& store, const std::string& fixture_path) {
  xml_messagep fixture(new xml_message(ustring(must_read(fixture_path)), false, false));
  if (!fixture->is_valid() || fixture->tag != "seed") throw store_error(EXIT_BAD_FLAGS, "fixture " + fixture_path + " is no <seed> document");
  std::map<std::string, uint64_t> refs;
  for (const xml_messagep& a : fixture->get_children("account")) {
    account_record rec;
    rec.name = seed_attr(*a, "name");
    rec.id = seed_attr(*a, "id");
    // Only a given attribute is stored, so the record's own default stands otherwise.
    if (a->exists("retention_days")) rec.retention_days = std::atoi(seed_attr(*a, "retention_days").c_str());
    rec.require_ticket = seed_attr(*a, "require_ticket") == "true";
    store.add_account(rec, read_password_file(relative_to(fixture_path, seed_attr(*a, "password-file"))));
  }
  for (const xml_messagep& x : fixture->get_children("backup")) {
    backup_record b;
    b.account = seed_attr(*x, "account");
    if (!store.account(b.account)) throw store_error(EXIT_AUTH_FAIL, "fixture: unknown account '" + b.account + "'");
    b.kind = x->exists("kind") ? seed_attr(*x, "kind") : "partial";
    if (b.kind != "partial" && b.kind != "cumulative" && b.kind != "view")
      throw store_error(EXIT_BAD_FLAGS, "fixture: unknown backup kind '" + b.kind + "'");
    b.hidden = seed_attr(*x, "hidden") == "true";
    b.label = seed_attr(*x, "label");
    b.ctime = time_attr(*x, "ctime");
    if (b.ctime == 0) b.ctime = time(nullptr);
    b.snapctime = x->exists("snapctime") ? time_attr(*x, "snapctime") : b.ctime;
    b.expires = time_attr(*x, "expires");
    b.plugin = x->exists("plugin") ? std::atoi(seed_attr(*x, "plugin").c_str()) : 3006;
    b.backup_type = seed_attr(*x, "backup_type");
    b.workorderid = seed_attr(*x, "workorderid");
    b.run_id = "seed";
    if (x->exists("parent")) b.parent_cumulative = refs.at(seed_attr(*x, "parent"));
    // The label comes first because the staging folder is made for it.
    b.labelnum = store.allocate_label();
    std::string staging = store.make_staging(b.labelnum);
    for (const xml_messagep& s : x->get_children("stream")) {
      std::string data;
      // fill wins over file, and file over text; a stream with none of them is stored empty.
      if (s->exists("fill"))
        data = fill_bytes(std::strtoull(seed_attr(*s, "fill").c_str(), nullptr, 10),
                          std::strtoull(seed_attr(*s, "size").c_str(), nullptr, 10));
      else if (s->exists("file"))
        data = must_read(relative_to(fixture_path, seed_attr(*s, "file")));
      else
        data = seed_attr(*s, "text");
      b.streams.push_back(store.stage_stream(staging, seed_attr(*s, "fullname"), data));
    }
    for (const xml_messagep& f : x->get_children("file")) {
      view_entry e;
      e.acnt = f->exists("acnt") ? seed_attr(*f, "acnt") : b.account;
      std::string ref = seed_attr(*f, "ref");
      if (!ref.empty()) {
        auto it = refs.find(ref);
        if (it == refs.end()) throw store_error(EXIT_TARGETLIST, "fixture: view entry names unknown ref '" + ref + "'");
        e.labelnum = it->second;
      } else {
        // A number given directly is not looked up in refs, so it can name a backup that was
        // already in the store.
        e.labelnum = std::strtoull(seed_attr(*f, "labelnum").c_str(), nullptr, 10);
      }
      e.fullname = seed_attr(*f, "fullname");
      e.saveas = seed_attr(*f, "saveas");
      b.view.push_back(e);
    }
    if (!b.view.empty() && b.kind != "view") throw store_error(EXIT_BAD_FLAGS, "fixture: only views have <file> entries");
    for (const xml_messagep& c : x->get_children("comment")) {
      std::string name = seed_attr(*c, "name");
      if (!comment_name_allowed(name)) throw store_error(EXIT_BAD_FLAGS, "fixture: comment file '" + name + "' not known");
      std::string data =
          c->exists("file") ? must_read(relative_to(fixture_path, seed_attr(*c, "file"))) : seed_attr(*c, "text");
      std::string folder = staging + "/comments";
      // The result is ignored because the folder already exists from the second comment on; if it
      // could not be made, the write below fails and throws.
      mkdir(folder.c_str(), 0700);
      if (!standin::write_file_atomically(folder + "/" + name, data))
        throw store_error(EXIT_MISC, "cannot stage comment file " + name);
    }
    store.commit(staging, b);
    // The ref is recorded only after the commit, so it never leads to a backup that was merely
    // staged.
    if (x->exists("ref")) refs[seed_attr(*x, "ref")] = b.labelnum;
  }
  return refs;
}
