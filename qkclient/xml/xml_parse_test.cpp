#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/xflag.h"
#include "capture.h"
#include "file/filemem.h"
#include "xml/xml_message.h"

namespace {

xml_messagep parsed(const char* text) { return xml_messagep(new xml_message(text, true, false)); }

TEST(xml_parse, elements_attributes_and_text) {
  struct row {
    const char* input;
    const char* tag;
    const char* text;
    size_t children;
  } rows[] = {
      {"<a x='1' y='2'>hi</a>", "a", "hi", 0},
      {"<a> <b/> </a>", "a", "", 1},
      {"<a>one<b/>two</a>", "a", "one", 1},
      {"<a><![CDATA[x]]></a>", "a", "", 0},
      {"<!-- note --><a/>", "a", "", 0},
      {"<?xml version='1.0'?>\n<a/>", "a", "", 0},
      {"\xEF\xBB\xBF<a/>", "a", "", 0},
      {"<a></b>", "a", "", 0},
      {"<a/><b/>", "a", "", 0},
      {"<a> two  words </a>", "a", " two  words ", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.input);
    xml_messagep m = parsed(r.input);
    EXPECT_TRUE(m->valid);
    EXPECT_STREQ(m->tag.c_str(), r.tag);
    EXPECT_STREQ(m->get_text().c_str(), r.text);
    EXPECT_EQ(m->children.size(), r.children);
  }
  xml_messagep m = parsed("<a x='1' y='2'>hi</a>");
  EXPECT_STREQ(m->get("x").c_str(), "1");
  EXPECT_STREQ(m->get("y").c_str(), "2");
  EXPECT_EQ(m->head_size, 1 + 6 + (1 + 1 + 4) * 2);
}

TEST(xml_parse, values_keep_their_entities) {
  xml_messagep m = parsed("<a v='x&amp;y'/>");
  EXPECT_STREQ(m->get("v").c_str(), "x&amp;y");
  EXPECT_STREQ(m->get_unescaped("v").c_str(), "x&y");
}

// A single-quoted value with raw quotes and markup is stored escaped, so copying it into another
// message and writing that can never make two attributes of one.
TEST(xml_parse, raw_quotes_in_values_are_stored_escaped) {
  xml_messagep m = parsed("<flag name='\"x\" pidnum=\"3001' v='a<b & c&lt;'/>");
  EXPECT_STREQ(m->get("name").c_str(), "&quot;x&quot; pidnum=&quot;3001");
  EXPECT_STREQ(m->get("v").c_str(), "a&lt;b &amp; c&lt;");
  xml_messagep copy = m->clone(true);
  xml_messagep again = parsed(copy->write_to_string().c_str());
  EXPECT_EQ(again->size(), 2);
  EXPECT_FALSE(again->exists("pidnum"));
  EXPECT_STREQ(again->get_unescaped("name").c_str(), "\"x\" pidnum=\"3001");
}

TEST(xml_parse, errors_leave_the_message_invalid) {
  line_capture lines;
  struct row {
    const char* input;
    const char* message;
  } rows[] = {
      {"<a>", "unexpected end of data"},
      {"x<a/>", "expected <"},
      {"<a x=1/>", "expected ' or \""},
      {"<a x/>", "expected ="},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.input);
    lines.clear();
    xml_message m;
    m.valid = true;
    EXPECT_FALSE(m.parse_text(r.input));
    EXPECT_FALSE(m.valid);
    EXPECT_TRUE(lines.contains(std::string("xml_message::parse parse error: ") + r.message + " at "));
  }
  xml_message empty;
  EXPECT_TRUE(empty.parse_text(""));
  EXPECT_TRUE(empty.tag.isempty());
}

TEST(xml_parse, names_with_markup_bytes_are_refused) {
  line_capture lines;
  xml_messagep m = parsed("<a b&c='1' d='2'/>");
  EXPECT_FALSE(m->exists("b&c"));
  EXPECT_STREQ(m->get("d").c_str(), "2");
  EXPECT_TRUE(lines.contains("invalid xml name"));
  EXPECT_FALSE(parsed("<a&b/>")->valid);
}

