// The msdb history tables of an instance (msdb/<table>.tsv): backupset, backupmediafamily,
// restorehistory, logmarkhistory. Rows are appended with one write each under the msdb lock (a
// leaf lock); a torn last line left by a killed writer is cut by the next writer and never read.
// Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "estate.h"
#include "tsv.h"

namespace sim {

// The columns of a table; throws for a table msdb does not have.
const std::vector<std::string>& msdb_columns(std::string_view table);

class msdb {
 public:
  explicit msdb(const instance& inst);
  // Appends one row; make receives the next id (1 + the rows so far) and returns the values in
  // column order.
  void append(std::string_view table, const std::function<std::vector<std::string>(uint64_t next_id)>& make) const;
  // The complete rows of a table (empty when it has none yet).
  tsv_table read(std::string_view table) const;
  // Replaces a whole table (restore of msdb).
  void replace(const tsv_table& table) const;

 private:
  std::string path(std::string_view table) const;
  std::string dir_;
};

}  // namespace sim
