// The tail-log backup before a restore (qksql_restore_assist::log_tail_backup): one log backup
// per database of the restore, numbered after its last full backup's chain, run on a scheduler
// of its own and merged into a new view that the restore then reads where a database needs its
// tail restored.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/output.h"
#include "ctl/ctl_common.h"
#include "ctl/ctl_names.h"
#include "platform/proccntl.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/restore/restore_marks.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/tasks/qksql_task.h"
#include "text/format.h"
#include "xml/workorder.h"

namespace {

bool tail_log_tracing() { return ctl_tracing(0x8000); }

// The database of a target: its server and database, no key.
upath_sql keyless(const upath_sql& target) { return upath_sql(target.escaped_image(false), 2, ustring("/"), false); }

bool holds_database(const upath_sql_list& list, const upath_sql& target) {
  return target_container::contains(list, keyless(target));
}

// The database part ("server/database") of a chain reference "labelnum|server/database/key".
ustring chain_reference_database(const ustring& reference) {
  const ustring path = reference.substr(static_cast<uint64_t>(reference.find_char(0, '|') + 1));
  const int32_t last = path.rfind_char('/');
  return last <= 0 ? path : path.substr(0, static_cast<uint64_t>(last));
}

}  // namespace

bool qksql_restore_assist::log_tail_backup(target_container& source, target_container& restore_list, bool online) {
  debug::printf("===> %s", "qksql_assist::log_tail_backup");
  const qksql_config_flags& o = *options_;

  // The template of every tail-log sub-work order: a backup message with the work order's ids.
  taillog_message_ = new ctl_message(ctl_mtype::snapup);
  {
    workorder own(taillog_message_->element());
    own.merge_into_message(taillog_message_->element());
  }
  if (workorder_message_) {
    taillog_message_->set_ticket(workorder_message_->get_ticket());
    taillog_message_->set_cid(workorder_message_->get_cid());
    taillog_message_->set_pid(workorder_message_->get_pid());
    taillog_message_->set_wid(workorder_message_->get_wid());
  }
  taillog_message_->set_sessionid(o.worktickethash);

  // The key-encryption strength the work order gives the file plug-in, which the engine reads.
  ustring work_order_kln;
  if (workorder_message_ && workorder_message_->element()) {
    const workorder given(workorder_message_->element()->clone(true));
    work_order_kln = given.findflag(ustring("kln-encrypt-strength"), 3001, 0);
  }

  const qksql_task_schedulerp scheduler = held_scheduler();
  if (!scheduler) return false;
  const target_container copy(source);
  const upath_sql_list entries = copy.get_list();
  if (!online && o.usecumulativebackup) {
    cumulative_ = true;
    cumulative_backup_begin();
  }

  upath_sql_list excluded;
  upath_sql_list handled;
  stringlist chain_refs;
  // By database image (upper case): the label of the last full backup whose chain its tail continues.
  std::map<std::string, ustring> chain_labels;
  subworkorder_table tasks;  // the targets with their new keys, and their streams' sub-work orders
  int32_t task_count = 0;
  bool appended = false;
  const widtype wid = workorder_message_ ? workorder_message_->get_wid() : widtype();
  const int32_t count = static_cast<int32_t>(entries.size());

  for (int32_t j = 1; j <= count; ++j) {
    const int32_t index = index2target(get_worktype(), count, j);
    if (index < 0 || index >= count) continue;
    upath_sql entry = entries[static_cast<size_t>(index)];
    const ustring image = entry.escaped_image(false);

    if (online && !restore_marks::online_file_restore(entry)) {
      debug::printf("Database %s will be skipped. Online recovery is NOT performed on this database.", image.c_str());
      continue;
    }
    if (!online && restore_marks::online_file_restore(entry)) {
      debug::printf("Database %s will be skipped. Online recovery will be performed on this database.", image.c_str());
      upath_sql_list restores = restore_list.get_list();
      for (upath_sql& r : restores) {
        if (!r.escaped_image(false).equals_nocase(image)) continue;
        r.set_norecovery(true);
        restore_marks::set_tail_log_restore(r, false);
      }
      restore_list.update_list(restores);
      handled.push_back(keyless(entry));
      continue;
    }
    if (workorder_cancelled()) return false;

    const ustring database = entry.element1();
    if (database.equals_nocase(ustring("master"))) {
      output::msg(output::MSG_ERROR,
                  "<11943>The tail-log backup for the 'master' database will be skipped because it uses the simple recovery "
                  "model, which does not support transaction log backups.");
      ++skip_db_error_count_;
      continue;
    }
    if (database.equals_nocase(ustring("msdb"))) {
      output::msg(output::MSG_ERROR,
                  "<11944>The tail-log backup for the 'msdb' database will be skipped because it uses the simple recovery "
                  "model, which does not support transaction log backups.");
      excluded.push_back(keyless(entry));
      ++skip_db_error_count_;
      continue;
    }

    ustring last_full;
    ustring reason;
    upath_sql_list chain;
    if (!tail_log_prerequisites(entry, online, last_full, chain, reason)) {
      output::msg(output::MSG_ERROR, "<40398>Tail-log backup for database %s cannot be performed. %s",
                  entry.image(ustring("/")).c_str(), reason.c_str());
      excluded.push_back(keyless(entry));
      ++cancelled_or_aborted_targets_count_;
      continue;
    }
    if (!o.labelnum.equals(last_full) && restore_marks::tail_log_restore(entry)) {
      output::msg(output::MSG_ERROR,
                  "<11963>Database %s will be skipped. A tail-log backup cannot be performed because the selected backup "
                  "session (labelnum: %s) is not the last in the sequence (last_full_snapup: %s). Select the last "
                  "backup from the last backup session to successfully perform a tail-log backup.",
                  image.c_str(), o.labelnum.c_str(), last_full.c_str());
      excluded.push_back(keyless(entry));
      ++cancelled_or_aborted_targets_count_;
      continue;
    }

    chain_labels[image.upper().to_std()] = last_full;
    // The new log backup follows the highest key of the chain.
    int32_t highest = 0;
    for (const upath_sql& backup : chain) {
      highest = std::max(highest, backup.key_number());
      chain_refs.push_back(last_full + "|" + backup.image(ustring("/")));
    }
    {
      // The entry with its new key, its marks, files and database record kept.
      upath_sql keyed(image + "/" + format_string("i-%d", highest + 1), 3, ustring("/"), false);
      keyed.norecovery = entry.norecovery;
      for (int i = 0; i < 5; ++i) keyed.workflow_flags[i] = entry.workflow_flags[i];
      keyed.file_restore = entry.file_restore;
      keyed.workflow_flag_6 = entry.workflow_flag_6;
      keyed.is_system = entry.is_system;
      keyed.file_groups = entry.file_groups;
      keyed.log_files = entry.log_files;
      keyed.metadata = entry.metadata;
      entry = keyed;
    }

    workorder order(taillog_message_->element()->clone(true));
    order.set_section(workorder::section_type::agent_directives, xml_messagep(new xml_message(ustring("agent_directives"))));
    if (workorder_cancelled()) return false;
    run_before_instance(workorder_message_, copy, j);
    if (workorder_cancelled()) return false;

    if (!entry.isempty()) {
      const ustring path = entry.image(ustring("/"));
      output::msg(output::MSG_INFO, "<7065>Working on target '%s'", path.c_str());
      order.add_elem(entry.escaped_image_with_key(false).replace_all("\\", "&#x5c;"));
      ctl_messagep message(new ctl_message(ctl_mtype::snapup));
      if (o.clearsessionticket) message->set_ticket(ustring());
      if (workorder_message_) {
        message->set_pid(workorder_message_->get_pid());
        message->set_wid(workorder_message_->get_wid());
      }
      if (tail_log_tracing()) debug::printf("Generated key '%s' for workorder", message->getkey().c_str());
      const ustring no_type;
      order.add_agent_directive(ustring("encrypt"), o.encrypt, 0, no_type);
      order.add_agent_directive(ustring("encrypt-strength"), o.encrypt_strength, 0, no_type);
      const ustring kln = work_order_kln;
      if (!kln.isempty()) order.add_agent_directive(ustring("kln-encrypt-strength"), kln, 0, no_type);
      order.add_agent_directive(ustring("xmlunentitifyzelpaths"), ustring("true"), 0, no_type);
      order.add_agent_directive(ustring("from-stdin"), ustring("true"), 0, no_type);
      order.add_agent_directive(ustring("freezetimeout"), ustring("0"), 0, no_type);
      order.add_agent_directive(ustring("freezemethod"), ustring("none"), 0, no_type);
      order.add_agent_directive(ustring("enable-filecache"), ustring("false"), 0, no_type);
      if (!tail_log_cumulative_update(order))
        order.add_agent_directive(ustring("hiddensnapup"), ustring("true"), 0, no_type);

      const xml_messagep merged = order.merge_into_message(message->element());
      if (merged) {
        output::msg(output::MSG_INFO, "<7066>Creating manager for '%s' (hcount %lu)", path.c_str(),
                    static_cast<unsigned long>(proccntl::handle_count()));
        entry.set_norecovery(o.newdbname.isempty() && redirect_target_.isempty() &&
                             !restore_marks::online_file_restore(entry));
        std::vector<int32_t> streams;
        scheduler->insert_database_task(ctl_messagep(new ctl_message(merged)), entry, availability_group_, &streams);
        add_streams(tasks, entry, wid, streams);
        ++task_count;
      } else if (tail_log_tracing()) {
        debug::printf("qksql_assist::log_tail_backup() Cannot create workorder for target '%s'", path.c_str());
      }
    }
    if (workorder_cancelled()) return false;
    run_after_instance(workorder_message_, copy, j);
    if (workorder_cancelled()) return false;
  }

  if (alwayson() && availability_group_) {
    upath_sql_list kept;
    for (const upath_sql& e : entries)
      if (!holds_database(excluded, e)) kept.push_back(e);
    if (!group_recovery(target_container(kept))) return false;
  }

  scheduler->run();
  const int64_t aborted = scheduler->get_aborted();

  // The tasks in their order, with their targets.
  std::vector<qksql_task_basep> done;
  for (const qksql_database_task_containerp& container : scheduler->get_containers())
    for (const qksql_task_basep& task : container->get_subtasks()) done.push_back(task);
  // The tail-log backups taken, each with the chain it continues.
  for (const qksql_task_basep& task : done) {
    if (task->get_status() != task_status::COMPLETED) continue;
    const std::string key = keyless(task->target()).escaped_image(false).upper().to_std();
    tail_record& tail = tails_[key];
    tail = tail_record();
    tail.backup = task->target();
    const auto chain = chain_labels.find(key);
    if (chain != chain_labels.end()) tail.chain_label = chain->second;
  }
  // A merge is run for the tails taken unless the work order was cancelled first; the store is
  // then asked which visible backup holds each (while it can be: a cancelled run's engines end).
  const auto merge = [&](const stringlist& refs) {
    const bool runs = !workorder_cancelled();
    for (auto& [key, tail] : tails_)
      if (!tail.asked) tail.merged = runs;
    const uint64_t count = runs ? tail_log_merge(refs, online) : 0;
    ask_store_for_tails(count > 0);
    return count;
  };

  if (aborted > 0) {
    // The tail-log backups that completed are kept all the same: their databases have been left
    // restoring, so their log tails must be reachable through a view, and the user must know.
    cancelled_or_aborted_targets_count_ += static_cast<uint64_t>(aborted);
    stringlist kept_refs;
    upath_sql_list completed, failed;
    for (const qksql_task_basep& task : done) {
      const upath_sql database = keyless(task->target());
      if (task->get_status() == task_status::COMPLETED) {
        completed.push_back(database);
        if (task->target().get_norecovery()) tail_logged_.push_back(database);
      } else {
        output::msg(output::MSG_ERROR, "The tail-log backup of database %s did not complete; the restore stops.",
                    database.image(ustring("/")).c_str());
        // Its BACKUP LOG ... WITH NORECOVERY may have ended on the server before the task failed
        // (its engine ended after the server's last write): the database is then restoring, and
        // nothing of this run is to be restored over it.
        if (task->target().get_norecovery()) failed.push_back(database);
      }
    }
    for (const ustring& ref : chain_refs) {
      const upath_sql database(chain_reference_database(ref), 2, ustring("/"), false);
      if (target_container::contains(completed, database)) kept_refs.push_back(ref);
    }
    if (!completed.empty() && workorder_message_) {
      snapview_targets_count_ = merge(kept_refs);
      for (const upath_sql& database : completed)
        output::msg(output::MSG_WARNING,
                    "The tail-log backup of database %s was taken; the database was not restored.%s",
                    database.image(ustring("/")).c_str(), tail_clause(database).c_str());
    }
    // Their tails were taken WITH NORECOVERY: none of them is to stay restoring.
    for (const upath_sql& database : completed)
      settle_tail(database);
    for (const upath_sql& database : failed) bring_back_online(database);
    debug::printf("<=== %s", "qksql_assist::log_tail_backup");
    return false;
  }

  // As the list stands before the tails join it: a merge that fails restores nothing.
  const target_container untouched(restore_list);
  for (const qksql_task_basep& task : done) {
    // The tasks' targets carry the streams the backups were taken in, which their restores name.
    // The scheduler's own mark on them (the last task of its database) is not the restore's.
    upath_sql t = task->target();
    if (t.get_norecovery()) tail_logged_.push_back(keyless(t));
    t.workflow_flags[2] = false;
    if (restore_marks::tail_log_restore(t)) {
      const ustring image = t.escaped_image(false);
      upath_sql_list restores = restore_list.get_list();
      for (upath_sql& r : restores) {
        if (!r.escaped_image(false).equals_nocase(image)) continue;
        r.set_norecovery(true);
        restore_marks::set_tail_log_restore(r, true);
      }
      t.set_norecovery(o.recoveryoperation.equals(ustring("norecovery")));
      restore_marks::set_tail_log_restore(t, true);
      if (online) {
        restore_marks::set_latest_backup(t, true);
        restore_marks::set_online_file_restore(t, false);
      }
      restores.push_back(t);
      restore_list.update_list(restores);
      appended = true;
    }
    handled.push_back(keyless(t));
  }

  if (!excluded.empty()) {
    upath_sql_list restores;
    for (const upath_sql& r : restore_list.get_list())
      if (!holds_database(excluded, r)) restores.push_back(r);
    restore_list.update_list(restores);
    stringlist refs;
    for (const ustring& ref : chain_refs) {
      const upath_sql database(chain_reference_database(ref), 2, ustring("/"), false);
      if (!target_container::contains(excluded, database)) refs.push_back(ref);
    }
    chain_refs = refs;
  }
  if (tail_log_tracing()) debug::printf("qksql_assist::log_tail_backup() Done with sub-workorder invocation");

  if (!workorder_message_) {
    output::msg(output::MSG_ERROR, "<6823>Cannot process null workorder");
  } else {
    if (task_count > 0) {
      snapview_targets_count_ = merge(chain_refs);
      if (snapview_targets_count_ == 0) {
        // The merge failed, was cancelled or never ran: the tails count as no backup the restore
        // may rest on, so nothing is restored over their databases, which come back as they were.
        // Each line says where the tail is, as the store answered.
        for (const qksql_task_basep& task : done) {
          if (task->get_status() != task_status::COMPLETED) continue;
          const upath_sql database = keyless(task->target());
          const ustring shown = database.image(ustring("/"));
          const tail_record* tail = tail_of(database);
          if (!tail || !tail->merged) {
            output::msg(output::MSG_ERROR,
                        "The tail-log backup of database %s was taken, but the work order was cancelled before it "
                        "was merged into a backup view, so nothing is restored over the database.",
                        shown.c_str());
          } else if (!tail->view.isempty()) {
            stored_view_ = tail->view;
            output::msg(output::MSG_ERROR,
                        "The tail-log backup of database %s is stored, but its merge into a backup view %s, so "
                        "nothing is restored over the database.%s",
                        shown.c_str(), workorder_cancelled() ? "was cancelled" : "reported a failure",
                        tail_clause(database).c_str());
          } else {
            output::msg(output::MSG_ERROR,
                        "The tail-log backup of database %s could not be stored: its merge into a backup view %s, so "
                        "nothing is restored over the database.%s",
                        shown.c_str(), workorder_cancelled() ? "was cancelled" : "failed",
                        tail_clause(database).c_str());
          }
          ++cancelled_or_aborted_targets_count_;
          settle_tail(database);
        }
        restore_list = untouched;
        debug::printf("<=== %s", "qksql_assist::log_tail_backup");
        return false;
      }
    }
    if (!o.run_at_end_for_each_database.isempty()) {
      for (const subworkorder_entry& done : tasks) {
        if (done.ids.empty() || done.target.isempty()) continue;
        run_at_end_for_each_database(workorder_message_, done.ids, done.target);
      }
    }
  }

  if (!handled.empty() && appended && restore_list.size() > 0) {
    const ustring view = tail_log_last_full(handled.back());
    if (!view.isempty()) restore_list.set_viewnum(view);
    upath_sql_list restores = restore_list.get_list();
    std::stable_sort(restores.begin(), restores.end(), upath_sort_for_restore);
    restore_list.update_list(restores);
  }
  release_scheduler();

  if (alwayson() && availability_group_ && o.primary) {
    debug::printf("Send qksql_scs_restore_completed status to secondaries.");
    if (!group_send_start_restore(restore_list.viewnum())) {
      output::msg(output::MSG_ERROR, "<18500>Send qksql_scs_restore_completed status to secondary FAILED.");
      ++skip_db_error_count_;
    }
  }
  debug::printf("<=== %s", "qksql_assist::log_tail_backup");
  return true;
}
