// Histories of backups and restores drawn from a seed, end to end through qkagent, qksql, qktar and
// the simulated server, and every backup they leave restored and checked.
//
// A history is a sequence of operations on SQLDEMO/Sales: workloads (some whose first transaction
// is marked), full, differential and log backups (alone, two at once with the first one's engine
// slowed, or while a workload runs), restores over the original with the replace option (each
// starts a new branch of the history), restores under new names, and tail-log restores (over the
// original or under a new name). The simulator copies Sales aside after every change of its
// content and at chosen instants between them. Then every visible backup is restored under a new
// name, at its own end, at points inside the ranges its chain covers (among them the point just
// after the last transaction of each log backup, where nothing was logged before the backup) and
// at the marks those ranges hold, and each restored database is checked against the copy of that
// moment with `qksql-sim verify --stop-at`.
//
// The model (class model) knows what a user may expect of a backup product: the content of Sales
// at every instant of each branch, and what each backup holds as the server made it (its own set in
// the server's history, found by the work order's devices). A backup that reported success
// restores at its end; a log backup whose chain back to a visible full backup has every log backup
// of the server visible restores at every instant after that full and up to its own start, and at
// the marks in between. Elsewhere a restore may be refused, but only with words that name a cause
// the history has (a point before the chain's full backup, after its last log backup, a mark the
// chain does not hold, a gap the server's history shows); when it succeeds instead, it must hold the
// content of that instant.
//
// CI runs the rows of a few fixed seeds; `scripts/soak_history.sh` runs any seeds and length on
// any built tree (QK_HISTORY_* below) and prints the seeds that failed. A failure names the seed,
// the length, the operation and the command that runs it again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_root.h"

namespace e2e_history {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// The programs of a built tree: the build's own, or those of a tree the soak names.
struct programs {
  std::string tree, agent, plugin, engine, store, sim, smo_dir;

