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

#include "text/ustring.h"
#include "winfs/reparse_provider.h"

class wservice {
 public:
  // The cluster service "ClusSvc" is installed and "%SystemDrive%\ClusterStorage" holds a mount
  // point. The folder is set once the service is found (also when the answer is false).
  static bool is_csv_service_installed(ustring& storage_folder);
  // The one enabled service that runs "<folder>\qkagent.exe": its names, true. False when none is,
  // or more than one is (the names then stay those of the first).
  static bool query_service_names_by_bindir(const ustring& folder, ustring& service, ustring& display);
  // The text without one pair of enclosing quotes (double or single).
  static ustring strip_quotes(const ustring& text);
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
