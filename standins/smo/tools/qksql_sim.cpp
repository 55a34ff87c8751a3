// qksql-sim: the admin tool of the simulated SQL Server estate. Creates estates, runs workloads,
// shows state, takes snapshots and verifies databases against them, checks backup chains and
// stored streams, moves the simulated clock, prints the journal, and creates availability groups,
// fails them over and cuts replicas off and back. Exit status: 0 done, 1 a check
// found a problem, 2 bad input or failure (the message names the thing).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/ag.h"
#include "sim/chain.h"
#include "sim/clock.h"
#include "sim/database.h"
#include "sim/estate.h"
#include "sim/files.h"
#include "sim/journal.h"
#include "sim/msdb.h"
#include "sim/sample.h"
#include "sim/sim_error.h"
#include "sim/simtime.h"
#include "sim/stream_reader.h"
#include "sim/verify.h"
#include "sim/workload.h"

namespace {

using sim::sim_error;

// A check that ran to its end and found something gives kCheckFailed; an exception caught in main
// gives kBadInput, so a script can tell a broken chain from a mistyped name.
constexpr int kOk = 0;
constexpr int kCheckFailed = 1;
constexpr int kBadInput = 2;

// Plain text, not built from the command map or the allow() lists: a new command or option has to
// be added here by hand as well.
const char* kUsage =
    "usage: qksql-sim [--root DIR] COMMAND [options]\n"
    "  init [--sample[=default|ag]] [--host NAME]   create an estate (the sample estate with --sample)\n"
    "  workload --db SERVER/DB [--txns N] [--pages N] [--mark NAME [--description TEXT]] [--user NAME]\n"
    "                                             run transactions (the mark goes on the first one)\n"
    "  show [--server SERVER [--table MSDBTABLE]] [--db SERVER/DB]   print estate, catalog or state\n"
    "  snapshot --db SERVER/DB --out DIR          copy the data files and record the end LSN\n"
    "  verify --db SERVER/DB [--against DIR] [--state STATE] [--stop-at TIME]\n"
    "         [--stop-at-mark NAME] [--stop-before 0|1]   check a database (exit 1 on a problem)\n"
    "  chain --db SERVER/DB                       check the msdb backup chain (exit 1 on a break)\n"
    "  clock [set TIME | advance SECONDS]         show or move the simulated clock\n"
    "  env [--host NAME]                          print the variables a harness exports\n"
    "  journal [--since N]                        print journal lines after line N\n"
    "  stream-check FILE...                       validate stored backup streams, one family each\n"
    "  ag create --name AG --replicas SERVER,SERVER... [--listener NAME] [--port N]\n"
    "            [--preference Primary|SecondaryOnly|Secondary|None] [--mode SynchronousCommit|AsynchronousCommit]\n"
    "                                             create an availability group (the first replica is the primary)\n"
    "  ag failover --name AG --to SERVER          make a connected secondary the primary\n"
    "  ag disconnect|reconnect --name AG --replica SERVER\n"
    "                                             cut a secondary off the primary, or reconnect it (it catches up)\n"
    "The root is --root or $QKSQL_SIM_ROOT. SERVER is HOST or HOST\\INSTANCE. qksql-sim --version says which\n"
    "estate format it makes.\n";

// The split command line. An option holds nullopt when it stood without a value, so "--sample" and
// "--sample=" stay distinct: get() gives the fallback for the first and an empty string for the
// second.
struct args {
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::optional<std::string>> options;  // --name[=value]

