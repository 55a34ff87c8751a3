// exclude: one include list or one exclude list of a work order. Its wildcard patterns are
// translated into anchored regular expressions over Windows paths ("\" separators, letters
// without regard to case) and compiled under the bounds of limited_regex; in exact mode it holds
// a table of exact names instead. The target expansions of a backup and of a restore make one
// include and one exclude list each, enter the user's patterns (the backup's exclude list also
// "*/tempdb") and ask of every candidate path whether it matches.
//
// The wildcard language (wildcard_to_regex): "*" and "?" stay within one path element, "**"
// crosses separators, a trailing "/s" makes the pattern's last element match at any depth below
// its folder, "*.*" is "*", a lone "*" as last element needs at least one byte; a pattern is
// anchored at the start of the path when it begins with a drive ("C:\"), a separator (any drive)
// or two separators (UNC), and at any element boundary otherwise.
//
// Thread safety: a list's patterns and names are guarded by its recursive lock; every operation
// may run on any thread. exclude_check_case is process-wide, set by exclude::setup.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "base/tassoc.h"
#include "browse/limited_regex.h"
#include "path/upath.h"
#include "platform/mutex.h"
#include "text/csustring.h"
#include "text/stringlist.h"
#include "text/ustring.h"

// Names and patterns compare with case when set (exclude::setup); without regard to case otherwise.
extern std::atomic<bool> exclude_check_case;

class exclude {
 public:
  // An include list (is_exclude false) or an exclude list; verbose enables the per-pattern reports.
  exclude(bool is_exclude, bool verbose);
  exclude(const exclude&) = delete;
  exclude& operator=(const exclude&) = delete;
  ~exclude();

  // Exact-name mode for this list, and the process-wide case rule.
  void setup(bool use_exact, bool check_case);
  // Adds one pattern: quotes around it are not part of it, but it is reported with them. A pattern
  // of blanks only, one longer than limited_regex::max_pattern_bytes and one whose expression does
  // not compile are reported and skipped. Exact mode: a programming error (assertion "false").
  void enter_single(const ustring& pattern);
  // The patterns of a text separated by single blanks, in order.
  void enter_list(const ustring& patterns);
  // One pattern per line of a file; lines starting with "#" are comments. True for an empty path;
  // false in exact mode and, reported, for a file that cannot be opened.
  bool read_file(const ustring& path);
  // Exact mode: stores the name (lower-cased unless exclude_check_case) with 2 when marked, else 1.
  void enter_exact(const ustring& name, bool mark);

  // Exact mode: the number stored for the path's "\" image (0 when none). Pattern mode: 1 when a
  // pattern matches the trimmed "\" image (the first that does counts the match), else 0; an empty
  // list matches nothing. A pattern whose match meets the engine's limits is reported and matches
  // no path from then on.
  int32_t is_exact_match(const upath& path);
  // Exact mode: whether the name is in the table; false for an empty name.
  bool contains_exact(const ustring& name);
  // Empties the patterns and the names (the count of patterns entered stays).
  void clear();
  void print_summary();
  void print_members();

  int32_t pattern_count();
  int32_t user_count() const { return user_count_; }
  bool uses_exact() const { return use_exact_; }

 private:
  const char* word() const { return is_exclude_ ? "exclude" : "include"; }

  mutex lock_;
  std::deque<limited_regex> patterns_;
  tassoc<csustring, int32_t> names_;
  bool is_exclude_;
  bool verbose_;
  int32_t user_count_ = 0;
  bool use_exact_ = false;
};

// The regular expression of a wildcard pattern (see the header comment); empty for a pattern of
// blanks. absolute is set to whether the pattern is anchored at the start of the path (left
// unchanged for an empty pattern).
ustring wildcard_to_regex(const ustring& pattern, bool& absolute);
ustring wildcard_to_regex(const ustring& pattern);
// Backslashes doubled, then ".", "+", "^", "$", "(", ")", "|", "{", "}" escaped with a backslash;
// "[" and "]" too when xflag[31] bit 0x8000 is set (otherwise a bracket expression keeps its
// meaning: one character of its set).
ustring escape_regex_chars(const ustring& text);
// The text between a pair of single or double quotes around it; the text itself otherwise, and
// when nothing stands between them.
ustring strip_quotes(const ustring& text);

// Pruning tests for a walk that looks for paths a pattern list may select.
// An absolute path and the pattern agree element by element (without regard to case) as far as
// the shorter reaches; a relative path: true.
bool pattern_may_apply_under(const ustring& pattern, const ustring& path);
// A pattern of one element may name something in the path: it holds "*." or ".*", or the path
// holds it. False for an empty pattern or path and for a pattern of several elements.
bool pattern_may_name(const ustring& pattern, const ustring& path);
// Whether an absolute path may match one of the patterns (true at once when xflag[20] bit 0x2 is
// set): an absolute pattern that may apply under it, a relative one that may name it, or in the
// end any pattern that matches it.
bool path_may_match_patterns(const ustring& path, const stringlist& patterns);
