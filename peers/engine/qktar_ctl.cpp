/*
 * Carries one managed run from start to exit: it calls back to a port on the local host, waits for
 * a sub-work order, derives the run kind from it, checks it, lets the kind's handler work and
 * reports the outcome. converse() drives these steps in order, while the supervisor's thread feeds
 * incoming messages in through the deliver functions and a progress thread sends interim statuses.
 * lock_ guards the shared record, the order slot and the handler pointer, and changed_ wakes the
 * waiters. lock_ is not recursive, so functions that take it, such as fail(), note() and send(),
 * must be called without it.
 */
#include "peers/engine/qktar_ctl.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "base/exitcodes.h"
#include "ctl/ctl_callhome.h"
#include "ctl/ctl_common.h"
#include "ctl/ctl_connection.h"
#include "ctl/ctl_keys.h"
#include "ctl/ctl_message_header.h"
#include "ctl/ctl_progress.h"
#include "ctl/ctl_sup.h"
#include "ctl/ctl_table.h"
#include "net/securesessionticket.h"
#include "net/sslcontext.h"
#include "peers/common/fault_plan.h"
#include "peers/common/standin_common.h"
#include "peers/engine/qktar_plain.h"

// A and G share one handler class, which is told the kind. A null result makes decide_kind()
// refuse the order.
std::unique_ptr<kind_handler> handler_for(run_kind kind) {
  switch (kind) {
    case run_kind::A:
    case run_kind::G:
      return make_backup_stream_handler(kind);
    case run_kind::B:
      return make_restore_stream_handler();
    case run_kind::C:
      return make_cumulative_begin_handler();
    case run_kind::D:
      return make_merge_handler();
    case run_kind::E:
      return make_validate_handler();
    case run_kind::F:
      return make_files_handler();
    case run_kind::H:
      return make_browse_handler();
    default:
      return nullptr;
  }
}

namespace {

using mtype = ctl_message::type;

// Five minutes for the order and ten seconds for the echo, both before scaled_ms() is applied.
constexpr uint32_t ORDER_WAIT_MS = 300000;
constexpr uint32_t ECHO_WAIT_MS = 10000;

std::string image_of(const ctl_messagep& m) {
  ustring text;
  m->log_image(text, "");
  return text.to_std();
}

uint32_t scaled_ms(uint32_t ms) { return ctl_scaled_ms(ms); }

// The supervisor of the engine's side: takes what the plug-in's manager sends and hands it to the
// run. Its state is the one the call-home connection serves.
class engine_sup final : public ctl_sup {
 public:
  engine_sup(client_config_flags* options, ctl_table* table, ctl_statep state, managed_run& run)
      : ctl_sup(options, table, std::move(state)), run_(run) {
    set_dequeue_timeout(1);
  }
  // The thread runs body(), a virtual function of this class, so it has to end before this part of
  // the object is destroyed. A join left to the base destructor would come too late.
  ~engine_sup() override { join(); }
  void body() override { dequeue_loop(); }

 protected:
  // Every type is the run's business: the work order, cancel, the echo of the shutdown, and what
  // the kind or the journal takes (anything before the work order is taken as the work order).
  bool process_message(ctl_messagep m, ctl_queuep r) override {
    switch (m->get_type()) {
      case mtype::snapup:
      case mtype::restore:
      // All four order types fill the same slot; decide_kind() tells them apart later.
      case mtype::validate:
      case mtype::perform_command_loop:
        run_.deliver_order(m);
        break;
      case mtype::cancel:
        run_.deliver_cancel(m);
        break;
      case mtype::shutdown_connection:
        run_.deliver_echo();
        break;
      default:
        run_.deliver_other(m, r);
        break;
    }
    return true;
  }
  bool dequeue_loop_timeout() override { return true; }

 private:
  // Not owned. The run destroys its channel, and with it stops this supervisor, before its own
  // members go.
  managed_run& run_;
};

// "3006-AGT-...#3": the plug-in id's number and the work-order id.
bool split_key(const std::string& key, pidtype& pid, widtype& wid) {
  // For "3006-AGT-7#3" the first dash is at 4, so the number is 3006 and "AGT-7#3" is parsed as
  // the work-order id. Later dashes belong to the id.
  size_t dash = key.find('-');
  if (dash == std::string::npos || dash == 0) return false;
  std::string number = key.substr(0, dash);
  // Nine digits at most keep the number within an int, so atoi cannot overflow.
  if (number.find_first_not_of("0123456789") != std::string::npos || number.size() > 9) return false;
  pid = pidtype(ustring("SQL"), std::atoi(number.c_str()));
  wid = widtype::parse(ustring(key.substr(dash + 1)));
  return true;
}

// The comparison is exact: "TRUE" or "Yes" counts as false.
bool is_true(const std::string& v) { return v == "true" || v == "1" || v == "yes"; }

}  // namespace

