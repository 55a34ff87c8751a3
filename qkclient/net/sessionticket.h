// The older session ticket: a plain record of the rights a client holds for one session (session
// id, client id, issuing server system, server path, account rights, validity window) with its
// validity check. Tickets now arrive in the secure form (net/securesessionticket.h), which can
// be turned into this record; the older text form is not read (a ticket from text stays empty).
// Also the unit's helpers: the boolean text reader, the ticket digest and the masked log form of
// a ticket text. A ticket is an opaque credential: nothing here grants a right from it.
//
// Times are 64-bit seconds since 1970, so the rules hold after 2038. A record is built and read by
// one thread; the clock may be replaced by tests before tickets are checked.
#pragma once

#include <cstdint>

#include "base/hashcode.h"
#include "storage/tnodeid.h"
#include "text/ustring.h"
#include "xml/ids.h"

namespace ticket_clock {
using clock_fn = int64_t (*)();
// The clock of the validity rules (seconds since 1970); null restores the system clock.
clock_fn set(clock_fn clock);
int64_t now();
}  // namespace ticket_clock

class sessionticket {
 public:
  sessionticket() = default;
  // permission_names: comma-separated account-right names.
  sessionticket(uint64_t sessionid, const id_record& client, int64_t systemid, bool overtime, const ustring& path,
                const ustring& permission_names, int64_t starttime, int64_t endtime);
  // The older text form is not read: always the trace line and an empty record.
  explicit sessionticket(const ustring& text);

  // The older text form is not written: empty.
  ustring image() const;
  // The older form is never complete: false with "missing attribute 'id'".
  bool iscomplete(ustring& reason) const;
  // Before the end time, or usable after it (overtime).
  bool is_current() const;
  // The rules in order; the first that fails sets reason and answers false (reason unchanged when
  // all hold). The overtime flag plays no part.
  bool isvalid(const tzelid& system, ustring& reason) const;

  uint64_t sessionid = 0;
  id_record client;
  int64_t systemid = 0;
  bool overtime = false;
  ustring path;
  uint32_t permissions = 0;
  int64_t starttime = 0;
  int64_t endtime = 0;
};

// False for an empty text; true for "true", "1" or "yes" in any case.
bool text_is_true(const ustring& text);
// SHA-1 over the text's bytes followed by the 20 bytes of code.
hashcode ticket_digest(const ustring& text, const hashcode& code);
// How a ticket text appears in logs: never the text itself, but its length and the first digits
// of its SHA-1 ("ticket of %d bytes, sha1 %s").
ustring ticket_log_text(const ustring& text);
