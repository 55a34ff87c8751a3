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
#include <vector>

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
  return value.size() >= 2 && value.front() == '"' && value.back() == '"' &&
         memchr(value.data() + 1, '"', value.size() - 2) == nullptr;
}

}  // namespace

// Named rather than anonymous: the writer state of xml_message holds one.
namespace xml_writer_detail {

// The buffer: bytes are put at a cursor after one check of room per run of known length.
class text_buffer {
 public:
  text_buffer(xml_message::text_sink& out, size_t expected)
      : out_(out), bytes_(std::min(expected, kWritePiece) + 1024) {}
  text_buffer(const text_buffer&) = delete;
  text_buffer& operator=(const text_buffer&) = delete;

  // A cursor with room for n bytes; the caller puts at most n there and calls done.
  char* room(size_t n) {
    if (bytes_.size() - used_ < n) {
      hand_over();
      if (bytes_.size() < n) bytes_.resize(n);
    }
    return bytes_.data() + used_;
  }
  void done(const char* cursor) { used_ = static_cast<size_t>(cursor - bytes_.data()); }
  void put(std::string_view text) {
    if (text.size() >= kWritePiece) {
      // A large run goes to the sink directly: one copy of it, and no buffer of its size.
      hand_over();
      out_.take(text.data(), text.size());
      return;
    }
    char* at = room(text.size());
    memcpy(at, text.data(), text.size());
    done(at + text.size());
  }
  // Hands a good piece to the sink.
  void settle() {
    if (used_ >= kWritePiece) hand_over();
  }
  xml_message::text_sink& sink() { return out_; }
  void hand_over() {
    if (used_ == 0) return;
    out_.take(bytes_.data(), used_);
    used_ = 0;
  }

 private:
  xml_message::text_sink& out_;
  std::vector<char> bytes_;
  size_t used_ = 0;
};

// The sink of write: the file, which grows to take the pieces (its room was sized beforehand).
class file_sink : public xml_message::text_sink {
 public:
  explicit file_sink(fileref& out) : out_(out) {}
  void take(const char* bytes, size_t n) override { out_.appendbuf(bytes, static_cast<int32_t>(n)); }
  void take(const fileref& file) override { out_.append(file); }

 private:
  fileref& out_;
};

}  // namespace xml_writer_detail

using xml_writer_detail::file_sink;
using xml_writer_detail::text_buffer;

void xml_message::text_sink::take(const fileref& file) {
  fileref flat(file);
  flat.flatten();
  if (flat.size() > 0) take(flat.constdata(), static_cast<size_t>(flat.size()));
}

namespace {

// The bytes of a string, read from its body directly (a body without bytes has length 0); never a
// null pointer, which memchr and memcpy may not be given even for no bytes.
std::string_view bytes_of(const ustring& s) {
  const stringbase* b = s.body();
  return b && b->length > 0 ? std::string_view(b->str, static_cast<size_t>(b->length)) : std::string_view("", 0);
}

char* put(char* at, std::string_view text) {
  memcpy(at, text.data(), text.size());
  return at + text.size();
}

// ` name=value` for a stored value that is one quoted run, else ` name="value"` with every raw
// '"' of the value written as "&quot;": values are stored escaped, so a raw '"' comes only from a
// caller that stored one as it stood; written as an entity, it cannot close the quotes early.
void put_attribute(text_buffer& buf, const ustring& name, const ustring& value) {
  const std::string_view n = bytes_of(name);
  const std::string_view v = bytes_of(value);
  const bool large = v.size() >= kWritePiece;
  const bool inner_free = large && !memchr(v.data() + 1, '"', v.size() - 2);
  const bool quoted = inner_free && v.front() == '"' && v.back() == '"';
  if (quoted || (inner_free && v.front() != '"' && v.back() != '"')) {
    // A large value written as it stands, which put hands to the file directly.
    char* at = buf.room(n.size() + 3);
    *at++ = ' ';
    at = put(at, n);
    *at++ = '=';
    if (!quoted) *at++ = '"';
    buf.done(at);
    buf.put(v);
    if (!quoted) buf.put("\"");
    return;
  }
  if (is_one_quoted_run(v)) {
    char* at = buf.room(n.size() + v.size() + 2);
    *at++ = ' ';
    at = put(at, n);
    *at++ = '=';
    buf.done(put(at, v));
    return;
  }
  const char* quote = static_cast<const char*>(memchr(v.data(), '"', v.size()));
  char* at = buf.room(n.size() + v.size() + 4);
  *at++ = ' ';
  at = put(at, n);
  *at++ = '=';
  *at++ = '"';
  if (!quote) {
    at = put(at, v);
    *at++ = '"';
    buf.done(at);
    return;
  }
  buf.done(at);
  for (std::string_view rest = v;;) {
    const size_t q = rest.find('"');
    buf.put(rest.substr(0, q));
    if (q == std::string_view::npos) break;
    buf.put("&quot;");
    rest.remove_prefix(q + 1);
  }
  buf.put("\"");
}

}  // namespace

