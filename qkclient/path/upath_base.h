// upath_base: the implementation behind every path value (upath): an ordered list of element texts,
// each with a type, and three flag bits for the separators around them. The kinds derive from it:
// upath_unix (1), upath_win (2), the SQL Server kind (4, built with the SQL layer) and upath_vorsa
// (5). The virtual operations below are the kinds' common table; the base gives the behaviour every
// kind shares unless it overrides it. init_helper makes an implementation from text or clones one.
//
// Thread safety: an implementation belongs to the upath that owns it, and a path belongs to one
// thread; copies share only immutable string bodies.
#pragma once

#include <cstdint>

#include "base/memman.h"
#include "base/qk_printf.h"
#include "path/path_elements.h"
#include "text/ustring.h"

class upath;

class upath_base {
 public:
  // The flag bits.
  enum : uint32_t { startsWithDirSep = 1, endsWithDirsep = 2, isAbs = 4 };
  // The kinds.
  enum : int { KIND_BASE = 0, KIND_UNIX = 1, KIND_WIN = 2, KIND_NONE = 3, KIND_SQL = 4, KIND_VORSA = 5 };

  upath_base() = default;
  upath_base(const upath_base&) = default;
  upath_base& operator=(const upath_base&) = delete;
  virtual ~upath_base();

  // A new implementation of the same class with the same elements, flags and kind state.
  virtual upath_base* clone() const = 0;
  virtual int kind() const { return KIND_BASE; }
  // The number of elements (at most 2147483647, asserted).
  virtual int32_t size() const;
  // No elements and a leading or trailing separator.
  virtual bool isroot() const;
  // No elements and neither separator flag.
  virtual bool isempty() const;
  // Refuses an empty text (false, with a message); a type other than 7 is reported and appended.
  virtual bool push_back(const ustring& text, int type);
  // Removes the last element; flags unchanged.
  virtual void pop_back();
  // Removes the first element and clears the leading-separator and absolute flags.
  virtual void pop_front();
  // The leading-separator flag.
  virtual bool isabsolute() const;
  virtual upath absolute() const = 0;
  virtual upath relative() const = 0;
  // Elements first..last (clamped) of this path with its flags, in a path of this kind (an empty
  // Windows path when this kind cannot be made from text).
  virtual upath subpath(int32_t first, int32_t last, bool entries_only) const;
  // A Windows path of this path's "\\" image with the other's elements appended.
  virtual upath operator/(const upath_base& other) const;
  virtual upath append(const upath_base& other) const;
  // Same element count, types and texts; mode 2 case-sensitive, 1 by kind, otherwise ignoring case.
  virtual bool compare(const upath_base& other, int mode) const;
  virtual ustring image(const ustring& separator, bool long_form) const;
  virtual void dump(const ustring& title) const;
  // No elements, flags 0.
  virtual void clear();
  // Builds elements and flags from the tokens of a text split at the kind's separators.
  virtual bool parse(const stringlist& tokens, int flags) = 0;
  // False when index is out of range; otherwise the text and its type (7 in the base).
  virtual bool element(int32_t index, ustring& text, int& type) const;
  // The type element() answers for an index in range (7 in the base); read without making text.
  virtual int element_type(int32_t index) const;
  virtual int32_t first_index_of(int type) const;
  virtual int32_t last_index_of(int type) const;

  // The factory from text: kind 1 Unix, 2 Windows, 5 server storage; null for any other kind, after
  // the debug message "upath_base::init_helper() (%d) returning nul impl!".
  static upath_base* init_helper(const ustring& text, int kind);
  // The clone of an implementation by its kind; null in, null out.
  static upath_base* init_helper(const upath_base* impl);

  // Sets or clears flag bit 1 << (n mod 32), and reads it.
  void set_flag(int n, bool on);
  bool test_flag(int n) const;

  // The element texts in place (the hot paths read them without making strings).
  const path_elements& items() const { return elements; }
  uint32_t flag_bits() const { return flags; }

 protected:
  // Splits text at every separator byte and parses the tokens.
  void parse_text(const ustring& text, std::string_view separators);
  // The kind's parser over tokens; what parse(stringlist) and parse_text run.
  virtual bool parse_tokens(const path_tokens& tokens) = 0;
  // Appends one element text without any check (the kinds' push_back decide before).
  void append_element(const path_token& token) { elements.push_back(token); }
  void append_element(const ustring& text) { elements.push_back(text); }
  // The base image written into out (the separator-only images included).
  void base_image(std::string& out, std::string_view separator) const;
  // A path holding this implementation (adopted, root flag 0).
  static upath adopt(upath_base* impl);

  friend class upath;
  path_elements elements;
  uint32_t flags = 0;
};

// A per-thread text buffer for building images: cleared and handed out; the caller copies the
// result into a string before building the next image on the same thread.
std::string& path_image_buffer();
// A path trace line: written to the debug log only while the given bits of debug word 30 are set
// (0x4 the reparse-point and mount-path trace, 0x4000 the volume-mapping trace).
enum : uint32_t { kPathTraceReparse = 0x4, kPathTraceMappings = 0x4000 };
void path_trace(uint32_t bits, const char* fmt, ...) QK_PRINTF(2, 3);