  bool has(const std::string& name) const { return options.count(name) > 0; }
  std::string get(const std::string& name, const std::string& fallback = "") const {
    auto it = options.find(name);
    return it == options.end() || !it->second ? fallback : *it->second;
  }
  std::string need(const std::string& name) const {
    auto it = options.find(name);
    // An empty value counts as missing here, unlike in get(): "--db=" fails with the command's
    // name in the message.
    if (it == options.end() || !it->second || it->second->empty()) throw sim_error(command + " needs --" + name);
    return *it->second;
  }
  // Makes a misspelled option an error instead of ignoring it. Commands call it first; cmd_ag does
  // so once it knows the verb, as each verb has its own list.
  void allow(std::initializer_list<const char*> names) const {
    for (const auto& [name, value] : options) {
      bool known = name == "root";
      for (const char* n : names) known |= name == n;
      if (!known) throw sim_error("unknown option --" + name + " for " + command);
    }
  }
};

// Options that take a value when written as "--name value".
bool takes_value(const std::string& name) { return name != "sample"; }

// Splits the arguments without knowing the commands. The first bare word is the command and later
// ones are positional, wherever options stand between them; a repeated option keeps its last
// value. Nothing is refused here: allow() and main judge the result.
args parse(int argc, char** argv) {
  args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s.rfind("--", 0) == 0 && s.size() > 2) {
      size_t eq = s.find('=');
      // For "--txns=5" eq is 6, so the name is the 4 characters from index 2, "txns", and the
      // value starts at 7. The first '=' splits, so a value may contain more of them.
      std::string name = s.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (eq != std::string::npos) {
        a.options[name] = s.substr(eq + 1);
      } else if (takes_value(name) && i + 1 < argc) {
        a.options[name] = argv[++i];
      } else {
        // Reached by "--sample", which leaves the next word alone, and by an option at the end of
        // the line. "init --sample ag" therefore leaves "ag" as a positional, which main refuses;
        // the sample's name needs the '=' form.
        a.options[name] = std::nullopt;
      }
    } else if (a.command.empty()) {
      a.command = s;
    } else {
      a.positional.push_back(s);
    }
  }
  return a;
}

// --root wins over the environment. A --root without a value throws in need() rather than falling
// back, so a slip does not lead to another estate.
std::string root_of(const args& a) { return a.has("root") ? a.need("root") : sim::estate::root_from_env(); }

uint64_t number(const std::string& text, const std::string& what) { return sim::to_uint(text, what); }

// Prints a table with aligned columns.
void print_table(const sim::tsv_table& t) {
  // Each column gets the width of its longest cell, header included. A row must have a cell for
  // each column, since r[c] is not range-checked.
  std::vector<size_t> width(t.columns.size());
  auto shown = [](const std::string& v) { return v == sim::kNull ? std::string("NULL") : v; };
  for (size_t c = 0; c < t.columns.size(); ++c) {
    width[c] = t.columns[c].size();
    for (const auto& r : t.rows) width[c] = std::max(width[c], shown(r[c]).size());
  }
  std::cout << "[" << t.name << "]\n";
  auto line = [&](const std::vector<std::string>& v) {
    std::string out;
    for (size_t c = 0; c < v.size(); ++c) {
      std::string cell = shown(v[c]);
      out += cell;
      // Two spaces part the columns: a 3-character cell in a column of width 8 gets 8 - 3 + 2 = 7.
      // The subtraction does not go below zero, as width[c] is the maximum over the same cells.
      // The last cell is not padded.
      if (c + 1 < v.size()) out += std::string(width[c] - cell.size() + 2, ' ');
    }
    std::cout << out << "\n";
  };
  line(t.columns);
  for (const auto& r : t.rows) line(r);
  std::cout << "\n";
}

int cmd_init(const args& a) {
  a.allow({"sample", "host"});
  sim::init_options o;
  o.root = root_of(a);
  if (a.has("sample")) o.sample = a.get("sample", "default");
  if (a.has("host")) o.host = a.need("host");
  sim::init_estate(o);
  std::cout << "estate created at " << o.root << (o.sample.empty() ? "" : " (sample " + o.sample + ")") << "\n";
  return kOk;
}

