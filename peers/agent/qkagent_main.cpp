// qkagent: the client agent stand-in as a program. What it takes is the usage text below, which
// "qkagent --help" prints; a wrong argument ends it with exit code 2 and the reason, before anything
// starts.
//
// The account (--account, --id, --password-file) goes into qksql's private 0600 flag file, in a 0700
// folder removed at the end: the plug-in takes it only from its own settings, and the password
// never reaches a command line or the work order. Waits follow QK_TIME_SCALE.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_message.h"
#include "base/exitcodes.h"
#include "ctl/agent_info.h"
#include "ctl/ctl_keys.h"
#include "diag/debug.h"
#include "net/sslcontext.h"
#include "peers/agent/agent_frames.h"
#include "peers/agent/agent_group.h"
#include "peers/agent/agent_listener.h"
#include "peers/agent/agent_mcs_client.h"
#include "peers/agent/agent_workorder.h"
#include "peers/common/program_text.h"
#include "peers/common/standin_common.h"
#include "platform/proccntl.h"
#include "spawn/qkspawn.h"
#include "xml/xml_message.h"

namespace {

using namespace agent_standin;
namespace fs = std::filesystem;

constexpr int kUsage = 2;

constexpr const char* kUsageText =
    R"(usage: qkagent run --plugin=PATH --op=backup|restore|validate|browse|cancel [options]
       qkagent serve [options]
       qkagent --help | --version

The client agent stand-in. run starts one qksql (PATH) for a work order: its settings and the
account go into a private flag file, no secret on its command line; it accepts qksql's call-home,
checks the greeting, sends the work order (browse: the browse request, then a cancel), prints the
progress, the final summary and the run line (a failed run's line names its reason, the plug-in's
first Error line), writes the journal and exits with the run's code. SIGINT or SIGTERM cancels the
run; a second one ends qksql.
serve answers the call-homes of qksql runs started from a shell: their ad-hoc requests get the
administrator server's work order (or its refusal); it prints what they report, prints
"qkagent serving on 127.0.0.1:P" once it accepts, and ends on SIGTERM or SIGINT.

A run needs: the control channel's key file (sysdir/qkkeys.conf, or the file $QK_KEYFILE names:
two lines, ctl_body_key=<32 hex digits> and agent_capsule_key=<32 hex digits>, mode 0600); the
engine qktar and the SMO helper builds (libqksqlsmo*.so) in the bin folder; a store with the
account (qkstore init; $QKTAR_STORE names the store); and the SQL Server: here the simulator's
estate, whose variables qksql-sim env prints ($QKSQL_SIM_ROOT, $QKSQL_DRIVE_<letter>), and its
host given as --plugin-flag hostname-sql=HOST. The README's "Your own backup and restore" shows
each step. A full backup of SQLDEMO/Sales:
  qkagent run --plugin=bin/qksql --bindir=install/bin --sysdir=install/etc --vardir=install/var \
    --account=ACME/SQLDEMO --id=agent1 --password-file=password --plugin-flag hostname-sql=SQLDEMO \
    --op=backup --target=SQLDEMO/Sales --brtype=full

The work order (run):
  --target=TEXT            a target, e.g. SQLDEMO/Sales (once per target)
  --brtype=full|differential|incremental   the backup type (incremental: a log backup)
  --labelnum=N             the backup a restore or validation reads
  --flag NAME=VALUE        a flag of the work order (once per flag)
  --directive NAME=VALUE   a directive of the work order
  --path=PATH              what a browse lists (default: the top)
  --browse-msgver=N        the browse request's message version, 1 to 5 (5; 4 or less asks for the
                           older answer)
  --validate-as=validate|restore-flag   a validation as its own work order (the default) or as a
                           restore's with the flag validate=true
  --workorder=FILE         a work order written out, sent in place of the one these options make
  --wid=ID                 the work order's id (default: a new one)
  --account=NAME --id=ID --password-file=FILE   the account qksql signs in with; the password is
                           taken only from the file's one line
  --ticket-file=FILE       a secure session ticket for the work order, from a file
  --cancel-at=EVENT        sends a cancel at the event

The session:
  --plugin-flag NAME=VALUE a setting of qksql's flag file (e.g. hostname-sql=SQLDEMO)
  --plugin-env NAME=VALUE  an environment variable of qksql
  --bindir=DIR             qksql's bin folder (default: PATH's folder)
  --sysdir=DIR             its etc folder, with the keys qkkeys.conf (default: bindir/../etc);
                           $QK_KEYFILE names another key file
  --vardir=DIR             its var folder
  --workdir=DIR            where qksql's output files go (default: the current folder)
  --journal=FILE           every message, masked, and every printed line
  --log=FILE               the agent's trace
  --clientid=ID            the client's name (qkagent)
  --ctlport=P              the port the call-home comes to (0, the default: any free port)
  --tls                    the call-home over TLS, verified against --certdir=DIR (default: sysdir)
  --timeout=S              the longest run (3600)
  --callhome-timeout=S     the longest wait for the call-home (30)
  --strict                 a message out of place fails the run (0x23)
  --mcs=127.0.0.1:PORT     the administrator-server stand-in: run sends it the reports of the
                           work order, serve asks it for work orders; over TLS to PORT+2000, the
                           server's certificate verified against the certificate folder's chain
  --mcs-plain              the administrator server over plain TCP on PORT instead (with the
                           agent library's warning)
  --mcs-ack-timeout=S      the longest wait for its answer (120)
  --require-report         a report it did not take fails the run (0x25)
  --mcs-down=silent        serve: the ad-hoc requests get no answer at all
  --exit-after-idle=S      serve: ends after S seconds without a session
  --peer=127.0.0.N:PORT    an availability group's replica: this agent's own loopback address and
                           the port every agent of the group listens on
  --peer-timeout=S         the longest wait for another agent's answer (default: qksql's)
  --peer-fault=silent      takes the forwards of the group's agents and never answers them
  --fault=FAULT            a fault of the agent, for tests: no-listen, greeting-silent,
                           bad-version:N, wrong-key-reply, greeting-redirect:PORT,
                           second-workorder, cancel-before-workorder, kill-plugin-at:EVENT,
                           disconnect-at:EVENT, garbage-frame-at:EVENT
An option that takes NAME=VALUE takes it as the next word or after "=" (--flag=NAME=VALUE).
EVENT: greeting, workorder-sent, first-progress, progress:N (the N-th report), bytes:MIB,
seconds:S (after the work order went out), final-summary.

What the work order would say twice is refused: one of its options given twice (--op, --brtype,
--labelnum, --path, --wid, --workorder ...), a --directive NAME given twice, a flag both by
--flag and by its option (--brtype with --flag brtype=, --labelnum with --flag labelnum=,
--validate-as=restore-flag with --flag validate=), or a --directive NAME beside --flag NAME= or
its option; qksql refuses a work order that gives a section twice, or a flag twice in one section
with two values (but for a list flag). A session option given again replaces the earlier one.

