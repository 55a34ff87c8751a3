// path_elements: the ordered element texts of a path implementation, and the tokens a path text is
// split into. An element is a slice of a shared string body: a path parsed from text holds one
// private copy of that text and its elements point into it, so parsing makes no string per
// element, printing reads the bytes in place and copying a path shares the bodies. An element
// pushed as a string shares that string's body. Text is made for an element only when a caller
// asks for it as a ustring.
//
// Thread safety: none of its own; a path belongs to one thread (copies share only immutable bodies).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "text/ustring.h"

// One token of a split text: a slice of a string that outlives the token.
struct path_token {
  const ustring* body = nullptr;
  int32_t offset = 0;
  int32_t length = 0;

  std::string_view view() const { return {body->c_str() + offset, static_cast<size_t>(length)}; }
  bool empty() const { return length == 0; }
};

// The tokens of a text split at every byte of a separator set (each separator ends a token; a
// separator at the end leaves a last empty token, so "\\\\a" gives "", "", "a"); no tokens for the
// empty text. Up to kInline tokens live inside the object.
class path_tokens {
 public:
  path_tokens(const ustring& text, std::string_view separators);
  // The tokens of a list: one per string, each whole.
  explicit path_tokens(const stringlist& list);
  path_tokens(const path_tokens&) = delete;
  path_tokens& operator=(const path_tokens&) = delete;

  const path_token* data() const { return tokens_; }
  int32_t size() const { return count_; }
  const path_token& operator[](int32_t i) const { return tokens_[i]; }

 private:
  static constexpr int32_t kInline = 24;
  void make_room(int32_t n);
  path_token inline_[kInline];
  std::vector<path_token> heap_;
  path_token* tokens_ = inline_;
  int32_t count_ = 0;
};

class path_elements {
 public:
  path_elements() { slots_.reserve(1); }

  int32_t size() const { return static_cast<int32_t>(slots_.size()); }
  bool empty() const { return slots_.empty(); }
  void reserve(size_t n) { slots_.reserve(n); }

  // The bytes of element i (0 <= i < size()).
  std::string_view view(int32_t i) const {
    const slot& s = slots_[static_cast<size_t>(i)];
    return {s.body.c_str() + s.offset, static_cast<size_t>(s.length)};
  }
  // Element i as a string: the stored string itself when the element is a whole body.
  ustring text(int32_t i) const;

  void push_back(const ustring& text);
  void push_back(const path_token& token);
  // Element i of another list, sharing its text.
  void push_back(const path_elements& other, int32_t i) { slots_.push_back(other.slots_[static_cast<size_t>(i)]); }
  void pop_back() { slots_.pop_back(); }
  void pop_front() { slots_.erase(slots_.begin()); }
  void clear() { slots_.clear(); }

 private:
  struct slot {
    ustring body;
    int32_t offset;
    int32_t length;
  };
  std::vector<slot> slots_;
};

// Equality of two element texts as the path comparison sees it: case-sensitive or ignoring case
// by the text-kind rules of ustring (7-bit text is compared in place).
bool path_element_equal(std::string_view a, std::string_view b, bool nocase);
// A string holding exactly these bytes (0 bytes included).
ustring path_text(std::string_view bytes);
// Case-insensitive (ASCII) equality with a literal.
bool path_text_is(std::string_view text, std::string_view word);