int cmd_workload(const args& a) {
  a.allow({"db", "txns", "pages", "mark", "description", "user"});
  sim::estate e(root_of(a));
  auto [inst, row] = e.resolve_database(a.need("db"));
  sim::workload_options o;
  o.txns = static_cast<uint32_t>(number(a.get("txns", "10"), "--txns"));
  o.max_pages = static_cast<uint32_t>(number(a.get("pages", "8"), "--pages"));
  o.mark = a.get("mark");
  o.description = a.get("description");
  o.user = a.get("user");
  sim::workload_result r = sim::run_workload(inst, row.name, o);
  // Written after run_workload has returned, so a run that throws leaves no admin line in the
  // journal.
  sim::journal_append(e.root(), "admin",
                      "workload " + inst.server_name() + "/" + row.name + " txns=" + std::to_string(o.txns) +
                          (o.mark.empty() ? "" : " mark=" + o.mark));
  std::cout << "first_lsn\t" << r.first_lsn << "\nlast_lsn\t" << r.last_lsn << "\nfirst_time\t"
            << sim::ticks_text(r.first_time) << "\nlast_time\t" << sim::ticks_text(r.last_time) << "\n";
  if (!o.mark.empty()) std::cout << "mark_lsn\t" << r.mark_lsn << "\n";
  return kOk;
}

// Prints one of three views: a database, a server or the whole estate. --db is tested first, so it
// wins when --server is given too.
int cmd_show(const args& a) {
  a.allow({"server", "db", "table"});
  sim::estate e(root_of(a));
  if (a.has("db")) {
    auto [inst, row] = e.resolve_database(a.need("db"));
    auto cat = inst.read_catalog();
    // A catalog holding just this row and its files, so that to_doc lays out one database the way
    // the server view lays out all of them.
    sim::catalog one;
    one.databases.push_back(row);
    one.files = cat->files_of(row.database_id);
    sim::tsv_doc doc = one.to_doc();
    print_table(*doc.find("databases"));
    print_table(*doc.find("files"));
    sim::database db(inst, row, sim::database::access::shared);
    sim::tsv_doc state = db.state().to_doc(row.database_id);
    for (const auto& t : state.tables) print_table(t);
    return kOk;
  }
  if (a.has("server")) {
    sim::instance inst = e.resolve_server(a.need("server"));
    if (a.has("table")) {
      print_table(sim::msdb(inst).read(a.need("table")));
      return kOk;
    }
    sim::tsv_doc doc = inst.read_catalog()->to_doc();
    print_table(*doc.find("databases"));
    print_table(*doc.find("files"));
    return kOk;
  }
  // Reached when neither --db nor --server was given: an msdb table belongs to one server, so the
  // estate view has none to print.
  if (a.has("table")) throw sim_error("show --table needs --server");
  sim::tsv_doc doc = sim::estate_conf_doc(e.conf());
  for (const auto& t : doc.tables) print_table(t);
  sim::tsv_table inst_table{"instances", {"server", "version", "edition", "service_state", "databases"}, {}};
  for (const auto& h : e.conf().hosts) {
    for (const auto& i : e.instances(h.name)) {
      sim::instance_conf c = i.conf();
      inst_table.rows.push_back(
          {i.server_name(), c.version, c.edition, c.service_state, std::to_string(i.read_catalog()->databases.size())});
    }
  }
  print_table(inst_table);
  for (const auto& ag : sim::read_ags(e)) {
    sim::tsv_doc doc = sim::ag_conf_doc(ag);
    // t is a copy, so its name can take the group's name in front; with several groups the
    // headings would otherwise be alike.
    for (auto t : doc.tables) {
      t.name = ag.name + " " + t.name;
      print_table(t);
    }
  }
  return kOk;
}

int cmd_snapshot(const args& a) {
  a.allow({"db", "out"});
  sim::estate e(root_of(a));
  auto [inst, row] = e.resolve_database(a.need("db"));
  sim::snapshot_info s = sim::take_snapshot(inst, row.name, a.need("out"));
  std::cout << "end_lsn\t" << s.end_lsn << "\ntxn_digest\t" << s.txn_digest << "\ntime\t" << sim::ticks_text(s.time)
            << "\n";
  return kOk;
}

