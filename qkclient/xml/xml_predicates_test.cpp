/*
 * Runs the element predicates on small hand-built elements, first called directly and then inside
 * the standard algorithms. The builders make elements with escaped or raw attribute values, so the
 * tests can tell a comparison of stored text from one of plain text. The backup view tests also
 * capture the output lines, because a missing name must be reported while an empty handle or a
 * header must stay silent.
 */
#include "xml/xml_predicates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "capture.h"

namespace {

xml_messagep flag(const char* type, const char* extra = nullptr) {
  // The tag is in capitals while the tests ask for "flag", so a match through this builder also
  // shows that letter case is ignored.
  xml_messagep m(new xml_message("FLAG"));
  m->set("type", type);
  if (extra) m->set(extra, "1");
  return m;
}

TEST(xml_predicates, element_name) {
  isElement is_flag("flag");
  EXPECT_TRUE(is_flag(flag("x")));
  EXPECT_FALSE(is_flag(xml_messagep()));
  EXPECT_FALSE(is_flag(xml_messagep(new xml_message("flags"))));
}

TEST(xml_predicates, attribute_values) {
  assoc required;
  required.set("type", "password");
  xml_messagep only = flag("Password");
  xml_messagep more = flag("PASSWORD", "name");
  xml_messagep other = flag("string");
  xml_messagep none(new xml_message("flag"));
  // Both predicates keep only the pointer to the map, so required has to outlive them.
  matchesAttrs loose(&required, false), exact(&required, true);
  EXPECT_TRUE(loose(only));
  EXPECT_TRUE(loose(more));
  EXPECT_FALSE(loose(other));
  EXPECT_FALSE(loose(none));
  EXPECT_TRUE(exact(only));
  EXPECT_FALSE(exact(more));
  EXPECT_FALSE(loose(xml_messagep()));
  // Without a map the answer is false even for a good candidate, unlike the empty map below, which
  // asks for nothing.
  EXPECT_FALSE(matchesAttrs(nullptr, false)(only));

  // Required values are compared with the candidate's plain value.
  assoc amp;
  // The qualified call stores through the base table's set, so the requirement holds the plain
  // text while the candidate below holds the escaped form.
  amp.tassoc<ustring, ustring>::set("v", "a&b");
  xml_messagep escaped(new xml_message("f"));
  escaped->set("v", "a&b");
  EXPECT_STREQ(escaped->get("v").c_str(), "a&amp;b");
  EXPECT_TRUE(matchesAttrs(&amp, false)(escaped));

  assoc empty;
  // No requirement is visited, so the flag stays true; with exact, 0 required attributes against
  // the candidate's 2 fail before the visit.
  EXPECT_TRUE(matchesAttrs(&empty, false)(more));
  EXPECT_FALSE(matchesAttrs(&empty, true)(more));
}

TEST(xml_predicates, in_the_standard_algorithms) {
  assoc required;
  required.set("type", "password");
  std::vector<xml_messagep> children = {flag("string"), flag("password"), xml_messagep(new xml_message("path")),
                                        flag("password")};
  auto first = std::find_if(children.begin(), children.end(), isElementWithAttrs("flag", &required, false));
  EXPECT_EQ(first - children.begin(), 1);
  // The order becomes password, password, string, path: the elements that miss keep their order,
  // so the string flag lands at index 2.
  std::stable_partition(children.begin(), children.end(), matchesAttrs(&required, false));
  EXPECT_STREQ(children[0]->get("type").c_str(), "password");
  EXPECT_STREQ(children[2]->get("type").c_str(), "string");
  // All three flags go whatever their type, since this predicate looks at the tag alone.
  children.erase(std::remove_if(children.begin(), children.end(), isElement("flag")), children.end());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_STREQ(children[0]->tag.c_str(), "path");
}

// An element with a "name" attribute stored exactly as given (already escaped), or without one.
xml_messagep view_element(const char* tag, const char* escaped_name) {
  xml_messagep m(new xml_message(tag));
  if (escaped_name) m->set_escaped("name", escaped_name);
  return m;
}

TEST(view_element_name_match, compares_unescaped_names_with_case) {
  const char* missing = "Internal Error: missing name attribute for backup view element";
  // Both names are unescaped before they are compared, so a stored "a&amp;b" equals a raw "a&b",
  // whose bare ampersand is left as it is.
  const struct {
    const char* wanted;  // null: no attribute
    const char* candidate_tag;
    const char* candidate;
    bool match;
    bool reported;
  } rows[] = {
      {"master", "database", "master", true, false},
      {"a&amp;b", "database", "a&b", true, false},           // equal once unescaped
      {"a&amp;b", "database", "a&amp;amp;b", false, false},  // unescaped once only: "a&amp;b"
      {"a&lt;b&gt;", "file", "a&lt;b&gt;", true, false},
      {"Master", "database", "master", false, false},  // letter case counts
      {"master", "database", "master ", false, false},
      {"", "database", "", true, false},
      {"master", "HEADER", "master", false, false},  // the header never matches, named or not
      {"master", "Header", nullptr, false, false},
      {"master", "database", nullptr, false, true},
      {nullptr, "database", "master", false, true},
      {nullptr, "database", nullptr, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.wanted ? r.wanted : "(none)") + " / " + r.candidate_tag + " " +
                 (r.candidate ? r.candidate : "(none)"));
    // A new capture for each row keeps the reports of earlier rows out of the count.
    line_capture lines;
    // The wanted tag is "database" in every row, and the "file" row still matches: the two tags
    // need not agree.
    view_element_name_match match(view_element("database", r.wanted));
    EXPECT_EQ(match(view_element(r.candidate_tag, r.candidate)), r.match);
    int reports = 0;
    // Counts the lines holding the message, so a row where both names are missing must still give
    // one report, not two.
    for (const std::string& line : lines.lines()) reports += line.find(missing) != std::string::npos;
    EXPECT_EQ(reports, r.reported ? 1 : 0);
  }
}

TEST(view_element_name_match, empty_handles_and_search) {
  line_capture lines;
  xml_messagep named = view_element("database", "model");
  EXPECT_FALSE(view_element_name_match(xml_messagep())(named));
  EXPECT_FALSE(view_element_name_match(named)(xml_messagep()));
  // An empty handle on either side returns before the name check, so nothing is reported.
  EXPECT_TRUE(lines.lines().empty());

  // The first entry of the wanted name after the header, in a view's element list.
  std::vector<xml_messagep> entries = {view_element("header", "model"), view_element("database", "master"),
                                       view_element("database", "model"), view_element("database", "model")};
  auto found = std::find_if(entries.begin(), entries.end(), view_element_name_match(named));
  // Index 0 has the right name but is a header and index 1 has another name; of the two equal
  // entries the first is found.
  EXPECT_EQ(found - entries.begin(), 2);
}

}  // namespace