std::string nested(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "<e>";
  for (int i = 0; i < levels; ++i) s += "</e>";
  return s;
}

TEST(xml_parse, nesting_is_limited) {
  EXPECT_TRUE(parsed(nested(256).c_str())->valid);
  EXPECT_FALSE(parsed(nested(257).c_str())->valid);
  // Deep enough to overflow the stack of a parser that recursed without a limit.
  EXPECT_FALSE(parsed(nested(200000).c_str())->valid);
  // Self-closed, commented and quoted markup does not count as nesting.
  std::string flat = "<r>";
  for (int i = 0; i < 1000; ++i) flat += "<e a='<x>'/><!-- <y> -->";
  flat += "</r>";
  xml_messagep m = parsed(flat.c_str());
  EXPECT_TRUE(m->valid);
  EXPECT_EQ(m->children.size(), 1000u);
}

// Heads the depth count must lex as the parser does: a quote inside an element or attribute name
// opens no value, an unknown "<!" declaration ends at its first '>', and a DOCTYPE counts brackets
// only inside its subset. A count misled by them let the parser recurse without a limit.
TEST(xml_parse, nesting_is_counted_past_odd_heads) {
  line_capture lines;
  struct row {
    const char* head;
    int opens;
    const char* tail;
  } rows[] = {
      {"<a\">", 1, "</a\">"}, {"<a=\">", 1, "</a=\">"},   {"<a x\"y='1'>", 1, "</a>"},
      {"<!x[>", 0, ""},       {"<!DOCTYPE r ]]>", 0, ""}, {"<!DOCTYPE r [<!x [>]>]>", 0, ""},
  };
  const char refused[] = "nesting deeper than 256 levels";
  for (const row& r : rows) {
    SCOPED_TRACE(r.head);
    for (int levels : {256, 257, 200000}) {
      SCOPED_TRACE(levels);
      lines.clear();
      xml_messagep m = parsed((r.head + nested(levels - r.opens) + r.tail).c_str());
      EXPECT_EQ(lines.contains(refused), levels > 256);
      if (levels > 256) {
        EXPECT_FALSE(m->valid);
      }
    }
  }
}

// The depth scan is skipped only for text with at most 256 '>' that can end an opening tag. Deep
// text whose opening tags end after a quote, a space or a line end, between self-closed siblings
// and without closing tags, is refused before the parser recurses into it.
TEST(xml_parse, nesting_is_limited_whatever_ends_the_opening_tags) {
  line_capture lines;
  for (const char* open : {"<e a='/'>", "<e a=\"x/\" >", "<e\n>"}) {
    SCOPED_TRACE(open);
    std::string fits;
    for (int i = 0; i < 256; ++i) fits += open + std::string("<s/>");
    for (int i = 0; i < 256; ++i) fits += "</e>";
    EXPECT_TRUE(parsed(fits.c_str())->valid);
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += open + std::string("<s/>");
    lines.clear();
    EXPECT_FALSE(parsed(deep.c_str())->valid);
    EXPECT_TRUE(lines.contains("nesting deeper than 256 levels"));
  }
}

