/*
 * Reads and writes a text format that holds several named tables in one document, one line per
 * header or row, with fields separated by tabs. tsv_doc::parse checks the encoding, splits lines
 * and fields, and undoes the escapes; tsv_doc::text writes the same format back through
 * header_line and row_line. A table's header must come before its rows, and each row needs one
 * field per column. Lookups go by name, and malformed input or a missing table or column raises
 * sim_error. Cell values stay strings until a caller converts them with to_int, to_uint or
 * to_bool.
 */
#include "tsv.h"

#include "files.h"
#include "sim_error.h"

namespace sim {

// Leaves no raw tab or line break in a field, which is what lets parse split on those bytes. A
// field that is literally \N has its backslash doubled, so it cannot be mistaken for the null
// marker.
std::string tsv_escape(std::string_view field) {
  if (field == kNull) return "\\N";
  std::string out;
  out.reserve(field.size());
  for (char c : field) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool tsv_unescape(std::string_view field, std::string* out) {
  out->clear();
  // The null marker counts only as the whole field; \N inside a longer field fails as an unknown
  // escape.
  if (field == "\\N") {
    *out = kNull;
    return true;
  }
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c != '\\') {
      *out += c;
      continue;
    }
    // A backslash as the last character has nothing to escape, so the field is refused. *out may
    // then hold a partial value.
    if (++i == field.size()) return false;
    switch (field[i]) {
      case '\\':
        *out += '\\';
        break;
      case 't':
        *out += '\t';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      default:
        return false;
    }
  }
  return true;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      // C0 and C1 are left out because they could only start overlong forms; the last branch
      // likewise leaves out leads above F4.
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the last continuation byte, so it has to lie inside the string.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 41 = 233,
      // which is U+00E9.
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses code points written in more bytes than needed, those above U+10FFFF, and the
    // surrogate range.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

int64_t to_int(std::string_view text, const std::string& what) {
  bool neg = !text.empty() && text[0] == '-';
  uint64_t v = to_uint(neg ? text.substr(1) : text, what);
  // The magnitude is limited to INT64_MAX for both signs, so the negation below cannot overflow;
  // the lowest value accepted is -9223372036854775807.
  if (v > static_cast<uint64_t>(INT64_MAX)) throw sim_error(what + ": '" + std::string(text) + "' is out of range");
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

uint64_t to_uint(std::string_view text, const std::string& what) {
  // UINT64_MAX has 20 digits, so longer text is refused, even when it is long only through leading
  // zeros.
  if (text.empty() || text.size() > 20) throw sim_error(what + ": '" + std::string(text) + "' is not a number");
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw sim_error(what + ": '" + std::string(text) + "' is not a number");
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. With v = 1844674407370955161 a final digit 5
    // gives exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) throw sim_error(what + ": '" + std::string(text) + "' is out of range");
    v = v * 10 + d;
  }
  return v;
}

bool to_bool(std::string_view text, const std::string& what) {
  if (text == "1") return true;
  // An empty cell counts as false, but other spellings such as "true" are errors.
  if (text == "0" || text.empty()) return false;
  throw sim_error(what + ": '" + std::string(text) + "' is not 0 or 1");
}

// Returns -1 for an unknown name; at and set turn that into an error, and require uses it to test
// for presence.
int tsv_table::column(std::string_view col) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == col) return static_cast<int>(i);
  }
  return -1;
}

const std::string& tsv_table::at(size_t row, std::string_view col) const {
  int i = column(col);
  if (i < 0) throw sim_error("table " + name + " has no column " + std::string(col));
  // A row index out of range throws std::out_of_range from rows.at, not sim_error. The result
  // refers to the stored cell and is not a copy.
  return rows.at(row)[static_cast<size_t>(i)];
}

std::vector<std::string>& tsv_table::add_row() {
  // Creates one empty string per column, so the row already has the width that set and row_line
  // rely on.
  rows.emplace_back(columns.size());
  return rows.back();
}

// The table supplies only the column position; the row belongs to the caller and must be as wide
// as the table's columns.
void tsv_table::set(std::vector<std::string>& row, std::string_view col, std::string value) const {
  int i = column(col);
  if (i < 0) throw sim_error("table " + name + " has no column " + std::string(col));
  row[static_cast<size_t>(i)] = std::move(value);
}

std::string tsv_table::header_line() const {
  // Names are written without escaping, and parse reads them the same way, so they must not
  // contain tabs or line breaks.
  std::string line = "#" + name;
  for (const auto& c : columns) line += "\t" + c;
  return line + "\n";
}

