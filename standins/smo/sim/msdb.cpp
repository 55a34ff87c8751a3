/*
 * Keeps the msdb history tables as one TSV file each, with a fixed column list per table. Writers,
 * append and replace, hold one lock file for the whole directory; read takes no lock. Table names
 * pass through path(), which refuses unknown ones before a file is touched.
 */
#include "msdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "sim_error.h"

namespace sim {

// The order here is the order of values in a row, so append's callers depend on it. The returned
// reference stays valid for the life of the program.
const std::vector<std::string>& msdb_columns(std::string_view table) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> tables = {
      {"backupset",
       {"backup_set_id",
        "media_set_id",
        "database_name",
        "server_name",
        "machine_name",
        "type",
        "is_copy_only",
        "first_lsn",
        "last_lsn",
        "checkpoint_lsn",
        "database_backup_lsn",
        "differential_base_lsn",
        "differential_base_guid",
        "begins_log_chain",
        "backup_start_date",
        "backup_finish_date",
        "backup_size",
        "recovery_model",
        "database_guid",
        "family_guid",
        "recovery_fork_guid",
        "user_name",
        "name"}},
      {"backupmediafamily", {"media_set_id", "family_sequence_number", "physical_device_name", "device_type"}},
      {"restorehistory",
       {"restore_history_id", "restore_date", "destination_database_name", "user_name", "backup_set_id", "restore_type",
        "replace", "recovery", "stop_at", "stop_at_mark_name", "stop_before"}},
      {"logmarkhistory", {"database_name", "mark_name", "description", "user_name", "lsn", "mark_time"}},
  };
  auto it = tables.find(table);
  if (it == tables.end()) throw sim_error("msdb has no table '" + std::string(table) + "'");
  return it->second;
}

msdb::msdb(const instance& inst) : dir_(inst.dir() + "/msdb") {}

std::string msdb::path(std::string_view table) const {
  // Called only for its throw on an unknown table.
  msdb_columns(table);
  return dir_ + "/" + std::string(table) + ".tsv";
}

void msdb::append(std::string_view table, const std::function<std::vector<std::string>(uint64_t)>& make) const {
  const std::string p = path(table);
  make_dirs(dir_);
  // Held from the read to the write, so two writers can't count the same rows and hand out the
  // same id. make runs under it as well.
  file_lock hold(dir_ + "/lock", true);
  std::string text;
  read_file_if_exists(p, &text);
  tsv_table t;
  t.name = std::string(table);
  t.columns = msdb_columns(table);
  fd_holder fd = open_file(p, O_RDWR | O_CREAT, 0644);
  // Cut a torn last line of a killed writer.
  size_t keep = text.size();
  if (!text.empty() && text.back() != '\n') {
    size_t nl = text.rfind('\n');
    // Keeps everything through the last newline: if that is at index 14 of 20 bytes, 15 stay. With
    // no newline nothing is kept and the header is written anew.
    keep = nl == std::string::npos ? 0 : nl + 1;
  }
  if (keep != text.size()) {
    if (::ftruncate(fd.get(), static_cast<off_t>(keep)) != 0) throw sim_error("cannot repair " + p);
    text.resize(keep);
  }
  tsv_doc doc = tsv_doc::parse(text, p);
  const tsv_table* existing = doc.find(table);
  uint64_t rows = existing ? existing->rows.size() : 0;
  // The id comes from the row count, so with 4 rows make receives 5.
  std::vector<std::string> values = make(rows + 1);
  if (values.size() != t.columns.size())
    throw sim_error("msdb " + t.name + ": a row needs " + std::to_string(t.columns.size()) + " values");
  std::string line = (text.empty() ? t.header_line() : std::string()) + t.row_line(values);
  pwrite_all(fd.get(), line.data(), line.size(), text.size(), p);
}

tsv_table msdb::read(std::string_view table) const {
  const std::string p = path(table);
  std::string text;
  read_file_if_exists(p, &text);
  tsv_doc doc = tsv_doc::parse(text, p, true);
  if (const tsv_table* t = doc.find(table)) {
    // Called for its check against the expected columns; the result is not needed.
    doc.require(table, msdb_columns(table));
    return *t;
  }
  tsv_table t;
  t.name = std::string(table);
  t.columns = msdb_columns(table);
  return t;
}

void msdb::replace(const tsv_table& table) const {
  const std::string p = path(table.name);
  make_dirs(dir_);
  // The same lock as append, so a replacement can't fall between append's read and its write.
  file_lock hold(dir_ + "/lock", true);
  tsv_doc doc;
  doc.tables.push_back(table);
  write_file_atomic(p, doc.text());
}

}  // namespace sim
