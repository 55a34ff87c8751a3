/*
 * Saves a database as a folder of data file copies plus snapshot.tsv, and later checks a database
 * against its own log, such a folder and its restore history. The log is first replayed into a map
 * of what each page should hold, the pages on disk are held against that map, and only then come
 * the snapshot and the history. Findings are collected as text, while unreadable input such as a
 * bad snapshot.tsv throws. The database object holds the shared lock throughout, so the log, state
 * and pages belong together.
 */
#include "verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "clock.h"
#include "database.h"
#include "lsn.h"
#include "msdb.h"
#include "pages.h"
#include "sim_error.h"
#include "simtime.h"

namespace sim {
namespace {

const std::vector<std::string> kSnapshotColumns = {"server", "database", "end_lsn", "txn_digest", "txn_count", "time"};

uint64_t file_size(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Copies a file, leaving all-zero blocks as holes.
void copy_sparse(const std::string& from, const std::string& to) {
  fd_holder in = open_file(from, O_RDONLY);
  fd_holder out = open_file(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const uint64_t size = file_size(in.get());
  std::vector<char> buf(1 << 20);
  for (uint64_t at = 0; at < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
    pread_all(in.get(), buf.data(), n, at, from);
    for (size_t k = 0; k < n; k += 65536) {
      size_t m = std::min<size_t>(65536, n - k);
      // A skipped piece reads back as zeros because O_TRUNC emptied the target first. A
      // 200000-byte file is tested as three pieces of 65536 bytes and one of 3392.
      if (!bytes_are_zero(buf.data() + k, m)) pwrite_all(out.get(), buf.data() + k, m, at + k, to);
    }
    at += n;
  }
  // Zero pieces at the end were not written, so the length must be set here or the size comparison
  // in verify_database would fail.
  if (::ftruncate(out.get(), static_cast<off_t>(size)) != 0) throw sim_error("cannot size " + to);
}

std::string snapshot_file(const std::string& dir, int file_id) {
  return dir + "/file_" + std::to_string(file_id) + ".dat";
}

}  // namespace

snapshot_info take_snapshot(const instance& inst, const std::string& database_name, const std::string& out_dir) {
  database_row row = inst.find_database(database_name);
  make_dirs(out_dir);
  database db(inst, row, database::access::shared);
  snapshot_info s;
  s.server = inst.server_name();
  s.database = row.name;
  s.end_lsn = db.state().last_txn_lsn;
  s.txn_digest = digest_text(db.state().txn_digest);
  s.txn_count = db.state().txn_count;
  tsv_doc doc;
  auto& files = doc.table("file", {"file_id", "logical_name", "used_pages", "size_pages"});
  for (const auto& f : db.files()) {
    // The log is not copied; the end LSN and the TXN digest stand for it.
    if (f.type != "ROWS") continue;
    copy_sparse(db.native_path(f), snapshot_file(out_dir, f.file_id));
    files.rows.push_back({std::to_string(f.file_id), f.logical_name,
                          std::to_string(db.state().used[static_cast<uint32_t>(f.file_id)]),
                          std::to_string(f.size_pages)});
  }
  // Taken after the copies; verify_database later accepts only restores dated after this time.
  s.time = sim_clock(inst.owner()).next();
  doc.tables.insert(doc.tables.begin(), tsv_table{"snapshot", kSnapshotColumns, {}});
  // The values go in by position, so they must keep the order of kSnapshotColumns.
  doc.tables[0].rows.push_back(
      {s.server, s.database, std::to_string(s.end_lsn), s.txn_digest, std::to_string(s.txn_count), ticks_text(s.time)});
  // Written last, so a throw while copying leaves no new snapshot.tsv behind.
  write_file_atomic(out_dir + "/snapshot.tsv", doc.text());
  return s;
}

snapshot_info read_snapshot(const std::string& dir) {
  std::string path = dir + "/snapshot.tsv";
  tsv_doc doc = tsv_doc::load(path);
  const auto& t = doc.require_one("snapshot", kSnapshotColumns);
  snapshot_info s;
  s.server = t.at(0, "server");
  s.database = t.at(0, "database");
  s.end_lsn = to_uint(t.at(0, "end_lsn"), path + ": end_lsn");
  s.txn_digest = t.at(0, "txn_digest");
  s.txn_count = to_uint(t.at(0, "txn_count"), path + ": txn_count");
  if (!parse_ticks(t.at(0, "time"), &s.time)) throw sim_error(path + ": time is not a time");
  return s;
}

std::vector<std::string> verify_database(const instance& inst, const std::string& database_name,
                                         const verify_options& o) {
  std::vector<std::string> problems;
  database_row row = inst.find_database(database_name);
  database db(inst, row, database::access::shared);
  const db_state& st = db.state();
  auto problem = [&](const std::string& p) { problems.push_back(row.name + ": " + p); };

  // Replay of the log when it reaches back to creation: the (LSN, seed) each page must carry.
  struct expected_page {
    uint64_t lsn;
    uint64_t seed;
  };
  std::map<std::pair<uint32_t, uint32_t>, expected_page> replay;
  // True when the active log still begins at the first position of the start VLF. Otherwise
  // earlier writes are gone from the log, and comparing pages with the replay would report sound
  // pages.
  const bool full_log = st.active_lsn == lsn_at(st.start_vlf, 0);
  digest replay_digest{};
  uint64_t replay_txns = 0;
  uint64_t bad_at = 0;
  decode_status why;
  // The scan runs even without the full log, because damaged records and transactions that do not
  // decode are reported either way.
  db.log().scan(
      db.log().header().first_active, st.log_end,
      [&](const log_record& r, uint64_t, size_t len, const uint8_t* raw) {
        if (r.type == record_type::txn) {
          txn_body t;
          if (!decode_txn(r.payload, &t)) {
            problem("transaction at LSN " + std::to_string(r.lsn) + " does not decode");
            return true;
          }
          // A later record replaces an earlier one: a page written at LSN 100 and again at 140 is
          // expected to carry 140 and that write's seed.
          for (const auto& w : t.writes) replay[{w.file_id, w.page_no}] = {r.lsn, w.seed};
          // Chained over the raw record bytes in log order, so a changed, lost or reordered
          // transaction shows in the digest.
          replay_digest = chain_digest(replay_digest, raw, len);
          ++replay_txns;
        } else if (r.type == record_type::file_grow) {
          file_grow_body g;
          if (decode_file_grow(r.payload, &g)) {
            // The range is half-open: from 8 to 16 covers pages 8 to 15. They are expected with
            // the grow record's LSN and seed 0 until a transaction writes them.
            for (uint32_t p = g.from; p < g.to; ++p) replay[{g.file_id, p}] = {r.lsn, 0};
          }
        }
        return true;
      },
      &bad_at, &why);
  if (bad_at != st.log_end) problem("log record at byte " + std::to_string(bad_at) + " is damaged");
  if (full_log && (replay_digest != st.txn_digest || replay_txns != st.txn_count)) {
    problem("TXN digest or count of the state differs from the log's");
  }

  uint8_t page[kPageSize];
  for (const auto& f : db.files()) {
    if (f.type != "ROWS") continue;
    const uint32_t id = static_cast<uint32_t>(f.file_id);
    const std::string where = "file " + std::to_string(id) + " (" + f.logical_name + ")";
    fd_holder fd = open_file(db.native_path(f), O_RDONLY);
    // With the wrong length, page reads could run past the end, so the rest of this file is
    // skipped.
    if (file_size(fd.get()) != static_cast<uint64_t>(f.size_pages) * kPageSize) {
      problem(where + " is not " + std::to_string(f.size_pages) + " pages long");
      continue;
    }
    pread_all(fd.get(), page, kPageSize, 0, f.physical_name);
    file_header h;
    if (!read_file_header(page, &h) || h.file_id != id || h.family_guid != row.family_guid ||
        h.logical_name != f.logical_name) {
      problem(where + " page 0 is not its file header");
    }
    auto used_it = st.used.find(id);
    // Without an entry only page 0 counts as used, so all later pages must be zero.
    const uint32_t used = used_it == st.used.end() ? 1 : used_it->second;
    // With size_pages 8 and used 5, pages 1 to 4 are checked as data pages and 5 to 7 must be
    // zero.
    for (uint32_t p = 1; p < f.size_pages; ++p) {
      pread_all(fd.get(), page, kPageSize, static_cast<uint64_t>(p) * kPageSize, f.physical_name);
      const std::string at = where + " page " + std::to_string(p);
      if (p >= used) {
        if (!page_is_zero(page)) problem(at + " lies beyond the used pages but is written");
        continue;
      }
      page_facts facts;
      std::string bad = check_data_page(page, &facts, true);
      if (!bad.empty()) {
        problem(at + ": " + bad);
        continue;
      }
      // Catches a page that is intact in itself but sits in the wrong place.
      if (facts.file_id != id || facts.page_no != p) problem(at + " carries the header of another page");
      if (facts.lsn > st.last_lsn) problem(at + " has LSN " + std::to_string(facts.lsn) + " beyond the log's end");
      if (full_log) {
        // Both LSN and seed must match the last write, so the right LSN with another seed is still
        // a problem.
        auto it = replay.find({id, p});
        if (it == replay.end()) {
          problem(at + " was never written by the log");
        } else if (it->second.lsn != facts.lsn || it->second.seed != facts.seed) {
          problem(at + " holds LSN " + std::to_string(facts.lsn) + " but the log last wrote it at LSN " +
                  std::to_string(it->second.lsn));
        }
      }
    }
  }

  if (!o.state.empty()) {
    // Standby is a flag beside state_desc, and it wins when set.
    std::string state = row.is_in_standby ? "STANDBY" : row.state_desc;
    if (state != o.state) problem("state is " + state + ", expected " + o.state);
  }

  // Stays 0 without a snapshot, so a restore row with any positive time counts.
  int64_t since = 0;
  if (!o.against.empty()) {
    snapshot_info s = read_snapshot(o.against);
    since = s.time;
    if (s.end_lsn != st.last_txn_lsn) {
      problem("last transaction LSN " + std::to_string(st.last_txn_lsn) + " differs from the snapshot's " +
              std::to_string(s.end_lsn));
    }
    if (s.txn_digest != digest_text(st.txn_digest)) problem("TXN digest differs from the snapshot's");
    const std::string path = o.against + "/snapshot.tsv";
    tsv_doc doc = tsv_doc::load(path);
    const auto& files = doc.require("file", {"file_id"});
    std::vector<char> a(1 << 20), b(1 << 20);
    for (size_t i = 0; i < files.rows.size(); ++i) {
      int id = static_cast<int>(to_int(files.at(i, "file_id"), path));
      const file_row* mine = nullptr;
      for (const auto& f : db.files()) {
        if (f.file_id == id) mine = &f;
      }
      if (!mine) {
        problem("has no file " + std::to_string(id) + " that the snapshot has");
        continue;
      }
      fd_holder x = open_file(snapshot_file(o.against, id), O_RDONLY);
      fd_holder y = open_file(db.native_path(*mine), O_RDONLY);
      uint64_t size = file_size(x.get());
      if (size != file_size(y.get())) {
        problem("file " + std::to_string(id) + " differs in size from the snapshot");
        continue;
      }
      for (uint64_t at = 0; at < size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(a.size(), size - at));
        pread_all(x.get(), a.data(), n, at, "snapshot");
        pread_all(y.get(), b.data(), n, at, mine->physical_name);
        if (std::memcmp(a.data(), b.data(), n) != 0) {
          // memcmp has shown a difference within these n bytes, so the search below stops before
          // the end of the buffers.
          size_t k = 0;
          while (a[k] == b[k]) ++k;
          problem("file " + std::to_string(id) + " differs from the snapshot at page " +
                  std::to_string((at + k) / kPageSize));
          break;
        }
        at += n;
      }
    }
  }

  if (o.stop_at || o.stop_at_mark_name || o.stop_before) {
    tsv_table history = msdb(inst).read("restorehistory");
    int last = -1;
    for (size_t i = 0; i < history.rows.size(); ++i) {
      int64_t when = 0;
      parse_ticks(history.at(i, "restore_date"), &when);
      // The highest matching row index wins; rows from before the snapshot, or at its very time,
      // are passed over.
      if (history.at(i, "destination_database_name") == row.name && when > since) last = static_cast<int>(i);
    }
    if (last < 0) {
      problem("has no restore history row after the snapshot");
    } else {
      auto expect = [&](const char* col, const std::optional<std::string>& want) {
        // An unset option is not checked, whereas an empty string demands an empty or NULL column.
        if (!want) return;
        std::string got = history.at(static_cast<size_t>(last), col);
        if (got == kNull) got = "";
        if (got != *want)
          problem("restore history " + std::string(col) + " is '" + got + "', expected '" + *want + "'");
      };
      expect("stop_at", o.stop_at);
      expect("stop_at_mark_name", o.stop_at_mark_name);
      expect("stop_before", o.stop_before);
    }
  }
  return problems;
}

}  // namespace sim
