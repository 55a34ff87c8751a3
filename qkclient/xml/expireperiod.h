// expireperiod: when a backup expires. A period is "days=N", "weeks=N", "months=N" or "years=N"; a
// retention policy list maps the retention classes of a backup (daily, weekly, monthly, yearly,
// none) to periods, one entry per class, as "dailies=...", "weeklies=...", "monthlies=...",
// "yearlies=..." or "none=...". The calendar arithmetic is the period arithmetic of the option
// layer (options/period.h), which the period flags share.
//
// Stateless; any thread. Refusals are false results (or 0) with at most a debug trace.
#pragma once

#include <cstdint>

#include "options/period.h"
#include "text/stringlist.h"
#include "text/ustring.h"

class expireperiod {
 public:
  // Retention classes of a backup, as bits of its retention mask.
  enum retention_bit : int32_t { DAILY = 0x01, WEEKLY = 0x02, MONTHLY = 0x04, YEARLY = 0x08, NONE = 0x10 };

  static bool parse_units(const ustring& text, int32_t& ptype, int32_t& count) {
    return period::parse_units(text, ptype, count);
  }
  static bool is_period(const ustring& text);
  static bool calculate_period(uint64_t base, int32_t ptype, int32_t count, uint64_t& result, int32_t& days, bool utc) {
    return period::calculate_period(base, ptype, count, result, days, utc);
  }
  static bool calculate_period_utc(uint64_t base, int32_t ptype, int32_t count, uint64_t& result);
  // The point count periods before now.
  static bool calculate_from_now(int32_t ptype, int32_t count, uint64_t& result) {
    return period::before_now(ptype, count, result);
  }
  // The days from now to count periods ahead.
  static bool calculate_from_now(int32_t ptype, int32_t count, int32_t& days) {
    return period::days_from_now(ptype, count, days);
  }
  static int32_t days_in_month(int32_t year, int32_t month) { return period::days_in_month(year, month); }

  // True when every entry is a policy name (any case), "=" and a period text; true for none.
  static bool valid_policies(const stringlist& policies);
  // The expiry (ticks, UTC) of a backup of the retention classes made at base: the period of the
  // first of yearlies, monthlies, weeklies, dailies whose class the backup has, else of none; 0
  // when nothing applies, the period does not parse or its count is 0. An empty list gives base.
  static uint64_t get_policy_expire(const stringlist& policies, uint64_t base, int32_t retention_mask);
};
