/*
 * Builds the plain session record from ready values and judges it against a clock that can be
 * swapped. The constructors only fill fields; isvalid and is_current ask ticket_clock::now() at
 * the time of the call, so the verdict on one record can change as time passes. A ticket given as
 * text keeps its zero fields and therefore fails isvalid at the session id. Log lines about a text
 * go through ticket_log_text.
 */
#include "net/sessionticket.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/debug.h"
#include "storage/blkpath.h"
#include "options/name_tables.h"
#include "text/format.h"

namespace {
std::atomic<ticket_clock::clock_fn> g_ticket_clock{nullptr};
}  // namespace

// Hands back the clock that was in force, so a caller can reinstate it later; null in the slot
// means the system clock.
ticket_clock::clock_fn ticket_clock::set(clock_fn clock) { return g_ticket_clock.exchange(clock); }

int64_t ticket_clock::now() {
  if (clock_fn clock = g_ticket_clock.load()) return clock();
  return static_cast<int64_t>(time(nullptr));
}

sessionticket::sessionticket(uint64_t sessionid, const id_record& client, int64_t systemid, bool overtime,
                             const ustring& path, const ustring& permission_names, int64_t starttime, int64_t endtime)
    : sessionid(sessionid),
      client(client),
      systemid(systemid),
      overtime(overtime),
      path(path),
      permissions(account_rights_names(permission_names)),
      starttime(starttime),
      endtime(endtime) {}

sessionticket::sessionticket(const ustring& text) {
  debug::printf("sessionticket::sessionticket Badly formed xml\n  %s", ticket_log_text(text).c_str());
}

ustring sessionticket::image() const { return ustring(); }

bool sessionticket::iscomplete(ustring& reason) const {
  reason = ustring("missing attribute 'id'");
  return false;
}

// Without overtime the end second itself no longer counts as current, whereas isvalid still
// accepts now == endtime.
bool sessionticket::is_current() const { return ticket_clock::now() < endtime || overtime; }

bool sessionticket::isvalid(const tzelid& system, ustring& reason) const {
  int64_t now = ticket_clock::now();
  const char* fail = nullptr;
  if (sessionid == 0)
    fail = "bad sessionid";
  else if (client.client_id.isempty())
    fail = "bad clientid";
  else if (path.isempty() || !is_valid_name_text(path))
    fail = "bad path";
  else if (permissions == 0)
    fail = "bad permissions";
  else if (starttime > now)
    fail = "bad start time";
  else if (endtime < now)
    fail = "bad end time";
  if (fail) {
    reason = ustring(fail);
    return false;
  }
  // Compared in 64 bits: a server created after 2038 has a creation time above INT32_MAX.
  const auto created = static_cast<int64_t>(system.createtime);
  // Reached only when the rules above hold, so a foreign system is reported only for an otherwise
  // good ticket.
  if (created != systemid) {
    reason = format_string_std("bad zelid %lu != %s", static_cast<unsigned long>(systemid), system.image().c_str());
    return false;
  }
  return true;
}

bool text_is_true(const ustring& text) {
  if (text.isempty()) return false;
  const char* t = text.c_str();
  return strcasecmp(t, "true") == 0 || strcmp(t, "1") == 0 || strcasecmp(t, "yes") == 0;
}

// The order is part of the result: text first, then code, hashed as one run with no separator.
hashcode ticket_digest(const ustring& text, const hashcode& code) {
  std::vector<unsigned char> bytes(text.c_str(), text.c_str() + text.bytelength());
  bytes.insert(bytes.end(), code.data(), code.data() + hashcode::SIZE);
  hashcode out;
  lowhash::hash_buffer(out, bytes.data(), static_cast<int32_t>(bytes.size()));
  return out;
}

ustring ticket_log_text(const ustring& text) {
  hashcode digest;
  lowhash::hash_buffer(digest, text.c_str(), text.bytelength());
  return format_string_std("ticket of %d bytes, sha1 %s", static_cast<int>(text.bytelength()),
                           digest.short_hex().c_str());
}