// The control table, supervisor, state and call-home client of one run.
class managed_run::channel {
 public:
  ~channel() {
    // The call-home client goes first, so the connection's source is gone before the supervisor is
    // told to end.
    callhome.reset();
    if (sup) sup->terminate();
  }
  // A connection that has not been made yet counts as not alive, just like a closed one.
  bool alive() const {
    if (!callhome) return false;
    ctl_connectionp c = callhome->connection();
    if (!c) return false;
    tcpsockp s = c->socket();
    return s && !s->isclosed();
  }

  // The supervisor and the call-home client hold plain pointers into options and table. Members
  // are destroyed in reverse order, so these two are declared first to go last.
  client_config_flags options;
  ctl_table table;
  ctl_statep state;
  ctl_supp sup;
  std::unique_ptr<ctl_callhome> callhome;
};

managed_run::managed_run(managed_setup setup, local_store& store, managed_record& record)
    : setup_(std::move(setup)), store_(store), record_(record), start_(datetime::now()) {
  all_args_ = setup_.argv;
  all_args_.insert(all_args_.end(), setup_.file_args.begin(), setup_.file_args.end());
  // The work-order key is looked up in argv alone, not in the flag file's arguments.
  key_ = arg_value(setup_.argv, "ctlinterface").value_or("");
}

managed_run::~managed_run() {
  // The order matters: the progress thread sends through the channel, and the channel's supervisor
  // calls back into this object and may log, so each is stopped before what it uses is taken away.
  stop_progress();
  channel_.reset();
  if (log_fd_ >= 0) close(log_fd_);
}

// ---- the handlers' view ----

std::string managed_run::engine_flag(const std::string& name) const {
  // Before decide_kind() has read the work order there are no flags, and the answer is empty.
  // Flags that carry a pidnum are passed over, and of several with the same name the last one
  // wins.
  if (!flags_) return {};
  xml_messagep section = flags_->get_section(workorder::section_type::agent_directives);
  std::string value;
  if (!section) return value;
  for (const xml_messagep& f : section->children)
    if (f && !f->exists("pidnum") && f->get_unescaped("name").to_std() == name)
      value = f->get_unescaped("value").to_std();
  return value;
}

std::string managed_run::any_flag(const std::string& name) const {
  return flags_ ? flags_->findflag(ustring(name), 0, 0).to_std() : std::string();
}

uint64_t managed_run::fault_number() const {
  // For the fault "exit:5" the colon is at 4 and the result is 5. Without a colon, or without
  // digits after it, the result is 0.
  size_t colon = record_.fault.find(':');
  return colon == std::string::npos ? 0 : std::strtoull(record_.fault.c_str() + colon + 1, nullptr, 10);
}

bool managed_run::connection_alive() const { return !connection_lost_.load() && channel_ && channel_->alive(); }

// Takes no lock, so it may be called with lock_ held, as wait_for_stop() does. It must not be
// called before the call-back has connected: the missing connection would be latched as lost,
// which is why wait_for_order() looks at the socket itself.
bool managed_run::stop_requested() const {
  if (cancelled_.load()) return true;
  if (!connection_alive()) {
    // Lost once, lost for good: a reconnect is not this run's.
    connection_lost_.store(true);
    return true;
  }
  return false;
}

bool managed_run::wait_for_stop(uint32_t ms) {
  // Returns true as soon as a stop is seen and false once the time is up. With an unscaled 120 ms
  // the slices are about 50, 50 and 20 ms, so a lost connection is noticed within roughly one
  // slice.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_ms(ms));
  std::unique_lock<std::mutex> hold(lock_);
  // In slices: a lost connection signals nothing.
  while (!stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    changed_.wait_for(hold, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
  return true;
}

void managed_run::progress(uint64_t bytes, uint64_t files, const std::string& filename) {
  // The counters are atomics and the name has a lock of its own, so a worker reporting often does
  // not compete for lock_. A status may therefore pair new counts with the previous file name.
  bytes_.store(bytes);
  files_.store(files);
  std::lock_guard<std::mutex> hold(filename_lock_);
  if (filename_ != filename) filename_ = filename;
}

void managed_run::record_stream(uint64_t bytes, const std::string& sha256) {
  std::lock_guard<std::mutex> hold(lock_);
  record_.stream_bytes = bytes;
  record_.stream_sha256 = sha256;
}

int32_t managed_run::fail(int32_t status, const std::string& line) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The first error stays in the record and goes into the statuses; later ones reach only the
    // log. Returning the status lets callers write the refusal and the return in one statement.
    if (record_.error.empty()) record_.error = "qktar-standin: " + line;
  }
  log("error: " + line);
  return status;
}

int32_t managed_run::refuse(int32_t status, const std::string& line) {
  // Marks the failure as the engine's own decision, so that converse() keeps this status even if a
  // cancel or a lost connection follows. Once a stop has been requested the mark is not set and
  // the failure counts as a result of the stop.
  if (!stop_requested()) refused_ = true;
  return fail(status, line);
}

void managed_run::note(const std::string& text) {
  std::lock_guard<std::mutex> hold(lock_);
  record_.notes.push_back(text);
}

