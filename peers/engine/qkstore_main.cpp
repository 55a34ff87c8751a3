// qkstore: administration of the engine stand-in's local store. What it takes is the usage text
// below, which "qkstore --help" prints. Exits 0, or with the low byte of the failure's run status
// (a wrong argument: EXIT_BAD_FLAGS's); check exits 24 (EXIT_DUMPSTREAM) when it finds a problem.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "peers/common/program_text.h"
#include "peers/common/standin_common.h"
#include "peers/engine/store/local_store.h"
#include "peers/engine/store/store_check.h"
#include "peers/engine/store/store_seed.h"

namespace {

// main passes this to answered_help_or_version; a failed run only points to it. The command names
// stand here, in run()'s list of known names and in its branches, so a new command has to be added
// in all three.
constexpr const char* kUsageText = R"(usage: qkstore [--store=S] COMMAND [arguments]
       qkstore --help | --version

The local store of the engine stand-in qktar: the accounts it takes and the backups it keeps. The
store is the folder --store= names, else $QKTAR_STORE (qktar finds it the same way).

Commands:
  init --account=A --id=I --password-file=F [--retention-days=N] [--require-ticket]
                          make the store (when it is not there) and add the account A, whose user
                          id is I and whose password is the one line of F; backups expire after N
                          days (30); --require-ticket: the account's work orders need a ticket
  list                    the backups, one line each: account, label number, kind ("hidden": a
                          part of a view), label, time, streams and entries
  show N                  backup N's record as stored, then its streams and its view entries,
                          each with the stream's name as it was written
  check                   reads every record of the store and checks every stored stream
                          against its digests: one line per problem, naming each damaged
                          backup and the visible backups that depend on it (exit 24), else
                          "store consistent"
  sweep                   removes the staging folders of runs that ended without committing
  prune [--now="YYYY-MM-DD hh:mm:ss"] [--partial-grace=DAYS]
                          deletes the backups expired at that time (now), and the partial backups
                          no backup needs after the grace (1 day)
  seed FIXTURE            fills the store from a fixture document (tests); prints "<ref> <label>"
  corrupt N FULLNAME OFFSET
                          flips one byte of a stored stream (tests of validation); run again,
                          flips it back
)";

// Puts one line on stderr and hands back the status the process exits with, so callers write
// "return usage(...)" and stop there.
int usage(const char* why) {
  fprintf(stderr, "qkstore: %s (qkstore --help shows what it takes)\n", why);
  return standin::exit_byte(EXIT_BAD_FLAGS);
}

// Finds the first "--name=" argument, copies its value out and removes it from args. value stays
// as it was when nothing matches, which lets run() set a default beforehand. A second copy of the
// option stays in args and is met by the later checks of what is left.
bool take(std::vector<std::string>& args, const std::string& name, std::string& value) {
  for (auto it = args.begin(); it != args.end(); ++it)
    if (it->rfind("--" + name + "=", 0) == 0) {
      // The 3 covers the two dashes and the equals sign: for "store" the value of "--store=/x"
      // starts at 5 + 3 = 8.
      value = it->substr(name.size() + 3);
      args.erase(it);
      return true;
    }
  return false;
}

// Matches the whole word, so "--require-ticket=1" is not taken as the flag and stays in args.
bool take_flag(std::vector<std::string>& args, const std::string& name) {
  for (auto it = args.begin(); it != args.end(); ++it)
    if (*it == "--" + name) {
      args.erase(it);
      return true;
    }
  return false;
}

// Clears ok on failure and does not set it again, so several numbers can share one flag that the
// caller starts at true. "12x" fails because the parse stops at the x, and empty text fails by its
// own test. A minus in front is refused because strtoull would accept "-1" and wrap it to the
// largest value.
uint64_t number(const std::string& s, bool& ok) {
  char* end = nullptr;
  uint64_t v = std::strtoull(s.c_str(), &end, 10);
  ok = ok && !s.empty() && *end == '\0' && s[0] != '-';
  return v;
}

