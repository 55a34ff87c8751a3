// The queries of the T-SQL table (Q01-Q21), evaluated over the catalog, the database states and
// msdb; and the session entry points that send them.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "ag.h"
#include "clock.h"
#include "database.h"
#include "executor.h"
#include "faults.h"
#include "journal.h"
#include "msdb.h"
#include "session.h"
#include "sim_error.h"
#include "simtime.h"

namespace sim {

using cell = std::optional<std::string>;

// Answers the fixed set of T-SQL queries a session may send, without a SQL engine. A session entry
// point passes its text to run_query, which matches it to a template, journals it, applies an
// injected fault if one is set, and evaluates the template's id in plain C++ over the catalog, a
// database's state.conf or the msdb tables. The answer comes back as rows of optional text, where
// nullopt is SQL NULL, and the entry point turns them into the type its caller wants. Statements
// take another path: execute_with_results parses them into a batch and hands that to run_batch.
struct smo_session::rows {
  std::vector<std::string> columns;
  std::vector<std::vector<cell>> data;
};

namespace {

struct query_context {
  const instance& inst;
  bool cs;
  // Names compare by the instance's own case rule, so Sales and SALES are one database on a
  // case-insensitive server and two on a case-sensitive one.
  bool same(const std::string& a, const std::string& b) const { return cs ? a == b : iequals(a, b); }
};

// For times stored in msdb. A bad one is a fault of the estate's data, so it throws sim_error,
// unlike time_literal, which answers the client with a SQL failure.
int64_t ticks_of(const std::string& text) {
  int64_t t = 0;
  if (!parse_ticks(text, &t)) throw sim_error("msdb time '" + text + "' is not a time");
  return t;
}

// An empty or NULL column reads as 0, so 0 means "no LSN" throughout the queries below.
uint64_t lsn_of(const std::string& text) { return text.empty() || text == kNull ? 0 : to_uint(text, "LSN"); }

// A comparison of an LSN column with a text that SQL Server converts to numeric(25,0).
uint64_t lsn_literal(const std::string& text) {
  // Nineteen digits at most keep stoull from overflowing: 9999999999999999999 is still below 2^64.
  // The digit test also refuses signs and blanks, which stoull would accept.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
    fail_with("59007", {"'" + text + "' cannot be converted to an LSN (numeric(25,0))"});
  }
  return std::stoull(text);
}

// A date bound of a query. Only "yyyy-mm-ddThh:mm:ss[.fffffff]" is taken: SQL Server reads the
// form with a blank by the connection's date format and language (ydm under some of them), so a
// client that sends it gets another window on another connection.
int64_t time_literal(const std::string& text) {
  int64_t t = 0;
  // The length is tested first, so that text[10], the place of the T after a ten character date,
  // is there to read.
  if (text.size() < 19 || text[10] != 'T' || !parse_ticks(text, &t)) {
    fail_with("59007", {"Conversion failed when converting date and/or time from character string '" + text + "'."});
  }
  return t;
}

const database_row* find_db(const catalog& cat, const query_context& q, const std::string& name) {
  for (const auto& d : cat.databases) {
    if (q.same(d.name, name)) return &d;
  }
  return nullptr;
}

// Count of Q03: one row per (replica, database) of every group holding the database.
int64_t ag_rows(const estate& e, const query_context& q, const std::string& db) {
  int64_t n = 0;
  for (const auto& ag : read_ags(e)) {
    for (const auto& d : ag.databases) {
      // A group with three replicas that holds the database adds 3, whether or not the replicas
      // have joined it.
      if (q.same(d, db)) n += static_cast<int64_t>(ag.replicas.size());
    }
  }
  return n;
}

// Answers 1 only if the group lists both the replica and the database and the replica's own
// catalog marks the database as joined. Whatever is missing on the way gives 0.
int64_t ag_joined(const estate& e, const query_context& q, const std::string& replica, const std::string& group,
                  const std::string& db) {
  auto ag = find_ag(e, group);
  if (!ag || !ag->replica(replica) || !ag->has_database(db)) return 0;
  try {
    instance r = e.resolve_server(ag->replica(replica)->server);
    const database_row* row = find_db(*r.read_catalog(), q, db);
    return row && row->ag_joined ? 1 : 0;
  } catch (const sim_error&) {
    // A replica whose server cannot be resolved or read counts as not joined; the query still gets
    // an answer instead of an error.
    return 0;
  }
}

// Leaves the column names empty, so such an answer is read by position and column() would find no
// name in it.
std::vector<std::vector<cell>> one(int64_t n) { return {{std::to_string(n)}}; }

}  // namespace

