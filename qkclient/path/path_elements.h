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
  const ustring* body;
  int32_t offset;
  int32_t length;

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
  // Appends a token, moving the tokens to the heap when the inline room is used up.
  void add(const ustring* body, int32_t offset, int32_t length) {
    if (count_ == capacity_) grow();
    tokens_[count_++] = {body, offset, length};
  }
  void grow();
  // Splits at the bytes is_separator accepts; a and b, when both are not 0, are the only ones.
  template <class IsSeparator>
  void split(const ustring& text, IsSeparator is_separator, char a, char b);
  path_token inline_[kInline];  // not initialised: only the first count_ are ever read
  std::vector<path_token> heap_;
  path_token* tokens_ = inline_;
  int32_t count_ = 0;
  int32_t capacity_ = kInline;
};

class path_elements {
 public:
  int32_t size() const { return static_cast<int32_t>(slots_.size()); }
  size_t count() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  void reserve(size_t n) { slots_.reserve(n); }

  // The bytes of element i (0 <= i < size()).
  std::string_view view(int32_t i) const {
    const slot& s = slots_[static_cast<size_t>(i)];
    return {body(s.body).c_str() + s.offset, static_cast<size_t>(s.length)};
  }
  // Element i as a string: the stored string itself when the element is a whole body.
  ustring text(int32_t i) const;

  void push_back(const ustring& text);
  void push_back(const path_token& token);
  // Element i of another list, sharing its text.
  void push_back(const path_elements& other, int32_t i);
  void pop_back() { slots_.pop_back(); }
  void pop_front() { slots_.erase(slots_.begin()); }
  void clear() {
    slots_.clear();
    first_body_ = ustring();
    more_bodies_.clear();
    bodies_ = 0;
  }

 private:
  // An element: a slice of one of the bodies.
  struct slot {
    int32_t body;
    int32_t offset;
    int32_t length;
  };
  // The index of a body, added unless it is the last one already (elements of one parsed text
  // all share the one body, so a path holds one reference, not one per element).
  int32_t body_index(const ustring& body);
  const ustring& body(int32_t index) const {
    return index == 0 ? first_body_ : more_bodies_[static_cast<size_t>(index) - 1];
  }

  // The bodies the slots point into: most paths have one, held without a vector.
  ustring first_body_;
  std::vector<ustring> more_bodies_;
  int32_t bodies_ = 0;
  std::vector<slot> slots_;
};

// Equality of two element texts as the path comparison sees it: case-sensitive or ignoring case
// by the text-kind rules of ustring (7-bit text is compared in place).
bool path_element_equal(std::string_view a, std::string_view b, bool nocase);
// A string holding exactly these bytes (0 bytes included).
ustring path_text(std::string_view bytes);
// Case-insensitive (ASCII) equality with a literal.
bool path_text_is(std::string_view text, std::string_view word);
