/*
 * Turns work-order ids, plug-in ids and client-id records into text and back, and builds the keys
 * and filters that rest on them. Work-order text enters through widtype::parse, which splits the
 * name from the sequence number; image is its counterpart, and the hash methods work on that text.
 * A plug-in number is a family plus a kind, and naming, filtering and key making take it apart
 * again. The state that concurrent callers change here is g_last_new_id, the counter behind
 * new_nah and new_cod. The process-wide constants exist only once their slots' makers have run.
 */
#include "xml/ids.h"

#include <time.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/debug.h"
#include "base/startup.h"

// The constants are built by their slots' makers when the start-up list asks, never by a static
// constructor, so no other file's start-up code can see them half made.
constinit startup_slot<id_record> default_id_record([] { return new id_record(ustring("0")); });
constinit startup_slot<pidtype> unset_pid([] { return new pidtype(); });
constinit startup_slot<pidtype> console_pid([] { return new pidtype(101); });
constinit startup_slot<pidtype> admin_server_pid([] { return new pidtype(102); });
constinit startup_slot<pidtype> agent_pid([] { return new pidtype(0); });
constinit startup_slot<widtype> no_wid([] { return new widtype(widtype::parse(ustring("0"))); });
constinit startup_slot<widtype> browse_wid([] { return new widtype(widtype::parse(ustring("Browse"))); });
// The bare text "NAH" lacks the dash that is_new looks for, so this constant does not count as a
// newly made id.
constinit startup_slot<widtype> nah_wid([] { return new widtype(widtype::parse(ustring("NAH"))); });
constinit startup_slot<pluginidlist> empty_plugin_list([] { return new pluginidlist(); });

namespace {
const startup_slot_row<default_id_record> kDefaultIdRecord(startup_place::default_id_record, "default id record");
const startup_slot_row<unset_pid> kUnsetPid(startup_place::unset_pid, "unset plug-in id");
const startup_slot_row<console_pid> kConsolePid(startup_place::console_pid, "console plug-in id");
const startup_slot_row<admin_server_pid> kAdminServerPid(startup_place::admin_server_pid,
                                                         "administrator-server plug-in id");
const startup_slot_row<agent_pid> kAgentPid(startup_place::agent_pid, "agent plug-in id");
const startup_slot_row<no_wid> kNoWid(startup_place::no_wid, "no-work-order id");
const startup_slot_row<browse_wid> kBrowseWid(startup_place::browse_wid, "browse work-order id");
const startup_slot_row<nah_wid> kNahWid(startup_place::nah_wid, "NAH work-order id");
const startup_slot_row<empty_plugin_list> kEmptyPluginList(startup_place::empty_plugin_list, "empty plug-in list");
}  // namespace

widtype widtype::parse(const ustring& text) {
  const char* p = text.c_str();
  const char* hash = strrchr(p, '#');
  // The check for a following character is needed because strspn and strlen are both 0 on an empty
  // tail; without it "x#" would parse as sequence 0 instead of staying a plain name.
  if (hash && hash[1] != 0 && strspn(hash + 1, "0123456789") == strlen(hash + 1)) {
    // Digits only, so the one failure left is overflow: a number beyond the range keeps its limit.
    long v = strtol(hash + 1, nullptr, 10);
    // strtol stops at LONG_MAX, which can be wider than the int32_t field, so "x#99999999999" ends
    // as 2147483647 instead of being cut down to its low bits.
    if (v > INT_MAX) v = INT_MAX;
    return widtype(ustring(p, static_cast<int>(hash - p)), static_cast<int32_t>(v));
  }
  return widtype(text, -1);
}

ustring widtype::image(bool with_number) const {
  // Negative numbers are left out, so ("job", -1) and ("job", -2) share the text "job" although
  // operator== tells them apart.
  if (!with_number || seq < 0) return name;
  char number[16];
  snprintf(number, sizeof number, "%d", seq);
  std::string text = name.c_str();
  text += '#';
  text += number;
  return ustring(text);
}

bool widtype::operator==(const widtype& other) const { return seq == other.seq && name.equals_nocase(other.name); }

ustring pidtype::image_number_first() const {
  char number[16];
  snprintf(number, sizeof number, "%d-", this->number);
  std::string text = number;
  text += name.c_str();
  return ustring(text);
}

bool pidtype::operator==(const pidtype& other) const {
  return number == other.number && ustring(name).equals_nocase(other.name);
}

// ---- Plug-in kinds and families ----

