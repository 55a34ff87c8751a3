/*
 * Runs one simulated database made of a log file, data files and a state file that sums up the
 * log. commit appends a record to the log, then writes its pages and updates the state in memory;
 * checkpoint logs the totals and saves the state. Opening locks the database folder and loads the
 * state; if the log's size differs from the recorded end, recovery redoes the records past the
 * last known LSN through the same apply methods. That works because a record reaches the log
 * before its pages and before the saved state. create builds the files and publishes them in the
 * catalog last.
 */
#include "database.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "clock.h"
#include "journal.h"
#include "lsn.h"
#include "msdb.h"
#include "pages.h"
#include "sim_error.h"
#include "simtime.h"

namespace sim {

// ---- state ----

void db_state::mark_changed(uint32_t file_id, uint32_t page) {
  // One bit per page in 64-bit words, grown on demand. Page 130 is bit 2 of word 2, so the vector
  // grows to three words.
  auto& bits = dcm[file_id];
  if (bits.size() <= page / 64) bits.resize(page / 64 + 1);
  bits[page / 64] |= 1ull << (page % 64);
}

// A file without a bitmap, or a page past its end, counts as unchanged. The lookup uses find so
// that asking does not create an entry.
bool db_state::changed(uint32_t file_id, uint32_t page) const {
  auto it = dcm.find(file_id);
  if (it == dcm.end() || it->second.size() <= page / 64) return false;
  return (it->second[page / 64] >> (page % 64)) & 1;
}

namespace {

// to_doc writes its cells by position, so this order and the order there must change together.
const std::vector<std::string> kStateColumns = {"database_id",
                                                "start_vlf",
                                                "seed",
                                                "next_txn_id",
                                                "txn_count",
                                                "txn_digest",
                                                "last_txn_lsn",
                                                "last_txn_time",
                                                "checkpoint_lsn",
                                                "active_lsn",
                                                "last_lsn",
                                                "next_offset",
                                                "log_end",
                                                "last_log_backup_lsn",
                                                "log_chain_start",
                                                "diff_base_lsn",
                                                "diff_base_guid",
                                                "fork_lsn",
                                                "redo_lsn",
                                                "restored_base_lsn",
                                                "pending_stop"};

// In memory 0 means that there is no such LSN; on disk that is written as kNull. null_or_lsn
// reverses it.
std::string lsn_or_null(uint64_t v) { return v ? std::to_string(v) : kNull; }
uint64_t null_or_lsn(const std::string& s, const std::string& what) { return s == kNull ? 0 : to_uint(s, what); }

}  // namespace

tsv_doc db_state::to_doc(int database_id) const {
  tsv_doc doc;
  doc.table("state", kStateColumns)
      .rows.push_back({std::to_string(database_id),
                       std::to_string(start_vlf),
                       std::to_string(seed),
                       std::to_string(next_txn_id),
                       std::to_string(txn_count),
                       digest_text(txn_digest),
                       std::to_string(last_txn_lsn),
                       last_txn_time ? ticks_text(last_txn_time) : kNull,
                       std::to_string(checkpoint_lsn),
                       std::to_string(active_lsn),
                       std::to_string(last_lsn),
                       std::to_string(next_offset),
                       std::to_string(log_end),
                       lsn_or_null(last_log_backup_lsn),
                       lsn_or_null(log_chain_start),
                       lsn_or_null(diff_base_lsn),
                       diff_base_guid.null() ? kNull : diff_base_guid.text(),
                       lsn_or_null(fork_lsn),
                       lsn_or_null(redo_lsn),
                       lsn_or_null(restored_base_lsn),
                       pending_stop});
  auto& f = doc.table("file", {"file_id", "used_pages"});
  for (const auto& [id, n] : used) f.rows.push_back({std::to_string(id), std::to_string(n)});
  auto& d = doc.table("dcm", {"file_id", "first_page", "last_page"});
  for (const auto& [id, bits] : dcm) {
    // The bitmap's length in pages, rounded up to whole words, so the scan may cover page numbers
    // past the last marked one. They read as unchanged.
    const uint32_t pages = static_cast<uint32_t>(bits.size() * 64);
    uint32_t p = 0;
    while (p < pages) {
      if (!changed(id, p)) {
        ++p;
        continue;
      }
      // Changed pages are stored as inclusive runs: with pages 3, 4, 5 and 9 marked, the rows are
      // 3..5 and 9..9. q stops at the last page of the run and the scan goes on just after it.
      uint32_t q = p;
      while (q + 1 < pages && changed(id, q + 1)) ++q;
      d.rows.push_back({std::to_string(id), std::to_string(p), std::to_string(q)});
      p = q + 1;
    }
  }
  return doc;
}

db_state db_state::from_doc(const tsv_doc& doc) {
  const auto& t = doc.require_one("state", kStateColumns);
  const std::string& w = doc.source;
  // u reads columns that must hold a number, n those that may hold kNull. Using u for a nullable
  // column would make a new database's state unreadable.
  auto u = [&](const char* col) { return to_uint(t.at(0, col), w + ": " + col); };
  auto n = [&](const char* col) { return null_or_lsn(t.at(0, col), w + ": " + col); };
  db_state s;
  s.start_vlf = static_cast<uint32_t>(u("start_vlf"));
  s.seed = u("seed");
  s.next_txn_id = u("next_txn_id");
  s.txn_count = u("txn_count");
  if (!parse_digest(t.at(0, "txn_digest"), &s.txn_digest)) throw sim_error(w + ": txn_digest is not a digest");
  s.last_txn_lsn = u("last_txn_lsn");
  const std::string& when = t.at(0, "last_txn_time");
  if (when != kNull && !parse_ticks(when, &s.last_txn_time)) throw sim_error(w + ": last_txn_time is not a time");
  s.checkpoint_lsn = u("checkpoint_lsn");
  s.active_lsn = u("active_lsn");
  s.last_lsn = u("last_lsn");
  s.next_offset = u("next_offset");
  s.log_end = u("log_end");
  s.last_log_backup_lsn = n("last_log_backup_lsn");
  s.log_chain_start = n("log_chain_start");
  s.diff_base_lsn = n("diff_base_lsn");
  const std::string& g = t.at(0, "diff_base_guid");
  if (g != kNull && !parse_guid(g, &s.diff_base_guid)) throw sim_error(w + ": diff_base_guid is not a GUID");
  s.fork_lsn = n("fork_lsn");
  s.redo_lsn = n("redo_lsn");
  s.restored_base_lsn = n("restored_base_lsn");
  s.pending_stop = t.at(0, "pending_stop");
  const auto& f = doc.require("file", {"file_id", "used_pages"});
  for (size_t i = 0; i < f.rows.size(); ++i) {
    s.used[static_cast<uint32_t>(to_uint(f.at(i, "file_id"), w))] =
        static_cast<uint32_t>(to_uint(f.at(i, "used_pages"), w));
  }
  const auto& d = doc.require("dcm", {"file_id", "first_page", "last_page"});
  for (size_t i = 0; i < d.rows.size(); ++i) {
    uint32_t id = static_cast<uint32_t>(to_uint(d.at(i, "file_id"), w));
    // Read as 64-bit values so that the limit below is tested before they are narrowed to 32-bit
    // page numbers. The limit also bounds the bitmap that a bad row could ask for.
    uint64_t first = to_uint(d.at(i, "first_page"), w), last = to_uint(d.at(i, "last_page"), w);
    if (first > last || last >= (1u << 31))
      throw sim_error(w + ": dcm row " + std::to_string(i + 1) + " is not a page range");
    // The last page is included, matching the runs that to_doc writes.
    for (uint64_t p = first; p <= last; ++p) s.mark_changed(id, static_cast<uint32_t>(p));
  }
  return s;
}

// ---- database ----

database::database(const instance& inst, const database_row& row, access a)
    : inst_(inst), row_(row), dir_(inst.db_dir(row.database_id)) {
  // Taken from the catalog, so the rows must be there already; create uses the other constructor
  // for that reason.
  files_ = inst_.read_catalog()->files_of(row_.database_id);
  if (a == access::exclusive) {
    // The lock comes before the state is read, or another process could change state and log in
    // between.
    lock_ = file_lock(dir_ + "/lock", true);
    open_state();
    recover();
    return;
  }
  lock_ = file_lock(dir_ + "/lock", false);
  open_state();
  // Recovery writes pages, log and state, so a shared lock is not enough for it.
  if (needs_recovery()) {
    lock_.release();
    lock_ = file_lock(dir_ + "/lock", true);
    // The shared lock was given up before the exclusive one was granted, and another process may
    // have recovered or written meanwhile. The state is loaded again, and recover returns at once
    // if nothing is left to do.
    open_state();
    recover();
    lock_.release();
    lock_ = file_lock(dir_ + "/lock", false);
    // The same gap exists on the way back to the shared lock, so the state is read once more under
    // the lock that is kept.
    open_state();
  }
}

database::~database() = default;

// Replaces the state, the log object and the cached descriptors together, so nothing from before a
// lock change is carried over. The caller must hold the folder lock.
void database::open_state() {
  state_ = db_state::from_doc(tsv_doc::load(dir_ + "/state.conf"));
  const file_row* log_row = nullptr;
  for (const auto& f : files_) {
    if (f.type == "LOG" && !log_row) log_row = &f;
  }
  if (!log_row) throw sim_error("database '" + row_.name + "' has no log file");
  log_ = std::make_unique<log_file>(native_path(*log_row));
  fds_.clear();
}

// Replaces the file as a whole. Until this runs, changes to the state exist in memory alone and
// recovery has to rebuild them from the log.
void database::save_state() { write_file_atomic(dir_ + "/state.conf", state_.to_doc(row_.database_id).text()); }

std::string database::native_path(const file_row& f) const {
  return inst_.owner().native_path(inst_.host(), f.physical_name);
}

const file_row& database::file(uint32_t file_id) const {
  for (const auto& f : files_) {
    if (static_cast<uint32_t>(f.file_id) == file_id) return f;
  }
  throw sim_error("database '" + row_.name + "' has no file " + std::to_string(file_id));
}

// Opens a data file on first use and keeps the descriptor in fds_ until open_state clears it. Log
// files are refused, as they go through log_.
int database::data_fd(uint32_t file_id) {
  auto it = fds_.find(file_id);
  if (it != fds_.end()) return it->second.get();
  const file_row& f = file(file_id);
  if (f.type != "ROWS")
    throw sim_error("file " + std::to_string(file_id) + " of '" + row_.name + "' is not a data file");
  return fds_.emplace(file_id, open_file(native_path(f), O_RDWR)).first->second.get();
}

// The casts widen before the multiplication, so a high page number does not overflow 32 bits. The
// buffer must hold count whole pages.
void database::read_pages(uint32_t file_id, uint32_t first, uint32_t count, uint8_t* out) {
  pread_all(data_fd(file_id), out, static_cast<size_t>(count) * kPageSize, static_cast<uint64_t>(first) * kPageSize,
            file(file_id).physical_name);
}

void database::write_pages(uint32_t file_id, uint32_t first, uint32_t count, const uint8_t* data) {
  pwrite_all(data_fd(file_id), data, static_cast<size_t>(count) * kPageSize, static_cast<uint64_t>(first) * kPageSize,
             file(file_id).physical_name);
}

// Two positions move together here but mean different things. log_end is the physical end of the
// file and shrinks when the log is compacted; next_offset is the logical offset from which LSNs
// are made and is not reduced by that, so LSNs keep rising.
uint64_t database::append(record_type type, int64_t ticks, const std::string& payload) {
  log_record r;
  r.type = type;
  r.lsn = lsn_at(state_.start_vlf, state_.next_offset);
  // The VLF number is what remains of an LSN after division by 10^15. The test runs before
  // anything is written, so a full log leaves file and state unchanged.
  if (r.lsn / 1000000000000000ull >= kMaxVlf) throw sim_error("log of database '" + row_.name + "' is full");
  r.ticks = ticks;
  r.payload = payload;
  std::string bytes = r.encode();
  if (bytes.size() > kMaxRecordSize)
    throw sim_error("log record of " + std::to_string(bytes.size()) + " bytes is too large");
  // The log is written before the state moves and before any page is touched. If the process dies
  // after this line, the log is longer than the saved log_end, and the next open sees that and
  // redoes the record.
  log_->write_at(state_.log_end, bytes);
  state_.log_end += bytes.size();
  state_.next_offset += bytes.size();
  state_.last_lsn = r.lsn;
  // Transactions are applied as part of the append, from the encoded record, just as recover does
  // it. Other record types are only logged here; the caller applies them, as create does for
  // FILE_GROW.
  if (type == record_type::txn) {
    txn_body t;
    decode_txn(payload, &t);
    apply_txn(r, t, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  return r.lsn;
}

// Copies an already encoded record with its own LSN. It neither applies the record nor saves the
// state; that is left to the caller.
void database::append_raw(const log_record& r, const uint8_t* raw, size_t len) {
  // A gap forward is allowed, a step back is not, because LSNs must rise along the log.
  if (r.lsn < lsn_at(state_.start_vlf, state_.next_offset)) {
    throw sim_error("log record at LSN " + std::to_string(r.lsn) + " lies before the end of the log of '" + row_.name +
                    "'");
  }
  log_->write_at(state_.log_end, std::string(reinterpret_cast<const char*>(raw), len));
  state_.log_end += len;
  // Derived from the record's LSN and not from the old offset, since there may be a gap. A record
  // of 200 bytes at logical offset 5000 makes the next offset 5200, wherever the previous record
  // ended.
  state_.next_offset = offset_of(state_.start_vlf, r.lsn) + len;
  state_.last_lsn = r.lsn;
}

// Opens the data files up front instead of at the first read or write of each.
void database::open_files() {
  for (const auto& f : files_) {
    if (f.type == "ROWS") data_fd(static_cast<uint32_t>(f.file_id));
  }
}

// Fills in txn_id in the caller's object. The id counts as used once apply_txn has moved
// next_txn_id past it, so a commit refused before the log write does not consume one. The state
// file is not saved here.
uint64_t database::commit(txn_body& txn, int64_t ticks) {
  if (txn.writes.empty() || txn.writes.size() > kMaxTxnWrites) throw sim_error("a transaction writes 1 to 1000 pages");
  txn.txn_id = state_.next_txn_id;
  return append(record_type::txn, ticks, encode_txn(txn));
}

// Shared by append and recover. raw must be the encoded record exactly as it stands in the log,
// because the digest is computed over those bytes.
void database::apply_txn(const log_record& r, const txn_body& t, const uint8_t* raw, size_t len, bool record_marks) {
  uint8_t page[kPageSize];
  for (const auto& w : t.writes) {
    const file_row& f = file(w.file_id);
    // Page 0 holds the file header that create writes, so a transaction may touch pages 1 to
    // size_pages - 1.
    if (w.page_no == 0 || w.page_no >= f.size_pages) {
      throw sim_error("transaction " + std::to_string(t.txn_id) + " writes page " + std::to_string(w.page_no) +
                      " outside file " + std::to_string(w.file_id) + " of '" + row_.name + "'");
    }
    // The content depends on the file, page, LSN and seed alone, not on what the page held before.
    // Redoing a record whose page was already written therefore gives the same page.
    make_data_page(page, w.file_id, w.page_no, r.lsn, w.seed);
    write_pages(w.file_id, w.page_no, 1, page);
    uint32_t& used = state_.used[w.file_id];
    // used is a count, not a page number: writing page 9 makes it at least 10. Writing a lower
    // page does not reduce it.
    used = std::max(used, w.page_no + 1);
    state_.mark_changed(w.file_id, w.page_no);
  }
  // The previous digest is an input, so the result reflects the sequence of transactions and not
  // just the set of them.
  state_.txn_digest = chain_digest(state_.txn_digest, raw, len);
  ++state_.txn_count;
  state_.last_txn_lsn = r.lsn;
  state_.last_txn_time = r.ticks;
  // The maximum keeps the counter from falling when an applied record carries a lower id than
  // those already issued.
  state_.next_txn_id = std::max(state_.next_txn_id, t.txn_id + 1);
  // Callers that must not write mark history pass record_marks as false; pages, digest and
  // counters are still updated.
  if (record_marks && !t.mark.empty()) {
    msdb history(inst_);
    const std::string lsn = std::to_string(r.lsn);
    tsv_table marks = history.read("logmarkhistory");
    // A mark redone after a crash is there already; another branch's mark at the same LSN (each
    // recovery path starts at a VLF of its own, two from one point at the same one) is not it.
    for (size_t i = 0; i < marks.rows.size(); ++i) {
      if (marks.at(i, "lsn") == lsn && marks.at(i, "database_name") == row_.name &&
          marks.at(i, "mark_name") == t.mark && marks.at(i, "mark_time") == ticks_text(r.ticks))
        return;
    }
    history.append("logmarkhistory", [&](uint64_t) {
      return std::vector<std::string>{row_.name, t.mark, t.description, t.user, lsn, ticks_text(r.ticks)};
    });
  }
}

// Writes fresh pages for the half-open range from..to and marks them changed. The transaction
// digest and count stay as they are, since this is not a transaction.
void database::apply_file_grow(const log_record& r, const file_grow_body& g) {
  const file_row& f = file(g.file_id);
  if (g.from == 0 || g.to > f.size_pages) throw sim_error("FILE_GROW outside file " + std::to_string(g.file_id));
  // At most 256 pages are held in memory at once. A range 1..600 has 599 pages and is written as
  // 256, 256 and 87.
  std::vector<uint8_t> pages(static_cast<size_t>(std::min<uint32_t>(g.to - g.from, 256)) * kPageSize);
  for (uint32_t p = g.from; p < g.to;) {
    uint32_t n = std::min<uint32_t>(g.to - p, 256);
    for (uint32_t k = 0; k < n; ++k) make_data_page(&pages[k * kPageSize], g.file_id, p + k, r.lsn, 0);
    write_pages(g.file_id, p, n, pages.data());
    for (uint32_t k = 0; k < n; ++k) state_.mark_changed(g.file_id, p + k);
    p += n;
  }
  uint32_t& used = state_.used[g.file_id];
  used = std::max(used, g.to);
}

// Logs the current digest, count and used pages, then saves the state, so that the log size and
// log_end agree again for the next open.
uint64_t database::checkpoint(int64_t ticks) {
  checkpoint_body c;
  c.txn_digest = state_.txn_digest;
  c.txn_count = state_.txn_count;
  for (const auto& [id, n] : state_.used) c.used.emplace_back(id, n);
  uint64_t lsn = append(record_type::checkpoint, ticks, encode_checkpoint(c));
  // Set before either branch below, because both save the state and the saved copy must name this
  // checkpoint.
  state_.checkpoint_lsn = lsn;
  if (row_.recovery_model == "SIMPLE") {
    truncate_log(lsn);  // saves the state
  } else {
    save_state();
  }
  return lsn;
}

// Makes the first record at or after lsn the start of the active log and drops what lies before it
// from the file. next_offset is left alone, so later LSNs go on from where they were.
void database::truncate_log(uint64_t lsn) {
  log_header h = log_->header();
  // 0 stands for not found. It cannot be a record's position, since the log's header comes first
  // in the file.
  uint64_t at = 0;
  log_->scan(h.first_active, state_.log_end, [&](const log_record& r, uint64_t pos, size_t, const uint8_t*) {
    // Returning true goes on to the next record; returning false ends the scan at the first one to
    // keep.
    if (r.lsn < lsn) return true;
    at = pos;
    return false;
  });
  if (at == 0) throw sim_error("log of '" + row_.name + "' has no record at LSN " + std::to_string(lsn));
  h.first_active = at;
  log_->write_header(h);
  state_.active_lsn = lsn;
  // The state is saved before and after the file shrinks; a kill in between is settled by
  // recovery, which rescans the active log whenever its size differs from the state.
  save_state();
  // compact returns the number of bytes removed. With log_end 9000 and 4000 bytes removed, the end
  // becomes 5000.
  state_.log_end -= log_->compact(state_.log_end);
  save_state();
}

// The size is the whole test: an append that was never followed by a saved state makes the file
// longer than log_end.
bool database::needs_recovery() const { return log_->size() != state_.log_end; }

// Brings pages and state up to the end of the log. Both constructors' callers reach it with the
// exclusive lock held, which it needs because it writes pages, log and state. For example, with
// log_end 1000, a file of 1350 bytes and one whole new record ending at 1200, it redoes that
// record and cuts 150 bytes.
void database::recover() {
  if (!needs_recovery()) return;
  const uint64_t size = log_->size();
  // Copied before the scan, because the scan advances state_.last_lsn while it redoes records.
  const uint64_t known_last = state_.last_lsn;
  uint64_t good_end = log_->header().first_active;
  uint64_t seen_last = 0;
  size_t redone = 0;
  log_->scan(log_->header().first_active, size, [&](const log_record& r, uint64_t at, size_t len, const uint8_t* raw) {
    // Moves for known records too, so it ends up behind the last whole record whether or not that
    // one needed redo.
    good_end = at + len;
    seen_last = r.lsn;
    // The saved state already includes this record. Applying it again would count the transaction
    // twice and change the digest.
    if (r.lsn <= known_last) return true;
    ++redone;
    // Taken from the LSN because copied records may have left gaps in the logical offsets.
    state_.next_offset = offset_of(state_.start_vlf, r.lsn) + len;
    state_.last_lsn = r.lsn;
    if (r.type == record_type::txn) {
      txn_body t;
      if (!decode_txn(r.payload, &t)) throw sim_error("log of '" + row_.name + "' has a damaged transaction");
      apply_txn(r, t, raw, len);
    } else if (r.type == record_type::file_grow) {
      file_grow_body g;
      if (decode_file_grow(r.payload, &g)) apply_file_grow(r, g);
    } else if (r.type == record_type::checkpoint) {
      state_.checkpoint_lsn = r.lsn;
    }
    return true;
  });
  // A log that stops before the state's last LSN has lost records that the state already counts.
  // Redo cannot repair that, so the open fails instead of going on with a state the log does not
  // support.
  if (seen_last < known_last) {
    throw sim_error("log of database '" + row_.name + "' ends at LSN " + std::to_string(seen_last) + " before LSN " +
                    std::to_string(known_last) + " that its state records");
  }
  if (good_end < size) log_->truncate(good_end);  // a record cut short by a killed writer
  state_.log_end = good_end;
  journal_append(inst_.owner().root(), "recovery",
                 inst_.server_name() + "/" + row_.name + ": redid " + std::to_string(redone) + " records, cut " +
                     std::to_string(size - good_end) + " bytes");
  // Saves the recovered state. Without it the sizes would still differ and the next open would
  // redo the same records.
  checkpoint(sim_clock(inst_.owner()).next());
}

// Builds a new database in order: check the request, lay out the file rows, check the paths,
// create the files, fill the first pages, and add the rows to the catalog. Errors before the try
// block leave nothing on disk; inside it, the files made so far are removed again.
database_row database::create(const instance& inst, const database_spec& spec, int64_t create_time) {
  if (spec.name.empty() || spec.name.size() > 128)
    throw sim_error("database name '" + spec.name + "' must have 1 to 128 characters");
  if (spec.files.empty()) throw sim_error("database '" + spec.name + "' needs files");
  // Held to the end, so the name and id checked below are still free when the rows are added.
  // update_catalog_locked relies on this lock.
  file_lock hold = inst.lock(true);
  instance_conf ic = inst.conf();
  auto cat = inst.read_catalog();
  if (cat->find(spec.name, ic.case_sensitive())) {
    throw sim_error("database '" + spec.name + "' already exists on server " + inst.server_name());
  }
  database_row row;
  // The four system databases have fixed ids; others get the next one after the highest in the
  // catalog.
  row.database_id = spec.is_system && spec.name == "master"   ? 1
                    : spec.is_system && spec.name == "tempdb" ? 2
                    : spec.is_system && spec.name == "model"  ? 3
                    : spec.is_system && spec.name == "msdb"   ? 4
                                                              : cat->next_database_id();
  row.name = spec.name;
  row.database_guid = new_guid();
  row.family_guid = new_guid();
  row.recovery_fork_guid = new_guid();
  row.recovery_model = spec.recovery_model;
  row.owner = spec.owner.empty() ? inst.host() + "\\Administrator" : spec.owner;
  row.create_date = create_time;
  row.compatibility_level = ic.major() * 10;
  row.is_system = spec.is_system;

  std::vector<file_row> files;
  // 1 and 2 are reserved for the first data file and the log. Files given as data, log, data get
  // ids 1, 2 and 3.
  int next_rows_id = 3;
  int next_space = 2;
  bool have_rows = false, have_log = false;
  std::map<std::string, int> spaces = {{"PRIMARY", 1}};
  for (const auto& fs : spec.files) {
    file_row f;
    f.database_id = row.database_id;
    f.type = fs.type;
    f.logical_name = fs.logical_name;
    // A megabyte is 128 pages, and a size of 0 is raised to 1 MB: 0 gives 128 pages, 5 gives 640.
    f.size_pages = std::max<uint32_t>(fs.size_mb, 1) * 128;
    if (fs.type == "LOG") {
      if (have_log) throw sim_error("database '" + spec.name + "': only one log file is supported");
      have_log = true;
      f.file_id = 2;
      f.data_space_id = 0;
    } else if (fs.type == "ROWS") {
      f.file_id = have_rows ? next_rows_id++ : 1;
      f.filegroup = fs.filegroup;
      auto it = spaces.find(fs.filegroup);
      // A filegroup seen before keeps its number; a new one takes the next from 2. PRIMARY is
      // already in the map as 1.
      f.data_space_id = it != spaces.end() ? it->second : (spaces[fs.filegroup] = next_space++);
    } else {
      throw sim_error("database '" + spec.name + "': file type " + fs.type + " is not supported by the simulator");
    }
    // Must be chosen before have_rows is updated on the next line, or the first data file would
    // get .ndf instead of .mdf.
    const char* ext = fs.type == "LOG" ? ".ldf" : have_rows ? ".ndf" : ".mdf";
    have_rows |= fs.type == "ROWS";
    f.physical_name =
        fs.physical_name.empty() ? inst.data_folder() + "\\" + safe_file_name(fs.logical_name) + ext : fs.physical_name;
    files.push_back(f);
  }
  if (!have_rows || !have_log) throw sim_error("database '" + spec.name + "' needs a data file and a log file");
  if (files[0].file_id != 1) throw sim_error("database '" + spec.name + "': the first file must be a data file");

  const estate& e = inst.owner();
  std::vector<std::string> created;
  // Every path is checked before the first file is created, so a missing folder or a taken name is
  // reported with nothing to undo.
  for (const auto& f : files) {
    std::string native = e.native_path(inst.host(), f.physical_name);
    std::string folder = native.substr(0, native.rfind('/'));
    if (!exists(folder)) {
      throw sim_error("directory lookup for the file \"" + f.physical_name + "\" failed: folder " + folder +
                      " does not exist");
    }
    if (exists(native)) throw sim_error("file " + f.physical_name + " already exists (" + native + ")");
  }
  std::string dir = inst.db_dir(row.database_id);
  if (exists(dir + "/state.conf")) throw sim_error("database folder " + dir + " is already in use");
  try {
    make_dirs(dir);
    db_state st;
    st.start_vlf = spec.start_vlf ? spec.start_vlf : ic.lsn_start_vlf;
    // Mixes the creation time, the id and the GUID bytes into the starting seed. The arithmetic is
    // unsigned and simply wraps on overflow.
    uint64_t seed_src = create_time ^ (static_cast<uint64_t>(row.database_id) << 40);
    for (uint8_t b : row.database_guid.b) seed_src = seed_src * 131 + b;
    st.seed = seed_src;
    const uint64_t first_lsn = lsn_at(st.start_vlf, 0);
    for (const auto& f : files) {
      std::string native = e.native_path(inst.host(), f.physical_name);
      if (f.type == "LOG") {
        log_header h;
        h.start_vlf = st.start_vlf;
        h.database_guid = row.database_guid;
        h.fork_guid = row.recovery_fork_guid;
        log_file::create(native, h);
        created.push_back(native);
        continue;
      }
      // O_EXCL refuses a file that appeared since the check above. Its path joins created only
      // after the open, so the cleanup does not delete a file that this call did not make.
      fd_holder fd = open_file(native, O_RDWR | O_CREAT | O_EXCL, 0644);
      created.push_back(native);
      if (::ftruncate(fd.get(), static_cast<off_t>(f.size_pages) * kPageSize) != 0) {
        throw sim_error("cannot size " + native);
      }
      file_header fh;
      fh.family_guid = row.family_guid;
      fh.file_id = static_cast<uint32_t>(f.file_id);
      fh.data_space_id = static_cast<uint32_t>(f.data_space_id);
      fh.creation_lsn = first_lsn;
      fh.logical_name = f.logical_name;
      uint8_t page[kPageSize];
      make_file_header(page, fh);
      pwrite_all(fd.get(), page, kPageSize, 0, native);
      // The header page counts as used, and so used starts at 1.
      st.used[static_cast<uint32_t>(f.file_id)] = 1;
    }
    write_file_atomic(dir + "/state.conf", st.to_doc(row.database_id).text());
    {
      // The database object reads its files from the catalog, which does not list them yet.
      database db(inst, row, files);
      for (const auto& f : files) {
        if (f.type != "ROWS") continue;
        // The first quarter of the file after the header, and at least page 1. A file of 128 pages
        // gets the range 1..32, which is 31 pages.
        file_grow_body g{static_cast<uint32_t>(f.file_id), 1, std::max<uint32_t>(2, f.size_pages / 4)};
        log_record r;
        // append does not apply FILE_GROW, so the record is applied by hand. It needs the LSN that
        // append returned, because the new pages are stamped with it.
        r.lsn = db.append(record_type::file_grow, create_time, encode_file_grow(g));
        r.ticks = create_time;
        db.apply_file_grow(r, g);
      }
      // Set before the checkpoint, which saves it. Under SIMPLE recovery the checkpoint then moves
      // it on to its own LSN.
      db.state_.active_lsn = first_lsn;
      db.checkpoint(create_time);
    }
    // Comes last, after the block above has closed the database object, so the catalog never lists
    // a database whose files are unfinished.
    inst.update_catalog_locked([&](catalog& c) {
      c.databases.push_back(row);
      c.files.insert(c.files.end(), files.begin(), files.end());
    });
  } catch (...) {
    for (const auto& p : created) ::unlink(p.c_str());
    ::unlink((dir + "/state.conf").c_str());
    throw;
  }
  return row;
}

// Used by create while the catalog does not list the files yet. It takes the exclusive lock and
// loads the state but does not run recovery, since the log has just been made.
database::database(const instance& inst, const database_row& row, const std::vector<file_row>& files)
    : inst_(inst), row_(row), files_(files), dir_(inst.db_dir(row.database_id)) {
  lock_ = file_lock(dir_ + "/lock", true);
  open_state();
}

}  // namespace sim
