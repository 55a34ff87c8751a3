// Restores of a stored stream the store holds damaged, end to end: qkagent drives qksql, qktar checks
// each 4 MiB segment of the stream before it sends it, the simulated SQL Server restores. Every row
// starts from a copy of one chain made once (a full backup of SQLDEMO/Sales, whose stream is
// 8,585,216 bytes: segments at 0, 4194304 and 8388608), damages the copy's stream as a disk or an
// operator would, restores it over Sales, and checks the exit codes, that the final summary agrees,
// the store's visible backups, the engine's line naming the damage, and Sales with
// `qksql-sim verify` or `show`: a damaged stream never replaces the database (the RESTORE that began
// over it leaves it RESTORING, and the run names it so, or the server read nothing and it stays
// ONLINE as it was), and a stream stored before segments restores as before.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e_root.h"

namespace {

using e2e::outcome;
using e2e::root;

// The chain every row starts from: a root whose store holds a full backup of Sales, and a snapshot
// of Sales as it was backed up.
struct damaged_chain {
  root r;
  std::string full, error;

  damaged_chain() {
    if (!r.ok()) {
      error = r.error();
      return;
    }
    const child_result s = r.sim({"snapshot", "--db", "SQLDEMO/Sales", "--out", r.path("at_full")});
    if (s.exit_byte != 0) {
      error = "snapshot: " + s.out + s.err;
      return;
    }
    full = e2e::backup_of(r, "SQLDEMO/Sales", "full", error).label;
  }
};

class e2e_damaged_stream : public e2e::copied_chain_suite<damaged_chain> {
 protected:
  static constexpr const char* kStream = "SQLDEMO/Sales/f-0.stream0";
  static constexpr uint64_t kStreamSize = 8585216;

  void SetUp() override {
    copied_chain_suite::SetUp();
    if (!HasFatalFailure()) ASSERT_NO_FATAL_FAILURE(find_stream());
  }
  // A root of its own again, for a row that damages the stream once more.
  void fresh_copy() {
    r_ = root::copy_of(chain_->r);
    ASSERT_TRUE(r_->ok()) << r_->error();
    ASSERT_NO_FATAL_FAILURE(find_stream());
  }
  // The stored stream's data and meta files in the root's store.
  void find_stream() {
    for (const auto& e : std::filesystem::recursive_directory_iterator(r_->path("store/accounts")))
      if (e.path().extension() == ".dat") data_file_ = e.path().string();
    ASSERT_EQ(std::filesystem::file_size(data_file_), kStreamSize);
    meta_file_ = data_file_.substr(0, data_file_.size() - 4) + ".meta";
  }

  // `qkstore corrupt` of each byte from offset on.
  void flip(uint64_t offset, int bytes) const {
    for (int i = 0; i < bytes; ++i) {
      const child_result c = r_->run(QKSTORE_PROGRAM, {"--store=" + r_->path("store"), "corrupt", chain_->full, kStream,
                                                       std::to_string(offset + static_cast<uint64_t>(i))});
      ASSERT_EQ(c.exit_byte, 0) << c.out << c.err;
    }
  }

  // The restore of the backup over Sales, and what holds of every run: the summary agrees with the
  // exit, and the visible backups are the chain's.
  outcome restore_over_sales() {
    const std::string before = r_->store_list();
    outcome o;
    o.agent = r_->agent_run({"--op=restore", "--labelnum=" + chain_->full, "--target=SQLDEMO/Sales", "--flag",
                             "use-sql-replace-option=true"});
    o.plugin = r_->plugin_output();
    EXPECT_NE(o.agent.out.find("final summary "), std::string::npos) << o.context();
    e2e::summary_says_the_exit(o.agent.out, o.byte(), o.context());
    EXPECT_EQ(r_->store_list(), before);
    EXPECT_EQ(e2e::visible_backups(before), 1u) << before;
    return o;
  }

  // Sales' state as `qksql-sim show` gives it (its row's state_desc).
  std::string sales_state() const {
    const child_result show = r_->sim({"show", "--db", "SQLDEMO/Sales"});
    std::smatch m;
    return std::regex_search(show.out, m, std::regex("\n\\d+\\s+Sales\\s+\\S+\\s+\\S+\\s+\\S+\\s+(\\S+)")) ? m[1].str()
                                                                                          : show.out + show.err;
  }

  // A restore that met a damaged stream: failed, with the engine's line naming the stream, the
  // segment and its offset, and nothing of the damaged stream recovered. Sales is either left
  // RESTORING by the RESTORE that began over it, and named so, or, where the server read nothing
  // it could begin with, ONLINE and as it was.
  void expect_refused(const outcome& o, const std::string& damage, bool left_restoring) const {
    EXPECT_EQ(o.byte(), 7) << o.context();
    EXPECT_EQ(o.agent.exit_byte, 7) << o.context();
    EXPECT_NE(o.agent.out.find("final summary errorcode=10007 exitcode=22 "), std::string::npos) << o.context();
    EXPECT_TRUE(o.says(std::string("the stored stream ") + kStream + " is damaged: " + damage)) << o.context();
    // The engine's line is the run's reason, not the server's end of a stream that stopped short.
    EXPECT_NE(e2e::reason_of(o.agent.out).find(std::string("the stored stream ") + kStream + " is damaged: " + damage),
              std::string::npos)
        << o.context();
    EXPECT_EQ(o.agent.out.find(" restoring=SQLDEMO/Sales") != std::string::npos, left_restoring) << o.context();
    EXPECT_EQ(o.says("Database SQLDEMO/Sales was left in the RESTORING state by its failed restore"), left_restoring)
        << o.context();
    if (left_restoring) {
      EXPECT_EQ(sales_state(), "RESTORING");
    } else {
      const child_result v =
          r_->sim({"verify", "--db", "SQLDEMO/Sales", "--against", chain_->r.path("at_full"), "--state", "ONLINE"});
      EXPECT_EQ(v.exit_byte, 0) << v.out << v.err;
    }
  }

