// limited_regex: a regular expression that comes from outside (a smart filter of a browse request,
// an include or exclude pattern of a work order), compiled and matched under bounds the pattern
// cannot lift. The user's pattern may hold at most max_pattern_bytes bytes, and every match runs
// under the engine's match and depth limits, set in front of the expression. A match that meets a
// limit stops the expression: it matches nothing from then on, so a catastrophic pattern costs one
// bounded match. The owner reports a refusal or a stop in its own words.
//
// Thread safety: as RegExpr, one thread at a time.
#pragma once

#include <cstdint>

#include "text/regexpr.h"
#include "text/ustring.h"

class limited_regex {
 public:
  // Longer patterns are refused: they come from outside.
  static constexpr int32_t max_pattern_bytes = 1024;
  // The engine's limits for one match.
  static constexpr int32_t match_limit = 100000;
  static constexpr int32_t depth_limit = 1000;

  limited_regex() = default;
  limited_regex(const limited_regex&) = delete;
  limited_regex& operator=(const limited_regex&) = delete;

  // Compiles the expression made of the user's pattern (for a regular expression the user wrote,
  // the same text) with the RegExpr flags. False, refusal() saying why, when the pattern is longer
  // than max_pattern_bytes or the expression does not compile (an expression that tries to set a
  // limit of its own does not).
  bool compile(const ustring& pattern, const ustring& expression, int32_t flags);
  // Whether the text matches. False once stopped; a match that meets a limit stops the expression.
  // A text that is not UTF-8 matches nothing and stops nothing.
  bool match(const ustring& text);

  bool valid() const { return compiled_; }
  // Why the pattern was refused or did not compile; empty when it compiled.
  const ustring& refusal() const { return refusal_; }
  bool stopped() const { return stopped_; }
  // The expression as given, without the limits in front of it.
  const ustring& expression() const { return expression_; }
  // The number of matches so far.
  int32_t count() const { return regex_.count(); }
  const ustring& comment() const { return regex_.comment(); }
  void set_comment(const ustring& text) { regex_.set_comment(text); }

 private:
  RegExpr regex_;
  ustring expression_;
  ustring refusal_;
  bool compiled_ = false;
  bool stopped_ = false;
};