int run(std::vector<std::string> args) {
  // getenv gives null for an unset variable, and a std::string must not be built from null, hence
  // the test. take() then overwrites this default when --store= stands anywhere on the line; an
  // empty value there counts too and is refused below.
  std::string root = getenv("QKTAR_STORE") ? getenv("QKTAR_STORE") : "";
  take(args, "store", root);
  if (root.empty()) return usage("no store: give --store= or set QKTAR_STORE");
  if (args.empty()) return usage("no command");
  std::string command = args.front();
  args.erase(args.begin());
  // Names are checked before the store object is made, so a mistyped command is reported as such
  // even where no store exists.
  bool known = false;
  for (const char* name : {"init", "seed", "list", "show", "check", "sweep", "corrupt", "prune"})
    known |= command == name;
  if (!known) return usage(("unknown command '" + command + "'").c_str());
  local_store store(root);

  // Handled ahead of store.require() because init may run where there is no store yet.
  if (command == "init") {
    account_record a;
    std::string password_file, retention;
    if (!take(args, "account", a.name) || !take(args, "id", a.id) || !take(args, "password-file", password_file))
      return usage("init needs --account, --id and --password-file");
    if (take(args, "retention-days", retention)) a.retention_days = std::atoi(retention.c_str());
    a.require_ticket = take_flag(args, "require-ticket");
    // take() has removed the known options, so what is left is unknown or repeated. The test
    // stands before create(), so a mistyped option does not leave a new store behind.
    if (!args.empty()) return usage(("unexpected argument '" + args.front() + "'").c_str());
    std::string password = read_password_file(password_file);
    store.create();
    store.add_account(a, password);
    printf("store %s: account %s added\n", root.c_str(), a.name.c_str());
    return 0;
  }

  store.require();
  if (command == "seed") {
    if (args.size() != 1) return usage("seed needs one fixture");
    for (const auto& [ref, label] : seed_store(store, args[0])) printf("%s %llu\n", ref.c_str(), static_cast<unsigned long long>(label));
    return 0;
  }
  // With surplus arguments this condition fails, as those of show, check, sweep and corrupt do on
  // a wrong count, and the command falls through to the usage error at the end.
  if (command == "list" && args.empty()) {
    for (const auto& account : store.account_names())
      for (const auto& b : store.backups(account))
        printf("%s %llu %s%s label=\"%s\" ctime=\"%s\" streams=%zu entries=%zu\n", account.c_str(),
               static_cast<unsigned long long>(b.labelnum), b.kind.c_str(), b.hidden ? " hidden" : "", b.label.c_str(),
               standin::local_time_text(b.ctime).c_str(), b.streams.size(), b.view.size());
    return 0;
  }
  if (command == "show" && args.size() == 1) {
    bool ok = true;
    uint64_t n = number(args[0], ok);
    // Text that is no number skips the lookup and ends in the same message and status as a number
    // without a backup.
    auto b = ok ? store.find_backup(n) : std::nullopt;
    if (!b) {
      fprintf(stderr, "qkstore: no backup %s\n", args[0].c_str());
      return standin::exit_byte(EXIT_NO_ARCHIVES);
    }
    fputs(local_store::backup_to_xml(*b).c_str(), stdout);
    // A stream's name as the user wrote it (stored, a server's "\\" and a name's "/" are references).
    for (const auto& stream : b->streams)
      printf("stream: %s %llu bytes\n", standin::shown_name(stream.fullname).c_str(),
             static_cast<unsigned long long>(stream.size));
    for (const auto& v : b->view)
      printf("view entry: %s %llu %s\n", v.acnt.c_str(), static_cast<unsigned long long>(v.labelnum),
             standin::shown_name(v.fullname).c_str());
    return 0;
  }
  if (command == "check" && args.empty()) {
    const store_check_report report = check_store(store);
    for (const auto& p : report.problems) printf("problem: %s\n", p.c_str());
    for (const auto& l : report.leftovers) printf("tmp leftover: %s\n", l.c_str());
    // Problems alone decide the status: when there are just leftovers they are listed, and the run
    // still prints "store consistent" and returns 0.
    if (!report.problems.empty()) return standin::exit_byte(EXIT_DUMPSTREAM);
    printf("store consistent\n");
    return 0;
  }
  if (command == "sweep" && args.empty()) {
    printf("swept %d staging folders\n", store.sweep());
    return 0;
  }
  if (command == "corrupt" && args.size() == 3) {
    bool ok = true;
    uint64_t n = number(args[0], ok), offset = number(args[2], ok);
    if (!ok) return usage("corrupt needs a label number, a full name and an offset");
    store.corrupt(n, args[1], offset);
    return 0;
  }
  if (command == "prune") {
    std::string now_text, grace_text;
    int64_t now = time(nullptr);
    if (take(args, "now", now_text)) {
      auto t = standin::parse_local_time(now_text);
      if (!t || *t == 0) return usage("--now needs a local time \"YYYY-MM-DD hh:mm:ss\"");
      now = *t;
    }
    // Counted in days here and passed to prune() in seconds: the default 1 becomes 86400, and 0
    // leaves no grace.
    int64_t grace_days = 1;
    if (take(args, "partial-grace", grace_text)) {
      bool ok = true;
      grace_days = static_cast<int64_t>(number(grace_text, ok));
      if (!ok) return usage("--partial-grace needs a count of days");
    }
    // Checked before prune(), so that a misspelt --now cannot start deletions at the default time.
    if (!args.empty()) return usage(("unexpected argument '" + args.front() + "'").c_str());
    for (uint64_t n : store.prune(now, grace_days * 86400)) printf("pruned %llu\n", static_cast<unsigned long long>(n));
    return 0;
  }
  return usage(("unknown command or arguments: " + command).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (standin::answered_help_or_version(argc, argv, kUsageText, "qkstore", "the store tool of the engine stand-in"))
    return 0;
  // store_error carries its own run status, so it has a handler ahead of the general one; another
  // std::exception exits with the low byte of EXIT_MISC.
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const store_error& e) {
    fprintf(stderr, "qkstore: %s\n", e.what());
    return standin::exit_byte(e.run_status);
  } catch (const std::exception& e) {
    fprintf(stderr, "qkstore: %s\n", e.what());
    return standin::exit_byte(EXIT_MISC);
  }
}