// The writer's state for one tree: the buffer, the current indentation, the line end.
struct xml_message::text_writer {
  text_buffer buf;
  std::string margin;
  std::string_view suffix;
  bool indent;
  // Set: each element's attributes are taken under the lock into attributes, then written.
  bool snapshot = false;
  std::vector<std::pair<ustring, ustring>> attributes;
};

fileref& xml_message::write(fileref& out, bool deep, const ustring& indent_text, const char* suffix, bool indent) {
  // textsize counts the terminating 0 as well, which the file does not hold: the 100 bytes over
  // it leave room enough.
  int64_t capacity = deep ? textsize(0) + 100 : 1024;
  if (capacity > 0x7fffffff) capacity = 0x7fffffff;
  out.release();
  out.attach(new filelist(static_cast<int32_t>(capacity)));
  file_sink sink(out);
  text_writer w{text_buffer(sink, static_cast<size_t>(capacity)), indent ? indent_text.to_std() : std::string(),
                suffix ? suffix : "", indent, false, {}};
  write_element(w, deep);
  w.buf.hand_over();
  return out;
}

void xml_message::write_to_sink(text_sink& sink, const char* suffix, bool indent) {
  text_writer w{text_buffer(sink, kWritePiece), std::string(), suffix ? suffix : "", indent, true, {}};
  write_element(w, true);
  w.buf.hand_over();
}

void xml_message::write_element(text_writer& w, bool deep) {
  text_buffer& buf = w.buf;
  const std::string_view name = bytes_of(tag);
  char* at = buf.room(w.margin.size() + name.size() + 1);
  at = put(at, w.margin);
  *at++ = '<';
  buf.done(put(at, name));
  if (w.snapshot) {
    {
      detail::lock_scope hold(table_lock());
      walk_locked([&w](const ustring& key, const ustring& value) { w.attributes.emplace_back(key, value); });
    }
    for (const auto& [key, value] : w.attributes) put_attribute(buf, key, value);
    w.attributes.clear();
  } else {
    detail::lock_scope hold(table_lock());
    walk_locked([&buf](const ustring& key, const ustring& value) { put_attribute(buf, key, value); });
  }
  const int32_t text_size = text.isnull() ? 0 : text.size();
  if (!((deep && !children.empty()) || text_size > 0)) {
    at = buf.room(3 + w.suffix.size());
    at = put(at, " />");
    buf.done(put(at, w.suffix));
    buf.settle();
    return;
  }
  at = buf.room(1 + w.suffix.size());
  *at++ = '>';
  if (!children.empty()) {
    buf.done(put(at, w.suffix));
    if (w.indent) w.margin += "  ";
    // The next sibling is fetched while this one is written: a built tree's elements lie apart.
    const size_t count = children.size();
    for (size_t i = 0; i < count; ++i) {
      if (i + 1 < count) __builtin_prefetch(children[i + 1].get());
      if (children[i].get()) children[i]->write_element(w, true);
    }
    if (w.indent) w.margin.resize(w.margin.size() - 2);
  } else {
    buf.done(at);
  }
  if (text_size > 0) {
    buf.hand_over();
    buf.sink().take(text);
  } else {
    buf.put(w.margin);
  }
  at = buf.room(name.size() + 3 + w.suffix.size());
  at = put(at, "</");
  at = put(at, name);
  *at++ = '>';
  buf.done(put(at, w.suffix));
  buf.settle();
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
  const std::string_view bytes = bytes_of(value);
  // A value the escape leaves alone is shared, not copied.
  if (xml_escape_kept_prefix(bytes, slashes) == bytes.size()) return value;
  return ustring(xml_escape_value(bytes, slashes));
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
