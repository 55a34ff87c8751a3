/*
 * Splits the text of a SQL Server target into elements and writes them back as escaped text.
 * Splitting comes first; parse_pieces then decides which piece is server, database or key and
 * undoes the escaping of the database element. The image functions apply the matching escape on
 * the way out, so escape_database and unescape_database have to change together. The text
 * constructors set depth only after a successful parse, and the key functions answer according to
 * it.
 */
#include "sqlplugin/sql/upath_sql.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <string>

#include "base/output.h"

namespace {

// The entities the database element's storage form uses; matched without regard to letter case.
struct db_entity {
  const char* text;
  char plain;
};
constexpr db_entity kDbEntities[] = {{"&amp;", '&'}, {"&#x2f;", '/'}, {"&#x5c;", '\\'}, {"&#x2e;", '.'}};

// The entity at p (n bytes left), or null.
const db_entity* entity_at(const char* p, size_t n) {
  for (const auto& e : kDbEntities) {
    const size_t len = std::strlen(e.text);
    // The length test comes first so that an entity cut off at the end of the text is not matched.
    if (n >= len && ::strncasecmp(p, e.text, len) == 0) return &e;
  }
  return nullptr;
}

// Used in both directions: a stored form without an entity needs no decoding, and a plain name
// that happens to contain entity text must be escaped, or parsing would alter it.
bool has_db_entity(const ustring& text) {
  const char* p = text.c_str();
  const size_t n = static_cast<size_t>(text.bytelength());
  for (size_t i = 0; i < n; ++i)
    if (p[i] == '&' && entity_at(p + i, n - i)) return true;
  return false;
}

}  // namespace

upath_sql::upath_sql() = default;

upath_sql::upath_sql(const ustring& fspath) {
  if (initialize(fspath, "/", false)) depth = 3;
  output::msg(output::MSG_DEBUG, "upath_sql(fspath = '%s') => '%s'", fspath.c_str(), image("/").c_str());
}

upath_sql::upath_sql(const ustring& text, int32_t d, const ustring& separator, bool database_only) {
  if (initialize(text, separator, database_only)) depth = d;
}

upath_sql::upath_sql(const upath_sql& other) : upath_base(other) { copy_fields(other); }

// Takes the elements as already parsed, without unescaping them again. Depth stays 0 and the other
// attached fields keep their defaults.
upath_sql::upath_sql(const upath& path) {
  if (path.kind() != KIND_SQL) return;
  elements = path.impl().items();
  flags = path.impl().flag_bits();
}

upath_sql& upath_sql::operator=(const upath_sql& other) {
  if (this == &other) return *this;
  elements = other.elements;
  flags = other.flags;
  copy_fields(other);
  return *this;
}

upath_sql::~upath_sql() = default;

// Shared by the copy constructor and the assignment. A field added to the class must be added here
// too, or copies and clones silently lose it.
void upath_sql::copy_fields(const upath_sql& other) {
  file_groups = other.file_groups;
  log_files = other.log_files;
  norecovery = other.norecovery;
  for (int i = 0; i < 5; ++i) workflow_flags[i] = other.workflow_flags[i];
  server_name = other.server_name;
  depth = other.depth;
  metadata = other.metadata;
  num_vd_streams = other.num_vd_streams;
  stream_mark = other.stream_mark;
  bytes_transferred = other.bytes_transferred;
  file_restore = other.file_restore;
  workflow_flag_6 = other.workflow_flag_6;
  is_system = other.is_system;
  latest_backup = other.latest_backup;
  backup_set = other.backup_set;
}

upath_base* upath_sql::clone() const {
  try {
    return new upath_sql(*this);
  } catch (const std::bad_alloc&) {
    return nullptr;  // callers treat it as no path
  }
}

upath upath_sql::absolute() const { return adopt(clone()); }

upath upath_sql::relative() const { return adopt(clone()); }