// The order matters: an unmatched text is journaled and refused first, then come the query's
// journal line, the version check, the fault and last the evaluation. Each branch must fill its
// cells in the order of its columns, because the entry points read them by position.
smo_session::rows smo_session::run_query(const std::string& tsql, entry via) {
  const instance& in = inst();
  std::string nearest;
  matched_query m;
  try {
    m = match_query(tsql, via, &nearest);
  } catch (const sql_failure& f) {
    journal_append(in.owner().root(), "unrecognised",
                   std::string(entry_name(via)) + ": " + tsql + (nearest.empty() ? "" : " (nearest " + nearest + ")"));
    throw;
  }
  // Written before the version check and the fault, so a query that fails in either is still in
  // the journal.
  journal_append(in.owner().root(), "query", std::string(m.row->id) + " " + tsql);
  instance_conf conf = in.conf();
  // A server older than the template's minimum version answers as SQL Server does for an object it
  // does not have: error 208, invalid object name.
  if (conf.major() < m.row->min_major) fail_with("208", {m.row->object});
  const std::string id = m.row->id;
  const auto& h = m.holes;
  rows out;
  // "garble row=N": the first column of answer row N (default 0) gets a trailing "x", a value its
  // reader cannot take.
  std::optional<size_t> garbled_row;
  // "empty": the query's columns, no row.
  bool empty = false;
  // A delay only sleeps, and the query is then answered as usual. Empty and garble are remembered
  // here and applied to the finished answer; other actions fail at once.
  if (auto f = faults::check(in.owner().root(), "query", {{"template", id}, {"db", h.empty() ? "" : h[0]}})) {
    if (f->action == "delay") {
      std::this_thread::sleep_for(std::chrono::milliseconds(f->number("ms", 0)));
    } else if (f->action == "empty") {
      empty = true;
    } else if (f->action == "garble") {
      garbled_row = static_cast<size_t>(f->number("row", 0));
    } else {
      faults::fail_injected(*f);
    }
  }
  query_context q{in, conf.case_sensitive()};
  auto cat = in.read_catalog();
  // Reads the table only when called, so queries that do not need backup history do not load it.
  auto sets = [&] { return msdb(in).read("backupset"); };

  if (id == "Q01") {
    const database_row* d = find_db(*cat, q, h[0]);
    int64_t n = 0;
    // Counts the databases whose source is this one. The test yields 0 or 1, and an unknown
    // database gives a count of 0.
    for (const auto& s : cat->databases) n += d && s.source_database_id == d->database_id;
    out.data = one(n);
  } else if (id == "Q02") {
    const database_row* d = find_db(*cat, q, h[0]);
    // A standby database also has the state ONLINE, so the flag has to be tested as well.
    out.data = one(d && d->state_desc == "ONLINE" && !d->is_in_standby ? 1 : 0);
  } else if (id == "Q03") {
    out.data = one(ag_rows(in.owner(), q, h[0]));
  } else if (id == "Q04") {
    out.data = one(ag_joined(in.owner(), q, h[0], h[1], h[2]));
  } else if (id == "Q05") {
    out.columns = {"state_desc", "is_in_standby"};
    if (const database_row* d = find_db(*cat, q, h[0]))
      out.data.push_back({d->state_desc, bool_text(d->is_in_standby)});
  } else if (id == "Q06") {
    out.columns = {"recovery_model", "db_status"};
    if (const database_row* d = find_db(*cat, q, h[0])) {
      out.data.push_back({d->recovery_model, d->is_in_standby ? std::string("ONLINE") : d->state_desc});
    }
  } else if (id == "Q07" || id == "Q08") {
    out.columns = {"mark_time", "mark_name", "database_name"};
    const int64_t from = time_literal(h[1]);
    // The window takes its start and leaves out its end: a mark at exactly the upper bound is not
    // returned. Q08 has no upper bound.
    const int64_t to = id == "Q07" ? time_literal(h[2]) : INT64_MAX;
    tsv_table marks = msdb(in).read("logmarkhistory");
    std::vector<std::pair<int64_t, size_t>> hits;
    for (size_t i = 0; i < marks.rows.size(); ++i) {
      if (!q.same(marks.at(i, "database_name"), h[0])) continue;
      int64_t t = ticks_of(marks.at(i, "mark_time"));
      if (t >= from && t < to) hits.emplace_back(t, i);
    }
    // Newest first. The stable sort keeps marks with equal times in table order, so the answer
    // does not vary between runs.
    std::stable_sort(hits.begin(), hits.end(), [](auto& a, auto& b) { return a.first > b.first; });
    for (auto& [t, i] : hits)
      out.data.push_back({std::to_string(t), marks.at(i, "mark_name"), marks.at(i, "database_name")});
  } else if (id == "Q09" || id == "Q11" || id == "Q10") {
    out.columns = {"last_backup", "type", "database_name"};
    tsv_table t = sets();
    // Q09 reports when backups started, Q10 and Q11 when they finished.
    const char* col = id == "Q09" ? "backup_start_date" : "backup_finish_date";
    if (id == "Q10") {
      const int64_t limit = time_literal(h[1]);
      int best = -1;
      for (size_t i = 0; i < t.rows.size(); ++i) {
        if (!q.same(t.at(i, "database_name"), h[0]) || t.at(i, "type") != "D") continue;
        if (ticks_of(t.at(i, col)) > limit) continue;
        // Among the fulls finished no later than the limit, the highest last_lsn wins, not the
        // latest finish; on a tie the earlier row stays.
        if (best < 0 || lsn_of(t.at(i, "last_lsn")) > lsn_of(t.at(static_cast<size_t>(best), "last_lsn"))) {
          best = static_cast<int>(i);
        }
      }
      if (best >= 0) {
        size_t b = static_cast<size_t>(best);
        out.data.push_back({std::to_string(ticks_of(t.at(b, col))), t.at(b, "type"), t.at(b, "database_name")});
      }
    } else {
      std::map<std::string, int64_t> latest;
      std::string name;
      for (size_t i = 0; i < t.rows.size(); ++i) {
        if (!q.same(t.at(i, "database_name"), h[0])) continue;
        // One entry per backup type, as a GROUP BY would give. A type with no backup gets no entry
        // and so no row.
        int64_t& v = latest[t.at(i, "type")];
        v = std::max(v, ticks_of(t.at(i, col)));
        name = t.at(i, "database_name");
      }
      for (const auto& [type, v] : latest) out.data.push_back({std::to_string(v), type, name});
    }
  } else if (id == "Q12") {
    out.columns = {"last_restore", "destination_database_name"};
    tsv_table t = msdb(in).read("restorehistory");
    int64_t latest = 0;
    for (size_t i = 0; i < t.rows.size(); ++i) {
      if (q.same(t.at(i, "destination_database_name"), h[0]))
        latest = std::max(latest, ticks_of(t.at(i, "restore_date")));
    }
    // Zero means that no restore was found, and then there is no row at all.
    if (latest) out.data.push_back({std::to_string(latest), h[0]});
  } else if (id == "Q13" || id == "Q17") {
    out.columns = {id == "Q13" ? "last_log_backup_lsn" : "last_lsn"};
    const std::string& db = id == "Q13" ? h[0] : h[1];
    const uint64_t limit = id == "Q17" ? lsn_literal(h[2]) : UINT64_MAX;
    // Q13 is the same search as Q17 with one row and no upper limit. For log backups ending at 10,
    // 20 and 30, Q17 with TOP 1 and limit 25 answers 20.
    const uint64_t top = id == "Q13" ? 1 : to_uint(h[0], "TOP");
    tsv_table t = sets();
    std::vector<uint64_t> lsns;
    for (size_t i = 0; i < t.rows.size(); ++i) {
      if (!q.same(t.at(i, "database_name"), db) || t.at(i, "type") != "L") continue;
      uint64_t l = lsn_of(t.at(i, "last_lsn"));
      if (l <= limit) lsns.push_back(l);
    }
    // Sorting through reverse iterators puts the highest LSN first, so the loop below can simply
    // stop after the top rows.
    std::sort(lsns.rbegin(), lsns.rend());
    for (size_t i = 0; i < lsns.size() && i < top; ++i) out.data.push_back({std::to_string(lsns[i])});
  } else if (id == "Q14") {
    // Where the next log backup starts: NULL only while none can be taken (no chain).
    out.columns = {"last_log_backup_lsn"};
    if (const database_row* d = find_db(*cat, q, h[0])) {
      db_state st = db_state::from_doc(tsv_doc::load(in.db_dir(d->database_id) + "/state.conf"));
      // Falls back to the start of the chain when no log backup has been taken on it. A database
      // that exists always gives a row, with NULL if both are 0; an unknown one gives no row.
      const uint64_t next = st.last_log_backup_lsn ? st.last_log_backup_lsn : st.log_chain_start;
      out.data.push_back({next ? cell(std::to_string(next)) : std::nullopt});
    }
  } else if (id == "Q15") {
    out.columns = {"backup_finish_date"};
    tsv_table t = sets();
    cell latest;
    int64_t best = INT64_MIN;
    for (size_t i = 0; i < t.rows.size(); ++i) {
      if (!q.same(t.at(i, "database_name"), h[0]) || t.at(i, "type") != "D" || t.at(i, "is_copy_only") != "0") continue;
      int64_t secs = unix_from_ticks(ticks_of(t.at(i, "backup_finish_date")));
      if (secs > best) {
        best = secs;
        latest = std::to_string(secs);
      }
    }
    // Pushed even when nothing matched: the answer is then one row holding NULL, as an aggregate
    // gives, and not an empty result.
    out.data.push_back({latest});
  } else if (id == "Q16") {
    out.columns = {"type", "backup_finish_date", "last_lsn"};
    const std::string db = nvarchar_truncate(h[0], 128);
    const uint64_t lsn = lsn_literal(nvarchar_truncate(h[1], 128));
    // This is a time in Unix seconds, not an LSN; the LSN parser is used for its check that the
    // text is all digits.
    const int64_t after = static_cast<int64_t>(lsn_literal(h[2]));
    tsv_table t = sets();
    // The subquery: the finish of the full with the highest first_lsn that qualifies.
    std::optional<int64_t> full_finish;
    uint64_t best_first = 0;
    for (size_t i = 0; i < t.rows.size(); ++i) {
      if (!q.same(t.at(i, "database_name"), db) || t.at(i, "type") != "D") continue;
      if (lsn_of(t.at(i, "last_lsn")) > lsn) continue;
      int64_t finish = ticks_of(t.at(i, "backup_finish_date"));
      // Compared in seconds, so a full whose finishing second equals the bound does not qualify.
      if (unix_from_ticks(finish) <= after) continue;
      uint64_t first = lsn_of(t.at(i, "first_lsn"));
      // The optional is tested first, so that the first qualifying full is taken even if its
      // first_lsn reads as 0.
      if (!full_finish || first > best_first) {
        full_finish = finish;
        best_first = first;
      }
    }
    // Without a qualifying full the subquery is NULL and no log backup can be later than it, so
    // the loop does not run.
    for (size_t i = 0; full_finish && i < t.rows.size(); ++i) {
      if (!q.same(t.at(i, "database_name"), db) || t.at(i, "type") != "L") continue;
      // Only a log backup that begins a chain is wanted, ending at or before the LSN and, below,
      // finishing strictly after the full.
      if (lsn_of(t.at(i, "last_lsn")) > lsn || t.at(i, "begins_log_chain") != "1") continue;
      int64_t finish = ticks_of(t.at(i, "backup_finish_date"));
      if (finish <= *full_finish) continue;
      out.data.push_back({std::string("L"), ticks_text(finish), t.at(i, "last_lsn")});
    }
  } else if (id == "Q19") {
    // The first LSN of each log backup that ends at the LSN: where its own chain came from.
    out.columns = {"first_lsn"};
    const uint64_t last = lsn_literal(h[1]);
    tsv_table t = sets();
    for (size_t i = 0; i < t.rows.size(); ++i) {
      if (!q.same(t.at(i, "database_name"), h[0]) || t.at(i, "type") != "L") continue;
      if (lsn_of(t.at(i, "last_lsn")) == last) out.data.push_back({std::to_string(lsn_of(t.at(i, "first_lsn")))});
    }
  } else if (id == "Q20") {
    // One backup set as its statement left it: found by the set's first device, newest first.
    out.columns = {"type", "first_lsn", "last_lsn", "checkpoint_lsn", "differential_base_lsn", "start_seconds",
                   "finish_seconds"};
    tsv_table t = sets();
    tsv_table families = msdb(in).read("backupmediafamily");
    std::set<std::string> media;
    // The device path must match exactly, while database names go by the server's case rule.
    for (size_t i = 0; i < families.rows.size(); ++i)
      if (families.at(i, "physical_device_name") == h[1]) media.insert(families.at(i, "media_set_id"));
    std::optional<size_t> newest;
    for (size_t i = 0; i < t.rows.size(); ++i) {
      if (!q.same(t.at(i, "database_name"), h[0]) || !media.count(t.at(i, "media_set_id"))) continue;
      // The ids are compared as numbers: as text, set 9 would rank above set 10.
      if (!newest || to_uint(t.at(i, "backup_set_id"), "id") > to_uint(t.at(*newest, "backup_set_id"), "id"))
        newest = i;
    }
    if (newest) {
      const size_t i = *newest;
      auto lsn = [&](const char* column) {
        const uint64_t v = lsn_of(t.at(i, column));
        // Turns the 0 of lsn_of back into NULL, so a missing base LSN does not look like a real
        // one.
        return v ? cell(std::to_string(v)) : std::nullopt;
      };
      auto seconds = [&](const char* column) {
        return cell(std::to_string(unix_from_ticks(ticks_of(t.at(i, column)))));
      };
      out.data.push_back({t.at(i, "type"), lsn("first_lsn"), lsn("last_lsn"), lsn("checkpoint_lsn"),
                          lsn("differential_base_lsn"), seconds("backup_start_date"), seconds("backup_finish_date")});
    }
  } else if (id == "Q21") {
    // The log backups of the chain begun after a time, oldest first.
    out.columns = {"first_lsn", "last_lsn", "start_seconds"};
    const int64_t after = time_literal(h[1]);
    tsv_table t = sets();
    std::vector<std::pair<int64_t, size_t>> hits;
    for (size_t i = 0; i < t.rows.size(); ++i) {
      // Copy-only log backups are left out, as they are not part of the chain.
      if (!q.same(t.at(i, "database_name"), h[0]) || t.at(i, "type") != "L" || t.at(i, "is_copy_only") != "0") continue;
      const int64_t start = ticks_of(t.at(i, "backup_start_date"));
      if (start > after) hits.emplace_back(start, i);
    }
    std::stable_sort(hits.begin(), hits.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& [start, i] : hits)
      out.data.push_back({std::to_string(lsn_of(t.at(i, "first_lsn"))), std::to_string(lsn_of(t.at(i, "last_lsn"))),
                          std::to_string(unix_from_ticks(start))});
  } else if (id == "Q22") {
    // The server's clock: the simulated one, where the backups' and the marks' times come from.
    out.columns = {"now"};
    out.data.push_back({std::to_string(unix_from_ticks(sim_clock(in.owner()).last()))});
  } else if (id == "Q18") {
    out.columns = {"physical_name"};
    if (const database_row* d = find_db(*cat, q, h[0])) {
      auto files = cat->files_of(d->database_id);
      // Ordered by file id, so the answer does not depend on the order of the catalog's rows.
      std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.file_id < b.file_id; });
      for (const auto& f : files) out.data.push_back({f.physical_name});
    }
  }
  // A row number past the end or a NULL first cell leaves the answer as it is; otherwise "120"
  // becomes "120x".
  if (garbled_row && *garbled_row < out.data.size() && out.data[*garbled_row][0]) *out.data[*garbled_row][0] += "x";
  // Clears only the rows. The column names stay, so column() returns an empty list here and does
  // not fail on the name.
  if (empty) out.data.clear();
  return out;
}

