// BACKUP and RESTORE end to end through the SMO helper and the virtual devices, one scenario per
// row: each restore must reproduce its snapshot byte for byte (the check of `qksql-sim verify`),
// and each refused sequence must fail with SQL Server's message.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "sim/clock.h"
#include "sim/database.h"
#include "sim/estate.h"
#include "sim/faults.h"
#include "sim/files.h"
#include "sim/journal.h"
#include "sim/msdb.h"
#include "sim/sample.h"
#include "sim/sim_test_support.h"
#include "sim/simtime.h"
#include "sim/verify.h"
#include "sim/workload.h"
#include "smo_test_support.h"

namespace {

using namespace smo_test;

constexpr const char* kOptions = "blocksize=65536, maxtransfersize=65536";

class scenario {
 public:
  scenario() : h_(QKSQLSMO_BUILD_12) {
    sim_test::init_estate_copy({dir_.path(), "default", ""});
    ::setenv("QKSQL_SIM_ROOT", dir_.path().c_str(), 1);
    e_ = std::make_unique<sim::estate>(dir_.path());
    connect();
  }
  ~scenario() {
    sim::faults::set("");
    if (session_) h_.SMO_Delete(session_);
    ::unsetenv("QKSQL_SIM_ROOT");
  }
  void connect() {
    if (session_) h_.SMO_Delete(session_);
    session_ = h_.SMO_New(QKSQLSMO_IFACE);
    ASSERT_EQ(1, h_.SMO_Connect(session_, u"SQLDEMO", u"", u"", 15, u"test")) << joined(errors(h_, session_));
  }
  sim::instance inst() const { return e_->resolve_server("SQLDEMO"); }
  void work(const std::string& db, uint32_t txns, const std::string& mark = "") {
    sim::workload_options o;
    o.txns = txns;
    o.mark = mark;
    sim::run_workload(inst(), db, o);
  }
  sim::snapshot_info snapshot(const std::string& name) {
    return sim::take_snapshot(inst(), "Sales", dir_ / ("snap-" + name));
  }

  // A backup of Sales into a new set of stores; its stores come back.
  std::vector<std::string> backup(const std::string& verb, const std::string& options = "", size_t devices = 2,
                                  const std::string& db = "Sales", bool expect_ok = true) {
    std::vector<std::string> stores(devices);
    std::string set = "SET" + std::to_string(++sets_);
    std::string with = options.empty() ? kOptions : options + ", " + kOptions;
    auto r = run_with_devices(
        h_, session_,
        " " + declare(db) + " backup " + verb + " @dbname to " + device_list(set, devices) + " with " + with, set,
        &stores);
    EXPECT_EQ(r.ok, expect_ok) << joined(r.messages);
    last_messages_ = r.messages;
    return stores;
  }
  statement_result restore(const std::string& db, const std::string& verb, std::vector<std::string> stores,
                           const std::string& options = "", const std::string& files = "") {
    std::string set = "SET" + std::to_string(++sets_);
    std::string with = options.empty() ? std::string(kOptions) : std::string(kOptions) + ", " + options;
    return run_with_devices(h_, session_,
                            declare(db) + " restore " + verb + " @dbname" + files + " from " +
                                device_list(set, stores.size()) + " with " + with,
                            set, &stores);
  }
  // RESTORE DATABASE ... WITH RECOVERY (or WITH STANDBY, the undo file given): no backup, no device.
  statement_result recover(const std::string& db, const std::string& standby = "") {
    const std::u16string text = w(declare(db) + " restore database @dbname with " +
                                  (standby.empty() ? "recovery" : "standby = N'" + standby + "'"));
    char16_t** messages = nullptr;
    statement_result r;
    r.ok = h_.SMO_ExecuteWithResults(session_, text.c_str(), &messages) != 0;
    r.messages = take(h_, messages);
    return r;
  }
  // The move clauses that put Sales' files under a new name.
  static std::string moves(const std::string& name) {
    const std::string data = "C:\\Program Files\\Microsoft SQL Server\\MSSQL12.MSSQLSERVER\\MSSQL\\DATA\\";
    return "move N'Sales' to N'" + data + name + ".mdf', move N'Sales_log' to N'" + data + name +
           "_log.ldf', move N'Sales_Archive' to N'" + data + name + "_Archive.ndf'";
  }
  // What `qksql-sim verify` reports of db against the snapshot named snap: files, end LSN and
  // state, and the stop columns of the restore history row when given.
  std::vector<std::string> verify(const std::string& db, const std::string& snap, const std::string& state,
                                  std::optional<std::string> stop_at = std::nullopt,
                                  std::optional<std::string> mark = std::nullopt,
                                  std::optional<std::string> before = std::nullopt) {
    sim::verify_options o;
    o.against = dir_ / ("snap-" + snap);
    o.state = state;
    o.stop_at = std::move(stop_at);
    o.stop_at_mark_name = std::move(mark);
    o.stop_before = std::move(before);
    return sim::verify_database(inst(), db, o);
  }
  // sys.database_recovery_status' last_log_backup_lsn of Sales: the LSN the next log backup
  // starts at; "" for NULL.
  std::string next_log_backup_lsn() {
    const std::u16string q = w("SELECT last_log_backup_lsn FROM sys.database_recovery_status WHERE database_id = DB_ID(N'Sales')");
    char16_t lsn[10000] = {};
    return h_.SMO_GetLastBackupLSN(session_, q.c_str(), lsn) ? u8(lsn) : std::string();
  }
  // The native path of a Windows path on this host's drives.
  std::string native(const std::string& windows_path) const { return e_->native_path("SQLDEMO", windows_path); }
  const helper& h() const { return h_; }
  const std::string& root() const { return dir_.path(); }
  void* session() const { return session_; }
  const std::vector<std::string>& last_messages() const { return last_messages_; }

