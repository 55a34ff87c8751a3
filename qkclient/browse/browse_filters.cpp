#include "browse/browse_filters.h"

#include "base/debug.h"
#include "base/output.h"
#include "text/format.h"

namespace browse_filters {

ustring kind_text(int32_t filter_type) {
  switch (filter_type) {
    case type_matching:
      return "matching";
    case type_before:
      return "before";
    case type_after:
      return "after";
    default:
      break;
  }
  ustring text;
  if (filter_type & type_greater)
    text = "greater than";
  else if (filter_type & type_less)
    text = "less than";
  if (filter_type & type_equal) text = text.isempty() ? ustring("equal to") : text + " or equal to";
  return text;
}

regex_filter::unary_predicate_filter(int32_t column, const ustring& pattern) : filter(column), pattern_(pattern) {
  if (pattern.bytelength() > max_pattern_bytes) {
    refusal_ = format_string_std("the pattern is %d bytes long, more than the %d bytes allowed", pattern.bytelength(),
                                 max_pattern_bytes);
    output::msg(output::WARNING, "Browse filter matching \"%s...\" refused: %s", pattern.truncate_utf8(64).c_str(),
                refusal_.c_str());
    return;
  }
  // The limits stand first; the empty comment ends the options a pattern may begin with, so a
  // pattern of its own that tries to set a limit is an error instead of raising ours.
  const ustring limited =
      format_string_std("(*LIMIT_MATCH=%d)(*LIMIT_DEPTH=%d)(?#)", match_limit, depth_limit) + pattern;
  if (!predicate.compile(limited, RegExpr::NOSUB)) {
    refusal_ = predicate.errmsg();
    debug::printf("browse_filters: pattern [%s] does not compile (%s); the filter passes no item", pattern.c_str(),
                  refusal_.c_str());
  }
  predicate.set_comment(pattern);
}

bool regex_filter::accepts(const ustring& text) {
  if (stopped_) return false;
  if (predicate.match(text)) return true;
  if (predicate.match_error()) {
    stopped_ = true;
    output::msg(output::WARNING,
                "Browse filter matching \"%s\" stopped: matching \"%s\" went past the limits of the pattern engine; "
                "no further item is shown",
                pattern_.c_str(), text.c_str());
  }
  return false;
}

bool describe_filter(smart_filter_definition& definition, int32_t filter_type) {
  const ustring kind = kind_text(filter_type);
  if (kind.isempty()) return false;
  definition.filter_type = filter_type;
  if (definition.description.isempty())
    definition.description = format_string_std("Display items with %s %s", definition.name.c_str(), kind.c_str());
  if (definition.help.isempty())
    definition.help = format_string_std("Only items whose %s is %s the provided value shall be displayed",
                                        definition.name.c_str(), kind.c_str());
  return true;
}

}  // namespace browse_filters
