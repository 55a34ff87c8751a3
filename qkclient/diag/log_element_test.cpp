#include "diag/log_element.h"

#include <gtest/gtest.h>

#include "base/xflag.h"

namespace {

TEST(log_element, escaping_table) {
  struct row {
    const char* in;
    const char* out;
  };
  const row rows[] = {
      {"plain text 123", "plain text 123"},
      {"<a & \"b\" 'c'>", "&lt;a &amp; &quot;b&quot; &apos;c&apos;&gt;"},
      {"tab\there\nnl\r", "tab&#x09;here&#x0a;nl&#x0d;"},
      {"del\x7f", "del&#x7f;"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", "&#x1f600;"},
      {"\xef\xb7\x90", "&#xfdd0;"},
      {"c:\\a/b", "c:\\a/b"},
      {"bad \xe9 byte & <", "bad \xe9 byte &amp; &lt;"},
      {"", ""},
  };
  for (const row& r : rows) EXPECT_EQ(xml_escape_value(r.in), r.out) << r.in;
  EXPECT_EQ(xml_escape_value("c:\\a/b", true), "c:&#x5c;a&#x2f;b");
  xflag[10] |= 0x400;
  EXPECT_EQ(xml_escape_value("caf\xc3\xa9 ~"), "caf&#xe9; ~");
  xflag[10] &= ~0x400u;
}

TEST(log_element, element_forms) {
  log_element empty("a");
  EXPECT_EQ(empty.write_to_string(), "<a />\n");

  log_element e("errorsummary");
  e.set("warnings", "1");
  e.set("errors", "2");
  e.set("warnings", "3");  // keeps its place
  EXPECT_EQ(*e.get("warnings"), "3");
  EXPECT_FALSE(e.has("fatals"));
  log_element& child = e.add_child("error");
  child.set("code", "7");
  child.add_child("deeper").set("x", "");
  EXPECT_EQ(e.write_to_string(),
            "<errorsummary warnings=\"3\" errors=\"2\">\n"
            "  <error code=\"7\">\n"
            "    <deeper x=\"\" />\n"
            "  </error>\n"
            "</errorsummary>\n");
  EXPECT_EQ(e.write_to_string("", false),
            "<errorsummary warnings=\"3\" errors=\"2\"><error code=\"7\"><deeper x=\"\" />"
            "</error></errorsummary>");
}

}  // namespace
