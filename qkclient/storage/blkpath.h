// blkpath: the text path of a block through its ancestors on the storage server, elements joined
// by '/'. A path that is not empty begins with '/'; the root "/" is held as the empty text.
// Appending turns backslashes and colons into '/' and puts a '/' in front where there is none;
// elements are not otherwise tested, and "//" stays. Session tickets carry their server path in
// this form.
//
// is_valid_name_text is the character rule for names of things on the server: '-', '.', '/', '_',
// digits, letters and valid UTF-8 pass; is_valid_plain_name refuses '/' as well.
//
// Plain values; any thread.
#pragma once

#include <cstdint>

#include "base/hashcode.h"
#include "storage/blkname.h"
#include "text/ustring.h"

class blkpath {
 public:
  blkpath() = default;
  // The empty path followed by append.
  explicit blkpath(const ustring& text) { append(text); }
  explicit blkpath(const char* text) { append(text); }
  blkpath& operator=(const char* text) {
    clear();
    append(text);
    return *this;
  }

  // Adds the text's elements: an empty or missing text changes nothing.
  void append(const ustring& text);
  void append(const char* text) {
    if (text) append(ustring(text));
  }
  void clear() { text_ = ustring(); }
  uint32_t length() const { return static_cast<uint32_t>(text_.bytelength()); }
  const char* c_str() const { return text_.c_str(); }
  const ustring& image() const { return text_; }
  bool isempty() const { return text_.isempty(); }

  // The number of '/' in the path.
  uint32_t elementCount() const;
  // Element n (from 1) as a name; the empty name when there is no such element.
  blkname element(uint32_t n) const;
  // The text after the last '/' as a name.
  blkname leaf() const;
  // The first n elements; the whole path for n equal to the count, the empty path above it.
  blkpath prefix(uint32_t n) const;
  // The path without its last element.
  blkpath parent() const;
  // SHA-1 of the path's bytes.
  hashcode digest() const;

 private:
  ustring text_;
};

// True when no byte is below '-' or one of ":;<=>?@[\]^`" or above 'z' other than '_' and
// letters, digits and '/', and the bytes above 127 form valid UTF-8. The empty text passes.
bool is_valid_name_text(const ustring& text);
// The same for a C text, which also must not hold '/'.
bool is_valid_plain_name(const char* text);