Exit codes, the first that holds: 2 a wrong argument (or a --workorder file that is no complete
message); 0x27 (39) the run could not start, so no qksql ran: the control channel's key file is
missing, open to others or malformed, or the listener, the private flag file or the program
could not be made or started; 0x22 (34) qksql started but never called home (or its greeting was
refused); 0x26 past --timeout; 0x23 a message out of place (--strict); qksql's exit byte when it
is not 0; 7 a browse whose path the plug-in could not list; 0x21 no final summary; 0x24 a summary
with an error; 0x25 a report not taken (--require-report); 0 a run that held.
)";
// The run could not start: nothing was started, no qksql ran.
constexpr int kNotStarted = 0x27;
// How long the call-home wait goes on once a greeting failed by the fault: the plug-in's time to
// take the answer (or the silence) before the agent ends it.
constexpr std::chrono::seconds kFailedGreetingGrace{2};
// How long stop_progress_qktar may lag behind the final summary before the agent shuts the
// connection down without it: a cancelled run's channel may carry nothing after its summary.
constexpr std::chrono::seconds kStopAfterSummaryGrace{1};

// ---- Output and the journal ----

// What the agent prints, one line at a time from any thread, and keeps for the journal with the
// messages it saw (in their masked log form).
class journal {
 public:
  void say(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock_);
    printf("%s\n", line.c_str());
    fflush(stdout);
    add_locked("line", line);
  }
  void event(const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    add_locked("event", text);
  }
  void message(const char* direction, const ctl_messagep& m) {
    if (!m) return;
    ustring image;
    m->log_image(image, "\n");
    std::lock_guard<std::mutex> hold(lock_);
    xml_messagep e(new xml_message(ustring("message")));
    e->set(ustring("direction"), ustring(direction));
    e->set(ustring("type"), ctl_message::type_image(m->get_type()));
    e->set(ustring("time"), ustring(std::to_string(now_ms()).c_str()));
    e->set_text(image);
    root_->add_child(e);
  }
  void set(const char* name, const std::string& value) {
    std::lock_guard<std::mutex> hold(lock_);
    root_->set(ustring(name), ustring(value.c_str()));
  }
  bool write(const std::string& path) {
    if (path.empty()) return true;
    std::lock_guard<std::mutex> hold(lock_);
    const ustring text = root_->write_to_string("\n", true);
    return standin::write_file_atomically(path, text.to_std());
  }

 private:
  static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void add_locked(const char* tag, const std::string& text) {
    xml_messagep e(new xml_message(ustring(tag)));
    e->set(ustring("time"), ustring(std::to_string(now_ms()).c_str()));
    e->set(ustring("text"), ustring(text.c_str()));
    root_->add_child(e);
  }
  std::mutex lock_;
  xml_messagep root_{new xml_message(ustring("qkagent_journal"))};
};

// ---- The command line ----

struct options {
  std::string mode;
  std::string plugin, bindir, sysdir, vardir, clientid = "qkagent", workdir = ".", journal_path, log, certdir;
  int32_t ctlport = 0, timeout_s = 3600, callhome_timeout_s = 30, exit_after_idle_s = 0, mcs_ack_timeout_s = 120;
  std::vector<std::pair<std::string, std::string>> plugin_flags, plugin_env;
  bool strict = false, require_report = false, tls = false, mcs_plain = false;
  std::string mcs_host;
  int32_t mcs_port = 0;
  std::string fault, cancel_at, wid, mcs, mcs_down;
  workorder_options order;
  std::string account, id, password_file, ticket_file, workorder_file;
  // The group arrangement: this agent's own loopback address and the port the group's agents share.
  std::string peer_ip;
  int32_t peer_port = 0, peer_timeout_s = 0;
  bool peer_silent = false;
};

using standin::value_of;
using standin::whole_number;

int usage(const std::string& why) {
  fprintf(stderr, "qkagent: %s (qkagent --help shows what it takes)\n", why.c_str());
  return kUsage;
}

// The name of an option argument: "--name" of "--name=value" or "--name".
std::string option_name(const std::string& arg) { return arg.substr(0, arg.find('=')); }

// The work order's options that take one value (--target, --flag and --directive add one each).
bool one_value_of_the_work_order(const std::string& name) {
  for (const char* r : {"--op", "--brtype", "--labelnum", "--path", "--wid", "--workorder", "--validate-as",
                        "--browse-msgver", "--ticket-file"})
    if (name == r) return true;
  return false;
}

// What the work order would say twice (an option of its own, a directive, or a flag by --flag or by
// the option that makes it): which one would win is not said, so neither does. Empty when every one
// is said once; the reason otherwise. A session's option given again replaces the earlier one.
std::string said_twice(const options& o, const std::vector<std::string>& names) {
  std::vector<std::string> seen;
  for (const std::string& name : names) {
    if (!one_value_of_the_work_order(name)) continue;
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) return "the work order's " + name + " is given twice";
    seen.push_back(name);
  }
  for (size_t i = 0; i < o.order.directives.size(); ++i)
    for (size_t j = i + 1; j < o.order.directives.size(); ++j)
      if (o.order.directives[i].first == o.order.directives[j].first)
        return "the work order's directive " + o.order.directives[i].first + " is given twice";
  // A flag the work order gets from two of: an option of the agent, --flag, --directive (the
  // plug-in reads one section before the other, which the command line does not say). A --flag
  // NAME given twice is the plug-in's to judge: a list flag takes each value.
  struct source {
    std::string name, said;
    int kind;  // 0 an option, 1 --flag, 2 --directive
  };
  std::vector<source> sources;
  if (!o.order.brtype.empty()) sources.push_back({"brtype", "--brtype", 0});
  if (!o.order.labelnum.empty()) sources.push_back({"labelnum", "--labelnum", 0});
  if (o.order.validate_as_restore_flag) sources.push_back({"validate", "--validate-as=restore-flag", 0});
  for (const auto& [name, value] : o.order.flags) sources.push_back({name, "--flag " + name + "=" + value, 1});
  for (const auto& [name, value] : o.order.directives)
    sources.push_back({name, "--directive " + name + "=" + value, 2});
  for (size_t i = 0; i < sources.size(); ++i)
    for (size_t j = i + 1; j < sources.size(); ++j)
      if (sources[i].name == sources[j].name && sources[i].kind != sources[j].kind)
        return "the work order's flag " + sources[i].name + " is given twice (" + sources[i].said + " and " +
               sources[j].said + ")";
  return std::string();
}

