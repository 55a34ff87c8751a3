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

sql_backup_set log_begun(const char* first, const char* last, int64_t start) {
  sql_backup_set set = log(first, last);
  set.start = start;
  return set;
}

// A differential and its level choice's chain against the log backups the server's history holds
// (begun at the times given): the log backup the chain leaves out, which the differential must be
// chained after (-1: none).
TEST(sql_backup_set, the_log_backup_a_differentials_chain_leaves_out) {
  const sql_backup_set f = full("100", "120", "110");
  const sql_backup_set d = diff("400", "110");
  const struct {
    const char* name;
    std::vector<sql_backup_set> chain;
    sql_backup_set differential;
    std::vector<sql_backup_set> logs;
    int64_t restored_at;
    int found;
  } rows[] = {
      {"a log taken before it, after the full", {f}, d, {log_begun("50", "200", 10)}, 0, 0},
      {"the newest of two", {f}, d, {log_begun("50", "200", 10), log_begun("200", "300", 20)}, 0, 1},
      {"ending where it begins", {f}, d, {log_begun("50", "400", 10)}, 0, 0},
      {"ending after it begins (taken after it)", {f}, d, {log_begun("50", "401", 10)}, 0, -1},
      {"ending where the chain ends", {f}, d, {log_begun("50", "120", 10)}, 0, -1},
      {"the chain's own last log", {f, log("50", "200")}, d, {log_begun("50", "200", 10)}, 0, -1},
      {"a log after the chain's last log", {f, log("50", "200")}, d, {log_begun("200", "300", 20)}, 0, 0},
      {"after a differential of the chain", {f, diff("250", "110")}, d, {log_begun("50", "300", 20)}, 0, 0},
      {"begun before a restore over the database", {f}, d, {log_begun("50", "200", 10)}, 15, -1},
      {"begun after a restore over the database", {f}, d, {log_begun("50", "200", 20)}, 15, 0},
      {"a full backup's record stored without its LSNs", {full("", "", "")}, d, {log_begun("50", "200", 10)}, 0, -1},
      {"a differential read back without its first LSN", {f}, diff("", "110"), {log_begun("50", "200", 10)}, 0, -1},
      {"a log backup is no differential", {f}, log("50", "400"), {log_begun("50", "200", 10)}, 0, -1},
      {"a log without its LSNs", {f}, d, {log_begun("", "200", 10)}, 0, -1},
      {"numbers, not texts", {full("1", "99", "1")}, diff("1000", "1"), {log_begun("50", "100", 10)}, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const sql_backup_set* found = log_left_out(r.chain, r.differential, r.logs, r.restored_at);
    EXPECT_EQ(found ? static_cast<int>(found - r.logs.data()) : -1, r.found);
  }
}

// The stored backup a differential is chained to for the log its chain left out: it holds that log
// backup and ends no later than the differential begins.
TEST(sql_backup_set, a_stored_chain_that_holds_the_log_left_out) {
  const sql_backup_set f = full("100", "120", "110");
  const sql_backup_set left = log("50", "200");
  const sql_backup_set d = diff("400", "110");
  const struct {
    const char* name;
    std::vector<sql_backup_set> chain;
    bool holds;
  } rows[] = {
      {"ends with it", {f, log("50", "200")}, true},
      {"a later log, ending before the differential", {f, log("50", "200"), log("200", "400")}, true},
      {"a later log, ending after the differential began", {f, log("50", "200"), log("200", "401")}, false},
      {"the full alone", {f}, false},
      {"another log ending there", {f, log("60", "200")}, false},
      {"a differential ending there", {f, diff("200", "110")}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(chain_holds_log(r.chain, left, d), r.holds);
  }
}

}  // namespace
