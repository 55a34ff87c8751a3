// Write, parse and write again gives the same text, through both parsers, on seeded random trees.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "xml/xml_message.h"

namespace {

// With few names and up to six attributes an element can draw the same name twice; the later value
// then replaces the earlier one.
const char* const kNames[] = {"flag", "path", "name", "value",  "type",   "cid",    "pid",  "wid",  "id",
                              "a",    "B",    "x-y",  "snapup", "target", "saveas", "db_1", "ns:el"};
// Markup characters, blanks, a hex-like run, and UTF-8 sequences of two, three and four bytes, so
// that joined pieces exercise the escaping.
const char* const kPieces[] = {
    "plain", " ",  "&",    "<",   ">",  "\"", "'", "=", "\t", "\n", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
    "/",     "\\", "@41@", "a b", "x=1"};

// The array is taken by reference so that N is deduced, and N - 1 is the last valid index.
template <size_t N>
const char* pick(std::mt19937& rng, const char* const (&from)[N]) {
  return from[std::uniform_int_distribution<size_t>(0, N - 1)(rng)];
}

ustring random_value(std::mt19937& rng) {
  std::string v;
  for (int n = std::uniform_int_distribution<int>(0, 4)(rng); n > 0; --n) v += pick(rng, kPieces);
  return ustring(v);
}

xml_messagep random_tree(std::mt19937& rng, int depth) {
  xml_messagep m(new xml_message(pick(rng, kNames)));
  for (int n = std::uniform_int_distribution<int>(0, 6)(rng); n > 0; --n) m->set(pick(rng, kNames), random_value(rng));
  // The root is built at depth 1 and an element at depth 5 gets no children, which ends the
  // recursion at five levels.
  int children = depth < 5 ? std::uniform_int_distribution<int>(0, 3)(rng) : 0;
  for (int i = 0; i < children; ++i) m->add_child(random_tree(rng, depth + 1));
  // Leaf text, escaped as stored text is, without blanks at its ends (the line parser trims them).
  if (children == 0 && rng() % 2)
    m->set_text(ustring("t") + xml_message::convert_toentity(random_value(rng), false) + "t");
  return m;
}

TEST(xml_roundtrip, thousand_seeded_trees_through_both_parsers) {
  // The fixed seed makes a failing tree come back on the next run.
  std::mt19937 rng(20261214);
  for (int i = 0; i < 1000; ++i) {
    xml_messagep tree = random_tree(rng, 1);
    ustring text = tree->write_to_string();
    // A failure prints the text that caused it.
    SCOPED_TRACE(text.c_str());
    xml_messagep parsed(new xml_message(text, false, false));
    ASSERT_TRUE(parsed->valid);
    // Comparing text also requires each parser to restore the attribute order, not just the
    // values.
    ASSERT_EQ(parsed->write_to_string().to_std(), text.to_std());
    // The last argument picks the line parser here and the other parser above.
    xml_messagep lines(new xml_message(text, false, true));
    ASSERT_TRUE(lines->valid);
    ASSERT_EQ(lines->write_to_string().to_std(), text.to_std());
  }
}

}  // namespace
