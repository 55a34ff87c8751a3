// A backup's chain is what the server did: after the statements of a backup work order, each
// differential or log backup is chained to the stored backups that its own set (read back from SQL
// Server's history after its statement) restores after. Two backups of one database at once are
// the server's to order: a differential may be based on a full backup that ran while its level was
// chosen, a log backup may follow another log backup taken at once. Such a backup is chained to
// the stored backup it does continue, or its database is left out of the merge: a backup that
// could not be restored is never reported. A differential made after a log backup its chain does
// not hold (the log's statement ran first while the differential's level was chosen) is chained
// after the stored backup that holds that log, so the log's points stay restorable through it.
// Members of qksql_workflow_assist.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/output.h"
#include "spawn/qkspawn.h"
#include "sqlplugin/backup/engine_runs.h"
#include "sqlplugin/backup/qksql_workflow_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/sql/sql_backup_set.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "sqlplugin/tasks/qksql_task.h"
#include "sqlplugin/tasks/qksql_task_scheduler.h"
#include "text/format.h"
#include "text/functrace.h"
#include "xml/ids.h"

namespace {

// The plug-in kind of a SQL Server backup, whatever the system family in the thousands.
constexpr int32_t kChainSqlPluginKind = 6;
// How often the store is asked again while the backup a chain continues is not stored yet.
constexpr int64_t kChainPollMs = 1000;

// The label number of a chain reference "labelnum|server/database/key" whose database is image's;
// empty for another database's.
ustring reference_label(const ustring& reference, const ustring& image) {
  const int32_t bar = reference.find_char(0, '|');
  if (bar <= 0) return ustring();
  const ustring path = reference.substr(static_cast<uint64_t>(bar) + 1);
  const ustring head = image + "/";
  if (path.bytelength() <= head.bytelength() ||
      !path.substr(0, static_cast<uint64_t>(head.bytelength())).equals_nocase(head))
    return ustring();
  return reference.substr(0, static_cast<uint64_t>(bar));
}

const char* kind_text(const sql_backup_set& set) { return set.is_differential() ? "differential" : "log"; }

// What the stored backup must hold for the set to restore after it, for a failure's message.
ustring wanted_text(const sql_backup_set& set) {
  if (set.is_differential())
    return format_string("the full backup of checkpoint LSN %s, its base", set.base_lsn.c_str());
  return format_string("a backup ending at LSN %s, where it begins", set.first_lsn.c_str());
}

}  // namespace

bool qksql_workflow_assist::stored_backup_labels(const upath_sql& target, int32_t count, stringlist& labels) {
  functrace trace("qksql_workflow_assist::stored_backup_labels");
  labels.clear();
  arglist args = engine_command();
  upath_sql database(target.escaped_image(false), 2, ustring("/"), false);
  add_history_options(args, datetime(), datetime(), database, count);
  engine_answer answer;
  const int32_t status = run_engine(args, "Stored backups of a database from history-", answer);
  if (status == EXIT_NO_ARCHIVES) return true;
  if (status != 0) return false;
  if (answer.out.empty()) return true;
  xml_messagep document(new xml_message());
  if (!document->parse_buffer(answer.out.data(), true) || !document->is_valid()) return false;
  for (const xml_messagep& backup : document->children)
    if (backup && pidtype(backup->get_int(ustring("plugin"))).kind() == kChainSqlPluginKind)
      labels.push_back(backup->get_unescaped(ustring("labelnum")));
  return true;
}

bool qksql_workflow_assist::find_continued_backup(const upath_sql& target, const sql_backup_set& own,
                                                  const ustring& chained, ustring& labelnum,
                                                  const sql_backup_set* holding) {
  functrace trace("qksql_workflow_assist::find_continued_backup");
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(qk_scaled_ms(int64_t{kChainWaitSeconds} * 1000));
  std::set<std::string> examined{chained.to_std()};
  for (;;) {
    stringlist labels;
    if (!stored_backup_labels(target, kChainCandidates, labels)) return false;
    for (const ustring& label : labels) {
      if (!examined.insert(label.to_std()).second) continue;
      qksql_metadata document;
      if (sqlmeta_load_from_snapup(document, label) != 0) continue;
      xml_messagep database;
      if (!document.find_database(target.element0(), target.element1(), database, false)) continue;
      const std::vector<sql_backup_set> sets = qksql_metadata::chain_backup_sets(*database);
      debug::printf("Backup %s holds %d backups of %s", label.c_str(), static_cast<int>(sets.size()),
                    target.escaped_image(false).c_str());
      if (!sets.empty() && restores_after(sets, own) == chain_fit::fits &&
          (!holding || chain_holds_log(sets, *holding, own))) {
        labelnum = label;
        return true;
      }
    }
    // The backup it continues may be on its way: another work order's merge commits it.
    if (workorder_cancelled() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kChainPollMs));
  }
}

bool qksql_workflow_assist::chain_to_stored_backup(upath_sql& target, const ustring& label, stringlist& chain_refs,
                                                   ustring& key) {
  functrace trace("qksql_workflow_assist::chain_to_stored_backup");
  upath_sql_list earlier;
  upath_sql rechained = target;
  if (!snapup_check_content(rechained, label, earlier)) return false;
  const ustring image = target.escaped_image(false);
  stringlist kept;
  for (const ustring& reference : chain_refs)
    if (reference_label(reference, image).isempty()) kept.push_back(reference);
  int32_t highest = 0;
  for (const upath_sql& backup : earlier) {
    highest = std::max(highest, backup.key_number());
    kept.push_back(format_string("%s|%s", label.c_str(), backup.escaped_image_with_key(false).c_str()));
  }
  chain_refs = kept;
  const ustring old_key = target.element2();
  key = format_string("%s-%d", target.key_kind().c_str(), highest + 1);
  if (!key.equals(old_key)) {
    renamed_streams_.emplace_back(image + "/" + old_key, key);
    rechained.pop_back();
    rechained.push_back(key, 7);
  }
  target = rechained;
  return true;
}