namespace {
// The display names of the product's plug-in kinds; this program is kind 6.
constexpr const char* kKindNames[45] = {
    "agent",       "Files",  "NDMP",      "WinFiles", "Exchange", "Oracle",    "SQL",         "Mailbox",
    "SystemState", "Lotus",  "GroupWise", "MySQL",    "DB2",      "Sybase",    "Informix",    "PostgreSQL",
    "VMware",      "HyperV", "Image",     "Share",    "Cluster",  "Cloud",     "SharePoint",  "Archive",
    "Replicate",   "Verify", "Stage",     "Migrate",  "Purge",    "Catalog",   "Dedup",       "Filter",
    "Mount",       "Browse", "Notes",     "Xen",      "KVM",      "Container", "ObjectStore", "Directory",
    "Snapshot",    "Volume", "Tape",      "Script",   "Report",
};

constexpr struct {
  int32_t family;
  const char* name;
} kFamilies[] = {
    {0, "none"},           {1000, "Linux"},     {2000, "Solaris"},   {3000, "Windows"},
    {4000, "HP-UX"},       {5000, "AIX"},       {6000, "MacOSX"},    {7000, "Netapp"},
    {8000, "Pendrel/QRT"}, {9000, "mcsdebug"},  {10000, "Novell"},   {11000, "FreeBSD"},
    {12000, "SCO"},        {13000, "UnixWare"}, {14000, "Marrowby"}, {15000, "zfs"},
};

bool all_digits(const char* p) { return *p && strspn(p, "0123456789") == strlen(p); }

std::string digits_of(int64_t value) { return std::to_string(value); }

// The last number handed out by new_nah and new_cod.
std::atomic<uint64_t> g_last_new_id{0};

// Takes the clock's milliseconds or the last number plus one, whichever is larger. With the last
// number at 5000, a clock at 5000 gives 5001, and so does a clock set back to 4000; numbers keep
// rising within the process.
widtype new_id(const char* prefix) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec / 1000000);
  uint64_t last = g_last_new_id.load();
  uint64_t next;
  // A failed exchange reloads last with the number now stored, so next is worked out afresh on
  // each turn. Two threads therefore cannot both take the same number.
  do {
    next = ms > last ? ms : last + 1;
  } while (!g_last_new_id.compare_exchange_weak(last, next));
  return widtype::parse(ustring(std::string(prefix) + std::to_string(next)));
}
}  // namespace

ustring plugin_kind_name(int32_t kind) {
  if (kind >= 0 && kind < 45) return ustring(kKindNames[kind]);
  switch (kind) {
    case 101:
      return ustring("scc");
    case 102:
      return ustring("mcs");
    case 103:
      return ustring("sched");
    case 999:
      return ustring("kind_max");
    case -1:
      return ustring("none");
    default:
      return ustring();
  }
}

ustring pidtype::family_name(int32_t family) {
  // Only the exact family number matches: 3006 gives an empty text, so callers pass family()
  // rather than the whole plug-in number.
  for (const auto& f : kFamilies)
    if (f.family == family) return ustring(f.name);
  return ustring();
}

pidtype::pidtype(int32_t number) : number(number) {
  // Negative numbers are kept out because the remainder keeps their sign: -1 % 1000 is -1, which
  // plugin_kind_name would call "none". The limit of 998 leaves 3999 without a name rather than
  // calling it "kind_max".
  if (number >= 0 && number % 1000 <= 998) name = plugin_kind_name(number % 1000);
}

pidtype::pidtype(int32_t family, int32_t kind) : number(family + kind) {
  if (kind >= 0 && kind <= 998) name = plugin_kind_name(kind);
}

void pidtype::normalise() {
  if (number < 1000) number += 3000;
}

ustring pidtype::image(bool with_number) const {
  if (!with_number || number < 0) return name;
  return ustring(std::string(name.c_str()) + "#" + digits_of(number));
}

uint32_t pidtype::hash() const { return image(true).hashvalue(); }

ustring pidtype::make_key(const widtype& second, int32_t n) const {
  std::string key = image(true).c_str();
  // Only a wholly empty second is skipped. A name with sequence -1 still writes that number, so
  // plug-in 3006 with ("a b", -1) and n = 4 gives "SQL#3006--1-a_b#4".
  if (!(second.name.isempty() && second.seq == -1)) {
    if (!key.empty()) key += '-';
    key += digits_of(second.seq) + "-" + second.name.c_str();
  }
  if (n >= 0) {
    key += '#';
    key += digits_of(n);
  }
  for (char& c : key)
    if (c == '\\' || c == ' ') c = '_';
  return ustring(key);
}

