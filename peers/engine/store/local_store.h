// local_store: the engine stand-in's backup store, "the backup server" of one test or demo root.
//
//   <store>/ (0700)       store.xml {format=1, next_label, next_journal}; lock (flock: labels, commits)
//     accounts/<entified account>/account.xml       {name, id, salt, hash, retention_days, require_ticket}
//     accounts/<entified account>/backups/<label>/  one folder per backup, made only by rename from tmp/
//         backup.xml, streams/<entified fullname>.dat + .meta (with the segment record), view.xml (views), comments/*, workorder.xml
//     tmp/<label>.<pid>.<start>/                    staging; swept once its owner is gone
//     journal/<seq>-<kind>.xml                      one document per run
//
// A backup folder exists whole or not at all: everything is written and fsynced in tmp/, then
// renamed into backups/ under the lock. Label numbers come from one store-wide counter.
// Thread safety: none; one process uses one object on one thread, processes serialise on the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "peers/common/segment_digests.h"

// A failure with the run status the engine exits with.
struct store_error : std::runtime_error {
  store_error(int32_t status, const std::string& what) : std::runtime_error(what), run_status(status) {}
  int32_t run_status;
};

struct account_record {
  std::string name, id, salt, hash;  // hash: hex sha256(salt + password)
  int32_t retention_days = 30;
  bool require_ticket = false;
};

struct stream_record {
  std::string fullname;  // as received, entities still in the text
  uint64_t size = 0;
  std::string sha256;
  // Kept in the stream's meta only (backup.xml lists the streams without it); none in a stream
  // stored before segments.
  standin::segment_record segments = {};
};

struct view_entry {
  std::string acnt;
  uint64_t labelnum = 0;
  std::string fullname;
  std::string saveas;  // the stream key the view presents the stream under; empty: its own
};

struct backup_record {
  std::string account;
  uint64_t labelnum = 0;
  std::string label;
  std::string kind = "partial";  // partial | cumulative | view
  bool hidden = false;
  std::string state = "complete";
  int64_t ctime = 0, snapctime = 0, expires = 0;  // UTC seconds; expires 0: never
  int32_t plugin = 3006;
  std::string workorderid, backup_type, run_id;
  uint64_t parent_cumulative = 0;
  std::vector<stream_record> streams;
  std::vector<view_entry> view;

  bool visible() const { return !hidden && kind != "cumulative"; }
  bool expired(int64_t now) const { return expires != 0 && expires <= now; }
};

// A stream as a backup presents it: the record (under the name the backup presents) and the
// backup whose folder holds its data, with the name that folder stores it under.
struct resolved_stream {
  stream_record stream;
  std::string account;
  uint64_t holder = 0;
  std::string stored_name;
};

class local_store {
 public:
  explicit local_store(std::string root);
  const std::string& root() const { return root_; }

  // Makes the layout (an existing store is left as it is).
  void create();
  // Throws EXIT_CONNECT when the store is missing or unreadable.
  void require() const;

  void add_account(const account_record& account, const std::string& password);
  std::optional<account_record> account(const std::string& name) const;
  static bool password_matches(const account_record& account, const std::string& password);
  std::vector<std::string> account_names() const;

  std::vector<backup_record> backups(const std::string& account) const;
  std::optional<backup_record> backup(const std::string& account, uint64_t labelnum) const;
  // The backup of a label number in any account.
  std::optional<backup_record> find_backup(uint64_t labelnum) const;
  std::string backup_folder(const std::string& account, uint64_t labelnum) const;
  std::string accounts_folder() const { return root_ + "/accounts"; }
  std::string stream_file(const std::string& account, uint64_t labelnum, const std::string& fullname) const;

