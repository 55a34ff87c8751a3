#include "xml/ids.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/startup.h"

// The constants are built by their slots' makers when the start-up list asks, never by a static
// constructor, so no other file's start-up code can see them half made.
constinit startup_slot<id_record> default_id_record([] { return new id_record(ustring("0")); });
constinit startup_slot<pidtype> unset_pid([] { return new pidtype(); });
constinit startup_slot<pidtype> console_pid([] { return new pidtype(ustring("scc"), 101); });
constinit startup_slot<pidtype> admin_server_pid([] { return new pidtype(ustring("mcs"), 102); });
constinit startup_slot<pidtype> agent_pid([] { return new pidtype(ustring("agent"), 0); });
constinit startup_slot<widtype> no_wid([] { return new widtype(widtype::parse(ustring("0"))); });
constinit startup_slot<widtype> browse_wid([] { return new widtype(widtype::parse(ustring("Browse"))); });

namespace {
const startup_slot_row<default_id_record> kDefaultIdRecord(startup_place::default_id_record, "default id record");
const startup_slot_row<unset_pid> kUnsetPid(startup_place::unset_pid, "unset plug-in id");
const startup_slot_row<console_pid> kConsolePid(startup_place::console_pid, "console plug-in id");
const startup_slot_row<admin_server_pid> kAdminServerPid(startup_place::admin_server_pid,
                                                         "administrator-server plug-in id");
const startup_slot_row<agent_pid> kAgentPid(startup_place::agent_pid, "agent plug-in id");
const startup_slot_row<no_wid> kNoWid(startup_place::no_wid, "no-work-order id");
const startup_slot_row<browse_wid> kBrowseWid(startup_place::browse_wid, "browse work-order id");
}  // namespace

widtype widtype::parse(const ustring& text) {
  const char* p = text.c_str();
  const char* hash = strrchr(p, '#');
  if (hash && hash[1] != 0 && strspn(hash + 1, "0123456789") == strlen(hash + 1)) {
    // Digits only, so the one failure left is overflow: a number beyond the range keeps its limit.
    long v = strtol(hash + 1, nullptr, 10);
    if (v > INT_MAX) v = INT_MAX;
    return widtype(ustring(p, static_cast<int>(hash - p)), static_cast<int32_t>(v));
  }
  return widtype(text, -1);
}

ustring widtype::image(bool with_number) const {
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
