/*
 * Keeps an agent's connection settings behind one lock and builds its interruptible waits on a
 * wake-up queue. The accessors lock, read or write, and return; longer operations take a snapshot
 * under the lock and then log or wait without it. Every wait runs through pause, which compares
 * the wall clock with the time asked and clears the first-work-request flag after a hibernation.
 * The waits for a listen port and for the supervisor's queue are loops of such pauses.
 */
#include "ctl/agent_info.h"

#include <algorithm>
#include <mutex>

#include "base/countptr.h"
#include "base/debug.h"
#include "base/output.h"
#include "text/datetime.h"
#include "text/logstamp.h"

namespace {

// A pause longer than asked by more than this means the machine slept meanwhile.
constexpr double hibernation_margin_s = 600;

// The date-time text of a power-mode time, for trace lines.
ustring power_time_text(double seconds) {
  // Written as a negated range test so that NaN, for which every comparison is false, is turned
  // away too. The upper bound keeps the cast to int64_t in range.
  if (!(seconds >= 0 && seconds < 1e11)) return ustring();
  try {
    return datetime::from_unix_seconds(static_cast<int64_t>(seconds)).to_ustring(false);
  } catch (datetimeerror) {
    // The text only serves trace lines, so a time that datetime refuses becomes empty text instead
    // of an exception in the caller.
    return ustring();
  }
}

// One slice of a sliced wait: never 0, so that every slice uses up time.
uint32_t wait_slice(uint32_t total_ms, uint32_t slice_ms) {
  // A total of 2500 ms with slices of 1000 gives 1000, 1000 and 500. A slice of 0 becomes 1 ms;
  // with 0 the waiting loops would never reach the end of their total.
  return std::max<uint32_t>(1, std::min(total_ms, slice_ms));
}

}  // namespace

agent_info::agent_info(const ustring& primary_name, int32_t primary_port, int32_t listen_port, waitqueue* wakeup)
    : wakeup_(wakeup), primary_name_(primary_name), primary_port_(primary_port), listen_port_(listen_port) {}

// The members get placeholder values first because the other record's lock can only be taken in
// the body. The new record needs no lock of its own, as no other thread knows it yet. A queue
// passed in from outside is shared by the copy, whereas a record without one gives the copy a
// separate queue, which waking the original does not reach.
agent_info::agent_info(const agent_info& other) : wakeup_(nullptr), primary_port_(0), listen_port_(0) {
  mutex_scope hold(other.settings_);
  copy_settings(other);
}

agent_info::~agent_info() = default;

// Takes no lock itself. A new setting must be added here as well, or copied records silently keep
// their old value for it. The tables and the record's own queue stay out.
void agent_info::copy_settings(const agent_info& other) {
  wakeup_ = other.wakeup_;
  primary_name_ = other.primary_name_;
  primary_port_ = other.primary_port_;
  failover_name_ = other.failover_name_;
  failover_port_ = other.failover_port_;
  using_primary_ = other.using_primary_;
  listen_port_ = other.listen_port_;
  listen_opened_ = other.listen_opened_;
  exchanged_ = other.exchanged_;
  secure_opened_ = other.secure_opened_;
  first_work_request_done_ = other.first_work_request_done_;
  power_before_ = other.power_before_;
  power_after_ = other.power_after_;
  tls_ = other.tls_;
  tls_port_ = other.tls_port_;
  tls_opened_ = other.tls_opened_;
  load_certificate_ = other.load_certificate_;
  hostname_ = other.hostname_;
  local_address_ = other.local_address_;
  mcsgroup_ = other.mcsgroup_;
  browse_enabled_ = other.browse_enabled_;
  connect_failures_ = other.connect_failures_;
  last_connect_ = other.last_connect_;
}

void agent_info::copy_from(const agent_info& other) {
  // Without this the lock below would be given the same mutex twice.
  if (&other == this) return;
  std::scoped_lock hold(settings_, other.settings_);
  copy_settings(other);
}