// The attributes of an element below the root are read the same as the root's and as those of a
// parse without shared names: which of a repeated name (letter case ignored) counts, where it
// stands, refused names, names sharing a bucket, rewritten values, and more attributes than a
// small table holds.
TEST(xml_parse, attributes_of_every_element_read_alike) {
  std::string same_bucket;
  {
    xml_message probe("p");
    for (int i = 1; same_bucket.empty() && i < 200; ++i)
      if (probe.bucket_of(("k" + std::to_string(i)).c_str()) == probe.bucket_of("k0"))
        same_bucket = "k" + std::to_string(i);
  }
  ASSERT_FALSE(same_bucket.empty());
  std::string many = "<e";
  for (int i = 0; i < 17; ++i) many += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
  many += "/>";
  const std::vector<std::string> elements = {
      "<e name='a' value='1' type='t' pidnum='3'/>",
      "<e a='1' b='2' a='3'/>",
      "<e Name='1' x='2' name='3' NAME='4'/>",
      "<e 1x='1' ok='2' bad&name='3'/>",
      "<e k0='first' " + same_bucket + "='second' k0='third'/>",
      "<e q='say \"hi\"' l=\"a<b\" amp='x & y &amp; z &#65;'/>",
      "<e empty='' other=\"\"/>",
      many,
      many.substr(0, many.find(" a16")) + "/>",
  };
  line_capture lines;
  for (const std::string& element : elements) {
    SCOPED_TRACE(element);
    xml_messagep root = parsed(element.c_str());
    xml_messagep child = parsed(("<r>" + element + "</r>").c_str());
    const uint32_t saved = xflag[29];
    xflag[29] |= 0x20000;
    xml_messagep apart = parsed(("<r>" + element + "</r>").c_str());
    xflag[29] = saved;
    ASSERT_EQ(child->children.size(), 1u);
    const xml_message& below = *child->children[0];
    for (const xml_message* other : {root.get(), apart->children[0].get()}) {
      EXPECT_EQ(below.keys(), other->keys());
      for (const ustring& key : other->keys()) EXPECT_STREQ(below.get(key).c_str(), other->get(key).c_str());
      EXPECT_EQ(below.head_size, other->head_size);
    }
    EXPECT_EQ(child->write_to_string(), apart->write_to_string());
    EXPECT_EQ(child->textsize(0), static_cast<int64_t>(child->write_to_string().bytelength()) + 1);
  }
  EXPECT_TRUE(lines.contains("invalid xml name"));
}

// Values and names taken from a parsed element stay whole after the tree is gone, however they
// were taken: read by name, walked, or kept by an element that was changed afterwards.
TEST(xml_parse, values_outlive_their_tree) {
  xml_messagep tree = parsed("<r><e name='n' value='kept &amp; whole'/><e name='m' value='two'/><e value='x'/></r>");
  ustring read = tree->children[0]->get("value");
  ustring looked;
  EXPECT_TRUE(tree->children[1]->lookup("value", looked));
  std::vector<ustring> names = tree->children[0]->keys();
  ustring written = tree->write_to_string();
  xml_messagep changed = tree->children[1];
  EXPECT_STREQ(changed->get("name").c_str(), "m");
  changed->set("late", "y");  // moves its attributes into the ordinary table
  xml_messagep untouched = tree->children[2];
  tree = xml_messagep();
  EXPECT_STREQ(read.c_str(), "kept &amp; whole");
  EXPECT_STREQ(looked.c_str(), "two");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0] == ustring("name") || names[1] == ustring("name"));
  EXPECT_STREQ(changed->get("value").c_str(), "two");
  EXPECT_STREQ(changed->get("late").c_str(), "y");
  changed = xml_messagep();
  EXPECT_STREQ(looked.c_str(), "two");
  EXPECT_STREQ(untouched->get("value").c_str(), "x");
  untouched = xml_messagep();
  EXPECT_STREQ(read.c_str(), "kept &amp; whole");
  EXPECT_NE(written.find("value=\"kept &amp; whole\""), -1);
}

// A parsed root keeps its attributes in the parse's memory as its children do: what was taken
// from it outlives it, it reads the same after a change, and a root parsed again (its table has
// memory of its own by then) still reads what the new text holds.
TEST(xml_parse, a_root_keeps_its_attributes_in_the_parse_memory) {
  for (int count : {1, 16, 17}) {
    SCOPED_TRACE(count);
    std::string text = "<r";
    for (int i = 0; i < count; ++i) text += " a" + std::to_string(i) + "='v" + std::to_string(i) + " &amp; w'";
    text += "/>";
    xml_messagep root = parsed(text.c_str());
    ASSERT_TRUE(root->valid);
    EXPECT_EQ(root->size(), count);
    ustring read = root->get("a0");
    std::vector<ustring> names = root->keys();
    EXPECT_EQ(root->write_to_string(), parsed(("<x>" + text + "</x>").c_str())->children[0]->write_to_string());
    root->set("late", "y");
    EXPECT_TRUE(root->remove("a0"));
    EXPECT_FALSE(root->exists("a0"));
    EXPECT_STREQ(root->get("late").c_str(), "y");
    if (count > 1)
      EXPECT_STREQ(root->get(("a" + std::to_string(count - 1)).c_str()).c_str(),
                   ("v" + std::to_string(count - 1) + " &amp; w").c_str());
    EXPECT_TRUE(root->parse_text("<d v='1'/>"));
    EXPECT_STREQ(root->get("v").c_str(), "1");
    root = xml_messagep();
    EXPECT_STREQ(read.c_str(), "v0 &amp; w");
    ASSERT_EQ(names.size(), static_cast<size_t>(count));
  }
}

