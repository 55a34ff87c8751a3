// qktar_ctl: the managed engine run, the conversation over the control channel. The run calls back
// to the plug-in's listener (ctl_callhome, its own control table, supervisor and state), waits for
// the sub-work order, decides from it which kind of run this is, checks argv, flags and ticket for
// that kind, hands the work to the kind's handler while a progress thread reports every
// QKTAR_PROGRESS_MS, sends the wrap-up, then shuts the connection down and waits for the echo.
// A cancel, or the loss of the connection, stops the handler: nothing is committed after either.
//
// Kinds plug in through kind_handler: each kind's file defines one and a factory that
// handler_for() (qktar_ctl.cpp) names; everything a handler needs of the run (store, work order,
// flags, fault, stop, progress, summary) is on managed_run.
//
// Thread safety: the handler runs on the main thread. The supervisor's thread records what the
// manager sends (work order, cancel, journal lines) under the run's lock; the progress thread reads
// the progress counters, which are atomics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ctl/ctl_message.h"
#include "ctl/ctl_queue.h"
#include "peers/engine/qktar_args_table.h"
#include "peers/engine/qktar_summary.h"
#include "peers/engine/store/local_store.h"
#include "xml/workorder.h"

class managed_run;

class kind_handler {
 public:
  virtual ~kind_handler() = default;
  // The names this kind reads from agent_directives (without pidnum), besides labelnum, label,
  // expires and validate, which any run may carry; in strict mode any other name there fails the run.
  virtual std::vector<std::string> engine_flags() const = 0;
  // The run fits the kind beyond argv: standard streams, required flags. 0, or the run status
  // with the error line set on the run (run.fail).
  virtual int32_t check(managed_run& run) = 0;
  // Does the work and answers the run status; fills run.summary.
  virtual int32_t work(managed_run& run) = 0;
  // Whether the run ends with a wrap-up (the browse loop sends none).
  virtual bool wrapup() const { return true; }
  // A message of the manager that no common rule handles (a browse request); false: journaled
  // and dropped. Runs on the supervisor's thread.
  virtual bool on_message(managed_run& run, const ctl_messagep& message, const ctl_queuep& reply) {
    (void)run, (void)message, (void)reply;
    return false;
  }
};

// The handler of a kind; null for a kind this build does not run.
std::unique_ptr<kind_handler> handler_for(run_kind kind);
// Factories of the kinds' files.
std::unique_ptr<kind_handler> make_backup_stream_handler(run_kind kind);  // A, G
std::unique_ptr<kind_handler> make_restore_stream_handler();              // B
std::unique_ptr<kind_handler> make_cumulative_begin_handler();            // C
std::unique_ptr<kind_handler> make_merge_handler();                       // D
std::unique_ptr<kind_handler> make_validate_handler();                    // E
std::unique_ptr<kind_handler> make_files_handler();                       // F
std::unique_ptr<kind_handler> make_browse_handler();                      // H

// The setting of one managed run: its arguments (argv, then the flag file's), the store and the
// environment the plug-in passed on.
struct managed_setup {
  std::vector<parsed_arg> argv;
  std::vector<parsed_arg> file_args;
  bool strict = true;
  std::string fault_plan;  // QKTAR_FAULTS
  uint32_t progress_ms = 2000;
  int connect_retries = 0;  // QKTAR_CONNECT_RETRIES
  std::string allow_flags;  // QKTAR_ALLOW_FLAGS, comma-separated
  std::string keyfile;      // the control body key's file
  std::string certdir;      // TLS: this machine's certificate and the product CA
};

// What the journal of a managed run keeps.
struct managed_record {
  std::string kind;  // "A".."H", or "managed" before the work order decided
  std::vector<std::string> notes;
  std::vector<std::string> sent;      // the masked images of the messages sent
  std::vector<std::string> received;  // the types of the messages received
  std::string workorder;              // masked
  std::string fault;
  std::string stream_sha256;
  uint64_t stream_bytes = 0;
  std::string error;  // the one line on standard error
};

class managed_run {
 public:
  managed_run(managed_setup setup, local_store& store, managed_record& record);
  ~managed_run();
  managed_run(const managed_run&) = delete;
  managed_run& operator=(const managed_run&) = delete;

