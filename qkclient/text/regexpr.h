// RegExpr: a Perl-compatible regular expression compiled once for UTF-8 text with Unicode
// properties (PCRE2 through its POSIX interface), matched against texts, keeping the captured
// parts of the last successful match. One object is used by one thread at a time. The engine's
// types stay inside the implementation: the C library's own <regex.h> declares the same names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "text/ustring.h"

class RegExpr {
 public:
  // Compilation flags, the values of the engine's POSIX interface.
  enum : int32_t { ICASE = 0x0001, NEWLINE = 0x0002, DOTALL = 0x0010, NOSUB = 0x0020, UNGREEDY = 0x0200 };

  // Patterns longer than this are refused: they come from filters and work orders.
  static constexpr int32_t MAX_PATTERN = 65536;

  // ---- The engine's POSIX interface, forwarded as it is (no flags added, the engine's codes and
  // texts). The compiled expression is opaque outside the implementation.
  struct compiled;
  // The start and end offsets of a group; -1 for a group that took no part.
  struct match_range {
    int64_t start;
    int64_t end;
  };
  // The code of regexec for a text that does not match.
  static const int NOMATCH;
  // Makes *re and compiles into it; the engine's code (0 on success). *re is made in any case, so
  // that regerror can describe a failure; regfree frees it.
  static int regcomp(compiled** re, const char* pattern, int32_t cflags);
  static int regexec(const compiled* re, const char* text, size_t nmatch, match_range* matches, int32_t eflags);
  // The text of a code into buf (cut to size, terminated); the size the whole text needs.
  static size_t regerror(int code, const compiled* re, char* buf, size_t size);
  static void regfree(compiled* re);
  // The number of capture groups of a compiled expression.
  static size_t capture_groups(const compiled* re);

  RegExpr() = default;
  RegExpr(const ustring& pattern, int32_t flags);
  RegExpr(const RegExpr& other);
  RegExpr& operator=(const RegExpr& other);
  ~RegExpr();

  // Compiles with the UTF-8 and Unicode-properties flags added; answers valid.
  bool compile(const ustring& pattern, int32_t flags);
  // True when the text matches. A match that exceeds the engine's backtracking limit, or any other
  // matching error, counts as no match and is logged.
  bool match(const ustring& text);
  // Whether the last match ended in an error of the engine (such as a limit the pattern sets)
  // rather than in a plain match or no match.
  bool match_error() const { return match_error_; }
  // The whole text of the last match; "" when there is none.
  ustring matched_text() const;
  int32_t submatch_count() const { return static_cast<int32_t>(submatches_.size()); }
  const std::vector<ustring>& submatches() const { return submatches_; }
  ustring describe() const;

  bool valid() const { return valid_; }
  const ustring& pattern() const { return pattern_; }
  int32_t flags() const { return flags_; }
  const ustring& errmsg() const { return errmsg_; }
  int32_t count() const { return count_; }
  const ustring& comment() const { return comment_; }
  void set_comment(const ustring& c) { comment_ = c; }

 private:
  void release();

  bool valid_ = false;
  compiled* re_ = nullptr;
  ustring pattern_;
  int32_t flags_ = 0;
  ustring errmsg_;
  int32_t count_ = 0;
  bool match_error_ = false;
  ustring comment_;
  std::vector<ustring> submatches_;
};
