// The text form of an xml_message tree and the value encodings that belong to it. The form is
// byte-exact, peers and stored files read it:
//   no declaration; I "<" tag attrs " />" S for an element without children and text;
//   I "<" tag attrs ">" text "</" tag ">" S for text only;
//   I "<" tag attrs ">" S, the children at I + two blanks, then I (or the text) "</" tag ">" S.
// Attributes: ` name=value` for a stored value that is one quoted run ('"', no '"', '"'), otherwise
// ` name="value"` (` name=""` for an empty value), in the attribute map's iteration order (bucket by
// bucket, newest first within a bucket). Values and text are written as stored: they were escaped
// when set; a raw '"' stored by a caller goes out as "&quot;", so no value ends its quotes early.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "base/debug.h"
#include "diag/log_element.h"
#include "file/filemem.h"
#include "text/entities.h"
#include "xml/xml_message.h"

namespace {

// The text goes through one buffer for the whole tree and reaches the file in pieces of about
// this size, so an element costs no allocation of its own.
constexpr size_t kWritePiece = 64 * 1024;

// A stored value that is already one quoted run: '"', bytes without a '"', '"'.
bool is_one_quoted_run(std::string_view value) {
  return value.size() >= 2 && value.front() == '"' && value.back() == '"' && value.find('"', 1) == value.size() - 1;
}

// A stored value between quotes: values are stored escaped, so a raw '"' comes only from a caller
// that stored one as it stood; written as an entity, it cannot close the quotes early.
void append_quote_escaped(std::string& buf, std::string_view value) {
  for (size_t at = 0;;) {
    size_t quote = value.find('"', at);
    buf.append(value.substr(at, quote == std::string_view::npos ? std::string_view::npos : quote - at));
    if (quote == std::string_view::npos) return;
    buf += "&quot;";
    at = quote + 1;
  }
}

void hand_over(std::string& buf, fileref& out) {
  if (buf.empty()) return;
  out.appendbuf(buf.data(), static_cast<int32_t>(buf.size()));
  buf.clear();
}

}  // namespace

fileref& xml_message::write(fileref& out, bool deep, const ustring& indent_text, const char* suffix, bool indent) {
  int64_t capacity = deep ? textsize(0) + 100 : 1024;
  if (capacity > 0x7fffffff) capacity = 0x7fffffff;
  out.release();
  out.attach(new filelist(static_cast<int32_t>(capacity)));
  std::string buf;
  buf.reserve(static_cast<size_t>(std::min<int64_t>(capacity, kWritePiece + 4096)));
  std::string margin = indent ? indent_text.to_std() : std::string();
  write_element(out, buf, margin, deep, suffix ? suffix : "", indent);
  hand_over(buf, out);
  return out;
}

void xml_message::write_element(fileref& out, std::string& buf, std::string& margin, bool deep, const char* suffix,
                                bool indent) {
  QK_ASSERT(out.isset(), "xml_writer");
  if (out.isnull()) return;
  buf += margin;
  buf += '<';
  buf.append(tag.c_str(), static_cast<size_t>(tag.bytelength()));
  {
    detail::lock_scope hold(table_lock());
    walk_locked([&buf](const ustring& name, const ustring& value) {
      buf += ' ';
      buf.append(name.c_str(), static_cast<size_t>(name.bytelength()));
      const std::string_view v(value.c_str(), static_cast<size_t>(value.bytelength()));
      if (is_one_quoted_run(v)) {
        buf += '=';
        buf.append(v);
      } else {
        buf += "=\"";
        append_quote_escaped(buf, v);
        buf += '"';
      }
    });
  }
  int32_t text_size = text.isnull() ? 0 : text.size();
  if (!((deep && !children.empty()) || text_size > 0)) {
    buf += " />";
    buf += suffix;
    if (buf.size() >= kWritePiece) hand_over(buf, out);
    return;
  }
  buf += '>';
  if (!children.empty()) {
    buf += suffix;
    if (indent) margin += "  ";
    for (const xml_messagep& c : children)
      if (c.get()) c->write_element(out, buf, margin, true, suffix, indent);
    if (indent) margin.resize(margin.size() - 2);
  }
  if (text_size > 0) {
    hand_over(buf, out);
    out.append(text);
  } else {
    buf += margin;
  }
  buf += "</";
  buf.append(tag.c_str(), static_cast<size_t>(tag.bytelength()));
  buf += '>';
  buf += suffix;
  if (buf.size() >= kWritePiece) hand_over(buf, out);
}

fileref xml_message::write_to_file(const char* suffix, bool indent) {
  fileref out;
  write(out, true, ustring(), suffix, indent);
  return out;
}

ustring xml_message::write_to_string(const char* suffix, bool indent) {
  fileref out = write_to_file(suffix, indent);
  return out.to_ustring();
}

ustring xml_message::convert_toentity(const ustring& value, bool slashes) {
  return ustring(xml_escape_value(std::string_view(value.c_str(), static_cast<size_t>(value.bytelength())), slashes));
}

ustring xml_message::convert_fromentity(const ustring& entity) { return convert_entity(entity); }

namespace {

const char kHexDigits[] = "0123456789abcdef";

}  // namespace

ustring tohex_delimited(const ustring& bytes, char delimiter) {
  int32_t n = bytes.bytelength();
  if (n == 0) return ustring();
  std::string out;
  out.reserve(static_cast<size_t>(n) * 2 + 2);
  out += delimiter;
  for (int32_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes.c_str()[i]);
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
  out += delimiter;
  return ustring(out);
}

ustring xml_message::tohex(const ustring& bytes) { return tohex_delimited(bytes, '@'); }

ustring xml_message::unhex(const ustring& value) {
  const char* p = value.c_str();
  int32_t n = value.bytelength();
  if (n <= 2 || n % 2 != 0 || p[0] != '@' || p[n - 1] != '@') return value;
  std::string out;
  out.reserve(static_cast<size_t>(n / 2));
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (int32_t i = 1; i + 1 < n; i += 2) {
    int hi = digit(p[i]), lo = digit(p[i + 1]);
    if (hi < 0 || lo < 0) return value;
    out += static_cast<char>(hi * 16 + lo);
  }
  // Every decoded byte, 0 bytes included (a string built from a pointer would stop at the first).
  ustring decoded;
  memcpy(decoded.getbuffer(static_cast<int32_t>(out.size())), out.data(), out.size());
  return decoded;
}

ustring convert_file_toentity(const fileref& file) {
  std::string out;
  int32_t size = file.size();
  char piece[1024];
  for (int32_t at = 0; at < size; at += static_cast<int32_t>(sizeof piece)) {
    int32_t n = size - at < static_cast<int32_t>(sizeof piece) ? size - at : static_cast<int32_t>(sizeof piece);
    file.getdata(at, n, piece);
    out += xml_escape_value(std::string_view(piece, static_cast<size_t>(n)), false);
  }
  return ustring(out);
}
