// The ground of one end-to-end run: a scratch root with an install tree (bin/ with the engine and
// the SMO helper builds, etc/ with a fresh key file, var/), a store with the account ACME/SQLDEMO whose
// password sits in a private file, the simulated sample estate, and the programs of the build.
// It runs qkagent, qkmcs and qksql as the user would, and checks what a run must leave behind:
// a consistent store, no staging or flag files, no process of the run, no secret in any file.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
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

#include "child_run.h"
#include "scratch_folder.h"
#include "tree_copy.h"

namespace e2e {

namespace fs = std::filesystem;
// The store's account: its last element names the client, the simulated host, so restores to it
// are restores on this client.
constexpr const char* kAccount = "ACME/SQLDEMO";
using env_list = std::vector<std::pair<std::string, std::string>>;

// The environment of every program a row runs against the install, store and simulated estate
// below folder. The waits are scaled down tenfold (QK_TIME_SCALE).
inline env_list install_environment(const std::string& folder, const std::string& keyfile, const std::string& run_id) {
  return {{"QK_KEYFILE", keyfile},
          {"QKSQL_SIM_ROOT", folder + "/estate"},
          {"QKTAR_STORE", folder + "/store"},
          {"QKTAR_RUNID", run_id},
          {"QK_TIME_SCALE", "10"},
          {"TMPDIR", folder + "/tmp"},
          {"TZ", "UTC"},
          // The simulated server's drive C, as qksql-sim env gives it.
          {"QKSQL_DRIVE_C", folder + "/estate/hosts/SQLDEMO/drives/C"}};
}

// qkagent's arguments for a run of plugin against the install below folder, its output and journal
// in work, the environment passed on to the plug-in, then the row's own arguments.
inline std::vector<std::string> agent_arguments(const std::string& plugin, const std::string& folder,
                                                const std::string& work, int timeout_secs, const env_list& environment,
                                                const std::vector<std::string>& args) {
  std::vector<std::string> all = {
      "run", "--plugin=" + plugin, "--bindir=" + folder + "/install/bin", "--sysdir=" + folder + "/install/etc",
      "--vardir=" + folder + "/install/var", "--workdir=" + work, "--journal=" + work + "/journal.xml", "--plugin-flag",
      "hostname-sql=SQLDEMO",
      // the waits are scaled down tenfold, but an engine under
      // the sanitizers still takes seconds to call back: 60 s
      "--plugin-flag", "subprocesstimeoutsecs=600",
      // an engine told to cancel is ended this long after (5 s by
      // default, half a second scaled): under the sanitizers on a
      // loaded machine it may need longer to see the cancel and end
      // by itself, which is what the rows check: 10 s
      "--plugin-flag", "aftercanceldelaysecs=100",
      // qksql under the sanitizers on a loaded machine may take long to start
      "--callhome-timeout=120", "--timeout=" + std::to_string(timeout_secs), std::string("--account=") + kAccount,
      "--id=agent1", "--password-file=" + folder + "/password"};
  for (const auto& [name, value] : environment) {
    all.push_back("--plugin-env");
    all.push_back(name + "=" + value);
  }
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

inline std::string random_hex(size_t bytes) {
  std::random_device rd;
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned v = rd() & 0xFF;
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

inline void write_private(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// A program started in the background, its standard output and error in files of the root.
class background {
 public:
  background(const std::string& program, const std::vector<std::string>& args, const env_list& env,
             const std::string& out_file)
      : out_(out_file) {
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      exec_child(program, args, env, {"QK_KEYFILE"});
    }
  }
  ~background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  background(const background&) = delete;
  background& operator=(const background&) = delete;

  // The first match of the pattern's group 1 in the output, waiting up to seconds for it.
  std::string wait_for(const std::string& pattern, int seconds) const {
    const std::regex re(pattern);
    for (int i = 0; i < seconds * 50; ++i) {
      std::smatch m;
      const std::string text = read_test_file(out_);
      if (std::regex_search(text, m, re)) return m[1];
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::string();
  }
  // SIGTERM (or the signal given), then the exit byte (-1: a signal) within seconds; SIGKILL after
  // that.
  int stop(int seconds, int signal = SIGTERM) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    return ended(seconds);
  }
  // Its exit byte (-1: a signal) once it ends within seconds; SIGKILL after that, and -1.
  int ended(int seconds) {
    if (pid_ <= 0) return -1;
    int status = 0;
    for (int i = 0; i < seconds * 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return -1;
  }
  std::string output() const { return read_test_file(out_); }
  pid_t pid() const { return pid_; }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// The backups of a store listing a restore or a browse can see: the views a merge made. The
// partial and cumulative backups they are made of are no backups of their own. Their labels (a
// line: account, label number, kind, " hidden" for a partial, ...).
inline std::set<std::string> visible_labels(const std::string& listing) {
  std::set<std::string> labels;
  std::istringstream in(listing);
  static const std::regex view("^\\S+ (\\d+) view ");
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (line.find(" hidden ") == std::string::npos && std::regex_search(line, m, view)) labels.insert(m[1]);
  return labels;
}
// How many there are.
inline size_t visible_backups(const std::string& listing) { return visible_labels(listing).size(); }

// The plug-in's exit byte from the agent's run line; -1 for a signal, -3 without a run line.
inline int plugin_byte_of(const std::string& agent_out) {
  std::smatch m;
  if (std::regex_search(agent_out, m, std::regex("qksql exited (\\d+) "))) return std::stoi(m[1]);
  if (agent_out.find("qksql ended by a signal") != std::string::npos) return -1;
  return -3;
}

// The label of the backup a run made, from its final summary; empty without one.
inline std::string labelnum_of(const std::string& agent_out) {
  std::smatch m;
  if (std::regex_search(agent_out, m, std::regex("final summary .* labelnum=(\\d+) "))) return m[1];
  return std::string();
}

// The reason line of the agent's console (the plug-in's first Error of a failed run); empty without one.
inline std::string reason_of(const std::string& agent_out) {
  std::smatch m;
  return std::regex_search(agent_out, m, std::regex("\nreason: ([^\n]*)")) ? m[1].str() : std::string();
}

// The agent's final summary line; empty without one.
inline std::string summary_of(const std::string& agent_out) {
  std::smatch m;
  return std::regex_search(agent_out, m, std::regex("final summary [^\n]*")) ? m[0].str() : std::string();
}

// A run's output for a failure's message: what the agent printed (its standard output, then its
// standard error) and qksql's output.
inline std::string context_of(const std::string& agent_printed, const std::string& plugin) {
  return "agent:\n" + agent_printed + "\nqksql:\n" + plugin;
}
inline std::string context_of(const child_result& agent, const std::string& plugin) {
  return context_of(agent.out + agent.err, plugin);
}

// A final summary tells the agent what the plug-in's exit byte says: error code 0 for 0, else 10000
// plus the byte; exit code 20 for a success (with errors or not), 21 for a cancel, 22 for any other
// failure. Nothing is checked without a final summary.
inline void summary_says_the_exit(const std::string& agent_out, int byte, const std::string& context) {
  std::smatch m;
  if (!std::regex_search(agent_out, m, std::regex("final summary errorcode=(\\d+) exitcode=(\\d+) "))) return;
  const int errorcode = std::stoi(m[1]), exitcode = std::stoi(m[2]);
  EXPECT_EQ(errorcode, byte == 0 ? 0 : 10000 + byte) << context;
  EXPECT_EQ(agent_out.find("while its final summary says"), std::string::npos) << context;
  EXPECT_EQ(exitcode, byte == 0 || byte == 0x14 ? 20 : byte == 13 ? 21 : 22) << context;
}

// Restores, failed, refused or cancelled too, add no backup the store shows and remove none, but
// for the view of a tail-log backup, which the run's final summary names (a restore's summary
// otherwise names the backup it read): the labels the store shows after the runs (its listing
// after) are those it showed before them and those their summaries name.
inline void restores_add_only_their_tails(const std::string& before, const std::string& after,
                                          const std::vector<std::string>& agent_outs, const std::string& context) {
  std::set<std::string> expected = visible_labels(before);
  for (const std::string& out : agent_outs)
    if (const std::string label = labelnum_of(out); !label.empty()) expected.insert(label);
  EXPECT_EQ(visible_labels(after), expected) << "before:\n" << before << "after:\n" << after << context;
}

// The files below a folder that hold the secret: logs, journals, flag files, a store's records and
// an engine's recorded command lines. The programs' folder, the secret's own file and large data
// files (database pages, streams) are not read.
inline std::vector<std::string> files_holding(const std::string& folder, const std::string& secret,
                                              const std::string& programs, const std::string& secret_file) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path() == programs) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->path() == secret_file || it->file_size() > (1u << 20)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().find(secret) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

// The processes whose environment carries the run's tag (QKTAR_RUNID=run_id).
inline std::vector<int> processes_tagged(const std::string& run_id) {
  std::vector<int> pids;
  const std::string tag = "QKTAR_RUNID=" + run_id;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Entries end with NUL; one in front makes every entry "\0NAME=VALUE\0".
    const std::string nul(1, '\0');
    const std::string env = nul + read_test_file(e.path().string() + "/environ") + nul;
    if (env.find(nul + tag + nul) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// A work order's arguments with more after them.
inline std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// What a run (or a history: what) must not leave below folder, the root of an install, store and
// estate: a store whose check fails, half-written engine files, the agent's private folders, the
// store's staging and the engines' flag files not empty (they hold the account's password), and
// processes tagged run_id still there after a bounded wait. Each failure is a line (empty: all held).
inline std::vector<std::string> leftovers_below(const std::string& folder, const child_result& check,
                                                const std::string& run_id, const std::string& what) {
  std::vector<std::string> bad;
  if (check.exit_byte != 0) bad.push_back("qkstore check: " + check.out + check.err);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string p = it->path().string();
    if (p.size() > 11 && p.compare(p.size() - 11, 11, ".qktar-part") == 0) bad.push_back("half-written " + p);
  }
  for (const char* below : {"tmp", "store/tmp", "install/var/flags"}) {
    const std::string path = folder + "/" + below;
    if (fs::exists(path) && !fs::is_empty(path))
      for (const auto& e : fs::directory_iterator(path)) bad.push_back("left behind " + e.path().string());
  }
  // An engine whose qksql was killed ends by itself once it sees its pipes and its connection
  // closed; under load (and the sanitizers' exit checks) that takes a moment, so the run's
  // processes get a bounded time to go.
  std::vector<int> pids = processes_tagged(run_id);
  for (int i = 0; i < 300 && !pids.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pids = processes_tagged(run_id);
  }
  for (int pid : pids) bad.push_back("process " + std::to_string(pid) + " of the " + what + " still there");
  return bad;
}

class root {
 public:
  // sample: the simulator's sample estate ("" the default one, "ag" with an availability group).
  explicit root(const std::string& sample = "") : run_id_("e2e-" + random_hex(8)) {
    for (const char* d : {"install/bin", "install/etc", "install/var", "work", "tmp"}) fs::create_directories(path(d));
    chmod(scratch_.path().c_str(), 0700);
    for (const auto& entry : fs::directory_iterator(QKSQLSMO_DIR)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("libqksqlsmo", 0) == 0 && name.find(".so") != std::string::npos)
        fs::copy_file(entry.path(), path("install/bin/" + name));
    }
    // The engine is large under the sanitizers: linked, not copied (the libraries above are small).
    fs::create_symlink(QKTAR_PROGRAM, path("install/bin/qktar"));
    keyfile_ = path("install/etc/qkkeys.conf");
    write_private(keyfile_, "ctl_body_key=" + random_hex(16) + "\nagent_capsule_key=" + random_hex(16) + "\n");
    // The store and the estate as qkstore init and qksql-sim init make them, copied.
    const made_once made = made_for(sample);
    if (!made.error.empty()) {
      error_ = made.error;
      return;
    }
    password_ = made.password;
    write_private(path("password"), password_ + "\n");
    try {
      copy_tree(made.folder + "/store", path("store"));
      copy_tree(made.folder + "/estate", path("estate"));
    } catch (const std::exception& e) {
      error_ = std::string("copying the store and the estate: ") + e.what();
    }
  }

  // A root of its own holding copies of another's store and estate: a suite makes its chain once,
  // and each of its rows starts from a copy and changes only that.
  static std::unique_ptr<root> copy_of(const root& from) {
    auto copy = std::make_unique<root>();
    if (!copy->ok()) return copy;
    try {
      for (const char* folder : {"store", "estate"}) {
        fs::remove_all(copy->path(folder));
        copy_tree(from.path(folder), copy->path(folder));
      }
    } catch (const std::exception& e) {
      copy->error_ = std::string("copying the store and the estate: ") + e.what();
    }
    return copy;
  }

  bool ok() const { return error_.empty(); }
  // Why the root could not be made.
  const std::string& error() const { return error_; }
  std::string path(const std::string& name) const { return scratch_ / name; }
  const std::string& password() const { return password_; }
  const std::string& run_id() const { return run_id_; }

  // What every program of the run gets: the key file, the estate, the store, the run's tag, and
  // protocol waits shortened tenfold. Not more: an engine waits for its sub-work order 300 s
  // shortened as much, and a plug-in under the sanitizers on a loaded machine took more than the
  // 3 s a hundredfold left it.
  env_list environment() const { return install_environment(scratch_.path(), keyfile_, run_id_); }
  child_result run(const std::string& program, const std::vector<std::string>& args) const {
    return run_child(program, args, environment(), {"QK_KEYFILE"});
  }

  // qksql-sim on the root's estate.
  child_result sim(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--root", path("estate")});
    return run(QKSQLSIM_PROGRAM, args);
  }

  // qkagent run with the install's folders, the account and the arguments.
  child_result agent_run(const std::vector<std::string>& args) const { return run(QKAGENT_PROGRAM, agent_args(args)); }
  // Its arguments.
  std::vector<std::string> agent_args(const std::vector<std::string>& args) const {
    return agent_arguments(QKSQL_PROGRAM, scratch_.path(), path("work"), 120, environment(), args);
  }
  std::string plugin_output() const {
    return read_test_file(path("work/qksql.out")) + read_test_file(path("work/qksql.err"));
  }

  // The store's visible backups, one line each ("qkstore list").
  std::string store_list() const { return run(QKSTORE_PROGRAM, {"--store=" + path("store"), "list"}).out; }
  // The listing a row took after its run, kept for the next row on this root, which then needs no
  // qkstore run of its own to list the store before its run (each start is a few tenths of a
  // processor second under the sanitizers). Taking it forgets it.
  void keep_last_listing(const std::string& listing) { last_listing_ = listing; }
  // The kept listing, or the store listed now.
  std::string last_listing() const { return last_listing_ ? *last_listing_ : store_list(); }
  // The same, and the kept one forgotten: a row that ends before it keeps its own listing leaves
  // the next row to list the store itself.
  std::string take_last_listing() {
    std::string listing = last_listing();
    last_listing_.reset();
    return listing;
  }

  // Everything a run must leave in order; each failure is a line of the answer (empty: all held).
  std::vector<std::string> leftovers() const {
    return leftovers_below(scratch_.path(), run(QKSTORE_PROGRAM, {"--store=" + path("store"), "check"}), run_id_,
                           "run");
  }

  // Files of the root that hold the account's password: logs, journals, flag files, the store's
  // records and the engines' recorded command lines. Its own file, the copied programs and large
  // data files (database pages, streams) are not read.
  std::vector<std::string> files_with_secret() const {
    return files_holding(scratch_.path(), password_, path("install/bin"), path("password"));
  }

  // The processes whose environment carries this run's tag.
  std::vector<int> processes_of_run() const { return processes_tagged(run_id_); }

 private:
  // A store with the account (its password beside it) and the simulator's sample estate of a
  // kind, made by qkstore init and qksql-sim init once per test program: every root gets copies of
  // its own (holes kept), what the two programs leave. Under the sanitizers the two starts are
  // about 1.7 processor seconds, the copies a few hundredths.
  struct made_once {
    std::string folder, password, error;
  };
  made_once made_for(const std::string& sample) const {
    static std::mutex lock;
    // The folders live until the program ends; one whose making failed is made again by the next root.
    static std::map<std::string, std::unique_ptr<scratch_folder>> folders;
    static std::map<std::string, std::string> passwords;
    std::lock_guard<std::mutex> hold(lock);
    std::unique_ptr<scratch_folder>& folder = folders[sample];
    if (folder) return {folder->path(), passwords[sample], std::string()};
    auto fresh = std::make_unique<scratch_folder>();
    const std::string password = random_hex(12);
    write_private(*fresh / "password", password + "\n");
    const child_result store =
        run(QKSTORE_PROGRAM, {"--store=" + (*fresh / "store"), "init", "--account=" + std::string(kAccount),
                              "--id=agent1", "--password-file=" + (*fresh / "password")});
    const child_result estate = run(
        QKSQLSIM_PROGRAM, {"--root", *fresh / "estate", "init", sample.empty() ? "--sample" : "--sample=" + sample});
    std::string error;
    if (store.exit_byte != 0) error = "qkstore init: " + store.out + store.err;
    if (estate.exit_byte != 0) error += "qksql-sim init: " + estate.out + estate.err;
    if (!error.empty()) return {std::string(), std::string(), error};
    folder = std::move(fresh);
    passwords[sample] = password;
    return {folder->path(), password, std::string()};
  }

  scratch_folder scratch_;
  std::string run_id_, keyfile_, password_, error_;
  std::optional<std::string> last_listing_;
};

// The checks every run ends with: nothing left in disorder or running, and no file of the root
// holding the account's password.
inline void check_nothing_left(const root& r) {
  for (const std::string& bad : r.leftovers()) ADD_FAILURE() << bad;
  for (const std::string& file : r.files_with_secret()) ADD_FAILURE() << "the password is in " << file;
}

// A database of SQLDEMO as `qksql-sim show` gives it: its state and whether a restore of it is
// incomplete ("RESTORING 1": its pages partly written); the output itself when there is no such row.
inline std::string state_of(const root& r, const std::string& db) {
  const child_result show = r.sim({"show", "--db", "SQLDEMO/" + db});
  std::smatch m;
  const std::regex row("\n\\d+\\s+" + std::regex_replace(db, std::regex("[^A-Za-z0-9_]"), "\\$&") +
                       "\\s+\\S+\\s+\\S+\\s+\\S+\\s+(\\S+)\\s[^\n]*\\s(\\d)\n");
  return std::regex_search(show.out, m, row) ? m[1].str() + " " + m[2].str() : show.out + show.err;
}

// The simulated server's time of its last transaction as `qksql-sim clock` says it
// ("YYYY-MM-DD hh:mm:ss", the form `qksql-sim verify --stop-at` takes); empty when it says none.
// With a "T" in place of the blank it is a point in time a restore takes.
inline std::string last_transaction_time(const root& r) {
  std::smatch m;
  const std::string clock = r.sim({"clock"}).out;
  return std::regex_search(clock, m, std::regex("last\t(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)")) ? m[1].str()
                                                                                                      : std::string();
}

// One of the agent's runs, alone or at once with others: what it printed, qksql's output, and the
// backup its final summary names.
struct finished {
  child_result agent;
  std::string plugin;
  std::string label;
};

// The agent runs at once on the root, each with a work folder of its own (name.N) for qksql's
// output and its journal; the rest of the install is shared.
inline std::vector<finished> at_once(const root& r, const std::string& name,
                                     const std::vector<std::vector<std::string>>& runs) {
  std::vector<finished> done(runs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::string work = r.path(name + "." + std::to_string(i));
    fs::create_directories(work);
    std::vector<std::string> args = runs[i];
    // Given after the root's, these take their place.
    args.insert(args.end(), {"--strict", "--workdir=" + work, "--journal=" + work + "/journal.xml"});
    threads.emplace_back([&r, &done, i, args, work] {
      done[i].agent = r.agent_run(args);
      done[i].plugin = read_test_file(work + "/qksql.out") + read_test_file(work + "/qksql.err");
      done[i].label = labelnum_of(done[i].agent.out);
    });
  }
  for (std::thread& t : threads) t.join();
  return done;
}

// What one of them printed, for a failure's message.
inline std::string said(const finished& f) { return context_of(f.agent, f.plugin); }

// A backup of the target at the level (full, differential, incremental) with --strict, which must
// end with exit 0 and a final summary naming the backup; when it does not, error says so, with what
// the agent printed and qksql's output, and the label is empty.
inline finished backup_of(const root& r, const std::string& target, const char* level, std::string& error) {
  finished made;
  made.agent = r.agent_run({"--op=backup", "--target=" + target, std::string("--brtype=") + level, "--strict"});
  made.plugin = r.plugin_output();
  made.label = labelnum_of(made.agent.out);
  if (made.agent.exit_byte != 0 || made.label.empty()) {
    error = std::string(level) + " backup: " + said(made);
    made.label.clear();
  }
  return made;
}

// One work order's outcome as the agent printed it and qksql logged it.
struct outcome {
  child_result agent;
  std::string plugin;
  std::string context() const { return context_of(agent, plugin); }
  // qksql's exit byte from the agent's run line; -1 for a signal, -3 without one.
  int byte() const { return plugin_byte_of(agent.out); }
  // The final summary line; empty without one.
  std::string summary() const { return summary_of(agent.out); }
  // The reason the agent's console gives for a failed run.
  std::string reason() const { return reason_of(agent.out); }
  // The label number the final summary names.
  std::string label() const { return labelnum_of(agent.out); }
  bool says(const std::string& text) const { return plugin.find(text) != std::string::npos; }
  bool summary_says(const std::string& text) const { return summary().find(text) != std::string::npos; }
};

// A suite whose rows share one chain of backups (or any costly ground), made once for the suite:
// Chain is a type whose members r, the root it made the chain in, and error, empty once it is made.
// Base is the test class: ::testing::Test, or ::testing::TestWithParam<P> for a table of rows.
template <class Chain, class Base = ::testing::Test>
class chain_suite : public Base {
 public:
  static void SetUpTestSuite() { chain_ = new Chain(); }
  static void TearDownTestSuite() {
    delete chain_;
    chain_ = nullptr;
  }

 protected:
  static Chain* chain_;
};
template <class Chain, class Base>
Chain* chain_suite<Chain, Base>::chain_ = nullptr;

// A suite of rows that change what they start from: each row on a root of its own holding a copy
// of the chain's store and estate, checked for leftovers at its end.
template <class Chain>
class copied_chain_suite : public chain_suite<Chain> {
 protected:
  using chain_suite<Chain>::chain_;
  void SetUp() override {
    ASSERT_TRUE(chain_ && chain_->error.empty()) << (chain_ ? chain_->error : "");
    r_ = root::copy_of(chain_->r);
    ASSERT_TRUE(r_->ok()) << r_->error();
  }
  void TearDown() override {
    if (r_) check_nothing_left(*r_);
  }

  std::unique_ptr<root> r_;
};

}  // namespace e2e
