// Smart filters: the flags of a request, the filters they make, the entries that pass and the label.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browse/browse_filters.h"
#include "browse/smartbrowse.h"
#include "capture.h"

namespace smartbrowse_filters_tests {

namespace {

using c = listing_column;
using f = listing_format;

// Checks smart filters from the request to the listing. Tests turn flag rows into a browse
// request, and building a smartbrowse from it parses the flags, so filters, label and trace lines
// exist as soon as the constructor returns. Entries are then offered one by one, and the names of
// those taken are compared with the expected string. Where trace lines matter, the line_capture
// has to be created before the smartbrowse. The pattern length test skips the request and builds
// regex_filter directly.
struct flag {
  const char* name;
  const char* type;
  const char* value;
};

// A null size, date or type means the column is not set at all, which is how the tests express a
// missing value. The name must not be null, because accepted() makes a std::string from it.
struct entry {
  const char* name;
  const char* size;
  const char* date;
  const char* type;
};

const pidtype kSql("SQL", 3006);

// A browse request of message version 5 whose catalog section holds the flags.
ctl_messagep request_with(const std::vector<flag>& flags, bool use_filters = false) {
  ctl_messagep m(new ctl_message(ctl_message::type::browse_contents, "1/1/32"));
  m->set_req_browse_contents_msgver5(kSql, "");
  // The attribute is added only on demand, so the default request does not say that it wants
  // filters.
  if (use_filters) m->set_attr(ctl_message::attr::use_filters, "true");
  xml_messagep catalog(new xml_message(ustring("catalog")));
  for (const flag& fl : flags) {
    xml_messagep e(new xml_message(ustring("flag")));
    e->set("name", fl.name);
    // A null type leaves the attribute out altogether; the parser then reads an empty flag type.
    if (fl.type) e->set("type", fl.type);
    e->set("value", fl.value);
    catalog->add_child(e);
  }
  // The section is added even when there are no flags, which gives a request with an empty
  // catalog.
  m->add_child(catalog);
  return m;
}

// The names of the entries the answer accepted, in order, joined by blanks.
std::string accepted(smartbrowse& sb, const std::vector<entry>& entries) {
  // The answer takes the same format as the entries made below.
  sb.set_format(f::sql);
  std::string out;
  for (const entry& e : entries) {
    pathelem p = smartbrowse::make_entry(f::sql, true, 0);
    // Columns are set directly rather than through add_sql, whose size parameter is a number. That
    // way a size can be "x" and a date can be text that is no date.
    nsViews::viewpath::set_column_value(p, c::name, e.name);
    if (e.size) nsViews::viewpath::set_column_value(p, c::size, e.size);
    if (e.date) nsViews::viewpath::set_column_value(p, c::date, e.date);
    if (e.type) nsViews::viewpath::set_column_value(p, c::type, e.type);
    // The result of add_entry is what is being tested: a refused entry leaves no trace in the
    // string, so "s150 s100" means that exactly these two passed, in this order.
    if (sb.add_entry(p)) out += (out.empty() ? "" : " ") + std::string(e.name);
  }
  return out;
}

// Besides the plain types the rows hold sums: 3 is 2 + 1 and 5 is 4 + 1, each with "or equal to"
// in its text. 24 is 8 + 16 and has no text.
TEST(smartbrowse_filters, kind_texts) {
  const struct {
    int32_t type;
    const char* text;
  } rows[] = {{1, "equal to"},
              {2, "greater than"},
              {3, "greater than or equal to"},
              {4, "less than"},
              {5, "less than or equal to"},
              {8, "matching"},
              {16, "before"},
              {17, "equal to"},
              {32, "after"},
              {24, ""},
              {0, ""},
              {6, "greater than"}};
  for (const auto& r : rows) EXPECT_STREQ(browse_filters::kind_text(r.type).c_str(), r.text) << r.type;

  browse_filters::smart_filter_definition d{.name = "Size"};
  // A type without a text is refused and filter_type stays 0; the same definition is then used
  // again with a type that works.
  EXPECT_FALSE(browse_filters::describe_filter(d, 24));
  EXPECT_EQ(d.filter_type, 0);
  EXPECT_TRUE(browse_filters::describe_filter(d, 3));
  EXPECT_EQ(d.filter_type, 3);
  EXPECT_STREQ(d.description.c_str(), "Display items with Size greater than or equal to");
  EXPECT_STREQ(d.help.c_str(),
               "Only items whose Size is greater than or equal to the provided value shall be displayed");
  d.description = "mine";
  EXPECT_TRUE(browse_filters::describe_filter(d, 4));
  EXPECT_STREQ(d.description.c_str(), "mine");  // kept once set
}

TEST(smartbrowse_filters, flags_make_filters_that_entries_must_pass) {
  // The sizes lie around the limits used below: 100 separates "greater" from "greater or equal",
  // and 99 lies just under 99.5. "x" and the missing size both read as 0, so they pass the "less"
  // filters and fail the "greater" ones.
  const std::vector<entry> sizes = {{"s150", "150", nullptr, nullptr},
                                    {"s100", "100", nullptr, nullptr},
                                    {"s99", "99", nullptr, nullptr},
                                    {"x", "x", nullptr, nullptr},
                                    {"none", nullptr, nullptr, nullptr}};
  // Each name tells one rule from another. TEMPDB shows whether case counts, xtempdb whether the
  // pattern is anchored, and tempdb2 whether a longer name counts as equal. Zulu would sort before
  // "m" if bytes were compared, so its absence from "less than m" proves that order ignores case.
  const std::vector<entry> names = {{"tempdb", nullptr, nullptr, nullptr},  {"TEMPDB", nullptr, nullptr, nullptr},
                                    {"xtempdb", nullptr, nullptr, nullptr}, {"tempdb2", nullptr, nullptr, nullptr},
                                    {"alpha", nullptr, nullptr, nullptr},   {"Zulu", nullptr, nullptr, nullptr}};
  // "NullValue" counts as earlier than the filter date, so it passes "before" and fails "after".
  // The two texts that are no dates pass neither.
  const std::vector<entry> dates = {{"feb", nullptr, "2024-02-01 00:00:00", nullptr},
                                    {"apr", nullptr, "2024-04-01 00:00:00", nullptr},
                                    {"illegal", nullptr, "IllegalValue", nullptr},
                                    {"garbage", nullptr, "last tuesday", nullptr},
                                    {"null", nullptr, "NullValue", nullptr}};
  const std::vector<entry> types = {{"f", nullptr, nullptr, "file"}, {"d", nullptr, nullptr, "dir"}};
  // With "Size greater than 10" and "^a" together, a1 fails on its size, b3 fails on its name, and
  // only a2 meets both.
  const std::vector<entry> mixed = {
      {"a1", "5", nullptr, nullptr}, {"a2", "50", nullptr, nullptr}, {"b3", "50", nullptr, nullptr}};
  const struct {
    const char* label;
    std::vector<flag> flags;
    // A reference to one of the vectors above, so those have to be declared before the table and
    // outlive it.
    const std::vector<entry>& entries;
    const char* passed;
    // Holds the title as the flag spells it and the whole value: a date filter reads 19
    // characters, but the label keeps the time zone text after them. An empty label also stands
    // for "no filter was made".
    const char* filter_label;
  } rows[] = {
      {"greater", {{"sb-Size-2", "integer", "100"}}, sizes, "s150", "Size greater than 100"},
      {"greater or equal, title in lower case",
       {{"sb-size-3", "integer", "100"}},
       sizes,
       "s150 s100",
       "size greater than or equal to 100"},
      {"less or equal reads a missing value as 0",
       {{"sb-Size-5", "integer", "99"}},
       sizes,
       "s99 x none",
       "Size less than or equal to 99"},
      {"double less", {{"sb-Size-4", "double", "99.5"}}, sizes, "s99 x none", "Size less than 99.5"},
      {"matching is case-sensitive and anchored only by the pattern",
       {{"sb-Name-8", "string", "^tempdb"}},
       names,
       "tempdb tempdb2",
       "Name matching ^tempdb"},
      {"text equality ignores case",
       {{"sb-Name-1", "string", "TEMPDB"}},
       names,
       "tempdb TEMPDB",
       "Name equal to TEMPDB"},
      {"text order ignores case", {{"sb-Name-4", "password", "m"}}, names, "alpha", "Name less than m"},
      // No text filter compares "greater than": nothing filters, and the label says nothing.
      {"text greater makes no filter",
       {{"sb-Name-2", "string", "m"}},
       names,
       "tempdb TEMPDB xtempdb tempdb2 alpha Zulu",
       ""},
      {"numbers match nothing by pattern", {{"sb-Size-8", "integer", "1"}}, sizes, "s150 s100 s99 x none", ""},
      {"before reads the first 19 characters",
       {{"sb-Date-16", "datetime", "2024-03-01 00:00:00 Coordinated Universal Time"}},
       dates,
       "feb null",
       "Date before 2024-03-01 00:00:00 Coordinated Universal Time"},
      {"a date that does not parse passes no date filter, after neither",
       {{"sb-Date-32", "datetime", "2024-03-01 00:00:00"}},
       dates,
       "apr",
       "Date after 2024-03-01 00:00:00"},
      {"a filter date that does not parse passes nothing",
       {{"sb-Date-16", "datetime", "soon"}},
       dates,
       "",
       "Date before soon"},
      {"list value, then its check box",
       {{"sb-Type-1-pulldown", "pulldown", "file"}, {"sb-Type-1-boolean", "boolean", "true"}},
       types,
       "f",
       "Type equal to file"},
      {"check box, then its list value",
       {{"sb-Type-1-boolean", "boolean", "TRUE"}, {"sb-Type-1-pulldown", "pulldown", "file"}},
       types,
       "f",
       "Type equal to file"},
      {"check box off",
       {{"sb-Type-1-pulldown", "pulldown", "file"}, {"sb-Type-1-boolean", "boolean", "false"}},
       types,
       "f d",
       ""},
      {"list value alone", {{"sb-Type-1-pulldown", "pulldown", "file"}}, types, "f d", ""},
      {"parts beyond the fourth are ignored",
       {{"sb-Type-1-boolean-x", "boolean", "true"}, {"sb-Type-1-pulldown-y", "pulldown", "dir"}},
       types,
       "d",
       "Type equal to dir"},
      {"two filters combine with and",
       {{"sb-Size-2", "integer", "10"}, {"sb-Name-8", "string", "^a"}},
       mixed,
       "a2",
       "Size greater than 10, Name matching ^a"},
      {"a run of dashes is one separator",
       {{"sb--Size---2", "integer", "100"}},
       sizes,
       "s150",
       "Size greater than 100"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // A new object for each row, so that filters and label of one row cannot leak into the next.
    smartbrowse sb(request_with(r.flags));
    EXPECT_EQ(accepted(sb, r.entries), r.passed);
    EXPECT_STREQ(sb.get_filter_label().c_str(), r.filter_label);
    // Ties the label to the filters: it may be empty only if nothing filters.
    EXPECT_EQ(sb.has_filters(), *r.filter_label != 0);
  }
}

TEST(smartbrowse_filters, unusable_flags_are_skipped_with_their_line) {
  const struct {
    flag fl;
    // May be just a part of the traced line, as in the rows that leave out the function name.
    const char* line;  // empty: skipped without a line
  } rows[] = {
      {{"xb-Size-2", "integer", "1"}, ""},
      {{"SB-Size-2", "integer", "1"}, ""},
      {{"sb-Size", "integer", "1"},
       "smartbrowse::parse_smart_filters incorrect format for smart filter flag name (flag='sb-Size')!"},
      {{"sb-Sizes-2", "integer", "1"},
       "smartbrowse::parse_smart_filters invalid column specified (flag='sb-Sizes-2')!"},
      {{"sb-Column-2", "integer", "1"}, "invalid column specified (flag='sb-Column-2')!"},
      {{"sb-Size-0", "integer", "1"},
       "smartbrowse::parse_smart_filters invalid filter type (filtertype='0', flag='sb-Size-0') specified!"},
      {{"sb-Size-33", "integer", "1"}, "invalid filter type (filtertype='33', flag='sb-Size-33') specified!"},
      {{"sb-Size-2-foo", "integer", "1"}, "smartbrowse::parse_smart_filters found unknown suffix 'foo'"},
      {{"sb-Size-2", "bogus", "1"},
       "smartbrowse::parse_smart_filters invalid smart filter flag type (flagtype='bogus', flag='sb-Size-2') "
       "specified!"},
      {{"sb-Size-2", nullptr, "1"}, "invalid smart filter flag type (flagtype='', flag='sb-Size-2') specified!"},
      {{"sb-Size-24", "integer", "1"}, "smartbrowse::add_filter unable to apply filter with type='24'(2)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.fl.name);
    // Opened before the smartbrowse because the lines are written while its constructor parses the
    // flags.
    line_capture lines;
    smartbrowse sb(request_with({r.fl}));
    EXPECT_FALSE(sb.has_filters());
    // An empty line stands for a name that does not begin with exactly "sb-". Such a flag is
    // dropped before the "found smart filter flag" line, so that line must be missing too; "SB-"
    // shows that the case of the prefix counts.
    if (*r.line)
      EXPECT_TRUE(lines.contains(r.line));
    else
      EXPECT_FALSE(lines.contains("found smart filter flag"));
  }

  // A child that is no flag element.
  ctl_messagep m = request_with({{"sb-Size-2", "integer", "1"}});
  // The note goes in front of the valid flag, so the parser has to get past it to reach the flag.
  // The one filter expected below shows that it skips the child and does not stop.
  m->xml->children[0]->children.insert(m->xml->children[0]->children.begin(),
                                       xml_messagep(new xml_message(ustring("note"))));
  line_capture lines;
  smartbrowse sb(m);
  EXPECT_TRUE(lines.contains("smartbrowse::parse_smart_filters null or non-flag found"));
  EXPECT_EQ(sb.get_filters().size(), 1u);
}

// A missing catalog and an empty one end the same way, without filters. Only the missing one also
// gets the line from get_flags, which the last expectation uses to tell them apart.
TEST(smartbrowse_filters, no_catalog_section_no_filters) {
  for (bool empty_catalog : {false, true}) {
    // Built by hand because request_with would add a catalog in both cases.
    ctl_messagep m(new ctl_message(ctl_message::type::browse_contents, "1/1/32"));
    m->set_req_browse_contents_msgver5(kSql, "");
    if (empty_catalog) m->add_child(xml_messagep(new xml_message(ustring("catalog"))));
    line_capture lines;
    smartbrowse sb(m);
    EXPECT_FALSE(sb.has_filters());
    EXPECT_TRUE(lines.contains("smartbrowse::parse_smart_filters no filters found to apply"));
    EXPECT_EQ(lines.contains("smartbrowse::get_flags section 2 not found"), !empty_catalog);
  }
}

TEST(smartbrowse_filters, a_pattern_stops_at_the_engines_limits) {
  // Sixteen letters and a stop: within the engine's own limits this pattern answers no match
  // after some hundred thousand steps; a filter's limits end it with an error.
  const std::string hard = std::string(16, 'a') + "!";
  // The nested repetition is what makes the pattern costly: sixteen letters alone can be cut into
  // groups in 2^15 = 32768 ways, and the "!" makes each of them fail.
  RegExpr unlimited("^(\\w+\\s?)*$", RegExpr::NOSUB);
  // Establishes the baseline: without the filter's limits the match ends normally, with no error.
  // The stop seen further down therefore comes from those limits and not from the pattern as such.
  EXPECT_FALSE(unlimited.match(hard));
  EXPECT_FALSE(unlimited.match_error());

  line_capture lines;
  smartbrowse sb(request_with({{"sb-Name-8", "string", "^(\\w+\\s?)*$"}}));
  // The first entry meets the limit; the filter then refuses without matching again, so the next
  // entry, which the pattern would match, is refused too.
  EXPECT_EQ(accepted(sb, {{"ok1", nullptr, nullptr, nullptr},
                          {hard.c_str(), nullptr, nullptr, nullptr},
                          {"ok2", nullptr, nullptr, nullptr}}),
            "ok1");
  // The list holds filters through their base type, so the cast is needed to reach stopped() and
  // predicate. It gives null for another kind of filter, and the ASSERT ends the test before that
  // null is used.
  auto* filter = dynamic_cast<browse_filters::regex_filter*>(sb.get_filters().at(0).get());
  ASSERT_NE(filter, nullptr);
  EXPECT_TRUE(filter->stopped());
  EXPECT_EQ(filter->predicate.count(), 1);  // the match of ok1; nothing ran after the stop
  EXPECT_TRUE(lines.contains("Browse filter matching \"^(\\w+\\s?)*$\" stopped"));

  // An entry the engine cannot read (not UTF-8) is refused alone; the filter goes on.
  smartbrowse bytes(request_with({{"sb-Name-8", "string", "^S"}}));
  // The first name starts with S but has a lone byte after it that is not valid UTF-8. That
  // "Sales" still passes sets this case apart from the limit above, after which nothing more is
  // matched.
  EXPECT_EQ(accepted(bytes, {{"S\xa7", nullptr, nullptr, nullptr}, {"Sales", nullptr, nullptr, nullptr}}), "Sales");

  // A pattern cannot raise the limits: its own limit settings make it an error, and it passes
  // nothing.
  smartbrowse raised(request_with({{"sb-Name-8", "string", "(*LIMIT_MATCH=10000000)^(\\w+\\s?)*$"}}));
  // "ok" would match the rest of the pattern, so an empty result shows that the leading limit
  // setting spoils the whole filter.
  EXPECT_EQ(accepted(raised, {{"ok", nullptr, nullptr, nullptr}}), "");
  auto* refused = dynamic_cast<browse_filters::regex_filter*>(raised.get_filters().at(0).get());
  ASSERT_NE(refused, nullptr);
  EXPECT_FALSE(refused->refusal().isempty());
}

TEST(smartbrowse_filters, patterns_longer_than_1_kib_are_refused) {
  // Bytes count, not characters: 512 two-byte characters are 1024 bytes.
  std::string e_acute;
  // Each round adds one character of two bytes, so the string ends at 1024 bytes, just on the
  // limit. One more "x" makes 1025 bytes but only 513 characters, and it is refused.
  for (int i = 0; i < 512; ++i) e_acute += "\xc3\xa9";
  const struct {
    std::string pattern;
    bool refused;
  } rows[] = {{std::string(1024, 'x'), false}, {std::string(1025, 'x'), true}, {e_acute, false}, {e_acute + "x", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pattern.size());
    line_capture lines;
    browse_filters::regex_filter filter(c::name, ustring(r.pattern));
    EXPECT_EQ(filter.refusal().isempty(), !r.refused);
    // The patterns are plain letters and so match themselves; a false can only come from the
    // refusal.
    EXPECT_EQ(filter.accepts(ustring(r.pattern)), !r.refused);
    EXPECT_EQ(lines.contains("refused: the pattern is " + std::to_string(r.pattern.size()) +
                             " bytes long, more than the 1024 bytes allowed"),
              r.refused);
  }
  // A pattern that does not compile passes nothing.
  browse_filters::regex_filter broken(c::name, "a(");
  // The group is never closed, so the pattern does not compile. The filter object still exists,
  // keeps the reason in refusal() and refuses even the text that equals its pattern.
  EXPECT_FALSE(broken.refusal().isempty());
  EXPECT_FALSE(broken.accepts("a("));
}

// The report depends on the filters made, not on the flags sent: a text flag with "greater than"
// makes none and is reported just like a request without flags.
TEST(smartbrowse_filters, use_filters_without_a_filter_is_reported) {
  const struct {
    std::vector<flag> flags;
    bool reported;
  } rows[] = {{{}, true}, {{{"sb-Name-2", "string", "m"}}, true}, {{{"sb-Size-2", "integer", "1"}}, false}};
  for (const auto& r : rows) {
    line_capture lines;
    smartbrowse sb(request_with(r.flags, true));
    EXPECT_TRUE(sb.get_use_filters());
    sb.set_format(f::sql);
    // The line is expected only after this call, so the capture has to span both the constructor
    // and the computing of the answer.
    sb.computeanswer();
    EXPECT_EQ(lines.contains("Internal logic error: failed to generate filters for browse request"), r.reported)
        << r.flags.size();
  }
}

}  // namespace

}  // namespace smartbrowse_filters_tests
