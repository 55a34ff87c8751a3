// xml_message: the one document type of the system: an XML element with a name, an attribute map
// (the inherited assoc, values held escaped), ordered child elements and a text body. Control
// messages, work orders, metadata and view files are trees of these, written by the text writer
// (xml_writer.cpp) and read by the tree parser (xml_parse.cpp) or the line parser (xml_lines.cpp).
//
// Memory: the tree parser places the elements below the root, their attribute entries and the
// values it stores in one arena (base/arena.h) that they keep alive; an element made otherwise
// comes from the allocator, and so does every entry stored after the parse.
//
// Thread safety: every attribute-map operation takes the map's lock, and the writer holds it while
// it writes the element and its subtree. Children, text, tag and the flags have no lock: a message
// is completed by one thread before it is handed to another, and only read after that.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/arena.h"
#include "base/assoc.h"
#include "base/refcounter.h"
#include "file/fileref.h"
#include "text/stringlist.h"
#include "text/ustring.h"

QK_HANDLE(xml_message);

class xml_message : public assoc {
 public:
  // Tagged "xml_message" from the allocator, or placed in a parse's arena; delete gives either back.
  static void* operator new(std::size_t n) { return arena::heap_counted(n, "xml_message"); }
  static void* operator new(std::size_t n, arena& memory) { return memory.allocate_counted(n); }
  static void* operator new(std::size_t, void* where) noexcept { return where; }
  static void operator delete(void* p) noexcept { arena::release_counted(p); }
  static void operator delete(void* p, arena&) noexcept { arena::release_counted(p); }
  static void* operator new[](std::size_t) = delete;
  static void operator delete[](void*) = delete;

  // Deepest nesting either parser accepts (the root is level 1); deeper text fails to parse.
  static constexpr int32_t MAX_DEPTH = 256;
  // Input above this many bytes is never handed to the careful (quadratic) line tokenizer.
  static int32_t careful_tokenizer_limit;

  xml_message();
  // An element of the name; a refused name is logged and the element built all the same.
  explicit xml_message(const ustring& name);
  // Parsed from a file (full false parses the root element only and keeps the file as source).
  xml_message(fileref file, bool full);
  // Parsed from text.
  xml_message(const ustring& text, bool look_for_ticket, bool use_line_parser);
  // An empty element of a parsed tree: its map's buckets and parsed entries are taken from memory.
  explicit xml_message(arena& memory);
  ~xml_message() override;

  // ---- Attributes (values stored escaped) ----
  using assoc::get;
  using assoc::set;
  // Escapes the value and stores it; nothing when the name is refused.
  void set(const ustring& name, const ustring& value) override;
  // Stores an already escaped value without checking the name; keeps head_size current.
  void set_escaped(const ustring& name, const ustring& escaped);
  // For a parser, while the message is its own: stores a parsed value under a name not stored yet
  // (false, nothing changed, for a stored name), without the lock, and counts it in head_size. The
  // entry is placed in memory when the message was made in it (tassoc::place_new). The name is
  // hashed beforehand (a parser's names recur in many elements); key, a handle on the name's text,
  // becomes the entry's key.
  bool add_parsed(const hashed_key& name, ustring&& key, ustring&& value, arena* memory);
  bool exists(const ustring& name) const override;
  std::vector<ustring> keys() const override;
  // Every attribute of the source the target lacks, with the source's stored value.
  static void copy_attributes(xml_message& target, const strassoc& source);

  // Non-empty, bytes 0x21..0x7E, none of '"', '\'', '=', '<', '>', '&', and no leading digit;
  // a refusal writes the "invalid xml name" error line.
  static bool validname(const ustring& name);

  // ---- Children, text, source ----
  void add_child(const xml_messagep& child) { children.push_back(child); }
  std::vector<xml_messagep> get_children(const ustring& name, bool invert = false) const;
  xml_messagep find_child(const ustring& name) const;
  // Follows find_child for every part of the path split at '/' and '\'.
  xml_messagep find_path(const ustring& path) const;
  fileref get_text_fileref() const { return text; }
  void set_text_fileref(const fileref& file) { text = file; }
  // The text body as bytes (empty without text).
  ustring get_text() const;
  void set_text(const ustring& value);
  fileref get_fileref() const { return source; }