// Reads the arguments into o; 0, or the usage code after the reason is written.
int parse(const std::vector<std::string>& args, options& o) {
  if (args.empty()) return usage("no command: run or serve");
  if (args[0] != "run" && args[0] != "serve") return usage("unknown command '" + args[0] + "': run or serve");
  o.mode = args[0];
  std::vector<std::string> names;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    names.push_back(option_name(a));
    std::string v;
    // NAME=VALUE options: "--opt NAME=VALUE" or "--opt=NAME=VALUE".
    const auto pair_option = [&](const char* name, std::vector<std::pair<std::string, std::string>>& into) {
      const std::string bare = std::string("--") + name;
      std::string text;
      if (a == bare) {
        if (i + 1 >= args.size()) return -1;
        text = args[++i];
      } else if (!value_of(a, name, text)) {
        return 0;
      }
      const size_t eq = text.find('=');
      if (eq == std::string::npos || eq == 0) return -1;
      into.emplace_back(text.substr(0, eq), text.substr(eq + 1));
      return 1;
    };
    int paired = 0;
    for (auto& [name, into] : std::initializer_list<std::pair<const char*, std::vector<std::pair<std::string, std::string>>*>>{
             {"plugin-flag", &o.plugin_flags}, {"plugin-env", &o.plugin_env}, {"flag", &o.order.flags},
             {"directive", &o.order.directives}}) {
      paired = pair_option(name, *into);
      if (paired != 0) break;
    }
    if (paired < 0) return usage("'" + a + "' needs NAME=VALUE");
    if (paired > 0) continue;

    if (value_of(a, "plugin", v)) {
      o.plugin = v;
    } else if (value_of(a, "op", v)) {
      const std::optional<operation> op = operation_of(v);
      if (!op) return usage("unknown operation '" + v + "' (backup, restore, validate, browse, cancel)");
      o.order.op = *op;
    } else if (value_of(a, "ctlport", v)) {
      if (!whole_number(v, 0, 65535, o.ctlport)) return usage("--ctlport must be 0 to 65535: " + v);
    } else if (value_of(a, "timeout", v)) {
      if (!whole_number(v, 1, 864000, o.timeout_s)) return usage("--timeout must be 1 to 864000 seconds: " + v);
    } else if (value_of(a, "callhome-timeout", v)) {
      if (!whole_number(v, 1, 86400, o.callhome_timeout_s))
        return usage("--callhome-timeout must be 1 to 86400 seconds: " + v);
    } else if (value_of(a, "exit-after-idle", v)) {
      if (!whole_number(v, 1, 864000, o.exit_after_idle_s))
        return usage("--exit-after-idle must be 1 to 864000 seconds: " + v);
    } else if (value_of(a, "workdir", v)) {
      o.workdir = v;
    } else if (value_of(a, "log", v)) {
      o.log = v;
    } else if (value_of(a, "journal", v)) {
      o.journal_path = v;
    } else if (value_of(a, "bindir", v)) {
      o.bindir = v;
    } else if (value_of(a, "sysdir", v)) {
      o.sysdir = v;
    } else if (value_of(a, "vardir", v)) {
      o.vardir = v;
    } else if (value_of(a, "clientid", v)) {
      o.clientid = v;
    } else if (a == "--tls") {
      o.tls = true;
    } else if (value_of(a, "certdir", v)) {
      o.certdir = v;
    } else if (value_of(a, "browse-msgver", v)) {
      if (!whole_number(v, 1, 5, o.order.browse_msgver)) return usage("--browse-msgver must be 1 to 5: " + v);
    } else if (a == "--strict") {
      o.strict = true;
    } else if (a == "--require-report") {
      o.require_report = true;
    } else if (value_of(a, "fault", v)) {
      o.fault = v;
    } else if (value_of(a, "cancel-at", v)) {
      o.cancel_at = v;
    } else if (value_of(a, "wid", v)) {
      o.wid = v;
    } else if (value_of(a, "mcs", v)) {
      const size_t colon = v.rfind(':');
      if (colon == std::string::npos || colon == 0 || !whole_number(v.substr(colon + 1), 1, 65535, o.mcs_port))
        return usage("--mcs must be HOST:PORT: " + v);
      o.mcs = v;
      o.mcs_host = v.substr(0, colon);
    } else if (a == "--mcs-plain") {
      o.mcs_plain = true;
    } else if (value_of(a, "mcs-ack-timeout", v)) {
      if (!whole_number(v, 1, 86400, o.mcs_ack_timeout_s))
        return usage("--mcs-ack-timeout must be 1 to 86400 seconds: " + v);
    } else if (value_of(a, "mcs-down", v)) {
      if (v != "silent") return usage("--mcs-down takes only 'silent': " + v);
      o.mcs_down = v;
    } else if (value_of(a, "peer", v)) {
      const size_t colon = v.rfind(':');
      if (colon == std::string::npos || !is_loopback_v4(ustring(v.substr(0, colon).c_str())) ||
          !whole_number(v.substr(colon + 1), 1, 65535, o.peer_port))
        return usage("--peer must be 127.x.y.z:PORT: " + v);
      o.peer_ip = v.substr(0, colon);
    } else if (value_of(a, "peer-timeout", v)) {
      if (!whole_number(v, 1, 86400, o.peer_timeout_s)) return usage("--peer-timeout must be 1 to 86400 seconds: " + v);
    } else if (value_of(a, "peer-fault", v)) {
      if (v != "silent") return usage("--peer-fault takes only 'silent': " + v);
      o.peer_silent = true;
    } else if (value_of(a, "workorder", v)) {
      o.workorder_file = v;
    } else if (value_of(a, "target", v)) {
      o.order.targets.push_back(v);
    } else if (value_of(a, "account", v)) {
      o.account = v;
    } else if (value_of(a, "id", v)) {
      o.id = v;
    } else if (value_of(a, "password-file", v)) {
      o.password_file = v;
    } else if (value_of(a, "ticket-file", v)) {
      o.ticket_file = v;
    } else if (value_of(a, "labelnum", v)) {
      o.order.labelnum = v;
    } else if (value_of(a, "brtype", v)) {
      // The plug-in's three backup types (any case): a misspelt one is refused here, before qksql
      // starts, rather than as a failed run.
      if (strcasecmp(v.c_str(), "full") != 0 && strcasecmp(v.c_str(), "differential") != 0 &&
          strcasecmp(v.c_str(), "incremental") != 0)
        return usage("unknown backup type '" + v +
                     "': --brtype takes full, differential or incremental (a log backup)");
      o.order.brtype = v;
    } else if (value_of(a, "validate-as", v)) {
      if (v != "validate" && v != "restore-flag") return usage("--validate-as takes validate or restore-flag: " + v);
      o.order.validate_as_restore_flag = v == "restore-flag";
    } else if (value_of(a, "path", v)) {
      o.order.path = v;
    } else if (a.rfind("--password=", 0) == 0) {
      return usage("a password is taken only from a file (--password-file)");
    } else {
      return usage("unexpected argument '" + a + "'");
    }
  }
  if (const std::string why = said_twice(o, names); !why.empty()) return usage(why);
  if (o.mode == "run" && o.plugin.empty()) return usage("run needs --plugin=PATH (the program qksql)");
  if (o.bindir.empty() && !o.plugin.empty()) o.bindir = fs::path(o.plugin).parent_path().string();
  if (o.sysdir.empty() && !o.bindir.empty()) o.sysdir = (fs::path(o.bindir).parent_path() / "etc").string();
  if (o.certdir.empty()) o.certdir = o.sysdir;
  return 0;
}

// A whole small file with its trailing line end taken off; nullopt when it cannot be read.
std::optional<std::string> secret_file(const std::string& path) {
  std::optional<std::string> text = standin::read_file(path);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return text;
}