TEST(xml_parse, names_are_shared_within_one_parse) {
  xml_messagep m = parsed("<r><flag name='a'/><flag name='b'/></r>");
  ASSERT_EQ(m->children.size(), 2u);
  EXPECT_EQ(m->children[0]->tag.body(), m->children[1]->tag.body());
  EXPECT_EQ(m->children[0]->keys()[0].body(), m->children[1]->keys()[0].body());
  uint32_t saved = xflag[29];
  xflag[29] |= 0x20000;
  // Once the parse is over the tree holds one reference on each name while any part of it lives,
  // each tag one more; attribute names point at the tree's.
  EXPECT_EQ(m->children[0]->tag.body()->refcount(), 3);  // the tree and the two tags
  ustring kept = m->children[1]->keys()[0];
  EXPECT_EQ(kept.body()->refcount(), 2);  // the tree and kept
  m = xml_messagep();
  EXPECT_EQ(kept.body()->refcount(), 1);
  xml_messagep apart = parsed("<r><flag/><flag/></r>");
  xflag[29] = saved;
  EXPECT_NE(apart->children[0]->tag.body(), apart->children[1]->tag.body());
}

// Names met again are recognised by their bytes: two names of one length that differ in a single
// byte, wherever it lies, stay two names, for element and attribute names alike.
TEST(xml_parse, names_differing_in_one_byte_stay_apart) {
  for (size_t n = 1; n <= 24; ++n) {
    for (size_t at = 0; at < n; ++at) {
      std::string one(n, 'a');
      std::string other = one;
      other[at] = 'b';
      std::string text = "<r>";
      for (int round = 0; round < 2; ++round)
        for (const std::string* name : {&one, &other, &one}) text += "<" + *name + " " + *name + "='" + *name + "'/>";
      text += "</r>";
      SCOPED_TRACE(text);
      xml_messagep m = parsed(text.c_str());
      ASSERT_EQ(m->children.size(), 6u);
      for (size_t i = 0; i < 6; ++i) {
        const std::string& name = i % 3 == 1 ? other : one;
        const xml_message& c = *m->children[i];
        EXPECT_EQ(c.tag.to_std(), name);
        ASSERT_EQ(c.keys().size(), 1u);
        EXPECT_EQ(c.keys()[0].to_std(), name);
      }
    }
  }
}

// The parse keeps its first names in place and moves to larger tables as a document names more:
// names past every such step are still found again (shared) and read back whole.
TEST(xml_parse, many_names_are_found_again_past_every_table_step) {
  for (int names : {15, 16, 17, 31, 32, 33, 300}) {
    std::string text = "<r>";
    for (int round = 0; round < 2; ++round)
      for (int i = 0; i < names; ++i) {
        const std::string n = std::to_string(i);
        text += "<e" + n + " a" + n + "='" + n + "'/>";
      }
    text += "</r>";
    SCOPED_TRACE(names);
    xml_messagep m = parsed(text.c_str());
    ASSERT_TRUE(m->valid);
    ASSERT_EQ(m->children.size(), static_cast<size_t>(2 * names));
    for (int i = 0; i < names; ++i) {
      const xml_message& first = *m->children[static_cast<size_t>(i)];
      const xml_message& again = *m->children[static_cast<size_t>(names + i)];
      const std::string n = std::to_string(i);
      EXPECT_EQ(first.tag.to_std(), "e" + n);
      EXPECT_EQ(again.tag.body(), first.tag.body());
      ASSERT_EQ(again.keys().size(), 1u);
      EXPECT_EQ(again.keys()[0].body(), first.keys()[0].body());
      EXPECT_EQ(again.get(ustring(("a" + n).c_str())).to_std(), n);
    }
  }
}

