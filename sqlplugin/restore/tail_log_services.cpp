// What the tail-log backup asks of the backup side, one database at a time: the prerequisites of
// a log backup after the database's last full backup, that backup's label number, the cumulative
// mark of a sub-work order, and the merge of the tail-log backups into a view.
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "xml/ids.h"

bool qksql_restore_assist::tail_log_prerequisites(upath_sql& entry, bool online, ustring& last_full,
                                                  upath_sql_list& chain, ustring& reason) {
  if (!metadata_.is_current_version()) {
    reason = "The selected backup was created with an older version of plug-in.";
    return false;
  }
  if (!get_last_full_snapup(workorder_message_, entry, last_full, reason)) return false;
  // The last full backup's document goes to a container of its own: the restore's document stays.
  qksql_metadata last_full_metadata;
  const ustring level("incremental");
  if (!snapup_check_timestamps(last_full_metadata, entry, last_full, level, reason, false, ustring())) return false;
  if (!snapup_check_content(entry, last_full, chain)) return false;
  // A database restored just now (online recovery) was of course restored after its full backup.
  return snapup_check_restore(entry, level, reason, online);
}

ustring qksql_restore_assist::tail_log_last_full(const upath_sql& entry) {
  ustring labelnum;
  ustring reason;
  return get_last_full_snapup(workorder_message_, entry, labelnum, reason) ? labelnum : ustring();
}

bool qksql_restore_assist::tail_log_cumulative_update(workorder& order) { return cumulative_backup_wo_update(order); }

uint64_t qksql_restore_assist::tail_log_merge(const stringlist& chain_refs, bool online) {
  return make_snapview(chain_refs, true, true, false, online);
}

ustring qksql_restore_assist::stored_tail_view(const upath_sql& tail, const ustring& chain_label) {
  const ustring view = newest_backup_holding(tail);
  // Label numbers grow: an older backup holding a stream of that name belongs to an earlier chain.
  if (view.isempty() || view.touint64() <= chain_label.touint64()) return ustring();
  return view;
}

ustring qksql_restore_assist::merge_reported_view() {
  if (!workorder_message_) return ustring();
  int32_t code = 0;
  const xml_messagep summary = summaries().get_summary(subwid(workorder_message_->get_wid(), 0), code);
  const xml_messagep session = summary && code == 0 ? summary->find_child(ustring("session")) : xml_messagep();
  return session ? session->get_unescaped(ustring("labelnum")) : ustring();
}
