#include "dirrec/mapiname.h"

#include <gtest/gtest.h>

#include <string>

#include "dirrec/dirrec_test_support.h"

namespace {

TEST(mapiname, parses_the_folder_the_name_and_the_entry_id) {
  const struct {
    const char* text;
    bool ok;
    const char* folder;
    const char* name;
    const char* tagged;
    const char* id;  // hex of the entry id kept, "-" for none
  } cases[] = {
      {"Inbox\\Hello<0a0B>", true, "Inbox", "Hello", "Hello<0a0B>", "0a 0b"},
      {"Inbox\\Hello<0a0b", true, "Inbox", "Hello", "Hello<0a0b", "0a 0b"},  // no closing '>'
      {"Top\\Sub\\Status report<00000000a1b2>", true, "Top\\Sub", "Status report", "Status report<00000000a1b2>",
       "00 00 00 00 a1 b2"},
      {"Hello<0a0b>", false, "", "", "", "0a 0b"},  // no folder: the id is kept, the answer false
      {"", false, "", "", "", "-"},
      {"Inbox\\Hello<>", false, "", "", "", "-"},
      {"Inbox\\<0a0b>", false, "", "", "", "0a 0b"},  // no name
      {"<0a0b>", false, "", "", "", "-"},             // the first byte is never looked at
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    mapiname n;
    EXPECT_EQ(n.parse(c.text), c.ok);
    EXPECT_STREQ(n.folder.c_str(), c.folder);
    EXPECT_STREQ(n.name.c_str(), c.name);
    EXPECT_STREQ(n.tagged_name.c_str(), c.tagged);
    EXPECT_EQ(n.entry_id.isset() ? hex_of(n.entry_id) : "-", c.id);
  }
}

TEST(mapiname, from_hex_reads_pairs_and_drops_a_last_digit) {
  const struct {
    const char* text;
    const char* bytes;
  } cases[] = {{"0g", "00"}, {"abc", "ab"}, {"FF00aA", "ff 00 aa"}, {"", ""}, {"zz", "00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned char bytes[8];
    int32_t count = -1;
    mapiname::from_hex(c.text, bytes, count);
    fileref f;
    f.from_bytes(bytes, count);
    EXPECT_EQ(hex_of(f), c.bytes);
  }
  ustring text("id:");
  const unsigned char id[] = {0x00, 0xA1, 0xFF};
  mapiname::to_hex(id, 3, text);
  EXPECT_STREQ(text.c_str(), "id:00a1ff");
}

TEST(mapiname, a_built_name_parses_back) {
  std::string id(46, '\0');
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<char>(i * 7);
  mapiname built;
  const std::string folder = "\\Mailbox - Ann\\Inbox", name = "Status &amp; plans";
  ASSERT_TRUE(built.build(folder, name, static_cast<int32_t>(id.size()), id.data()));
  EXPECT_EQ(built.path.bytelength(), static_cast<int32_t>(folder.size() + 1 + name.size() + 2 + 2 * id.size()));
  mapiname parsed;
  ASSERT_TRUE(parsed.parse(built.path));
  EXPECT_STREQ(parsed.folder.c_str(), "\\Mailbox - Ann\\Inbox");
  EXPECT_STREQ(parsed.name.c_str(), "Status &amp; plans");
  EXPECT_STREQ(parsed.tagged_name.c_str(), built.tagged_name.c_str());
  EXPECT_EQ(hex_of(parsed.entry_id), hex_of(built.entry_id));
  // The backslash is always added, also after a folder text ending in one.
  mapiname root;
  ASSERT_TRUE(root.build("\\", "Note", 1, "\x01"));
  EXPECT_STREQ(root.path.c_str(), "\\\\Note<01>");
  EXPECT_FALSE(root.build("", "Note", 1, "\x01"));
  EXPECT_FALSE(root.build("Inbox", "", 1, "\x01"));
  EXPECT_STREQ(root.path.c_str(), "\\\\Note<01>");  // a refused build changes nothing
}

TEST(mapiname, an_entry_id_beyond_256_bytes_is_refused) {
  mapiname n;
  EXPECT_TRUE(n.parse("Inbox\\Long<" + std::string(512, 'a') + ">"));
  EXPECT_EQ(n.entry_id.size(), 256);
  mapiname too_long;
  EXPECT_FALSE(too_long.parse("Inbox\\Long<" + std::string(514, 'a') + ">"));
  EXPECT_TRUE(too_long.entry_id.isnull());
  EXPECT_TRUE(too_long.name.isempty());
}

TEST(mapiname, a_text_ends_at_its_first_zero_byte) {
  mapiname n;
  EXPECT_FALSE(n.parse(std::string("\0Inbox\\Hello<0a>", 16)));  // nothing before the 0
  EXPECT_TRUE(n.parse(std::string("Inbox\\Hello<0a>\0<0b>", 20)));
  EXPECT_EQ(hex_of(n.entry_id), "0a");
  EXPECT_STREQ(n.tagged_name.c_str(), "Hello<0a>");
}

TEST(mapiname, a_second_parse_keeps_nothing_of_the_first) {
  mapiname n;
  ASSERT_TRUE(n.parse("Inbox\\Hello<0a>"));
  EXPECT_FALSE(n.parse("Hello<0b>"));
  EXPECT_TRUE(n.name.isempty());
  EXPECT_TRUE(n.folder.isempty());
  // A failed parse leaves no entry id of the earlier item, whatever stopped it.
  const std::string failing[] = {"Inbox\\Hello<>", "", "<0b>", "Inbox\\Hello",
                                 "Inbox\\Long<" + std::string(514, 'a') + ">"};
  for (const std::string& text : failing) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(n.parse("Inbox\\Hello<0a>"));
    EXPECT_FALSE(n.parse(text.c_str()));
    EXPECT_TRUE(n.entry_id.isnull());
    EXPECT_TRUE(n.tagged_name.isempty());
  }
}

}  // namespace