void agent_info::copy_listen_from(const agent_info& other) {
  if (&other == this) return;
  std::scoped_lock hold(settings_, other.settings_);
  // The other record's switch picks the pair to copy. The pair not picked keeps its values here,
  // and so does this record's own TLS switch, which copy_tls_from transfers.
  if (other.tls_) {
    tls_port_ = other.tls_port_;
    tls_opened_ = other.tls_opened_;
  } else {
    listen_port_ = other.listen_port_;
    listen_opened_ = other.listen_opened_;
  }
  exchanged_ = other.exchanged_;
  secure_opened_ = other.secure_opened_;
}

void agent_info::copy_tls_from(const agent_info& other) {
  if (&other == this) return;
  std::scoped_lock hold(settings_, other.settings_);
  tls_ = other.tls_;
  tls_port_ = other.tls_port_;
  tls_opened_ = other.tls_opened_;
}

void agent_info::reset_tls() {
  mutex_scope hold(settings_);
  tls_ = false;
  tls_port_ = 0;
  tls_opened_ = false;
}

// Which server is in use is not reset: after a switch to the failover, names and ports are still
// read from the failover fields.
void agent_info::reset_servers() {
  mutex_scope hold(settings_);
  primary_name_ = ustring();
  failover_name_ = ustring();
  primary_port_ = 0;
  failover_port_ = 0;
}

void agent_info::set_primary_name(const ustring& name) {
  mutex_scope hold(settings_);
  primary_name_ = name;
}

void agent_info::set_failover_name(const ustring& name) {
  mutex_scope hold(settings_);
  failover_name_ = name;
}

void agent_info::set_primary_port(int32_t port) {
  mutex_scope hold(settings_);
  primary_port_ = port;
}

void agent_info::set_failover_port(int32_t port) {
  mutex_scope hold(settings_);
  // Zero or a negative port leaves the earlier value in place without an error; reset_servers is
  // the way back to 0.
  if (port > 0) failover_port_ = port;
}

ustring agent_info::get_mcs_name() const {
  mutex_scope hold(settings_);
  return using_primary_ ? primary_name_ : failover_name_;
}

int32_t agent_info::get_mcs_port() const {
  mutex_scope hold(settings_);
  return using_primary_ ? primary_port_ : failover_port_;
}

void agent_info::switch_mcs() {
  ustring name;
  int32_t port = 0;
  bool to_failover = false;
  {
    mutex_scope hold(settings_);
    // The old flag is saved before it flips, since it tells the direction. Name and port are
    // copied in the same locked step, so the message matches this switch even if another thread
    // switches again, and logging happens without the lock.
    to_failover = using_primary_;
    using_primary_ = !using_primary_;
    name = to_failover ? failover_name_ : primary_name_;
    port = to_failover ? failover_port_ : primary_port_;
  }
  if (to_failover)
    output::msg(output::MSG_INFO, "<6622>Switching to failover mcs '%s:%d'", name.c_str(), port);
  else
    output::msg(output::MSG_INFO, "<6623>Switching to primary mcs '%s:%d'", name.c_str(), port);
}

void agent_info::set_use_ssl(bool on) {
  mutex_scope hold(settings_);
  tls_ = on;
}

bool agent_info::get_use_ssl() const {
  mutex_scope hold(settings_);
  return tls_;
}

void agent_info::set_ssl_flag(bool load_certificate) {
  mutex_scope hold(settings_);
  load_certificate_ = load_certificate;
}

bool agent_info::get_ssl_flag() const {
  mutex_scope hold(settings_);
  return load_certificate_;
}

void agent_info::set_hostname(const ustring& name) {
  mutex_scope hold(settings_);
  hostname_ = name;
}

ustring agent_info::get_hostname() const {
  mutex_scope hold(settings_);
  return hostname_;
}

void agent_info::set_local_address(const ustring& address) {
  mutex_scope hold(settings_);
  local_address_ = address;
}

ustring agent_info::get_local_address() const {
  mutex_scope hold(settings_);
  return local_address_;
}

void agent_info::set_mcsgroup(const ustring& group) {
  mutex_scope hold(settings_);
  mcsgroup_ = group;
}

ustring agent_info::get_mcsgroup() const {
  mutex_scope hold(settings_);
  return mcsgroup_;
}

void agent_info::set_browse_enabled(bool on) {
  mutex_scope hold(settings_);
  browse_enabled_ = on;
}