int cmd_verify(const args& a) {
  a.allow({"db", "against", "state", "stop-at", "stop-at-mark", "stop-before"});
  sim::estate e(root_of(a));
  auto [inst, row] = e.resolve_database(a.need("db"));
  sim::verify_options o;
  o.against = a.get("against");
  o.state = a.get("state");
  // Checked here so that a misspelled state is bad input, exit 2, and is not taken for a problem
  // of the database, exit 1.
  if (!o.state.empty() && o.state != "ONLINE" && o.state != "RESTORING" && o.state != "STANDBY" &&
      o.state != "OFFLINE" && o.state != "RECOVERING" && o.state != "SUSPECT" && o.state != "EMERGENCY") {
    throw sim_error("--state '" + o.state + "' is not a database state");
  }
  if (a.has("stop-at")) o.stop_at = a.get("stop-at");
  if (a.has("stop-at-mark")) o.stop_at_mark_name = a.get("stop-at-mark");
  if (a.has("stop-before")) o.stop_before = a.get("stop-before");
  auto problems = sim::verify_database(inst, row.name, o);
  for (const auto& p : problems) std::cout << "PROBLEM\t" << p << "\n";
  if (!problems.empty()) return kCheckFailed;
  std::cout << "ok\t" << inst.server_name() << "/" << row.name << "\n";
  return kOk;
}

int cmd_chain(const args& a) {
  a.allow({"db"});
  sim::estate e(root_of(a));
  auto [inst, row] = e.resolve_database(a.need("db"));
  sim::chain_report r = sim::check_chain(inst, row.name);
  // The lines are printed before the verdict in both cases. The number in brackets counts breaks
  // when the chain is broken and backups when it holds.
  for (const auto& l : r.lines) std::cout << l << "\n";
  if (!r.breaks.empty()) {
    std::cout << "chain of " << row.name << " is broken (" << r.breaks.size() << ")\n";
    return kCheckFailed;
  }
  std::cout << "chain of " << row.name << " holds (" << r.lines.size() << " backups)\n";
  return kOk;
}

// set and advance move the clock first, then run on into the same print as show, so the output is
// the clock's value after the change.
int cmd_clock(const args& a) {
  a.allow({});
  sim::estate e(root_of(a));
  sim::sim_clock clock(e);
  std::string verb = a.positional.empty() ? "show" : a.positional[0];
  if (verb == "set") {
    // The time has a blank in it, so it has to be quoted in the shell: unquoted it arrives as two
    // words, the count is 3 and this refuses it.
    if (a.positional.size() != 2) throw sim_error("clock set needs a time (\"yyyy-mm-dd hh:mm:ss\")");
    int64_t t = 0;
    if (!sim::parse_ticks(a.positional[1], &t)) throw sim_error("clock set: '" + a.positional[1] + "' is not a time");
    clock.set(t);
  } else if (verb == "advance") {
    if (a.positional.size() != 2) throw sim_error("clock advance needs a number of seconds");
    clock.advance(static_cast<int64_t>(number(a.positional[1], "clock advance")) * sim::kTicksPerSecond);
  } else if (verb != "show") {
    throw sim_error("unknown clock command '" + verb + "' (set, advance)");
  }
  int64_t last = clock.last();
  std::cout << "last\t" << sim::ticks_text(last) << "\nticks\t" << last << "\n";
  return kOk;
}

