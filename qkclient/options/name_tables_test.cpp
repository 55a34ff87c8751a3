/*
 * Pins down the spelling, masks and error texts of the retention, rights and backup type
 * conversions. Most cases are tables of input and expected result, and some feed printed text back
 * into the parser to show where the round trip is exact and where it widens the mask.
 */
#include "options/name_tables.h"

#include <gtest/gtest.h>

namespace {

stringlist list_of(std::initializer_list<const char*> names) {
  stringlist list;
  for (const char* n : names) list.push_back(ustring(n));
  return list;
}

// "Daily" and "NONE" fail on case alone, while the valid names around them still count: 0x01, 0x04
// and 0x10 make 0x15.
TEST(name_tables, retention_names_are_exact_and_bad_ones_collected) {
  retention_set set(list_of({"daily", "Daily", "monthly", "NONE", "none"}));
  EXPECT_EQ(set.mask, retention_set::DAILY | retention_set::MONTHLY | retention_set::NONE);
  EXPECT_STREQ(set.error.c_str(), "Invalid retention type(s) specified: \"Daily\" \"NONE\" ");
  EXPECT_TRUE(retention_set(list_of({"weekly", "yearly"})).error.isempty());

  // 0x1F includes the NONE bit, yet "none" is not printed beside real classes. 0x100 belongs to no
  // class and so reads as "none".
  struct {
    int32_t mask;
    const char* image;
  } rows[] = {
      {0x05, "daily,monthly"}, {0x10, "none"}, {0, "none"}, {0x1F, "daily,weekly,monthly,yearly"}, {0x100, "none"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.image);
    EXPECT_STREQ(retention_set(r.mask).image().c_str(), r.image);
  }
  stringlist all = retention_set::all_names();
  ASSERT_EQ(all.size(), 5);
  EXPECT_STREQ(all[0].c_str(), "none");
  EXPECT_STREQ(all[4].c_str(), "yearly");
}

// Order matters in these rows: "admin,-admin,maint" returns to 0 before adding 0x200, and
// "superuser,-opt2" clears 0x20000 from the full mask.
TEST(name_tables, account_rights_parse) {
  struct {
    const char* text;
    uint32_t mask;
  } rows[] = {
      {"admin,-delete", 0x000010F9},
      {"+read,backup", 0x00000030},
      {"READONLY", 0x00001011},
      {"backuponly", 0x00001021},
      {"read,bogus", 0},
      {"superuser", 0xFFFFFFFF},
      {"superuser,-opt2", 0xFFFDFFFF},
      {"admin,-admin,maint", 0x00000200},
      {"", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(account_rights_names(ustring(r.text)), r.mask);
  }
}

TEST(name_tables, account_rights_image) {
  EXPECT_STREQ(account_rights_text(0xFFFFFFFF).c_str(),
               "enabled,create,read,backup,access,move,delete,maint,manage,fullmanage,noticketrequired,superuser,"
               "ignoreacls,readdir,mclogin,opt1,opt2");
  EXPECT_STREQ(account_rights_text(0x000011F9).c_str(),
               "enabled,create,read,backup,access,move,delete,noticketrequired");
  // Neither 0x2 nor the bits from 0x40000 up have a name, so nothing is printed for them.
  EXPECT_STREQ(account_rights_text(0x00000002).c_str(), "");
  EXPECT_STREQ(account_rights_text(0xFFFC0002).c_str(), "");
  // Image and parse agree on every named bit.
  uint32_t named = account_rights_names(ustring(account_rights_text(0x0003FFFD)));
  EXPECT_EQ(named, 0xFFFFFFFFu);  // superuser among them parses to every bit
  // Without bit 0x4 there is no "superuser" in the text, so the same mask comes back.
  EXPECT_EQ(account_rights_names(account_rights_text(0x00001039)), 0x00001039u);
}

TEST(name_tables, backup_types) {
  backup_type synthetic(ustring("Synthetic_Full"));
  EXPECT_EQ(synthetic.number, 7);
  EXPECT_TRUE(synthetic.error.isempty());
  EXPECT_STREQ(synthetic.display_name().c_str(), "Full");
  EXPECT_STREQ(synthetic.image().c_str(), "synthetic_full");

  // 265 is 0x109, whose low byte 9 is the first number past METADATA.
  backup_type bad(265u);
  EXPECT_EQ(bad.number, 0);
  EXPECT_STREQ(bad.error.c_str(), "Invalid backup type: 9");
  backup_type low(0x105u);  // low byte 5
  EXPECT_EQ(low.number, 5);
  EXPECT_STREQ(low.display_name().c_str(), "Incremental+Full");

  backup_type unknown(ustring("unknown"));
  EXPECT_EQ(unknown.number, 0);
  EXPECT_TRUE(unknown.error.isempty());
  EXPECT_STREQ(unknown.display_name().c_str(), "Unknown");
  // "weekly" is a retention class, not a backup type, so it is refused here.
  backup_type nameless(ustring("weekly"));
  EXPECT_STREQ(nameless.error.c_str(), "Invalid backup type: weekly");

  // Sets the field directly, past the constructors' checks, to reach the out-of-range branches.
  backup_type out;
  out.number = 12;
  EXPECT_STREQ(out.image().c_str(), "undefined(12)");
  EXPECT_STREQ(out.display_name().c_str(), "Unknown");
}

}  // namespace