void managed_run::log(const std::string& line) {
  if (log_fd_ < 0) return;
  std::string text =
      standin::local_time_text(time(nullptr)) + " qktar[" + std::to_string(getpid()) + "] " + line + "\n";
  // The line goes out in a single write on a descriptor opened for appending, so it is added at
  // the end of the file. A failed write is ignored: logging must not change the outcome of the
  // run.
  ssize_t ignored = write(log_fd_, text.data(), text.size());
  (void)ignored;
}

int64_t managed_run::now() const { return time(nullptr); }

// ---- the supervisor's side ----

void managed_run::deliver_order(const ctl_messagep& message) {
  std::lock_guard<std::mutex> hold(lock_);
  record_.received.push_back(ctl_message::type_image(message->get_type()).to_std());
  // order_ stays set for the rest of the run, so a further order is ignored whether the first is
  // still waiting or already taken.
  if (pending_order_ || order_) {
    record_.notes.push_back("a second work order was ignored");
  } else {
    pending_order_ = message;
  }
  changed_.notify_all();
}

void managed_run::deliver_cancel(const ctl_messagep& message) {
  std::lock_guard<std::mutex> hold(lock_);
  record_.received.push_back("cancel");
  // Noted even when the fault makes the run ignore the cancel; only cancelled_ makes
  // stop_requested() answer true on account of a cancel.
  cancel_seen_.store(true);
  if (record_.fault == "ignore-cancel") {
    record_.notes.push_back("cancel ignored (fault)");
  } else {
    cancelled_.store(true);
  }
  (void)message;
  changed_.notify_all();
}

void managed_run::deliver_other(const ctl_messagep& message, const ctl_queuep& reply) {
  const int32_t number = message->get_type();
  const std::string type = ctl_message::type_image(number).to_std();
  // These four types are messages to a running handler and cannot stand in for a work order. If
  // one comes early it falls through to the waiting list below.
  if (number != mtype::pause && number != mtype::resume && number != mtype::browse_contents &&
      number != mtype::list_snapup_contents) {
    // Before the work order, the first message is the work order, whatever its type.
    std::lock_guard<std::mutex> hold(lock_);
    if (!order_ && !pending_order_) {
      record_.received.push_back(type);
      pending_order_ = message;
      changed_.notify_all();
      return;
    }
  }
  kind_handler* handler = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!handler_ready_) {
      // The handler may not exist yet or its checks may still be running, so the message is kept
      // with its reply queue until release_early_messages().
      early_.emplace_back(message, reply);
      return;
    }
    // The pointer is read under the lock but used outside it, because on_message() may call note()
    // or other functions that take lock_. The handler is installed once and stays until the run is
    // destroyed.
    handler = handler_.get();
  }
  if (handler && handler->on_message(*this, message, reply)) {
    std::lock_guard<std::mutex> hold(lock_);
    record_.received.push_back(type);
    return;
  }
  std::lock_guard<std::mutex> hold(lock_);
  record_.received.push_back(type);
  record_.notes.push_back("received " + type + ": journaled, no effect");
}

void managed_run::release_early_messages() {
  std::vector<std::pair<ctl_messagep, ctl_queuep>> early;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The flag and the swap share one locked section: a message arriving at the same moment is
    // either in the swapped list or sees the flag, so none is left behind. The replay runs
    // unlocked because deliver_other() takes the lock.
    handler_ready_ = true;
    early.swap(early_);
  }
  for (const auto& [message, reply] : early) deliver_other(message, reply);
}

void managed_run::deliver_echo() {
  std::lock_guard<std::mutex> hold(lock_);
  // Reached from the supervisor's thread, or from shutdown() when the echo arrives on the reply
  // queue given with the message.
  record_.received.push_back("shutdown_connection");
  echo_ = true;
  changed_.notify_all();
}

// ---- the conversation ----

int32_t managed_run::run() {
  // Wrapping converse() gives each of its many returns the same exit line in the log.
  int32_t status = converse();
  log("exit " + std::to_string(standin::exit_byte(status)));
  return status;
}

int32_t managed_run::open_logfile() {
  std::string path = arg_value(setup_.argv, "logfile").value_or("");
  // O_NOFOLLOW refuses a path whose last component is a symbolic link, and 0600 leaves a new file
  // readable by its owner only. If the open fails, the reason lands only in the record, as there
  // is no log to write to yet.
  log_fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (log_fd_ < 0) return fail(EXIT_LOCAL_PERMISSIONS, "cannot open log file " + path + ": " + strerror(errno));
  return 0;
}

int32_t managed_run::check_account() {
  std::vector<parsed_arg> access = all_args_;
  auto acnt = arg_value(setup_.argv, "acnt");
  if (!acnt) return fail(EXIT_AUTH_FAIL, "no account given (--acnt)");
  account_ = *acnt;
  // The access check expects the account as --path, so the value of --acnt is passed on in that
  // form in a private copy of the arguments.
  access.push_back(split_arg("--path=" + account_));
  plain_answer a = check_access(store_, access, now());
  if (a.run_status != 0) {
    std::string line = a.err;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    // fail() puts the same prefix in front again; without the cut the message would carry it
    // twice.
    if (line.rfind("qktar-standin: ", 0) == 0) line = line.substr(15);
    return fail(a.run_status, line);
  }
  return 0;
}

