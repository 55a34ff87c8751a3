// The plug-in end to end, as users drive it: the agent stand-in starts qksql for a work order (or
// qksql runs from a shell and asks the agent, which asks the administrator-server stand-in), the
// engine stand-in keeps the streams in a local store, and the simulated SQL Server holds the
// databases. Each row of a table runs on a root of its own and is checked for the same things:
// the data (restores identical to the source), the summaries, the exit codes (plug-in, agent),
// nothing half-written or left running, and no secret in any file.
//
// Rows whose work orders the program cannot run yet name the issue they wait for; they are
// skipped until it lands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_root.h"
#include "net/testca_test.h"

namespace {

using e2e::check_nothing_left;
using e2e::labelnum_of;
using e2e::plugin_byte_of;
using e2e::root;
using e2e::summary_says_the_exit;
using e2e::visible_backups;
using e2e::with;

// What a row expects. -1 for the plug-in's byte: ended by a signal; kAny: not asserted.
constexpr int kAny = -2;

struct agent_row {
  const char* name;
  std::vector<std::string> args;  // after the install's and the account's; {full}, {log}, {root} expanded
  int agent_exit;
  int plugin_byte;
  std::vector<const char*> agent_says;   // lines of the agent's output
  std::vector<const char*> plugin_says;  // lines of qksql's output
  bool final_summary;                    // a final summary was printed
  int new_backups;                       // visible backups the run adds
  const char* waits_for;                 // the issue whose workflow the row needs, or null
  const char* engine_faults = nullptr;   // the engines' fault plan (QKTAR_FAULTS), or null
  bool crashed = false;                  // an engine died: its staging is swept before the checks
  // What else the run must have left: the restored database, the files written.
  void (*check)(const root& r, const std::string& agent_out) = nullptr;
};

void PrintTo(const agent_row& r, std::ostream* os) { *os << r.name; }

std::string expand(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values)
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  return text;
}

// One row on a root: the run, then everything it must have said and left behind. On a fresh root
// (fresh_store) the store holds no backup yet, so its listing before the run is not asked for; on
// a root shared by rows, the listing the last row took after its run is the one before this run
// (nothing else writes to the store between two rows), so it is not asked for again either.
void run_row(root& r, const agent_row& row, const std::vector<std::pair<std::string, std::string>>& values,
             bool fresh_store = false) {
  std::vector<std::string> args;
  for (const std::string& a : row.args) args.push_back(expand(a, values));
  if (row.engine_faults) {
    e2e::write_private(r.path("faults"), row.engine_faults);
    args.insert(args.end(), {"--plugin-env", "QKTAR_FAULTS=" + r.path("faults")});
  }
  const std::string before = fresh_store ? std::string() : r.take_last_listing();
  const child_result agent = r.agent_run(args);
  const std::string plugin = r.plugin_output();
  const std::string context = e2e::context_of(agent, plugin);

  EXPECT_EQ(agent.exit_byte, row.agent_exit) << context;
  if (row.plugin_byte != kAny) EXPECT_EQ(plugin_byte_of(agent.out), row.plugin_byte) << context;
  for (const char* line : row.agent_says) EXPECT_NE(agent.out.find(line), std::string::npos) << line << "\n" << context;
  for (const char* line : row.plugin_says) EXPECT_NE(plugin.find(line), std::string::npos) << line << "\n" << context;
  EXPECT_EQ(agent.out.find("final summary ") != std::string::npos, row.final_summary) << context;
  if (row.plugin_byte >= 0) summary_says_the_exit(agent.out, row.plugin_byte, context);
  const std::string after = r.store_list();
  // A sweep below may change the store: the next row then lists it itself.
  if (!row.crashed) r.keep_last_listing(after);
  EXPECT_EQ(visible_backups(after), visible_backups(before) + static_cast<size_t>(row.new_backups))
      << before << "\n---\n" << after << "\n" << context;

  // The journal holds the run; the work order in it has its password masked.
  const std::string journal = read_test_file(r.path("work/journal.xml"));
  EXPECT_NE(journal.find("<qkagent_journal"), std::string::npos);
  if (row.check) row.check(r, agent.out);
  if (row.crashed) {
    const child_result sweep = r.run(QKSTORE_PROGRAM, {"--store=" + r.path("store"), "sweep"});
    EXPECT_EQ(sweep.exit_byte, 0) << sweep.out << sweep.err;
  }
  check_nothing_left(r);
}

// Rows that need nothing but the sample estate, each on a fresh root.
class e2e_agent : public ::testing::TestWithParam<agent_row> {};

TEST_P(e2e_agent, row) {
  const agent_row& row = GetParam();
  if (row.waits_for) GTEST_SKIP() << "waits for " << row.waits_for;
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  run_row(r, row, {{"{root}", r.path("")}}, true);
}

const std::vector<std::string> kFullSales = {"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full"};
const std::vector<std::string> kFullTwo = {"--op=backup", "--target=SQLDEMO/Sales",
                                           "--target=SQLDEMO/HumanResources", "--brtype=full"};