  // ---- Tree operations ----
  xml_messagep clone(bool deep) const;
  xml_messagep clone_into(xml_messagep target, bool deep) const;
  // Enters this element and every descendant, depth first, under its tag; the last visited wins.
  void flatten_elements(tassoc<ustring, xml_messagep>& map, bool warn);
  // The length of the text write_to_string gives (line ends "\n", indentation on) plus one byte for
  // its terminating 0, computed without writing; level is the element's depth (callers pass 0).
  // Exact unless a stored value is written otherwise than as stored between quotes.
  int64_t textsize(int32_t level) const;
  // Trace lines of the attributes; values of secret-bearing attributes are masked.
  void dump(const ustring& title) const;
  static int32_t trimmed_length(const char* bytes, int32_t count);
  // The written text with the value of every flag element whose type is "password" or whose name
  // names a secret replaced by "****": the form for traces and dumps.
  ustring masked_text();

  // ---- Writer and entities (xml_writer.cpp) ----
  // Where write_to_sink puts the text: in pieces of about 64 KiB, a large value or text body as it
  // stands. An exception from take ends the writing.
  class text_sink {
   public:
    virtual ~text_sink() = default;
    virtual void take(const char* bytes, size_t n) = 0;
    // A text body; by default its bytes.
    virtual void take(const fileref& file);
  };
  fileref& write(fileref& out, bool deep, const ustring& indent_text, const char* suffix, bool indent);
  // The text of write_to_file without a buffer of its size. The attributes of each element are
  // taken under the map's lock and written after it, so a sink that waits (on a socket) holds up
  // no reader of the message.
  void write_to_sink(text_sink& sink, const char* suffix = "\n", bool indent = true);
  fileref write_to_file(const char* suffix = "\n", bool indent = true);
  ustring write_to_string(const char* suffix = "\n", bool indent = true);
  static ustring convert_toentity(const ustring& value, bool slashes);
  static ustring convert_fromentity(const ustring& entity);
  static ustring tohex(const ustring& bytes);
  static ustring unhex(const ustring& value);

  // ---- Tree parser (xml_parse.cpp) ----
  virtual bool parse_text(const ustring& text);
  virtual bool parse_file(fileref file, bool full);
  virtual bool parse_buffer(const char* text, bool with_children);
  static ustring extract_ticket(const ustring& text);
  static xml_messagep read_xmlfile(const ustring& path, const ustring& kind);

  // ---- Line parser (xml_lines.cpp) ----
  virtual bool parse_text_lines(const ustring& text);
  virtual bool parse_file_lines(fileref file);
  virtual bool parse(const stringlist& lines, int32_t& index);

  bool is_valid() const { return valid; }
  bool line_parser_selected() const;

  // Members, in declaration order.
  ustring tag;
  int32_t head_size = 0;
  std::vector<xml_messagep> children;
  fileref text;
  fileref source;
  bool valid = false;
  ustring ticket;
  bool look_for_ticket = true;
  bool use_line_parser = false;

 private:
  bool parse_lines_at(const stringlist& lines, int32_t& index, int32_t depth);
  // Appends the element's text to the writer's buffer, which hands the file a good piece whenever
  // it holds one; the writer's margin is grown and restored around the children.
  struct text_writer;
  void write_element(text_writer& w, bool deep);
};

// The format check of a secure session ticket found beside a message, installed by the ticket's
// layer; without one every ticket is kept.
extern bool (*xml_secure_ticket_check)(const ustring& ticket);
// The session ticket's log form: "sha1:<first 10 hex digits> len=<bytes>", never its text.
ustring ticket_log_form(const ustring& ticket);
// True when the text begins with '<' and the name (letter case ignored) and is longer than it.
bool begins_with_element(const ustring& text, const ustring& name);
// tohex with a caller-chosen delimiter byte at both ends; empty input gives an empty string.
ustring tohex_delimited(const ustring& bytes, char delimiter);
// The escaped form of a whole file's bytes, escaped in 1024-byte pieces.
ustring convert_file_toentity(const fileref& file);
// The canonical stored form of a parsed attribute value: a raw '"', '<' and an '&' that starts no
// entity are escaped, entities are kept as they stand, so a stored value can never close its quotes.
ustring canonical_attribute_value(const char* value, int32_t length);
// Split tokenizers of the line parser; unclosed (when given) tells whether the text ends inside
// markup, a '<' without its '>'.
stringlist split_xml_lines(const ustring& text, bool* unclosed = nullptr);
stringlist split_xml_lines_careful(const ustring& text, bool* unclosed = nullptr);