bool managed_run::hang_before_callback() {
  // The kind is not known before the work order: the rule's kind is matched against what argv
  // allows, and its target cannot be matched.
  if (setup_.fault_plan.empty()) return false;
  // A plan that cannot be loaded is not reported here; load_fault() notes it once the order is in.
  std::string error;
  standin::fault_plan plan = standin::fault_plan::load(setup_.fault_plan, error);
  for (const standin::fault_rule& r : plan.rules()) {
    if (r.action != "hang-before-callback") continue;
    for (run_kind k : {run_kind::A, run_kind::B, run_kind::C, run_kind::D, run_kind::E, run_kind::F, run_kind::G}) {
      // The name is compared first, so the arguments are checked only for the kind the rule is
      // about. A rule for B, for example, counts only if argv would pass as a B run.
      if (r.kind != run_kind_name(k) || !check_args(k, setup_.argv, setup_.file_args, setup_.strict).ok()) continue;
      if (plan.fire(r.kind, "") == "hang-before-callback") {
        record_.fault = "hang-before-callback";
        return true;
      }
    }
  }
  return false;
}

void managed_run::load_fault() {
  // Runs after decide_kind(), since a rule is matched by kind and target, and before the ticket
  // check, which already looks at the fault. Only the first target is used for the match.
  if (setup_.fault_plan.empty() || !record_.fault.empty()) return;
  std::string error;
  standin::fault_plan plan = standin::fault_plan::load(setup_.fault_plan, error);
  if (!error.empty()) {
    // A broken plan does not fail the run: it goes on without a fault and leaves a note.
    note("fault plan not used: " + error);
    return;
  }
  std::string target = targets_.empty() ? std::string() : logical_key(targets_.front());
  std::string action = plan.fire(run_kind_name(kind_), target);
  std::lock_guard<std::mutex> hold(lock_);
  record_.fault = action;
}

int32_t managed_run::wait_for_order() {
  const auto start = std::chrono::steady_clock::now();
  const auto order_wait = std::chrono::milliseconds(scaled_ms(ORDER_WAIT_MS));
  // The plug-in sends the order once it has answered the greeting: the wait counts from there, so
  // a slow call-back (a busy machine, a listener searching its process table) does not use it up.
  // Until then it counts from the start.
  auto deadline = start + order_wait;
  std::unique_lock<std::mutex> hold(lock_);
  // fail() takes the lock itself.
  auto give_up = [&](int32_t status, const std::string& line) {
    hold.unlock();
    return fail(status, line);
  };
  bool greeted = false;
  for (;;) {
    // Looked at before the connection, so an order that has already arrived is taken even if the
    // socket closed right after it.
    if (pending_order_) {
      order_ = pending_order_;
      pending_order_.clear();
      return 0;
    }
    ctl_connectionp c = channel_->callhome->connection();
    tcpsockp s = c ? c->socket() : tcpsockp();
    // A version above 1 is taken as the sign that the greeting was answered. The deadline is moved
    // once only, so a long-lived connection without an order still times out.
    if (!greeted && s && !s->isclosed() && c->version() > 1) {
      greeted = true;
      deadline = std::chrono::steady_clock::now() + order_wait;
    }
    if (s && s->isclosed()) {
      // The same closed socket means two things: after the greeting the peer went away, before it
      // the call-back did not succeed.
      if (greeted) return give_up(EXIT_CANCELED, "control connection lost before the work order");
      return give_up(EXIT_CONNECT, "call-back to port " + arg_value(setup_.argv, "ctlcallport").value_or("") +
                                       " failed: the greeting was not answered");
    }
    // Connecting has failed only once the call-home thread has given up its attempts: a time of
    // our own would give up on a connect a busy machine is still making, and the listener would
    // then find the greeting of a process that has gone.
    if (!s && channel_->callhome->has_ended())
      return give_up(EXIT_CONNECT, "call-back to port " + arg_value(setup_.argv, "ctlcallport").value_or("") +
                                       " failed: cannot connect");
    if (std::chrono::steady_clock::now() >= deadline) return give_up(EXIT_MISC, "no sub-work order in time");
    // A new order wakes this at once. Changes of the socket do not signal, so they are found by
    // looking again every 20 ms.
    changed_.wait_for(hold, std::chrono::milliseconds(20));
  }
}