  // The stream as stored again, so that what the run left is checked (`qkstore check` would find
  // the damage the row made).
  void undamage() const {
    for (const std::string& file : {data_file_, meta_file_}) {
      const std::string from =
          chain_->r.path("store") + file.substr(r_->path("store").size());
      std::filesystem::copy_file(from, file, std::filesystem::copy_options::overwrite_existing);
    }
  }

  std::string data_file_, meta_file_;
};

// Eight bytes flipped inside the stream's second segment, or in its last one: the engine sends
// the segments before, then ends the stream before the damaged segment's first byte, so the
// server never recovers a database from it.
TEST_F(e2e_damaged_stream, a_damaged_segment_ends_the_restore_before_it_and_sales_is_not_replaced) {
  struct row {
    const char* what;
    uint64_t offset;
    const char* damage;
  };
  for (const row& w : {row{"second segment", 4300000, "segment 1 at offset 4194304 does not match its digest"},
                       row{"last segment", 8400000, "segment 2 at offset 8388608 does not match its digest"}}) {
    SCOPED_TRACE(w.what);
    if (w.offset != 4300000) {
      // Each row on a copy of the chain of its own.
      e2e::check_nothing_left(*r_);
      ASSERT_NO_FATAL_FAILURE(fresh_copy());
    }
    flip(w.offset, 8);
    expect_refused(restore_over_sales(), w.damage, true);
    undamage();
  }
}

// A stream whose tail was cut off: nothing of it is sent, the line says where the file ends, and
// Sales, of which the server read nothing, stays online as it was.
TEST_F(e2e_damaged_stream, a_stream_cut_short_is_refused_before_its_first_byte) {
  ASSERT_EQ(truncate(data_file_.c_str(), 6000000), 0);
  expect_refused(restore_over_sales(),
                 "segment 1 at offset 4194304 is cut short: the file holds 6000000 of the stream's 8585216 bytes", false);
  undamage();
}

// A stream stored before segments (its record names no segments) restores, checked whole as
// before: Sales is as it was backed up, and online.
TEST_F(e2e_damaged_stream, a_stream_stored_before_segments_restores) {
  const std::string meta = read_test_file(meta_file_);
  ASSERT_NE(meta.find("segment_size=\"4194304\""), std::string::npos) << meta;
  const std::string old = std::regex_replace(std::regex_replace(meta, std::regex(" segment_size=\"\\d+\""), ""),
                                             std::regex("\\s*<segment end=\"[0-9a-f]+\" ?/>"), "");
  ASSERT_EQ(old.find("segment"), std::string::npos) << old;
  e2e::write_private(meta_file_, old);
  const outcome o = restore_over_sales();
  EXPECT_EQ(o.byte(), 0) << o.context();
  EXPECT_EQ(o.agent.exit_byte, 0) << o.context();
  EXPECT_NE(o.agent.out.find("final summary errorcode=0 exitcode=20 "), std::string::npos) << o.context();
  EXPECT_EQ(o.agent.out.find(" restoring="), std::string::npos) << o.context();
  const child_result v =
      r_->sim({"verify", "--db", "SQLDEMO/Sales", "--against", chain_->r.path("at_full"), "--state", "ONLINE"});
  EXPECT_EQ(v.exit_byte, 0) << v.out << v.err;
}

// Backups taken after the full's stream was damaged end 0 and chain onto it: their own streams are
// sound, and a log backup's statement has already cut from the database's log what it holds.
// `qkstore check` names the damaged segment of the full's stream and every visible backup that
// depends on it, the full first.
TEST_F(e2e_damaged_stream, the_check_names_a_damaged_full_and_every_backup_chained_onto_it) {
  std::string error;
  const auto backup = [&](const char* level) {
    EXPECT_EQ(r_->sim({"workload", "--db", "SQLDEMO/Sales", "--txns", "3"}).exit_byte, 0);
    const e2e::finished made = e2e::backup_of(*r_, "SQLDEMO/Sales", level, error);
    e2e::summary_says_the_exit(made.agent.out, e2e::plugin_byte_of(made.agent.out), e2e::said(made));
    return made.label;
  };
  const std::string diff = backup("differential"), log = backup("incremental");
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_NO_FATAL_FAILURE(flip(4300000, 1));
  const std::string later = backup("incremental");
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(e2e::visible_backups(r_->store_list()), 4u) << r_->store_list();

  // The full's partial, which holds the stream.
  const child_result show = r_->run(QKSTORE_PROGRAM, {"--store=" + r_->path("store"), "show", chain_->full});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(show.out, m, std::regex(std::string("view entry: ACME/SQLDEMO (\\d+) ") + kStream)))
      << show.out;
  const std::string partial = m[1];
  const child_result check = r_->run(QKSTORE_PROGRAM, {"--store=" + r_->path("store"), "check"});
  EXPECT_EQ(check.exit_byte, 24) << check.err;
  EXPECT_EQ(check.out, "problem: ACME/SQLDEMO backup " + partial + ": stream " + kStream +
                           ": segment 1 at offset 4194304 does not match its digest\n"
                           "problem: ACME/SQLDEMO backup " + partial +
                           " is damaged; visible backups that depend on it: " + chain_->full + " (level0_full), " +
                           diff + " (differential_full), " + log + " (incremental_full), " + later +
                           " (incremental_full)\n");
  // Flipped back: what the runs left is checked at the row's end.
  ASSERT_NO_FATAL_FAILURE(flip(4300000, 1));
}

}  // namespace