  // Whether two stream names name one stream: their logical keys (numeric character references
  // resolved, "&#x5c;" is a backslash) are equal, server and database without regard to case.
  static bool same_stream(const std::string& a, const std::string& b);
  // The name a view entry presents its stream under: its own, or its key replaced by the save-as key.
  static std::string presented_name(const view_entry& entry);
  // The stream an entry names; nullopt when it does not resolve to a complete stream. A merge
  // stores its entries resolved (direct_entry), so an entry names the backup that holds its
  // stream; views stored before that may name a view, which is followed entry by entry, and an
  // entry that leads back to one already followed is a loop and does not resolve.
  std::optional<resolved_stream> resolve(const view_entry& entry) const;
  // Where a resolution reads a backup: the record of (account, label number); nullptr for none.
  using backup_lookup = std::function<const backup_record*(const std::string& account, uint64_t labelnum)>;
  // resolve() over the records the lookup answers. path_out, when given, receives each backup the
  // resolution reads, in order, the one it fails at included.
  static std::optional<resolved_stream> resolve_in(const view_entry& entry, const backup_lookup& lookup,
                                                   std::vector<std::pair<std::string, uint64_t>>* path_out = nullptr);
  // The entry a view stores for a resolved stream it presents under the name presented: it names
  // the backup that holds the stream and the stream's own key, with the presented key as its
  // save-as key when the two differ. A chain of views of any length then resolves in one step.
  static view_entry direct_entry(const std::string& presented, const resolved_stream& stream);
  // The streams a backup presents: its own, or the resolved entries of its view (unresolved
  // entries are left out; unresolved_out counts them).
  std::vector<resolved_stream> presented(const backup_record& backup, int* unresolved_out = nullptr) const;
  // The data file of a resolved stream.
  std::string data_file(const resolved_stream& s) const { return stream_file(s.account, s.holder, s.stored_name); }

  // ---- Staging and commit.
  uint64_t allocate_label();
  // A fresh staging folder for the label, owned by this process.
  std::string make_staging(uint64_t labelnum);
  // Writes backup.xml (and view.xml) into the staging folder, syncs it and renames it into the
  // account's backups under the lock.
  void commit(const std::string& staging, const backup_record& backup);
  // Writes one stream's data and meta into the staging folder; answers its record.
  stream_record stage_stream(const std::string& staging, const std::string& fullname, const std::string& data);
  // The data file of a stream written piece by piece into the staging folder; finish_stream
  // writes its meta once the data is complete and synced.
  std::string staged_data_path(const std::string& staging, const std::string& fullname) const;
  void finish_stream(const std::string& staging, const stream_record& stream);
  // The segment record in the meta beside a stored stream's data (none for a stream stored before
  // segments); throws EXIT_DUMPSTREAM when the meta cannot be read.
  standin::segment_record segments_of(const resolved_stream& s) const;
  // Moves the staged streams into a committed backup under the lock and rewrites its backup.xml
  // (streams added to a cumulative backup); a stream it holds already is refused.
  void add_to_backup(const std::string& staging, const std::string& account, uint64_t labelnum,
                     const std::vector<stream_record>& streams);
  // Removes a staging folder (a run that does not commit).
  void discard_staging(const std::string& staging);

  // ---- Journals.
  // Stores the document as journal/<seq>-<kind>.xml; answers its path ("" when it failed).
  std::string write_journal(const std::string& kind, const std::string& document);

  // ---- Administration (the check is store_check.h's).
  // Removes staging folders whose owner is gone; answers how many.
  int sweep();
  // Deletes expired visible backups, then cumulative and hidden partial backups no live backup
  // reaches and older than the grace; answers the label numbers deleted.
  std::vector<uint64_t> prune(int64_t now, int64_t partial_grace_seconds);
  // Flips the byte at offset of a stored stream (validation tests).
  void corrupt(uint64_t labelnum, const std::string& fullname, uint64_t offset);

  // The entified element of a name; throws EXIT_TARGETLIST for a name no folder may carry.
  static std::string element_of(const std::string& name);
  static std::string backup_to_xml(const backup_record& backup);
  static std::optional<backup_record> backup_from_xml(const std::string& text);

 private:
  std::string account_folder(const std::string& account) const;
  // Removes a backup folder by renaming it into tmp/ first, so no half-deleted backup remains.
  void remove_backup(const std::string& account, uint64_t labelnum);

  std::string root_;
};

// The store's lock, held while it lives.
class store_lock {
 public:
  explicit store_lock(const std::string& root);
  ~store_lock();
  store_lock(const store_lock&) = delete;
  store_lock& operator=(const store_lock&) = delete;

 private:
  int fd_ = -1;
};