 private:
  sim_test::temp_dir dir_;
  helper h_;
  std::unique_ptr<sim::estate> e_;
  void* session_ = nullptr;
  int sets_ = 0;
  std::vector<std::string> last_messages_;
};

std::string text(const statement_result& r) { return joined(r.messages); }
bool has(const statement_result& r, const std::string& part) { return text(r).find(part) != std::string::npos; }

// Scenarios that end in a database equal to a snapshot.
struct good_case {
  const char* name;
  std::function<void(scenario&)> run;
};

void expect_ok(const statement_result& r) { EXPECT_TRUE(r.ok) << text(r); }

const good_case kGood[] = {
    {"full_to_a_new_name_with_move",
     [](scenario& s) {
       s.snapshot("s");
       auto full = s.backup("database");
       EXPECT_NE(joined(s.last_messages()).find("Processed"), std::string::npos);
       s.work("Sales", 7);
       expect_ok(s.restore("Sales_new", "database", full, scenario::moves("Sales_new")));
       EXPECT_EQ(s.verify("Sales_new", "s", "ONLINE"), std::vector<std::string>{});
     }},
    {"full_and_differential",
     [](scenario& s) {
       auto full = s.backup("database");
       s.work("Sales", 6);
       s.snapshot("s");
       auto diff = s.backup("database", "differential");
       s.work("Sales", 4);
       expect_ok(s.restore("Sales_d", "database", full, "norecovery, " + scenario::moves("Sales_d")));
       expect_ok(s.restore("Sales_d", "database", diff));
       EXPECT_EQ(s.verify("Sales_d", "s", "ONLINE"), std::vector<std::string>{});
     }},
    {"full_logs_and_stopat_inside_the_second_log",
     [](scenario& s) {
       auto full = s.backup("database");
       s.work("Sales", 5);
       auto log1 = s.backup("log");
       s.work("Sales", 4);
       auto snap = s.snapshot("s");
       s.work("Sales", 4);
       auto log2 = s.backup("log");
       const std::string at = sim::ticks_text(snap.time);
       expect_ok(s.restore("Sales_p", "database", full, "norecovery, " + scenario::moves("Sales_p")));
       auto r1 = s.restore("Sales_p", "log", log1, "stopat = N'" + at + "'");
       expect_ok(r1);
       EXPECT_TRUE(has(r1, "point in time")) << text(r1);
       expect_ok(s.restore("Sales_p", "log", log2, "stopat = N'" + at + "'"));
       EXPECT_EQ(s.verify("Sales_p", "s", "ONLINE", at), std::vector<std::string>{});
     }},
    {"stop_before_and_at_a_mark",
     [](scenario& s) {
       auto full = s.backup("database");
       s.work("Sales", 3);
       auto before = s.snapshot("before");
       s.work("Sales", 1, "PriceUpdate");
       s.snapshot("after");
       s.work("Sales", 3);
       auto log = s.backup("log");
       expect_ok(s.restore("Sales_b", "database", full, "norecovery, " + scenario::moves("Sales_b")));
       expect_ok(s.restore("Sales_b", "log", log, "stopbeforemark = N'PriceUpdate'"));
       EXPECT_EQ(s.verify("Sales_b", "before", "ONLINE", std::nullopt, "PriceUpdate", "1"), std::vector<std::string>{});
       expect_ok(s.restore("Sales_a", "database", full, "norecovery, " + scenario::moves("Sales_a")));
       expect_ok(s.restore("Sales_a", "log", log,
                           "stopatmark = N'PriceUpdate' after N'" + sim::ticks_text(before.time) + "'"));
       EXPECT_EQ(s.verify("Sales_a", "after", "ONLINE", std::nullopt, "PriceUpdate", "0"), std::vector<std::string>{});
     }},
    {"a_log_backup_with_nothing_new_restores_in_its_chain",
     [](scenario& s) {
       auto full = s.backup("database");
       s.work("Sales", 5);
       auto log1 = s.backup("log");
       s.snapshot("s");
       // Nothing logged since: the backup holds no record, and the chain goes on through it.
       auto log2 = s.backup("log");
       s.work("Sales", 3);
       auto log3 = s.backup("log");
       s.snapshot("t");
       expect_ok(s.restore("Sales_e", "database", full, "norecovery, " + scenario::moves("Sales_e")));
       expect_ok(s.restore("Sales_e", "log", log1, "norecovery"));
       expect_ok(s.restore("Sales_e", "log", log2));
       EXPECT_EQ(s.verify("Sales_e", "s", "ONLINE"), std::vector<std::string>{});
       expect_ok(s.restore("Sales_f", "database", full, "norecovery, " + scenario::moves("Sales_f")));
       for (const auto* log : {&log1, &log2}) expect_ok(s.restore("Sales_f", "log", *log, "norecovery"));
       expect_ok(s.restore("Sales_f", "log", log3));
       EXPECT_EQ(s.verify("Sales_f", "t", "ONLINE"), std::vector<std::string>{});
     }},
    {"tail_log_backup_then_restore_in_place",
     [](scenario& s) {
       auto full = s.backup("database");
       s.work("Sales", 5);
       auto log1 = s.backup("log");
       s.work("Sales", 5);
       s.snapshot("s");
       auto tail = s.backup("log", "norecovery");
       expect_ok(s.restore("Sales", "database", full, "norecovery"));
       expect_ok(s.restore("Sales", "log", log1, "norecovery"));
       expect_ok(s.restore("Sales", "log", tail));
       EXPECT_EQ(s.verify("Sales", "s", "ONLINE"), std::vector<std::string>{});
     }},
    {"replace_an_online_database",
     [](scenario& s) {
       s.snapshot("s");
       auto full = s.backup("database");
       s.work("Sales", 9);
       expect_ok(s.restore("Sales", "database", full, "replace"));
       EXPECT_EQ(s.verify("Sales", "s", "ONLINE"), std::vector<std::string>{});
     }},
    {"standby_between_log_restores",
     [](scenario& s) {
       auto full = s.backup("database");
       s.work("Sales", 4);
       auto log1 = s.backup("log");
       s.snapshot("one");
       s.work("Sales", 4);
       auto log2 = s.backup("log");
       s.snapshot("two");
       const std::string undo =
           "C:\\Program Files\\Microsoft SQL Server\\MSSQL12.MSSQLSERVER\\MSSQL\\DATA\\Sales_s.tuf";
       expect_ok(s.restore("Sales_s", "database", full, "norecovery, " + scenario::moves("Sales_s")));
       expect_ok(s.restore("Sales_s", "log", log1, "standby = N'" + undo + "'"));
       EXPECT_EQ(s.verify("Sales_s", "one", "STANDBY"), std::vector<std::string>{});
       EXPECT_TRUE(sim::exists(s.native(undo)));
       expect_ok(s.restore("Sales_s", "log", log2));
       EXPECT_EQ(s.verify("Sales_s", "two", "ONLINE"), std::vector<std::string>{});
     }},
    {"copy_only_full_leaves_the_differential_base",
     [](scenario& s) {
       auto full = s.backup("database");
       s.work("Sales", 5);
       auto copy = s.backup("database", "copy_only");
       s.work("Sales", 5);
       s.snapshot("s");
       auto diff = s.backup("database", "differential");
       // The differential still rests on the first full, not on the copy.
       expect_ok(s.restore("Sales_c", "database", copy, "norecovery, " + scenario::moves("Sales_c")));
       auto refused = s.restore("Sales_c", "database", diff);
       EXPECT_TRUE(has(refused, "Msg 3136,")) << text(refused);
       expect_ok(s.restore("Sales_c", "database", full, "replace, norecovery, " + scenario::moves("Sales_c")));
       expect_ok(s.restore("Sales_c", "database", diff));
       EXPECT_EQ(s.verify("Sales_c", "s", "ONLINE"), std::vector<std::string>{});
     }},
    // After a restore over the original the log chain goes on, as SQL Server's goes on: the recovery
    // status names where the next log backup starts (in the log of the restored full or differential
    // backup, or at the new recovery path a stop inside a log starts), and that log backup is taken,
    // and restores after a full backup of the new path.
    {"the_log_chain_goes_on_after_restores_over_the_original",
     [](scenario& s) {
       auto full = s.backup("database");
       EXPECT_NE(s.next_log_backup_lsn(), "") << "after the chain's full backup";
       s.work("Sales", 4);
       auto point = s.snapshot("point");
       s.work("Sales", 3);
       auto log = s.backup("log");
       expect_ok(s.restore("Sales", "database", full, "replace, norecovery"));
       expect_ok(s.restore("Sales", "log", log, "stopat = N'" + sim::ticks_text(point.time) + "'"));
       EXPECT_NE(s.next_log_backup_lsn(), "") << "after a stop inside a log";
       auto full2 = s.backup("database");
       s.work("Sales", 2);
       s.snapshot("path");
       auto log2 = s.backup("log");
       expect_ok(s.restore("Sales_n", "database", full2, "norecovery, " + scenario::moves("Sales_n")));
       expect_ok(s.restore("Sales_n", "log", log2));
       EXPECT_EQ(s.verify("Sales_n", "path", "ONLINE"), std::vector<std::string>{});
       expect_ok(s.restore("Sales", "database", full2, "replace"));
       EXPECT_NE(s.next_log_backup_lsn(), "") << "after a full backup restored alone";
       s.work("Sales", 2);
       s.snapshot("again");
       auto log3 = s.backup("log");
       expect_ok(s.restore("Sales_m", "database", full2, "norecovery, " + scenario::moves("Sales_m")));
       expect_ok(s.restore("Sales_m", "log", log3));
       EXPECT_EQ(s.verify("Sales_m", "again", "ONLINE"), std::vector<std::string>{});
       auto diff = s.backup("database", "differential");
       expect_ok(s.restore("Sales", "database", full2, "replace, norecovery"));
       expect_ok(s.restore("Sales", "database", diff));
       EXPECT_NE(s.next_log_backup_lsn(), "") << "after a differential backup";
       s.backup("log");
     }},
    {"file_restore_of_a_filegroup",
     [](scenario& s) {
       auto full = s.backup("database");
       s.work("Sales", 12);
       auto log = s.backup("log");
       s.snapshot("s");
       expect_ok(s.restore("Sales", "database", full, "norecovery", " FILE=N'Sales_Archive'"));
       expect_ok(s.restore("Sales", "log", log));
       EXPECT_EQ(s.verify("Sales", "s", "ONLINE"), std::vector<std::string>{});
     }},
};

void PrintTo(const good_case& c, std::ostream* os) { *os << c.name; }

class good : public ::testing::TestWithParam<good_case> {};

TEST_P(good, restores_the_snapshot_byte_for_byte) {
  scenario s;
  GetParam().run(s);
}

INSTANTIATE_TEST_SUITE_P(scenarios, good, ::testing::ValuesIn(kGood),
                         [](const auto& info) { return std::string(info.param.name); });

// Two restores over the original to one point start two recovery paths at the same LSN: the mark
// the first transaction of each sets is recorded for each (the second was taken for the first one
// redone after a crash, and left out of the history).
TEST(recovery, marks_of_two_recovery_paths_at_one_lsn_are_both_recorded) {
  scenario s;
  auto full = s.backup("database");
  s.work("Sales", 2);
  auto point = s.snapshot("point");
  s.work("Sales", 2);
  auto log = s.backup("log");
  for (const char* mark : {"first_path", "second_path"}) {
    expect_ok(s.restore("Sales", "database", full, "replace, norecovery"));
    expect_ok(s.restore("Sales", "log", log, "stopat = N'" + sim::ticks_text(point.time) + "'"));
    s.work("Sales", 1, mark);
  }
  std::map<std::string, std::string> lsns;
  const sim::tsv_table marks = sim::msdb(s.inst()).read("logmarkhistory");
  for (size_t i = 0; i < marks.rows.size(); ++i) lsns[marks.at(i, "mark_name")] = marks.at(i, "lsn");
  ASSERT_EQ(lsns.count("first_path"), 1u);
  ASSERT_EQ(lsns.count("second_path"), 1u);
  EXPECT_EQ(lsns["first_path"], lsns["second_path"]);
}

TEST(refused, a_gap_in_the_log_chain_is_4305) {
  scenario s;
  auto full = s.backup("database");
  s.work("Sales", 3);
  s.backup("log");
  s.work("Sales", 3);
  auto log2 = s.backup("log");
  expect_ok(s.restore("Sales_x", "database", full, "norecovery, " + scenario::moves("Sales_x")));
  auto r = s.restore("Sales_x", "log", log2);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(has(r, "Msg 4305,")) << text(r);
  EXPECT_TRUE(has(r, "Msg 3013, Level 16, State 1, Line 1: RESTORE LOG is terminating abnormally.")) << text(r);
}

// A log backup taken right after a full backup, no transaction between them, ends where the full
// backup ends: it applies as nothing. One that ends before the restored full backup is 4326.
TEST(refused, a_log_backup_before_the_redo_point_is_4326_and_one_at_it_applies_as_nothing) {
  scenario s;
  auto full = s.backup("database");
  auto at_full = s.backup("log");
  s.work("Sales", 3);
  auto log2 = s.backup("log");
  expect_ok(s.restore("Sales_x", "database", full, "norecovery, " + scenario::moves("Sales_x")));
  expect_ok(s.restore("Sales_x", "log", at_full, "norecovery"));
  expect_ok(s.restore("Sales_x", "log", log2));
  s.work("Sales", 3);
  auto full2 = s.backup("database");
  expect_ok(s.restore("Sales_y", "database", full2, "norecovery, " + scenario::moves("Sales_y")));
  auto r = s.restore("Sales_y", "log", log2);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(has(r, "Msg 4326,")) << text(r);
}

// A database left restoring by a tail-log backup WITH NORECOVERY comes back online as it was; one
// already online is refused, and so is one whose restore failed on its way.
TEST(recovery, brings_a_tail_logged_database_back_as_it_was) {
  scenario s;
  auto full = s.backup("database");
  s.work("Sales", 5);
  s.snapshot("s");
  s.backup("log", "norecovery");
  EXPECT_EQ(s.verify("Sales", "s", "RESTORING"), std::vector<std::string>{});
  expect_ok(s.recover("Sales"));
  EXPECT_EQ(s.verify("Sales", "s", "ONLINE"), std::vector<std::string>{});
  s.work("Sales", 2);
  s.backup("log");  // the log chain goes on
  auto again = s.recover("Sales");
  EXPECT_FALSE(again.ok);
  EXPECT_TRUE(has(again, "Msg 3153,")) << text(again);
  EXPECT_TRUE(has(again, "Msg 3013, Level 16, State 1, Line 1: RESTORE DATABASE is terminating abnormally."))
      << text(again);

  auto cut = full;
  cut[0].resize(cut[0].size() / 2);
  EXPECT_FALSE(s.restore("Sales_x", "database", cut, scenario::moves("Sales_x")).ok);
  auto broken = s.recover("Sales_x");
  EXPECT_TRUE(has(broken, "Msg 4333,")) << text(broken);
}

// A log restore to a point after its backup's last transaction leaves the database restoring;
// WITH STANDBY and no backup puts it in standby there, its undo file written, and its restore
// sequence stays open: the next log backup still applies. An undo file in a missing folder is
// 5133 and leaves it restoring; a database no longer restoring is 3153.
TEST(recovery, puts_a_database_left_restoring_in_standby_and_the_next_log_still_applies) {
  scenario s;
  auto full = s.backup("database");
  s.work("Sales", 4);
  auto at = s.snapshot("at");
  auto log1 = s.backup("log");
  s.work("Sales", 4);
  auto log2 = s.backup("log");
  s.snapshot("two");
  const std::string stop = sim::ticks_text(at.time);
  const std::string data = "C:\\Program Files\\Microsoft SQL Server\\MSSQL12.MSSQLSERVER\\MSSQL\\DATA\\";
  // The undo file's name holds a quote, doubled in its literal.
  const std::string undo = data + "Sales_s's.tuf", undo_literal = data + "Sales_s''s.tuf";
  expect_ok(s.restore("Sales_s", "database", full, "norecovery, " + scenario::moves("Sales_s")));
  auto missed = s.restore("Sales_s", "log", log1, "stopat = N'" + stop + "', standby = N'" + undo_literal + "'");
  expect_ok(missed);
  EXPECT_TRUE(has(missed, "logged before the designated point in time")) << text(missed);
  EXPECT_EQ(s.verify("Sales_s", "at", "RESTORING"), std::vector<std::string>{});

  auto nowhere = s.recover("Sales_s", data + "missing\\Sales_s.tuf");
  EXPECT_FALSE(nowhere.ok);
  EXPECT_TRUE(has(nowhere, "Msg 5133,")) << text(nowhere);
  EXPECT_TRUE(has(nowhere, "Msg 3013, Level 16, State 1, Line 1: RESTORE DATABASE is terminating abnormally."))
      << text(nowhere);
  EXPECT_EQ(s.verify("Sales_s", "at", "RESTORING"), std::vector<std::string>{});

  ASSERT_TRUE(std::filesystem::remove(s.native(undo)));  // written again by the statement
  expect_ok(s.recover("Sales_s", undo_literal));
  EXPECT_EQ(s.verify("Sales_s", "at", "STANDBY", stop), std::vector<std::string>{});
  EXPECT_TRUE(sim::exists(s.native(undo)));
  EXPECT_TRUE(s.inst().read_catalog()->find("Sales_s", false)->is_read_only);

  expect_ok(s.restore("Sales_s", "log", log2));
  EXPECT_EQ(s.verify("Sales_s", "two", "ONLINE"), std::vector<std::string>{});
  auto online = s.recover("Sales_s", undo_literal);
  EXPECT_FALSE(online.ok);
  EXPECT_TRUE(has(online, "Msg 3153,")) << text(online);
}

TEST(refused, a_differential_of_another_base_is_3136) {
  scenario s;
  s.backup("database");
  s.work("Sales", 3);
  auto diff = s.backup("database", "differential");
  auto full2 = s.backup("database");
  expect_ok(s.restore("Sales_x", "database", full2, "norecovery, " + scenario::moves("Sales_x")));
  auto r = s.restore("Sales_x", "database", diff);
  EXPECT_TRUE(has(r, "Msg 3136,")) << text(r);
}

TEST(refused, fewer_devices_than_families_is_3132) {
  scenario s;
  auto full = s.backup("database", "", 2);
  auto r = s.restore("Sales_x", "database", {full[0]}, scenario::moves("Sales_x"));
  EXPECT_TRUE(
      has(r, "Msg 3132, Level 16, State 1, Line 1: The media set has 2 media families but only 1 are provided."))
      << text(r);
}

TEST(refused, a_damaged_page_in_the_backup_is_3183) {
  scenario s;
  auto full = s.backup("database", "", 1);
  // The first chunk follows the header block; its page images start after the 512-byte index.
  full[0][65536 + 1024 + 100] ^= 0x5A;
  auto r = s.restore("Sales_x", "database", full, scenario::moves("Sales_x"));
  EXPECT_TRUE(has(r, "Msg 3183,")) << text(r);
  EXPECT_TRUE(has(r, "in database \"Sales_x\"")) << text(r);
}

TEST(refused, master_needs_single_user_mode_and_stops_the_instance) {
  scenario s;
  auto full = s.backup("database", "", 1, "master");
  auto r = s.restore("master", "database", full);
  EXPECT_TRUE(has(r, "Msg 3108,")) << text(r);
  char16_t** errs = nullptr;
  ASSERT_EQ(1, s.h().SMO_HandleSQLServices(u"MSSQLSERVER", u"restart", u"-m;", 1, &errs));
  take(s.h(), errs);
  s.connect();
  auto ok = s.restore("master", "database", full);
  EXPECT_TRUE(ok.ok) << text(ok);
  char16_t state[QKSQLSMO_STATE_UNITS];
  ASSERT_EQ(1, s.h().SMO_GetSQLServiceState(u"MSSQLSERVER", state, &errs));
  take(s.h(), errs);
  EXPECT_EQ(u8(state), "stopped");
}

TEST(refused, msdb_while_the_agent_runs_is_3101) {
  scenario s;
  auto full = s.backup("database", "", 1, "msdb");
  auto r = s.restore("msdb", "database", full, "replace");
  EXPECT_TRUE(has(r, "Msg 3101,")) << text(r);
}

TEST(refused, an_existing_database_of_another_family_needs_replace) {
  scenario s;
  auto full = s.backup("database", "", 1, "HumanResources");
  auto r = s.restore("Sales", "database", full);
  EXPECT_TRUE(has(r, "Msg 3154,")) << text(r);
  auto tail = s.restore("Sales", "database", s.backup("database", "", 1));
  EXPECT_TRUE(has(tail, "Msg 3159,")) << text(tail);
}

// A database another connection is restoring is in use: a RESTORE of it, of another backup or of
// the same one, is refused with Msg 3101 (it neither waits nor restores over the first), and the
// first restore goes on to hold its own backup.
TEST(refused, a_database_another_connection_is_restoring_is_3101) {
  scenario s;
  const std::vector<std::string> first = s.backup("database", "", 1);
  s.snapshot("first");
  s.work("Sales", 3);
  const std::vector<std::string> second = s.backup("database", "", 1);
  const auto restore_text = [](const std::string& set) {
    return declare("Sales_c") + " restore database @dbname from " + device_list(set, 1) + " with " + kOptions + ", " +
           scenario::moves("Sales_c");
  };

  // The first restore, its device served by this thread: once its database is laid out (its name
  // in the catalog), two other restores of that name are tried on another connection.
  IClientVirtualDeviceSet2* set = nullptr;
  ASSERT_EQ(0, vdi_create_client_set(IID_IClientVirtualDeviceSet2, reinterpret_cast<void**>(&set)));
  VDConfig config{};
  config.deviceCount = 1;
  ASSERT_EQ(0, set->CreateEx(nullptr, u"SETC", &config));
  statement_result first_run;
  std::thread tsql([&] {
    const std::u16string text = w(restore_text("SETC"));
    char16_t** messages = nullptr;
    first_run.ok = s.h().SMO_ExecuteWithResults(s.session(), text.c_str(), &messages) != 0;
    first_run.messages = take(s.h(), messages);
  });
  ASSERT_EQ(0, set->GetConfiguration(30000, &config));
  IClientVirtualDevice* dev = nullptr;
  ASSERT_EQ(0, set->OpenDevice(u"SETC", &dev));
  void* other = s.h().SMO_New(QKSQLSMO_IFACE);
  ASSERT_EQ(1, s.h().SMO_Connect(other, u"SQLDEMO", u"", u"", 15, u"test")) << joined(errors(s.h(), other));
  std::vector<statement_result> others;
  std::future<statement_result> waiting;  // an attempt that waits for the first restore
  size_t at = 0;
  bool tried = false;
  VDC_Command* cmd = nullptr;
  while (dev->GetCommand(30000, &cmd) == 0) {
    if (!tried && s.inst().read_catalog()->find("Sales_c", false)) {
      tried = true;
      int n = 0;
      for (const std::vector<std::string>* backup : {&second, &first}) {
        const std::string name = "SETO" + std::to_string(++n);
        auto attempt = std::async(std::launch::async, [&s, other, name, stores = *backup, &restore_text]() mutable {
          return run_with_devices(s.h(), other, restore_text(name), name, &stores);
        });
        if (attempt.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
          waiting = std::move(attempt);
          break;
        }
        others.push_back(attempt.get());
      }
    }
    uint32_t bytes = 0, code = 0;
    if (cmd->commandCode == VDC_Read) {
      bytes = static_cast<uint32_t>(std::min<size_t>(cmd->size, first[0].size() - at));
      std::memcpy(cmd->buffer, first[0].data() + at, bytes);
      at += bytes;
      if (bytes < cmd->size) code = 38;
    }
    dev->CompleteCommand(cmd, code, bytes, 0);
  }
  tsql.join();
  if (waiting.valid()) others.push_back(waiting.get());
  set->Close();
  set->Release();
  s.h().SMO_Delete(other);

  ASSERT_TRUE(tried);
  ASSERT_EQ(others.size(), 2u);
  for (const statement_result& r : others) {
    EXPECT_FALSE(r.ok) << text(r);
    EXPECT_TRUE(has(r, "Msg 3101, Level 16, State 1, Line 1: Exclusive access could not be obtained")) << text(r);
    EXPECT_TRUE(has(r, "Msg 3013, Level 16, State 1, Line 1: RESTORE DATABASE is terminating abnormally.")) << text(r);
  }
  expect_ok(first_run);
  EXPECT_EQ(s.verify("Sales_c", "first", "ONLINE"), std::vector<std::string>{});
}

TEST(journal, names_each_statement_as_sent_and_what_it_did) {
  scenario s;
  s.backup("database", "", 1);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& line : sim::journal_read(s.root(), 0)) {
    if (line.kind == "statement" || line.kind == "backup") got.emplace_back(line.kind, line.text);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second,
            "B1  declare @dbname as nvarchar(5); set @dbname=N'Sales'; backup database @dbname to "
            "virtual_device=N'SET1' with blocksize=65536, maxtransfersize=65536");
  EXPECT_EQ(got[1].first, "backup");
  EXPECT_NE(got[1].second.find("Sales"), std::string::npos) << got[1].second;
}

