// What the tail-log backup asks of the backup side, one database at a time: the prerequisites of
// a log backup after the database's last full backup (and whether a backup of it is running), that
// backup's label number, the cumulative mark of a sub-work order, the merge of the tail-log backups
// into a view, and which visible backup holds a tail.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "options/uflags.h"
#include "platform/writer_mark.h"
#include "sqlplugin/restore/qksql_restore_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "xml/ids.h"

bool qksql_restore_assist::tail_log_prerequisites(upath_sql& entry, bool online, ustring& last_full,
                                                  upath_sql_list& chain, ustring& reason) {
  if (!metadata_.is_current_version()) {
    reason = "The selected backup was created with an older version of plug-in.";
    return false;
  }
  // A backup of the database that another work order on this install is storing right now is in
  // SQL Server's history and not yet in the store: that, not a gap, is why a check below fails.
  const auto running = [&] {
    const ustring why = backup_being_stored(entry);
    if (!why.isempty()) reason = why;
    return false;
  };
  if (!get_last_full_snapup(workorder_message_, entry, last_full, reason)) return running();
  // The last full backup's document goes to a container of its own: the restore's document stays.
  qksql_metadata last_full_metadata;
  const ustring level("incremental");
  if (!snapup_check_timestamps(last_full_metadata, entry, last_full, level, reason, false, ustring())) return running();
  if (!snapup_check_content(entry, last_full, chain)) return running();
  // A database restored just now (online recovery) was of course restored after its full backup.
  return snapup_check_restore(entry, level, reason, online) || running();
}

namespace {

// A small file's text; empty when it cannot be read or is larger than a metadata document gets.
std::string read_small_file(const std::string& path) {
  constexpr std::streamsize kMost = 16 << 20;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream text;
  text << in.rdbuf();
  return text.tellp() > kMost ? std::string() : text.str();
}

}  // namespace

ustring qksql_restore_assist::backup_being_stored(const upath_sql& database) {
  const ustring other = running_backup_of(database);
  if (other.isempty()) return ustring();
  return ustring("A backup of it is running: work order ") + other +
         " on this client is storing it now, and SQL Server's history already holds what the store does not yet. "
         "Restore again once that backup has ended.";
}

ustring qksql_restore_assist::running_backup_of(const upath_sql& database) {
  // The folders the merges of the install's running work orders keep their comment files in, each
  // marked with its writer (backup/workorder_folder.h): one of a running qksql but this one whose
  // metadata document holds the database.
  const ustring native = uflags::native_flag_path(options_->vardir);
  const std::string folder = native.isempty() ? std::string(".") : native.to_std();
  DIR* d = opendir(folder.c_str());
  if (!d) return ustring();
  ustring found;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    uint32_t pid = 0;
    uint64_t since = 0;
    if (!writer_mark::read(name, std::string(), pid, since) || pid == static_cast<uint32_t>(getpid()) ||
        writer_mark::writer_gone(name, std::string()))
      continue;
    const std::string text = read_small_file(folder + "/" + name + "/sqlmeta.xml");
    if (text.empty()) continue;
    qksql_metadata document(xml_messagep(new xml_message(ustring(text.c_str()), false, false)));
    xml_messagep record;
    if (!document.root() || !document.find_database(database.element0(), database.element1(), record, false)) continue;
    found = ustring(name.substr(0, name.find("-p" + std::to_string(pid) + ".")).c_str());
    break;
  }
  closedir(d);
  return found;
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