// Clears elements, flags and depth before anything can fail, so no earlier target survives a
// refused text. Empty text succeeds with no elements at all, not with "(local)". Attached data
// such as server_name and the file groups is left alone.
bool upath_sql::initialize(const ustring& text, const ustring& separator, bool database_only) {
  elements = path_elements();
  flags = 0;
  depth = 0;
  if (text.isempty()) return true;
  char sep = separator.bytelength() == 1 ? separator.c_str()[0] : '/';
  if (separator.bytelength() > 1) {
    output::msg(output::MSG_DEBUG, "upath_sql::initialize() More than more possible separator specified '%s'!",
                separator.c_str());
  }
  // The plain tokenizer: no quotes, no collapsing, no token before a leading separator.
  const stringlist tokens = text.tokenize(sep, false, false);
  std::vector<ustring> pieces(tokens.begin(), tokens.end());
  // Option bit 4 makes a single piece the database instead of the server.
  return parse_pieces(pieces, database_only ? 4 : 0);
}

bool upath_sql::parse(const stringlist& tokens, int options) {
  std::vector<ustring> pieces(tokens.begin(), tokens.end());
  return parse_pieces(pieces, options);
}

bool upath_sql::parse_tokens(const path_tokens& tokens) {
  std::vector<ustring> pieces;
  for (int32_t i = 0; i < tokens.size(); ++i) {
    auto v = tokens[i].view();
    pieces.emplace_back(v.data(), static_cast<int>(v.size()));
  }
  return parse_pieces(pieces, 0);
}

// Appends to the elements already held, which is why initialize clears them first. For example,
// the pieces "HOST", "a&#x2f;b" and "f-3" become the elements "HOST", "a/b" and "f-3". An empty or
// absent server becomes "(local)", even when there are no pieces.
bool upath_sql::parse_pieces(const std::vector<ustring>& pieces, int options) {
  ustring server, database, key;
  switch (pieces.size()) {
    case 1:
      ((options & 4) ? database : server) = pieces[0];
      break;
    case 2:
      server = pieces[0];
      database = pieces[1];
      break;
    case 3:
      server = pieces[0];
      database = pieces[1];
      key = pieces[2];
      break;
    case 0:
      break;
    default: {
      // More pieces than a target has: a database name with an unescaped separator. Taking it
      // as the whole local instance would back up or restore the wrong target.
      ustring text;
      for (const auto& piece : pieces) text = text.isempty() ? piece : text + "/" + piece;
      output::msg(output::MSG_ERROR, "upath_sql: '%s' has %d elements; a SQL Server target has at most 3.",
                  text.c_str(), static_cast<int>(pieces.size()));
      // Returns before the first append_element, so a refused text adds nothing.
      return false;
    }
  }
  if (server.isempty()) server = "(local)";
  append_element(server);
  // Unescaping waits until the text has been split, so a decoded "/" cannot act as a separator.
  if (!database.isempty()) append_element(unescape_database(database));
  if (!key.isempty()) append_element(key);
  return true;
}

// An index out of range gives an empty string, so callers may ask for a database or key that the
// path lacks.
ustring upath_sql::element_text(int32_t index) const {
  if (index < 0 || index >= elements.size()) return ustring();
  return elements.text(index);
}

// The name set by set_servername wins here only; equals and the escaped images still use element0.
ustring upath_sql::servername() const { return server_name.isempty() ? element0() : server_name; }

// "HOST\INST" has its backslash at 4, so the text from 5, "INST", is returned. Without a
// backslash, or with nothing after it, the result is empty.
ustring upath_sql::instance_name() const {
  const ustring server = servername();
  const int32_t at = server.find_char(0, '\\');
  if (at < 0 || at == server.bytelength() - 1) return ustring();
  return server.substr(static_cast<uint64_t>(at) + 1);
}

// Depth 0 gives "f" whatever the elements hold. Otherwise "d-4" gives "d", and a key without a
// dash is returned whole.
ustring upath_sql::key_kind() const {
  if (depth == 0) return "f";
  if (elements.size() < 3) return ustring();
  const ustring key = element2();
  const int32_t dash = key.find_char(0, '-');
  return dash < 0 ? key : ustring(key.c_str(), dash);
}

