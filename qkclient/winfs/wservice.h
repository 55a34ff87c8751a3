// The service queries and the cluster-shared-volume probe: is the cluster service installed and does
// its storage folder hold a mount point; a service's state, start, stop (waiting up to 30 s),
// disabled test and image path; which enabled service runs the agent program from a folder. All go
// through the installed ServiceProvider (service_provider.h) and the registry; directory searches
// through the installed ReparseProvider. No call throws; failures are answers.
//
// Thread safety: no state of its own but one flag that keeps the probe's "installed" trace to one
// line per process; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "text/stringlist.h"
#include "text/ustring.h"
#include "winfs/reparse_provider.h"
#include "winfs/service_provider.h"

class cterminatethread;

// wservice also lets a program run as a service and manage its own registration from its command
// line: a program derives from it, supplies run() and any hooks, makes one object with the service
// name and hands its arguments to process_command_line before its normal start; an answer of 1
// means a service command was handled (or the service ran and ended) and the program stops. The
// service's life goes to the event log under its name (here: syslog). A stop control ends the
// process one second later with exit code 0, whatever run() is doing. On this machine the
// registration commands answer as the platform does without a service manager (not installed,
// installing fails with error 50), and "/ServiceStart" runs the service with SIGTERM and SIGINT as
// its stop controls. Console texts go to the standard error stream.
//
// Thread safety: the one object is reached from the service main's thread, the control handler's
// (the signal thread here) and the terminate thread; its status fields are atomics, reported whole.
class wservice {
 public:
  // Service states, controls and event types.
  enum : uint32_t {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
    SERVICE_CONTROL_STOP = 1,
    SERVICE_CONTROL_PAUSE = 2,
    SERVICE_CONTROL_CONTINUE = 3,
    SERVICE_CONTROL_INTERROGATE = 4,
    SERVICE_CONTROL_SHUTDOWN = 5,
    SERVICE_CONTROL_POWEREVENT = 13,
    NO_ERROR_ANSWER = 0,
    ERROR_CALL_NOT_IMPLEMENTED = 120,
    EVENTLOG_ERROR_TYPE = 1,
    EVENTLOG_INFORMATION_TYPE = 4,
  };

  // Makes this object the process's service object. Power events are accepted unless the
  // environment variable "VELMORA_ACCEPT_POWER_EVENTS" is "false" (any case).
  explicit wservice(const ustring& service_name);
  virtual ~wservice();
  wservice(const wservice&) = delete;
  wservice& operator=(const wservice&) = delete;

  // The service's work; returning ends the service.
  virtual void run() = 0;
  virtual bool on_init() { return true; }
  virtual void on_stop() {}
  virtual void on_interrogate() {}
  virtual void on_pause() {}
  virtual void on_continue() {}
  virtual void on_shutdown() {}
  virtual bool on_user_control(uint32_t /*control*/) { return false; }
  virtual void on_resume_automatic() {}

  // 1 when a service command was handled, 0 otherwise (no command, an option without its value).
  int process_command_line(int argc, char** argv);
  bool dispatch();
  void service_main(const stringlist& arguments);
  uint32_t control_handler(uint32_t control, uint32_t event_type);
  bool initialize();
  bool set_state(uint32_t state);
  bool install(int argc, char** argv, const ustring& description);
  bool remove();
  bool is_installed();
  bool set_image_path(const ustring& line);
  // The program's own path and its command line: the quoted path, then each argument quoted. An
  // argument holding a double quote would end its quotes early and smuggle further arguments into
  // the service's command line: it is refused (false).
  bool build_command_line(int argc, char** argv, ustring& program, ustring& line);
  bool report_event(uint16_t type, uint32_t id, const ustring* text);

  const ustring& name() const { return name_; }
  uint32_t controls_accepted() const { return status_.controls_accepted; }
  service_status status() const;
  // The service's arguments while its main runs: those it was started with, then the program's own
  // after its first.
  static stringlist service_arguments();
  // The process's service object (null before one is made).
  static wservice* instance();

  // The cluster service "ClusSvc" is installed and "%SystemDrive%\ClusterStorage" holds a mount
  // point. The folder is set once the service is found (also when the answer is false).
  static bool is_csv_service_installed(ustring& storage_folder);
  // The one enabled service that runs "<folder>\qkagent.exe": its names, true. False when none is,
  // or more than one is (the names then stay those of the first).
  static bool query_service_names_by_bindir(const ustring& folder, ustring& service, ustring& display);
  // The text without one pair of enclosing quotes (double or single).
  static ustring strip_quotes(const ustring& text);

 private:
  friend class cterminatethread;
  void report_status();

  int64_t status_handle_ = 0;
  service_status status_;
  mutable std::mutex status_lock_;
  ustring name_;
  uint32_t version_major_ = 1;
  uint32_t version_minor_ = 0;
  std::mutex event_lock_;
  int64_t event_source_ = 0;
  std::unique_ptr<cterminatethread> terminate_thread_;
  stringlist program_arguments_;
};

// A directory search of the cluster-shared-volume scans, closed when the holder goes; a failed
// close is reported to the user log.
class csv_find_handle {
 public:
  explicit csv_find_handle(std::unique_ptr<reparse_find> search) : search_(std::move(search)) {}
  ~csv_find_handle() { close(); }
  csv_find_handle(const csv_find_handle&) = delete;
  csv_find_handle& operator=(const csv_find_handle&) = delete;

  reparse_find* get() const { return search_.get(); }
  void close();

 private:
  std::unique_ptr<reparse_find> search_;
};

// The folder holds an entry that is a reparse point whose tag shares a bit with the mount-point
// tag; the first entry, when it is a reparse point, decides alone.
bool is_csv_mount_point(const ustring& folder);

// The state of a service with bit 0x20000000 added; -1 when it opened but its state could not be
// read; else the error of opening the manager or the service. An empty machine is this one.
int32_t query_service_state(const ustring& service, const ustring& machine);
// 0 or the error code of the step that failed; stop_service waits for the stop, ERROR_TIMEOUT after
// 30,000 ms.
uint32_t start_service(const ustring& service, const ustring& machine);
uint32_t stop_service(const ustring& service, const ustring& machine);
// Whether the service's start type is "disabled"; failed is 1 (with the message) when that could
// not be read, and the answer is then not meaningful.
bool IsServiceDisabled(const ustring& service, ustring& message, int32_t& failed);
// The service's registry "ImagePath", unexpanded; empty when missing or unreadable.
ustring service_image_path(const ustring& service);
