// RESTORE DATABASE (full, differential, files) and RESTORE LOG: every media header is read and
// checked before anything is written; page chunks are written by the device threads as they
// arrive, log and catalog chunks are applied in sequence order once the stream is whole.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "clock.h"
#include "database.h"
#include "device_pump.h"
#include "executor.h"
#include "faults.h"
#include "journal.h"
#include "lsn.h"
#include "msdb.h"
#include "pages.h"
#include "services.h"
#include "sim_error.h"
#include "simtime.h"

namespace sim::exec_detail {
namespace {

// Takes the chunks of every family: pages straight to the data files, log and catalog kept by
// sequence for the applier.
class restore_sink final : public stream_sink {
 public:
  database* db = nullptr;
  const std::set<uint32_t>* only = nullptr;  // file restore: the files to write
  std::map<uint32_t, uint32_t> sizes;        // file_id -> pages
  int64_t disk_left = -1;                    // fault: the bytes the disk takes before it is full
  void on_pages(uint64_t, const uint8_t* index, uint32_t n, const uint8_t* images) override {
    uint32_t i = 0;
    while (i < n) {
      uint32_t file = get(index, i, 0), page = get(index, i, 4);
      uint32_t run = 1;
      while (i + run < n && get(index, i + run, 0) == file && get(index, i + run, 4) == page + run) ++run;
      auto size = sizes.find(file);
      if (size == sizes.end() || page + run > size->second) {
        std::lock_guard<std::mutex> hold(mu);
        bad = "page (" + std::to_string(file) + ":" + std::to_string(page) + ") lies outside the database's files";
        return;
      }
      if (disk_left >= 0 && written.fetch_add(run * 8192ull) + run * 8192ull > static_cast<uint64_t>(disk_left))
        throw disk_full(db->file(file).physical_name, run * 8192ull, 0);
      if (!only || only->count(file)) db->write_pages(file, page, run, images + 8192ull * i);
      pages += run;
      i += run;
    }
  }
  void on_log(uint64_t seq, const uint8_t* records, size_t bytes, uint32_t) override {
    std::lock_guard<std::mutex> hold(mu);
    log[seq].assign(reinterpret_cast<const char*>(records), bytes);
  }
  void on_catalog(uint64_t seq, std::string_view text) override {
    std::lock_guard<std::mutex> hold(mu);
    catalog[seq] = std::string(text);
  }
  std::string log_bytes() const {
    std::string out;
    for (const auto& [seq, b] : log) out += b;
    return out;
  }
  std::string catalog_text() const {
    std::string out;
    for (const auto& [seq, t] : catalog) out += t;
    return out;
  }
  std::mutex mu;
  std::map<uint64_t, std::string> log, catalog;
  std::string bad;
  std::atomic<uint64_t> pages{0}, written{0};

