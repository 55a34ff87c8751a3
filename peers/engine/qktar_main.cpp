// qktar: the engine stand-in. A plain run (no --ctlinterface) answers one query against the local
// store (QKTAR_STORE) on standard output; a managed run calls back over the control channel and
// does what its sub-work order asks (qktar_ctl). Every run is checked against the command-line
// table first, leaves a journal in the store and exits with the low byte of its run status.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "ctl/ctl_keys.h"
#include "platform/sysio.h"
#include "peers/common/fault_plan.h"
#include "peers/common/program_text.h"
#include "peers/common/standin_common.h"
#include "peers/engine/qktar_args_table.h"
#include "peers/engine/qktar_ctl.h"
#include "peers/engine/qktar_flagfile.h"
#include "peers/engine/qktar_plain.h"
#include "peers/engine/store/local_store.h"
#include "xml/xml_message.h"

namespace {

// The exit codes in this text are the low bytes of run statuses, which is what main returns, so a
// change to a status has to be carried over here by hand.
constexpr const char* kUsageText = R"(usage: qktar ARGUMENTS...
       qktar --help | --version

The engine stand-in: the plug-in qksql runs it for every stream and every question about a stored
backup; a user has no need to. A run is one of two kinds:
  plain (no --ctlinterface): answers one question about the store on its standard output, the
      SQL metadata of a backup (--labelnum=N ... sqlmeta), the backups of a target in a window
      (--history ... TARGET), the backups of a label (--label=L --backups) or the files of a
      backup (--list);
  managed (--ctlinterface=KEY --ctlcallport=P ...): calls the plug-in back over the control
      channel and does what its sub-work order asks: a backup or restore stream (on its standard
      input or output), the merge of a work order's partial backups into a view, a validation, a
      restore to files, or the browse loop.
Every run's arguments are checked against the command lines the plug-in builds: one out of place
ends the run with exit 2. The account's password and session tickets come only in the private
flag file (--flagfile=FILE, mode 0600, removed once read), never on the command line.

The store is the folder $QKTAR_STORE names (qkstore init makes it); every run leaves a journal
there. The control channel's keys are in the key file $QK_KEYFILE names, else qkkeys.conf in the
etc folder (--sysdir, else beside the bin folder). $QKTAR_FAULTS names a fault plan (tests);
waits follow $QK_TIME_SCALE.

Exit codes (a run status's low byte): 0 success; 1 a login the account refuses; 2 an argument out
of place; 4 a flag file that is not private; 8 no store, or no call-back; 12 a target list or view
that does not resolve; 13 cancelled, or the control connection lost; 15 a session ticket refused;
24 a stream that does not read back whole; 27 no such backup; 28 the disk full.
)";

// An unset variable and one set to nothing both come back as an empty string, so callers need to
// test only for empty.
std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// Filled step by step as the run proceeds, so a run that stops early still journals what was known
// by then. The kind stays "refused" only when the flag file fails or no plain run can be named; a
// run whose kind is known but whose arguments fail the table is journalled under that kind.
struct run_record {
  std::string kind = "refused";
  std::vector<parsed_arg> argv;
  // Kept apart from argv because the journal writes only the names of these, never their values.
  std::vector<parsed_arg> file_args;
  std::string flagfile;
  std::vector<std::string> notes;
  std::string fault;
  plain_answer answer;
  managed_record managed;
};

// A secret flag keeps its name and loses its value, giving --NAME=****. A bare word has no name to
// judge by and is written as it stands.
std::string masked(const parsed_arg& a) {
  return !a.bare_word() && is_secret_name(a.name) ? "--" + a.name + "=****" : a.text;
}

// Must run last: it records the final status and the digest of the answer, so main settles both
// before calling it.
void journal(local_store& store, const run_record& r) {
  xml_messagep j(new xml_message("journal"));
  j->set("kind", r.kind);
  j->set("run_id", env("QKTAR_RUNID"));
  j->set("pid", std::to_string(getpid()));
  j->set("time", std::to_string(time(nullptr)));
  j->set("exit", std::to_string(standin::exit_byte(r.answer.run_status)));
  j->set("status", exit_code_name(r.answer.run_status));
  // Each part of the entry is a child element, in this order.
  auto part = [&j](const char* tag) {
    // The child is attached while still empty and the caller fills it through the returned
    // pointer, so the order of the part() calls alone fixes the order of the elements.
    xml_messagep child(new xml_message(tag));
    j->add_child(child);
    return child;
  };
  xml_messagep argv = part("argv");
  for (const parsed_arg& a : r.argv) {
    xml_messagep e(new xml_message("arg"));
    e->set("value", masked(a));
    argv->add_child(e);
  }
  if (!r.flagfile.empty()) {
    // The names only: the values are secrets.
    xml_messagep f = part("flagfile");
    f->set("path", r.flagfile);
    std::string names;
    // A bare word in the flag file is shown as "?", since its text may itself be a secret. A flag
    // named x followed by a bare word gives "x,?".
    for (const parsed_arg& a : r.file_args) names += (names.empty() ? "" : ",") + (a.bare_word() ? "?" : a.name);
    f->set("names", names);
  }
  // Presence is tested with getenv rather than env(), so a variable set to nothing is still
  // recorded while an unset one is left out.
  xml_messagep e = part("env");
  for (const char* name : {"QKTAR_STORE", "QKTAR_FAULTS", "QKTAR_STRICT", "QKTAR_PROGRESS_MS", "QKTAR_RUNID",
                           "QKTAR_NOW", "QKTAR_ALLOW_FLAGS", "QK_TIME_SCALE"})
    if (getenv(name)) e->set(name, env(name));
  for (const std::string& n : r.notes) part("note")->set("text", n);
  // At most one of the two is set: run() hands a managed run over before it loads a fault plan for
  // plain runs.
  const std::string& fault = r.fault.empty() ? r.managed.fault : r.fault;
  if (!fault.empty()) part("fault")->set("action", fault);
  for (const std::string& n : r.managed.notes) part("note")->set("text", n);
  if (!r.managed.workorder.empty()) part("workorder")->set_text(ustring(r.managed.workorder));
  for (const std::string& m : r.managed.sent) part("sent")->set_text(ustring(m));
  for (const std::string& m : r.managed.received) part("received")->set("type", m);
  if (!r.managed.stream_sha256.empty()) {
    xml_messagep s = part("stream");
    s->set("bytes", std::to_string(r.managed.stream_bytes));
    s->set("sha256", r.managed.stream_sha256);
  }
  xml_messagep out = part("stdout");
  // Only the size and digest of the answer are kept, while the error text below is stored in full.
  out->set("bytes", std::to_string(r.answer.out.size()));
  out->set("sha256", standin::sha256_hex(r.answer.out));
  if (!r.answer.err.empty()) part("stderr")->set("text", r.answer.err);
  store.write_journal(r.kind, j->write_to_string().to_std());
}

// The target a fault rule's glob is matched against.
std::string fault_target(run_kind kind, const std::vector<parsed_arg>& args) {
  // A backup query is matched by its first bare word. The other kinds, and a query without one,
  // use the label number, then the label, then an empty string.
  if (kind == run_kind::P2)
    for (const parsed_arg& a : args)
      if (a.bare_word()) return a.value;
  return arg_value(args, "labelnum").value_or(arg_value(args, "label").value_or(""));
}

// What a fault does to a plain run; false when the action is not one for plain runs.
bool apply_plain_fault(const std::string& action, plain_answer& answer) {
  // The number becomes the low byte of a failing status: "exit:12" gives 0x2000000C, which leaves
  // the process as exit 12. "exit:0" is a success with no output and no error line.
  if (action.rfind("exit:", 0) == 0) {
    int b = std::atoi(action.c_str() + 5);
    answer = {b == 0 ? 0 : static_cast<int32_t>(0x20000000 | b), "", b ? "qktar-standin: fault " + action + "\n" : ""};
    return true;
  }
  if (action == "no-output") {
    answer = {0, "", ""};
    return true;
  }
  // The document breaks off inside an attribute while the status says success, so a caller can
  // notice the damage only by parsing the output.
  if (action == "bad-xml") {
    answer = {0, "<history count=\"1\"><backup labelnum=\"", ""};
    return true;
  }
  if (action == "reject-ticket") {
    answer = {EXIT_INVALIDTICKET, "", "qktar-standin: session ticket rejected (fault)\n"};
    return true;
  }
  // The answer is untouched here, which lets run() note the action and go on to the real query.
  return false;
}

// Called once per plain run, so ticket validity and backup expiry are judged at the same moment.
// An injected time that parses to 0 is treated like one that does not parse.
int64_t now_seconds(run_record& r) {
  std::string injected = env("QKTAR_NOW");
  if (injected.empty()) return time(nullptr);
  if (auto t = standin::parse_local_time(injected); t && *t != 0) return *t;
  r.notes.push_back("QKTAR_NOW '" + injected + "' is not a local time; the system clock is used");
  return time(nullptr);
}

// The etc folder of the installation: --sysdir, else beside the program's bin folder.
std::string etc_folder(const char* program, const std::vector<parsed_arg>& args) {
  // Started as /x/bin/qktar this gives /x/bin/../etc. A program name without a slash gives
  // ./../etc, which depends on the working directory.
  if (auto sysdir = arg_value(args, "sysdir")) return *sysdir;
  std::string self = program;
  size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/../etc";
}

int32_t run_managed_kind(const char* program, run_record& r, bool strict);

// Set at the start of run() and read by run_managed_kind. It points at main's local store, so it
// is valid only while main is running.
local_store* g_store = nullptr;

// The gates come in a fixed order: flag file, argument table, store, then the work itself. Each
// refusal puts its message in r.answer and returns the same status, so an argument out of place is
// reported even when there is no store.
int32_t run(int argc, char** argv, local_store& store, run_record& r) {
  g_store = &store;
  for (int i = 1; i < argc; ++i) r.argv.push_back(split_arg(argv[i]));
  // Strict is the default: only the exact value "0" turns it off.
  const bool strict = env("QKTAR_STRICT") != "0";
  // Decided from the command line alone, since the flag file has not been read yet.
  const bool managed = has_arg(r.argv, "ctlinterface");

  if (auto path = arg_value(r.argv, "flagfile")) {
    r.flagfile = *path;
    flagfile_contents f = read_flagfile(*path);
    if (f.run_status != 0) {
      r.answer = {f.run_status, "", f.message + "\n"};
      return f.run_status;
    }
    r.file_args = std::move(f.args);
    // A one-shot hand-over: once read, the secret leaves the disk, whatever becomes of the
    // spawner (killed, it could never remove the file itself).
    ::unlink(path->c_str());
  }

  // Stays empty for a managed run. It is dereferenced further down only after the managed branch
  // has returned and an unnamed run has been refused.
  std::optional<run_kind> kind;
  args_verdict verdict;
  if (managed) {
    r.kind = "managed";
    verdict = check_managed_family(r.argv, r.file_args, strict);
  } else {
    kind = plain_run_of(r.argv);
    if (!kind) {
      verdict = {EXIT_BAD_FLAGS, "qktar-standin: no run named (sqlmeta, --history, --backups or --list)", {}};
    } else {
      r.kind = run_kind_name(*kind);
      verdict = check_args(*kind, r.argv, r.file_args, strict);
    }
  }
  // Added before the verdict is tested, so the journal of a refused run carries them too.
  r.notes.insert(r.notes.end(), verdict.notes.begin(), verdict.notes.end());
  if (!verdict.ok()) {
    r.answer = {verdict.run_status, "", verdict.message + "\n"};
    return verdict.run_status;
  }

  try {
    store.require();
  } catch (const store_error& e) {
    r.answer = {e.run_status, "", std::string("qktar-standin: ") + e.what() + "\n"};
    return e.run_status;
  }

  if (managed) return run_managed_kind(argv[0], r, strict);

  // Needed because the password and session ticket may come from the flag file, while the query
  // flags are on the command line.
  std::vector<parsed_arg> all = r.argv;
  all.insert(all.end(), r.file_args.begin(), r.file_args.end());
  if (std::string plan_path = env("QKTAR_FAULTS"); !plan_path.empty()) {
    std::string error;
    standin::fault_plan plan = standin::fault_plan::load(plan_path, error);
    // A plan that does not load ends the run, so a test cannot pass by running without its faults.
    if (!error.empty()) {
      r.answer = {EXIT_MISC, "", "qktar-standin: " + error + "\n"};
      return EXIT_MISC;
    }
    r.fault = plan.fire(run_kind_name(*kind), fault_target(*kind, all));
    // A fault that applies replaces the whole answer and run_plain is never called, so the account
    // is not checked either.
    if (!r.fault.empty() && apply_plain_fault(r.fault, r.answer)) return r.answer.run_status;
    if (!r.fault.empty()) r.notes.push_back("fault " + r.fault + " does not apply to a plain run");
  }

  int64_t now = now_seconds(r);
  try {
    r.answer = run_plain(store, *kind, all, now);
  } catch (const store_error& e) {
    r.answer = {e.run_status, "", std::string("qktar-standin: ") + e.what() + "\n"};
  }
  return r.answer.run_status;
}

// The arguments are copied into the setup, not moved, because the journal still needs them in the
// record afterwards.
int32_t run_managed_kind(const char* program, run_record& r, bool strict) {
  managed_setup setup;
  setup.argv = r.argv;
  setup.file_args = r.file_args;
  setup.strict = strict;
  setup.fault_plan = env("QKTAR_FAULTS");
  // Only a positive number replaces the setup's own default; unset, zero, negative or non-numeric
  // text leaves it alone.
  if (std::string ms = env("QKTAR_PROGRESS_MS"); !ms.empty() && std::atol(ms.c_str()) > 0)
    setup.progress_ms = static_cast<uint32_t>(std::atol(ms.c_str()));
  // Unset or non-numeric text reads as 0, and a negative number is raised to 0.
  setup.connect_retries = std::max(0, std::atoi(env("QKTAR_CONNECT_RETRIES").c_str()));
  setup.allow_flags = env("QKTAR_ALLOW_FLAGS");
  const std::string etc = etc_folder(program, r.argv);
  setup.keyfile = ctl_keys::keyfile_path(ustring(etc)).to_std();
  setup.certdir = etc;
  int32_t status;
  {
    // The inner scope destroys the managed run before its record is read below, so anything its
    // destructor does has finished by then.
    managed_run managed(std::move(setup), *g_store, r.managed);
    status = managed.run();
  }
  r.kind = r.managed.kind.empty() ? "managed" : r.managed.kind;
  // Only the error text goes into the answer. Its output stays empty, so main adds nothing to a
  // standard output that may have carried a backup stream.
  if (!r.managed.error.empty()) r.answer.err = r.managed.error + "\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before a store is opened, so asking for help or the version leaves no journal.
  if (standin::answered_help_or_version(argc, argv, kUsageText, "qktar", "the engine stand-in")) return 0;
  local_store store(env("QKTAR_STORE"));
  run_record r;
  int32_t status = run(argc, argv, store, r);
  r.answer.run_status = status;
  // Nothing but the answer goes to standard output.
  bool written = sysio::write_all(1, r.answer.out.data(), r.answer.out.size());
  sysio::write_all(2, r.answer.err.data(), r.answer.err.size());
  // A success whose answer could not be written in full becomes a failure; a run that had already
  // failed keeps its first status.
  if (!written && status == 0) r.answer.run_status = status = EXIT_DUMPSTREAM;
  try {
    // Checked again because run() may have returned before its own check. A run refused for its
    // arguments is still journalled when the store is there.
    store.require();
    journal(store, r);
  } catch (const store_error&) {
    // No store, no journal: the error line says why.
  }
  return standin::exit_byte(status);
}