bool agent_info::get_browse_enabled() const {
  mutex_scope hold(settings_);
  return browse_enabled_;
}

// The sum is done unsigned because adding 1 to 2147483647 as a signed number is undefined. The
// following call then sees a negative count and returns 1.
int32_t agent_info::next_failure_count(int32_t count) {
  // The count wraps as the 32-bit counter it is; a negative one (wrapped) starts again at 1.
  return count < 0 ? 1 : static_cast<int32_t>(static_cast<uint32_t>(count) + 1u);
}

void agent_info::count_connect_failure() {
  mutex_scope hold(settings_);
  connect_failures_ = next_failure_count(connect_failures_);
}

void agent_info::reset_connect_failures() {
  mutex_scope hold(settings_);
  connect_failures_ = 0;
}

int32_t agent_info::get_connect_failures() const {
  mutex_scope hold(settings_);
  return connect_failures_;
}

void agent_info::set_last_connect(datetime when) {
  mutex_scope hold(settings_);
  last_connect_ = when;
}

datetime agent_info::get_last_connect() const {
  mutex_scope hold(settings_);
  return last_connect_;
}

int32_t agent_info::get_port(bool tls) const {
  mutex_scope hold(settings_);
  return tls ? tls_port_ : listen_port_;
}

int32_t agent_info::set_port(int32_t value, bool tls) {
  mutex_scope hold(settings_);
  // The reference picks the field once, so reading the old port and storing the new one happen
  // under a single lock and no other change slips between them.
  int32_t& port = tls ? tls_port_ : listen_port_;
  const int32_t previous = port;
  port = value;
  return previous;
}

bool agent_info::get_port_opened(bool tls, bool secure) const {
  mutex_scope hold(settings_);
  return secure ? secure_opened_ : tls ? tls_opened_ : listen_opened_;
}

bool agent_info::set_port_opened(bool value, bool tls, bool secure) {
  mutex_scope hold(settings_);
  // Secure takes precedence over tls: with both true it is the secure flag that is exchanged.
  bool& flag = secure ? secure_opened_ : tls ? tls_opened_ : listen_opened_;
  const bool previous = flag;
  flag = value;
  return previous;
}

int32_t agent_info::exchange_value(int32_t value) {
  mutex_scope hold(settings_);
  const int32_t previous = exchanged_;
  exchanged_ = value;
  return previous;
}

// Both times are stored in one locked step so that process_power_mode_event never pairs a new time
// with an old one.
void agent_info::set_power_mode_times(double before, double after) {
  mutex_scope hold(settings_);
  power_before_ = before;
  power_after_ = after;
}

// An empty container is enough, because pause looks only at whether something arrived and not at
// what it is.
void agent_info::wake() { wakeup_queue().push(new container()); }

void agent_info::terminate_wakeup_queue() { wakeup_queue().terminate(); }

// pause and process_power_mode_event take the time only from here, so an override governs both.
double agent_info::wall_clock() const { return current_time_seconds(); }

// Does one wait and tells apart its three endings. The early return for a terminated queue also
// requires it to be empty, so entries still in it are taken first. The settings lock is not held
// during the wait, so other threads can go on using the record.
agent_info::pause_end agent_info::pause(uint32_t milliseconds) {
  waitqueue& queue = wakeup_queue();
  // The queue's 0 would wait without limit.
  if (milliseconds == 0) return queue.is_terminated() ? pause_end::terminated : pause_end::timed_out;
  // A terminated queue wakes only the taker waiting at that moment: later pauses end at once here
  // instead of waiting out their time.
  if (queue.is_terminated() && queue.size() == 0) return pause_end::terminated;
  // The wall clock is used because it moves on while the machine is off; the gap between it and
  // the time asked is what reveals the hibernation.
  const double start = wall_clock();
  bool terminated = false;
  componentp woken = queue.wait_pop(terminated, milliseconds);
  // Termination is tested first and wins over an entry that came with it.
  const pause_end end = terminated ? pause_end::terminated : woken ? pause_end::woken : pause_end::timed_out;
  woken.clear();
  const double passed = wall_clock() - start;
  // The integer division drops part seconds: for 1500 ms the limit is 1 + 600 = 601 seconds, for
  // 30000 ms it is 630.
  if (passed > static_cast<double>(milliseconds / 1000) + hibernation_margin_s) {
    output::msg(output::MSG_INFO, "<7188>wakeup after hibernate detected.");
    mutex_scope hold(settings_);
    // Clearing the flag makes the next first_work_request_delay wait again.
    first_work_request_done_ = false;
  }
  return end;
}