  // The whole conversation; answers the run status the process exits with.
  int32_t run();

  // ---- For the handlers ----
  const std::vector<parsed_arg>& args() const { return all_args_; }
  local_store& store() { return store_; }
  const std::string& account() const { return account_; }
  run_kind kind() const { return kind_; }
  ctl_message& order() { return *order_; }
  workorder& order_flags() { return *flags_; }
  // An engine flag of agent_directives (no pidnum); empty when absent.
  std::string engine_flag(const std::string& name) const;
  // A flag from any section in the work order's order (labelnum, label, expires, validate).
  std::string any_flag(const std::string& name) const;
  // The target list's names as received (entities still in the text).
  const std::vector<std::string>& targets() const { return targets_; }

  // The fault that fired for this run ("" none), and its number after the first ':'.
  const std::string& fault() const { return record_.fault; }
  bool fault_is(const char* action) const { return record_.fault == action; }
  bool fault_has(const char* head) const { return record_.fault.rfind(head, 0) == 0; }
  uint64_t fault_number() const;

  // A cancel that counts arrived, or the connection is gone: the handler stops, commits nothing.
  bool stop_requested() const;
  bool cancelled() const { return cancelled_.load(); }
  // No cancel arrived (acted on or not) and the connection is alive: a handler may commit.
  bool may_commit() const { return !cancel_seen_.load() && connection_alive(); }
  bool connection_alive() const;
  // Waits up to ms (before QK_TIME_SCALE) or until a stop; true when stopped.
  bool wait_for_stop(uint32_t ms);

  // Progress counters for the reports.
  void progress(uint64_t bytes, uint64_t files, const std::string& filename);
  void set_snapctime(int64_t t) { snapctime_.store(t); }
  // The stream the run read or wrote, for the journal.
  void record_stream(uint64_t bytes, const std::string& sha256);

  // The wrap-up's session.
  summary_info summary;
  // Records the error line (stderr and the log) and answers the status.
  int32_t fail(int32_t status, const std::string& line);
  // The same for a failure found in what the engine holds (a damaged stored stream) before anything
  // the plug-in did: it stays the run's status when a cancel arrives after it, as one will once the
  // plug-in sees the stream end.
  int32_t refuse(int32_t status, const std::string& line);
  void note(const std::string& text);
  void log(const std::string& line);
  int64_t now() const;

  // ---- For the supervisor's thread ----
  void deliver_order(const ctl_messagep& message);
  void deliver_cancel(const ctl_messagep& message);
  void deliver_other(const ctl_messagep& message, const ctl_queuep& reply);
  void deliver_echo();

 private:
  class channel;

  int32_t converse();
  int32_t open_logfile();
  int32_t check_account();
  int32_t wait_for_order();
  int32_t decide_kind();
  int32_t check_ticket();
  int32_t check_engine_flags();
  // Hands the handler the requests that came before it could take them.
  void release_early_messages();
  void load_fault();
  bool hang_before_callback();
  void start_progress();
  void stop_progress();
  void send_status(bool finished, int32_t status);
  ctl_messagep status_message(bool finished, int32_t status);
  bool send(const ctl_messagep& message);
  void send_wrapup(int32_t status);
  void shutdown();

  managed_setup setup_;
  local_store& store_;
  managed_record& record_;
  std::vector<parsed_arg> all_args_;
  std::string account_;
  std::string key_;
  run_kind kind_ = run_kind::A;
  std::unique_ptr<kind_handler> handler_;
  std::unique_ptr<channel> channel_;
  ctl_messagep order_;
  workorderp flags_;
  std::vector<std::string> targets_;
  int log_fd_ = -1;
  datetime start_;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  ctl_messagep pending_order_;
  // Requests that came before the kind's handler was ready (a browse request right behind its
  // work order); handed to it once it is.
  bool handler_ready_ = false;
  std::vector<std::pair<ctl_messagep, ctl_queuep>> early_;
  bool echo_ = false;
  std::atomic<bool> refused_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> cancel_seen_{false};
  mutable std::atomic<bool> connection_lost_{false};

  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> files_{0};
  std::atomic<int64_t> snapctime_{0};
  std::mutex filename_lock_;
  std::string filename_;
  std::thread progress_;
  bool progress_stop_ = false;  // under lock_
};
