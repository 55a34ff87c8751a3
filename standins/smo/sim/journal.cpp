/*
 * Appends tab-separated lines to the journal file under root and reads them back by line number.
 * Writer and reader share one column list, so the header written with the first line is the one
 * the reader requires.
 */
#include "journal.h"

#include <fcntl.h>
#include <unistd.h>

#include "files.h"
#include "simtime.h"
#include "tsv.h"

namespace sim {

namespace {
const std::vector<std::string> kJournalColumns = {"time", "pid", "kind", "text"};
}

void journal_append(const std::string& root, std::string_view kind, std::string_view text) {
  std::string path = root + "/journal.log";
  tsv_table t;
  t.name = "journal";
  t.columns = kJournalColumns;
  std::string line =
      t.row_line({ticks_text(real_now_ticks()), std::to_string(::getpid()), std::string(kind), std::string(text)});
  fd_holder fd = open_file(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  // Position 0 at the end means an empty file. O_APPEND puts each write at the end whatever the
  // position.
  if (::lseek(fd.get(), 0, SEEK_END) == 0) {
    // The first writer adds the header; a race between two first writers is settled by the lock.
    file_lock hold(path + ".lock", true);
    // Measured again under the lock, since another first writer may have added the header
    // meanwhile.
    if (::lseek(fd.get(), 0, SEEK_END) == 0) line = t.header_line() + line;
    ssize_t n = ::write(fd.get(), line.data(), line.size());
    (void)n;
    return;
  }
  ssize_t n = ::write(fd.get(), line.data(), line.size());
  (void)n;
}

std::vector<journal_line> journal_read(const std::string& root, uint64_t since) {
  std::string path = root + "/journal.log";
  std::string text;
  std::vector<journal_line> out;
  if (!read_file_if_exists(path, &text)) return out;
  tsv_doc doc = tsv_doc::parse(text, path, true);
  const tsv_table* t = doc.find("journal");
  if (t == nullptr) return out;
  doc.require("journal", kJournalColumns);
  for (size_t i = since; i < t->rows.size(); ++i) {
    journal_line l;
    l.number = i + 1;
    l.time = t->at(i, "time");
    l.pid = to_int(t->at(i, "pid"), path + ": pid");
    l.kind = t->at(i, "kind");
    l.text = t->at(i, "text");
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace sim