// A parsed tree's elements and values share the parse's memory: what a holder keeps of it
// stays whole after the rest of the tree is gone, and the tree's elements take later changes.
TEST(xml_parse, parts_of_a_tree_outlive_the_tree) {
  xml_messagep child;
  ustring value;
  {
    xml_messagep root = parsed("<a><b x='one' y=\"t&quot;o\"><c z='deep'/></b><b x='2'/></a>");
    child = root->find_child("b");
    value = child->get("x");
  }
  EXPECT_STREQ(value.c_str(), "one");
  EXPECT_STREQ(child->get("y").c_str(), "t&quot;o");
  xml_messagep grandchild = child->find_child("c");
  child = xml_messagep();
  EXPECT_STREQ(grandchild->get("z").c_str(), "deep");
  grandchild->set("z", "changed");
  grandchild->set("w", "new");
  EXPECT_TRUE(grandchild->remove("z"));
  EXPECT_STREQ(grandchild->write_to_string().c_str(), "<c w=\"new\" />\n");
  // An element of a tree parsed again keeps its place in the old tree's memory.
  EXPECT_TRUE(grandchild->parse_text("<d v='1'><e/></d>"));
  EXPECT_STREQ(grandchild->get("v").c_str(), "1");
  EXPECT_EQ(grandchild->children.size(), 1u);
}

// Trees parsed on one thread are handed to others, which keep parts of them (an element, a name,
// a value) while the parsing thread lets the trees go: the shared names and the parse's memory are
// counted right whichever thread lets go last.
TEST(xml_parse_threads, parts_handed_to_other_threads) {
  std::string text = "<r a='1'>";
  for (int i = 0; i < 50; ++i) text += "<flag name='n" + std::to_string(i) + "' value='v&amp;' type='t'/>";
  text += "</r>";
  for (int round = 0; round < 20; ++round) {
    std::vector<xml_messagep> trees;
    for (int t = 0; t < 4; ++t) trees.push_back(parsed(text.c_str()));
    std::atomic<bool> parser_let_go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([tree = trees[t], &parser_let_go]() mutable {
        std::vector<ustring> values;
        std::vector<ustring> names;
        std::vector<xml_messagep> elements;
        for (const xml_messagep& c : tree->children) {
          ustring tag = c->tag;
          EXPECT_STREQ(tag.c_str(), "flag");
          values.push_back(c->get("value"));
          for (const ustring& name : c->keys()) names.push_back(name);
          if (elements.size() < 5) elements.push_back(c);
        }
        // The parts outlive the tree, whichever thread lets it go last.
        tree = xml_messagep();
        while (!parser_let_go.load()) std::this_thread::yield();
        for (const ustring& value : values) EXPECT_STREQ(value.c_str(), "v&amp;");
        EXPECT_EQ(names.size(), 150u);
        for (const ustring& name : names) EXPECT_EQ(name.bytelength(), name == ustring("value") ? 5 : 4);
        for (const xml_messagep& e : elements) EXPECT_STREQ(e->get("type").c_str(), "t");
      });
    trees.clear();
    parser_let_go = true;
    for (std::thread& t : threads) t.join();
  }
}

TEST(xml_parse, session_ticket_beside_the_message) {
  line_capture lines;
  EXPECT_STREQ(parsed("<m/><session-ticket id='1'/>")->ticket.c_str(), "<session-ticket id='1'/>");
  EXPECT_STREQ(parsed("<m/><session-ticket id='1'>abc</session-ticket>")->ticket.c_str(), "<session-ticket id='1'>abc");
  EXPECT_TRUE(parsed("<m/><session-ticket><x/></session-ticket>")->ticket.isempty());
  EXPECT_TRUE(lines.contains("xml_message::parse found x child element in session-ticket, ignoring."));
  EXPECT_TRUE(parsed("<m><session-ticket id='1'/></m>")->ticket.isempty());
  EXPECT_STREQ(parsed("<m/><secure_st_connection a='1'/>\n")->ticket.c_str(), "<secure_st_connection a='1'/>\n");
  xml_message off("<m/><session-ticket id='1'/>", false, false);
  EXPECT_TRUE(off.ticket.isempty());
}

