/*
 * Builds the agent's XML messages and reads their identifier fields back. A message made from a
 * tag, from a kind or empty is stamped with the version attribute, while one parsed from text or a
 * file keeps exactly what it arrived with. The identifier setters and getters are two halves of
 * one format, so an attribute name changed on one side must change on the other. Two constant
 * tables turn message kinds and result codes into names.
 */
#include "agent/agent_message.h"

#include <utility>

#include "base/strassoc.h"
#include "text/format.h"

namespace {

constexpr const char* kMsgverName = "msgver";
constexpr const char* kMsgverValue = "1";

// Indexed directly by xam_kind, so the order and number of entries must follow the enumerators:
// XAM_WORKORDER is 3 and picks "workorder".
const char* const kXamKindNames[] = {"XAM_NO_MESSAGE ", "client", "plugin",  "workorder",
                                     "adhoc",           "browse", "wub",     "status",
                                     "logdir",          "hello",  "message", "XAM_LAST_VALUE "};

struct cr_name_row {
  int32_t code;
  const char* name;
};
// The names as the peer prints them: padded to the longest one's 23 characters.
const cr_name_row kCrNames[] = {
    {CR_SUCCESS, "CR_SUCCESS             "},
    {CR_ERROR, "CR_ERROR               "},
    {CR_ALREADY_REGISTERED, "CR_ALREADY_REGISTERED  "},
    {CR_CID_NOT_FOUND, "CR_CID_NOT_FOUND       "},
    {CR_SAID_NOT_FOUND, "CR_SAID_NOT_FOUND      "},
    {CR_INCOMPATIBLE_VERSION, "CR_INCOMPATIBLE_VERSION"},
    {CR_NO_CONNECTION, "CR_NO_CONNECTION       "},
    {CR_LAST_MESSAGE, "CR_LAST_MESSAGE        "},
};

// A client id other than the first is written only when it says something.
bool names_a_client_id(const ustring& id) { return !id.isempty() && !id.equals(ustring("0")); }

}  // namespace

ustring xam_kind_image(int32_t kind) {
  // Both bounds have a table entry, so 11 is still looked up and 12 is the first value refused.
  if (kind < XAM_NO_MESSAGE || kind > XAM_LAST_VALUE) return "UNKNOWN";
  return kXamKindNames[kind];
}

ustring cr_image(int32_t code) {
  // The codes have gaps (8, 16, 33), so the table is searched rather than indexed.
  for (const cr_name_row& r : kCrNames)
    if (r.code == code) return r.name;
  return "UNKNOWN";
}

agent_message::agent_message(const ustring& tag) : xml_message(tag) { set(kMsgverName, kMsgverValue); }

agent_message::agent_message() { set(kMsgverName, kMsgverValue); }

agent_message::agent_message(xam_kind kind, const id_record& ids) : xml_message(xam_kind_image(kind)) {
  set_cid(ids);
  set(kMsgverName, kMsgverValue);
}

agent_message::agent_message(from_text_t, const ustring& text) : xml_message(text, true, false) {}

agent_message::agent_message(fileref file) : xml_message(std::move(file), true) {}

agent_message::~agent_message() = default;

void agent_message::set_wid(const widtype& wid) { set("wid", wid.image()); }

void agent_message::set_pid(const pidtype& pid) {
  // Only the pair of empty name and -1 counts as unset: a plug-in "x" with -1 is still written,
  // with "pidnum" as -1.
  if (pid.get_name().isempty() && pid.number == -1) return;
  set("pid", pid.get_name());
  set("pidnum", format_string_std("%d", pid.number));
}

void agent_message::set_cid(const id_record& ids) {
  set("cid", ids.client_id);
  if (names_a_client_id(ids.target_client_id)) set("targetCid", ids.target_client_id);
  if (names_a_client_id(ids.vc_client_id)) set("vcCid", ids.vc_client_id);
  if (names_a_client_id(ids.target_uuid)) set("targetUUID", ids.target_uuid);
}

void agent_message::set_ids(const id_record& ids, const pidtype& pid, const widtype& wid) {
  set_cid(ids);
  set_pid(pid);
  set_wid(wid);
}

void agent_message::set_ack() { set("ack", "yes"); }

void agent_message::set_ipaddr(const ipaddr& address) {
  // Returning early also leaves an "ipaddr" set earlier in place.
  if (address.isnull()) return;
  set("ipaddr", address.image(false));
}

id_record agent_message::get_cid() const {
  // An id of "0" that set_cid left out comes back as empty, not as "0".
  return id_record(get_unescaped("cid"), get_unescaped("targetCid"), get_unescaped("vcCid"),
                   get_unescaped("targetUUID"));
}

pidtype agent_message::get_pid() const {
  // With just one of the two present the other takes its reading for an absent value: "pid" alone
  // gives number 0, not -1.
  if (!exists("pid") && !exists("pidnum")) return pidtype(ustring(), -1);
  return pidtype(get_unescaped("pid"), strassoc::to_int(get_unescaped("pidnum")));
}

void agent_message::get_ids(id_record& ids, pidtype& pid, widtype& wid) const {
  ids = get_cid();
  pid = get_pid();
  wid = widtype::parse(get_unescaped("wid"));
}

int32_t agent_message::get_errno() const {
  // Tested before "errno", so a reply that did not parse is not taken for one that reports no
  // error.
  if (!is_valid()) return -1;
  if (!exists("errno")) return 0;
  return strassoc::to_int(get_unescaped("errno"));
}

bool agent_message::needs_ack() const { return is_valid() && exists("ack") && get_bool("ack", false); }

bool agent_message::listenfirst() const { return !(tag.equals(ustring("browse")) || tag.equals(ustring("logdir"))); }
