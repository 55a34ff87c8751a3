// What SQL Server restores after what, from the backups' own sets: a table of chains and the
// backup that would follow them, as the simulated server decides a restore sequence.
#include "sqlplugin/sql/sql_backup_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

sql_backup_set full(const char* first, const char* last, const char* checkpoint) {
  return {ustring("D"), ustring(first), ustring(last), ustring(checkpoint), ustring(), 0, 0};
}
sql_backup_set diff(const char* last, const char* base) {
  return {ustring("I"), ustring(last), ustring(last), ustring(last), ustring(base), 0, 0};
}
sql_backup_set log(const char* first, const char* last) {
  return {ustring("L"), ustring(first), ustring(last), ustring(), ustring(), 0, 0};
}

TEST(sql_backup_set, what_the_server_restores_after_a_chain) {
  const sql_backup_set f = full("100", "120", "110");
  const struct {
    const char* name;
    std::vector<sql_backup_set> chain;
    sql_backup_set next;
    chain_fit fit;
  } rows[] = {
      // A log backup after the full backup: it may begin before the full (the chain's start).
      {"log after its full", {f}, log("50", "200"), chain_fit::fits},
      {"log with nothing logged since its full", {f}, log("120", "120"), chain_fit::fits},
      {"log begun after the full ended", {f}, log("130", "200"), chain_fit::log_begins_later},
      {"log ended before the full", {f}, log("50", "115"), chain_fit::log_ends_earlier},
      // Log after log: where the one before it ends; one taken at once in between is a gap.
      {"log after log", {f, log("50", "200")}, log("200", "300"), chain_fit::fits},
      {"log after the log another backup took", {f, log("50", "200")}, log("250", "300"), chain_fit::log_begins_later},
      // The first of two log backups at once, chained to the second: it ends before it.
      {"the earlier of two logs at once", {f, log("50", "200"), log("200", "300")}, log("200", "250"),
       chain_fit::log_ends_earlier},
      // A differential's base is the chain's full backup, whatever lies between.
      {"differential on its full", {f, log("50", "200")}, diff("400", "110"), chain_fit::fits},
      {"a base that is no number", {f}, diff("400", "0110x"), chain_fit::unknown},
      {"differential on a full taken at once", {f}, diff("400", "310"), chain_fit::other_base},
      {"leading zeros are the same number", {f}, diff("400", "000110"), chain_fit::fits},
      {"log after a differential", {f, diff("400", "110")}, log("200", "450"), chain_fit::fits},
      {"log after a differential it ends before", {f, diff("400", "110")}, log("200", "300"),
       chain_fit::log_ends_earlier},
      // A full backup needs nothing; a record stored without its LSNs cannot tell.
      {"full", {f}, full("1", "2", "1"), chain_fit::fits},
      {"an old full record", {full("", "", "")}, diff("400", "110"), chain_fit::unknown},
      {"an old log record (its last LSN)", {f, log("", "200")}, log("200", "300"), chain_fit::fits},
      {"a log with no first LSN", {f}, log("", "300"), chain_fit::unknown},
      // 99 against 100: compared as numbers, not as texts.
      {"numbers, not texts", {full("1", "99", "1")}, log("100", "200"), chain_fit::log_begins_later},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(restores_after(r.chain, r.next), r.fit);
    EXPECT_EQ(chain_fit_text(r.fit, r.chain, r.next).isempty(), r.fit == chain_fit::fits || r.fit == chain_fit::unknown);
  }
  EXPECT_EQ(chain_fit_text(chain_fit::log_begins_later, {f, log("50", "200")}, log("250", "300")).to_std(),
            "it begins at LSN 250, after the last LSN 200 of the backup it would follow");
  EXPECT_EQ(chain_fit_text(chain_fit::other_base, {f}, diff("400", "310")).to_std(),
            "its base is the full backup of checkpoint LSN 310, not the chain's full backup (checkpoint LSN 110)");
}

TEST(sql_backup_set, kinds_of_keys_and_lsn_texts) {
  EXPECT_EQ(backup_set_type_of_key(ustring("f-0")).to_std(), "D");
  EXPECT_EQ(backup_set_type_of_key(ustring("D-12")).to_std(), "I");
  EXPECT_EQ(backup_set_type_of_key(ustring("i-3.m0")).to_std(), "L");
  EXPECT_TRUE(backup_set_type_of_key(ustring("DBinfo")).isempty());
  EXPECT_EQ(compare_lsn(ustring("0999"), ustring("999")), 0);
  EXPECT_EQ(compare_lsn(ustring("999"), ustring("1000")), -1);
  EXPECT_EQ(compare_lsn(ustring("25000000000000000000001"), ustring("25000000000000000000000")), 1);
  EXPECT_FALSE(lsn_known(ustring("")));
  EXPECT_FALSE(lsn_known(ustring("12a")));
  EXPECT_TRUE(lsn_known(ustring("0")));
  const sql_backup_set l = log("1", "2");
  EXPECT_EQ(sql_backup_set({ustring("L"), ustring(), ustring(), ustring(), ustring(), 7, 9}).record_time(), 7);
  EXPECT_EQ(sql_backup_set({ustring("D"), ustring(), ustring(), ustring(), ustring(), 7, 9}).record_time(), 9);
  EXPECT_TRUE(l.known());
  EXPECT_FALSE(sql_backup_set().known());
}

}  // namespace
