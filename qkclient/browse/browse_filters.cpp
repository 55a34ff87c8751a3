/*
 * Puts filter types into words and runs the regular-expression filter. The constructor compiles
 * the pattern once, and accepts runs it on each entry's text until limited_regex reports a stop.
 * describe_filter builds its texts from kind_text and takes an empty kind as a type it cannot
 * describe.
 */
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
  // Type 3 reads "greater than or equal to" and 5 "less than or equal to". With both 2 and 4 set
  // the greater branch wins, so 7 reads like 3.
  if (filter_type & type_equal) text = text.isempty() ? ustring("equal to") : text + " or equal to";
  return text;
}

regex_filter::unary_predicate_filter(int32_t column, const ustring& pattern) : filter(column), pattern_(pattern) {
  predicate.set_comment(pattern);
  // The entered text is itself the expression, so it is passed as both.
  if (predicate.compile(pattern, pattern, RegExpr::NOSUB)) return;
  if (pattern.bytelength() > limited_regex::max_pattern_bytes) {
    output::msg(output::WARNING, "Browse filter matching \"%s...\" refused: %s", pattern.truncate_utf8(64).c_str(),
                refusal().c_str());
  } else {
    debug::printf("browse_filters: pattern [%s] does not compile (%s); the filter passes no item", pattern.c_str(),
                  refusal().c_str());
  }
}

bool regex_filter::accepts(const ustring& text) {
  if (predicate.stopped()) return false;
  if (predicate.match(text)) return true;
  // The stop was ruled out on entry, so it is new here and the warning comes once per filter.
  if (predicate.stopped())
    output::msg(output::WARNING,
                "Browse filter matching \"%s\" stopped: matching \"%s\" went past the limits of the pattern engine; "
                "no further item is shown",
                pattern_.c_str(), text.c_str());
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