// ---- Faults ----

struct fault_plan {
  bool no_listen = false, greeting_silent = false, second_workorder = false, cancel_before_workorder = false;
  bool wrong_key_reply = false;
  int32_t bad_version = -1, redirect_port = -1;
  std::optional<event> kill_at, disconnect_at, garbage_at;
};

bool parse_fault(const std::string& text, fault_plan& f) {
  if (text.empty()) return true;
  std::string v;
  if (text == "no-listen") {
    f.no_listen = true;
  } else if (text == "greeting-silent") {
    f.greeting_silent = true;
  } else if (text == "second-workorder") {
    f.second_workorder = true;
  } else if (text == "cancel-before-workorder") {
    f.cancel_before_workorder = true;
  } else if (text == "wrong-key-reply") {
    f.wrong_key_reply = true;
  } else if (text.rfind("greeting-redirect:", 0) == 0) {
    return whole_number(text.substr(18), 0, 65535, f.redirect_port);
  } else if (text.rfind("garbage-frame-at:", 0) == 0) {
    f.garbage_at = parse_event(text.substr(17));
    return f.garbage_at.has_value();
  } else if (text.rfind("bad-version:", 0) == 0) {
    return whole_number(text.substr(12), 0, 1000, f.bad_version);
  } else if (text.rfind("kill-plugin-at:", 0) == 0) {
    f.kill_at = parse_event(text.substr(15));
    return f.kill_at.has_value();
  } else if (text.rfind("disconnect-at:", 0) == 0) {
    f.disconnect_at = parse_event(text.substr(14));
    return f.disconnect_at.has_value();
  } else {
    return false;
  }
  return true;
}

// ---- What the plug-in sends ----

// The reading of the plug-in's messages shared by both modes: the printed lines and the run's
// clock and findings.
class session_reader {
 public:
  session_reader(journal& j, bool strict) : journal_(j), strict_(strict) {}

  void take(const ctl_messagep& m) {
    journal_.message("in", m);
    switch (m->get_type()) {
      case ctl_mtype::connect_notify: clock.greeted = true; break;
      case ctl_mtype::workorder_status: progress(m); break;
      case ctl_mtype::start_progress_qktar: journal_.say("progress started"); break;
      case ctl_mtype::stop_progress_qktar:
        journal_.say("progress stopped");
        if (!summary) violation("stop_progress_qktar came before the final summary");
        stopped = true;
        break;
      case ctl_mtype::status_wrapup_summary: {
        summary = read_final_summary(m);
        if (!summary) {
          violation("the final summary does not parse");
          break;
        }
        clock.final_summary = true;
        if (const xml_messagep body = m->get_res_status_wrapup_summary()) summary_text = body->write_to_string("", false);
        // A database backed up at another level than asked (a log backup made full) is said first.
        for (const std::string& change : summary->level_changes) journal_.say("warning: " + change);
        journal_.say(final_summary_line(*summary));
        break;
      }
      case ctl_mtype::disconnect_notify: disconnected = true; journal_.say("plug-in disconnected"); break;
      case ctl_mtype::greeting:
        // The plug-in's refusal of the channel, in plain text: it could not read our answer.
        if (m->get_int(ctl_message::attr::errno_attr) != 0) {
          journal_.say("qksql refused the channel: " + m->get_attr(ctl_message::attr::errdesc).to_std());
          break;
        }
        [[fallthrough]];
      default:
        journal_.say("unexpected " + ctl_message::type_image(m->get_type()).to_std());
        if (strict_) violation("unexpected message " + ctl_message::type_image(m->get_type()).to_std());
        break;
    }
  }
  void violation(const std::string& why) {
    journal_.event("protocol: " + why);
    protocol_violation = true;
  }

  run_clock clock;
  std::optional<final_summary> summary;
  ustring summary_text;
  bool stopped = false, disconnected = false, protocol_violation = false;

 private:
  void progress(const ctl_messagep& m) {
    ++clock.progress_reports;
    xml_messagep child;
    bool finished = false;
    if (m->get_res_workorder_status(child, finished) && child) {
      const xml_messagep p = child->tag == "sessionprogress" ? child : child->find_child(ustring("sessionprogress"));
      if (p) clock.mib_processed = p->get_unescaped(ustring("bytes")).toint64() / (1024 * 1024);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_print_ >= std::chrono::seconds(1)) {
      last_print_ = now;
      journal_.say(progress_line(m));
    }
  }
  journal& journal_;
  bool strict_;
  std::chrono::steady_clock::time_point last_print_{};
};

// The browse answer as a table: columns from the header's column children in their order, else
// the first item's attribute names. An answer that says the path could not be listed (an error
// number, or maxelems -1) prints its reason instead: false.
bool print_browse(journal& j, const std::string& path, const ctl_messagep& answer) {
  const std::string shown = path.empty() ? std::string("(root)") : path;
  const int32_t error = answer->get_int(ctl_message::attr::errno_);
  if (error != 0 || answer->get_int(ctl_message::attr::maxelems) < 0) {
    std::string why = answer->get_attr(ctl_message::attr::errdesc).to_std();
    if (why.empty()) why = "the plug-in could not list it";
    j.say("browse " + shown + " failed: " + why);
    return false;
  }
  std::vector<xml_messagep> items;
  xml_messagep header;
  for (const xml_messagep& c : answer->element()->children) {
    if (!c) continue;
    if (c->tag == "header")
      header = c;
    else
      items.push_back(c);
  }
  std::vector<std::pair<ustring, ustring>> columns;  // attribute, heading
  if (header) {
    std::map<int32_t, std::pair<ustring, ustring>> ordered;
    for (const xml_messagep& c : header->get_children(ustring("column")))
      ordered[c->get_unescaped(ustring("order")).toint()] = {c->get_unescaped(ustring("xmltag")),
                                                            c->get_unescaped(ustring("name"))};
    for (auto& [n, col] : ordered) columns.push_back(col);
  }
  if (columns.empty() && !items.empty())
    for (const ustring& k : items.front()->keys()) columns.emplace_back(k, k);
  std::vector<size_t> width;
  for (const auto& col : columns) width.push_back(col.second.to_std().size());
  for (const xml_messagep& item : items)
    for (size_t i = 0; i < columns.size(); ++i)
      width[i] = std::max<size_t>(width[i], item->get_unescaped(columns[i].first).to_std().size());
  const auto row = [&](const std::vector<std::string>& cells) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
      line += cells[i];
      if (i + 1 < cells.size()) line += std::string(width[i] - cells[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    j.say(line);
  };
  j.say("browse " + shown + ": " + std::to_string(items.size()) + " items");
  std::vector<std::string> heading;
  for (const auto& col : columns) heading.push_back(col.second.to_std());
  if (!heading.empty()) row(heading);
  for (const xml_messagep& item : items) {
    std::vector<std::string> cells;
    for (const auto& col : columns) cells.push_back(item->get_unescaped(col.first).to_std());
    row(cells);
  }
  return true;
}

// ---- Signals ----

sigset_t ending_signals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGINT);
  return s;
}