bool agent_info::sleep(uint32_t milliseconds) { return pause(milliseconds) == pause_end::terminated; }

bool agent_info::check_wakeup(uint32_t milliseconds) { return pause(milliseconds) != pause_end::timed_out; }

bool agent_info::first_work_request_delay(uint32_t milliseconds) {
  {
    mutex_scope hold(settings_);
    if (first_work_request_done_) return false;
  }
  output::msg(output::MSG_INFO, "<7189>first work request delayed for %g seconds.", milliseconds / 1000.0);
  // Waits without the lock, which is taken again only to set the flag.
  const bool terminated = sleep(milliseconds);
  output::msg(output::MSG_INFO, "<7190>first work request delay finished.");
  mutex_scope hold(settings_);
  // The flag is set however the pause ended, woken early and terminated included. As this comes
  // after the pause, it also overrides a clearing done by that same pause.
  first_work_request_done_ = true;
  return terminated;
}

bool agent_info::listen_port_opened(bool secure) const {
  mutex_scope hold(settings_);
  return secure ? secure_opened_ : tls_ ? tls_opened_ : listen_opened_;
}

// Time is counted in slices asked for, not in time passed: a pause cut short by a wake still uses
// up its whole slice. A terminated queue therefore lets the loop run out quickly instead of
// spinning forever.
bool agent_info::wait_for_listen_port(uint32_t total_ms, uint32_t slice_ms, bool secure) {
  while (total_ms > 0 && !listen_port_opened(secure)) {
    const uint32_t step = wait_slice(total_ms, slice_ms);
    sleep(step);
    total_ms -= std::min(step, total_ms);
  }
  // Looks once more because the port may have opened during the last slice; with a total of 0 this
  // is the only look.
  if (listen_port_opened(secure)) return true;
  output::msg(output::MSG_WARNING, "<8659>No %sloopback listen port opened, continuing anyway", secure ? "" : "non-");
  return false;
}

bool agent_info::wait_for_sup_queue(uint32_t total_ms, uint32_t slice_ms) {
  // The same slice counting as in wait_for_listen_port, asking the plain table on each round since
  // its queue can appear at any time.
  while (total_ms > 0 && !table_.get_sup_recvq()) {
    const uint32_t step = wait_slice(total_ms, slice_ms);
    sleep(step);
    total_ms -= std::min(step, total_ms);
  }
  if (table_.get_sup_recvq()) return true;
  output::msg(output::MSG_WARNING, "<10506>Default sup receive queue not created yet");
  return false;
}

bool agent_info::process_power_mode_event() {
  double before = 0;
  double after = 0;
  {
    // Copies both times in one step, then computes, traces and cancels without the lock.
    mutex_scope hold(settings_);
    before = power_before_;
    after = power_after_;
  }
  const double now = wall_clock();
  if (debug::tracing()) {
    debug::printf("agent_info::process_power_mode_event before=%f str='%s'", before, power_time_text(before).c_str());
    debug::printf("agent_info::process_power_mode_event after=%f str='%s'", after, power_time_text(after).c_str());
    debug::printf("agent_info::process_power_mode_event diff=%f str='%s'", now - after, power_time_text(now).c_str());
  }
  // A time of 0 means it was never set. The negated comparisons also turn away NaN, and a wake-up
  // time that is not yet past is ignored.
  if (before == 0 || after == 0 || !(before < after) || !(now > after)) return false;
  output::msg(output::MSG_INFO,
              "<9954>agent detected a sleep mode wakeup after %g minutes asleep, cancelling running plugins.",
              (after - before) / 60);
  // Reaches the plain table only; the agent table's remote managers are not touched from here.
  return table_.terminate_plugins();
}