std::string tsv_table::row_line(const std::vector<std::string>& row) const {
  std::string line = name;
  for (const auto& v : row) {
    line += '\t';
    line += tsv_escape(v);
  }
  return line + "\n";
}

namespace {

// Gives at least one field, so fields[0] can be read without a check, and a trailing tab gives an
// empty last field. The views point into line and are valid only as long as its text.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

}  // namespace

tsv_doc tsv_doc::parse(std::string_view text, const std::string& source, bool allow_partial_tail) {
  tsv_doc doc;
  doc.source = source;
  if (!valid_utf8(text)) throw sim_error(source + ": not valid UTF-8");
  size_t pos = 0;
  size_t line_no = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      // An unfinished last line is dropped when the caller allows it, and the complete lines
      // before it are kept.
      if (allow_partial_tail) break;
      throw sim_error(source + ": line " + std::to_string(line_no + 1) + " has no line end (file cut short?)");
    }
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // Counted before blank lines are skipped, so the numbers in messages match the lines of the
    // source.
    ++line_no;
    auto where = [&] { return source + ": line " + std::to_string(line_no); };
    if (line.empty()) continue;
    auto fields = split_tabs(line);
    if (line[0] == '#') {
      std::string name(fields[0].substr(1));
      if (name.empty()) throw sim_error(where() + ": header line without a table name");
      // Refusing a second header keeps table names unique, which the row lookup below depends on.
      if (doc.find(name)) throw sim_error(where() + ": table " + name + " has a second header");
      tsv_table t;
      t.name = name;
      for (size_t i = 1; i < fields.size(); ++i) t.columns.emplace_back(fields[i]);
      doc.tables.push_back(std::move(t));
      continue;
    }
    // The table is looked up anew for each row, so rows of different tables may be interleaved
    // once their headers have appeared.
    tsv_table* t = nullptr;
    for (auto& candidate : doc.tables) {
      if (candidate.name == fields[0]) t = &candidate;
    }
    if (t == nullptr) throw sim_error(where() + ": row of table '" + std::string(fields[0]) + "' before its header");
    // The extra field is the table name that leads the row.
    if (fields.size() != t->columns.size() + 1) {
      throw sim_error(where() + ": table " + t->name + " has " + std::to_string(t->columns.size()) +
                      " columns but the row has " + std::to_string(fields.size() - 1) + " fields");
    }
    std::vector<std::string> row(t->columns.size());
    for (size_t i = 1; i < fields.size(); ++i) {
      if (!tsv_unescape(fields[i], &row[i - 1])) {
        throw sim_error(where() + ": bad escape in column " + t->columns[i - 1]);
      }
    }
    t->rows.push_back(std::move(row));
  }
  return doc;
}

// An existing table is returned as it is: the columns argument is used only on creation and is not
// compared with the table's own.
tsv_table& tsv_doc::table(std::string_view name, std::vector<std::string> columns) {
  for (auto& t : tables) {
    if (t.name == name) return t;
  }
  tsv_table t;
  t.name = std::string(name);
  t.columns = std::move(columns);
  tables.push_back(std::move(t));
  return tables.back();
}

const tsv_table* tsv_doc::find(std::string_view name) const {
  for (const auto& t : tables) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

const tsv_table& tsv_doc::require(std::string_view name, const std::vector<std::string>& columns) const {
  const tsv_table* t = find(name);
  if (t == nullptr) throw sim_error(source + ": table " + std::string(name) + " is missing");
  // Checks only that the names are present, so extra columns and any column order are accepted.
  for (const auto& c : columns) {
    if (t->column(c) < 0) throw sim_error(source + ": table " + t->name + " has no column " + c);
  }
  return *t;
}

const tsv_table& tsv_doc::require_one(std::string_view name, const std::vector<std::string>& columns) const {
  const tsv_table& t = require(name, columns);
  // Both an empty table and one with several rows are refused, so callers can read row 0 directly.
  if (t.rows.size() != 1) throw sim_error(source + ": table " + t.name + " must have one row");
  return t;
}

tsv_doc tsv_doc::load(const std::string& path) { return parse(read_file(path), path); }

std::string tsv_doc::text() const {
  std::string out;
  for (const auto& t : tables) {
    // Each header goes out before its rows, as parse requires; rows that were interleaved on input
    // come out grouped by table.
    out += t.header_line();
    for (const auto& r : t.rows) out += t.row_line(r);
  }
  return out;
}

}  // namespace sim
