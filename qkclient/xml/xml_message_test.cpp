/*
 * Checks a tree of XML elements built by hand: how attribute names and values are accepted and
 * stored, how the size estimates follow the written text, how children are looked up, cloned and
 * flattened, and how passwords stay out of dumps. Trees grow from the element helper through
 * add_child, and some hold an empty child handle on purpose. Where a rule shows only in the log, a
 * line_capture is set up before the call that logs and is searched afterwards.
 */
#include "xml/xml_message.h"

#include <gtest/gtest.h>

#include <string>

#include "base/xflag.h"
#include "capture.h"
#include "file/filemem.h"

namespace {

xml_messagep element(const char* name) { return xml_messagep(new xml_message(name)); }

TEST(xml_message, attribute_values_are_stored_escaped) {
  xml_message m("a");
  m.set("a", "x<y&z");
  EXPECT_STREQ(m.get("a").c_str(), "x&lt;y&amp;z");
  EXPECT_STREQ(m.get_unescaped("a").c_str(), "x<y&z");
  // An apostrophe is escaped too, whereas canonical_form, which stores parsed values, leaves it as
  // it is; the same value can therefore be stored differently depending on whether it was set or
  // parsed.
  m.set("q", "\"'");
  EXPECT_STREQ(m.get("q").c_str(), "&quot;&apos;");
}

TEST(xml_message, refused_names_store_nothing_and_are_logged) {
  line_capture lines;
  xml_message m("a");
  for (const char* name : {"1a", "a=b", "", "a<b", "a>b", "a&b", "a\"b", "a'b", "a b"}) {
    SCOPED_TRACE(name);
    // Emptied on each round, so that a line logged for an earlier name cannot satisfy the check
    // for this one.
    lines.clear();
    m.set(name, "v");
    EXPECT_FALSE(m.exists(name));
    EXPECT_TRUE(lines.contains(std::string("xml_message::validname('") + name + "') invalid xml name"));
  }
  EXPECT_EQ(m.size(), 0);
  // The slash and other printable bytes pass.
  EXPECT_TRUE(xml_message::validname("a/b:c-d.e_f!"));
}

TEST(xml_message, empty_name_builds_a_valid_element_and_logs) {
  line_capture lines;
  // Built after the capture because the constructor itself logs the refusal. The flag stays true
  // here, while a parsed root takes its flag from validname's answer.
  xml_message m{ustring()};
  EXPECT_TRUE(m.valid);
  EXPECT_TRUE(lines.contains("xml_message::validname('') invalid xml name"));
}

TEST(xml_message, head_size_and_textsize) {
  xml_message ab("ab");
  EXPECT_EQ(ab.textsize(0), 8);
  EXPECT_LE(ab.write_to_string().bytelength(), 8);  // an estimate from above
  ab.set("k", "vv");
  // An attribute adds its name, its stored value and 4 bytes for the space, the equals sign and
  // two quotes: 8 + 1 + 2 + 4 = 15.
  EXPECT_EQ(ab.head_size, 8 + 1 + 2 + 4);
  // Replacing a value must take the old length out before adding the new one: 15 - 2 + 5 = 18.
  ab.set("k", "v<");  // stored "v&lt;": 5 bytes in place of 2
  EXPECT_EQ(ab.head_size, 8 + 1 + 5 + 4);
}

// textsize is the written length and one byte for the terminating 0, at every depth, with and
// without text, and beside empty child entries.
TEST(xml_message, textsize_is_the_written_length_and_its_terminator) {
  auto with_text = [](const char* name, const char* body) {
    xml_messagep m = element(name);
    m->set_text(body);
    return m;
  };
  xml_messagep leaf = element("leaf");
  // Stored as 7 bytes, since the ampersand becomes an entity; a size counted from the 3 raw bytes
  // would fall short.
  leaf->set("k", "v&w");
  xml_messagep nested = element("root");
  xml_messagep mid = element("mid");
  xml_messagep deep = element("deep");
  deep->add_child(with_text("t", "body"));
  deep->add_child(element("e"));
  mid->add_child(deep);
  mid->add_child(xml_messagep());
  mid->add_child(with_text("u", "x"));
  nested->add_child(mid);
  xml_messagep mixed = with_text("mixed", "tail");
  mixed->add_child(with_text("c", "y"));
  mixed->add_child(nested);
  // Its child list is not empty, yet it holds nothing to write, so size and writer must agree on
  // that case.
  xml_messagep only_empty = element("hollow");
  only_empty->add_child(xml_messagep());
  for (const xml_messagep& m : {element("ab"), leaf, with_text("p", "C:\\data"), nested, mixed, only_empty}) {
    SCOPED_TRACE(m->tag.c_str());
    EXPECT_EQ(m->textsize(0), m->write_to_string().bytelength() + 1);
  }
}

TEST(xml_message, children_are_found_without_regard_to_case) {
  xml_messagep root = element("root");
  root->add_child(element("flag"));
  root->add_child(xml_messagep());  // empty entries are skipped everywhere
  root->add_child(element("other"));
  root->add_child(element("FLAG"));
  EXPECT_EQ(root->find_child("FLAG").get(), root->children[0].get());
  EXPECT_EQ(root->get_children("flag").size(), 2u);
  // The second argument inverts the match: children with a different tag are returned, and the
  // empty entry is still left out.
  auto others = root->get_children("flag", true);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_STREQ(others[0]->tag.c_str(), "other");
  // Index 2, because the empty entry keeps its place at index 1.
  root->children[2]->add_child(element("leaf"));
  EXPECT_EQ(root->find_path("other/leaf").get(), root->children[2]->children[0].get());
  EXPECT_EQ(root->find_path("other\\LEAF").get(), root->children[2]->children[0].get());
  EXPECT_TRUE(root->find_path("other/none").isnull());
}

TEST(xml_message, clones_share_or_copy) {
  xml_messagep m = element("m");
  m->set("a", "1");
  m->set_text("body");
  m->add_child(element("c"));
  xml_messagep shallow = m->clone(false);
  EXPECT_STREQ(shallow->tag.c_str(), "m");
  EXPECT_STREQ(shallow->get("a").c_str(), "1");
  // The same pointer: a shallow clone shares the text buffer rather than copying it.
  EXPECT_EQ(shallow->text.get(), m->text.get());
  EXPECT_TRUE(shallow->children.empty());
  xml_messagep deep = m->clone(true);
  EXPECT_EQ(deep->write_to_string(), m->write_to_string());
  // Changes one byte of the deep clone's text; the original must still read "body" afterwards.
  deep->text.setdata(0, 1, "B");
  EXPECT_STREQ(m->get_text().c_str(), "body");

  xml_message target("t");
  target.set("a", "mine");
  target.set("b", "x");
  // An attribute the target already has wins over the source's, so "a" stays "mine" although the
  // source holds "1".
  xml_message::copy_attributes(target, *m);
  EXPECT_STREQ(target.get("a").c_str(), "mine");
}

TEST(xml_message, flatten_keeps_the_last_visited) {
  line_capture lines;
  xml_messagep root = element("r");
  xml_messagep first = element("x"), second = element("x");
  root->add_child(first);
  root->add_child(element("y"));
  // One level below its namesake and reached after it, so its entry replaces the first.
  root->children[1]->add_child(second);
  tassoc<ustring, xml_messagep> map;
  root->flatten_elements(map, true);
  EXPECT_EQ(map.get("x").get(), second.get());
  // Four elements but three distinct tags, r, x and y: the root is entered in the map as well.
  EXPECT_EQ(map.size(), 3);
  EXPECT_TRUE(lines.contains("xml_message::flatten_elements() Element x multiply defined"));
}

TEST(xml_message, dumps_mask_password_flags) {
  line_capture lines;
  xml_messagep root = element("workorder");
  xml_messagep flag = element("flag");
  flag->set("name", "catalog-user");
  // The type alone causes masking here, as the name is an ordinary one; the next flag is masked by
  // its name alone.
  flag->set("type", "password");
  flag->set("value", "s3cret");
  root->add_child(flag);
  xml_messagep hidden = element("flag");
  hidden->set("name", "password");
  hidden->set("value", "hunter2");
  root->add_child(hidden);
  ustring text = root->masked_text();
  EXPECT_EQ(text.find("s3cret"), -1);
  EXPECT_EQ(text.find("hunter2"), -1);
  EXPECT_NE(text.find("catalog-user"), -1);
  flag->dump("flags");
  EXPECT_FALSE(lines.contains("s3cret"));
  EXPECT_TRUE(lines.contains("  value =>****"));
}

// The password flag answers to its aliases too: a flag element naming it by one is masked.
TEST(xml_message, dumps_mask_flags_named_by_a_password_alias) {
  line_capture lines;
  // Letter case, leading dashes and a bracketed prefix do not hide an alias.
  for (const char* name : {"pswd", "ap", "AP", "--pswd", "[qksql]ap"}) {
    SCOPED_TRACE(name);
    lines.clear();
    xml_messagep root = element("workorder");
    xml_messagep flag = element("flag");
    flag->set("name", name);
    flag->set("value", "hunter2");
    root->add_child(flag);
    EXPECT_EQ(root->masked_text().find("hunter2"), -1);
    flag->dump("flags");
    EXPECT_FALSE(lines.contains("hunter2"));
  }
  xml_messagep plain = element("flag");
  // Begins with the alias "ap" but is not one: names are compared whole, so this value stays
  // readable.
  plain->set("name", "apply");
  plain->set("value", "visible");
  EXPECT_NE(plain->masked_text().find("visible"), -1);
}

TEST(xml_message, trimmed_length) {
  EXPECT_EQ(xml_message::trimmed_length("ab \t\n", 5), 2);
  EXPECT_EQ(xml_message::trimmed_length(nullptr, 3), 0);
  EXPECT_EQ(xml_message::trimmed_length("   ", 3), 0);
  // A negative length counts as empty, as a null pointer does whatever length comes with it.
  EXPECT_EQ(xml_message::trimmed_length("a", -1), 0);
}

}  // namespace
