// upath_unix and upath_vorsa: the two path kinds in Unix syntax. upath_unix (kind 1) is split at
// "/" only and every element is an entry; the leading separator makes it absolute. upath_vorsa
// (kind 5) names a path on the server storage: a upath_unix that always prints with "/", whatever
// separator the caller asks for.
//
// Thread safety: as upath_base (one thread per path).
#pragma once

#include "path/upath_base.h"

class upath_unix : public upath_base {
 public:
  QK_ALLOC_TAG("upath_unix")

  upath_unix() = default;
  // The elements and flags of another implementation.
  explicit upath_unix(const upath_base& other) : upath_base(other) {}
  // Text split at "/".
  explicit upath_unix(const ustring& text) { parse_text(text, "/"); }

  upath_base* clone() const override { return new upath_unix(*this); }
  int kind() const override { return KIND_UNIX; }
  // An empty text appends nothing (true, after a debug message); "/" sets the leading separator
  // of an empty path and is refused (false, warning) on any other; other texts are appended.
  bool push_back(const ustring& text, int type) override;
  upath absolute() const override;
  upath relative() const override;
  bool parse(const stringlist& tokens, int flags) override;

 protected:
  bool parse_tokens(const path_tokens& tokens) override;
  bool push_token(const path_token& token);
};

class upath_vorsa : public upath_unix {
 public:
  QK_ALLOC_TAG("upath_vorsa")

  upath_vorsa() = default;
  explicit upath_vorsa(const upath_base& other) : upath_unix(other) {}
  explicit upath_vorsa(const ustring& text) : upath_unix(text) {}

  upath_base* clone() const override { return new upath_vorsa(*this); }
  int kind() const override { return KIND_VORSA; }
  // The base image with "/" for any separator.
  ustring image(const ustring& separator, bool long_form) const override;
};