// Agent faults: what the agent does wrong, and how the plug-in and the agent end.
INSTANTIATE_TEST_SUITE_P(
    agent_faults, e2e_agent,
    ::testing::Values(
        // qksql cannot call home: the agent ends it after the call-home wait.
        agent_row{"no_listen", with(kFullSales, {"--fault=no-listen", "--callhome-timeout=10"}), 0x22, 13,
                  {"qksql did not call home"}, {}, false, 0, nullptr},
        // The greeting is never answered: qksql never gets its session, and the agent ends it. (The
        // plug-in's own wait for the answer ends without its <6659> warning: the channel's
        // receive reports the time-out as an empty read, not as the exception the warning is
        // written for.)
        agent_row{"greeting_silent", with(kFullSales, {"--fault=greeting-silent", "--callhome-timeout=30"}), 0x22,
                  13, {"left unanswered", "qksql did not call home"}, {}, false, 0, nullptr},
        // The answer names a version the plug-in does not speak.
        agent_row{"bad_version", with(kFullSales, {"--fault=bad-version:9", "--callhome-timeout=30"}), 0x22, kAny,
                  {"answered with version 9", "qksql did not call home"}, {}, false, 0, nullptr},
        // The answer cannot be read: enciphered with another key than the channel's.
        agent_row{"wrong_key_reply", with(kFullSales, {"--fault=wrong-key-reply", "--callhome-timeout=30"}), 0x22,
                  kAny, {"answered under another key", "qksql did not call home"}, {}, false, 0, nullptr},
        // A cancel before any work order: qksql ends with the cancel's code and no final summary.
        agent_row{"cancel_before_workorder", with(kFullSales, {"--fault=cancel-before-workorder"}), 13, 13,
                  {"cancel sent", "plug-in disconnected"}, {"Cancel request received"}, false, 0, nullptr},
        // qksql killed once it has the work order: nothing in the store, nothing left running, no
        // flag file with the password left behind.
        agent_row{"kill_plugin_at_workorder", with(kFullSales, {"--fault=kill-plugin-at:workorder-sent"}), 0x1A, -1,
                  {"fault: qksql killed"}, {}, false, 0, nullptr},
        // Killed mid-transfer: its engines lose their control connection and commit nothing; each
        // engine removed its 0600 flag file as soon as it had read it.
        agent_row{"kill_plugin_mid_transfer", with(kFullSales, {"--fault=kill-plugin-at:first-progress"}), 0x1A, -1,
                  {"fault: qksql killed"}, {}, false, 0, nullptr},
        // A second work order is refused with a Warning, and the first ends with its backup: the
        // refusal is no error of the work order.
        agent_row{"second_workorder", with(kFullSales, {"--fault=second-workorder"}), 0, 0,
                  {"second work order sent"}, {"from the agent was refused: this qksql runs work order"}, true, 1,
                  nullptr},
        // The agent drops the connection mid-transfer: with its only peer gone nothing could
        // cancel the work order or take its summary, so the plug-in cancels it itself and exits
        // with the cancel's code; no backup is made. Its engine, ended as the run is final,
        // leaves its staging to the sweep.
        agent_row{"disconnect_after_workorder", with(kFullSales, {"--fault=disconnect-at:first-progress"}), 13, 13,
                  {"fault: connection dropped"}, {"The control connection to the agent at 127.0.0.1:"}, false, 0,
                  nullptr, nullptr, true},
        // A frame whose text is no message: dropped with a Warning naming the agent that sent it,
        // and the work order goes on to its backup, a success: the peer's fault is no error of the
        // work order.
        agent_row{"garbage_frame", with(kFullSales, {"--fault=garbage-frame-at:workorder-sent"}), 0, 0,
                  {"fault: garbage frame sent"},
                  {"Warning <8479>: INTERNAL: Invalid CTL message. Missing '<' (sent by the peer at 127.0.0.1:"}, true,
                  1, nullptr}),
    [](const ::testing::TestParamInfo<agent_row>& i) { return std::string(i.param.name); });

// The agent's operations, and the cancel.
INSTANTIATE_TEST_SUITE_P(
    operations, e2e_agent,
    ::testing::Values(
        // The instances of this host, then the agent's cancel: qksql 13, the agent 0.
        agent_row{"browse_instances", {"--op=browse"}, 0, 13,
                  {"browse (root): 2 items", "SQLDEMO\\REPORTING", "cancel sent"}, {}, false, 0, nullptr},
        agent_row{"browse_databases", {"--op=browse", "--path=SQLDEMO"}, 0, 13,
                  {"browse SQLDEMO: ", "Sales"}, {}, false, 0, nullptr},
        // A cancel at a moment of the run: the cancel's code, no backup, and a final summary that
        // says so. The cancel makes the run stage final, after which the control channel sends
        // nothing but the run's last words: the final summary and the progress stop.
        agent_row{"cancel_after_workorder", with(kFullSales, {"--cancel-at=workorder-sent"}), 13, 13,
                  {"cancel sent", "final summary errorcode=10013 exitcode=21 ", "progress stopped"},
                  {"Cancel request received"}, true, 0, nullptr},
        // An engine the cancel finds once the run is final is ended at once, so its staging waits
        // for the sweep.
        agent_row{"cancel_mid_stream", with(kFullSales, {"--cancel-at=first-progress"}), 13, 13,
                  {"cancel sent", "final summary errorcode=10013 exitcode=21 ", "progress stopped"}, {}, true, 0,
                  nullptr, nullptr, true}),
    [](const ::testing::TestParamInfo<agent_row>& i) { return std::string(i.param.name); });

// ---- Backups of each level and shape, one after the other on one root ----

// The rows share their root as a user's history shares its estate and store, and the history
// starts with a full backup of Sales made before any row: a differential or a log backup then has
// one to follow, whichever rows ran before it or none (alone, each would be promoted to a full
// backup, which its checks of the stored level refuse). Each row checks its own run.
class e2e_backup : public ::testing::TestWithParam<agent_row> {
 public:
  static void SetUpTestSuite() {
    root_ = new root();
    if (!root_->ok()) return;
    std::string error;
    if (e2e::backup_of(*root_, "SQLDEMO/Sales", "full", error).label.empty())
      first_full_ = new std::string("the first " + error);
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
    delete first_full_;
    first_full_ = nullptr;
  }

 protected:
  static root* root_;
  static std::string* first_full_;  // why the first full backup failed, or null
};
root* e2e_backup::root_ = nullptr;
std::string* e2e_backup::first_full_ = nullptr;

TEST_P(e2e_backup, row) {
  const agent_row& row = GetParam();
  if (row.waits_for) GTEST_SKIP() << "waits for " << row.waits_for;
  ASSERT_TRUE(root_ && root_->ok()) << (root_ ? root_->error() : "");
  ASSERT_EQ(first_full_, nullptr) << *first_full_;
  run_row(*root_, row, {{"{root}", root_->path("")}});
}

// The final summary's session is the new backup, and the store holds it as a view.
void summary_names_the_new_view(const root& r, const std::string& agent_out) {
  const std::string label = labelnum_of(agent_out);
  ASSERT_FALSE(label.empty()) << agent_out;
  const std::string listing = r.last_listing();
  EXPECT_TRUE(std::regex_search(listing, std::regex(" " + label + " view "))) << label << "\n" << listing;
}

// The new backup as the store keeps it: the type its view was committed with, and the streams of
// Sales this run stored, by their names (the database's backup key, whose letter is its level, and
// the stream's number). The view also names the streams of the chain it follows, which earlier
// runs stored: those are in partial backups older than the view before it.
struct stored_backup {
  std::string type;
  std::vector<std::string> sales_streams;
  std::string shown;
};