// True when SIGTERM or SIGINT has come within the wait.
bool ending_signal(int wait_ms) {
  const sigset_t s = ending_signals();
  timespec t{wait_ms / 1000, static_cast<long>(wait_ms % 1000) * 1000000L};
  return sigtimedwait(&s, nullptr, &t) > 0;
}

// The next message of the queue when one is there; never waits (a wait of 0 would mean no limit).
bool take_waiting(const ctl_queuep& queue, ctl_messagep& m) {
  ctl_queuep reply;
  return queue && queue->count() > 0 && queue->dequeue(m, reply, 1) == ctl_queue::dequeued_ret && m;
}

bool load_keys(const options& o) {
  const ustring keyfile = ctl_keys::keyfile_path(ustring(o.sysdir.c_str()));
  if (!ctl_keys::load(keyfile)) {
    // The load's own Error line, just written, names the file and the cause.
    fprintf(stderr, "qkagent: no run without the control channel's keys (%s)\n", keyfile.c_str());
    return false;
  }
  // TLS for the call-home (--tls), the redirect fault's listener or the administrator server
  // (unless --mcs-plain): this machine's certificate, peers verified against the chain of the same
  // folder.
  const bool tls = o.tls || o.fault.rfind("greeting-redirect:", 0) == 0 || (!o.mcs.empty() && !o.mcs_plain);
  if (tls && !sslcontext::started() && sslcontext::libinit(true, "high", ustring(o.certdir.c_str())) != 0) {
    fprintf(stderr, "qkagent: TLS cannot start with the certificates of %s\n", o.certdir.c_str());
    return false;
  }
  return true;
}

// The administrator server of --mcs: over TLS, its certificate verified against the chain of the
// certificate folder (the port rule's TLS port, 2000 above the one given), or over plain TCP with
// --mcs-plain, each connection with the agent library's warning.
agent_info mcs_of(const options& o) {
  agent_info mcs(ustring(o.mcs_host.c_str()), o.mcs_port, 0, nullptr);
  mcs.set_use_ssl(!o.mcs_plain);
  return mcs;
}

// ---- run ----

class runner {
 public:
  explicit runner(const options& o, group_router* router = nullptr) : o_(o), router_(router), reader_(journal_, o.strict) {}
  // A run for another replica's agent: the sub-work order it forwarded, and that agent's address,
  // which the run's progress and wrap-up go back to.
  runner(const options& o, group_router* router, const ctl_messagep& order, const ustring& initiator)
      : o_(o), router_(router), given_order_(order), initiator_(initiator), reader_(journal_, o.strict) {}

  int run() {
    if (!parse_fault(o_.fault, faults_)) return usage("unknown fault '" + o_.fault + "'");
    if (!o_.cancel_at.empty() && !(cancel_at_ = parse_event(o_.cancel_at)))
      return usage("unknown event '" + o_.cancel_at + "' for --cancel-at");
    if (!o_.password_file.empty()) {
      const std::optional<std::string> pw = secret_file(o_.password_file);
      if (!pw) return usage("cannot read the password file " + o_.password_file);
      password_ = *pw;
      if (password_.find('\n') != std::string::npos) return usage("the password file holds more than one line");
    }
    if (!o_.ticket_file.empty()) {
      const std::optional<std::string> t = standin::read_file(o_.ticket_file);
      if (!t) return usage("cannot read the ticket file " + o_.ticket_file);
      order_.ticket = *t;
    }
    if (!o_.workorder_file.empty()) {
      const std::optional<std::string> w = standin::read_file(o_.workorder_file);
      if (!w) return usage("cannot read the work order " + o_.workorder_file);
      order_.workorder_file_text = *w;
    }
    wid_ = o_.wid.empty() ? new_agent_wid() : widtype(ustring(o_.wid.c_str()), -1);
    if (given_order_) wid_ = given_order_->get_wid();
    key_ = wid_.image().to_std();
    std::string error;
    if (given_order_) {
      workorder_ = given_order_;
      journal_.say("sub-work order " + key_ + " from " + initiator_.to_std());
    } else if (order_.op != operation::browse && order_.op != operation::cancel) {
      workorder_ = make_workorder(order_, wid_, id_record(ustring(o_.clientid.c_str())), error);
      if (!workorder_) return usage(error);
    }
    if (!load_keys(o_)) return kNotStarted;
    journal_.set("wid", key_);
    const int code = drive();
    journal_.set("exit", std::to_string(code));
    if (!journal_.write(o_.journal_path)) fprintf(stderr, "qkagent: the journal %s could not be written\n", o_.journal_path.c_str());
    return code;
  }

