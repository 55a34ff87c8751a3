#include "xml/xml_predicates.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

xml_messagep flag(const char* type, const char* extra = nullptr) {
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
  matchesAttrs loose(&required, false), exact(&required, true);
  EXPECT_TRUE(loose(only));
  EXPECT_TRUE(loose(more));
  EXPECT_FALSE(loose(other));
  EXPECT_FALSE(loose(none));
  EXPECT_TRUE(exact(only));
  EXPECT_FALSE(exact(more));
  EXPECT_FALSE(loose(xml_messagep()));
  EXPECT_FALSE(matchesAttrs(nullptr, false)(only));

  // Required values are compared with the candidate's plain value.
  assoc amp;
  amp.tassoc<ustring, ustring>::set("v", "a&b");
  xml_messagep escaped(new xml_message("f"));
  escaped->set("v", "a&b");
  EXPECT_STREQ(escaped->get("v").c_str(), "a&amp;b");
  EXPECT_TRUE(matchesAttrs(&amp, false)(escaped));

  assoc empty;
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
  std::stable_partition(children.begin(), children.end(), matchesAttrs(&required, false));
  EXPECT_STREQ(children[0]->get("type").c_str(), "password");
  EXPECT_STREQ(children[2]->get("type").c_str(), "string");
  children.erase(std::remove_if(children.begin(), children.end(), isElement("flag")), children.end());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_STREQ(children[0]->tag.c_str(), "path");
}

}  // namespace