int32_t managed_run::decide_kind() {
  ctl_message& m = *order_;
  flags_ = workorderp(new workorder(m.element()));
  std::vector<ustring> names;
  if (flags_->get_list(workorder::section_type::targetlist, names, nullptr))
    for (const ustring& n : names) targets_.push_back(n.to_std());
  // The work order as received, secrets masked.
  {
    ctl_messagep copy = m.copy(true);
    std::lock_guard<std::mutex> hold(lock_);
    record_.workorder = image_of(copy);
  }

  const int32_t type = m.get_type();
  const bool browse = type == mtype::perform_command_loop;
  if (type != mtype::snapup && type != mtype::restore && type != mtype::validate && !browse)
    return fail(EXIT_REJECT_WORKORDER, "unknown sub-work order type '" + ctl_message::type_image(type).to_std() + "'");
  const std::string key = m.getkey().to_std();
  // A browse engine is started with a suffix its order's key lacks: --ctlinterface
  // "3006-AGT-7#3#browse_qktar" fits the key "3006-AGT-7#3". For the other types both must be
  // equal.
  const bool key_fits = browse ? key_ == key + "#browse_qktar" || key_ == key + "#get_snapup_list" : key == key_;
  if (!key_fits) return fail(EXIT_BAD_FLAGS, "sub-work order key '" + key + "' does not match --ctlinterface");

  // The last component of the first target: "SRV/db/i-0" gives "i-0", which selects G below, while
  // "SRV/db/f-0" gives A. A key without a slash is used whole.
  auto first_key = [&]() -> std::string {
    if (targets_.empty()) return {};
    std::string k = logical_key(targets_.front());
    size_t slash = k.rfind('/');
    return slash == std::string::npos ? k : k.substr(slash + 1);
  };
  // The first match wins, so the order of the tests is part of the rule. An order with backupstate
  // "begin" and from-stdin "true" is C, not A, and a restore with both to-stdout and validate is
  // B, not E.
  std::optional<run_kind> kind;
  if (browse) {
    kind = run_kind::H;
  } else if (engine_flag("backupstate") == "begin") {
    kind = run_kind::C;
  } else if (!engine_flag("makeview").empty()) {
    kind = run_kind::D;
  } else if (is_true(engine_flag("from-stdin"))) {
    kind = first_key().rfind("i-", 0) == 0 ? run_kind::G : run_kind::A;
  } else if (type == mtype::restore && is_true(engine_flag("to-stdout"))) {
    kind = run_kind::B;
  } else if (type == mtype::restore && !engine_flag("target").empty() && is_true(engine_flag("preservepaths"))) {
    kind = run_kind::F;
  } else if (type == mtype::validate || (type == mtype::restore && is_true(any_flag("validate")))) {
    kind = run_kind::E;
  }
  if (!kind) return fail(EXIT_BAD_FLAGS, "the sub-work order fits no run kind");
  kind_ = *kind;
  record_.kind = run_kind_name(kind_);
  {
    // Built outside the lock and moved in under it, because the supervisor's thread reads handler_
    // in deliver_other().
    std::unique_ptr<kind_handler> handler = handler_for(kind_);
    std::lock_guard<std::mutex> hold(lock_);
    handler_ = std::move(handler);
  }
  if (!handler_)
    return fail(EXIT_REJECT_WORKORDER,
                std::string("run kind ") + run_kind_name(kind_) + " is not built in this engine");
  // The arguments can be judged only now that the kind is known. Notes are kept even when the
  // verdict is a refusal.
  args_verdict v = check_args(kind_, setup_.argv, setup_.file_args, setup_.strict);
  for (const std::string& n : v.notes) note(n);
  if (!v.ok()) {
    std::string line = v.message.rfind("qktar-standin: ", 0) == 0 ? v.message.substr(15) : v.message;
    return fail(v.run_status, line);
  }
  return 0;
}

int32_t managed_run::check_engine_flags() {
  xml_messagep section = flags_->get_section(workorder::section_type::agent_directives);
  // Outside strict mode unknown flags are let through.
  if (!section || !setup_.strict) return 0;
  // Flags any run may carry there, besides its kind's: the ones the engine reads from every section.
  std::vector<std::string> known = {"labelnum", "label", "expires", "validate"};
  for (std::string& name : handler_->engine_flags()) known.push_back(std::move(name));
  // A comma-separated list whose empty items are dropped: "a,,b" adds a and b.
  std::stringstream extra(setup_.allow_flags);
  for (std::string name; std::getline(extra, name, ',');)
    if (!name.empty()) known.push_back(name);
  for (const xml_messagep& f : section->children) {
    // Skipped here as in engine_flag(), so a flag the engine would not read is not a reason to
    // refuse.
    if (!f || f->exists("pidnum")) continue;
    std::string name = f->get_unescaped("name").to_std();
    if (std::find(known.begin(), known.end(), name) == known.end())
      return fail(EXIT_BAD_FLAGS, "unknown engine flag '" + name + "' for " + run_kind_name(kind_) + " run");
  }
  return 0;
}