 private:
  // The private folder with qksql's flag file, in the folder for temporary files; false with why
  // it could not be written. Its name marks this agent (process id and creation time), so that a
  // later agent removes it should this one be killed before qksql has read it.
  bool write_flag_file(std::string& why) {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) {
      why = "the folder for temporary files " + temp_folder_named() + " cannot be used (" + ec.message() + ")";
      return false;
    }
    sweep_private_dirs(tmp);
    const uint32_t self = proccntl::current_process_id();
    std::string tmpl =
        (tmp / ("qkagent-p" + std::to_string(self) + "." + std::to_string(proccntl::running_since(self)) + "-XXXXXX"))
            .string();
    if (!mkdtemp(tmpl.data())) {
      why = "no private folder can be made in " + tmp.string() + " (" + std::strerror(errno) + ")";
      return false;
    }
    private_dir_ = tmpl;
    std::string text;
    const auto line = [&](const std::string& name, const std::string& value) {
      if (!value.empty()) text += "--" + name + "=" + value + "\n";
    };
    line("vardir", o_.vardir);
    line("bindir", o_.bindir);
    line("sysdir", o_.sysdir);
    line("clientid", o_.clientid);
    // The account: the plug-in's own settings; the password only in this file, never on argv.
    line("account", o_.account);
    line("id", o_.id);
    line("password", password_);
    if (o_.tls) line("ctlusessl", "true");
    line("afterfinalwrapupdelaysecs", "1");
    line("aftercanceldelaysecs", "1");
    for (const auto& [name, value] : o_.plugin_flags) line(name, value);
    flag_file_ = private_dir_ + "/qksql.flags";
    if (standin::write_file_atomically(flag_file_, text)) return true;
    why = flag_file_ + " cannot be written (" + std::strerror(errno) + ")";
    return false;
  }

  // The folder for temporary files as the environment names it ($TMPDIR, $TMP, $TEMP or $TEMPDIR,
  // the first set), else /tmp.
  static std::string temp_folder_named() {
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
      if (const char* value = getenv(name); value && *value) return value;
    return "/tmp";
  }

  void remove_private_dir() {
    if (private_dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(private_dir_, ec);
    private_dir_.clear();
  }

  // The private folders of agents that have ended without removing them (killed before their
  // qksql called home): their flag files hold an account's password. Only a folder of ours whose
  // agent is proven gone is removed.
  static void sweep_private_dirs(const fs::path& tmp) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp, ec)) {
      const std::string name = e.path().filename().string();
      unsigned long pid = 0;
      unsigned long long since = 0;
      char rest[8] = {};
      if (name.rfind("qkagent-p", 0) != 0 ||
          std::sscanf(name.c_str(), "qkagent-p%lu.%llu-%6s", &pid, &since, rest) != 3)
        continue;
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
      if (proccntl::running_since(static_cast<uint32_t>(pid)) == since) continue;
      std::error_code gone;
      fs::remove_all(e.path(), gone);
    }
  }

  // A free port nobody listens on, for the no-listen fault.
  static int32_t dead_port() {
    tcpsockp probe = tcpsock::createrawserverp(tsocktype::tcp, 0);
    if (!probe || !probe->openserver(ustring()) || probe->listen(1) != 0) return 1;
    const int32_t port = probe->address().port_;
    probe->close();
    return port;
  }

  ctl_statep admit(const greeting_info& g, std::string& refusal) {
    if (session()) {
      refusal = "a second call-home";
      return ctl_statep();
    }
    // The spawn records the child's id just after the start.
    for (int i = 0; i < 200 && child_pid_.load() <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string wrong;
    if (g.key.to_std() != key_) wrong = "key '" + g.key.to_std() + "', expected '" + key_ + "'";
    else if (g.pid.number != 3006) wrong = "plug-in id " + std::to_string(g.pid.number) + ", expected 3006";
    else if (g.processid != child_pid_.load())
      wrong = "process id " + std::to_string(g.processid) + ", expected " + std::to_string(child_pid_.load());
    else if (g.msgver2 != 3) wrong = "message version " + std::to_string(g.msgver2) + ", expected 3";
    else if (g.max_message_size != 0x10000000)
      wrong = "maximum message size " + std::to_string(g.max_message_size) + ", expected 268435456";
    if (!wrong.empty()) {
      bad_greeting_ = true;
      refusal = wrong;
      return ctl_statep();
    }
    const ctl_statep state = agent_listener::make_session_state(g);
    std::lock_guard<std::mutex> hold(session_lock_);
    session_ = state;
    return state;
  }

  ctl_statep session() {
    std::lock_guard<std::mutex> hold(session_lock_);
    return session_;
  }

  void send(const ctl_messagep& m, const ctl_queuep& reply = ctl_queuep()) {
    journal_.message("out", m);
    if (const ctl_statep s = session()) s->enq_send(m, reply);
  }

  // What the plug-in sent: a message for another replica's plug-in goes to that replica's agent
  // (on a thread: the answer may take the agent's whole wait); the results of a run for another
  // replica's agent go back to it as well.
  void take(const ctl_messagep& m) {
    if (m->get_type() == ctl_mtype::remote_forward) {
      journal_.message("in", m);
      if (!router_) {
        journal_.say("remote_forward refused: this agent is in no group");
        m->set_res_remote_forward(peer_unreachable, ctl_messagep());
        send(m);
        return;
      }
      std::lock_guard<std::mutex> hold(forward_lock_);
      forwards_.emplace_back([this, m] {
        router_->forward(m);
        send(m);
      });
      return;
    }
    if (router_ && !initiator_.isempty() &&
        (m->get_type() == ctl_mtype::workorder_status || m->get_type() == ctl_mtype::status_wrapup_summary))
      router_->relay(initiator_, m);
    reader_.take(m);
  }

  void join_forwards() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> hold(forward_lock_);
      threads.swap(forwards_);
    }
    for (std::thread& t : threads) t.join();
  }

  // The fault's kill: SIGKILL, nothing the plug-in can act on.
  void kill_plugin() {
    if (child_ && child_->process_id() > 0 && !child_->has_ended(0)) ::kill(child_->process_id(), SIGKILL);
  }
  // The agent's own end of a run that went wrong: SIGTERM, then SIGKILL after the grace.
  void end_plugin() {
    if (child_ && !child_->has_ended(0)) child_->kill();
  }

  int finish(run_outcome& r) {
    int32_t error = 0;
    r.plugin_status = child_ ? child_->wait(error, 0) : 0;
    journal_.say(run_line(r.plugin_status));
    // A failed run names its reason here too, not only in the plug-in's own output: its first Error.
    if (child_ && r.plugin_status != 0 && r.plugin_status != EXIT_OK_WITH_ERRORS && r.plugin_status != EXIT_CANCELED &&
        r.plugin_status != EXIT_FATALSIGNAL) {
      std::string log;
      for (const char* file : {"/qksql.err", "/qksql.out"})
        if (const std::optional<std::string> text = standin::read_file(o_.workdir + file)) log += *text;
      const std::string reason = first_error_line(log);
      if (!reason.empty()) journal_.say("reason: " + reason);
    }
    join_forwards();
    if (router_) router_->remove_session(wid_.name);
    if (!o_.mcs.empty() && child_ && initiator_.isempty()) {
      agent_info mcs = mcs_of(o_);
      mcs_request_options ro;
      ro.cid = id_record(ustring(o_.clientid.c_str()));
      ro.ack_timeout_s = o_.mcs_ack_timeout_s;
      std::vector<std::string> lines;
      r.report_failed = !report_workorder_end(mcs, ro, wid_, start_, datetime::now(), r.plugin_status,
                                              reader_.summary_text, lines);
      for (const std::string& line : lines) journal_.say(line);
    }
    r.require_report = o_.require_report;
    r.strict = o_.strict;
    r.protocol_violation = reader_.protocol_violation || (o_.strict && reader_.summary && !reader_.stopped &&
                                                          order_.op != operation::browse);
    r.summary = reader_.summary;
    std::string warning;
    const int code = agent_exit_code(r, &warning);
    if (!warning.empty()) journal_.say(warning);
    if (child_) child_->end_group();
    remove_private_dir();
    return code;
  }

  int drive() {
    agent_listener listener([this](const greeting_info& g, std::string& refusal) { return admit(g, refusal); },
                            [this](const std::string& line) { journal_.say(line); });
    int32_t port = 0;
    if (faults_.no_listen) {
      port = dead_port();
    } else {
      if (faults_.greeting_silent) listener.set_fault(agent_listener::greeting_fault::silent);
      if (faults_.bad_version >= 0) listener.set_fault(agent_listener::greeting_fault::bad_version, faults_.bad_version);
      if (faults_.wrong_key_reply) listener.set_fault(agent_listener::greeting_fault::wrong_key);
      if (faults_.redirect_port >= 0) {
        if (!listener.start_redirect(faults_.redirect_port)) {
          fprintf(stderr, "qkagent: cannot listen over TLS on 127.0.0.1:%d\n", faults_.redirect_port);
          return kNotStarted;
        }
        listener.set_fault(agent_listener::greeting_fault::redirect);
      }
      if (!listener.start(o_.ctlport, o_.tls)) {
        fprintf(stderr, "qkagent: cannot listen on 127.0.0.1:%d\n", o_.ctlport);
        return kNotStarted;
      }
      port = listener.port();
    }
    if (std::string why; !write_flag_file(why)) {
      fprintf(stderr, "qkagent: the private flag file could not be written: %s\n", why.c_str());
      remove_private_dir();
      return kNotStarted;
    }

    arglist args;
    args.exename(ustring(o_.plugin.c_str()));
    args.add(ustring("flagfile"), ustring(flag_file_.c_str()));
    args.add(ustring("ctlinterface"), ustring(key_.c_str()));
    args.add_int(ustring("ctlcallport"), port);
    child_ = std::make_unique<qkspawn>(upath(o_.plugin.c_str(), 1), args, upath(),
                                       qkspawn::stdin_fd | qkspawn::stdout_fd | qkspawn::stderr_fd | qkspawn::close_fds);
    qkspawn::vartable vars;
    for (const auto& [name, value] : o_.plugin_env) vars.set(ustring(name.c_str()), ustring(value.c_str()));
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open((o_.workdir + "/qksql.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open((o_.workdir + "/qksql.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int fds[3] = {in, out, err};
    const uint32_t spawned = (in < 0 || out < 0 || err < 0) ? 1u : child_->spawn(&vars, 1, fds);
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    if (spawned != 0) {
      fprintf(stderr, "qkagent: %s could not be started (error %u)\n", o_.plugin.c_str(), spawned);
      child_.reset();
      remove_private_dir();
      return kNotStarted;
    }
    child_pid_ = child_->process_id();
    start_ = datetime::now();
    journal_.event("started qksql " + args.image(true).to_std());

    run_outcome r;
    // The call-home.
    auto callhome_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o_.callhome_timeout_s);
    bool failed_greeting_seen = false;
    while (!reader_.clock.greeted) {
      if (const ctl_statep s = session()) {
        ctl_messagep m;
        ctl_queuep reply;
        if (s->deq_recv(m, reply, 1) == ctl_queue::dequeued_ret && m) take(m);
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      // A greeting the fault answered wrongly (or not at all) can never become a session: the
      // plug-in gets a moment to react to it, then the wait ends as at the deadline.
      if (!failed_greeting_seen && listener.greeting_failed()) {
        failed_greeting_seen = true;
        callhome_deadline = std::min(callhome_deadline, now + kFailedGreetingGrace);
      }
      if (bad_greeting_ || child_->has_ended(0) || now > callhome_deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!reader_.clock.greeted) {
      journal_.say(bad_greeting_ ? "the greeting failed the check" : "qksql did not call home");
      end_plugin();
      r.no_callhome = true;
      listener.stop();
      return finish(r);
    }
    journal_.say("qksql called home as " + key_);
    // qksql has read its flags (it greets only after): the password leaves the disk now, whatever
    // becomes of this agent.
    remove_private_dir();
    // Another replica's agent reaches this run by its work order's wid name.
    if (router_)
      router_->add_session(wid_.name, [this](const ctl_messagep& m) {
        journal_.message("peer", m);
        send(m);
        return true;
      });

    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::seconds(o_.timeout_s);
    bool cancel_sent = false, killed = false, dropped = false, garbage_sent = false;
    ctl_queuep browse_reply;
    const auto cancel = [&] {
      if (cancel_sent) return;
      cancel_sent = true;
      journal_.say("cancel sent");
      send(make_cancel(wid_));
    };

    if (faults_.cancel_before_workorder || order_.op == operation::cancel) {
      cancel();
    } else if (order_.op == operation::browse) {
      browse_reply = ctl_queuep(new ctl_queue(ustring("qkagent browse")));
      send(make_browse_request(order_.path, order_.browse_msgver), browse_reply);
      reader_.clock.workorder_sent = true;
    } else {
      send(workorder_);
      reader_.clock.workorder_sent = true;
      journal_.say("work order " + key_ + " sent");
      if (faults_.second_workorder) {
        std::string error;
        send(make_workorder(order_, wid_, id_record(ustring(o_.clientid.c_str())), error));
        journal_.say("second work order sent");
      }
    }

    // The plug-in's browse wait (browsetimeout), bounded by --timeout as well.
    const auto browse_deadline = started + std::chrono::seconds(180);
    bool shut_down = false;
    std::optional<std::chrono::steady_clock::time_point> summary_at;
    while (!child_->has_ended(0)) {
      const ctl_statep s = session();
      ctl_messagep m;
      // The run's last words are in (the final summary, and stop_progress_qktar after it unless a
      // cancelled run's channel sends nothing more): the agent has no more use for the connection,
      // and shutting it down spares the plug-in its wait after the final summary.
      if (reader_.summary && !summary_at) summary_at = std::chrono::steady_clock::now();
      if (!shut_down && summary_at &&
          (reader_.stopped || std::chrono::steady_clock::now() - *summary_at > kStopAfterSummaryGrace)) {
        shut_down = true;
        send(ctl_messagep(new ctl_message(ctl_mtype::shutdown_connection)));
      }
      if (s && take_waiting(s->recv_queue(), m)) {
        take(m);
      } else if (browse_reply) {
        ctl_messagep answer;
        if (take_waiting(browse_reply, answer)) {
          journal_.message("in", answer);
          r.browse_failed = !print_browse(journal_, order_.path, answer);
          r.browse_answered_then_cancelled = true;
          browse_reply.clear();
          cancel();
        } else if (std::chrono::steady_clock::now() > browse_deadline) {
          journal_.say("no browse answer");
          browse_reply.clear();
          cancel();
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      reader_.clock.seconds_since_workorder =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
      if (cancel_at_ && event_reached(*cancel_at_, reader_.clock)) cancel();
      if (faults_.kill_at && !killed && event_reached(*faults_.kill_at, reader_.clock)) {
        killed = true;
        journal_.say("fault: qksql killed");
        kill_plugin();
      }
      if (faults_.garbage_at && !garbage_sent && event_reached(*faults_.garbage_at, reader_.clock)) {
        garbage_sent = true;
        journal_.say(listener.send_raw(frame_of("garbage from the agent", 3)) ? "fault: garbage frame sent"
                                                                               : "fault: no connection for the garbage frame");
      }
      if (faults_.disconnect_at && !dropped && event_reached(*faults_.disconnect_at, reader_.clock)) {
        dropped = true;
        journal_.say("fault: connection dropped");
        listener.drop_connections();
      }
      if (ending_signal(0)) {
        // The user's interrupt cancels the run: the plug-in ends it with the cancel's code and
        // says so in its final summary. A second one ends the plug-in.
        if (!cancel_sent) {
          journal_.say("interrupted: cancelling the run");
          cancel();
        } else {
          journal_.say("interrupted again: qksql killed");
          r.interrupted = true;
          end_plugin();
          break;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) {
        journal_.say("time-out: qksql killed");
        r.timed_out = true;
        end_plugin();
        break;
      }
    }
    // What the connection still carries after the end.
    if (const ctl_statep s = session()) {
      ctl_messagep m;
      ctl_queuep reply;
      while (!reader_.disconnected && s->deq_recv(m, reply, 1) == ctl_queue::dequeued_ret && m) take(m);
      while (take_waiting(s->recv_queue(), m)) take(m);
    }
    listener.stop();
    if (r.browse_answered_then_cancelled && !reader_.summary) reader_.stopped = true;
    return finish(r);
  }

  const options& o_;
  workorder_options order_ = o_.order;
  group_router* router_ = nullptr;
  ctl_messagep given_order_;
  ustring initiator_;
  std::mutex forward_lock_;
  std::vector<std::thread> forwards_;
  fault_plan faults_;
  std::optional<event> cancel_at_;
  journal journal_;
  session_reader reader_;
  widtype wid_;
  std::string key_, private_dir_, flag_file_, password_;
  ctl_messagep workorder_;
  std::unique_ptr<qkspawn> child_;
  datetime start_;
  std::atomic<int32_t> child_pid_{0};
  std::atomic<bool> bad_greeting_{false};
  std::mutex session_lock_;
  ctl_statep session_;
};

// ---- serve ----

class server {
 public:
  explicit server(const options& o) : o_(o) {}

  int serve() {
    if (!load_keys(o_)) return 8;
    std::unique_ptr<group_router> router;
    if (!o_.peer_ip.empty()) {
      router = std::make_unique<group_router>(
          ustring(o_.peer_ip.c_str()), o_.peer_port,
          [this, &router](const ctl_messagep& order, const ustring& initiator) {
            return start_for_peer(*router, order, initiator);
          },
          [this](const std::string& line) { journal_.say(line); });
      router->set_answer_timeout(o_.peer_timeout_s);
      if (!router->start(o_.peer_silent)) {
        fprintf(stderr, "qkagent: cannot listen on %s:%d\n", o_.peer_ip.c_str(), o_.peer_port);
        return 8;
      }
      journal_.say("qkagent peer of the group on " + o_.peer_ip + ":" + std::to_string(o_.peer_port));
    }
    agent_listener listener(
        [this](const greeting_info& g, std::string& refusal) {
          if (g.pid.number != 3006) {
            refusal = "not the SQL plug-in";
            return ctl_statep();
          }
          const ctl_statep state = agent_listener::make_session_state(g);
          std::lock_guard<std::mutex> hold(lock_);
          ++active_;
          sessions_.emplace_back([this, state, key = g.key.to_std()] { session(state, key); });
          return state;
        },
        [this](const std::string& line) { journal_.say(line); });
    if (!listener.start(o_.ctlport)) {
      fprintf(stderr, "qkagent: cannot listen on 127.0.0.1:%d\n", o_.ctlport);
      return 8;
    }
    journal_.say("qkagent serving on 127.0.0.1:" + std::to_string(listener.port()));
    auto idle_since = std::chrono::steady_clock::now();
    while (!ending_signal(200)) {
      if (active_.load() > 0) {
        idle_since = std::chrono::steady_clock::now();
        continue;
      }
      if (o_.exit_after_idle_s > 0 &&
          std::chrono::steady_clock::now() - idle_since > std::chrono::seconds(o_.exit_after_idle_s))
        break;
    }
    stopping_ = true;
    listener.stop();
    if (router) router->stop();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> hold(lock_);
      threads.swap(sessions_);
    }
    for (std::thread& t : threads) t.join();
    journal_.write(o_.journal_path);
    return 0;
  }

 private:
  // A plug-in for another replica's sub-work order, run as the run mode runs one, on a thread of
  // its own: 0 once it is on its way, 5 when the plug-in cannot be started.
  int32_t start_for_peer(group_router& router, const ctl_messagep& order, const ustring& initiator) {
    if (o_.plugin.empty() || ::access(o_.plugin.c_str(), X_OK) != 0) {
      journal_.say("cannot start a plug-in for the sub-work order of " + initiator.to_std());
      return peer_spawn_failed;
    }
    const ctl_messagep own = group_router::with_vardir(order, o_.vardir);
    if (!o_.vardir.empty()) journal_.say("sub-work order's vardir replaced by " + o_.vardir);
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_.load()) return peer_spawn_failed;
    ++active_;
    sessions_.emplace_back([this, &router, own, initiator] {
      runner(o_, &router, own, initiator).run();
      --active_;
    });
    return peer_delivered;
  }

  // One command-line session: its ad-hoc request answered, its reports printed, until it leaves.
  void session(const ctl_statep& state, const std::string& key) {
    session_reader reader(journal_, o_.strict);
    journal_.say("session " + key);
    while (!stopping_.load() && !reader.disconnected) {
      ctl_messagep m;
      ctl_queuep reply;
      if (state->deq_recv(m, reply, 1) != ctl_queue::dequeued_ret || !m) continue;
      if (m->get_type() != ctl_mtype::adhoc_request) {
        reader.take(m);
        continue;
      }
      journal_.message("in", m);
      if (o_.mcs_down == "silent") {
        journal_.say("adhoc request wid=" + m->get_wid().image().to_std() + " -> no answer");
        continue;
      }
      adhoc_forward f;
      if (o_.mcs.empty()) {
        f = refuse_adhoc_request(m, CR_NO_CONNECTION, "administrator server unreachable");
      } else {
        agent_info mcs = mcs_of(o_);
        mcs_request_options ro;
        ro.cid = id_record(ustring(o_.clientid.c_str()));
        ro.ack_timeout_s = o_.mcs_ack_timeout_s;
        f = forward_adhoc_request(m, mcs, ro);
      }
      journal_.say(f.line);
      journal_.message("out", f.reply);
      state->enq_send(f.reply, ctl_queuep());
    }
    journal_.say("session " + key + " ended");
    --active_;
  }

  const options& o_;
  journal journal_;
  std::mutex lock_;
  std::vector<std::thread> sessions_;
  std::atomic<int> active_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace

int main(int argc, char** argv) {
  if (standin::answered_help_or_version(argc, argv, kUsageText, "qkagent", "the client agent stand-in")) return 0;
  options o;
  if (const int bad = parse(std::vector<std::string>(argv + 1, argv + argc), o)) return bad;
  debug::create("qkagent");
  debug::set_tracing(!o.log.empty());
  if (!o.log.empty()) {
    FILE* trace = fopen(o.log.c_str(), "a");
    if (!trace) return usage("cannot open the log " + o.log);
    debug::redirect(trace);
  }
  // The ending signals are taken by sigtimedwait only (every thread inherits the mask).
  const sigset_t ending = ending_signals();
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (o.mode == "serve") return server(o).serve();
  if (o.peer_ip.empty()) return runner(o).run();
  // The primary replica's agent: the others' forwards reach its run.
  group_router router(
      ustring(o.peer_ip.c_str()), o.peer_port, [](const ctl_messagep&, const ustring&) { return peer_no_session; },
      [](const std::string& line) { fprintf(stderr, "qkagent: %s\n", line.c_str()); });
  router.set_answer_timeout(o.peer_timeout_s);
  if (!router.start(o.peer_silent)) {
    fprintf(stderr, "qkagent: cannot listen on %s:%d\n", o.peer_ip.c_str(), o.peer_port);
    return kNotStarted;
  }
  return runner(o, &router).run();
}