  static programs of_build() {
    programs p{"", QKAGENT_PROGRAM, QKSQL_PROGRAM, QKTAR_PROGRAM, QKSTORE_PROGRAM, QKSQLSIM_PROGRAM, QKSQLSMO_DIR};
    p.tree = fs::path(QKAGENT_PROGRAM).parent_path().parent_path().string();
    return p;
  }
  static programs of_tree(const std::string& tree) {
    const std::string t = fs::absolute(tree).lexically_normal().string();
    return {t,
            t + "/bin/qkagent",
            t + "/bin/qksql",
            t + "/bin/qktar",
            t + "/bin/qkstore",
            t + "/standins/smo/qksql-sim",
            t + "/standins/smo"};
  }
  // The programs the tree lacks, empty when it has them all.
  std::string missing() const {
    std::string out;
    for (const std::string* p : {&agent, &plugin, &engine, &store, &sim})
      if (access(p->c_str(), X_OK) != 0) out += " " + *p;
    return out;
  }
};

// The ground of one history: a scratch root with an install tree (bin/ with the engine and the SMO
// helper builds, etc/ with a fresh key file, var/), a store with the account ACME/SQLDEMO and the
// simulated sample estate, as e2e::root makes them, but from the programs of any tree.
class ground {
 public:
  explicit ground(const programs& p) : p_(p), run_id_("history-" + e2e::random_hex(8)) {
    std::string tmpl = (fs::temp_directory_path() / "qk_historyXXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      error_ = "no scratch folder";
      return;
    }
    folder_ = tmpl;
    for (const char* d : {"install/bin", "install/etc", "install/var", "runs", "tmp", "copies"})
      fs::create_directories(path(d));
    for (const auto& entry : fs::directory_iterator(p_.smo_dir)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("libqksqlsmo", 0) == 0 && name.find(".so") != std::string::npos)
        fs::copy_file(entry.path(), path("install/bin/" + name));
    }
    fs::create_symlink(p_.engine, path("install/bin/qktar"));
    keyfile_ = path("install/etc/qkkeys.conf");
    e2e::write_private(keyfile_,
                       "ctl_body_key=" + e2e::random_hex(16) + "\nagent_capsule_key=" + e2e::random_hex(16) + "\n");
    try {
      const std::string made = made_once();
      if (!error_.empty()) return;
      copy_tree(made + "/store", path("store"));
      copy_tree(made + "/estate", path("estate"));
      password_ = read_test_file(made + "/password");
      e2e::write_private(path("password"), password_);
      password_.erase(password_.find_last_not_of('\n') + 1);
    } catch (const std::exception& e) {
      error_ = std::string("copying the store and the estate: ") + e.what();
    }
  }
  ~ground() {
    std::error_code ec;
    if (!keep_ && !folder_.empty()) fs::remove_all(folder_, ec);
  }
  ground(const ground&) = delete;
  ground& operator=(const ground&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string path(const std::string& name) const { return folder_ + "/" + name; }
  const std::string& folder() const { return folder_; }
  void keep() { keep_ = true; }

  e2e::env_list environment() const { return e2e::install_environment(folder_, keyfile_, run_id_); }
  child_result run(const std::string& program, const std::vector<std::string>& args) const {
    return run_child(program, args, environment(), {"QK_KEYFILE"});
  }
  child_result sim(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--root", path("estate")});
    return run(p_.sim, args);
  }
  child_result store(const std::string& command) const { return run(p_.store, {"--store=" + path("store"), command}); }

  // qkagent run for a work order, with its output (qksql's and the journal) in a folder of its own.
  child_result agent(const std::vector<std::string>& args, const std::string& work) const {
    std::vector<std::string> all = args;
    all.push_back("--strict");
    return run(p_.agent, e2e::agent_arguments(p_.plugin, folder_, work, 300, environment(), all));
  }

  // What a history must leave in order; each failure is a line (empty: all held).
  std::vector<std::string> leftovers() const {
    std::vector<std::string> bad = e2e::leftovers_below(folder_, store("check"), run_id_, "history");
    for (const std::string& file : e2e::files_holding(folder_, password_, path("install/bin"), path("password")))
      bad.push_back("the password is in " + file);
    return bad;
  }

 private:
  // A store with the account and the sample estate, made once per test program and tree by qkstore
  // init and qksql-sim init; every history copies them.
  std::string made_once() {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<scratch_folder>> folders;
    std::lock_guard<std::mutex> hold(lock);
    std::unique_ptr<scratch_folder>& folder = folders[p_.sim];
    if (folder) return folder->path();
    auto fresh = std::make_unique<scratch_folder>();
    e2e::write_private(*fresh / "password", e2e::random_hex(12) + "\n");
    const child_result s =
        run(p_.store, {"--store=" + (*fresh / "store"), "init", std::string("--account=") + e2e::kAccount,
                       "--id=agent1", "--password-file=" + (*fresh / "password")});
    const child_result e = run(p_.sim, {"--root", *fresh / "estate", "init", "--sample"});
    if (s.exit_byte != 0) error_ = "qkstore init: " + s.out + s.err;
    if (e.exit_byte != 0) error_ += "qksql-sim init: " + e.out + e.err;
    if (!error_.empty()) return std::string();
    folder = std::move(fresh);
    return folder->path();
  }

  programs p_;
  std::string folder_, run_id_, keyfile_, password_, error_;
  bool keep_ = false;
};

// ---------------------------------------------------------------------------------------------
// Reading what the programs print.

// The value after "name\t" on a line of a tool's output; empty without one.
inline std::string field(const std::string& text, const std::string& name) {
  std::smatch m;
  return std::regex_search(text, m, std::regex("(^|\n)" + name + "\t([^\n]*)")) ? m[2].str() : std::string();
}

// The rows of a table `qksql-sim show` printed (columns aligned: each column starts where its
// name starts on the header line), each a map from column name to value ("NULL" for none).
inline std::vector<std::map<std::string, std::string>> shown_rows(const std::string& text) {
  std::vector<std::map<std::string, std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line) && (line.empty() || line[0] != '[')) {
  }
  std::string header;
  if (!std::getline(in, header)) return rows;
  std::vector<std::pair<size_t, std::string>> columns;
  for (size_t at = 0; at < header.size();) {
    const size_t end = std::min(header.find(' ', at), header.size());
    columns.emplace_back(at, header.substr(at, end - at));
    at = header.find_first_not_of(' ', end);
    if (at == std::string::npos) break;
  }
  while (std::getline(in, line) && !line.empty()) {
    std::map<std::string, std::string> row;
    for (size_t c = 0; c < columns.size(); ++c) {
      const size_t from = columns[c].first;
      const size_t to = c + 1 < columns.size() ? columns[c + 1].first : line.size();
      std::string v = from < line.size() ? line.substr(from, to - from) : std::string();
      v.erase(v.find_last_not_of(' ') + 1);
      row[columns[c].second] = v;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

inline uint64_t lsn_of(const std::string& text) { return text.empty() || text == "NULL" ? 0 : std::stoull(text); }

// The work order a run's agent sent (its id names the run's virtual devices).
inline std::string wid_of(const std::string& agent_out) {
  std::smatch m;
  return std::regex_search(agent_out, m, std::regex("work order (AGT-[0-9a-f-]+) sent")) ? m[1].str() : std::string();
}

// The lines of qksql's output that say what went wrong: its errors and warnings.
inline std::string complaints(const std::string& plugin) {
  std::string out;
  std::istringstream in(plugin);
  int n = 0;
  for (std::string line; std::getline(in, line) && n < 40;)
    if (line.find(" Error") != std::string::npos || line.find(" Warning") != std::string::npos ||
        line.find("Msg ") != std::string::npos) {
      out += "  " + line + "\n";
      ++n;
    }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The model of a history: what Sales held at each instant of each branch, and what each backup of
// the server holds. Times are the simulator's ("yyyy-mm-dd hh:mm:ss"; every event its own second),
// whose text sorts as the times do.

// Words of the refusals a history may call for, each naming a cause.
const std::vector<std::string> kBeforeFull = {"can't be earlier than or same as the latest database full backup"};
const std::vector<std::string> kAfterChain = {"requires a tail-log backup", "a tail-log backup is required",
                                              "was not selected for restore", "select a different backup session"};
const std::vector<std::string> kMarkAbsent = {"not present in selected backups",
                                              "can't be found in the selected backup session"};
const std::vector<std::string> kGap = {"has a gap", "log gap"};
// The refusal of a differential or log backup made at once with another backup, which the server
// made after a backup the store does not hold.
const std::string kNotChained = "cannot be restored after the backups of label";

// Where a restore stops.
struct stop {
  enum kind { end, point, mark } what = end;
  std::string at;    // point: the instant; mark: the marked transaction's
  std::string name;  // mark: its name

  std::string text() const {
    return what == end ? "its end" : what == point ? "point " + at : "mark " + name + " (" + at + ")";
  }
  std::vector<std::string> flags() const {
    if (what == end) return {};
    std::string t = at;
    t[10] = 'T';
    return {"--flag", std::string("pitormark=") + (what == point ? "pointintime" : "markname"), "--flag",
            "pitormarkstr=" + (what == point ? t : name)};
  }
};

// What a restore must do: succeed (must) or, when it is refused, name one of the causes; what a
// success must hold (state; -1 when the history holds no copy of it: a success is then wrong).
struct expectation {
  bool must = false;
  int state = -1;
  std::vector<std::string> causes;
  std::string why;
};

class model {
 public:
  struct snapshot_at {
    std::string at;
    int state, branch;
  };
  struct mark_at {
    std::string name, at;
    int branch, state;
  };
  // A backup set of Sales in the server's history.
  struct server_set {
    int id = 0;
    char type = 0;  // D full, I differential, L log
    uint64_t first = 0, last = 0, checkpoint = 0, base = 0;
    std::string start, finish, device, label;  // label: the visible backup that holds it, "" for none
    int branch = 0, op = 0;
  };
  // The reach of a backup's chain: points in (from, to] restore from it; ok false when its chain
  // has no visible full backup or a log backup of the server missing from the store.
  // cut: the chain goes through a differential over a log backup missing or apart, so a point
  // before from may be refused naming the gap.
  struct reach {
    bool ok = false, cut = false;
    std::string from, to, why;
  };

  // A branch of the history: its start, Sales's content after each change (the first: at the
  // start), and the spans of its workloads (first to last transaction), where the content moves.
  struct branch_rec {
    std::string from;
    std::vector<std::pair<std::string, int>> changes;
    std::vector<std::pair<std::string, std::string>> busy;
  };

  // The content of Sales on the branch at the instant; -1 inside a workload or before the branch.
  int state_at(int branch, const std::string& t) const {
    const branch_rec& b = branches[static_cast<size_t>(branch)];
    for (const auto& [first, last] : b.busy)
      if (first <= t && t < last) return -1;
    int state = -1;
    for (const auto& [at, s] : b.changes)
      if (at <= t) state = s;
    return state;
  }

  const server_set* set_of(const std::string& label) const {
    for (const server_set& s : sets)
      if (s.label == label) return &s;
    return nullptr;
  }

  reach reach_of(const server_set& x) const {
    reach r;
    r.to = x.start;
    if (x.type == 'D') {
      r.ok = true;
      r.from = x.start;
      return r;
    }
    if (x.type == 'I') {
      const server_set* base = nullptr;
      for (const server_set& s : sets)
        if (s.type == 'D' && s.branch == x.branch && s.start < x.start && s.checkpoint == x.base) base = &s;
      if (!base || base->label.empty()) {
        r.why = "the full backup it is based on is not a visible backup";
        return r;
      }
      r.ok = true;
      r.from = base->start;
      return r;
    }
    // A log backup: the latest visible full before it from which every log backup of the server
    // up to it is visible and continues the one before. Where one of them is missing or leaves a
    // gap, the chain goes through the latest visible differential on that full instead, when every
    // log backup after the differential is visible and the first holds its end: points after the
    // differential's end restore, those before it may be refused.
    std::vector<const server_set*> fulls;
    for (const server_set& s : sets)
      if (s.branch == x.branch && s.start <= x.start && s.type == 'D' && !s.label.empty()) fulls.push_back(&s);
    if (fulls.empty()) {
      r.why = "no visible full backup precedes it on its branch";
      return r;
    }
    const server_set& f = *fulls.back();
    std::string why;
    if (logs_hold(x, f, f.checkpoint, why)) {
      r.ok = true;
      r.from = f.start;
      return r;
    }
    const server_set* d = nullptr;
    for (const server_set& s : sets)
      if (s.type == 'I' && s.branch == x.branch && !s.label.empty() && s.base == f.checkpoint && s.start > f.start &&
          s.start < x.start && (!d || s.start > d->start))
        d = &s;
    std::string through;
    if (d && !d->finish.empty() && logs_hold(x, *d, d->last, through)) {
      r.ok = r.cut = true;
      r.from = d->finish;
      return r;
    }
    r.why = why;
    return r;
  }

  // Whether the log backups of the server after backup b up to x are all visible, the first holds
  // LSN at (where b's restore leaves the database), and each continues the one before.
  bool logs_hold(const server_set& x, const server_set& b, uint64_t at, std::string& why) const {
    std::vector<const server_set*> chain;
    for (const server_set& s : sets)
      if (s.type == 'L' && s.branch == x.branch && s.start > b.start && s.start <= x.start) chain.push_back(&s);
    std::sort(chain.begin(), chain.end(), [](const server_set* a, const server_set* c) { return a->start < c->start; });
    const std::string kind = b.type == 'D' ? "full" : "differential";
    if (chain.empty() || chain.front()->first > at || chain.front()->last < at) {
      why = "its log chain does not reach back to the " + kind + " backup of " + b.start;
      return false;
    }
    for (size_t i = 0; i < chain.size(); ++i) {
      if (chain[i]->label.empty()) {
        why = "the log backup the server took at " + chain[i]->start + " is not a visible backup";
        return false;
      }
      if (i > 0 && chain[i]->first != chain[i - 1]->last) {
        why = "the server's log backups of " + chain[i - 1]->start + " and " + chain[i]->start + " leave a gap";
        return false;
      }
    }
    return true;
  }

  expectation expect(const server_set& x, const stop& s, bool with_tail = false, const std::string& now = "") const {
    expectation e;
    const reach r = reach_of(x);
    // With a tail-log backup the chain reaches now; a differential's own span holds no log.
    std::string from = r.from, to = x.type == 'L' ? r.to : r.from;
    if (with_tail) {
      if (x.type == 'I') from = x.start;
      to = now;
    }
    const bool strict = r.ok && (x.type == 'L' || with_tail);
    if (!r.ok || r.cut) e.causes = kGap;
    if (s.what == stop::end) {
      e.must = true;
      // With a tail-log backup too: the tail is a copy kept for later; the restore ends where the
      // backup the user chose ends.
      e.state = state_at(x.branch, x.start);
      e.why = "a backup that reported success restores at its end";
      return e;
    }
    if (s.what == stop::point) {
      e.state = state_at(x.branch, s.at);
      if (strict && from < s.at && s.at <= to) {
        e.must = true;
        e.why = "the point lies in the chain's log, after its full backup of " + from;
      } else if (s.at <= r.from) {
        e.causes.insert(e.causes.end(), kBeforeFull.begin(), kBeforeFull.end());
        e.why = r.cut ? "the point lies before the chain's differential, which ends at " + r.from +
                            ", and the log backups before it do not reach it"
                      : "the point lies before the chain's full backup of " + r.from;
      } else {
        e.causes.insert(e.causes.end(), kAfterChain.begin(), kAfterChain.end());
        e.why = x.type == 'L' || with_tail ? "the point lies after the chain's end"
                                           : "no log backup of this backup holds the point";
      }
      return e;
    }
    const mark_at* m = nullptr;
    for (const mark_at& k : marks)
      if (k.name == s.name) m = &k;
    e.state = m && m->branch == x.branch ? m->state : -1;
    if (m && m->branch == x.branch && strict && from < m->at && m->at <= to) {
      e.must = true;
      e.why = "the mark lies in the chain's log";
    } else {
      // A mark after the chain's full backup lies in log the chain does not hold: after its last
      // log backup, or in a log backup of another chain.
      e.causes.insert(e.causes.end(), kMarkAbsent.begin(), kMarkAbsent.end());
      if (m && m->at > r.from) e.causes.insert(e.causes.end(), kAfterChain.begin(), kAfterChain.end());
      e.why = "the chain's log does not hold the mark";
    }
    return e;
  }

  std::vector<branch_rec> branches{branch_rec{}};
  std::vector<std::string> state_copy;  // per state: the folder of its first copy
  std::vector<int> state_op;            // per state: the operation that made it
  std::vector<snapshot_at> snapshots;
  std::vector<mark_at> marks;
  std::vector<server_set> sets;
};

// ---------------------------------------------------------------------------------------------
// One history: its operations drawn from the seed, played through the agent, then its checks.

struct settings {
  uint64_t seed = 1;
  int length = 40;     // operations
  int max_checks = 0;  // restores of the final phase; 0: every one drawn
  int jobs = 4;        // restores at once in the final phase
  programs from = programs::of_build();
};

// Draws from the seed: the same on every machine.
class dice {
 public:
  explicit dice(uint64_t seed) : g_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  size_t below(size_t n) { return n ? static_cast<size_t>(g_() % n) : 0; }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

 private:
  std::mt19937_64 g_;
};

// A restore to check: of which backup, where it stops, as which database.
struct check {
  std::string label;
  stop where;
  int rank = 0;  // 0 the backup's end, 1 just after a log backup's last transaction, 2 a mark, 3 another point
};

// An operation as the seed draws it. The seed alone decides the sequence of operations (the same
// for every length it is cut at, whatever the history meets); the details a history decides (which
// backup a restore takes and where it stops) are drawn as the history goes.
struct operation {
  enum kind {
    work,
    log,
    differential,
    full,
    at_once,
    while_working,
    instant,
    restore_new,
    restore_over,
    tail_log
  } what;
  int txns = 0;
  bool marked = false, over = false;
  std::string first, second;  // the levels of backups
  int delay_ms = 0;

  std::string text() const {
    switch (what) {
      case work:
        return "workload of " + std::to_string(txns) + " transactions" + (marked ? ", the first marked" : "");
      case log:
        return "incremental backup";
      case differential:
        return "differential backup";
      case full:
        return "full backup";
      case at_once:
        return first + " and " + second + " backups at once (the first slowed, the second " + std::to_string(delay_ms) +
               " ms later)";
      case while_working:
        return first + " backup while a workload of " + std::to_string(txns) + " transactions runs (started " +
               std::to_string(delay_ms) + " ms after it)";
      case instant:
        return "a copy of Sales at this instant";
      case restore_new:
        return "restore under a new name";
      case restore_over:
        return "restore over Sales with the replace option";
      default:
        return std::string("tail-log restore") + (over ? " over Sales" : " under a new name");
    }
  }
};

// The operations of a seed; the first is a full backup: a history starts from one.
inline std::vector<operation> plan(uint64_t seed, int length) {
  dice d(seed);
  static const std::vector<std::string> levels = {"full", "differential", "incremental"};
  static const std::vector<std::pair<operation::kind, int>> weights = {
      {operation::work, 30},   {operation::log, 16},        {operation::differential, 8},
      {operation::full, 6},    {operation::at_once, 8},     {operation::while_working, 8},
      {operation::instant, 4}, {operation::restore_new, 5}, {operation::restore_over, 5},
      {operation::tail_log, 5}};
  int total = 0;
  for (const auto& w : weights) total += w.second;
  std::vector<operation> out;
  for (int i = 0; i < length; ++i) {
    operation o;
    o.what = operation::full;
    int roll = static_cast<int>(d.below(static_cast<size_t>(total)));
    for (const auto& w : weights) {
      if (roll < w.second) {
        o.what = w.first;
        break;
      }
      roll -= w.second;
    }
    o.txns = 1 + static_cast<int>(d.below(4));
    o.marked = d.chance(35);
    o.over = d.chance(70);
    o.first = d.pick(levels);
    o.second = d.pick(levels);
    o.delay_ms = static_cast<int>(d.below(4)) * 500;
    if (o.what == operation::while_working) {
      o.txns += 1;
      o.delay_ms = static_cast<int>(d.below(5)) * 300;
    }
    if (i == 0) o.what = operation::full;
    out.push_back(o);
  }
  return out;
}

class history {
 public:
  history(const settings& s, ground& g)
      : s_(s), g_(g), dice_(s.seed ^ 0x5eed5eed5eedull), plan_(plan(s.seed, s.length)) {}

  void play() {
    const auto began = std::chrono::steady_clock::now();
    op_ = 0;
    what_ = "the start";
    if (!copy_state(0)) return;
    m_.branches[0].changes.push_back({std::string(), 0});
    for (op_ = 1; op_ <= s_.length && !broken_; ++op_, ++ops_done_) step();
    op_ = s_.length + 1;
    what_ = "the final checks";
    final_checks();
    seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  }

  const std::vector<std::string>& failures() const { return failures_; }
  std::string summary() const {
    std::ostringstream out;
    out << "history seed=" << s_.seed << " length=" << s_.length << ": " << ops_done_ << " operations, "
        << visible_.size() << " visible backups, " << checked_ << " restores checked (" << refused_
        << " refused as allowed, " << through_ << " of the restored through a differential over a log "
        << "missing or apart), " << failures_.size() << " failures, " << static_cast<int>(seconds_) << " s";
    return out.str();
  }
  std::string operations() const {
    std::string out;
    for (const std::string& l : log_) out += "  " + l + "\n";
    return out;
  }

 private:
  // ----- the operations
  void step() {
    const operation& o = plan_[static_cast<size_t>(op_ - 1)];
    switch (o.what) {
      case operation::work:
        return workload(o.txns, o.marked);
      case operation::log:
        return backup_alone("incremental");
      case operation::differential:
        return backup_alone("differential");
      case operation::full:
        return backup_alone("full");
      case operation::at_once:
        return backups_at_once(o.first, o.second, o.delay_ms);
      case operation::while_working:
        return backup_while_working(o.first, o.txns, o.delay_ms);
      case operation::instant:
        return instant();
      case operation::restore_new:
        return restore_under_new_name();
      case operation::restore_over:
        return restore_over_original();
      default:
        return tail_log_restore(o.over);
    }
  }

  void begin(const std::string& what) {
    what_ = what;
    log_.push_back("op " + std::to_string(op_) + ": " + what);
  }

  // Transactions (the first marked, on its own, so that the mark's instant has its copy), then a
  // copy of Sales.
  void workload(int txns, bool marked) {
    std::string mark;
    if (marked) mark = "m" + std::to_string(++marks_made_);
    begin("workload of " + std::to_string(txns) + " transactions" + (marked ? ", the first marked " + mark : ""));
    if (marked) {
      const child_result w = g_.sim({"workload", "--db", "SQLDEMO/Sales", "--txns", "1", "--mark", mark});
      if (!changed(w)) return;
      m_.marks.push_back({mark, field(w.out, "first_time"), branch_, state_});
      --txns;
    }
    if (txns > 0) changed(g_.sim({"workload", "--db", "SQLDEMO/Sales", "--txns", std::to_string(txns)}));
  }

  // After a workload: its span on the branch, the new content and its copy.
  bool changed(const child_result& w) {
    const std::string first = field(w.out, "first_time"), last = field(w.out, "last_time");
    if (w.exit_byte != 0 || first.empty() || last.empty()) {
      fail("qksql-sim workload: " + w.out + w.err);
      broken_ = true;
      return false;
    }
    const int state = static_cast<int>(m_.state_copy.size());
    if (!copy_state(state)) return false;
    m_.branches[static_cast<size_t>(branch_)].busy.push_back({first, last});
    m_.branches[static_cast<size_t>(branch_)].changes.push_back({last, state});
    state_ = state;
    return true;
  }

  // A copy of Sales now: of a new content (state), or another instant of the one it holds.
  bool copy_state(int state) {
    const std::string folder = g_.path("copies/" + std::to_string(++copies_));
    const child_result c = g_.sim({"snapshot", "--db", "SQLDEMO/Sales", "--out", folder});
    const std::string at = field(c.out, "time");
    if (c.exit_byte != 0 || at.empty()) {
      fail("qksql-sim snapshot: " + c.out + c.err);
      broken_ = true;
      return false;
    }
    if (state == static_cast<int>(m_.state_copy.size())) {
      m_.state_copy.push_back(folder);
      m_.state_op.push_back(op_);
    }
    m_.snapshots.push_back({at, state, branch_});
    return true;
  }

  void instant() {
    begin("a copy of Sales at this instant");
    copy_state(state_);
  }

  struct run {
    std::vector<std::string> args;
    std::string engine_faults;
    int delay_ms = 0;
    child_result agent;
    std::string plugin, wid, label, folder;
    int byte() const { return e2e::plugin_byte_of(agent.out); }
    std::string context() const {
      return "agent:\n" + agent.out + agent.err + "qksql's errors and warnings (all in " + folder + "):\n" +
             complaints(plugin);
    }
  };

  // The runs at once, each in a folder of its own.
  void at_once(std::vector<run>& runs) {
    std::vector<std::thread> threads;
    for (run& r : runs) {
      r.folder = g_.path("runs/" + std::to_string(++runs_made_));
      fs::create_directories(r.folder);
      if (!r.engine_faults.empty()) {
        e2e::write_private(r.folder + "/engine-faults", r.engine_faults);
        r.args.insert(r.args.end(), {"--plugin-env", "QKTAR_FAULTS=" + r.folder + "/engine-faults"});
      }
      threads.emplace_back([this, &r] {
        if (r.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
        r.agent = g_.agent(r.args, r.folder);
        r.plugin = read_test_file(r.folder + "/qksql.out") + read_test_file(r.folder + "/qksql.err");
        r.wid = wid_of(r.agent.out);
        r.label = e2e::labelnum_of(r.agent.out);
      });
    }
    for (std::thread& t : threads) t.join();
  }

  static std::vector<std::string> backup_args(const std::string& level) {
    return {"--op=backup", "--target=SQLDEMO/Sales", "--brtype=" + level};
  }

  void backup_alone(const std::string& level) {
    begin(level + " backup");
    std::vector<run> runs(1);
    runs[0].args = backup_args(level);
    at_once(runs);
    backups_done(runs, true);
  }

  // Two backups of Sales at once, the first one's streams slowed so that the second starts while
  // the first is under way; either may fail, naming why, but never report a backup that does not
  // restore.
  void backups_at_once(const std::string& a, const std::string& b, int delay) {
    begin(a + " and " + b + " backups at once (the first slowed, the second " + std::to_string(delay) + " ms later)");
    std::vector<run> runs(2);
    runs[0].args = backup_args(a);
    runs[0].engine_faults = "A slow:4000000 always\n";
    runs[1].args = backup_args(b);
    runs[1].delay_ms = delay;
    at_once(runs);
    backups_done(runs, false);
  }

  // A backup while a workload runs: the server orders the two; the backup holds what came first.
  void backup_while_working(const std::string& level, int txns, int delay) {
    begin(level + " backup while a workload of " + std::to_string(txns) + " transactions runs (started " +
          std::to_string(delay) + " ms after it)");
    std::vector<run> runs(1);
    runs[0].args = backup_args(level);
    child_result w;
    std::thread work([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      w = g_.sim({"workload", "--db", "SQLDEMO/Sales", "--txns", std::to_string(txns)});
    });
    at_once(runs);
    work.join();
    if (!changed(w)) return;
    backups_done(runs, true);
  }

  // After backup runs: each one that reported success is a visible backup whose set the server
  // made for its work order. A failure is allowed only where told (at once), and only as the one
  // refusal two backups at once may call for: the server made a differential or log backup after
  // the other backup, no stored backup holds what it continues, and it is not kept (exit 7).
  void backups_done(std::vector<run>& runs, bool must) {
    const std::set<std::string> now = e2e::visible_labels(g_.store("list").out);
    for (run& r : runs) {
      agrees(r, "the backup: ");
      if (r.agent.exit_byte == 0 && !r.label.empty()) {
        if (!now.count(r.label))
          fail("the backup reported label " + r.label + ", which the store does not show\n" + r.context());
        continue;
      }
      const std::string reason = e2e::reason_of(r.agent.out);
      if (must)
        fail("the backup failed\n" + r.context());
      else if (r.byte() != 7 || reason.find(kNotChained) == std::string::npos)
        fail("a backup at once failed (qksql " + std::to_string(r.byte()) +
             ") other than as one SQL Server made after "
             "a backup the store does not hold (\"" +
             kNotChained + "\")\n" + r.context());
      else
        log_.back() += "; one failed: " + reason;
      if (!r.label.empty() && r.label != "0" && !now.count(r.label))
        fail("a failed backup's summary names label " + r.label + ", which the store does not show\n" + r.context());
      r.label.clear();
    }
    learn_sets(runs, branch_);
    learn_labels(now);
    for (const run& r : runs) says_the_level_made(r);
  }

  // A backup's final summary names the level of the set the server made for it, and one made full
  // where another level was asked says so in a warning, with why; one made as asked says nothing.
  void says_the_level_made(const run& r) {
    if (r.label.empty()) return;
    std::string asked;
    for (const std::string& a : r.args)
      if (a.rfind("--brtype=", 0) == 0) asked = a.substr(9);
    for (const model::server_set& s : m_.sets) {
      if (s.label != r.label) continue;
      const std::string made = s.type == 'D' ? "full" : s.type == 'I' ? "differential" : "incremental";
      if (e2e::summary_of(r.agent.out).find(" level=SQLDEMO/Sales:" + made) == std::string::npos)
        fail("the backup's final summary does not name the level made, " + made + "\n" + r.context());
      const bool warned = r.agent.out.find("\nwarning: SQLDEMO/Sales was backed up full, not " + asked +
                                           " as asked: ") != std::string::npos;
      if (warned != (made != asked))
        fail("the backup, asked " + asked + " and made " + made + ", " + (warned ? "warns" : "does not warn") +
             " that it was made full\n" + r.context());
    }
  }

  // The server's new backup sets of Sales, each given to the run whose devices it names.
  void learn_sets(const std::vector<run>& runs, int branch) {
    const auto sets = shown_rows(g_.sim({"show", "--server", "SQLDEMO", "--table", "backupset"}).out);
    const auto families = shown_rows(g_.sim({"show", "--server", "SQLDEMO", "--table", "backupmediafamily"}).out);
    for (const auto& row : sets) {
      const int id = std::stoi(row.at("backup_set_id"));
      if (id <= last_set_ || row.at("database_name") != "Sales") continue;
      last_set_ = std::max(last_set_, id);
      model::server_set s;
      s.id = id;
      s.type = row.at("type").empty() ? '?' : row.at("type")[0];
      s.first = lsn_of(row.at("first_lsn"));
      s.last = lsn_of(row.at("last_lsn"));
      s.checkpoint = lsn_of(row.at("checkpoint_lsn"));
      s.base = lsn_of(row.at("differential_base_lsn"));
      s.start = row.at("backup_start_date");
      s.finish = row.at("backup_finish_date");
      s.branch = branch;
      s.op = op_;
      for (const auto& f : families)
        if (f.at("media_set_id") == row.at("media_set_id")) s.device = f.at("physical_device_name");
      for (const run& r : runs)
        if (!r.wid.empty() && s.device.find("_" + r.wid + "-") != std::string::npos) s.label = r.label;
      // A restore adds to the history the sets it read that it lacks: none are new here.
      bool known = false;
      for (const model::server_set& k : m_.sets)
        known |= k.type == s.type && k.first == s.first && k.last == s.last && k.start == s.start;
      if (!known) m_.sets.push_back(s);
    }
  }

  // Every visible backup is one the model knows, and holds one set of the server.
  void learn_labels(const std::set<std::string>& now) {
    for (const std::string& label : now) {
      if (visible_.count(label)) continue;
      visible_.insert(label);
      int held = 0;
      for (const model::server_set& s : m_.sets) held += s.label == label;
      if (held != 1)
        fail("visible backup " + label + " holds " + std::to_string(held) + " backup sets of the server's history");
    }
  }

  // A run's final summary tells what its exit byte says (error code 0 for 0, else 10000 plus the
  // byte; exit code 20 for a success, 21 for a cancel, 22 for a failure), and qkagent's own exit
  // agrees with both.
  void agrees(const run& r, const std::string& what) {
    std::smatch m;
    const int byte = r.byte();
    if (!std::regex_search(r.agent.out, m, std::regex("final summary errorcode=(\\d+) exitcode=(\\d+) "))) {
      fail(what + "no final summary\n" + r.context());
      return;
    }
    const int errorcode = std::stoi(m[1]), exitcode = std::stoi(m[2]);
    if (errorcode != (byte == 0 ? 0 : 10000 + byte) ||
        exitcode != (byte == 0 || byte == 0x14 ? 20
                     : byte == 13              ? 21
                                               : 22) ||
        (byte == 0) != (r.agent.exit_byte == 0))
      fail(what + "the final summary disagrees with the exit (qksql " + std::to_string(byte) + ", qkagent " +
           std::to_string(r.agent.exit_byte) + ")\n" + r.context());
  }

  // ----- restores
  std::string set_text(const model::server_set& x) const {
    static const std::map<char, std::string> kinds = {{'D', "full"}, {'I', "differential"}, {'L', "log"}};
    return "backup " + x.label + " (" + kinds.at(x.type) + " of op " + std::to_string(x.op) + ", branch " +
           std::to_string(x.branch) + ", started " + x.start + ")";
  }

  // The checks drawn for a backup: its end, points just after the last transaction of its own log
  // backup and of the one before it, another point of its chain, its chain's marks, and now and
  // then a point or a mark outside its reach.
  std::vector<check> checks_of(const model::server_set& x) {
    std::vector<check> out;
    out.push_back({x.label, stop{}, 0});
    const model::reach r = m_.reach_of(x);
    std::vector<std::string> inside, outside;
    for (const auto& s : m_.snapshots) {
      if (s.branch != x.branch || m_.state_at(x.branch, s.at) < 0) continue;
      (r.ok && x.type == 'L' && r.from < s.at && s.at <= r.to ? inside : outside).push_back(s.at);
    }
    // The log backups of the chain, in order: the last point before each is just after its last
    // transaction.
    std::vector<std::string> ends;
    if (r.ok && x.type == 'L')
      for (const model::server_set& s : m_.sets)
        if (s.type == 'L' && s.branch == x.branch && s.start > r.from && s.start <= x.start) ends.push_back(s.start);
    std::sort(ends.begin(), ends.end());
    for (size_t k = ends.size(), n = 0; k-- > 0 && n < 2; ++n) {
      std::string best;
      for (const std::string& at : inside)
        if (at < ends[k] && at > best) best = at;
      if (!best.empty()) out.push_back({x.label, stop{stop::point, best, ""}, 1});
    }
    if (!inside.empty()) out.push_back({x.label, stop{stop::point, dice_.pick(inside), ""}, 3});
    for (const auto& m : m_.marks) {
      if (m.branch != x.branch) continue;
      const bool in = r.ok && x.type == 'L' && r.from < m.at && m.at <= r.to;
      if (in || dice_.chance(15)) out.push_back({x.label, stop{stop::mark, m.at, m.name}, in ? 2 : 4});
    }
    if (!outside.empty() && dice_.chance(x.type == 'L' ? 30 : 50))
      out.push_back({x.label, stop{stop::point, dice_.pick(outside), ""}, 4});
    return out;
  }

  void restore_under_new_name() {
    std::vector<check> all;
    for (const std::string& label : visible_)
      if (const model::server_set* x = m_.set_of(label)) {
        std::vector<check> c = checks_of(*x);
        all.insert(all.end(), c.begin(), c.end());
      }
    if (all.empty()) return instant();
    const check c = dice_.pick(all);
    begin("restore of backup " + c.label + " at " + c.where.text() + " under a new name");
    run_checks({c});
  }

  // The restores at once; each restored database checked against the copy of its moment.
  void run_checks(const std::vector<check>& checks) {
    std::vector<run> runs(checks.size());
    std::vector<std::string> names(checks.size());
    for (size_t i = 0; i < checks.size(); ++i) {
      names[i] = "Sales_h" + std::to_string(++restores_made_);
      runs[i].args = {"--op=restore", "--labelnum=" + checks[i].label, "--target=SQLDEMO/Sales", "--flag",
                      "newdbname=" + names[i]};
      const std::vector<std::string> f = checks[i].where.flags();
      runs[i].args.insert(runs[i].args.end(), f.begin(), f.end());
    }
    at_once(runs);
    for (size_t i = 0; i < checks.size(); ++i) {
      const model::server_set* x = m_.set_of(checks[i].label);
      if (!x) continue;
      judge(*x, checks[i].where, m_.expect(*x, checks[i].where), runs[i], names[i]);
    }
  }

  // How a restore ended, as the history judges it.
  enum class verdict { restored, refused, failed };

  // A restore's outcome against what the history allows.
  verdict judge(const model::server_set& x, const stop& where, const expectation& e, const run& r,
                const std::string& name) {
    ++checked_;
    const std::string what =
        "restore of " + set_text(x) + " at " + where.text() + " as " + name +
        (e.state >= 0 ? " (Sales as op " + std::to_string(m_.state_op[static_cast<size_t>(e.state)]) + " left it)"
                      : "") +
        ": ";
    agrees(r, what);
    if (r.agent.exit_byte == 0 && r.byte() == 0) {
      if (e.state < 0) {
        fail(what + "it succeeded, but no content of Sales can be what it restored (" + e.why + ")\n" + r.context());
        return verdict::failed;
      }
      std::vector<std::string> args = {
          "verify",  "--db",  "SQLDEMO/" + name, "--against", m_.state_copy[static_cast<size_t>(e.state)],
          "--state", "ONLINE"};
      if (where.what == stop::point) args.insert(args.end(), {"--stop-at", where.at});
      if (where.what == stop::mark) args.insert(args.end(), {"--stop-at-mark", where.name});
      const child_result v = g_.sim(args);
      if (v.exit_byte == 0) {
        if (e.must && m_.reach_of(x).cut) ++through_;
        return verdict::restored;
      }
      fail(what + "it succeeded, but qksql-sim verify says:\n" + v.out + v.err + r.context());
      return verdict::failed;
    }
    if (e.must) {
      fail(what + "it failed where it must restore (" + e.why + ")\n" + r.context());
      return verdict::failed;
    }
    const std::string said = e2e::reason_of(r.agent.out) + "\n" + r.plugin;
    bool named = false;
    for (const std::string& cause : e.causes) named |= said.find(cause) != std::string::npos;
    if (!named) {
      fail(what + "it failed (qksql " + std::to_string(r.byte()) + ") naming no cause the history has (" + e.why +
           ")\n" + r.context());
      return verdict::failed;
    }
    ++refused_;
    const std::string reason = e2e::reason_of(r.agent.out);
    log_.push_back("  refused as allowed: " + what + reason.substr(0, 200) + " (" + e.why + ")");
    return verdict::refused;
  }

  // After a restore over the original: a new branch when it restored, Sales as it was when it was
  // refused; after a failure what Sales holds is unknown, and the history stops there.
  void after_restore_over(verdict v, int state, const run& r) {
    if (v == verdict::restored) return new_branch(state);
    if (v == verdict::failed) return start_again();
    const child_result same = g_.sim({"verify", "--db", "SQLDEMO/Sales", "--against",
                                      m_.state_copy[static_cast<size_t>(state_)], "--state", "ONLINE"});
    if (same.exit_byte != 0) {
      fail("after the refused restore, Sales is not as it was: " + same.out + same.err + r.context());
      broken_ = true;
    }
  }

  // Sales replaced from a backup, at its end or at a point or a mark of its chain: a new branch.
  // Half of them at a backup's end, as users most often restore; most others at a point or a mark
  // inside a log backup's chain, as point-in-time recovery goes; now and then at a point or a mark
  // the backup does not reach.
  void restore_over_original() {
    std::vector<check> ends, inside, all;
    for (const std::string& label : visible_)
      if (const model::server_set* x = m_.set_of(label)) {
        for (const check& c : checks_of(*x)) {
          (c.rank == 0 ? ends : c.rank < 4 && x->type == 'L' ? inside : all).push_back(c);
        }
      }
    const size_t roll = dice_.below(10);
    if (roll < 5 && !ends.empty()) {
      all = ends;
    } else if (roll < 8 && !inside.empty()) {
      all = inside;
    } else {
      all.insert(all.end(), ends.begin(), ends.end());
      all.insert(all.end(), inside.begin(), inside.end());
    }
    if (all.empty()) return instant();
    const check c = dice_.pick(all);
    const model::server_set x = *m_.set_of(c.label);
    begin("restore of backup " + c.label + " at " + c.where.text() + " over Sales with the replace option");
    std::vector<run> runs(1);
    runs[0].args = {"--op=restore", "--labelnum=" + c.label, "--target=SQLDEMO/Sales", "--flag",
                    "use-sql-replace-option=true"};
    const std::vector<std::string> f = c.where.flags();
    runs[0].args.insert(runs[0].args.end(), f.begin(), f.end());
    const expectation e = m_.expect(x, c.where);
    at_once(runs);
    after_restore_over(judge(x, c.where, e, runs[0], "Sales"), e.state, runs[0]);
  }

  // After a restore over the original that failed, what Sales holds is unknown: as a user would,
  // the history restores the latest full backup over it at its end and goes on from there, or
  // stops when that fails too.
  void start_again() {
    const model::server_set* latest = nullptr;
    for (const model::server_set& s : m_.sets)
      if (s.type == 'D' && !s.label.empty() && (!latest || s.start > latest->start)) latest = &s;
    if (!latest) {
      log_.back() += "; the history stops here: what Sales holds is unknown";
      broken_ = true;
      return;
    }
    const model::server_set x = *latest;
    log_.back() += "; then backup " + x.label + " restored over Sales at its end to go on";
    std::vector<run> runs(1);
    runs[0].args = {"--op=restore", "--labelnum=" + x.label, "--target=SQLDEMO/Sales", "--flag",
                    "use-sql-replace-option=true"};
    const expectation e = m_.expect(x, stop{});
    at_once(runs);
    if (judge(x, stop{}, e, runs[0], "Sales") == verdict::restored) return new_branch(e.state);
    log_.back() += "; the history stops here: what Sales holds is unknown";
    broken_ = true;
  }

  void new_branch(int state) {
    if (state < 0) {
      broken_ = true;
      return;
    }
    const std::string clock = field(g_.sim({"clock"}).out, "last");
    model::branch_rec b;
    b.from = clock;
    b.changes.push_back({clock, state});
    m_.branches.push_back(b);
    branch_ = static_cast<int>(m_.branches.size()) - 1;
    state_ = state;
    log_.back() += " (branch " + std::to_string(branch_) + " starts)";
    copy_state(state_);
  }

  // The latest backup of the branch restored with a tail-log backup first, over the original (a new
  // branch) or under a new name: at its end (the tail's), at a point or at a mark of its chain.
  void tail_log_restore(bool over) {
    // The latest backup of the branch, by the server's order and by its label alike: where two
    // backups at once leave the two orders apart, which one is the last is not the user's to know.
    const model::server_set* latest = nullptr;
    const model::server_set* newest_label = nullptr;
    for (const model::server_set& s : m_.sets) {
      if (s.label.empty() || s.branch != branch_) continue;
      if (!latest || s.start > latest->start) latest = &s;
      if (!newest_label || std::stoi(s.label) > std::stoi(newest_label->label)) newest_label = &s;
    }
    if (!latest || latest != newest_label) return instant();
    const model::server_set x = *latest;
    std::string now = field(g_.sim({"clock"}).out, "last");
    const model::reach r = m_.reach_of(x);
    const std::string from = x.type == 'I' ? x.start : r.from;
    stop where;
    std::vector<std::string> points, marks;
    for (const auto& s : m_.snapshots)
      if (s.branch == branch_ && s.at > from && m_.state_at(branch_, s.at) >= 0) points.push_back(s.at);
    for (const auto& k : m_.marks)
      if (k.branch == branch_ && k.at > from) marks.push_back(k.name);
    const size_t roll = dice_.below(10);
    if (r.ok && roll >= 5 && roll < 8 && !points.empty()) where = stop{stop::point, dice_.pick(points), ""};
    if (r.ok && roll >= 8 && !marks.empty()) {
      const std::string name = dice_.pick(marks);
      for (const auto& k : m_.marks)
        if (k.name == name) where = stop{stop::mark, k.at, name};
    }
    // A user restores to a moment once it has passed: times are whole seconds, and a point in the
    // server's current second is not earlier than its time now, which the restore refuses.
    if (where.what != stop::end && where.at >= now) now = field(g_.sim({"clock", "advance", "1"}).out, "last");
    const std::string name = over ? "Sales" : "Sales_h" + std::to_string(++restores_made_);
    begin("tail-log restore of backup " + x.label + " at " + where.text() +
          (over ? " over Sales with the replace option" : " as " + name));
    std::vector<run> runs(1);
    runs[0].args = {"--op=restore",
                    "--labelnum=" + x.label,
                    "--target=SQLDEMO/Sales",
                    "--flag",
                    "logtail=true",
                    "--flag",
                    over ? "use-sql-replace-option=true" : "newdbname=" + name};
    const std::vector<std::string> f = where.flags();
    runs[0].args.insert(runs[0].args.end(), f.begin(), f.end());
    const int old_branch = branch_;
    const expectation e = m_.expect(x, where, true, now);
    at_once(runs);
    // The tail is a log backup of the old branch, visible like any other.
    const std::set<std::string> before = visible_;
    const std::set<std::string> labels = e2e::visible_labels(g_.store("list").out);
    std::vector<run> tail(1);
    tail[0].wid = runs[0].wid;
    for (const std::string& l : labels)
      if (!before.count(l)) tail[0].label = l;
    learn_sets(tail, old_branch);
    learn_labels(labels);
    const verdict v = judge(x, where, e, runs[0], name);
    if (v == verdict::restored && tail[0].label.empty())
      fail("the tail-log restore left no visible backup of the tail\n" + runs[0].context());
    if (over) after_restore_over(v, e.state, runs[0]);
  }

  // ----- the final checks: every visible backup restored under a new name
  void final_checks() {
    const std::set<std::string> labels = e2e::visible_labels(g_.store("list").out);
    for (const std::string& l : labels)
      if (!visible_.count(l)) fail("the store shows backup " + l + ", which no operation reported");
    for (const std::string& l : visible_)
      if (!labels.count(l)) fail("backup " + l + " is no longer visible");
    std::vector<check> all;
    for (const std::string& label : labels)
      if (const model::server_set* x = m_.set_of(label)) {
        std::vector<check> c = checks_of(*x);
        all.insert(all.end(), c.begin(), c.end());
      }
    // Within the cap, the ends first, then the points just after a log's last transaction, the
    // marks, the other points: each rank in an order drawn from the seed.
    for (size_t i = all.size(); i > 1; --i) std::swap(all[i - 1], all[dice_.below(i)]);
    std::stable_sort(all.begin(), all.end(), [](const check& a, const check& b) { return a.rank < b.rank; });
    // One restore for each backup and stop, the first drawn.
    std::set<std::string> seen;
    std::erase_if(all, [&](const check& c) { return !seen.insert(c.label + " " + c.where.text()).second; });
    if (s_.max_checks > 0 && all.size() > static_cast<size_t>(s_.max_checks))
      all.resize(static_cast<size_t>(s_.max_checks));
    log_.push_back("final checks: " + std::to_string(all.size()) + " restores of " + std::to_string(labels.size()) +
                   " visible backups");
    for (size_t i = 0; i < all.size(); i += static_cast<size_t>(s_.jobs)) {
      std::vector<check> batch(
          all.begin() + static_cast<std::ptrdiff_t>(i),
          all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + static_cast<size_t>(s_.jobs))));
      run_checks(batch);
    }
    for (const std::string& bad : g_.leftovers()) fail(bad);
  }

  void fail(const std::string& what) {
    failures_.push_back("seed " + std::to_string(s_.seed) + ", length " + std::to_string(s_.length) + ", " +
                        (op_ >= 1 && op_ <= s_.length ? "op " + std::to_string(op_) + " (" + what_ + ")" : what_) +
                        ": " + what);
  }

  const settings& s_;
  ground& g_;
  dice dice_;
  std::vector<operation> plan_;
  model m_;
  int op_ = 0, ops_done_ = 0, branch_ = 0, state_ = 0, last_set_ = 0;
  int copies_ = 0, runs_made_ = 0, restores_made_ = 0, marks_made_ = 0, checked_ = 0, refused_ = 0, through_ = 0;
  bool broken_ = false;
  double seconds_ = 0;
  std::string what_;
  std::set<std::string> visible_;
  std::vector<std::string> log_, failures_;
};

// The command that runs a history again.
inline std::string again(const settings& s) {
  return "scripts/soak_history.sh --seed=" + std::to_string(s.seed) + " --length=" + std::to_string(s.length) +
         (s.max_checks ? " --checks=" + std::to_string(s.max_checks) : "") + " --tree=" + s.from.tree;
}

// Plays the history and reports it: its summary on the standard output, every failure with the
// seed, the length, the operation and the command that runs it again.
inline void play_and_report(const settings& s) {
  const std::string missing = s.from.missing();
  ASSERT_TRUE(missing.empty()) << "the tree " << s.from.tree << " lacks" << missing;
  ground g(s.from);
  ASSERT_TRUE(g.ok()) << g.error();
  history h(s, g);
  h.play();
  std::cout << h.summary() << "\n" << h.operations() << std::flush;
  if (h.failures().empty()) return;
  if (getenv("QK_HISTORY_KEEP")) g.keep();
  std::string all;
  for (const std::string& f : h.failures()) all += f + "\n\n";
  ADD_FAILURE() << "history seed=" << s.seed << " failed (" << h.failures().size() << " failures):\n"
                << all << "its operations:\n"
                << h.operations() << "run it again: " << again(s)
                << (getenv("QK_HISTORY_KEEP") ? "\nits folder is kept at " + g.folder() : std::string());
}

// ---------------------------------------------------------------------------------------------
// The model's judgement on a small history written by hand: what it demands (must), allows
// (causes) and compares a success with (state). A full backup F at :10 with its checkpoint at LSN
// 100, a workload from :11 to :12 (content 1), a log backup L1 at :14 (LSN 100 to 200, visible or
// not), a second workload from :15 to :16 (content 2), a log backup L2 at :18 (LSN 200, or 250: a
// gap, to 300); marks m1 at :11 and m0 at :05 (before F); and a full backup of another branch.
TEST(e2e_history_model, what_each_restore_must_do_and_may_say) {
  const auto at = [](int second) {
    char text[32];
    snprintf(text, sizeof text, "2026-01-01 00:00:%02d", second);
    return std::string(text);
  };
  struct row {
    const char* name;
    bool l1_visible;
    uint64_t l2_first;
    const char* label;  // the backup restored: F, L1, L2, G (the other branch's full)
    stop where;
    bool with_tail;
    bool must;
    int state;
    const std::vector<std::string>* cause;  // one of the causes allowed; null: none needed
  };
  const std::vector<row> rows = {
      {"a log's end", true, 200, "L2", stop{}, false, true, 2, nullptr},
      {"just after the log's last transaction", true, 200, "L2", stop{stop::point, at(17), ""}, false, true, 2,
       nullptr},
      {"inside the earlier log of its chain", true, 200, "L2", stop{stop::point, at(13), ""}, false, true, 1, nullptr},
      {"a mark of its chain", true, 200, "L2", stop{stop::mark, at(11), "m1"}, false, true, 1, nullptr},
      {"before the chain's full", true, 200, "L2", stop{stop::point, at(9), ""}, false, false, 0, &kBeforeFull},
      {"a mark before the chain's full", true, 200, "L2", stop{stop::mark, at(5), "m0"}, false, false, -1,
       &kMarkAbsent},
      {"after the log", true, 200, "L1", stop{stop::point, at(17), ""}, false, false, 2, &kAfterChain},
      {"a full's end", true, 200, "F", stop{}, false, true, 0, nullptr},
      {"a point after a full", true, 200, "F", stop{stop::point, at(13), ""}, false, false, 1, &kAfterChain},
      {"a point after a full, with the tail", true, 200, "F", stop{stop::point, at(19), ""}, true, true, 2, nullptr},
      {"a full's end, with the tail", true, 200, "F", stop{}, true, true, 0, nullptr},
      {"inside a workload", true, 200, "L2", stop{stop::point, at(15), ""}, false, true, -1, nullptr},
      {"a log the store lacks", false, 200, "L2", stop{stop::point, at(13), ""}, false, false, 1, &kGap},
      {"a log the store lacks, its end", false, 200, "L2", stop{}, false, true, 2, nullptr},
      {"a gap in the server's logs", true, 250, "L2", stop{stop::point, at(17), ""}, false, false, 2, &kGap},
      {"a point of another branch", true, 200, "G", stop{stop::point, at(13), ""}, false, false, -1, &kBeforeFull},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    model m;
    m.branches[0].changes = {{std::string(), 0}, {at(12), 1}, {at(16), 2}};
    m.branches[0].busy = {{at(11), at(12)}, {at(15), at(16)}};
    m.branches.push_back(model::branch_rec{at(30), {{at(30), 3}}, {}});
    m.marks = {{"m1", at(11), 0, 1}, {"m0", at(5), 0, -1}};
    auto set = [](char type, uint64_t first, uint64_t last, uint64_t checkpoint, const std::string& start,
                  const std::string& label, int branch) {
      model::server_set s;
      s.type = type;
      s.first = first;
      s.last = last;
      s.checkpoint = checkpoint;
      s.start = start;
      s.label = label;
      s.branch = branch;
      return s;
    };
    m.sets = {set('D', 100, 110, 100, at(10), "F", 0), set('L', 100, 200, 100, at(14), r.l1_visible ? "L1" : "", 0),
              set('L', r.l2_first, 300, 100, at(18), "L2", 0), set('D', 400, 410, 400, at(31), "G", 1)};
    const model::server_set* x = m.set_of(r.label);
    ASSERT_NE(x, nullptr);
    const expectation e = m.expect(*x, r.where, r.with_tail, at(20));
    EXPECT_EQ(e.must, r.must) << e.why;
    EXPECT_EQ(e.state, r.state) << e.why;
    if (r.cause) EXPECT_NE(std::find(e.causes.begin(), e.causes.end(), r.cause->front()), e.causes.end()) << e.why;
  }
  // The same history with a differential backup D1 of F made at :16, its end at LSN 250, which L2
  // (LSN 200 to 300) holds: where L1 is missing, L2's chain goes through D1.
  struct through {
    const char* name;
    bool l1_visible;
    uint64_t d1_base;
    int point;
    bool must;
    int state;
    const std::vector<std::string>* cause;
  };
  const std::vector<through> differentials = {
      {"after a differential over a log the store lacks", false, 100, 17, true, 2, nullptr},
      {"before that differential", false, 100, 13, false, 1, &kGap},
      {"before a differential, every log kept", true, 100, 13, true, 1, nullptr},
      {"after a differential of another full", false, 99, 17, false, 2, &kGap},
  };
  for (const through& r : differentials) {
    SCOPED_TRACE(r.name);
    model m;
    m.branches[0].changes = {{std::string(), 0}, {at(12), 1}, {at(16), 2}};
    m.branches[0].busy = {{at(11), at(12)}, {at(15), at(16)}};
    auto set = [&at](char type, uint64_t first, uint64_t last, uint64_t base, int second, const char* label) {
      model::server_set s;
      s.type = type;
      s.first = first;
      s.last = last;
      s.checkpoint = type == 'L' ? 100 : first;
      s.base = base;
      s.start = s.finish = at(second);
      s.label = label;
      return s;
    };
    m.sets = {set('D', 100, 110, 0, 10, "F"), set('L', 100, 200, 0, 14, r.l1_visible ? "L1" : ""),
              set('I', 250, 250, r.d1_base, 16, "D1"), set('L', 200, 300, 0, 18, "L2")};
    const expectation e = m.expect(*m.set_of("L2"), stop{stop::point, at(r.point), ""});
    EXPECT_EQ(e.must, r.must) << e.why;
    EXPECT_EQ(e.state, r.state) << e.why;
    if (r.cause) EXPECT_NE(std::find(e.causes.begin(), e.causes.end(), r.cause->front()), e.causes.end()) << e.why;
  }
}

// ---------------------------------------------------------------------------------------------
// CI's fixed seeds, each a short history whose final checks are capped; and the soak's row, which
// runs the seeds QK_HISTORY_SEEDS names ("7" or "1-20") with QK_HISTORY_LENGTH operations (40),
// QK_HISTORY_CHECKS restores at most in the final phase (0: all), QK_HISTORY_JOBS restores at once
// (4), on the programs of the tree QK_HISTORY_TREE (the build's own), keeping a failed history's
// folder with QK_HISTORY_KEEP, or only printing the seeds' operations with QK_HISTORY_PLAN; it is
// skipped without QK_HISTORY_SEEDS (scripts/soak_history.sh sets them).
struct ci_seed {
  uint64_t seed;
  int length, max_checks;
};
// Seed 29: a full and a differential backup at once, then a log backup after transactions (the
// differential's chain and the stop just after the log's last transaction). Seed 967: two log
// backups at once, a marked workload and a tail-log restore over the original of the latest one.
const ci_seed kSeeds[] = {{29, 6, 5}, {967, 6, 5}};

class e2e_history : public ::testing::TestWithParam<int> {};

TEST_P(e2e_history, every_backup_of_the_history_restores_as_the_history_allows) {
  settings s;
  if (GetParam() >= 0) {
    const ci_seed& c = kSeeds[GetParam()];
    s.seed = c.seed;
    s.length = c.length;
    s.max_checks = c.max_checks;
    play_and_report(s);
    return;
  }
  const char* seeds = getenv("QK_HISTORY_SEEDS");
  if (!seeds) GTEST_SKIP() << "QK_HISTORY_SEEDS names no seeds to soak";
  if (const char* tree = getenv("QK_HISTORY_TREE")) s.from = programs::of_tree(tree);
  if (const char* length = getenv("QK_HISTORY_LENGTH")) s.length = std::atoi(length);
  if (const char* checks = getenv("QK_HISTORY_CHECKS")) s.max_checks = std::atoi(checks);
  if (const char* jobs = getenv("QK_HISTORY_JOBS")) s.jobs = std::max(1, std::atoi(jobs));
  std::smatch m;
  const std::string text = seeds;
  ASSERT_TRUE(std::regex_match(text, m, std::regex("(\\d+)(?:-(\\d+))?"))) << "QK_HISTORY_SEEDS=" << text;
  const uint64_t first = std::stoull(m[1]), last = m[2].matched ? std::stoull(m[2]) : first;
  // QK_HISTORY_PLAN: each seed's operations, one line each, and nothing run.
  if (getenv("QK_HISTORY_PLAN")) {
    for (uint64_t seed = first; seed <= last; ++seed) {
      std::cout << "seed " << seed << ":";
      int n = 0;
      for (const operation& o : plan(seed, s.length)) std::cout << (n++ ? "; " : " ") << o.text();
      std::cout << std::endl;
    }
    return;
  }
  for (uint64_t seed = first; seed <= last; ++seed) {
    s.seed = seed;
    play_and_report(s);
  }
}

INSTANTIATE_TEST_SUITE_P(seeds, e2e_history, ::testing::Range(-1, static_cast<int>(sizeof kSeeds / sizeof kSeeds[0])),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return i.param < 0 ? std::string("soak_from_the_environment")
                                              : "seed_" + std::to_string(kSeeds[i.param].seed);
                         });

}  // namespace e2e_history
