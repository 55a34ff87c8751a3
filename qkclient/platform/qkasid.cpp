/*
 * Keeps security identifiers as values and answers account names for them through a process-wide
 * cache. getSIDname turns the raw identifier into a qkaSID key, asks the cache, and goes to the
 * account lookup only on a miss, storing the answer. The cache object carries no state of its own:
 * its calls go to one table in a start-up slot, which make and destroy bring up and take down.
 */
#include "platform/qkasid.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/startup.h"
#include "platform/dacl.h"
#include "standins/win/security_standin.h"

qkaSID::qkaSID(const void* sid) {
  const uint8_t* p = static_cast<const uint8_t*>(sid);
  // The layout check of IsValidSid: revision 1 and at most 15 sub-authorities.
  if (!p || p[0] != 1 || p[1] > 15) return;
  // Eight header bytes plus four for each sub-authority: a count of 2 copies 16 bytes. The size
  // comes from the count byte alone, so the caller's memory must really hold that many.
  bytes_.assign(p, p + 8 + 4 * p[1]);
}

bool qkaSID::equals(const qkaSID& other) const {
  // With an empty value on either side n is 0 and memcmp is skipped; the size comparison then
  // decides, so two empty values are equal.
  size_t n = std::min(bytes_.size(), other.bytes_.size());
  if (n && memcmp(bytes_.data(), other.bytes_.data(), n) != 0) return false;
  return bytes_.size() == other.bytes_.size();
}

uint32_t qkaSID::hashvalue() const {
  if (bytes_.empty()) return 0;
  uint32_t h = length();
  // Exclusive-or ignores byte order, so identifiers with the same bytes in another order collide,
  // and equals has to tell them apart.
  for (uint8_t b : bytes_) h ^= b;
  return h;
}

ustring qkaSID::image() const {
  if (bytes_.size() < 8) return ustring();
  uint64_t authority = 0;
  // The six authority bytes have the highest first: 0,0,0,0,0,5 gives 5.
  for (int i = 2; i < 8; ++i) authority = authority << 8 | bytes_[i];
  std::string out = "S-" + std::to_string(bytes_[0]) + "-" + std::to_string(authority);
  for (size_t at = 8; at + 4 <= bytes_.size(); at += 4) {
    // Sub-authorities have the lowest byte first, unlike the authority: 32,2,0,0 gives 32 + 2*256
    // = 544.
    uint32_t v = uint32_t(bytes_[at]) | uint32_t(bytes_[at + 1]) << 8 | uint32_t(bytes_[at + 2]) << 16 |
                 uint32_t(bytes_[at + 3]) << 24;
    out += '-';
    out += std::to_string(v);
  }
  return ustring(out);
}

namespace {
// constinit sets up the slot at compile time, so static initialisers in other sources can use it
// whatever order they run in.
constinit startup_slot<sid_name_cache::table> cache_table([]() { return new sid_name_cache::table(32, true); });
}  // namespace

sid_name_cache& sid_name_cache::instance() {
  static sid_name_cache facade;  // stateless: the table lives in its slot
  return facade;
}

namespace {
const startup_slot_row<cache_table> kSidNameCache(startup_place::sid_name_cache, "SID-name cache");
}  // namespace

void sid_name_cache::make() { cache_table.make(); }

void sid_name_cache::destroy() { cache_table.destroy(); }

bool sid_name_cache::made() { return cache_table.made(); }

sid_name_cache::table& sid_name_cache::entries() const { return cache_table.get(); }

bool sid_name_cache::lookup(const qkaSID& sid, ID_NAME_USE_PAIR& out) const { return entries().lookup(sid, out); }

void sid_name_cache::store(const qkaSID& sid, const ID_NAME_USE_PAIR& value) { entries().set(sid, value); }

void sid_name_cache::clear() { entries().clear(); }

size_t sid_name_cache::size() const { return static_cast<size_t>(entries().size()); }

namespace {
const uint32_t kUnknownUse = 6;

// Cuts at the last backslash: "BUILTIN\Users" gives "Users", and a name without one comes back
// whole.
ustring without_domain(const ustring& name) {
  const char* p = name.c_str();
  const char* cut = strrchr(p, '\\');
  return cut ? ustring(cut + 1) : name;
}
}  // namespace

ustring getSIDname(const void* sid, uint32_t& use, bool short_name) {
  if (!sid) {
    use = kUnknownUse;
    return ustring("null-sid");
  }
  qkaSID key(sid);
  // Lookup and store are separate steps with no lock across them, so two threads missing on the
  // same key may both run the account lookup.
  ID_NAME_USE_PAIR pair;
  // An entry with an empty name is no answer: look again.
  if (!sid_name_cache::instance().lookup(key, pair) || pair.name.isempty()) {
    std::string name, domain;
    uint32_t kind = 0;
    if (security_standin::lookup_account_sid(sid, name, domain, kind)) {
      pair.use = kind;
      pair.name = ustring(domain.empty() ? name : domain + "\\" + name);
    } else {
      pair.use = kUnknownUse;
      pair.name = ustring("unknown-sid");
    }
    // Failures are kept too: "unknown-sid" is not empty, so it counts as an answer until the cache
    // is cleared.
    sid_name_cache::instance().store(key, pair);
  }
  use = pair.use;
  // The cache holds the full name and the domain is cut only here, so long and short requests
  // share one entry.
  return short_name ? without_domain(pair.name) : pair.name;
}

void sidname_cleanup() {
  sid_name_cache::instance().clear();
  dacl::static_cleanup();
}

ustring current_user_name() {
  passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  // pw_name points into buf, so the result must be built while buf exists. A return of 0 with
  // found null means no such account; an entry too big for the buffer also ends in "UnknownUser".
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) return ustring(pw.pw_name);
  return ustring("UnknownUser");
}