ustring pidtype::make_key(const widtype& second, int32_t n, const id_record& client) const {
  if (!client.is_set(2)) return make_key(second, n);
  std::string plugin = image(true).c_str();
  std::string target = client.target_client_id.c_str();
  std::string head = plugin.empty() ? target : plugin + "-" + target;
  // The unset plug-in id has an empty image, so this call yields just what follows the plug-in
  // part: "1-w" for ("w", 1), or "#0" for an empty second with n = 0.
  std::string rest = pidtype().make_key(second, n).c_str();
  // The rest has no leading dash of its own, so one is added here, except before "#n" or when
  // nothing follows: "SQL#3006-t_2-1-w" but "SQL#3006-t_2#0".
  std::string key = rest.empty() || rest[0] == '#' ? head + rest : head + "-" + rest;
  for (char& c : key)
    if (c == '\\' || c == ' ') c = '_';
  return ustring(key);
}

// ---- Work-order ids ----

widtype widtype::new_nah() { return new_id("NAH-"); }
widtype widtype::new_cod() { return new_id("COD-"); }

uint32_t widtype::hash() const { return image(true).hashvalue(); }

bool widtype::is_empty() const { return name.isempty() || name.equals_nocase(ustring("0")); }

bool widtype::is_new() const { return strncmp(name.c_str(), "NAH-", 4) == 0; }

widtype subwid(const widtype& parent, int32_t seqnum) {
  // The name is parsed again so that a parent named "x#5" gives "x#8" for sequence 8, not "x#5#8";
  // the parent's own seq is not consulted.
  widtype id = widtype::parse(parent.name);
  id.seq = seqnum < 0 ? -1 : seqnum;
  return id;
}

// ---- Client-id records ----

ustring id_record::image(int index) const {
  switch (index) {
    case 1:
      return client_id;
    case 2:
      return target_client_id;
    case 3:
      return vc_client_id;
    case 4:
      return target_uuid;
    default:
      return ustring("0");
  }
}

void id_record::set(int index, const ustring& text) {
  switch (index) {
    case 1:
      client_id = text;
      break;
    case 2:
      target_client_id = text;
      break;
    case 3:
      vc_client_id = text;
      break;
    case 4:
      target_uuid = text;
      break;
    default:
      client_id = target_client_id = vc_client_id = target_uuid = ustring("0");
  }
}

bool id_record::is_set(int index) const {
  if (index == 0) return true;
  if (index < 1 || index > 4) return false;
  ustring text = image(index);
  return !text.isempty() && !text.equals_nocase(ustring("0"));
}

bool id_record::client_id_missing() const { return !is_set(1); }

// Differs from client_id_missing on an empty text, as in a default-built record: that is missing,
// but not zero.
bool id_record::client_id_is_zero() const { return client_id.equals_nocase(ustring("0")); }

// ---- Plug-in id lists ----

pluginidlist::pluginidlist(const stringlist& codes, int mode) {
  if (!codes.isempty()) enter_plugin_code(codes, mode);
}

// Calls add up: entries and errors are appended to, while the mode is replaced and from then on
// governs the earlier entries too.
void pluginidlist::enter_plugin_code(const stringlist& codes, int mode) {
  mode_ = mode;
  std::string errors = errors_.c_str();
  for (int32_t i = 0; i < codes.size(); ++i) {
    const ustring& code = codes[i];
    if (all_digits(code.c_str())) {
      unsigned value = 0;
      if (sscanf(code.c_str(), "%u", &value) != 1) value = 0;
      entries_.push_back(pidtype(static_cast<int32_t>(value)));
    } else {
      errors += "\"";
      errors += code.c_str();
      errors += "\" ";
      debug::printf("Plugin-id code must be in decimal value. (error=%s)", code.c_str());
    }
  }
  errors_ = ustring(errors);
}

bool pluginidlist::contains(int32_t p) const {
  // For p = 3006 the three tests accept the entries 3006, 3000 and 6. They work one way: an entry
  // 3006 does not match p = 6.
  for (const pidtype& e : entries_)
    if (p == e.number || p - p % 1000 == e.number || e.number == p % 1000) return true;
  return false;
}

bool pluginidlist::excludes(int32_t p) const {
  // Without this, a TAKE list with no entries would exclude every plug-in.
  if (entries_.empty()) return false;
  return mode_ == LEAVE_OUT ? contains(p) : !contains(p);
}

// ---- Numeric ids ----

numid::numid(const ustring& text) {
  int v = 0;
  if (sscanf(text.c_str(), "%d", &v) != 1) v = 0;
  // Widening through int64_t keeps the sign, so "-1" becomes 18446744073709551615, and image
  // prints it that way.
  value = static_cast<uint64_t>(static_cast<int64_t>(v));
}

ustring numid::image() const { return ustring(std::to_string(value)); }