 private:
  static uint32_t get(const uint8_t* index, uint32_t i, int at) {
    const uint8_t* p = index + 8ull * i + at;
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
};

// The stream's failure as the server reports it.
[[noreturn]] void stream_failure(const batch& b, uint32_t family, const family_reader& r, const device_outcome& o,
                                 const std::string& database_name) {
  if (o.msg == 3183) {
    fail_with("3183", {std::to_string(r.error().file_id), std::to_string(r.error().page_no), database_name});
  }
  if (o.msg == 3241) fail_with("3241", {b.devices[family]});
  fail_with("3203", {b.devices[family], win_error(o.code ? o.code : 38)});
}

struct log_walk {
  bool stopped = false;   // the stop point was reached inside this log
  uint64_t applied = 0;   // records applied
  uint64_t next_lsn = 0;  // LSN after the last record applied
  int64_t last_ticks = 0;
};

uint64_t record_end_lsn(uint32_t start_vlf, const log_record& r, size_t len) {
  return lsn_at(start_vlf, offset_of(start_vlf, r.lsn) + len);
}

// The claim of a RESTORE on a database, for the whole statement; a database another connection
// is restoring is in use.
file_lock claim_database(const instance& inst, int database_id) {
  file_lock claim = file_lock::try_exclusive(inst.db_dir(database_id) + "/restore.lock");
  if (!claim.held()) fail_with("3101");
  return claim;
}

// Whether a catalog row is the database seen before, as it was: another connection has not
// restored, recovered or replaced it since.
bool same_database(const database_row& now, const database_row& seen) {
  return now.database_id == seen.database_id && now.family_guid == seen.family_guid &&
         now.state_desc == seen.state_desc && now.is_in_standby == seen.is_in_standby &&
         now.restore_incomplete == seen.restore_incomplete;
}

std::string model_name(uint8_t code) { return code == 1 ? "FULL" : code == 2 ? "BULK_LOGGED" : "SIMPLE"; }

// The native path of a statement's standby (undo) file; 5133 when it maps to no folder of the host.
std::string standby_file(const estate& e, const instance& inst, const std::string& path) {
  std::string native;
  try {
    native = e.native_path(inst.host(), path);
  } catch (const sim_error&) {
    fail_with("5133", {path});
  }
  if (!exists(native.substr(0, native.rfind('/')))) fail_with("5133", {path});
  return native;
}

std::string version_text(const uint16_t v[4]) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

}  // namespace

execute_result run_restore(const instance& inst, const std::string& login, const batch& b) {
  const bool log_verb = b.what == batch::kind::restore_log;
  const std::string verb = b.verb_text();
  const estate& e = inst.owner();
  if (iequals(b.database, "tempdb")) fail_with("3147");
  auto statement = faults::check(e.root(), "statement", {{"verb", "restore"}, {"db", b.database}});
  if (statement) faults::delay_or_fail(*statement);
  auto disk = faults::check(e.root(), "disk", {{"verb", "restore"}, {"db", b.database}});
  auto set = open_devices(inst, b, false);
  const uint32_t n = set->device_count();
  auto clock_start = std::chrono::steady_clock::now();

  // Every family's header first.
  restore_sink sink;
  if (disk && disk->action == "full") sink.disk_left = disk->number("after", 0);
  std::vector<std::unique_ptr<family_reader>> readers;
  std::vector<std::vector<uint8_t>> leftovers(n);
  std::vector<device_outcome> outcomes(n);
  std::vector<device_faults> dfaults(n);
  for (uint32_t i = 0; i < n; ++i) {
    readers.push_back(std::make_unique<family_reader>(&sink));
    if (auto s = faults::check(e.root(), "stream", {{"verb", "restore"}, {"device", std::to_string(i)}})) {
      if (s->action == "corrupt") dfaults[i].corrupt_offset = s->number("offset", 0);
    }
  }
  auto read_families = [&](bool header) {
    run_devices(*set, outcomes, [&](uint32_t i) {
      if (header) {
        read_header(*set, i, readers[i].get(), &leftovers[i], dfaults[i], &outcomes[i]);
      } else {
        read_rest(*set, i, readers[i].get(), &leftovers[i], dfaults[i], &outcomes[i]);
      }
    });
    if (int i = first_failure(outcomes); i >= 0) {
      set->abort();
      const auto k = static_cast<size_t>(i);
      if (outcomes[k].error) std::rethrow_exception(outcomes[k].error);
      stream_failure(b, static_cast<uint32_t>(i), *readers[k], outcomes[k], b.database);
    }
  };
  read_families(true);
  std::vector<const family_reader*> all;
  for (const auto& r : readers) all.push_back(r.get());
  stream_error se = check_set(all);
  if (se.msg == 3132) {
    fail_with("3132", {std::to_string(readers[0]->header().families), std::to_string(n)});
  } else if (se.msg) {
    fail_with("3241", {b.devices[0]});
  }
  const media_header& h = readers[0]->header();
  if (log_verb && h.type != 'L') fail_with("3241.type", {h.type == 'I' ? "differential" : "database", verb});
  if (!log_verb && h.type == 'L') fail_with("3241.type", {"log", verb});

  // The target and its checks.
  instance_conf conf = inst.conf();
  auto target = find_row(inst, b.database);
  // A group database is restored only after it left its group (REMOVE DATABASE or SET HADR OFF).
  if (target && !target->ag_name.empty()) fail_with("3104", {target->name});
  const bool full = h.type == 'D' && b.files.empty();
  const bool file_restore = h.type == 'D' && !b.files.empty();
  sim_clock clock(e);
  std::set<uint32_t> only;
  const std::string standby_native = b.standby ? standby_file(e, inst, *b.standby) : std::string();
  std::optional<int64_t> stop_at;
  if (b.stopat) {
    int64_t t = 0;
    if (!parse_ticks(*b.stopat, &t)) fail_with("59007", {"STOPAT '" + *b.stopat + "' is not a date and time"});
    stop_at = t;
  }
  std::optional<int64_t> mark_after;
  if (b.after) {
    int64_t t = 0;
    if (!parse_ticks(*b.after, &t)) fail_with("59007", {"AFTER '" + *b.after + "' is not a date and time"});
    mark_after = t;
  }

  database_row row;
  // The database this statement restores, claimed until it ends.
  file_lock claim;
  if (full) {
    const bool is_master = iequals(b.database, "master"), is_msdb = iequals(b.database, "msdb");
    if (target && target->family_guid != h.family_guid && !b.replace) fail_with("3154", {target->name});
    if (target && target->family_guid == h.family_guid && target->state_desc == "ONLINE" && !target->is_in_standby &&
        target->recovery_model != "SIMPLE" && !b.replace && !b.stopat && !target->is_system) {
      fail_with("3159", {target->name});
    }
    if (is_msdb && conf.agent_state == "running") fail_with("3101");
    if (is_master && !conf.single_user) fail_with("3108");
    if ((is_master || is_msdb || iequals(b.database, "model")) && h.server_version[0] != conf.major()) {
      fail_with("3168", {b.devices[0], version_text(h.server_version), conf.version});
    }
    for (const auto& m : b.moves) {
      bool known = false;
      for (const auto& f : h.files) known |= f.logical_name == m.logical_name;
      if (!known) fail_with("3234", {m.logical_name, h.database_name});
    }
    auto cat = inst.read_catalog();
    row = target ? *target : database_row{};
    if (!target) {
      row.database_id = cat->next_database_id();
      row.name = b.database;
      row.owner = login;
      row.create_date = h.backup_start;
    }
    row.database_guid = h.database_guid;
    row.family_guid = h.family_guid;
    row.recovery_fork_guid = h.recovery_fork_guid;
    row.recovery_model = model_name(h.recovery_model);
    row.state_desc = "RESTORING";
    row.is_in_standby = false;
    row.is_read_only = false;
    row.restore_incomplete = true;
    row.compatibility_level = conf.major() * 10;
    std::vector<file_row> files;
    for (const auto& f : h.files) {
      file_row fr;
      fr.database_id = row.database_id;
      fr.file_id = static_cast<int>(f.file_id);
      fr.type = f.type == 1 ? "LOG" : f.type == 2 ? "FILESTREAM" : "ROWS";
      fr.data_space_id = f.data_space_id;
      fr.filegroup = f.filegroup;
      fr.logical_name = f.logical_name;
      fr.physical_name = f.physical_name;
      for (const auto& m : b.moves) {
        if (m.logical_name == f.logical_name) fr.physical_name = m.physical_name;
      }
      fr.size_pages = f.size_pages;
      std::string native;
      try {
        native = e.native_path(inst.host(), fr.physical_name);
      } catch (const sim_error&) {
        fail_with("5133", {fr.physical_name});
      }
      for (const auto& other : cat->files) {
        if (other.database_id != row.database_id && iequals(other.physical_name, fr.physical_name)) {
          const database_row* owner = cat->find_id(other.database_id);
          fail_with("1834", {fr.physical_name, owner ? owner->name : "?"});
        }
      }
      if (!exists(native.substr(0, native.rfind('/')))) fail_with("5133", {fr.physical_name});
      bool ours = false;
      if (target) {
        for (const auto& mine : cat->files_of(target->database_id))
          ours |= iequals(mine.physical_name, fr.physical_name);
      }
      if (exists(native) && !ours && !b.replace) fail_with("59020", {fr.physical_name});
      files.push_back(std::move(fr));
    }
    // Lay out the target: files sized and empty, a log with its header only, a minimal state.
    {
      file_lock hold = inst.lock(true);
      // Another connection may have made, restored or begun restoring a database of this name
      // since the catalog was read above (two restores to one name at once): the name is looked
      // up again under the instance's lock, and a database that is not as it was seen, or that
      // another connection is restoring, is not to be had.
      const auto now = inst.read_catalog();
      const database_row* current = now->find(b.database, conf.case_sensitive());
      if (!target) {
        // The new database's name, id and files are taken under the lock, or two restores would
        // lay out one folder.
        if (current) fail_with("3101");
        row.database_id = now->next_database_id();
        for (file_row& f : files) {
          f.database_id = row.database_id;
          for (const auto& other : now->files) {
            if (!iequals(other.physical_name, f.physical_name)) continue;
            const database_row* owner = now->find_id(other.database_id);
            fail_with("1834", {f.physical_name, owner ? owner->name : "?"});
          }
        }
      }
      if (target && !(current && same_database(*current, *target))) fail_with("3101");
      std::string dir = inst.db_dir(row.database_id);
      make_dirs(dir);
      claim = claim_database(inst, row.database_id);
      {
        file_lock db_hold(dir + "/lock", true);
        for (const auto& f : files) {
          std::string native = e.native_path(inst.host(), f.physical_name);
          ::unlink(native.c_str());
          if (f.type == "LOG") {
            log_header lh;
            lh.start_vlf = static_cast<uint32_t>(h.first_lsn / 1000000000000000ull);
            lh.database_guid = h.database_guid;
            lh.fork_guid = h.recovery_fork_guid;
            log_file::create(native, lh);
          } else {
            fd_holder fd = open_file(native, O_RDWR | O_CREAT | O_TRUNC, 0644);
            if (::ftruncate(fd.get(), static_cast<off_t>(f.size_pages) * kPageSize) != 0) {
              throw sim_error("cannot size " + native);
            }
          }
        }
        db_state st;
        st.start_vlf = static_cast<uint32_t>(h.first_lsn / 1000000000000000ull);
        write_file_atomic(dir + "/state.conf", st.to_doc(row.database_id).text());
      }
      inst.update_catalog_locked([&](catalog& c) {
        c.databases.erase(std::remove_if(c.databases.begin(), c.databases.end(),
                                         [&](const database_row& d) { return d.database_id == row.database_id; }),
                          c.databases.end());
        c.files.erase(std::remove_if(c.files.begin(), c.files.end(),
                                     [&](const file_row& f) { return f.database_id == row.database_id; }),
                      c.files.end());
        c.databases.push_back(row);
        c.files.insert(c.files.end(), files.begin(), files.end());
      });
    }
  } else {
    if (!target) fail_with("911", {b.database});
    claim = claim_database(inst, target->database_id);
    // What another connection's restore did to it before the claim counts: it is read again.
    const auto claimed = find_row(inst, b.database);
    if (!claimed || claimed->database_id != target->database_id) fail_with("3101");
    row = *claimed;
    if (row.family_guid != h.family_guid) fail_with("3154", {row.name});
    if (file_restore) {
      for (const auto& name : b.files) {
        bool found = false;
        for (const auto& f : h.files) {
          if (f.logical_name == name) {
            only.insert(f.file_id);
            found = true;
          }
        }
        if (!found) fail_with("3234", {name, row.name});
      }
    } else {
      bool files_restoring = false;
      for (const auto& f : inst.read_catalog()->files_of(row.database_id)) files_restoring |= f.state == "RESTORING";
      const bool restoring = row.state_desc == "RESTORING" || row.is_in_standby || files_restoring;
      if (!restoring || row.restore_incomplete) fail_with("3117");
      db_state st = db_state::from_doc(tsv_doc::load(inst.db_dir(row.database_id) + "/state.conf"));
      if (h.type == 'I' && st.restored_base_lsn != h.differential_base_lsn) fail_with("3136");
      if (h.type == 'L') {
        if (h.recovery_fork_guid != row.recovery_fork_guid) fail_with("4330");
        if (h.first_lsn > st.redo_lsn) fail_with("4305", {lsn_text(h.first_lsn), lsn_text(st.redo_lsn)});
        // A log backup that ends at the redo point applies as a no-op: here a full backup writes no
        // log of its own, so the first log backup after it ends where it ends when no transaction
        // ran between them (SQL Server's own backup records carry its log past the full backup).
        if (h.last_lsn < st.redo_lsn) fail_with("4326", {lsn_text(h.last_lsn), lsn_text(st.redo_lsn)});
      }
    }
  }

  // The stream, then what it carries.
  bool stopped = false, stop_missed = false;
  const bool rolling = h.type == 'L' && row.state_desc == "ONLINE" && !row.is_in_standby;  // files of an online db
  bool writing = full || h.type == 'I' || file_restore;
  std::vector<sql_message> infos;
  std::set<uint32_t> files_to_online;
  try {
    std::optional<database> held(std::in_place, inst, row, database::access::exclusive);
    database& db = *held;
    db.open_files();
    for (const auto& f : db.files()) sink.sizes[static_cast<uint32_t>(f.file_id)] = f.size_pages;
    sink.db = &db;
    sink.only = file_restore ? &only : nullptr;
    read_families(false);
    if (!sink.bad.empty()) fail_with("3241", {b.devices[0]});
    se = check_set(all);
    if (se.msg) fail_with("3241", {b.devices[0]});
    db_state& st = db.state();
    const std::string log_bytes = sink.log_bytes();
    auto install = [&]() {
      // Full or differential: the set's state and log replace the database's.
      tsv_doc doc = tsv_doc::parse(sink.catalog_text(), "backup set catalog");
      db_state src = db_state::from_doc(doc);
      if (stop_at && *stop_at < src.last_txn_time) fail_with("4338");
      log_header lh = db.log().header();
      lh.start_vlf = src.start_vlf;
      lh.database_guid = h.database_guid;
      lh.fork_guid = h.recovery_fork_guid;
      lh.first_active = kLogHeaderSize;
      db.log().write_header(lh);
      db.log().truncate(kLogHeaderSize);
      db.log().write_at(kLogHeaderSize, log_bytes);
      const uint64_t base = h.type == 'I' ? h.differential_base_lsn : h.checkpoint_lsn;
      st = src;
      st.log_end = kLogHeaderSize + log_bytes.size();
      st.active_lsn = h.first_lsn;
      st.last_log_backup_lsn = 0;
      st.log_chain_start = 0;
      st.redo_lsn = h.last_lsn;
      st.restored_base_lsn = base;
      st.pending_stop.clear();
      db.save_state();
      if (iequals(b.database, "master")) {
        catalog saved = catalog::from_doc(doc);
        held.reset();
        inst.update_catalog([&](catalog& c) {
          c.databases = saved.databases;
          c.files = saved.files;
        });
        return;
      }
      if (iequals(b.database, "msdb")) {
        msdb history(inst);
        for (const char* t : {"backupset", "backupmediafamily", "restorehistory", "logmarkhistory"}) {
          if (const tsv_table* table = doc.find(t)) history.replace(*table);
        }
      }
    };
    if (full || h.type == 'I') {
      install();
    } else if (file_restore) {
      st.redo_lsn = h.last_lsn;
      db.save_state();
      files_to_online.clear();
    } else {
      // RESTORE LOG: the records from the redo point on, up to the stop point.
      const bool rolling_files = rolling;
      writing = !rolling;
      std::set<uint32_t> restoring_files;
      for (const auto& f : db.files()) {
        if (f.state == "RESTORING") restoring_files.insert(static_cast<uint32_t>(f.file_id));
      }
      const bool has_stop = stop_at || b.stopatmark || b.stopbeforemark;
      const uint8_t* p = reinterpret_cast<const uint8_t*>(log_bytes.data());
      size_t at = 0;
      uint64_t redo = st.redo_lsn;
      while (at < log_bytes.size()) {
        log_record r;
        size_t len = 0;
        if (decode_record(p + at, log_bytes.size() - at, &r, &len) != decode_status::ok)
          fail_with("3241", {b.devices[0]});
        const uint8_t* raw = p + at;
        at += len;
        if (r.lsn < redo) continue;
        if (r.type == record_type::txn) {
          txn_body t;
          if (!decode_txn(r.payload, &t)) fail_with("3241", {b.devices[0]});
          if (stop_at && r.ticks > *stop_at) {
            stopped = true;
            break;
          }
          const bool marked = !t.mark.empty() && (!mark_after || r.ticks >= *mark_after);
          if (b.stopbeforemark && marked && t.mark == *b.stopbeforemark) {
            stopped = true;
            break;
          }
          if (rolling_files) {
            uint8_t page[kPageSize];
            for (const auto& w : t.writes) {
              if (!restoring_files.count(w.file_id)) continue;
              make_data_page(page, w.file_id, w.page_no, r.lsn, w.seed);
              db.write_pages(w.file_id, w.page_no, 1, page);
            }
          } else {
            db.append_raw(r, raw, len);
            db.apply_txn(r, t, raw, len, false);
          }
          redo = record_end_lsn(st.start_vlf, r, len);
          if (b.stopatmark && marked && t.mark == *b.stopatmark) {
            stopped = true;
            break;
          }
          continue;
        }
        if (!rolling_files) {
          db.append_raw(r, raw, len);
          if (r.type == record_type::file_grow) {
            file_grow_body g;
            if (decode_file_grow(r.payload, &g)) db.apply_file_grow(r, g);
          } else if (r.type == record_type::checkpoint) {
            st.checkpoint_lsn = r.lsn;
          } else if (r.type == record_type::fork) {
            fork_body fb;
            if (decode_fork(r.payload, &fb)) row.recovery_fork_guid = fb.fork;
          }
        }
        redo = record_end_lsn(st.start_vlf, r, len);
      }
      if (!stopped) redo = std::max(redo, h.last_lsn);
      st.redo_lsn = redo;
      if (has_stop && !stopped) {
        stop_missed = true;
        infos.push_back(make_message(stop_at ? "4322" : "4323"));
      }
      if (rolling_files && !b.norecovery && redo >= lsn_at(st.start_vlf, st.next_offset))
        files_to_online = restoring_files;
      db.save_state();
    }
    const bool recover = !b.norecovery && !b.standby && !stop_missed && !file_restore && !rolling;
    if (held && recover) {
      if (stopped) {
        // Recovery inside a log: a new recovery path starting in the next VLF.
        fork_body fb;
        fb.fork = new_guid();
        st.next_offset = (st.next_offset / kVlfBytes + 1) * kVlfBytes;
        fb.fork_lsn = lsn_at(st.start_vlf, st.next_offset);
        st.fork_lsn = fb.fork_lsn;
        db.append(record_type::fork, clock.next(), encode_fork(fb));
        row.recovery_fork_guid = fb.fork;
      }
      // The log chain goes on from the log the database now holds: the restored full backup's
      // checkpoint, a restored differential's own first record, or, after a stop inside a log, the
      // new recovery path (nothing is logged between the stop and its first record).
      st.log_chain_start = stopped ? st.fork_lsn : h.type == 'I' ? h.first_lsn : st.restored_base_lsn;
      st.last_log_backup_lsn = h.type == 'L' && !stopped ? st.redo_lsn : 0;
      st.redo_lsn = 0;
      st.restored_base_lsn = 0;
      db.save_state();
    }
    if (held && b.standby) write_file_atomic(standby_native, "QKSIMUNDO " + row.name + "\n");
    held.reset();
    const bool master = iequals(b.database, "master");
    inst.update_catalog([&](catalog& c) {
      database_row* r = nullptr;
      for (auto& d : c.databases) {
        if (d.database_id == row.database_id) r = &d;
      }
      if (!r) return;
      r->restore_incomplete = false;
      r->recovery_fork_guid = row.recovery_fork_guid;
      if (master) {
        r->state_desc = "ONLINE";
        return;
      }
      for (auto& f : c.files) {
        if (f.database_id != row.database_id) continue;
        if (file_restore && only.count(static_cast<uint32_t>(f.file_id))) f.state = "RESTORING";
        if (files_to_online.count(static_cast<uint32_t>(f.file_id))) f.state = "ONLINE";
      }
      if (file_restore || (row.state_desc == "ONLINE" && !row.is_in_standby && h.type == 'L')) return;
      if (b.standby && !stop_missed) {
        r->state_desc = "ONLINE";
        r->is_in_standby = true;
        r->is_read_only = true;
      } else if (recover) {
        r->state_desc = "ONLINE";
        r->is_in_standby = false;
        r->is_read_only = false;
      } else {
        r->state_desc = "RESTORING";
        r->is_in_standby = false;
      }
    });
  } catch (...) {
    inst.update_catalog([&](catalog& c) {
      for (auto& d : c.databases) {
        if (d.database_id == row.database_id && writing && !file_restore) {
          d.state_desc = "RESTORING";
          d.restore_incomplete = true;
        }
      }
    });
    throw;
  }
  set->close();

  // History: the set (when this instance lacks it) and the restore.
  msdb history(inst);
  const std::string type(1, h.type);
  tsv_table sets = history.read("backupset");
  std::string set_id;
  for (size_t i = 0; i < sets.rows.size(); ++i) {
    if (sets.at(i, "database_guid") == h.database_guid.text() && sets.at(i, "type") == type &&
        sets.at(i, "first_lsn") == std::to_string(h.first_lsn) &&
        sets.at(i, "last_lsn") == std::to_string(h.last_lsn) &&
        sets.at(i, "backup_start_date") == ticks_text(h.backup_start)) {
      set_id = sets.at(i, "backup_set_id");
    }
  }
  if (set_id.empty()) {
    history.append("backupset", [&](uint64_t id) {
      set_id = std::to_string(id);
      return std::vector<std::string>{set_id,
                                      set_id,
                                      h.database_name,
                                      h.server_name,
                                      h.machine_name,
                                      type,
                                      bool_text(h.flags & flag_copy_only),
                                      std::to_string(h.first_lsn),
                                      std::to_string(h.last_lsn),
                                      std::to_string(h.checkpoint_lsn),
                                      std::to_string(h.database_backup_lsn),
                                      h.type == 'I' ? std::to_string(h.differential_base_lsn) : kNull,
                                      h.type == 'I' ? h.differential_base_guid.text() : kNull,
                                      bool_text(h.begins_log_chain),
                                      ticks_text(h.backup_start),
                                      ticks_text(readers[0]->tail().backup_finish),
                                      "0",
                                      model_name(h.recovery_model),
                                      h.database_guid.text(),
                                      h.family_guid.text(),
                                      h.recovery_fork_guid.text(),
                                      h.user_name,
                                      kNull};
    });
  }
  const bool mark = b.stopatmark || b.stopbeforemark;
  history.append("restorehistory", [&](uint64_t id) {
    return std::vector<std::string>{std::to_string(id),
                                    ticks_text(clock.next()),
                                    row.name,
                                    login,
                                    set_id,
                                    type,
                                    bool_text(b.replace),
                                    bool_text(!b.norecovery && !b.standby),
                                    stop_at ? ticks_text(*stop_at) : kNull,
                                    mark ? (b.stopatmark ? *b.stopatmark : *b.stopbeforemark) : kNull,
                                    mark ? bool_text(b.stopbeforemark.has_value()) : kNull};
  });
  execute_result out;
  out.ok = true;
  uint64_t total = 0;
  total = sink.pages;
  for (const auto& m : infos) out.messages.push_back(message_line(m));
  for (const auto& f : h.files) {
    if (f.type == 1 || (file_restore && !only.count(f.file_id)) || h.type == 'L') continue;
    out.messages.push_back(
        message_line(make_message("4035", {std::to_string(f.size_pages), row.name, f.logical_name})));
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start).count();
  out.messages.push_back(message_line(processed(verb, total, secs)));
  journal_append(e.root(), "restore",
                 row.name + " from type " + type + " LSN " + std::to_string(h.first_lsn) + ".." +
                     std::to_string(h.last_lsn) + (stopped ? " (stopped at the stop point)" : ""));
  // A restored master takes effect at the next start: the instance shuts down.
  if (iequals(b.database, "master")) stop_service(inst, false);
  return out;
}

execute_result run_recovery(const instance& inst, const batch& b) {
  const estate& e = inst.owner();
  if (auto statement = faults::check(e.root(), "statement", {{"verb", "recovery"}, {"db", b.database}}))
    faults::delay_or_fail(*statement);
  const auto seen = find_row(inst, b.database);
  if (!seen) fail_with("911", {b.database});
  const file_lock claim = claim_database(inst, seen->database_id);
  const auto target = find_row(inst, b.database);
  if (!target || target->database_id != seen->database_id) fail_with("3101");
  if (target->state_desc != "RESTORING" && !target->is_in_standby) fail_with("3153");
  // A restore that failed on its way left pages of no backup: nothing to recover from.
  if (target->restore_incomplete) fail_with("4333");
  // WITH STANDBY: the undo file's folder must exist, as for a RESTORE that names one.
  const bool standby = b.standby.has_value();
  const std::string standby_native = standby ? standby_file(e, inst, *b.standby) : std::string();
  {
    database db(inst, *target, database::access::exclusive);
    db_state& st = db.state();
    if (standby) {
      // In standby the restore sequence stays open: later log backups still apply from where it
      // stands, as after a RESTORE ... WITH STANDBY.
      write_file_atomic(standby_native, "QKSIMUNDO " + target->name + "\n");
    } else {
      // A restore sequence recovered here goes on as one recovered by its last RESTORE would: its
      // log chain continues from the backups restored (a log backup of the database follows the
      // last one).
      if (st.restored_base_lsn) {
        st.log_chain_start = st.restored_base_lsn;
        if (st.redo_lsn) st.last_log_backup_lsn = st.redo_lsn;
      }
      st.redo_lsn = 0;
      st.restored_base_lsn = 0;
      db.save_state();
    }
  }
  inst.update_catalog([&](catalog& c) {
    for (auto& d : c.databases) {
      if (d.database_id != target->database_id) continue;
      d.state_desc = "ONLINE";
      d.is_in_standby = standby;
      d.is_read_only = standby;
    }
  });
  journal_append(e.root(), "restore", target->name + (standby ? " in standby" : " recovered") + " where it stood");
  execute_result out;
  out.ok = true;
  out.messages.push_back(message_line(processed("RESTORE DATABASE", 0, 0.001)));
  return out;
}

}  // namespace sim::exec_detail
