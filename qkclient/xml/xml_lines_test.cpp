/*
 * Runs small texts through the line parser and checks the tokens, the resulting elements and the
 * failure results. Most cases build a message with lines_parsed, while the tokenizer cases call
 * the two split functions directly. Cases that choose a tokenizer change bit 0x40 of the global
 * xflag[27] and put the saved value back, since a leftover bit would change which tokenizer later
 * cases run.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/xflag.h"
#include "capture.h"
#include "xml/xml_message.h"

namespace {

xml_messagep lines_parsed(const char* text) { return xml_messagep(new xml_message(text, false, true)); }

std::vector<std::string> list(const stringlist& l) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < l.size(); ++i) out.push_back(l[static_cast<uint64_t>(i)].to_std());
  return out;
}

TEST(xml_lines, tokenizers) {
  using v = std::vector<std::string>;
  EXPECT_EQ(list(split_xml_lines("<a>\n  <b z=\"2\" />\n  text\n</a>")), (v{"<a>", "<b z=\"2\" />", "text", "</a>"}));
  EXPECT_EQ(list(split_xml_lines("<a>hello\n</a>")), (v{"<a>", "hello", "</a>"}));
  // The careful tokenizer strips only the ends of the whole remainder, so the line feed before
  // "</a>" stays in the run; the fast one trims each run.
  EXPECT_EQ(list(split_xml_lines_careful("<a>hello\n</a>")), (v{"<a>", "hello\n", "</a>"}));
  // Headers are dropped; a comment ends at its first '>'.
  EXPECT_EQ(list(split_xml_lines("<?xml version=\"1.0\"?><!DOCTYPE a><!-- c --><a />")), (v{"<a />"}));
  EXPECT_EQ(list(split_xml_lines("<!-- a>b --><a />")), (v{"b --><a />"}));
  EXPECT_EQ(list(split_xml_lines_careful("<?xml v?>\r\n<a />  ")), (v{"<a />"}));
  // Markup without its '>' at the end: dropped by the fast tokenizer, kept by the careful one.
  EXPECT_EQ(list(split_xml_lines("<a>x</a><b")), (v{"<a>", "x", "</a>"}));
  EXPECT_EQ(list(split_xml_lines_careful("<a>x</a><b")), (v{"<a>", "x", "</a>", "<b"}));
  // Markup after text up to the next closing tag belongs to the text.
  EXPECT_EQ(list(split_xml_lines("<a>t<b/>u</a>")), (v{"<a>", "t<b/>u", "</a>"}));
  EXPECT_EQ(list(split_xml_lines_careful("<a>t<b/>u</a>")), (v{"<a>", "t<b/>u", "</a>"}));
}

TEST(xml_lines, elements) {
  // Some rows pin down less obvious results. In "<a flag>" the last part "flag>" has no '=' to
  // make it split, and the attribute loop stops before the last part, so flag is not stored.
  // "</tagx>" closes "<tag>" because only the length of "/tag" is compared. In "<a></b>" the stray
  // "</b>" is added as a failed child that consumes no line, which ends the parse.
  struct row {
    const char* input;
    bool valid;
    const char* tag;
    const char* attrs;  // name=value;... in key order
    size_t children;
    const char* text;
  } rows[] = {
      {"<a x=\"1\" y=\"two words\" />", true, "a", "x=1;y=two words;", 0, ""},
      {"<a x=\"1\"/>", true, "a", "x=1;", 0, ""},
      {"<a flag >\n</a>", true, "a", "flag=1;", 0, ""},
      {"<a flag>\n</a>", true, "a", "", 0, ""},
      {"<a x=\"\" />", true, "a", "x=;", 0, ""},
      {"<a>\n  <b z=\"2\" />\n  text\n</a>", true, "a", "", 1, "text"},
      {"<A>\n</a>", true, "A", "", 0, ""},
      {"<tag>\n</tagx>", true, "tag", "", 0, ""},
      {"<a></b>", false, "a", "", 1, ""},
      {"<a>\n<b x=\"1\" />\n</a>\n<c />", true, "a", "", 1, ""},
      {"<a>", false, "a", "", 0, ""},
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE a>\n<!-- c -->\n<a />", true, "a", "", 0, ""},
      {"<!-- > -->\n<a />", false, "", "", 0, ""},
      {"<a&b />", false, "a&b", "", 0, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.input);
    xml_messagep m = lines_parsed(r.input);
    EXPECT_EQ(m->valid, r.valid);
    EXPECT_STREQ(m->tag.c_str(), r.tag);
    std::string attrs;
    for (const ustring& k : m->keys()) attrs += k.to_std() + "=" + m->get_unescaped(k).to_std() + ";";
    if (m->size() == 2 && std::string(r.attrs) != attrs) {
      // Order follows the table; compare as a set of two.
      attrs = m->keys()[1].to_std() + "=" + m->get_unescaped(m->keys()[1]).to_std() + ";" + m->keys()[0].to_std() +
              "=" + m->get_unescaped(m->keys()[0]).to_std() + ";";
    }
    EXPECT_EQ(attrs, r.attrs);
    EXPECT_EQ(m->children.size(), r.children);
    EXPECT_STREQ(m->get_text().c_str(), r.text);
  }
}

TEST(xml_lines, a_bad_attribute_fails_only_its_element) {
  line_capture lines;
  // "x=1=2" cuts into three pieces, which fails b but lets the loop go on to y. The parent stores
  // the child's result in the child and does not take it over.
  xml_messagep m = lines_parsed("<a>\n<b x=1=2 y=\"3\" />\n</a>");
  EXPECT_TRUE(m->valid);
  ASSERT_EQ(m->children.size(), 1u);
  EXPECT_FALSE(m->children[0]->valid);
  EXPECT_STREQ(m->children[0]->get("y").c_str(), "3");
  EXPECT_TRUE(lines.contains("bad argument in expand [1]=x=1=2 (size=3)"));
}

TEST(xml_lines, short_and_empty_texts) {
  xml_message m("keep");
  m.use_line_parser = true;
  EXPECT_TRUE(m.parse_text(""));
  EXPECT_STREQ(m.tag.c_str(), "keep");
  // Two bytes or fewer go to expand, and the parse reports false whatever expand stored.
  EXPECT_FALSE(m.parse_text("a="));
}

TEST(xml_lines, careful_tokenizer_on_request) {
  uint32_t saved = xflag[27];
  xflag[27] |= 0x40;
  xml_messagep m = lines_parsed("<a>hello\n</a>");
  xflag[27] = saved;
  EXPECT_TRUE(m->valid);
  // The kept line feed shows that the careful tokenizer ran.
  EXPECT_STREQ(m->get_text().c_str(), "hello\n");
}

TEST(xml_lines, values_are_stored_in_canonical_form) {
  xml_messagep m = lines_parsed("<f v=\"a<b&c&amp;\" />");
  // get returns the stored form: the raw '<' and the bare '&' are escaped, while the existing
  // "&amp;" is not escaped again.
  EXPECT_STREQ(m->get("v").c_str(), "a&lt;b&amp;c&amp;");
}

TEST(xml_lines, nesting_is_limited) {
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "<e>\n";
    for (int i = 0; i < levels; ++i) s += "</e>\n";
    return s;
  };
  // The root is level 1, so 256 elements just reach MAX_DEPTH. The 257th throws too_deep, which
  // must unwind the whole parse because a failed child alone leaves its parent valid.
  EXPECT_TRUE(lines_parsed(nested(256).c_str())->valid);
  EXPECT_FALSE(lines_parsed(nested(257).c_str())->valid);
  EXPECT_FALSE(lines_parsed(nested(100000).c_str())->valid);
}

// Text that ends inside markup was cut short: refused, as the tree parser refuses it, by either
// tokenizer and however much follows the open value.
TEST(xml_lines, text_ending_inside_markup_is_refused) {
  // The second text has 6 + 1048576 bytes, just above careful_tokenizer_limit, so it goes to the
  // fast tokenizer even with the bit set.
  const std::string texts[] = {"<a b=\"", "<a b=\"" + std::string(1 << 20, '<'), "<a>\n<b x=\"1", "<a />\n<b"};
  uint32_t saved = xflag[27];
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 16));
    for (bool careful : {false, true}) {
      SCOPED_TRACE(careful);
      xflag[27] = careful ? (saved | 0x40) : (saved & ~0x40u);
      EXPECT_FALSE(lines_parsed(text.c_str())->valid);
    }
    EXPECT_FALSE(xml_message(text, false, false).valid);
  }
  xflag[27] = saved;
  // Starts as true to show that the tokenizer resets it.
  bool unclosed = true;
  split_xml_lines("<a>x</a>", &unclosed);
  EXPECT_FALSE(unclosed);
  split_xml_lines("<a>x</a><b", &unclosed);
  EXPECT_TRUE(unclosed);
  split_xml_lines_careful("<a>x</a><b", &unclosed);
  EXPECT_TRUE(unclosed);
}

TEST(xml_lines, ticket_is_taken_from_the_raw_text) {
  // The ticket is extracted before the text is cut into lines; the parse itself stops after "<m
  // />" and stays valid with a line left over.
  xml_message m("<m />\n<session-ticket id=\"1\" />", true, true);
  EXPECT_TRUE(m.valid);
  EXPECT_STREQ(m.ticket.c_str(), "<session-ticket id=\"1\" />");
}

}  // namespace