stored_backup stored(const root& r, const std::string& agent_out) {
  stored_backup b;
  const std::string label = labelnum_of(agent_out);
  if (label.empty()) return b;
  b.shown = r.run(QKSTORE_PROGRAM, {"--store=" + r.path("store"), "show", label}).out;
  std::smatch type;
  if (std::regex_search(b.shown, type, std::regex("backup_type=\"([^\"]*)\""))) b.type = type[1];
  const std::string listing = r.last_listing();
  unsigned long previous_view = 0;
  const std::regex view(" (\\d+) view ");
  for (std::sregex_iterator it(listing.begin(), listing.end(), view), end; it != end; ++it) {
    const unsigned long n = std::stoul((*it)[1]);
    if (n < std::stoul(label)) previous_view = std::max(previous_view, n);
  }
  const std::regex entry("view entry: \\S+ (\\d+) \\S+/Sales/(\\S+)\n");
  for (std::sregex_iterator it(b.shown.begin(), b.shown.end(), entry), end; it != end; ++it)
    if (std::stoul((*it)[1]) > previous_view) b.sales_streams.push_back((*it)[2]);
  std::sort(b.sales_streams.begin(), b.sales_streams.end());
  return b;
}

// The level the store recorded for the new backup of Sales: the view's type and the key of each
// of its streams ("f-", "d-" or "i-" and the key's number, one stream at the default size).
void stored_at_level(const root& r, const std::string& agent_out, const char* type, const char* key) {
  summary_names_the_new_view(r, agent_out);
  const stored_backup b = stored(r, agent_out);
  EXPECT_EQ(b.type, type) << b.shown;
  ASSERT_EQ(b.sales_streams.size(), 1u) << b.shown;
  EXPECT_TRUE(std::regex_match(b.sales_streams[0], std::regex(std::string(key) + "\\d+\\.stream0"))) << b.shown;
}
void stored_as_full(const root& r, const std::string& out) { stored_at_level(r, out, "level0_full", "f-"); }
void stored_as_differential(const root& r, const std::string& out) {
  stored_at_level(r, out, "differential_full", "d-");
}
void stored_as_log(const root& r, const std::string& out) { stored_at_level(r, out, "incremental_full", "i-"); }

// Three streams of Sales stored, one engine run each, and the backup restored under a new name is
// the database as it was backed up.
void three_streams_stored_and_restored(const root& r, const std::string& agent_out) {
  const stored_backup b = stored(r, agent_out);
  EXPECT_EQ(b.type, "level0_full") << b.shown;
  ASSERT_EQ(b.sales_streams.size(), 3u) << b.shown;
  for (size_t n = 0; n < 3; ++n)
    EXPECT_TRUE(std::regex_match(b.sales_streams[n], std::regex("f-\\d+\\.stream" + std::to_string(n)))) << b.shown;
  const std::string copy = r.path("snapshot_three");
  const child_result snap = r.sim({"snapshot", "--db", "SQLDEMO/Sales", "--out", copy});
  ASSERT_EQ(snap.exit_byte, 0) << snap.out << snap.err;
  const child_result restore = r.agent_run({"--op=restore", "--labelnum=" + labelnum_of(agent_out),
                                            "--target=SQLDEMO/Sales", "--flag", "newdbname=Sales_three"});
  ASSERT_EQ(restore.exit_byte, 0) << restore.out << restore.err << "\nqksql:\n" << r.plugin_output();
  const child_result v = r.sim({"verify", "--db", "SQLDEMO/Sales_three", "--against", copy, "--state", "ONLINE"});
  EXPECT_EQ(v.exit_byte, 0) << v.out << v.err;
}

INSTANTIATE_TEST_SUITE_P(
    levels, e2e_backup,
    ::testing::Values(
        agent_row{"full_backup", kFullSales, 0, 0, {"progress started", "progress stopped"}, {}, true, 1, nullptr,
                  nullptr, false, stored_as_full},
        agent_row{"differential", {"--op=backup", "--target=SQLDEMO/Sales", "--brtype=differential"}, 0, 0, {}, {},
                  true, 1, nullptr, nullptr, false, stored_as_differential},
        agent_row{"incremental", {"--op=backup", "--target=SQLDEMO/Sales", "--brtype=incremental"}, 0, 0, {}, {},
                  true, 1, nullptr, nullptr, false, stored_as_log},
        // The 8.5 MB of Sales make three streams only with a minimal stream size below the 200 MB
        // default.
        agent_row{"three_streams", with(kFullSales, {"--flag", "max-parallel=3", "--flag", "min-snapup-size=1"}), 0, 0,
                  {}, {}, true, 1, nullptr, nullptr, false, three_streams_stored_and_restored},
        agent_row{"full_backup_two_databases", kFullTwo, 0, 0, {}, {}, true, 1, nullptr}),
    [](const ::testing::TestParamInfo<agent_row>& i) { return std::string(i.param.name); });

// ---- One backup chain, shared by the rows that read it ----

// The estate of the rows that restore, validate or add to a chain: a full backup of SQLDEMO/Sales,
// transactions with a mark, a log backup, and a copy of the database's files after each backup.
// Made once per suite (its runs are the costly part); the rows only read what it made.
struct chain {
  root r;
  std::string full, log, old_layout, error;
  static constexpr const char* kMark = "chain_mark";

  chain() {
    if (!r.ok()) {
      error = r.error();
      return;
    }
    full = backup("full", "snapshot_full");
    if (full.empty()) return;
    const child_result load = r.sim({"workload", "--db", "SQLDEMO/Sales", "--txns", "6", "--mark", kMark});
    if (load.exit_byte != 0) {
      error = "workload: " + load.out + load.err;
      return;
    }
    log = backup("incremental", "snapshot_log");
    if (!log.empty()) old_layout = old_layout_copy(log);
  }

