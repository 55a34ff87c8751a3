/*
 * Exercises the backup view handle from building to reading back. One test builds a complete view,
 * compares its text with a golden file and parses that text again. Another feeds incomplete
 * entries, refused save-as names and odd attribute values through both the writing and the reading
 * side. The last one runs the calls on handles that hold no usable view. Entries are read into a
 * struct whose starting values show which outputs a read left alone.
 */
#include "xml/snapview_xml.h"

#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "xml/workorder_fixture.h"

namespace {

struct view_entry {
  bool is_file = false;
  ustring account;
  // add_file never writes a negative label number, so -7 after a read means that the output was
  // not touched. internal starts as true for the same reason: entries are written with "false".
  int32_t labelnum = -7;
  ustring hextime;
  ustring fullname;
  bool internal = true;
  ustring saveas;
};

bool read_entry(const snapview_xml& view, int32_t index, view_entry& e) {
  return view.get_file_entry(index, e.is_file, e.account, e.labelnum, e.hextime, e.fullname, e.internal, e.saveas);
}

TEST(snapview_xml, a_view_for_the_engine_merge) {
  // The angle brackets here and the ampersand in the second entry have to be escaped in the text
  // and come back unchanged when read.
  snapview_xml view = snapview_xml::make_view("acct@server", "server-1", "nightly <full>", true);
  ASSERT_TRUE(view.valid());
  EXPECT_TRUE(view.add_file(true, "acct@server", 12, "5f1c0a3b", "MSSQLSERVER/sales/f12", "sales"));
  EXPECT_TRUE(view.add_file(false, "acct@server", 0, "", "MSSQLSERVER/hr & payroll", ""));
  EXPECT_TRUE(view.add_file(true, "acct@server", 13, "5f1c0a3c", "MSSQLSERVER/sales/i13", "sales"));
  EXPECT_EQ(view.file_count(), 3);
  expect_golden("snapview.xml", view.image("\n").to_std());

  view_entry e;
  // Entry 1 is read before entry 0 on purpose. It has no hextime, so the field keeps what was
  // there; after entry 0 it would still hold "5f1c0a3b" and the isempty() check would fail.
  ASSERT_TRUE(read_entry(view, 1, e));
  EXPECT_FALSE(e.is_file);
  EXPECT_STREQ(e.account.c_str(), "acct@server");
  EXPECT_EQ(e.labelnum, 0);
  EXPECT_STREQ(e.fullname.c_str(), "MSSQLSERVER/hr & payroll");
  EXPECT_FALSE(e.internal);  // written as "false" always
  EXPECT_TRUE(e.hextime.isempty());
  ASSERT_TRUE(read_entry(view, 0, e));
  EXPECT_TRUE(e.is_file);
  EXPECT_STREQ(e.hextime.c_str(), "5f1c0a3b");
  EXPECT_STREQ(e.saveas.c_str(), "sales");
  // With three entries the valid indexes are 0 to 2, so 3 and -1 are the nearest ones outside.
  EXPECT_FALSE(read_entry(view, 3, e));
  EXPECT_FALSE(read_entry(view, -1, e));
  EXPECT_FALSE(view.get_child(3).get());

  ustring saveacnt, server, savelabel;
  int32_t expires = -1;
  bool mixed = false;
  ASSERT_TRUE(view.read_view(saveacnt, expires, server, savelabel, mixed));
  EXPECT_STREQ(savelabel.c_str(), "nightly <full>");
  EXPECT_EQ(expires, -1);  // absent: left as it was
  EXPECT_TRUE(mixed);

  // The parsed text reads back to the same view.
  snapview_xml again(view.image("\n"));
  EXPECT_EQ(again.image("\n").to_std(), view.image("\n").to_std());
}

TEST(snapview_xml, incomplete_entries_and_bad_saveas_names) {
  // Has to exist before the calls whose message lines are checked further down.
  line_capture lines;
  snapview_xml view = snapview_xml::make_view("", "", "", false);
  EXPECT_STREQ(view.image("\n").c_str(), "<view />\n");
  // Incomplete entries are appended and answered false.
  EXPECT_FALSE(view.add_file(true, "", 1, "", "x", ""));
  EXPECT_FALSE(view.add_file(true, "a", -1, "", "x", ""));
  EXPECT_FALSE(view.add_file(true, "a", 1, "", "", ""));
  EXPECT_EQ(view.file_count(), 3);
  view_entry e;
  // Each entry lacks one required attribute, in the order acnt, labelnum, fullname, so every
  // reason for a false answer on the reading side is met once.
  for (int32_t i = 0; i < 3; ++i) EXPECT_FALSE(read_entry(view, i, e)) << i;
  // A save-as name is one path element: nothing is appended.
  for (const char* bad : {"a/b", "a\\b"}) {
    SCOPED_TRACE(bad);
    // Without this the second name could be matched against lines left by the first.
    lines.clear();
    EXPECT_FALSE(view.add_file(true, "a", 1, "", "x", bad));
    EXPECT_TRUE(
        lines.contains(std::string("<10990>Invalid value for saveas '") + bad + "', it may not contain dirseps"));
  }
  EXPECT_EQ(view.file_count(), 3);

  // Read side: odd label numbers read as 0, a separator in saveas fails the entry.
  snapview_xml parsed(
      ustring("<VIEW expires='30'><file acnt='a' labelnum='abc' fullname='f' internal='yes'/>"
              "<dir acnt='a' labelnum='' fullname='f'/>"
              "<file acnt='a' labelnum='2' fullname='f' saveas='x/y'/></VIEW>"));
  ASSERT_TRUE(parsed.valid());
  ASSERT_TRUE(read_entry(parsed, 0, e));
  EXPECT_EQ(e.labelnum, 0);
  EXPECT_TRUE(e.internal);
  // Entry 0 already left 0 here. Setting 5 first shows that the empty labelnum really is read as 0
  // and not skipped.
  e.labelnum = 5;
  ASSERT_TRUE(read_entry(parsed, 1, e));
  EXPECT_EQ(e.labelnum, 0);
  EXPECT_FALSE(read_entry(parsed, 2, e));
  EXPECT_STREQ(e.saveas.c_str(), "x/y");
  ustring s1, s2, s3;
  int32_t expires = 0;
  // Starts as true because false would look the same as a value read with the default.
  bool mixed = true;
  parsed.read_view(s1, expires, s2, s3, mixed);
  EXPECT_EQ(expires, 30);
  EXPECT_TRUE(mixed);  // absent: left as it was
  EXPECT_TRUE(parsed.add_child(ustring("<dir acnt='b' labelnum='3' fullname='g'/>")));
  EXPECT_FALSE(parsed.add_child(ustring("<dir")));
  // Three parsed entries plus the one good append make 4; the text that failed to parse added
  // nothing.
  EXPECT_EQ(parsed.file_count(), 4);
}

TEST(snapview_xml, invalid_views_answer_without_failing) {
  // Four ways to be invalid: no element, empty text, a different tag, and an element made without
  // any tag.
  for (const snapview_xml& view :
       {snapview_xml(), snapview_xml(ustring("")), snapview_xml(xml_messagep(new xml_message("views"))),
        snapview_xml(xml_messagep(new xml_message()))}) {
    EXPECT_FALSE(view.valid());
    EXPECT_FALSE(view.element_if_valid().get());
    EXPECT_EQ(view.file_count(), -1);
    EXPECT_FALSE(view.add_file(true, "a", 1, "", "f", ""));
    EXPECT_FALSE(view.get_child(0).get());
  }
  EXPECT_TRUE(snapview_xml().image("\n").isempty());
  EXPECT_TRUE(snapview_xml().write_file("\n", true).isnull());
  EXPECT_TRUE(snapview_xml().write(true, "", "\n", true).isnull());
  view_entry e;
  EXPECT_FALSE(snapview_xml::read_file_entry(xml_messagep(), e.is_file, e.account, e.labelnum, e.hextime, e.fullname,
                                             e.internal, e.saveas));
  // The starting value survives: a null entry is refused before any output is written.
  EXPECT_EQ(e.labelnum, -7);
}

}  // namespace