std::optional<sql_backup_set> qksql_workflow_assist::server_log_left_out(const upath_sql& target,
                                                                         const std::vector<sql_backup_set>& chain,
                                                                         const sql_backup_set& own) {
  functrace trace("qksql_workflow_assist::server_log_left_out");
  if (chain.empty() || !own.is_differential() || chain.back().record_time() <= 0) return std::nullopt;
  const std::unique_ptr<sqlconnect> connection = connect_sql(target);
  int64_t full = 0, log = 0, differential = 0, restored = 0;
  std::vector<sql_backup_set> logs;
  // Times are whole seconds: a log backup begun in the second the chain's newest backup was timed
  // is asked for too, the LSNs decide. A history that cannot be read leaves the chain as it is.
  if (!connection->get_database_times(target.element1(), full, log, differential, restored, false, 0) ||
      !connection->get_logs_begun_after(target.element1(), chain.back().record_time() - 1, logs))
    return std::nullopt;
  const sql_backup_set* left_out = log_left_out(chain, own, logs, restored);
  return left_out ? std::optional<sql_backup_set>(*left_out) : std::nullopt;
}

void qksql_workflow_assist::settle_backup_chains(stringlist& chain_refs) {
  functrace trace("qksql_workflow_assist::settle_backup_chains");
  const qksql_task_schedulerp held = scheduler();
  if (!held) return;
  for (const qksql_database_task_containerp& container : held->get_containers())
    for (const qksql_task_basep& task : container->get_subtasks()) {
      if (task->get_status() != task_status::COMPLETED ||
          task->get_statement_outcome() == qksql_task_base::statement_outcome::FAILED)
        continue;
      upath_sql& target = task->target();
      const sql_backup_set own = target.backup_set;
      const ustring key = target.element2();
      // A full backup begins its chain; a set not read back leaves the chain as the level choice made it.
      if (!own.known() || own.is_full() || !own.type.equals(backup_set_type_of_key(key))) continue;
      xml_messagep record;
      if (!target.get_metadata(record) || !record) continue;
      const std::vector<sql_backup_set> chain = qksql_metadata::chain_backup_sets(*record);
      const chain_fit fit = restores_after(chain, own);
      if (fit == chain_fit::unknown) continue;

      const ustring image = target.escaped_image(false);
      ustring chained;
      for (const ustring& reference : chain_refs)
        if (chained.isempty()) chained = reference_label(reference, image);
      if (fit == chain_fit::fits) {
        // The differential restores after its chain, but SQL Server may have taken a log backup
        // after the chain's newest backup and before the differential (both ran at once): the
        // points of that log before the differential are reached only through it, so the
        // differential belongs after the stored backup that holds it.
        const std::optional<sql_backup_set> left_out = server_log_left_out(target, chain, own);
        if (!left_out) continue;
        output::msg(output::MSG_INFO,
                    "SQL Server made the differential backup %s/%s after a log backup (LSN %s to %s) that the backups "
                    "of label %s it was chained to do not hold. The store is searched for the backup that holds it.",
                    image.c_str(), key.c_str(), left_out->first_lsn.c_str(), left_out->last_lsn.c_str(),
                    chained.c_str());
        ustring label, renamed;
        if (find_continued_backup(target, own, chained, label, &*left_out) &&
            chain_to_stored_backup(target, label, chain_refs, renamed)) {
          output::msg(output::MSG_INFO,
                      "The differential backup of %s is chained to label %s, as SQL Server made it: it is backup %s.",
                      image.c_str(), label.c_str(), renamed.c_str());
        } else {
          output::msg(output::MSG_INFO,
                      "No backup in the store holds the log backup (LSN %s to %s) SQL Server made before the "
                      "differential backup %s/%s: it stays chained to label %s, and the points of that log backup "
                      "before it cannot be restored.",
                      left_out->first_lsn.c_str(), left_out->last_lsn.c_str(), image.c_str(), key.c_str(),
                      chained.c_str());
        }
        continue;
      }
      const ustring why = chain_fit_text(fit, chain, own);
      output::msg(
          output::MSG_INFO,
          "The %s backup %s/%s does not restore after the backups of label %s it was chained to (%s): SQL Server "
          "made it after another backup of the database. The store is searched for %s.",
          kind_text(own), image.c_str(), key.c_str(), chained.c_str(), why.c_str(), wanted_text(own).c_str());
      ustring label, renamed;
      if (find_continued_backup(target, own, chained, label) &&
          chain_to_stored_backup(target, label, chain_refs, renamed)) {
        output::msg(output::MSG_INFO,
                    "The %s backup of %s is chained to label %s, as SQL Server made it: it is backup %s.",
                    kind_text(own), image.c_str(), label.c_str(), renamed.c_str());
        continue;
      }
      output::msg(output::MSG_ERROR,
                  "The %s backup %s/%s cannot be restored after the backups of label %s it was chained to: %s. No "
                  "backup in the store holds %s, so it is not kept.",
                  kind_text(own), image.c_str(), key.c_str(), chained.c_str(), why.c_str(), wanted_text(own).c_str());
      task->set_status(task_status::FAILED);
      ++cancelled_or_aborted_targets_count_;
    }
}