bool smo_session::execute_with_bool(const std::string& tsql) {
  rows r = run_query(tsql, entry::execute_with_bool);
  // No row, NULL and "0" are all false; any other first cell is true.
  return !r.data.empty() && r.data[0][0] && *r.data[0][0] != "0";
}

backup_times smo_session::last_backup_times(const std::string& tsql) {
  rows r = run_query(tsql, entry::last_backup_times);
  backup_times t;
  for (const auto& row : r.data) {
    // Reads the time from the first cell and the type from the second. A type without a row keeps
    // the default of backup_times.
    int64_t v = row[0] ? std::stoll(*row[0]) : 0;
    if (row[1] == "D") t.full = v;
    if (row[1] == "L") t.log = v;
    if (row[1] == "I") t.diff = v;
  }
  return t;
}

int64_t smo_session::last_restore_time(const std::string& tsql) {
  rows r = run_query(tsql, entry::last_restore_time);
  // Returns 0 for a database that was never restored, since the query then has no row.
  return r.data.empty() || !r.data[0][0] ? 0 : std::stoll(*r.data[0][0]);
}

std::optional<std::pair<std::string, std::string>> smo_session::status_recovery_model(const std::string& tsql) {
  rows r = run_query(tsql, entry::status_recovery_model);
  if (r.data.empty()) return std::nullopt;
  // The recovery model comes first and the status second, the order of the query's columns and not
  // of the method's name.
  return std::make_pair(*r.data[0][0], *r.data[0][1]);
}

