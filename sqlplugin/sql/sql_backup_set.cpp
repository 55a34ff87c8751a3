/*
 * Judges restore order from the LSN texts in the sets, without asking a server. restores_after
 * weighs a backup against a chain and chain_fit_text words the refusals. log_left_out looks for a
 * log that a differential's chain misses, and chain_holds_log tests whether another chain has it.
 * They rest on significant_digits, which turns a text into comparable digits or into an empty
 * string for an unknown one, so lsn_known has to be asked before a compare_lsn result means
 * anything.
 */
#include "sqlplugin/sql/sql_backup_set.h"

#include <string>

#include "text/format.h"

namespace {

// The digits of a decimal text without its leading zeros ("0" for zero); empty for no number.
std::string significant_digits(const ustring& text) {
  const std::string s(text.c_str(), static_cast<size_t>(text.bytelength()));
  // One character that is not a digit makes the whole text unknown: "0110x" gives an empty string,
  // not 110.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return std::string();
  const size_t first = s.find_first_not_of('0');
  return first == std::string::npos ? std::string("0") : s.substr(first);
}

}  // namespace

ustring backup_set_type_of_key(const ustring& key) {
  const ustring kind = key.substr(0, 2).lower();
  if (kind.equals(ustring("f-"))) return ustring("D");
  if (kind.equals(ustring("d-"))) return ustring("I");
  if (kind.equals(ustring("i-"))) return ustring("L");
  return ustring();
}

bool lsn_known(const ustring& lsn) { return !significant_digits(lsn).empty(); }

int32_t compare_lsn(const ustring& a, const ustring& b) {
  const std::string x = significant_digits(a), y = significant_digits(b);
  // With leading zeros gone, the longer text is the larger number, so 999 sorts below 1000 by
  // length alone. Nothing is parsed into an integer, so values beyond 64 bits compare exactly.
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  const int c = x.compare(y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

chain_fit restores_after(const std::vector<sql_backup_set>& chain, const sql_backup_set& next) {
  if (next.is_full() || chain.empty()) return chain_fit::fits;
  if (next.is_differential()) {
    const sql_backup_set& full = chain.front();
    if (!lsn_known(next.base_lsn) || !lsn_known(full.checkpoint_lsn)) return chain_fit::unknown;
    return compare_lsn(next.base_lsn, full.checkpoint_lsn) == 0 ? chain_fit::fits : chain_fit::other_base;
  }
  if (!next.is_log()) return chain_fit::unknown;
  const sql_backup_set& before = chain.back();
  if (!lsn_known(before.last_lsn)) return chain_fit::unknown;
  // Tested before last_lsn is needed, so a late beginning is reported even for a log whose end is
  // unknown. Equal LSNs pass: a log beginning at 200 follows a backup ending at 200.
  if (lsn_known(next.first_lsn) && compare_lsn(next.first_lsn, before.last_lsn) > 0) return chain_fit::log_begins_later;
  if (!lsn_known(next.last_lsn)) return chain_fit::unknown;
  if (compare_lsn(next.last_lsn, before.last_lsn) < 0) return chain_fit::log_ends_earlier;
  // A log without its first LSN can still be refused for ending early, but it can't be confirmed
  // as fitting.
  return lsn_known(next.first_lsn) ? chain_fit::fits : chain_fit::unknown;
}

ustring chain_fit_text(chain_fit fit, const std::vector<sql_backup_set>& chain, const sql_backup_set& next) {
  switch (fit) {
    case chain_fit::log_begins_later:
      return format_string("it begins at LSN %s, after the last LSN %s of the backup it would follow",
                           next.first_lsn.c_str(), chain.back().last_lsn.c_str());
    case chain_fit::log_ends_earlier:
      return format_string("it ends at LSN %s, before the last LSN %s of the backup it would follow",
                           next.last_lsn.c_str(), chain.back().last_lsn.c_str());
    case chain_fit::other_base:
      return format_string("its base is the full backup of checkpoint LSN %s, not the chain's full backup (checkpoint "
                           "LSN %s)",
                           next.base_lsn.c_str(), chain.front().checkpoint_lsn.c_str());
    case chain_fit::fits:
    case chain_fit::unknown:
      break;
  }
  return ustring();
}

const sql_backup_set* log_left_out(const std::vector<sql_backup_set>& chain, const sql_backup_set& differential,
                                   const std::vector<sql_backup_set>& logs, int64_t restored_at) {
  if (chain.empty() || !differential.is_differential() || !lsn_known(differential.first_lsn) ||
      !lsn_known(chain.back().last_lsn))
    return nullptr;
  const sql_backup_set* newest = nullptr;
  for (const sql_backup_set& log : logs) {
    if (!log.is_log() || !lsn_known(log.first_lsn) || !lsn_known(log.last_lsn) || log.start <= restored_at) continue;
    // With a chain ending at 120 and a differential beginning at 400, logs ending from 121 to 400
    // qualify.
    if (compare_lsn(log.last_lsn, chain.back().last_lsn) <= 0 ||
        compare_lsn(log.last_lsn, differential.first_lsn) > 0)
      continue;
    // The result points into logs, so it is valid only as long as that vector is unchanged.
    if (!newest || compare_lsn(log.last_lsn, newest->last_lsn) > 0) newest = &log;
  }
  return newest;
}

bool chain_holds_log(const std::vector<sql_backup_set>& chain, const sql_backup_set& log, const sql_backup_set& next) {
  if (chain.empty() || !lsn_known(chain.back().last_lsn) || !lsn_known(next.first_lsn) ||
      compare_lsn(chain.back().last_lsn, next.first_lsn) > 0)
    return false;
  // Both ends must match: a log from 60 to 200 does not stand in for one from 50 to 200.
  for (const sql_backup_set& set : chain)
    if (set.is_log() && compare_lsn(set.first_lsn, log.first_lsn) == 0 && compare_lsn(set.last_lsn, log.last_lsn) == 0)
      return true;
  return false;
}
