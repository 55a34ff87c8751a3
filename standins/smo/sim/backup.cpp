// BACKUP DATABASE, BACKUP LOG and log truncation.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>

#include "ag.h"
#include "clock.h"
#include "database.h"
#include "device_pump.h"
#include "executor.h"
#include "faults.h"
#include "journal.h"
#include "lsn.h"
#include "msdb.h"
#include "pages.h"
#include "sim_error.h"
#include "simtime.h"

namespace sim::exec_detail {
namespace {

// Carries out a backup or log-truncation batch from its refusals through to its history rows. The
// entry point hands truncation to its own routine; otherwise it checks the catalog row and the
// stored state, opens the devices, then takes the database exclusively. Under that hold it fills
// the media header, gathers log records and page runs, and turns them into one plan that the
// device pumps stream. Changes to the differential base and log chain are made on a copy of the
// state, which replaces the live one only after the devices have succeeded. The database is then
// released before the catalog, the availability group and the msdb history are updated.
uint8_t model_code(const std::string& model) { return model == "FULL" ? 1 : model == "BULK_LOGGED" ? 2 : 3; }

// Parses up to four dotted numbers, relying on atoi stopping at the next dot. Entries after the
// last number are not written: "15.0.2000" sets 15, 0 and 2000 and leaves out[3] as the caller had
// it.
void server_version(const std::string& text, uint16_t out[4]) {
  size_t at = 0;
  for (int k = 0; k < 4; ++k) {
    out[k] = static_cast<uint16_t>(std::atoi(text.c_str() + at));
    size_t dot = text.find('.', at);
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
}

// Runs of pages whose differential bit is set.
std::vector<page_run> changed_runs(const db_state& st, uint32_t file_id, uint32_t used) {
  std::vector<page_run> out;
  // Starts at page 1, so a differential never carries page 0, whereas a full backup's run begins
  // there. The bound is exclusive: used equal to 1 gives no runs.
  for (uint32_t p = 1; p < used; ++p) {
    if (!st.changed(file_id, p)) continue;
    // Extends the last run only when this page directly follows it. Changed pages 3, 4, 5 and 9
    // become {first 3, count 3} and {first 9, count 1}.
    if (!out.empty() && out.back().first + out.back().count == p) {
      ++out.back().count;
    } else {
      out.push_back({file_id, p, 1});
    }
  }
  return out;
}

// The statement faults in force at its start, per device.
std::vector<device_faults> stream_faults(const instance& inst, const std::string& db, const char* verb, size_t n,
                                         const std::optional<faults::firing>& statement) {
  // One entry per device, in device order. The rules are consulted here once, before streaming, so
  // the pumps work from fixed settings.
  std::vector<device_faults> out(n);
  const std::string& root = inst.owner().root();
  for (size_t i = 0; i < n; ++i) {
    device_faults& f = out[i];
    const std::string dev = std::to_string(i);
    if (auto c = faults::check(root, "vdi.command", {{"db", db}, {"device", dev}})) {
      if (c->action == "abort") f.abort_after = c->number("after", 0);
      if (c->action == "throttle") f.throttle_mbps = c->number("mbps", 0);
      if (c->action == "delay") f.delay_ms = c->number("ms", 0);
      if (c->action == "clearerror" || c->action == "unknown") {
        f.extra_after = c->number("after", 0);
        f.extra_code = c->action == "clearerror" ? VDC_ClearError : static_cast<uint32_t>(c->number("code", 50));
      }
    }
    if (auto s = faults::check(root, "stream", {{"verb", verb}, {"device", dev}, {"db", db}})) {
      if (s->action == "corrupt") f.corrupt_offset = s->number("offset", 0);
      if (s->action == "truncate") f.truncate_after = s->number("after", 0);
    }
  }
  // A statement failure after a number of bytes is given to device 0 alone, so n must be at least
  // 1. One failing device is enough to fail the whole backup.
  if (statement && statement->action == "fail" && statement->params.count("after")) {
    out[0].fail_after = statement->number("after", 0);
    out[0].fail_code = static_cast<uint32_t>(statement->number("code", 112));
  }
  return out;
}

execute_result run_truncate(const instance& inst, const batch& b) {
  if (inst.conf().major() > 9) fail_with("155");
  auto row = find_row(inst, b.database);
  if (!row) fail_with("911", {b.database});
  database db(inst, *row, database::access::exclusive);
  uint64_t ckpt = db.checkpoint(sim_clock(inst.owner()).next());
  // With both fields zero the log chain is broken: log backups are refused with 4214 until a full
  // backup that is not copy-only sets log_chain_start again, under a recovery model other than
  // SIMPLE.
  db.state().log_chain_start = 0;
  db.state().last_log_backup_lsn = 0;
  if (ckpt > db.state().active_lsn) {
    db.truncate_log(ckpt);
  } else {
    // Nothing lies between active_lsn and the checkpoint to cut, yet the zeroed chain fields must
    // still reach disk.
    db.save_state();
  }
  execute_result out;
  out.ok = true;
  return out;
}

}  // namespace

execute_result run_backup(const instance& inst, const std::string& login, const batch& b) {
  if (b.what == batch::kind::truncate_log) return run_truncate(inst, b);
  const bool log = b.what == batch::kind::backup_log;
  const bool diff = b.differential;
  const std::string verb = b.verb_text();
  auto row = find_row(inst, b.database);
  if (!row) fail_with("911", {b.database});
  if (iequals(row->name, "tempdb")) fail_with("3147");
  if (row->source_database_id) fail_with("3002");
  // A log backup with no_truncate is the one kind allowed on a RESTORING, OFFLINE or SUSPECT
  // database.
  const bool offline_ok = log && b.no_truncate;
  if (row->state_desc == "RESTORING" && !offline_ok) fail_with("927", {row->name});
  if ((row->state_desc == "OFFLINE" || row->state_desc == "SUSPECT") && !offline_ok) fail_with("942", {row->name});
  // A secondary copy of a group database: copy-only fulls and log backups, while connected.
  std::optional<ag_place> ag = row->ag_joined ? ag_place_of(inst, row->ag_name) : std::nullopt;
  const bool secondary = ag && ag->me >= 0 && !ag->primary();
  if (secondary) {
    if (diff) fail_with("59033");
    if (!log && !b.copy_only) fail_with("59032");
    if (!ag->connected()) fail_with("59039", {row->name});
  }
  const std::string kind = log ? "log" : diff ? "diff" : "full";
  auto statement = faults::check(inst.owner().root(), "statement",
                                 {{"verb", log ? "log" : "backup"}, {"db", row->name}, {"kind", kind}});
  // A failure after so many bytes is the devices' to give; one "at=end" comes once the whole
  // stream was taken, before the backup is kept.
  const bool fails_later =
      statement && statement->action == "fail" && (statement->params.count("after") || statement->params.count("at"));
  // Firings that are not deferred act here, before the stored state is read or a device is opened.
  if (statement && !fails_later) faults::delay_or_fail(*statement);
  {
    // A snapshot read from disk without holding the database, used just to refuse early. It goes
    // out of scope with this block; the work below uses db.state(), obtained under exclusive
    // access.
    db_state st = db_state::from_doc(tsv_doc::load(inst.db_dir(row->database_id) + "/state.conf"));
    if (log) {
      if (row->recovery_model == "SIMPLE") fail_with("4208");
      if (iequals(row->name, "master")) fail_with("4212");
      if (st.log_chain_start == 0) fail_with("4214");
    } else if (diff) {
      if (iequals(row->name, "master")) fail_with("3024");
      if (st.diff_base_lsn == 0) fail_with("3035", {row->name});
    }
  }
  std::string standby_native;
  if (log && b.standby) {
    try {
      // The standby path is resolved and its directory checked before the devices are opened,
      // because the file itself is written only after the log may have been truncated.
      standby_native = inst.owner().native_path(inst.host(), *b.standby);
    } catch (const sim_error&) {
      fail_with("5133", {*b.standby});
    }
    if (!exists(standby_native.substr(0, standby_native.rfind('/')))) fail_with("5133", {*b.standby});
  }

  auto set = open_devices(inst, b, true);
  // Waits until the set is aborted, polling every 20 ms. This comes before the database is taken,
  // so a hanging statement does not keep others out of it.
  if (statement && statement->action == "hang") {
    while (!set->aborted()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fail_with("3202", {b.devices[0], win_error(995)});
  }
  auto clock_start = std::chrono::steady_clock::now();
  sim_clock clock(inst.owner());
  // Held in an optional so that the database can be released before the function ends. The
  // references db and st are valid only until that reset.
  std::optional<database> held(std::in_place, inst, *row, database::access::exclusive);
  database& db = *held;
  db.open_files();
  const int64_t start = clock.next();
  db_state& st = db.state();
  instance_conf conf = inst.conf();

  media_header h;
  h.set_uuid = new_guid();
  h.type = log ? 'L' : diff ? 'I' : 'D';
  h.flags = static_cast<uint16_t>((b.copy_only ? flag_copy_only : 0) | (b.no_truncate ? flag_no_truncate : 0) |
                                  (b.norecovery ? flag_norecovery : 0) | (b.standby ? flag_standby : 0));
  // A secondary writes no log of its own: its copy must stay record for record the primary's.
  uint64_t ckpt = log || secondary ? st.checkpoint_lsn : db.checkpoint(start);
  // A log backup continues where the last one ended, or at the chain's start if there was none.
  // With a chain start of 100 and a first backup ending at 250, the ranges are 100..250 and then
  // 250 onwards. Fulls and differentials carry the log from their checkpoint.
  uint64_t first = log ? (st.last_log_backup_lsn ? st.last_log_backup_lsn : st.log_chain_start) : ckpt;
  h.first_lsn = first;
  // The end of the log, read after the checkpoint above so that whatever the checkpoint logged is
  // inside the range. It is the position of the next record, so the following log backup can start
  // at this same LSN without gap or overlap.
  h.last_lsn = lsn_at(st.start_vlf, st.next_offset);
  h.checkpoint_lsn = ckpt;
  // Read before the state changes, so a full backup records the previous differential base here,
  // not itself.
  h.database_backup_lsn = st.diff_base_lsn;
  if (diff) {
    h.differential_base_lsn = st.diff_base_lsn;
    h.differential_base_guid = st.diff_base_guid;
  }
  h.database_guid = db.row().database_guid;
  h.family_guid = db.row().family_guid;
  h.recovery_fork_guid = db.row().recovery_fork_guid;
  // A copy-only log backup does not advance last_log_backup_lsn, so the log backup after it can
  // carry this mark as well.
  h.begins_log_chain = log && st.last_log_backup_lsn == 0 ? 1 : 0;
  h.recovery_model = model_code(db.row().recovery_model);
  server_version(conf.version, h.server_version);
  h.backup_start = start;
  h.database_name = db.row().name;
  h.server_name = inst.server_name();
  h.machine_name = inst.host();
  h.user_name = login;
  for (const auto& f : db.files()) {
    stream_file sf;
    sf.file_id = static_cast<uint32_t>(f.file_id);
    sf.type = f.type == "LOG" ? 1 : f.type == "FILESTREAM" ? 2 : 0;
    sf.data_space_id = static_cast<uint16_t>(f.data_space_id);
    sf.size_pages = f.size_pages;
    sf.filegroup = f.filegroup;
    sf.logical_name = f.logical_name;
    sf.physical_name = f.physical_name;
    h.files.push_back(std::move(sf));
  }

  // The log records of the range, whole, in order.
  std::string log_bytes;
  bool reached = false;
  // Records older than the range are skipped. Meeting one whose LSN equals first proves that the
  // log still reaches back to the start of the range.
  db.log().scan(db.log().header().first_active, st.log_end,
                [&](const log_record& r, uint64_t, size_t len, const uint8_t* raw) {
                  if (r.lsn >= first) {
                    reached |= r.lsn == first;
                    log_bytes.append(reinterpret_cast<const char*>(raw), len);
                  }
                  return true;
                });
  // A log backup taken when nothing was logged since the previous one (on this replica or, for a
  // group database, on another) starts at the log's end and holds no record: SQL Server takes it,
  // with its first and last LSN equal.
  if (log && !reached && first != h.last_lsn) {
    // Stops instead of leaving a hole in the chain. If the range starts at 100 but the oldest
    // record still held is 180, no record matches 100, and 100 is not the log's end either.
    throw sim_error("the log of '" + db.row().name + "' no longer holds LSN " + std::to_string(first));
  }
  std::vector<page_run> runs;
  std::map<uint32_t, uint64_t> file_pages;
  if (!log) {
    for (const auto& f : db.files()) {
      if (f.type != "ROWS") continue;
      const uint32_t id = static_cast<uint32_t>(f.file_id);
      // A file with no entry counts as one used page: a full backup takes its page 0, a
      // differential takes nothing.
      const uint32_t used = st.used.count(id) ? st.used.at(id) : 1;
      if (diff) {
        for (const auto& r : changed_runs(st, id, used)) {
          runs.push_back(r);
          file_pages[id] += r.count;
        }
      } else {
        runs.push_back({id, 0, used});
        file_pages[id] = used;
      }
    }
  }

  // What the backup changes, written into the set's state and kept once it succeeded.
  db_state after = st;
  // Such a full becomes the new differential base, so the changed-page map starts empty. The log
  // chain is started only when none is running; a later full leaves an existing chain intact.
  if (!log && !diff && !b.copy_only) {
    after.dcm.clear();
    after.diff_base_lsn = ckpt;
    after.diff_base_guid = h.set_uuid;
    if (db.row().recovery_model != "SIMPLE" && after.log_chain_start == 0) after.log_chain_start = ckpt;
  }
  // Copy-only leaves the position alone, so the next regular log backup covers this range again.
  if (log && !b.copy_only) after.last_log_backup_lsn = h.last_lsn;
  std::string catalog_text;
  if (!log) {
    // Built from the changed copy, so the state inside a full backup already names that backup as
    // its differential base.
    catalog_text = after.to_doc(db.row().database_id).text();
    if (iequals(db.row().name, "master")) catalog_text += inst.read_catalog()->to_doc().text();
    if (iequals(db.row().name, "msdb")) {
      tsv_doc tables;
      // The tables are read before this backup's own rows are appended, so a backup of msdb does
      // not contain its own history entry.
      msdb history(inst);
      for (const char* t : {"backupset", "backupmediafamily", "restorehistory", "logmarkhistory"}) {
        tables.tables.push_back(history.read(t));
      }
      catalog_text += tables.text();
    }
  }
  const uint32_t n = set->device_count();
  stream_plan plan =
      make_plan(h, runs, log_bytes, catalog_text, set->config().blockSize, set->config().maxTransferSize, n);
  // Taken before streaming because the pumps need it as an argument. The finish time in the
  // history therefore precedes the transfer.
  const int64_t finish = clock.next();
  std::vector<device_faults> faults_of = stream_faults(inst, db.row().name, "backup", n, statement);
  std::vector<device_outcome> outcomes(n);
  // Reads through db while the devices are being fed, so the database must stay held until
  // run_devices returns.
  page_source pages = [&](uint32_t file, uint32_t first_page, uint32_t count, uint8_t* out) {
    db.read_pages(file, first_page, count, out);
  };
  run_devices(*set, outcomes,
              [&](uint32_t i) { pump_backup(*set, i, plan, pages, finish, faults_of[i], &outcomes[i]); });
  if (int i = first_failure(outcomes); i >= 0) {
    // The live state has not received the copy yet, so a failed backup leaves the differential
    // base and log chain as they were. A device's own exception takes precedence over the general
    // 3202.
    set->abort();
    if (outcomes[static_cast<size_t>(i)].error) std::rethrow_exception(outcomes[static_cast<size_t>(i)].error);
    fail_with("3202", {b.devices[static_cast<size_t>(i)], win_error(outcomes[static_cast<size_t>(i)].code)});
  }
  uint64_t bytes = 0;
  for (const auto& o : outcomes) bytes += o.bytes;
  set->close();
  if (fails_later && statement->text("at") == "end") faults::fail_injected(*statement);

  // The backup holds: keep its changes.
  st = after;
  // Never past what a lagging copy of the group still needs.
  const uint64_t keep = ag && ag->me >= 0 ? ag_keep_lsn(inst.owner(), ag->group, db.row().name) : UINT64_MAX;
  // Records after the checkpoint are kept, as are those the group still needs. With checkpoint
  // 500, keep 420 and active_lsn 300 the log is cut to 420; with keep 250 nothing is cut and the
  // state is merely saved. Outside a group UINT64_MAX leaves the checkpoint as the limit.
  const uint64_t truncate_to = std::min(st.checkpoint_lsn, keep);
  const bool truncates = log && !b.copy_only && !b.no_truncate;
  if (truncates && truncate_to > st.active_lsn) {
    db.truncate_log(truncate_to);
  } else {
    db.save_state();
  }
  if (log && b.norecovery) {
    st.redo_lsn = h.last_lsn;
    st.restored_base_lsn = st.diff_base_lsn;
    db.save_state();
  }
  if (log && b.standby) write_file_atomic(standby_native, "QKSIMUNDO " + db.row().name + "\n");
  // Copies, because the reset below destroys the object behind db and st. Code after it must use
  // drow and dfiles.
  const database_row drow = db.row();
  const std::vector<file_row> dfiles = db.files();
  held.reset();  // the catalog's lock comes before the database's
  if (log && (b.norecovery || b.standby)) {
    // Standby wins if both options are set. Once RESTORING, the database is refused further
    // backups except log backups with no_truncate.
    inst.update_catalog([&](catalog& c) {
      database_row* r = c.find(drow.name, true);
      if (b.standby) {
        r->is_in_standby = true;
        r->is_read_only = true;
      } else {
        r->state_desc = "RESTORING";
      }
    });
  }
  if (ag && ag->me >= 0) {
    // The backup has succeeded: a failure to share its chain is the journal's, not the statement's.
    try {
      ag_after_backup(inst, ag->group.name, drow.name, truncates);
    } catch (const std::exception& x) {
      journal_append(inst.owner().root(), "ag",
                     ag->group.name + ": sharing the chain of " + drow.name + " failed: " + x.what());
    }
  }
  msdb history(inst);
  uint64_t set_id = 0;
  // This row must be appended first: the callback captures its id, which the media family rows
  // below refer to. The values are positional, so their order has to match the table's columns.
  history.append("backupset", [&](uint64_t id) {
    set_id = id;
    // Zero means no LSN and is stored as null, not as the number 0.
    auto lsn = [](uint64_t v) { return v ? std::to_string(v) : kNull; };
    return std::vector<std::string>{std::to_string(id),
                                    std::to_string(id),
                                    drow.name,
                                    inst.server_name(),
                                    inst.host(),
                                    std::string(1, h.type),
                                    bool_text(b.copy_only),
                                    lsn(h.first_lsn),
                                    lsn(h.last_lsn),
                                    lsn(h.checkpoint_lsn),
                                    lsn(h.database_backup_lsn),
                                    diff ? lsn(h.differential_base_lsn) : kNull,
                                    diff ? h.differential_base_guid.text() : kNull,
                                    bool_text(h.begins_log_chain),
                                    ticks_text(start),
                                    ticks_text(finish),
                                    std::to_string(bytes),
                                    drow.recovery_model,
                                    h.database_guid.text(),
                                    h.family_guid.text(),
                                    h.recovery_fork_guid.text(),
                                    login,
                                    kNull};
  });
  for (uint32_t i = 0; i < n; ++i) {
    history.append("backupmediafamily", [&](uint64_t) {
      // Families are numbered from 1, so device 0 becomes family 1.
      return std::vector<std::string>{std::to_string(set_id), std::to_string(i + 1), b.devices[i], "7"};
    });
  }
  execute_result out;
  out.ok = true;
  uint64_t total = 0;
  for (const auto& f : dfiles) {
    uint64_t p = 0;
    if (f.type == "LOG") {
      // Rounds up to whole pages: one byte counts as one page, exactly kPageSize bytes also as
      // one, one byte more as two, and an empty range as zero.
      p = (log_bytes.size() + kPageSize - 1) / kPageSize;
    } else if (file_pages.count(static_cast<uint32_t>(f.file_id))) {
      p = file_pages[static_cast<uint32_t>(f.file_id)];
    } else {
      // Files that contributed no pages get no message, such as a data file without changes in a
      // differential.
      continue;
    }
    total += p;
    out.messages.push_back(message_line(make_message("4035", {std::to_string(p), drow.name, f.logical_name})));
  }
  // Measured on the steady clock from just after the devices were opened, so neither the simulated
  // timestamps nor the time spent opening devices affects the reported duration.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start).count();
  out.messages.push_back(message_line(processed(verb, total, secs)));
  journal_append(inst.owner().root(), "backup",
                 drow.name + " type " + std::string(1, h.type) + " LSN " + std::to_string(h.first_lsn) + ".." +
                     std::to_string(h.last_lsn) + " to " + std::to_string(n) + " device(s)");
  return out;
}

}  // namespace sim::exec_detail
