#include "browse/limited_regex.h"

#include "text/format.h"
#include "text/utfhelp.h"

bool limited_regex::compile(const ustring& pattern, const ustring& expression, int32_t flags) {
  expression_ = expression;
  refusal_ = ustring();
  stopped_ = false;
  compiled_ = false;
  if (pattern.bytelength() > max_pattern_bytes) {
    refusal_ = format_string_std("the pattern is %d bytes long, more than the %d bytes allowed", pattern.bytelength(),
                                 max_pattern_bytes);
    return false;
  }
  // The limits stand first; the empty comment ends the options an expression may begin with, so an
  // expression that tries to set a limit of its own is an error instead of raising ours.
  const ustring limited =
      format_string_std("(*LIMIT_MATCH=%d)(*LIMIT_DEPTH=%d)(?#)", match_limit, depth_limit) + expression;
  compiled_ = regex_.compile(limited, flags);
  if (!compiled_) refusal_ = regex_.errmsg();
  return compiled_;
}

bool limited_regex::match(const ustring& text) {
  if (stopped_ || !compiled_) return false;
  if (regex_.match(text)) return true;
  // A text the engine cannot read (not UTF-8) fails alone; an error on any other text is a limit.
  if (regex_.match_error() && utfhelp::is_valid_utf8(text.c_str(), text.bytelength())) stopped_ = true;
  return false;
}