  // The backup of the label again, as an older plug-in stored it: its streams under the names of
  // the time (the database's backup keys without a stream suffix), and a metadata document of the
  // old layout (version 0.9: a data and a log file per database), which a restore can expand only
  // by browsing the backup through the browse engine. Its label. It is dated a day before the
  // chain, as an older plug-in's backup would be, so that it is never the newest backup of the
  // database a row's backup looks back to, whichever rows ran before.
  std::string old_layout_copy(const std::string& of) {
    const child_result show = r.run(QKSTORE_PROGRAM, {"--store=" + r.path("store"), "show", of});
    // The engine's local time is the runs' (UTC).
    const time_t then = time(nullptr) - 24 * 3600;
    struct tm utc {};
    gmtime_r(&then, &utc);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
    const std::string day_before = std::string(" ctime=\"") + stamp + "\"";
    std::string partials, entries;
    const std::regex entry("view entry: \\S+ (\\d+) (\\S+/([^/\\s]+?))(\\.stream\\d+)?\n");
    for (std::sregex_iterator it(show.out.begin(), show.out.end(), entry), end; it != end; ++it) {
      // The stream's file: the chain holds one backup of each key.
      const std::string file_name = (*it)[3].str() + (*it)[4].str() + ".dat";
      std::string data;
      for (const auto& e : std::filesystem::recursive_directory_iterator(r.path("store/accounts")))
        if (e.path().filename().string().ends_with(file_name)) data = e.path().string();
      if (data.empty()) {
        error = "old layout: no stream file " + file_name;
        return std::string();
      }
      const std::string ref = "p" + (*it)[1].str();
      partials += "  <backup ref=\"" + ref + "\" account=\"" + e2e::kAccount + "\" kind=\"partial\" hidden=\"true\"" +
                  day_before + ">\n" +
                  "    <stream fullname=\"" + (*it)[2].str() + "\" file=\"" + data + "\"/>\n  </backup>\n";
      entries += "    <file ref=\"" + ref + "\" fullname=\"" + (*it)[2].str() + "\"/>\n";
    }
    std::string stored;
    for (const auto& e : std::filesystem::recursive_directory_iterator(r.path("store/accounts")))
      if (e.path().filename() == "sqlmeta.xml" && e.path().parent_path().parent_path().filename() == of)
        stored = read_test_file(e.path().string());
    std::smatch instance;
    // The first file of each type in the document: its logical name and its path.
    std::string data_file, log_file;
    const std::regex file_of("<file [^>]*>");
    for (std::sregex_iterator it(stored.begin(), stored.end(), file_of), end; it != end; ++it) {
      const std::string text = it->str();
      std::smatch type, logical, physical;
      if (!std::regex_search(text, type, std::regex("file_type=\"([^\"]*)\"")) ||
          !std::regex_search(text, logical, std::regex("logical_name=\"([^\"]*)\"")) ||
          !std::regex_search(text, physical, std::regex("physical_path=\"([^\"]*)\"")))
        continue;
      std::string& slot = type[1].str() == "Log" ? log_file : data_file;
      if (slot.empty()) slot = logical[1].str() + "\x01" + physical[1].str();
    }
    if (entries.empty() || data_file.empty() || log_file.empty() ||
        !std::regex_search(stored, instance, std::regex(R"x(<instance name="([^"]*)")x"))) {
      error = "old layout: no view entries or files in\n" + show.out + stored;
      return std::string();
    }
    const auto names = [](const std::string& slot, const char* kind) {
      const size_t cut = slot.find('\x01');
      return std::string(" ") + kind + "_logname=\"" + slot.substr(0, cut) + "\" " + kind + "_physname=\"" +
             slot.substr(cut + 1) + "\"";
    };
    e2e::write_private(r.path("old_sqlmeta.xml"),
                       "<?xml version=\"1.0\"?>\n<sqlmetadata version=\"0.9\">\n  <instance name=\"" + instance[1].str() +
                           "\">\n    <database name=\"Sales\" is_system=\"false\"" + names(data_file, "data") +
                           names(log_file, "log") + "/>\n  </instance>\n</sqlmetadata>\n");
    e2e::write_private(r.path("old_seed.xml"), "<seed>\n" + partials + "  <backup ref=\"old\" account=\"" + e2e::kAccount +
                                                   "\" kind=\"view\" label=\"old-layout\"" + day_before + ">\n" + entries +
                                                   "    <comment name=\"sqlmeta.xml\" file=\"old_sqlmeta.xml\"/>\n"
                                                   "  </backup>\n</seed>\n");
    const child_result seed = r.run(QKSTORE_PROGRAM, {"--store=" + r.path("store"), "seed", r.path("old_seed.xml")});
    std::smatch label;
    if (seed.exit_byte != 0 || !std::regex_search(seed.out, label, std::regex("old (\\d+)"))) {
      error = "old layout: seed: " + seed.out + seed.err;
      return std::string();
    }
    return label[1].str();
  }

  // A backup of Sales at the level, strictly checked, and a copy of its files; its label.
  std::string backup(const char* level, const char* copy) {
    const std::string label = e2e::backup_of(r, "SQLDEMO/Sales", level, error).label;
    if (label.empty()) return std::string();
    const child_result snap = r.sim({"snapshot", "--db", "SQLDEMO/Sales", "--out", r.path(copy)});
    if (snap.exit_byte != 0) error = std::string("snapshot: ") + snap.out + snap.err;
    return error.empty() ? label : std::string();
  }
};

class e2e_chain : public e2e::chain_suite<chain, ::testing::TestWithParam<agent_row>> {};

TEST_P(e2e_chain, row) {
  const agent_row& row = GetParam();
  if (row.waits_for) GTEST_SKIP() << "waits for " << row.waits_for;
  ASSERT_TRUE(chain_ && chain_->error.empty()) << (chain_ ? chain_->error : "");
  root& r = chain_->r;
  run_row(r, row,
          {{"{full}", chain_->full}, {"{log}", chain_->log}, {"{old}", chain_->old_layout}, {"{root}", r.path("")}});
}

// The restored copy holds what the source held at the log backup, and is online.
void copy_is_the_source_at_the_log_backup(const root& r, const std::string&) {
  const child_result v =
      r.sim({"verify", "--db", "SQLDEMO/Sales_copy", "--against", r.path("snapshot_log"), "--state", "ONLINE"});
  EXPECT_EQ(v.exit_byte, 0) << v.out << v.err;
}

// Restored to the mark: the copy is the source as it stood there.
void copy_is_the_source_at_the_mark(const root& r, const std::string&) {
  const child_result v =
      r.sim({"verify", "--db", "SQLDEMO/Sales_pit", "--stop-at-mark", chain::kMark, "--state", "ONLINE"});
  EXPECT_EQ(v.exit_byte, 0) << v.out << v.err;
}

// After the tail-log restore the source holds what it held before it.
void source_is_whole_again(const root& r, const std::string&) {
  const child_result v =
      r.sim({"verify", "--db", "SQLDEMO/Sales", "--against", r.path("snapshot_log"), "--state", "ONLINE"});
  EXPECT_EQ(v.exit_byte, 0) << v.out << v.err;
}

// A restore that failed leaves no usable database of the new name.
void short_copy_is_not_online(const root& r, const std::string&) {
  const child_result v = r.sim({"verify", "--db", "SQLDEMO/Sales_short", "--state", "ONLINE"});
  EXPECT_NE(v.exit_byte, 0) << v.out << v.err;
}

// Restored to files: each file written is one of the store's streams, byte for byte.
void files_are_the_stored_streams(const root& r, const std::string&) {
  std::set<std::string> stored;
  for (const auto& e : std::filesystem::recursive_directory_iterator(r.path("store/accounts")))
    if (e.is_regular_file() && e.path().extension() == ".dat") stored.insert(read_test_file(e.path().string()));
  size_t files = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(r.path("files"), ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    ++files;
    EXPECT_EQ(it->path().extension(), ".bak") << it->path();
    EXPECT_TRUE(stored.count(read_test_file(it->path().string()))) << it->path() << " is no stored stream";
  }
  EXPECT_GT(files, 0u) << "no file was written under " << r.path("files");
}

const std::vector<std::string> kRestoreLog = {"--op=restore", "--labelnum={log}", "--target=SQLDEMO/Sales"};

INSTANTIATE_TEST_SUITE_P(
    chain_rows, e2e_chain,
    ::testing::Values(
        // Validation, as its own work order and as a restore with the flag.
        agent_row{"validate", {"--op=validate", "--labelnum={log}"}, 0, 0, {}, {}, true, 0, nullptr},
        agent_row{"validate_as_restore_flag", {"--op=validate", "--labelnum={log}", "--validate-as=restore-flag"}, 0, 0,
                  {}, {}, true, 0, nullptr},
        // No backup of the label: nothing to restore, an empty expansion, whose code is "No targets"
        // (0x0c). That posted failure makes the run stage final; the final summary still reaches the
        // agent, as the run's last word, with the work order's code.
        agent_row{"restore_unknown_label", {"--op=restore", "--labelnum=999", "--target=SQLDEMO/Sales"}, 0x0c, 0x0c,
                  {"final summary errorcode=10012 exitcode=22 ", "progress stopped"}, {"No targets after expansion!"},
                  true, 0, nullptr},
        // The chain (full, then log) restored under a new name: identical to the source then.
        agent_row{"restore_to_new_name", with(kRestoreLog, {"--flag", "newdbname=Sales_copy"}), 0, 0, {}, {}, true, 0,
                  nullptr, nullptr, false, copy_is_the_source_at_the_log_backup},
        // To the mark inside the log backup.
        agent_row{"point_in_time",
                  with(kRestoreLog, {"--flag", "newdbname=Sales_pit", "--flag", "pitormark=markname", "--flag",
                                     std::string("pitormarkstr=") + chain::kMark}),
                  0, 0, {}, {}, true, 0, nullptr, nullptr, false, copy_is_the_source_at_the_mark},
        // The streams of the full backup as files of a folder.
        agent_row{"restore_to_files",
                  {"--op=restore", "--labelnum={full}", "--target=SQLDEMO/Sales", "--flag", "redirecttofile=true",
                   "--flag", "target={root}/files"},
                  0, 0, {}, {}, true, 0, nullptr, nullptr, false, files_are_the_stored_streams},
        // The older browse answer, asked at message version 4.
        agent_row{"browse_msgver_4", {"--op=browse", "--browse-msgver=4"}, 0, 13, {"browse (root): 2 items"}, {},
                  false, 0, nullptr},
        // The engine's restore streams come short: both restores of the chain fail and the copy is
        // not online. Every target failed: the rule's literal 1 is no code a summary can carry, so
        // exit and summary say EXIT_MISC alike.
        agent_row{"engine_short_restore", with(kRestoreLog, {"--flag", "newdbname=Sales_short"}), 7, 7,
                  {"final summary errorcode=10007 exitcode=22 "}, {}, true, 0, nullptr,
                  "B short-restore:4096 always\n", false, short_copy_is_not_online}),
    [](const ::testing::TestParamInfo<agent_row>& i) { return std::string(i.param.name); });

// The rows that add to a chain, on chains of their own: so that these suites and the chain's
// readers run side by side and none runs long, and so that no row meets a chain another row
// changed. A backup that follows a full one with a log backup cannot follow a restore over its
// source, and a tail-log backup cannot follow a restore either: the two rows that restore over the
// source have a chain each.
INSTANTIATE_TEST_SUITE_P(
    chain_additions, e2e_chain,
    ::testing::Values(
        // Backups that add to the chain.
        agent_row{"cumulative", {"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full", "--flag",
                                 "usecumulativebackup=true"},
                  0, 0, {}, {}, true, 1, nullptr},
        // A full backup followed by an incremental one: a view of each.
        agent_row{"force_incremental", {"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full", "--flag",
                                        "forceincremental=true"},
                  0, 0, {}, {}, true, 2, nullptr}),
    [](const ::testing::TestParamInfo<agent_row>& i) { return std::string(i.param.name); });

// The tail of the log backed up first (a backup of its own), then the chain and the tail restored
// over the source, which is whole and online again.
INSTANTIATE_TEST_SUITE_P(
    chain_tail_log, e2e_chain,
    ::testing::Values(agent_row{"tail_log",
                                with(kRestoreLog, {"--flag", "logtail=true", "--flag", "use-sql-replace-option=true"}),
                                0, 0, {}, {}, true, 1, nullptr, nullptr, false, source_is_whole_again}),
    [](const ::testing::TestParamInfo<agent_row>& i) { return std::string(i.param.name); });

// The chain again, as an older plug-in stored it, restored over the source: its targets come from
// browsing the backup, the browse engine holding the account that only qksql's flag file gives (a
// database of two data files cannot go to a new name from the old layout's document, which names
// one).
INSTANTIATE_TEST_SUITE_P(
    chain_old_layout, e2e_chain,
    ::testing::Values(agent_row{"restore_old_layout",
                                {"--op=restore", "--labelnum={old}", "--target=SQLDEMO/Sales", "--flag",
                                 "use-sql-replace-option=true"},
                                0, 0, {}, {}, true, 0, nullptr, nullptr, false, source_is_whole_again}),
    [](const ::testing::TestParamInfo<agent_row>& i) { return std::string(i.param.name); });

// Engine faults during backups, each on a fresh root: how the plug-in and the agent end, and
// that nothing failed reaches the store as a backup.
INSTANTIATE_TEST_SUITE_P(
    engine_faults, e2e_agent,
    ::testing::Values(
        // One database of two fails: the other is kept, the run ends with 0x14.
        agent_row{"exit_one_of_two", kFullTwo, 0x14, 0x14, {}, {}, true, 1, nullptr,
                  "A target=*HumanResources* exit:5\n"},
        // The only database's engine dies mid-stream.
        agent_row{"crash_mid_stream", kFullSales, 7, 7, {}, {}, true, 0, nullptr,
                  "A crash-after:65536 always\n", true},
        // The engine stops reading: the agent's cancel ends it, and the final summary says so.
        agent_row{"hang_mid_stream", with(kFullSales, {"--cancel-at=seconds:5"}), 13, 13,
                  {"cancel sent", "final summary errorcode=10013 exitcode=21 "}, {}, true, 0, nullptr,
                  "A hang-mid-stream:65536 always\n", true},
        // Wrap-ups that do not count: none, a damaged frame, a document without its session.
        agent_row{"no_summary", kFullSales, 7, 7, {}, {}, true, 0, nullptr, "A no-summary always\n"},
        agent_row{"garbage_wrapup", kFullSales, 7, 7, {}, {"<8479>"}, true, 0, nullptr,
                  "A frame:garbage always\n"},
        agent_row{"summary_without_session", kFullSales, 7, 7, {}, {}, true, 0, nullptr,
                  "A bad-summary:no-session always\n"},
        // The store fills up.
        agent_row{"disk_full", kFullSales, 7, 7, {}, {}, true, 0, nullptr, "A disk-full:65536 always\n"}),
    [](const ::testing::TestParamInfo<agent_row>& i) { return std::string(i.param.name); });

// Every engine run so far was told to call back over TLS.
void engines_called_back_over_tls(const root& r, const std::string&) {
  size_t engines = 0;
  for (const auto& e : std::filesystem::directory_iterator(r.path("store/journal"))) {
    const std::string text = read_test_file(e.path().string());
    if (text.find("ctlinterface") == std::string::npos) continue;
    ++engines;
    EXPECT_NE(text.find("--ctlusessl=true"), std::string::npos) << e.path();
  }
  EXPECT_GT(engines, 0u);
}

// The control channel over TLS, both ends verified against the installation's certificate
// folder: asked for from the start, or by the agent's answer to a plain greeting, which sends the
// plug-in to its TLS port. With the certificate files there, qksql's engines call back to its
// listener over TLS as well (their journals record --ctlusessl=true).
TEST(e2e_agent_tls, backups_over_tls_from_the_start_and_after_a_redirect) {
  const std::vector<agent_row> rows = {
      agent_row{"tls", with(kFullSales, {"--tls", "--plugin-flag", "encrypt=tls-sa"}), 0, 0, {"progress stopped"}, {},
                true, 1, nullptr, nullptr, false, engines_called_back_over_tls},
      agent_row{"greeting_redirect", with(kFullSales, {"--fault=greeting-redirect:0", "--plugin-flag", "encrypt=tls-sa"}), 0, 0,
                {"sent to TLS port", "progress stopped"}, {}, true, 1, nullptr, nullptr, false,
                engines_called_back_over_tls},
  };
  // One root and certificate folder for both: each row checks its own run.
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  const testca::issued ca = testca::make_ca();
  const testca::issued leaf = testca::make_cert(testca::loopback_spec(), &ca);
  testca::write_folder(r.path("install/etc"), leaf, ca);
  e2e::write_private(r.path("install/etc/federated.key"), "federated\n");
  chmod(r.path("install/etc/key.pem").c_str(), 0600);
  for (const agent_row& row : rows) {
    SCOPED_TRACE(row.name);
    run_row(r, row, {});
  }
}

// The agent refuses what it cannot run before anything starts.
TEST(e2e_agent_usage, bad_arguments_exit_2_before_any_start) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--op=archive"}, {"--password=secret"}, {"--fault=unknown"},
        {"--cancel-at=progress:x"}, {"--flag", "novalue"}}) {
    const child_result agent = r.agent_run(args);
    EXPECT_EQ(agent.exit_byte, 2) << args[0] << "\n" << agent.err;
    EXPECT_NE(agent.err.find("qkagent: "), std::string::npos) << agent.err;
  }
  EXPECT_TRUE(r.processes_of_run().empty());
}

