// blkpath: the text form of a path on the server storage service, as the session tickets carry
// it: backslashes and colons become '/', a '/' is put in front, and "/" alone is the empty path.
// is_valid_name_text is the check such a path's text must pass. Plain values; any thread.
#pragma once

#include "text/ustring.h"

class blkpath {
 public:
  blkpath() = default;
  explicit blkpath(const ustring& text);

  const ustring& image() const { return text_; }
  bool isempty() const { return text_.isempty(); }

 private:
  ustring text_;
};

// True when every byte is '-', '.', '/', '_', a digit, a letter or above 127, and bytes above 127
// form valid UTF-8.
bool is_valid_name_text(const ustring& text);
