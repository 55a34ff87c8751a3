// agent_info: what an agent knows about reaching its administrator server (a primary and a
// failover server, and which of the two is in use), its loopback listen ports (plain, TLS and
// secure, each with an opened flag), the queue its pauses wait on, and the bookkeeping that notices
// a machine that slept or hibernated: a pause that took far longer on the wall clock than asked
// re-arms the delay of the first work request, and a sleep-mode wake-up cancels the running
// plug-ins. The agent protocol also reads its host name, group, local address and TLS settings
// here, and counts its failed connections and the time of the last good one. The record also
// holds the agent's plain and agent-side control tables.
//
// Thread safety: every setting is read and written under the record's settings lock, which is
// never held while waiting. A copy between two records holds both locks at once (taken together,
// so two records copying each other on two threads cannot deadlock); copying a record onto itself
// does nothing. Pauses block only on the wake-up queue; wake and terminate_wakeup_queue end them
// early from other threads.
#pragma once

#include <cstdint>

#include "ctl/agent_ctl_table.h"
#include "ctl/ctl_table.h"
#include "platform/mutex.h"
#include "platform/waitqueue.h"
#include "text/datetime.h"
#include "text/ustring.h"

class agent_info {
 public:
  // Pauses wait on the wake-up queue (not owned); without one, on a queue of the record's own.
  agent_info(const ustring& primary_name, int32_t primary_port, int32_t listen_port, waitqueue* wakeup);
  // Copies every setting of the other record; the tables are the copy's own, empty ones.
  agent_info(const agent_info& other);
  agent_info& operator=(const agent_info&) = delete;
  virtual ~agent_info();

  // Every setting of the other record.
  void copy_from(const agent_info& other);
  // The other's listen port and its opened flag (the TLS ones when the other's TLS switch is on),
  // its exchanged value and its secure-port opened flag.
  void copy_listen_from(const agent_info& other);
  // The other's TLS switch, TLS listen port and its opened flag.
  void copy_tls_from(const agent_info& other);
  // TLS switch off, TLS listen port 0 and not opened.
  void reset_tls();
  // Both server names empty and both ports 0.
  void reset_servers();

  void set_primary_name(const ustring& name);
  void set_failover_name(const ustring& name);
  void set_primary_port(int32_t port);
  // Kept only when above 0.
  void set_failover_port(int32_t port);
  // The administrator server in use: the primary one unless switch_mcs turned to the failover.
  ustring get_mcs_name() const;
  int32_t get_mcs_port() const;
  // Turns from the server in use to the other one, saying so in the user log.
  void switch_mcs();

  // Whether the agent reaches its administrator server (and announces its listener) over TLS: on
  // unless configured off.
  void set_use_ssl(bool on);
  bool get_use_ssl() const;
  // With TLS, whether the agent loads its own certificate and key.
  void set_ssl_flag(bool load_certificate);
  bool get_ssl_flag() const;
  void set_hostname(const ustring& name);
  ustring get_hostname() const;
  // The local address connections to the administrator server start from; empty: any.
  void set_local_address(const ustring& address);
  ustring get_local_address() const;
  void set_mcsgroup(const ustring& group);
  ustring get_mcsgroup() const;
  // Cleared when the agent's listener cannot be announced to the administrator server.
  void set_browse_enabled(bool on);
  bool get_browse_enabled() const;

  // Failed connections to the administrator server since the last good one: one more (a negative
  // count starts again at 1; past 2147483647 the count wraps to -2147483648), or none.
  void count_connect_failure();
  static int32_t next_failure_count(int32_t count);
  void reset_connect_failures();
  int32_t get_connect_failures() const;
  // When the last connection to the administrator server succeeded (all ones: never).
  void set_last_connect(datetime when);
  datetime get_last_connect() const;
  // The TLS listen port when tls, else the plain one; set answers the previous value.
  int32_t get_port(bool tls) const;
  int32_t set_port(int32_t value, bool tls);
  // The secure port's flag when secure, else the TLS port's when tls, else the plain port's;
  // set answers the previous value.
  bool get_port_opened(bool tls, bool secure) const;
  bool set_port_opened(bool value, bool tls, bool secure);
  // Stores the value and answers the one it replaces.
  int32_t exchange_value(int32_t value);

  // The wall-clock times (seconds since 1970) before the machine went to sleep and after it woke.
  void set_power_mode_times(double before, double after);
  // Ends one pause early.
  void wake();
  // Ends every pause, now and later.
  void terminate_wakeup_queue();

  // Pauses up to the time or until woken; true when the wake-up queue was terminated. A pause that
  // took more than ten minutes longer on the wall clock than asked means the machine hibernated
  // meanwhile: the next first work request is delayed again. A pause of 0 ms does not wait.
  bool sleep(uint32_t milliseconds);
  // The same pause, answering whether it was cut short: true when an entry arrived on the
  // wake-up queue or the queue was terminated, false when the time ran out.
  bool check_wakeup(uint32_t milliseconds);
  // Pauses before the first work request (and the first after a hibernation); false at once when
  // that pause is done, else the pause's answer.
  bool first_work_request_delay(uint32_t milliseconds);
  // Pauses in slices until the listen port is opened (the secure one, or the one of the TLS switch)
  // or the total time is used; true when it is opened, else a warning and false.
  bool wait_for_listen_port(uint32_t total_ms, uint32_t slice_ms, bool secure);
  // Pauses in slices until the plain table's supervisor has its receive queue or the total time
  // is used; true when it has, else a warning and false.
  bool wait_for_sup_queue(uint32_t total_ms, uint32_t slice_ms);
  // After a sleep-mode wake-up (power-mode times set, before < after < now) cancels the running
  // plug-ins through the plain table; answers whether they were cancelled.
  bool process_power_mode_event();

  ctl_table& table() { return table_; }
  agent_ctl_table& agent_table() { return agent_table_; }

 protected:
  // The wall clock: seconds since 1970 with the milliseconds as fraction.
  virtual double wall_clock() const;

 private:
  // Copies the settings; the caller holds both records' locks.
  void copy_settings(const agent_info& other);
  waitqueue& wakeup_queue() { return wakeup_ ? *wakeup_ : own_wakeup_; }
  // How a pause ended.
  enum class pause_end { timed_out, woken, terminated };
  // The pause of sleep and check_wakeup, with the hibernation check.
  pause_end pause(uint32_t milliseconds);
  // The flag wait_for_listen_port waits for.
  bool listen_port_opened(bool secure) const;

  ctl_table table_;
  agent_ctl_table agent_table_;
  waitqueue own_wakeup_{1, 0};

  mutable mutex settings_;
  waitqueue* wakeup_;
  ustring primary_name_;
  int32_t primary_port_;
  ustring failover_name_;
  int32_t failover_port_ = 0;
  bool using_primary_ = true;
  int32_t listen_port_;
  bool listen_opened_ = false;
  int32_t exchanged_ = 0;
  bool secure_opened_ = false;
  bool first_work_request_done_ = false;
  double power_before_ = 0;
  double power_after_ = 0;
  bool tls_ = true;
  int32_t tls_port_ = 0;
  bool tls_opened_ = false;
  bool load_certificate_ = false;
  ustring hostname_;
  ustring local_address_;
  ustring mcsgroup_;
  bool browse_enabled_ = true;
  int32_t connect_failures_ = 0;
  datetime last_connect_ = datetime::from_ticks(datetime::ILLEGAL);
};