// Inside single quotes the shell takes each character as it is, except the quote itself. That one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Backslashes
// pass unchanged.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Prints shell assignments that a harness can eval; each value goes through shell_quote, so blanks
// in a path do no harm.
int cmd_env(const args& a) {
  a.allow({"host"});
  sim::estate e(root_of(a));
  std::string host = a.has("host") ? e.host(a.need("host")).name : e.this_host();
  char real[4096];
  // An absolute path keeps the variable valid after a change of directory. If realpath fails, the
  // path is printed as it stands. The buffer is used again for each drive below, so its text is
  // copied to a string at once.
  std::string root = ::realpath(e.root().c_str(), real) ? real : e.root();
  std::cout << "export QKSQL_SIM_ROOT=" << shell_quote(root) << "\n";
  std::cout << "export QKSQL_SIM_HOST=" << shell_quote(host) << "\n";
  for (const auto& [letter, folder] : e.host(host).drives) {
    std::string native = e.drive_folder(host, letter);
    if (::realpath(native.c_str(), real)) native = real;
    std::cout << "export QKSQL_DRIVE_" << letter << "=" << shell_quote(native) << "\n";
  }
  return kOk;
}

int cmd_journal(const args& a) {
  a.allow({"since"});
  std::string root = root_of(a);
  sim::estate e(root);  // checks it is an estate
  uint64_t since = number(a.get("since", "0"), "--since");
  for (const auto& l : sim::journal_read(root, since)) {
    std::cout << l.number << "\t" << l.time << "\t" << l.pid << "\t" << l.kind << "\t" << sim::tsv_escape(l.text)
              << "\n";
  }
  return kOk;
}

// Checks each file alone, then the set. A bad stream does not stop the loop, so the rest are still
// reported, but a file that cannot be read throws and ends the run with exit 2.
int cmd_stream_check(const args& a) {
  a.allow({});
  if (a.positional.empty()) throw sim_error("stream-check needs one or more stream files");
  // readers owns the objects and good points to them. Moving a unique_ptr, or growing the vector,
  // leaves the reader where it is, so the pointers hold until check_set.
  std::vector<std::unique_ptr<sim::family_reader>> readers;
  std::vector<const sim::family_reader*> good;
  bool failed = false;
  std::vector<uint8_t> buf(1 << 20);
  for (const auto& path : a.positional) {
    auto reader = std::make_unique<sim::family_reader>(nullptr);
    sim::fd_holder fd = sim::open_file(path, O_RDONLY);
    for (;;) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0) throw sim_error("cannot read " + path + ": " + std::strerror(errno));
      // Stops at the end of the file or as soon as consume refuses the data. finish() runs in both
      // cases, because it gives the verdict.
      if (n == 0 || !reader->consume(buf.data(), static_cast<size_t>(n))) break;
    }
    bool ok = reader->finish();
    const auto& h = reader->header();
    // A stream can fail before its header is known; then its fields are not printed. family counts
    // from 0, so family 0 of 2 shows as 1/2.
    if (reader->has_header()) {
      std::cout << path << "\tfamily " << h.family + 1 << "/" << h.families << "\ttype " << h.type << "\t"
                << h.database_name << "\tchunks " << reader->tail().chunks << "\tpages " << reader->pages_seen()
                << "\tlog records " << reader->log_records_seen();
    } else {
      std::cout << path;
    }
    if (ok) {
      std::cout << "\tok\n";
      good.push_back(reader.get());
    } else {
      std::cout << "\tBAD (Msg " << reader->error().msg << "): " << reader->error().text << "\n";
      failed = true;
    }
    readers.push_back(std::move(reader));
  }
  // The set is checked only when each stream passed: otherwise good would lack a stream and the
  // verdict would be about an incomplete set.
  if (!failed) {
    sim::stream_error e = sim::check_set(good);
    if (e.msg) {
      std::cout << "set\tBAD (Msg " << e.msg << "): " << e.text << "\n";
      return kCheckFailed;
    }
    std::cout << "set\tok\n";
  }
  return failed ? kCheckFailed : kOk;
}