std::optional<std::string> smo_session::database_state(const std::string& tsql) {
  rows r = run_query(tsql, entry::database_state);
  if (r.data.empty()) return std::nullopt;
  // Standby is tested first, because state_desc alone would report such a database as ONLINE.
  return r.data[0][1] == "1" ? std::string("STANDBY") : *r.data[0][0];
}

// Appends to both vectors without clearing them. names[i] and times[i] belong together only if the
// caller passes vectors of equal length.
void smo_session::named_marks(const std::string& tsql, std::vector<std::string>* names,
                              std::vector<std::string>* times) {
  rows r = run_query(tsql, entry::named_marks);
  for (const auto& row : r.data) {
    times->push_back(*row[0]);
    names->push_back(*row[1]);
  }
}

std::optional<std::string> smo_session::last_backup_lsn(const std::string& tsql) {
  rows r = run_query(tsql, entry::last_backup_lsn);
  // A missing row and a NULL LSN look the same to the caller.
  if (r.data.empty() || !r.data[0][0]) return std::nullopt;
  return *r.data[0][0];
}

std::vector<std::string> smo_session::column(const std::string& tsql, const std::string& name) {
  rows r = run_query(tsql, entry::column);
  auto it = std::find_if(r.columns.begin(), r.columns.end(), [&](const std::string& c) { return iequals(c, name); });
  // The text has already matched once in run_query, so it is matched again here only to get the
  // query's id for the message.
  if (it == r.columns.end()) fail_with("59006", {match_query(tsql, entry::column).row->id, name});
  size_t k = static_cast<size_t>(it - r.columns.begin());
  std::vector<std::string> out;
  // NULL becomes an empty string, so a caller cannot tell the two apart.
  for (const auto& row : r.data) out.push_back(row[k].value_or(""));
  return out;
}

execute_result smo_session::execute_with_results(const std::string& tsql) {
  const instance& in = inst();
  execute_result out;
  batch b;
  size_t stopped = 0;
  try {
    // Sets stopped to the byte where parsing gave up, which the journal line below reports.
    b = parse_batch(tsql, &stopped);
  } catch (const sql_failure& f) {
    journal_append(in.owner().root(), "unrecognised",
                   "SMO_ExecuteWithResults: " + tsql + " (stopped at byte " + std::to_string(stopped) + ")");
    // A query template sent here names its own entry point.
    for (const auto& row : query_table()) {
      // A text that matches a query template is a known query sent the wrong way, so the failure
      // names the entry point that accepts it. Other texts keep the parser's own failure.
      if (match_template(row.text, tsql).ok)
        fail_with("59002", {row.id, entry_name(entry::execute_with_results), entry_name(row.accepts)});
    }
    throw;
  }
  // Journaled before it runs, so a statement that then fails is recorded too.
  journal_append(in.owner().root(), "statement", b.id + " " + tsql);
  return run_batch(in, login_, b);
}

}  // namespace sim