// What a new user meets first: the agent's usage on its standard output, and a wrong word pointing
// at it.
TEST(e2e_agent_usage, help_says_what_it_takes_and_a_wrong_word_points_to_it) {
  const child_result help = run_child(QKAGENT_PROGRAM, {"--help"}, {});
  EXPECT_EQ(help.exit_byte, 0);
  EXPECT_EQ(help.err, "");
  for (const char* shown : {"usage: qkagent run --plugin=PATH --op=backup|restore|validate|browse|cancel",
                            "\n       qkagent serve [options]\n", "\n  --target=TEXT ", "\n  --mcs=127.0.0.1:PORT ",
                            "\n  --fault=FAULT ", "\nExit codes, the first that holds: "})
    EXPECT_NE(help.out.find(shown), std::string::npos) << shown << "\n" << help.out;

  const child_result wrong = run_child(QKAGENT_PROGRAM, {"backup"}, {});
  EXPECT_EQ(wrong.exit_byte, 2);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, "qkagent: unknown command 'backup': run or serve (qkagent --help shows what it takes)\n");
}

// The demo checks the tree it is given before it makes its scratch folder: a wrong one is named
// with what it lacks, and nothing is left behind.
TEST(e2e_demo_script, a_folder_that_is_no_built_tree_is_refused_before_anything_is_made) {
  scratch_folder dir;
  dir.write("half/bin/qkagent", "");  // a file, but not a program
  ASSERT_EQ(mkdir((dir / "tmp").c_str(), 0700), 0);
  const struct {
    std::vector<std::string> args;
    int exit_byte;
    std::string says;
  } rows[] = {
      {{"--build=" + dir / "none"}, 2, "demo: --build=" + dir / "none" + ": there is no such folder"},
      {{"--build=" + dir / "half"}, 2,
       "demo: --build=" + dir / "half" + " is not a built tree: it has no bin/qkagent, bin/qksql, bin/qktar, "
       "bin/qkstore, standins/smo/qksql-sim, standins/smo/libqksqlsmo*.so (--build takes a folder"},
      {{"--keep", "--bild=build/release"}, 2, "demo: unknown argument '--bild=build/release'"},
      {{"--help"}, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.back());
    const child_result demo = run_child(QK_DEMO_SCRIPT, row.args, {{"TMPDIR", dir / "tmp"}});
    EXPECT_EQ(demo.exit_byte, row.exit_byte) << demo.err;
    if (row.exit_byte == 0) {
      EXPECT_EQ(demo.err, "");
      EXPECT_EQ(demo.out.rfind("usage: scripts/demo.sh ", 0), 0u) << demo.out;
    } else {
      EXPECT_EQ(demo.err.rfind(row.says, 0), 0u) << demo.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
  }
}

// The agent answers only the greeting of the qksql it started, under the key it gave it: a
// program that greets under another key, or a child of the started process that greets in its
// place, gets no session, and the run ends as one without a call-home.
TEST(e2e_agent_greeting, only_the_started_plugin_under_its_key_is_admitted) {
  struct row {
    const char* name;
    const char* script;  // runs qksql ($QKSQL) from the started process
    const char* refusal;
  } rows[] = {
      {"another key",
       "args=(); for a in \"$@\"; do case $a in --ctlinterface=*) a=--ctlinterface=AGT-OTHER;; esac; args+=(\"$a\"); "
       "done; exec \"$QKSQL\" \"${args[@]}\"\n",
       "key 'AGT-OTHER', expected '"},
      {"another process", "\"$QKSQL\" \"$@\"\nexit $?\n", "process id "},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    root r;
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string wrapper = r.path("install/bin/qksql-wrapper");
    e2e::write_private(wrapper, std::string("#!/bin/bash\nQKSQL='") + QKSQL_PROGRAM + "'\n" + w.script);
    chmod(wrapper.c_str(), 0700);
    // The root's call-home wait, not a shorter one: the refusal ends the wait at once, and a
    // plug-in under the sanitizers on a loaded machine may take longer than 20 s to call.
    const child_result agent = r.agent_run({"--plugin=" + wrapper, "--op=browse"});
    EXPECT_EQ(agent.exit_byte, 0x22) << agent.out << agent.err;
    EXPECT_NE(agent.out.find(std::string("refused the greeting of ")), std::string::npos) << agent.out;
    EXPECT_NE(agent.out.find(w.refusal), std::string::npos) << agent.out;
    EXPECT_NE(agent.out.find("the greeting failed the check"), std::string::npos) << agent.out;
    check_nothing_left(r);
  }
}

// ---- Command-line mode: qksql from a shell, the agent in serve mode, the administrator server ----

// How the agent reaches the administrator server.
enum class mcs_link {
  plain,     // --mcs-plain
  tls,       // TLS (the agent's default), the server's certificate from the CA the agent trusts
  untrusted  // TLS, the server's certificate from another CA
};

struct cli_row {
  const char* name;
  const char* mcs_policy;               // null: no administrator server running
  std::vector<std::string> agent_args;  // serve options besides the port and the server's
  std::vector<std::string> qksql_args;
  int qksql_byte;  // its exit byte
  std::vector<const char*> agent_says;
  std::vector<const char*> qksql_says;
  std::vector<const char*> qksql_never_says;
  mcs_link link = mcs_link::plain;
  int new_backups = 0;  // visible backups the run adds
  // A full backup of Sales made through the agent before the run ({full} in the arguments names
  // it), and a copy of the database's files after it (snapshot_full).
  bool after_a_backup = false;
  // What else the run must have left: the restored database.
  void (*check)(const root& r) = nullptr;
};

void PrintTo(const cli_row& r, std::ostream* os) { *os << r.name; }

// The database the command-line restore made is the source as it was backed up, and online.
void sales_cli_is_the_source_at_the_backup(const root& r) {
  const child_result v =
      r.sim({"verify", "--db", "SQLDEMO/Sales_cli", "--against", r.path("snapshot_full"), "--state", "ONLINE"});
  EXPECT_EQ(v.exit_byte, 0) << v.out << v.err;
}

class e2e_cli : public ::testing::TestWithParam<cli_row> {};

TEST_P(e2e_cli, row) {
  const cli_row& row = GetParam();
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  std::string full;
  if (row.after_a_backup) {
    std::string error;
    full = e2e::backup_of(r, "SQLDEMO/Sales", "full", error).label;
    ASSERT_FALSE(full.empty()) << error;
    const child_result snap = r.sim({"snapshot", "--db", "SQLDEMO/Sales", "--out", r.path("snapshot_full")});
    ASSERT_EQ(snap.exit_byte, 0) << snap.out << snap.err;
  }
  const size_t backups_before = visible_backups(r.store_list());
  std::unique_ptr<e2e::background> mcs;
  std::string mcs_port = "1";
  // Over TLS, the server's certificate folder and the agent's: both hold certificates of one CA;
  // the agent trusts that CA, or another one (so the refusal is the agent's own check).
  std::vector<std::string> mcs_tls, agent_tls = {"--mcs-plain"};
  if (row.link != mcs_link::plain) {
    const testca::issued ca = testca::make_ca("Server CA");
    const testca::issued server = testca::make_cert(testca::loopback_spec(), &ca);
    const testca::issued client = testca::make_cert(testca::loopback_spec(), &ca);
    std::filesystem::create_directories(r.path("mcs-certs"));
    std::filesystem::create_directories(r.path("agent-certs"));
    testca::write_folder(r.path("mcs-certs"), server, ca);
    if (row.link == mcs_link::tls) {
      testca::write_folder(r.path("agent-certs"), client, ca);
    } else {
      testca::write_folder(r.path("agent-certs"), client, testca::make_ca("Another CA"));
    }
    for (const char* folder : {"mcs-certs", "agent-certs"})
      chmod(r.path(std::string(folder) + "/key.pem").c_str(), 0600);
    mcs_tls = {"--tls", "--certdir=" + r.path("mcs-certs")};
    agent_tls = {"--certdir=" + r.path("agent-certs")};
  }
  if (row.mcs_policy) {
    e2e::write_private(r.path("policy"), row.mcs_policy);
    std::vector<std::string> args = {"--port=0", "--policy=" + r.path("policy"), "--etcdir=" + r.path("install/etc")};
    args.insert(args.end(), mcs_tls.begin(), mcs_tls.end());
    mcs = std::make_unique<e2e::background>(QKMCS_PROGRAM, args, r.environment(), r.path("work/qkmcs.out"));
    mcs_port = mcs->wait_for("listening on 127\\.0\\.0\\.1:(\\d+)", 20);
    ASSERT_FALSE(mcs_port.empty()) << mcs->output();
  } else {
    // A port nobody listens on.
    mcs_port = "9";
  }
  std::vector<std::string> serve = {"serve", "--ctlport=0", "--sysdir=" + r.path("install/etc"),
                                    "--mcs=127.0.0.1:" + mcs_port, "--journal=" + r.path("work/serve.xml")};
  serve.insert(serve.end(), agent_tls.begin(), agent_tls.end());
  serve.insert(serve.end(), row.agent_args.begin(), row.agent_args.end());
  e2e::background agent(QKAGENT_PROGRAM, serve, r.environment(), r.path("work/qkagent.out"));
  const std::string port = agent.wait_for("serving on 127\\.0\\.0\\.1:(\\d+)", 20);
  ASSERT_FALSE(port.empty()) << agent.output();

  // The account's password reaches qksql in a flag file of the user's, never on its command line.
  e2e::write_private(r.path("qksql.flags"), "--password=" + r.password() + "\n");
  std::vector<std::string> args = {"--flagfile=" + r.path("qksql.flags"),
                                   "--vardir=" + r.path("install/var"),
                                   "--bindir=" + r.path("install/bin"),
                                   "--sysdir=" + r.path("install/etc"),
                                   "--hostname-sql=SQLDEMO",
                                   std::string("--account=") + e2e::kAccount,
                                   "--id=agent1",
                                   // as the agent's runs: an engine under the sanitizers on a loaded
                                   // machine can take more than the scaled 3 s to call back
                                   "--subprocesstimeoutsecs=600",
                                   "--ctlcallport=" + port};
  for (const std::string& a : row.qksql_args) args.push_back(expand(a, {{"{full}", full}}));
  const child_result qksql = r.run(QKSQL_PROGRAM, args);
  const std::string out = qksql.out + qksql.err;
  EXPECT_EQ(agent.stop(20), 0) << agent.output();
  if (mcs) EXPECT_EQ(mcs->stop(20), 0) << mcs->output();
  const std::string said = agent.output();
  const std::string context = "qksql:\n" + out + "\nagent:\n" + said;

  EXPECT_EQ(qksql.exit_byte, row.qksql_byte) << context;
  for (const char* line : row.agent_says) EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << context;
  for (const char* line : row.qksql_says) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << context;
  for (const char* line : row.qksql_never_says) EXPECT_EQ(out.find(line), std::string::npos) << line << "\n" << context;
  // The agent reaches the server over plain TCP only when told to, and then says so.
  if (row.link != mcs_link::plain) {
    EXPECT_EQ(said.find("without TLS"), std::string::npos) << context;
  } else if (said.find("Successfully connected to") != std::string::npos) {
    EXPECT_NE(said.find("without TLS"), std::string::npos) << context;
  }
  const std::string listing = r.store_list();
  EXPECT_EQ(visible_backups(listing), backups_before + static_cast<size_t>(row.new_backups)) << listing << "\n"
                                                                                           << context;
  if (row.check) row.check(r);
  // The flag file is the user's: only it may hold the password.
  std::remove(r.path("qksql.flags").c_str());
  check_nothing_left(r);
}

// qksql's wait for the agent's answer is long enough for a loaded machine, except where a row wants
// it to run out.
const std::vector<std::string> kCliBackup = {"--operation=backup", "SQLDEMO/Sales", "--adhoc-timeoutsecs=600"};

INSTANTIATE_TEST_SUITE_P(
    command_line, e2e_cli,
    ::testing::Values(
        // The server's own answer: the work order of the request, which qksql takes as its own.
        // Its backup succeeds and is stored.
        cli_row{"echo", "", {}, kCliBackup, 0, {"-> workorder"}, {"<12592>"},
                {"<12593>", "<12554>", "not the response"}, mcs_link::plain, 1},
        // Under another wid with requestwid the asked one: taken all the same.
        cli_row{"requestwid", "adhoc/request requestwid\n", {}, kCliBackup, 0, {"-> workorder"}, {},
                {"<12593>", "<12554>", "not the response"}, mcs_link::plain, 1},
        // A restore of a stored backup under a new name, asked from a shell: the database is the
        // source as it was backed up, and online.
        cli_row{"restore_to_new_name", "", {},
                {"--operation=restore", "SQLDEMO/Sales", "--labelnum={full}", "--newdbname=Sales_cli",
                 "--adhoc-timeoutsecs=600"},
                0, {"-> workorder"}, {"<12592>"}, {"<12593>", "<12554>"}, mcs_link::plain, 0, true,
                sales_cli_is_the_source_at_the_backup},
        cli_row{"wrong_wid", "adhoc/request wrong-wid\n", {}, kCliBackup, 7, {"-> workorder"},
                {"Workorder received is not the response to the original request", "<12554>"}, {}},
        cli_row{"error", "adhoc/request error:5:no such client\n", {}, kCliBackup, 7, {"-> error 5: no such client"},
                {"Workorder request failed (Error 5): no such client", "<12554>"}, {}},
        // The server never answers: the agent's wait for it ends, and it says so to qksql.
        cli_row{"server_silent", "adhoc/request silent\n", {"--mcs-ack-timeout=2"}, kCliBackup, 7, {"-> error "},
                {"Workorder request failed (Error", "<12554>"}, {"<12593>"}},
        // No server: the agent answers 33.
        cli_row{"server_unreachable", nullptr, {}, kCliBackup, 7, {"-> error 33: administrator server unreachable"},
                {"Workorder request failed (Error 33): administrator server unreachable", "<12554>"}, {}},
        // The agent keeps silent: qksql's own wait ends and it runs the work order here.
        cli_row{"agent_silent", "", {"--mcs-down=silent"}, {"--operation=backup", "SQLDEMO/Sales", "--adhoc-timeoutsecs=10"}, 0,
                {"-> no answer"}, {"<12593>: Unable to contact the MCS, proceeding with operation"}, {}, mcs_link::plain, 1},
        // Not asked at all.
        cli_row{"no_request", "", {}, with(kCliBackup, {"--send-adhoc-request=false"}), 0, {},
                {"<12591>: Not requesting a workorder from the MCS"}, {"<12592>"}, mcs_link::plain, 1},
        // The agent's own way to the server, TLS with the server's certificate verified.
        cli_row{"echo_over_tls", "", {}, kCliBackup, 0, {"-> workorder"}, {"<12592>"},
                {"<12593>", "<12554>", "not the response"}, mcs_link::tls, 1},
        // A server whose certificate the agent cannot verify is not talked to: the request is
        // refused as with no server at all.
        cli_row{"server_unverifiable", "", {}, kCliBackup, 7,
                {"Certificate issuer '/CN=Server CA' could not be validated.",
                 "-> error 33: administrator server unreachable"},
                {"Workorder request failed (Error 33): administrator server unreachable", "<12554>"}, {},
                mcs_link::untrusted}),
    [](const ::testing::TestParamInfo<cli_row>& i) { return std::string(i.param.name); });

}  // namespace
