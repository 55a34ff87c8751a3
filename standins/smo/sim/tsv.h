// The text format of every estate file: UTF-8, tab-separated, one or more tables per file. A table
// starts with its header line "#name<TAB>column..." and each row is "name<TAB>value..."; fields
// escape backslash, tab, newline and carriage return as \\ \t \n \r, and \N is NULL. Readable in
// a failing test, easy to write as a fixture. Values only; no shared state.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// The in-memory NULL: one byte that valid UTF-8 never holds.
inline const std::string kNull = "\xff";

std::string tsv_escape(std::string_view field);
// Unescapes one field; false on a bad escape.
bool tsv_unescape(std::string_view field, std::string* out);

struct tsv_table {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;

  // Index of a column, -1 when missing.
  int column(std::string_view col) const;
  // The value of a column in a row; throws naming the table and column when it is missing.
  const std::string& at(size_t row, std::string_view col) const;
  // Appends a row given as column=value pairs in column order (missing columns are empty).
  std::vector<std::string>& add_row();
  void set(std::vector<std::string>& row, std::string_view col, std::string value) const;
  // The header line and one row line, each ending with '\n'.
  std::string header_line() const;
  std::string row_line(const std::vector<std::string>& row) const;
};

class tsv_doc {
 public:
  // Parses text; errors name source and line. Invalid UTF-8, a row before its header, a field
  // count that differs from the header and a bad escape are errors. A partial last line (no
  // newline) is an error unless allow_partial_tail, when it is ignored.
  static tsv_doc parse(std::string_view text, const std::string& source, bool allow_partial_tail = false);

  // The table of that name, created with these columns when missing.
  tsv_table& table(std::string_view name, std::vector<std::string> columns);
  const tsv_table* find(std::string_view name) const;
  // Throws "<source>: table <name> is missing" (and checks the named columns exist).
  const tsv_table& require(std::string_view name, const std::vector<std::string>& columns = {}) const;
  // Same, for a table that must hold exactly one row.
  const tsv_table& require_one(std::string_view name, const std::vector<std::string>& columns) const;
  // Reads and parses a whole file (errors name it).
  static tsv_doc load(const std::string& path);
  std::string text() const;

  std::string source;
  std::deque<tsv_table> tables;  // a deque: references from table() stay valid
};

bool valid_utf8(std::string_view text);

// Field readers: throw "<what>: '<text>' is not a number" and the like.
int64_t to_int(std::string_view text, const std::string& what);
uint64_t to_uint(std::string_view text, const std::string& what);
bool to_bool(std::string_view text, const std::string& what);
inline std::string bool_text(bool b) { return b ? "1" : "0"; }

}  // namespace sim
