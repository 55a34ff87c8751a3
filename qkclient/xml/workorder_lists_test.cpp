/*
 * Reads target, exclude and include lists from work orders in testdata and from short XML texts,
 * and edits target lists the way sub work orders need. The reading tests follow names and save-as
 * names through hex decoding, the conflict and folder checks, and the exit code. A refusal is
 * tested through more than one reader, because get_lists answers with a code while get_list and
 * get_list_elements answer false. The remaining tests cover target lists that hold a backup view
 * and the replacing of whole sections.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/exitcodes.h"
#include "xml/snapview_xml.h"
#include "xml/workorder.h"
#include "xml/workorder_fixture.h"

namespace {

using section_type = workorder::section_type;

// The list counts in int32_t but is indexed here with uint64_t, hence the cast; the copy lets
// whole lists be compared at once.
std::vector<std::string> texts(const stringlist& l) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < l.size(); ++i) out.push_back(l[static_cast<uint64_t>(i)].to_std());
  return out;
}

TEST_F(workorder_test, lists_and_saveas_names) {
  // This work order mixes plain and hex-coded names, so the expected targets below are the decoded
  // ones, in document order.
  workorderp w = workorder_from(read_testdata("workorders/snapup.xml"));
  stringlist targets, excludes, includes;
  assoc saveas;
  EXPECT_EQ(w->get_lists(targets, excludes, includes, &saveas), 0);
  EXPECT_EQ(texts(targets),
            (std::vector<std::string>{"MSSQLSERVER/master", "MSSQLSERVER/samples", "MSSQLSERVER/model"}));
  EXPECT_EQ(texts(excludes), (std::vector<std::string>{"MSSQLSERVER/tempdb"}));
  EXPECT_TRUE(texts(includes).empty());
  // Names and save-as names are decoded; the exclude list's saveas is not entered.
  EXPECT_EQ(saveas.size(), 2);
  EXPECT_STREQ(saveas.get("MSSQLSERVER/samples").c_str(), "sales_copy");
  EXPECT_STREQ(saveas.get("MSSQLSERVER/model").c_str(), "model_2");
  // The work order's own elements keep their coded form.
  EXPECT_STREQ(w->get_section(section_type::targetlist)->children[1]->get("name").c_str(),
               "@4d5353514c5345525645522f73616d706c6573@");
  // Parse ran after the lists.
  EXPECT_EQ(options_.max_streams, 5);

  std::vector<xml_messagep> elements;
  // Returns decoded copies, which is why elements[1] reads as plain text while the section's own
  // child keeps its coded name.
  ASSERT_TRUE(w->get_list_elements(elements));
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_STREQ(elements[1]->get("name").c_str(), "MSSQLSERVER/samples");

  // Debug word 15 with 0x800 turns the decoding off, so it is set only after the decoded reads.
  // TearDown restores the old word for the next test.
  xflag[15] = 0x800;
  std::vector<ustring> raw;
  EXPECT_TRUE(w->get_list(section_type::targetlist, raw, nullptr));
  EXPECT_STREQ(raw[1].c_str(), "@4d5353514c5345525645522f73616d706c6573@");
  // The type itself is valid; the answer is false because the work order has no such section, and
  // raw is left as it was.
  EXPECT_FALSE(w->get_list(section_type::browse_from_catalog, raw, nullptr));
}

TEST_F(workorder_test, one_target_with_two_saveas_names_is_refused) {
  workorderp w = workorder_from(read_testdata("workorders/saveas_conflict.xml"));
  stringlist targets, excludes, includes;
  assoc saveas;
  // The refusal returns before parse, so no option section is applied. The lists are filled all
  // the same, and a caller must go by the code and not by their contents.
  EXPECT_EQ(w->get_lists(targets, excludes, includes, &saveas), EXIT_TARGETLIST);
  EXPECT_TRUE(lines_.contains("Target 'MSSQLSERVER/SALES' is to be saved both as 'sales_a' and as 'sales_b'"));
  std::vector<ustring> out;
  EXPECT_FALSE(w->get_list(section_type::targetlist, out, &saveas));
  // Without a table the two restores collide all the same.
  lines_.clear();
  EXPECT_EQ(w->get_lists(targets, excludes, includes, nullptr), EXIT_TARGETLIST);
  EXPECT_TRUE(lines_.contains("Target 'MSSQLSERVER/SALES' is to be saved both as 'sales_a' and as 'sales_b'"));
  // get_list reports the same conflict as false, again without a table to enter the names in.
  EXPECT_FALSE(w->get_list(section_type::targetlist, out, nullptr));
  std::vector<xml_messagep> elements;
  EXPECT_FALSE(w->get_list_elements(elements));
  // Identical duplicates are fine.
  workorderp same = workorder_from(
      "<restore><targetlist><path name='a' saveas='x'/><path name='a' saveas='x'/></targetlist></restore>");
  // The second entry finds its name already seen, but with an equal save-as name, so it is no
  // conflict. With no option sections present, parse then gives 0.
  EXPECT_EQ(same->get_lists(targets, excludes, includes, &saveas), 0);
}

// A save-as name names one database or file: a separator or a dot name would put the restore in
// another folder. Hex-coded names are checked as decoded.
TEST_F(workorder_test, saveas_names_that_leave_their_folder_are_refused) {
  // Each row gives a save-as name as written in the XML and the start of the Error line it must
  // cause. "x..y" passes because only a name that is exactly "." or ".." is refused, and an empty
  // name is not checked at all.
  struct row {
    const char* saveas;
    const char* line;  // null: accepted
  } rows[] = {
      {"../../x", "<10990>Invalid value for saveas '../../x', it may not contain dirseps"},
      {"sub\\x", "<10990>Invalid value for saveas 'sub\\x', it may not contain dirseps"},
      {"@2e2e2f78@", "<10990>Invalid value for saveas '../x', it may not contain dirseps"},
      {"..", "Invalid value for saveas '..', it may not name the current or parent folder"},
      {".", "Invalid value for saveas '.', it may not name the current or parent folder"},
      {"x..y", nullptr},
      {"", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.saveas);
    // Without this, a line from an earlier row could satisfy the check of a later one.
    lines_.clear();
    workorderp w = workorder_from(std::string("<restore><targetlist><path name='a' saveas='") + r.saveas +
                                  "'/></targetlist></restore>");
    stringlist targets, excludes, includes;
    assoc saveas;
    EXPECT_EQ(w->get_lists(targets, excludes, includes, &saveas), r.line ? EXIT_TARGETLIST : 0);
    if (r.line) {
      EXPECT_TRUE(lines_.contains(r.line));
    }
    std::vector<ustring> out;
    // No table is passed, yet the name is still checked, because that depends on the section being
    // the target list.
    EXPECT_EQ(w->get_list(section_type::targetlist, out, nullptr), r.line == nullptr);
  }
}

// The view does not make the work order fail: get_lists passes over the target list, still reads
// the exclude list and returns parse's 0.
TEST_F(workorder_test, a_target_list_holding_a_view_is_no_list) {
  workorderp w = workorder_from(read_testdata("workorders/view_targetlist.xml"));
  stringlist targets, excludes, includes;
  EXPECT_EQ(w->get_lists(targets, excludes, includes, nullptr), 0);
  EXPECT_EQ(targets.size(), 0);
  EXPECT_EQ(excludes.size(), 1);
  EXPECT_TRUE(lines_.contains("workorder::get_list requested targetlist but workorder contains snapview!"));
  // Refused before anything is appended, so the view remains the only child, as the count below
  // confirms.
  EXPECT_FALSE(w->add_elem("MSSQLSERVER/x"));
  EXPECT_TRUE(lines_.contains("workorder::add_elem requested targetlist but workorder contains snapview!"));
  EXPECT_EQ(w->get_section(section_type::targetlist)->children.size(), 1u);
  EXPECT_EQ(w->targetlist_view_text().to_std(),
            "<view savelabel=\"nightly\" saveacnt=\"acct\">\n"
            "  <file internal=\"false\" labelnum=\"12\" fullname=\"MSSQLSERVER/sales\" acnt=\"acct\" />\n"
            "</view>\n");
}

TEST_F(workorder_test, target_lists_of_sub_work_orders) {
  workorderp w = workorder_from(read_testdata("workorders/snapup.xml"));
  // True means that a present section was replaced, not merely that the call worked; compare the
  // false for excludelist below.
  EXPECT_TRUE(w->clear_targetlist());  // replaced the present one
  EXPECT_TRUE(w->add_elem("a"));
  // add_elem stores the name as given and neither codes nor decodes it. A list reader would decode
  // it later.
  EXPECT_TRUE(w->add_elem("@4142@"));
  EXPECT_EQ(w->get_section(section_type::targetlist)->write_to_string().to_std(),
            "<targetlist>\n  <path name=\"a\" />\n  <path name=\"@4142@\" />\n</targetlist>\n");
  EXPECT_TRUE(w->targetlist_view_text().isempty());

  workorderp empty = workorder_from("<snapup/>");
  // There is no target list yet, so add_elem first makes one and then appends to it.
  EXPECT_TRUE(empty->add_elem("first"));
  EXPECT_EQ(empty->get_section(section_type::targetlist)->children.size(), 1u);
  // False is no failure here: the slot was empty and has been filled, as the next line shows.
  EXPECT_FALSE(empty->clear_section(section_type::excludelist));
  EXPECT_TRUE(empty->get_section(section_type::excludelist)->children.empty());

  // A view stored as the target list; an invalid view leaves the list empty.
  snapview_xml view = snapview_xml::make_view("acct", "", "", false);
  EXPECT_TRUE(empty->add_targetlist(view));
  // Comparing the pointers shows that the list holds the view's own element and not a copy, so a
  // change made through either is seen by both.
  EXPECT_EQ(empty->get_section(section_type::targetlist)->children[0].get(), view.get());
  // The invalid view gives no element, but the new list is stored anyway and replaces the one that
  // held the earlier view, hence true.
  EXPECT_TRUE(empty->add_targetlist(snapview_xml()));
  EXPECT_TRUE(empty->get_section(section_type::targetlist)->children.empty());
}

}  // namespace