int32_t managed_run::check_ticket() {
  if (fault_is("reject-ticket")) return fail(EXIT_INVALIDTICKET, "session ticket rejected (fault)");
  std::string ticket = order_->get_ticket().to_std();
  // A ticket is optional; only one that is present gets examined.
  if (ticket.empty()) return 0;
  std::string text = ticket;
  // A leading @ marks base64 text, which is decoded without the mark. Other text is parsed as it
  // stands.
  if (text[0] == '@') text = ustring(text.substr(1)).base64_decode_bytes().to_std();
  securesessionticket st{ustring(text)};
  if (!st.complete()) return fail(EXIT_INVALIDTICKET, "the work order's session ticket is incomplete");
  // Both ends belong to the window: a time equal to either limit is still accepted.
  if (now() < st.valid_from() || now() > st.valid_until())
    return fail(EXIT_INVALIDTICKET, "the work order's session ticket is outside its validity window");
  return 0;
}

// ---- messages ----

bool managed_run::send(const ctl_messagep& message) {
  {
    // Recorded before it is queued, so the journal also lists a message the queue then refuses.
    // The lock is released before the queue is touched.
    std::lock_guard<std::mutex> hold(lock_);
    record_.sent.push_back(image_of(message));
  }
  // True means queued, not delivered.
  return channel_ && channel_->callhome && channel_->callhome->send(message, ctl_queuep()) == ctl_queue::enqueued_ret;
}

ctl_messagep managed_run::status_message(bool finished, int32_t status) {
  const uint64_t bytes = bytes_.load();
  // Ticks are divided down to whole seconds: 25000000 ticks give 2.
  const int64_t elapsed = static_cast<int64_t>((datetime::now().ticks() - start_.ticks()) / 10000000);
  // The numbers go through the progress reader, so the element is the library's own form.
  xml_messagep seed(new xml_message(ustring("sessionprogress")));
  seed->set("files", std::to_string(files_.load()));
  seed->set("elapsed", std::to_string(elapsed));
  seed->set("modfiles", std::to_string(files_.load()));
  xml_messagep processed(new xml_message(ustring("dataprocessed")));
  // Whole kilobytes, rounded down: 1536 bytes give 1. The exact count travels separately as a
  // double below.
  processed->set("kbytes", std::to_string(bytes / 1024));
  for (const char* p : {"percentreduced", "percentinfcache", "percentinhcache", "percentispresent"})
    processed->set(p, "0");
  processed->set("percentnew", "100");
  seed->add_child(processed);
  xml_messagep sent(new xml_message(ustring("datasent")));
  sent->set("kbytes", std::to_string(bytes / 1024));
  for (const char* p : {"percentctrl", "percentatomic", "percentcomposite", "percentdir"}) sent->set(p, "0");
  seed->add_child(sent);
  int32_t t = 0;
  double b = 0;
  ustring fname;
  // The reader fills t, b and fname as by-products; the values sent come from this object's own
  // fields.
  sessionprogress value(seed, t, b, fname);
  std::string filename;
  {
    std::lock_guard<std::mutex> hold(filename_lock_);
    filename = filename_;
  }
  xml_messagep element =
      value.to_xml(static_cast<int32_t>(time(nullptr)), static_cast<double>(bytes), ustring(filename));
  element->set("snapctime", std::to_string(snapctime_.load()));
  ctl_messagep progress(new ctl_message(mtype::sessionprogress));
  progress->set_sessionprogress(element, static_cast<double>(bytes), ustring(filename), 0, ustring(), datetime::now(),
                                false);
  progress->element()->set("snapctime", std::to_string(snapctime_.load()));

  std::string error;
  {
    std::lock_guard<std::mutex> hold(lock_);
    error = record_.error;
  }
  ctl_messagep report(new ctl_message(mtype::workorder_status));
  report->set_res_workorder_status(order_->get_cid(), order_->get_pid(), order_->get_wid(), start_,
                                   timespan(datetime::now().ticks() - start_.ticks()), progress, ustring("engine"),
                                   finished, datetime::now(), status, ustring(error));
  // The status carries the order's own key and ids, so order_ must be set before this is called.
  report->setkey(order_->getkey());
  return report;
}

void managed_run::send_status(bool finished, int32_t status) { send(status_message(finished, status)); }

void managed_run::start_progress() {
  progress_ = std::thread([this] {
    std::unique_lock<std::mutex> hold(lock_);
    while (!progress_stop_) {
      // Other events also notify changed_, but the predicate lets only the stop flag end the wait
      // early. The first status goes out after one full interval, and an interval of 0 is raised
      // to 1 ms to avoid a busy loop.
      if (changed_.wait_for(hold, std::chrono::milliseconds(std::max<uint32_t>(1, setup_.progress_ms)),
                            [this] { return progress_stop_; }))
        break;
      // send_status() takes lock_ itself, so holding it here would deadlock.
      hold.unlock();
      send_status(false, 0);
      hold.lock();
    }
  });
}

void managed_run::stop_progress() {
  // May be called twice, by converse() and by the destructor; after the join the thread is no
  // longer joinable and the second call does nothing.
  if (!progress_.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    progress_stop_ = true;
    changed_.notify_all();
  }
  // Joined without the lock, which the thread needs to leave its wait. Once this returns no
  // interim status can follow the final one.
  progress_.join();
}

