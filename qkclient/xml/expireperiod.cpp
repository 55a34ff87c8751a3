/*
 * Works out a backup's expiry from "class=period" entries and its retention mask.
 * get_policy_expire sorts the whole list into slots, picks one slot by class and only then parses
 * that slot's period, so a bad period in a class not chosen has no effect. valid_policies is
 * stricter: it refuses unknown names and any bad period. A result of 0 stands for both no expiry
 * and failure; only the debug trace tells them apart.
 */
#include "xml/expireperiod.h"

#include "base/debug.h"
#include "options/name_tables.h"

namespace {

// Policy names in the order of their slots; "none" applies when no class matches.
const char* const kPolicyNames[] = {"dailies", "weeklies", "monthlies", "yearlies", "none"};
constexpr int32_t kPolicyCount = 5;
// Must stay the index of "none" in kPolicyNames; the slots in kOrder depend on the same order.
constexpr int32_t kNoneSlot = 4;

// The policy slot of a name (any case); -1 for another name.
int32_t policy_slot(const ustring& name) {
  for (int32_t i = 0; i < kPolicyCount; ++i)
    if (name.equals_nocase(kPolicyNames[i])) return i;
  return -1;
}

// Splits an entry at its first "="; false when either side is empty.
bool split_entry(const ustring& entry, ustring& name, ustring& units) {
  // The first "=" is the right one because the period has its own: "weeklies=weeks=2" splits into
  // "weeklies" and "weeks=2".
  const int32_t eq = entry.find_char(0, '=');
  // For "dailies=", eq is 7 and 8 >= 8 refuses it; eq 0 means an empty name.
  if (eq <= 0 || eq + 1 >= entry.bytelength()) return false;
  name = entry.substr(0, static_cast<uint64_t>(eq));
  units = entry.substr(static_cast<uint64_t>(eq + 1));
  return true;
}

}  // namespace

bool expireperiod::is_period(const ustring& text) {
  int32_t ptype = 0, count = 0;
  return parse_units(text, ptype, count);
}

bool expireperiod::calculate_period_utc(uint64_t base, int32_t ptype, int32_t count, uint64_t& result) {
  int32_t days = 0;
  return calculate_period(base, ptype, count, result, days, true);
}

bool expireperiod::valid_policies(const stringlist& policies) {
  for (const ustring& entry : policies) {
    ustring name, units;
    int32_t ptype = 0, count = 0;
    if (!split_entry(entry, name, units) || policy_slot(name) < 0 || !parse_units(units, ptype, count)) return false;
  }
  return true;
}

uint64_t expireperiod::get_policy_expire(const stringlist& policies, uint64_t base, int32_t retention_mask) {
  debug::printf("expireperiod::get_policy_expire Given retention types='%s', expirepolicy_lst='%s'",
                retention_set(retention_mask).image().c_str(), policies.join(' ').c_str());
  if (policies.isempty()) return base;
  ustring given[kPolicyCount];
  bool present[kPolicyCount] = {};
  ustring last_name;
  for (const ustring& entry : policies) {
    ustring name, units;
    if (!split_entry(entry, name, units)) {
      debug::printf("expireperiod::get_policy_expire policy type or period type are empty.");
      // A malformed entry ends the whole calculation, whatever its class, while an unknown name is
      // only skipped.
      return 0;
    }
    // Kept for the "No match" trace; it is the last entry's name, even an unknown one.
    last_name = name;
    const int32_t slot = policy_slot(name);
    if (slot < 0) {
      debug::printf("expireperiod::get_policy_expire Invalid policy type='%s'", name.c_str());
      continue;
    }
    // A repeated class overwrites the earlier one, so the last entry wins.
    given[slot] = units;
    present[slot] = true;
  }

  struct choice {
    int32_t bit;
    int32_t slot;
    const char* trace;
  };
  // Longest class first. With the mask DAILY | WEEKLY and entries for both, the yearly and monthly
  // bits miss and slot 1 is chosen. Without a weeklies entry the search goes on to dailies.
  static const choice kOrder[] = {
      {YEARLY, 3, "expireperiod::get_policy_expire using 'yearly' retention type"},
      {MONTHLY, 2, "expireperiod::get_policy_expire using 'monthly' retention type"},
      {WEEKLY, 1, "expireperiod::get_policy_expire using 'weekly' retention type"},
      {DAILY, 0, "expireperiod::get_policy_expire using 'daily' retention type"},
  };
  int32_t chosen = -1;
  for (const choice& c : kOrder) {
    if ((retention_mask & c.bit) != 0 && present[c.slot]) {
      debug::printf("%s", c.trace);
      chosen = c.slot;
      break;
    }
  }
  // Also reached when the backup has a class but the list has no entry for it. The mask's NONE bit
  // is not consulted.
  if (chosen < 0 && present[kNoneSlot]) chosen = kNoneSlot;
  if (chosen < 0) {
    debug::printf("expireperiod::get_policy_expire No match rtypes='%s' policy_type='%s'",
                  retention_set(retention_mask).image().c_str(), last_name.c_str());
    return 0;
  }
  int32_t ptype = 0, count = 0;
  if (!parse_units(given[chosen], ptype, count)) {
    debug::printf("expireperiod::get_policy_expire Unable to parse_period.");
    return 0;
  }
  // Leaves before the calculation, so a zero count gives no failure trace.
  if (count == 0) return 0;
  uint64_t result = 0;
  if (!calculate_period_utc(base, ptype, count, result)) {
    debug::printf("expireperiod::get_policy_expire Unable to calculate_period.");
    return 0;
  }
  return result;
}