TEST(xml_parse, refused_secure_ticket_is_logged_by_digest_only) {
  line_capture lines;
  auto saved = xml_secure_ticket_check;
  xml_secure_ticket_check = [](const ustring&) { return false; };
  xml_messagep m = parsed("<m/><secure_st_connection key='TOPSECRET'/>");
  xml_secure_ticket_check = saved;
  EXPECT_TRUE(m->valid);
  EXPECT_TRUE(m->ticket.isempty());
  EXPECT_FALSE(lines.contains("TOPSECRET"));
  EXPECT_TRUE(lines.contains("xml_message::parse secure session ticket has an invalid format ticket="));
  EXPECT_STREQ(ticket_log_form("").c_str(), "sha1:da39a3ee5e len=0");
}

TEST(xml_parse, partial_file_parse_keeps_the_file) {
  const char text[] = "<a><b/></a>";
  fileref with_nul;
  with_nul.from_bytes(text, sizeof text);
  xml_message partial(with_nul, false);
  EXPECT_STREQ(partial.tag.c_str(), "a");
  EXPECT_TRUE(partial.children.empty());
  EXPECT_EQ(partial.get_fileref().get(), with_nul.get());

  fileref without;
  without.from_bytes(text, sizeof text - 1);
  xml_message full(without, false);
  EXPECT_EQ(full.children.size(), 1u);
  EXPECT_TRUE(full.get_fileref().isnull());
  EXPECT_TRUE(xml_message(fileref(), true).tag.isempty());
}

TEST(xml_parse, extract_ticket) {
  EXPECT_STREQ(xml_message::extract_ticket("<m/>\n<secure_st_connection a='1'>x</secure_st_connection> tail").c_str(),
               "<secure_st_connection a='1'>x</secure_st_connection>");
  EXPECT_TRUE(xml_message::extract_ticket("<m/>\n<secure_st_connection a='1'>\n</secure_st_connection>").isempty());
  EXPECT_STREQ(xml_message::extract_ticket("<m/><Session-Ticket id=\"2\"/>").c_str(), "<Session-Ticket id=\"2\"/>");
  EXPECT_TRUE(xml_message::extract_ticket("").isempty());
  EXPECT_TRUE(xml_message::extract_ticket("<session-ticket").isempty());  // not longer than the name
}

TEST(xml_parse, read_xmlfile) {
  line_capture lines;
  EXPECT_TRUE(xml_message::read_xmlfile("/nonexistent/x.xml", "").isnull());
  EXPECT_TRUE(lines.lines().empty());
  EXPECT_TRUE(xml_message::read_xmlfile("/nonexistent/x.xml", "view").isnull());
  EXPECT_TRUE(lines.contains("Unable to open view file '/nonexistent/x.xml'"));

  char path[] = "/tmp/xmlreadXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char doc[] = "<w><flag name='p' type='password' value='pw1'/></w>";
  ASSERT_EQ(write(fd, doc, sizeof doc - 1), static_cast<ssize_t>(sizeof doc - 1));
  close(fd);
  uint32_t saved = xflag[1];
  xflag[1] |= 0x8000;
  xml_messagep m = xml_message::read_xmlfile(path, "work order");
  xflag[1] = saved;
  unlink(path);
  ASSERT_FALSE(m.isnull());
  EXPECT_TRUE(m->valid);
  EXPECT_EQ(m->children.size(), 1u);
  EXPECT_FALSE(lines.contains("pw1"));
}

TEST(xml_parse, begins_with_element) {
  EXPECT_TRUE(begins_with_element("<View a='1'/>", "view"));
  EXPECT_TRUE(begins_with_element("<view", "view"));
  EXPECT_FALSE(begins_with_element("<vie", "view"));
  EXPECT_FALSE(begins_with_element("view.xml", "view"));
  EXPECT_FALSE(begins_with_element("", "view"));
}

}  // namespace