// The verb is the one positional. The count is checked here, since main lets ag have positionals.
int cmd_ag(const args& a) {
  if (a.positional.size() != 1) throw sim_error("ag needs one of create, failover, disconnect, reconnect");
  const std::string& verb = a.positional[0];
  sim::estate e(root_of(a));
  if (verb == "create") {
    a.allow({"name", "replicas", "listener", "port", "preference", "mode"});
    sim::ag_create_spec s;
    s.name = a.need("name");
    const std::string list = a.need("replicas");
    // Splits at commas: "A,B" gives A (at 0, comma 1), then from 2 to the end at 3 gives B, and at
    // 4 ends the loop. The <= lets "A," in once more with at equal to the size, so a trailing
    // comma is caught as an empty name.
    for (size_t at = 0; at <= list.size();) {
      size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      if (comma == at) throw sim_error("--replicas '" + list + "' has an empty server name");
      s.replicas.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
    s.listener = a.get("listener");
    s.port = static_cast<int>(number(a.get("port", "1433"), "--port"));
    s.preference = a.get("preference", s.preference);
    s.availability_mode = a.get("mode", s.availability_mode);
    sim::ag_conf c = sim::create_ag(e, s);
    std::cout << "availability group " << c.name << " created, primary " << c.replicas[0].server << "\n";
    return kOk;
  }
  if (verb == "failover") {
    a.allow({"name", "to"});
    sim::fail_over(e, a.need("name"), a.need("to"));
    std::cout << a.need("name") << " failed over to " << a.need("to") << "\n";
    return kOk;
  }
  if (verb == "disconnect" || verb == "reconnect") {
    a.allow({"name", "replica"});
    // One call serves both verbs: the last argument is true for reconnect.
    sim::set_replica_connected(e, a.need("name"), a.need("replica"), verb == "reconnect");
    std::cout << a.need("replica") << " " << verb << "ed\n";
    return kOk;
  }
  throw sim_error("unknown ag command '" + verb + "' (create, failover, disconnect, reconnect)");
}

}  // namespace

int main(int argc, char** argv) {
  // The simulator's own version: the estate format it makes and reads.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << "qksql-sim, the simulated SQL Server and its admin tool; estate format " << sim::estate_conf().version
              << "\n";
    return kOk;
  }
  args a = parse(argc, argv);
  // Help is answered before the command is looked up, so "init --help" never gets to allow(),
  // which would refuse the option. Asked for, it gives 0; an empty command line prints the same
  // text but gives 2.
  if (a.command.empty() || a.command == "help" || a.has("help")) {
    std::cout << kUsage;
    return a.command.empty() && !a.has("help") ? kBadInput : kOk;
  }
  static const std::map<std::string, int (*)(const args&)> commands = {{"init", cmd_init},
                                                                       {"workload", cmd_workload},
                                                                       {"show", cmd_show},
                                                                       {"snapshot", cmd_snapshot},
                                                                       {"verify", cmd_verify},
                                                                       {"chain", cmd_chain},
                                                                       {"clock", cmd_clock},
                                                                       {"env", cmd_env},
                                                                       {"journal", cmd_journal},
                                                                       {"stream-check", cmd_stream_check},
                                                                       {"ag", cmd_ag}};
  auto it = commands.find(a.command);
  if (it == commands.end()) {
    std::cerr << "qksql-sim: unknown command '" << a.command << "'\n" << kUsage;
    return kBadInput;
  }
  try {
    // These three check their positionals themselves; for the others a stray word, such as an
    // option name without its dashes, is an error and not ignored.
    if (it->first != "clock" && it->first != "stream-check" && it->first != "ag" && !a.positional.empty()) {
      throw sim_error("unexpected argument '" + a.positional[0] + "' for " + a.command);
    }
    return it->second(a);
  } catch (const std::exception& e) {
    // Exceptions from the handlers end here with exit 2. What a handler printed before stays on
    // the output.
    std::cerr << "qksql-sim " << a.command << ": " << e.what() << "\n";
    return kBadInput;
  }
}