// Injected faults at the points the product must survive.
struct fault_case {
  const char* name;
  const char* rule;
  bool backup_ok;
  std::string backup_message;   // a part of the backup's messages
  std::string restore_message;  // a part of the restore's messages ("" when it succeeds)
};

const fault_case kFaults[] = {
    {"statement_fails", "statement verb=backup -> fail code=3271", false, "Msg 3271,", ""},
    {"device_aborts", "vdi.command device=1 -> abort after=2", false,
     "Msg 3202, Level 16, State 1, Line 1: Write on \"SET1_1\" failed: 995(The I/O operation has been aborted", ""},
    {"failure_after_bytes", "statement verb=backup -> fail code=112 after=100000", false,
     "failed: 112(There is not enough space on the disk.)", ""},
    {"slow_devices", "vdi.command -> delay ms=2", true, "BACKUP DATABASE successfully", ""},
    {"throttled_devices", "vdi.command device=1 -> throttle mbps=200", true, "BACKUP DATABASE successfully", ""},
    {"clear_error_is_answered", "vdi.command device=0 -> clearerror after=1", true, "BACKUP DATABASE successfully", ""},
    {"unknown_command_is_answered", "vdi.command device=0 -> unknown code=77 after=3", true, "successfully", ""},
    {"stored_stream_damaged", "stream verb=backup device=0 -> corrupt offset=70000", true, "successfully", "Msg 3183,"},
    {"stored_stream_short", "stream verb=backup device=1 -> truncate after=131072", true, "successfully", "Msg 3203,"},
    {"read_damaged", "stream verb=restore device=1 -> corrupt offset=65600", true, "successfully", "Msg 3183,"},
    // The data files' disk fills up under a device thread: the statement fails, the process lives.
    {"disk_full_while_restoring", "disk verb=restore -> full after=1000000", true, "successfully",
     "Msg 3257, Level 16, State 1, Line 1: There is insufficient free space on disk volume 'C:\\' to create the "
     "database."},
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class faults : public ::testing::TestWithParam<fault_case> {};

TEST_P(faults, the_statement_fails_as_sql_server_reports_it) {
  const fault_case& c = GetParam();
  scenario s;
  sim::faults::set(c.rule);
  auto full = s.backup("database", "", 2, "Sales", c.backup_ok);
  EXPECT_NE(joined(s.last_messages()).find(c.backup_message), std::string::npos) << joined(s.last_messages());
  if (!c.backup_ok) {
    EXPECT_NE(joined(s.last_messages()).find("BACKUP DATABASE is terminating abnormally."), std::string::npos);
    return;
  }
  auto r = s.restore("Sales_f", "database", full, scenario::moves("Sales_f"));
  if (c.restore_message.empty()) {
    expect_ok(r);
    return;
  }
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(has(r, c.restore_message)) << text(r);
  // A restore that failed after writing began leaves the database restoring and incomplete, so
  // no log or differential can follow until a full restore starts anew.
  sim::database_row row = s.inst().find_database("Sales_f");
  EXPECT_EQ(row.state_desc, "RESTORING");
  EXPECT_TRUE(row.restore_incomplete);
}

INSTANTIATE_TEST_SUITE_P(scenarios, faults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(client_faults, creating_and_configuring_a_set_can_fail) {
  scenario s;  // loads a helper build, which installs the fault hooks
  IClientVirtualDeviceSet2* set = nullptr;
  ASSERT_EQ(0, vdi_create_client_set(IID_IClientVirtualDeviceSet2, reinterpret_cast<void**>(&set)));
  VDConfig config{};
  config.deviceCount = 1;
  sim::faults::set("vdi.create -> fail code=0x80770006 #1");
  EXPECT_EQ(VD_E_INVALID, set->CreateEx(nullptr, u"SETX", &config));
  ASSERT_EQ(0, set->CreateEx(nullptr, u"SETX", &config));
  sim::faults::set("vdi.config set=SETX -> never");
  EXPECT_EQ(VD_E_TIMEOUT, set->GetConfiguration(50, &config));
  set->Close();
  set->Release();
}

TEST(client_faults, a_hung_statement_ends_when_the_client_aborts) {
  scenario s;
  sim::faults::set("statement verb=backup -> hang");
  IClientVirtualDeviceSet2* set = nullptr;
  ASSERT_EQ(0, vdi_create_client_set(IID_IClientVirtualDeviceSet2, reinterpret_cast<void**>(&set)));
  VDConfig config{};
  config.deviceCount = 1;
  ASSERT_EQ(0, set->CreateEx(nullptr, u"SETH", &config));
  statement_result r;
  std::thread tsql([&] {
    std::u16string text =
        w(" " + declare("Sales") + " backup database @dbname to " + device_list("SETH", 1) + " with " + kOptions);
    char16_t** messages = nullptr;
    r.ok = s.h().SMO_ExecuteWithResults(s.session(), text.c_str(), &messages) != 0;
    r.messages = take(s.h(), messages);
  });
  ASSERT_EQ(0, set->GetConfiguration(30000, &config));
  IClientVirtualDevice* dev = nullptr;
  ASSERT_EQ(0, set->OpenDevice(u"SETH", &dev));
  VDC_Command* cmd = nullptr;
  EXPECT_EQ(VD_E_TIMEOUT, dev->GetCommand(200, &cmd));
  EXPECT_EQ(0, set->SignalAbort());
  tsql.join();
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(has(r, "Msg 3202, Level 16, State 1, Line 1: Write on \"SETH\" failed: 995(")) << text(r);
  set->Close();
  set->Release();
}

}  // namespace
