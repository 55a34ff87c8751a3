/*
 * Adds up statistics whose values outgrow 32 bits, spreading each over records that differ only in
 * the last id character. Changes arrive through addValue, addToStat or the merge of a child list
 * and wait in their own records; update() without arguments then moves them into the totals. Both
 * paths end in modify, the one place that carries from word to word. Its delta of 0 means commit,
 * so callers that merely add must keep a zero away from it. Records are found by a linear search
 * of the ids and are read and written in place in the base list's table.
 */
#include "storage/statlist.h"

#include <cmath>
#include <cstring>
#include <ctime>

#include "base/debug.h"
#include "storage/lebytes.h"
#include "text/datetime.h"
#include "text/timewrap.h"

namespace {

// A year in seconds: a monthly record older than this starts its month again.
constexpr int64_t kYearSeconds = 31536000;

bool is_monthly(char c0) { return c0 == 'm' || c0 == 'n'; }

int64_t now_seconds() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace

// ---- records ----

statrec::statrec(uint32_t flags, const char* id4, uint32_t value) : flags(flags), value(value) { memcpy(id, id4, 4); }

statrec statrec::load(const uint8_t* record) {
  statrec r;
  r.flags = load_le32(record);
  memcpy(r.id, record + 4, 4);
  r.value = load_le32(record + 8);
  return r;
}

void statrec::store(uint8_t* record) const {
  store_le32(record, flags);
  memcpy(record + 4, id, 4);
  store_le32(record + 8, value);
}

statlist::record_bytes statlist::bytes_of(const statrec& record) {
  record_bytes out;
  record.store(out.b);
  return out;
}

// Ticks are whole seconds after the division, moved to the Unix epoch and split in local time, so
// tm_mon 6 gives 'g'. A time that cannot be converted counts as January.
char statlist_month_letter(uint64_t ticks) {
  if (ticks == 0) ticks = datetime::now_ticks();
  const int64_t seconds = static_cast<int64_t>(ticks / datetime::TICKS_PER_SECOND) - datetime::UNIX_EPOCH_SECONDS;
  struct tm fields {};
  if (!safe_localtime(seconds, fields)) return 'a';
  return static_cast<char>('a' + (fields.tm_mon % 12 + 12) % 12);
}

// ---- construction and lookup ----

statlist::statlist(uint32_t recMax) : listbase(recMax, statrec::SIZE, VERSION) {
  keep_record_size(statrec::SIZE);
  setField32(H_TYPE, TYPE);
}

statlist::statlist(const void* image, size_t available) : listbase(image, available) {
  keep_record_size(statrec::SIZE);
  // An image the base accepts may still have records of another length; the fixed offsets 4 and 8
  // used below would then read the wrong bytes, so the list is emptied.
  if (isdefined() && recSize() != statrec::SIZE) {
    debug::error("statlist::statlist  records of %u bytes are no statistics", recSize());
    empty();
  }
}

statlist::statlist(const statlist& other) : listbase(other) { keep_record_size(statrec::SIZE); }

// Slots not in use are skipped even if an old id is still in them. On a miss the found pointer is
// left untouched, which is why callers set theirs to nullptr first.
uint32_t statlist::search(const char* id4, uint8_t** found) const {
  if (!isdefined()) {
    debug::error("statlist::search  empty statlist (hdr %p, table %p, record %p)", static_cast<const void*>(hdr()),
                 static_cast<const void*>(table()), static_cast<void*>(found));
    return NOT_FOUND;
  }
  for (uint32_t i = 0; i < recMax(); ++i) {
    uint8_t* r = record(i);
    if (inUse(r) && memcmp(r + 4, id4, 4) == 0) {
      if (found) *found = r;
      return i;
    }
  }
  return NOT_FOUND;
}

bool statlist::getDouble(const char* id4, double& out) const {
  out = 0;
  char id[4] = {id4[0], id4[1], id4[2], '1'};
  bool found = false;
  // Words are read from '1' upward until the first one missing, so a gap hides the words above it.
  // With 5 in word '1' and 2 in word '2' the result is 5 + 2 * 2^32 = 8589934597. The bound keeps
  // the last id character within one byte.
  for (int word = 0; word < 256 - '1'; ++word, ++id[3]) {
    uint8_t* r = nullptr;
    if (search(id, &r) == NOT_FOUND) break;
    out += std::ldexp(static_cast<double>(load_le32(r + 8)), 32 * word);
    found = true;
  }
  return found;
}

bool statlist::addDouble(const char* id4, double value, uint32_t flags) {
  if (!std::isfinite(value) || value < 0) {
    debug::error("statlist::addDouble  refused value %g for %.4s", value, id4);
    return false;
  }
  int words = 0;
  // Counts the words needed above the lowest: 4294967301 is divided once, so words is 1. The loop
  // below then stores 1 under '2', takes 2^32 off, and stores the remaining 5 under '1'. A
  // fraction is dropped by the floor of the lowest word.
  for (double scaled = value; scaled >= 4294967296.0; scaled = std::ldexp(scaled, -32)) ++words;
  // Every word from the highest down, zero words included, so the value reads back whole.
  statrec r(flags | 1, id4, 0);
  for (int k = words; k >= 0; --k) {
    const double word = std::floor(std::ldexp(value, -32 * k));
    r.id[3] = static_cast<char>('1' + k);
    r.value = static_cast<uint32_t>(static_cast<uint64_t>(word));
    if (!addrec(r)) return false;
    value -= std::ldexp(word, 32 * k);
  }
  return true;
}

bool statlist::addStat(const statrec& record) {
  const char c0 = record.id[0];
  if (c0 == 'l') {
    if (addrec(record)) return true;
    debug::error("statlist::addStat  unable to create new local statistic");
    return false;
  }
  // Neither the month nor the value passed in is used here: one call makes 24 records, all at 0.
  if (is_monthly(c0)) {
    for (char month = 'a'; month <= 'l'; ++month) {
      for (char cls : {'m', 'n'}) {
        const char id[4] = {cls, record.id[1], month, record.id[3]};
        if (!addrec(statrec(record.flags, id, 0))) {
          debug::error("statlist::addStat  unable to create new monthly statistic");
          return false;
        }
      }
    }
    return true;
  }
  const char total[4] = {'a', record.id[1], record.id[2], record.id[3]};
  const char change[4] = {'c', record.id[1], record.id[2], record.id[3]};
  if (!addrec(statrec(record.flags, total, 0)) || !addrec(statrec(record.flags, change, record.value))) {
    debug::error("statlist::addStat  unable to create new accumulative or change statistic");
    return false;
  }
  return true;
}

// The 83 records come from 16 pairs of total and change (32), three local settings (3) and two
// monthly statistics of 24 records each (48).
bool statlist::addDefaults(int32_t kind) {
  static const char* const kPairs[] = {"ctb1", "ccb1", "cbp1", "cqh1", "cbe1", "cbs1", "cab1",
                                       "ccp1", "csb1", "cdr1", "cfd1", "ctd1", "csp1", "chs1"};
  for (const char* id : kPairs) {
    if (!addStat(id, 0)) {
      debug::error("statlist::addDefaults  error adding default stat");
      return false;
    }
  }
  if (!addStat("cac1", kind == 2 ? 1 : 0) || !addStat("cma1", kind == 1 ? 1 : 0)) {
    debug::error("statlist::addDefaults  error adding default stat");
    return false;
  }
  for (const char* id : {"ltr1", "lcr1", "lcu1", "ntx1", "npx1"}) {
    if (!addStat(id, 0)) {
      debug::error("statlist::addDefaults  error adding default local stat");
      return false;
    }
  }
  return true;
}

// ---- arithmetic ----

bool statlist::modify(uint32_t index, uint32_t delta) {
  // Each round handles one word; a carry sends the loop round again with the next word's index.
  // The record pointer is fetched anew each time, as adding records happens between rounds.
  for (;;) {
    if (!isdefined() || index >= recMax()) {
      debug::error("statlist::modify  empty statlist or invalid parameter");
      return false;
    }
    uint8_t* r = record(index);
    const statrec old = statrec::load(r);
    uint32_t value = old.value;
    if (delta != 0) {
      value += delta;
    } else {
      if (old.id[0] != 'a' && old.id[0] != 'm') {
        debug::error("statlist::modify  was not designed for this operation");
        return false;
      }
      const char change_id[4] = {old.id[0] == 'a' ? 'c' : 'n', old.id[1], old.id[2], old.id[3]};
      uint8_t* change = nullptr;
      if (search(change_id, &change) == NOT_FOUND) {
        debug::error("statlist::modify   unable to find -chg- stat");
        return false;
      }
      value += load_le32(change + 8);
      // The change is cleared as it is taken, so a second commit adds nothing.
      store_le32(change + 8, 0);
    }
    store_le32(r + 8, value);
    // Unsigned addition wrapped exactly when the sum is below the old value: 0xFFFFFFF0 + 0x20
    // leaves 0x10, and 1 is owed to the next word. Two 32-bit values never owe more than 1.
    if (value >= old.value) return true;
    // The carry goes into the next word of the same statistic: a total into the total, a change into
    // the change, a month into the same month; a word that is not there yet is made with its
    // companions at 0 first. A class without companions (a local setting, or one the table does
    // not name) gets the word alone.
    char next[4] = {old.id[0], old.id[1], old.id[2], static_cast<char>(old.id[3] + 1)};
    uint32_t at = isdefined() ? search(next) : NOT_FOUND;
    if (at == NOT_FOUND) {
      const bool companions = old.id[0] == 'a' || old.id[0] == 'c' || is_monthly(old.id[0]);
      const statrec word(old.flags, next, 0);
      if (!(companions ? addStat(word) : addrec(word)) || (at = search(next)) == NOT_FOUND) {
        debug::error("statlist::modify   failed to expand statistic");
        return false;
      }
    }
    index = at;
    // Being nonzero, this makes the next round a plain addition, so the higher word's own pending
    // change is not committed here.
    delta = 1;
  }
}

bool statlist::addValue(const char* id4, uint32_t delta) {
  // A zero must stop here, since modify would take it as a request to commit.
  if (delta == 0) return true;
  const uint32_t index = search(id4);
  if (index != NOT_FOUND) return modify(index, delta);
  return addrec(statrec(id4, delta));
}

bool statlist::addToStat(const char* id4, uint32_t delta) {
  if (delta == 0) return true;
  const uint32_t index = search(id4);
  return index != NOT_FOUND && modify(index, delta);
}

// ---- merging and committing ----

void statlist::setMonth() {
  if (!isdefined()) {
    debug::error("statlist::setMonth  empty statlist");
    return;
  }
  const char month = statlist_month_letter(0);
  // After a year the mark on this month's records may date from the same month last year, so it no
  // longer proves that their values are current.
  const bool stale = static_cast<int64_t>(timeStart()) <= now_seconds() - kYearSeconds;
  for (uint32_t i = 0; i < recMax(); ++i) {
    uint8_t* r = record(i);
    statrec s = statrec::load(r);
    if (!s.inuse() || !is_monthly(s.id[0])) continue;
    // The old mark must be tested before it is rewritten below. On the first call in April the 'd'
    // records are unmarked and go to 0, while the 'c' records lose their mark but keep March's
    // value; later calls in April find 'd' marked and leave it alone.
    if (s.id[2] == month && (!s.currentmonth() || stale)) s.value = 0;
    s.setcurrentmonth(s.id[2] == month);
    s.store(r);
  }
}

bool statlist::update(const statlist& child, uint64_t time) {
  // Merging a list into itself works from a copy, because the additions would otherwise alter the
  // records still being read.
  if (&child == this) return update(statlist(child), time);
  if (!isdefined() || !child.isdefined()) {
    debug::error("statlist::update  empty statlist");
    return false;
  }
  for (uint32_t i = 0; i < child.recMax(); ++i) {
    statrec s = statrec::load(child.record(i));
    if (!s.inuse()) continue;
    if (s.id[0] == 'n' && s.id[2] == 'x') {
      s.id[2] = statlist_month_letter(time);
      setMonth();
    }
    // Totals and local settings of the child are passed over. The child itself is not changed, so
    // merging it twice counts its changes twice.
    if (s.id[0] != 'c' && s.id[0] != 'n') continue;
    uint32_t index = search(s.id);
    if (index == NOT_FOUND) {
      // A statistic this list lacks is made at 0, then takes the change like any other.
      if (!addStat(statrec(s.flags, s.id, 0)) || (index = search(s.id)) == NOT_FOUND) {
        debug::error("statlist::update  unable to create new statistic");
        return false;
      }
    }
    // An unchanged statistic is skipped because modify would read 0 as a commit and refuse it for
    // a 'c' or 'n' record.
    if (s.value != 0 && !modify(index, s.value)) return false;
  }
  setField64(H_TIMEEND, timeEnd() - 1);
  return true;
}

bool statlist::update() {
  if (!isdefined()) {
    debug::error("statlist::update  empty statlist");
    return false;
  }
  // recMax() is read again on each pass, as a carry inside modify can add records.
  for (uint32_t i = 0; i < recMax(); ++i) {
    const uint8_t* r = record(i);
    if (!inUse(r) || (r[4] != 'a' && r[4] != 'm')) continue;
    if (!modify(i, 0)) {
      debug::error("statlist::update  unable to modify stat");
      return false;
    }
  }
  modify(search("lcu1"), 1);
  uint8_t* pace = nullptr;
  // With 3600 in "ltr1" the start time becomes an hour from now; without the record it is now.
  const uint32_t seconds = search("ltr1", &pace) != NOT_FOUND ? load_le32(pace + 8) : 0;
  setField64(H_TIMESTART, static_cast<uint64_t>(now_seconds()) + seconds);
  uint8_t* count = nullptr;
  setField64(H_TIMEEND, search("lcr1", &count) != NOT_FOUND ? load_le32(count + 8) : 0);
  return true;
}

// Committing first leaves the changes at 0, so the swap of names turns the full total into a
// pending change. With "aac1" at 5 and "cac1" at 2, the commit gives 7 and 0, and after
// toCreateChanges "cac1" holds 7 and "aac1" 0. Only three characters are compared and replaced, so
// higher words move along with the first.
bool statlist::exchange_ids(const char (*pairs)[2][4], int count) {
  if (!update()) return false;
  for (uint32_t i = 0; i < recMax(); ++i) {
    uint8_t* id = record(i) + 4;
    for (int p = 0; p < count; ++p) {
      const int side = memcmp(id, pairs[p][0], 3) == 0 ? 0 : memcmp(id, pairs[p][1], 3) == 0 ? 1 : -1;
      if (side < 0) continue;
      memcpy(id, pairs[p][1 - side], 3);
      break;
    }
  }
  return true;
}

bool statlist::toCreateChanges() {
  static const char kPairs[][2][4] = {{"aac", "cac"}, {"ama", "cma"}, {"asp", "csp"}, {"ahs", "chs"}};
  return exchange_ids(kPairs, 4);
}

// Here "aac1" at 7 becomes "cda1" at 7, while "cac1" is in no pair and stays at its committed 0. A
// parent that merges the list makes the deletion statistic if it lacks one and adds the 7 to its
// pending change.
bool statlist::toDeleteChanges() {
  static const char kPairs[][2][4] = {{"aac", "cda"}, {"ama", "cdm"}, {"asp", "csd"}, {"ahs", "chd"}};
  return exchange_ids(kPairs, 4);
}