void managed_run::send_wrapup(int32_t status) {
  datetime finish = datetime::now();
  summary.workorderid = order_->get_wid().image().to_std();
  // A type or path the handler has already put into the summary is kept; only empty ones are
  // filled in.
  if (summary.type.empty()) {
    static const char* const types[] = {"qktarbackup",   "qktarrestore", "qktarbackup", "qktarmerge",
                                        "qktarvalidate", "qktarfiles",   "qktarbackup", "qktarbrowse"};
    // The table is indexed by the numeric value of the kind, so its entries must follow the order
    // of run_kind. Values of 8 and up fall back to "qktarbackup".
    summary.type = static_cast<int>(kind_) < 8 ? types[static_cast<int>(kind_)] : "qktarbackup";
  }
  summary.elapsed = (finish.ticks() - start_.ticks()) / 10000000;
  if (summary.path.empty()) summary.path = account_;
  const std::string bad = fault_has("bad-summary:") ? record_.fault : std::string();
  ctl_messagep wrapup = wrapup_message(*order_, summary, status, start_, finish, bad);
  if (!fault_has("frame:")) {
    send(wrapup);
    return;
  }
  // The wrap-up as a damaged frame, written on the socket once the send thread has nothing left.
  ctl_connectionp c = channel_->callhome->connection();
  tcpsockp s = c ? c->socket() : tcpsockp();
  if (!s) return;
  // Waits up to 200 times 10 ms, about 2 s, for the queue to empty. The pause after it covers the
  // last message, which may have left the queue but not yet be written; the raw bytes must not
  // land in the middle of it.
  for (int i = 0; i < 200 && channel_->state->send_queue()->count() > 0; ++i) usleep(10000);
  usleep(100000);
  std::string bytes;
  const std::string text = wrapup->element()->write_to_string("", false).to_std();
  if (fault_is("frame:garbage")) {
    // The frame itself is well formed, but its text has words in front and lacks its first
    // character, so it is no longer an element.
    bytes = ctl_message_header::wire_frame("status_wrapup_summary without its element: " + text.substr(1), c->version());
  } else if (fault_is("frame:bad-crc")) {
    bytes = ctl_message_header::wire_frame(text, c->version());
    // XOR with a nonzero value is sure to change the byte, whatever it was.
    if (bytes.size() > 10) bytes[6] = static_cast<char>(bytes[6] ^ 0x5A);
  } else {
    // A size word above any limit, then what of the frame fits in one write.
    bytes = ctl_message_header::wire_frame(text, c->version());
    uint32_t huge = 0x7FFFFFF0;
    // Lowest byte first: 0x7FFFFFF0 becomes F0 FF FF 7F in the first four bytes.
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(huge >> (8 * i));
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    // These bytes bypass send(), so the journal entry is made here, marked with the fault.
    record_.sent.push_back("(" + record_.fault + ") " + image_of(wrapup));
  }
  s->sendbytes(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void managed_run::shutdown() {
  if (!connection_alive()) return;
  ctl_messagep bye(new ctl_message(mtype::shutdown_connection));
  bye->set_ack(true);
  bye->set_cid(order_ ? order_->get_cid() : id_record());
  if (order_) bye->setkey(order_->getkey());
  // The echo may come on this queue or through the supervisor as a message of its own; the loop
  // below watches for both.
  ctl_queuep replies(new ctl_queue(ustring("qktar-echo")));
  {
    std::lock_guard<std::mutex> hold(lock_);
    record_.sent.push_back(image_of(bye));
  }
  if (channel_->callhome->send(bye, replies) != ctl_queue::enqueued_ret) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_ms(ECHO_WAIT_MS));
  while (std::chrono::steady_clock::now() < until) {
    ctl_messagep echo;
    ctl_queuep scratch;
    if (replies->dequeue(echo, scratch, 1) == ctl_queue::dequeued_ret && echo) {
      deliver_echo();
      return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    // The lock lasts to the end of this pass only, so deliver_echo() can get in while the next
    // dequeue waits.
    if (echo_) return;
    if (!channel_->alive()) break;
  }
  note("no echo of shutdown_connection in time");
}

int32_t managed_run::converse() {
  // Without this, writing to a connection the peer has closed would kill the process instead of
  // returning an error.
  signal(SIGPIPE, SIG_IGN);
  // The log comes first so that later failures can be written to it.
  if (int32_t s = open_logfile()) return s;
  log("managed run, interface " + key_);
  // An ordinary work-order key may contain # as well, so the arguments must also pass as a browse
  // run. Such a run skips check_account(), as its account may be named only in the work order.
  const bool browse = arg_value(setup_.argv, "ctlinterface").value_or("").find('#') != std::string::npos &&
                      check_args(run_kind::H, setup_.argv, setup_.file_args, setup_.strict).ok();
  if (!browse)
    if (int32_t s = check_account()) return s;

  if (hang_before_callback()) {
    log("hanging before the call-back (fault)");
    for (;;) pause();
  }

  // ---- step 2: the call-back.
  if (!ctl_keys::load(ustring(setup_.keyfile)))
    return fail(EXIT_CONNECT, "call-back failed: control channel not started: " + ctl_keys::load_error().to_std());
  pidtype pid;
  widtype wid;
  std::string route_key = key_;
  // The suffix is cut from a copy for split_key(); the call-home client below still gets the full
  // key.
  if (size_t hash = route_key.find("#browse_qktar"); hash != std::string::npos) route_key.resize(hash);
  if (size_t hash = route_key.find("#get_snapup_list"); hash != std::string::npos) route_key.resize(hash);
  if (!split_key(route_key, pid, wid))
    return fail(EXIT_BAD_FLAGS, "--ctlinterface '" + key_ + "' is not a work-order key");
  channel_ = std::make_unique<channel>();
  const bool tls = arg_value(setup_.argv, "ctlusessl").value_or("") == "true";
  if (tls) {
    channel_->options.ctlusessl = true;
    if (!sslcontext::started() && sslcontext::libinit(true, "high", ustring(setup_.certdir)) != 0)
      return fail(EXIT_CONNECT, "TLS cannot start with the certificates of " + setup_.certdir);
  }
  channel_->state = ctl_statep(new ctl_state(id_record(), pid, wid, ustring("qktar"), ctl_queuep(), ctl_queuep()));
  channel_->sup = ctl_supp(new engine_sup(&channel_->options, &channel_->table, channel_->state, *this));
  // Table, supervisor and state are wired up and running before the call-home client exists, so
  // the first message already has a receiver.
  channel_->table.set_sup(channel_->sup);
  channel_->sup->start();
  // One attempt plus the retries: 0 or a negative setting still gives 1. It is set before the
  // client that makes the attempts is created.
  ctl_connection::connect_attempts = 1 + std::max(0, setup_.connect_retries);
  const int port = std::atoi(arg_value(setup_.argv, "ctlcallport").value_or("0").c_str());
  channel_->callhome = std::make_unique<ctl_callhome>(
      &channel_->table, channel_->state, ipaddr(ip6address::from_ipv4(htonl(0x7F000001)), static_cast<uint16_t>(port)),
      ustring(key_));

  // ---- step 3: the sub-work order, its kind and its checks.
  if (int32_t s = wait_for_order()) return s;
  // From here a refusal does not return at once; the status is carried on so that the other side
  // can be told of it.
  int32_t status = decide_kind();
  if (status == 0) {
    load_fault();
    if (!record_.fault.empty()) log("fault " + record_.fault);
    status = check_engine_flags();
  }
  if (status == 0) status = check_ticket();
  // Each check runs only if the one before passed, so the first refusal decides the status.
  if (status == 0) status = handler_->check(*this);
  if (handler_ && !handler_->wrapup()) {
    // The browse loop: answers until cancelled, no wrap-up (its manager would store one).
    if (status == 0) {
      release_early_messages();
      status = handler_->work(*this);
    }
    shutdown();
    return status;
  }
  // A work order refused before its kind was known gets a wrap-up too, unless it is of no type
  // this engine runs or the browse loop's (which never sends one).
  const bool wants_wrapup =
      handler_ != nullptr || (status != EXIT_REJECT_WORKORDER && order_->get_type() != mtype::perform_command_loop);

  // ---- step 4: the work, with progress.
  if (status == 0) {
    // Progress starts before the early messages are replayed, so a slow handler already reports
    // while it answers them.
    start_progress();
    release_early_messages();
    status = handler_->work(*this);
    stop_progress();
    if (status == 0 && fault_has("exit:")) {
      int b = static_cast<int>(fault_number());
      // The fault "exit:5" gives 0x20000005. With "exit:0" the status stays 0.
      status = b == 0 ? 0 : static_cast<int32_t>(0x20000000 | b);
      if (b != 0) fail(status, "exit " + std::to_string(b) + " (fault)");
    }
  }
  // A failure after a cancel or a lost connection is reported as cancelled, unless refuse() marked
  // it as the engine's own. Work that finished with 0 despite a late cancel keeps its success.
  if (status == EXIT_CANCELED || (status != 0 && stop_requested() && !refused_)) {
    status = EXIT_CANCELED;
    log(cancelled() ? "cancelled" : "control connection lost");
  }
  if (!connection_alive()) {
    // Lost: no one to tell.
    return status == 0 ? fail(EXIT_CANCELED, "control connection lost") : status;
  }

  // ---- step 5: the final status and the wrap-up.
  send_status(true, status);
  if (wants_wrapup && !fault_is("no-summary")) send_wrapup(status);
  // Waits at most 200 times 5 ms, about 1 s, for the queue to empty, then leaves without sending
  // shutdown_connection.
  if (fault_is("exit-before-echo")) {
    // Out as soon as the wrap-up is on the socket.
    for (int i = 0; i < 200 && channel_->state->send_queue()->count() > 0; ++i) usleep(5000);
    usleep(20000);
    return status;
  }

  // ---- step 6: shutdown and the echo.
  shutdown();
  // The outcome of the shutdown does not change the status; a missing echo only leaves a note.
  return status;
}
