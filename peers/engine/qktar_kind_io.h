// qktar_kind_io: what the engine's runs against stored backups (view merge, validation, restore to
// files, browse) share: the request a managed run hands them, the outcome its wrap-up reports, the
// engine's reading of the sub-work order (its flags and target names), and the data path that
// meets progress, cancel and the byte faults of the fault plan. One run, one thread; the cancel
// test may read a flag another thread sets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "peers/engine/store/local_store.h"
#include "xml/workorder.h"
#include "xml/xml_message.h"

// A sub-work order as the engine's kinds read it.
struct kind_request {
  local_store* store = nullptr;
  std::string account;           // the run's account
  xml_messagep work_order;       // the sub-work order's element
  std::string work_order_image;  // its log image, secrets masked: stored beside a new backup
  std::string backup_type;       // --backup-type, for a merge
  std::string run_id;            // QKTAR_RUNID
  int64_t now = 0;               // UTC seconds
};

// What the run's wrap-up reports: the run status (0 or a run status of the exit-code table), the
// error text, and the summary's session values.
struct kind_outcome {
  int32_t run_status = 0;
  std::string message;
  std::vector<std::string> warnings;
  std::string session_type;  // "qktarmerge", "qktarvalidate", "qktarfiles"
  uint64_t labelnum = 0;     // the backup made (merge) or read
  std::string label;
  int64_t backuptime = 0;
  bool snapview_stat = false;
  uint64_t files = 0, bytes = 0, newbytes = 0;

  // The backup the run made or read names the session.
  void about(const backup_record& b) {
    labelnum = b.labelnum;
    label = b.label;
    backuptime = b.ctime;
  }
  kind_outcome& fail(int32_t status, std::string why) {
    run_status = status;
    message = std::move(why);
    return *this;
  }
};

// The plug-in's own flags carry its plug-in number; the engine ignores them.
inline constexpr int32_t PLUGIN_PIDNUM = 3006;

// The value of an engine flag: the last one of the name in the first of agent_directives,
// free-form, catalog and directives that has a non-empty one; flags of the plug-in's number are
// skipped. Empty when none.
std::string engine_flag(const workorder& order, const std::string& name);
// Every value of the name in agent_directives, in order (commentfile comes several times).
std::vector<std::string> engine_flag_values(const workorder& order, const std::string& name);
bool flag_is_true(const std::string& value);
// The pieces of s between the separators, empty ones included (one piece for an s without any).
std::vector<std::string> split_at(const std::string& s, char sep);

// The target list's path names as received; nullopt when the list holds a view or a name the
// list's rules refuse. An absent list is an empty one.
std::optional<std::vector<std::string>> target_names(const workorder& order);

// The stored backup the sub-work order names by labelnum (or by label: the newest visible,
// unexpired backup of that label) in the account; nullopt, with the reason, when there is none.
std::optional<backup_record> named_backup(const local_store& store, const std::string& account, const workorder& order,
                                          int64_t now, std::string& why);

// The data path of a run: counts the bytes and files it moves, reports them, and applies the
// fault plan's byte faults: crash-after:N[:SIG] kills the process once N bytes have moved,
// hang-mid-stream:N stops at N bytes until the run is cancelled, slow:R moves at most R bytes a
// second, disk-full:N fails the write that reaches N bytes.
class data_path {
 public:
  using progress_fn = std::function<void(uint64_t bytes, uint64_t files, const std::string& name)>;
  explicit data_path(std::string fault_action = "", std::function<bool()> cancelled = nullptr,
                     progress_fn progress = nullptr);

  bool cancelled() const { return cancelled_ && cancelled_(); }
  // The size of the next chunk, at most wanted: a fault's byte count ends a chunk.
  size_t next_chunk(size_t wanted) const;
  // Accounts n bytes moved of the named stream; 0 to go on, else the run status to stop with
  // (EXIT_CANCELED once cancelled, EXIT_DISKFULL when disk-full is reached). crash-after does not
  // return.
  int32_t advance(uint64_t n, const std::string& name);
  // Whether a write of the next n bytes meets the disk-full fault (then it fails with ENOSPC).
  bool disk_full_within(uint64_t n) const;
  void file_done(const std::string& name);
  uint64_t bytes() const { return bytes_; }
  uint64_t files() const { return files_; }

 private:
  std::string action_;
  uint64_t at_ = 0;  // the fault's byte count
  int signal_ = 9;
  uint64_t rate_ = 0;
  bool hung_ = false;
  std::function<bool()> cancelled_;
  progress_fn progress_;
  uint64_t bytes_ = 0, files_ = 0;
  int64_t started_ms_ = 0;
};

// Reads one stored stream in chunks through dp, handing each chunk to the sink (which answers 0
// or the run status to stop with) and hashing it. 0 when the bytes match the record's size and
// SHA-256; else the run status with the reason: EXIT_DUMPSTREAM for a stream that cannot be read
// or does not match, dp's or the sink's status when they stop it.
using chunk_sink = std::function<int32_t(const char* data, size_t size)>;
int32_t read_stored_stream(const local_store& store, const resolved_stream& s, data_path& dp, const chunk_sink& sink,
                           std::string& why);