// "i-12" gives 12; a missing key or one without a dash gives -1.
int32_t upath_sql::key_number() const {
  if (elements.size() < 3) return -1;
  const ustring key = element2();
  const int32_t dash = key.find_char(0, '-');
  if (dash < 0) return -1;
  return key.substr(static_cast<uint64_t>(dash) + 1).toint();
}

// A single stream with no mark uses the bare key. Once a mark is set, even a single stream gets
// the mark and its number.
ustring upath_sql::stream_key(int32_t n) const {
  if (stream_mark.isempty() && num_vd_streams == 1) return element2();
  return element2().concat(stream_mark + ustring(std::to_string(n)), '.');
}

bool upath_sql::key_complete() const { return depth == 0 || !element2().isempty(); }

// True when there are no files; a single unselected data or log file makes it false.
bool upath_sql::all_files_selected() const {
  for (const auto& group : file_groups)
    for (const auto& file : group.files)
      if (!file.selected) return false;
  for (const auto& file : log_files)
    if (!file.selected) return false;
  return true;
}

// Leaves out untouched when there is no entry.
bool upath_sql::get_metadata(xml_messagep& out) const {
  if (metadata.isnull()) return false;
  out = metadata;
  return true;
}

namespace {

ustring escaped_server(const ustring& server, bool escape_slashes) {
  return xml_message::convert_toentity(server, escape_slashes).replace_all("&#x5c;", "\\");
}

}  // namespace

ustring upath_sql::escaped_image(bool escape_slashes) const {
  return escaped_server(element0(), escape_slashes) + "/" + escape_database(element1());
}

ustring upath_sql::escaped_image_with_key(bool escape_slashes) const {
  ustring out = escaped_image(escape_slashes);
  if (key_complete()) out = out + "/" + element2();
  return out;
}

ustring upath_sql::fs_image() const {
  ustring out;
  // Without this test the empty path would give "/", because escaped_image adds the separator
  // unconditionally.
  if (!elements.empty()) out = escaped_image(true);
  output::msg(output::MSG_DEBUG, "upath_sql::fs_image() '%s' -> '%s'", image("/").c_str(), out.c_str());
  return out;
}

ustring upath_sql::escape_database(const ustring& name) {
  const bool dots = name.is_dot_or_dotdot();
  // "R&D" passes unchanged, since its "&" starts no known entity. Once any escaping is needed,
  // each "&" is escaped as well: "R&D/x" becomes "R&amp;D&#x2f;x".
  if (!dots && !name.contains_char('/') && !name.contains_char('\\') && !has_db_entity(name)) return name;
  std::string out;
  for (const char* p = name.c_str(); *p; ++p) {
    switch (*p) {
      case '&':
        out += "&amp;";
        break;
      case '/':
        out += "&#x2f;";
        break;
      case '\\':
        out += "&#x5c;";
        break;
      case '.':
        out += dots ? "&#x2e;" : ".";
        break;
      default:
        out += *p;
    }
  }
  return ustring(out);
}

// One pass from the left, never rescanning its output: "&amp;#x2f;" yields "&#x2f;", not "/". An
// "&" that starts no known entity is copied as it is.
ustring upath_sql::unescape_database(const ustring& stored) {
  if (!has_db_entity(stored)) return stored;
  std::string out;
  const char* p = stored.c_str();
  const size_t n = static_cast<size_t>(stored.bytelength());
  for (size_t i = 0; i < n;) {
    const db_entity* e = p[i] == '&' ? entity_at(p + i, n - i) : nullptr;
    if (e) {
      out += e->plain;
      i += std::strlen(e->text);
    } else {
      out += p[i++];
    }
  }
  return ustring(out);
}

// Compares the elements only; server_name, depth and the flags play no part.
bool upath_sql::equals(const upath_sql& other) const {
  return element1().equals_nocase(other.element1()) && element0().equals_nocase(other.element0()) &&
         element2().equals_nocase(other.element2());
}

// Gives the first match; index is unchanged when nothing matches.
bool upath_sql::find(const std::vector<upath_sql>& list, const upath_sql& path, int32_t& index) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].equals(path)) {
      index = static_cast<int32_t>(i);
      return true;
    }
  }
  return false;
}
