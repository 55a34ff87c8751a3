// Smart filters: conditions on the columns of a browse listing that the user set in the browse
// dialog. Each filter tests the text of one column of an entry: a comparison of the converted text
// with the filter's value (text, integer, floating-point or date), or a regular expression. The
// smart browse answer (smartbrowse.h) makes them from the request's flags, keeps them by shared
// pointer and refuses every entry one of them refuses.
//
// A filter's type is a set of bits: 1 equal, 2 greater, 4 less, 8 matching (text only), 16 before
// (as less), 32 after (as greater).
//
// Regular expressions come from outside: they are compiled and matched under the bounds of
// limited_regex. A pattern that meets a limit has its entry refused and stops the filter: it
// refuses every later entry without running again.
//
// Thread safety: a filter is made and used by the one thread that builds the answer; only the
// shared pointer's count is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "browse/limited_regex.h"
#include "text/datetime.h"
#include "text/regexpr.h"
#include "text/ustring.h"

namespace browse_filters {

enum : int32_t {
  type_equal = 1,
  type_greater = 2,
  type_less = 4,
  type_matching = 8,
  type_before = 16,
  type_after = 32
};

// "matching", "before", "after" for exactly 8, 16, 32; otherwise "greater than" (bit 2) or "less
// than" (bit 4), with " or equal to" for bit 1, or "equal to" alone; empty for any other type.
ustring kind_text(int32_t filter_type);

class filter {
 public:
  explicit filter(int32_t column) : column_(column) {}
  virtual ~filter() = default;
  // Whether an entry whose value of the column is the text passes.
  virtual bool accepts(const ustring& value) = 0;
  int32_t column() const { return column_; }

 private:
  int32_t column_;
};

// The conversions of an entry's text to the filter's value type.
struct no_conversion {
  const ustring& operator()(const ustring& text) const { return text; }
};
struct to_int {
  // "%d": the leading number, 0 for an empty text or one that does not start with a number.
  int32_t operator()(const ustring& text) const { return text.toint(10); }
};
struct to_double {
  double operator()(const ustring& text) const { return text.todouble(); }
};
struct to_datetime {
  // "NullValue" 0; "IllegalValue" and any text that does not parse the unset value.
  datetime operator()(const ustring& text) const { return datetime::from_ustring(text); }
};

// Texts compare as ustring does, without regard to case.
struct text_equal {
  bool operator()(const ustring& a, const ustring& b) const { return a == b; }
};
struct text_less {
  bool operator()(const ustring& a, const ustring& b) const { return a.less_nocase(b); }
};

// Op(converted entry text, value): the entry on the left, the filter's value on the right.
template <class Op, class T, class Conv>
class binary_predicate_filter : public filter {
 public:
  binary_predicate_filter(int32_t column, T value) : filter(column), value(std::move(value)) {}
  bool accepts(const ustring& text) override { return Op()(conversion(text), value); }

  T value;
  Conv conversion;
};

// Dates compare as tick counts. A date that does not parse (the unset value) compares with
// nothing: such an entry passes no date filter, and a filter whose own date does not parse passes
// no entry, whichever the comparison.
template <class Op>
class binary_predicate_filter<Op, datetime, to_datetime> : public filter {
 public:
  binary_predicate_filter(int32_t column, datetime value) : filter(column), value(value) {}
  bool accepts(const ustring& text) override {
    const datetime entry = conversion(text);
    return !entry.isillegal() && !value.isillegal() && Op()(entry.ticks(), value.ticks());
  }

  datetime value;
  to_datetime conversion;
};

template <class Pred, class Conv>
class unary_predicate_filter;

// The regular-expression filter: the pattern matches anywhere in the entry's text, with case,
// under the bounds of limited_regex.
template <>
class unary_predicate_filter<RegExpr, no_conversion> : public filter {
 public:
  unary_predicate_filter(int32_t column, const ustring& pattern);
  // False for a pattern that was refused or does not compile, and once a match met a limit.
  bool accepts(const ustring& text) override;

  // Why the pattern was refused or did not compile; empty when it compiled.
  const ustring& refusal() const { return predicate.refusal(); }
  // A match met a limit: the filter refuses every entry from then on.
  bool stopped() const { return predicate.stopped(); }
  const ustring& pattern() const { return pattern_; }

  limited_regex predicate;
  no_conversion conversion;

 private:
  ustring pattern_;
};

using regex_filter = unary_predicate_filter<RegExpr, no_conversion>;

// How a filter is described in a catalog of filters.
struct smart_filter_definition {
  ustring name;  // the column's title
  ustring description;
  ustring help;
  int32_t filter_type = 0;
};

// Fills the definition for the type: false, changing nothing, when the type has no kind text;
// otherwise the type, and the description and help where they are empty.
bool describe_filter(smart_filter_definition& definition, int32_t filter_type);

}  // namespace browse_filters
