/*
 * Runs work orders parsed from short XML texts through adding, reading, removing and extracting
 * flag elements. Results are checked in three places: the returned values, the elements left in
 * the sections, and the captured trace lines, which must show a flag was found without giving away
 * a secret. The extraction test is one sequence in which each step relies on what the previous one
 * left in the work order or in the list of secrets.
 */
#include <gtest/gtest.h>

#include <string>

#include "xml/workorder.h"
#include "xml/workorder_fixture.h"

namespace {

using section_type = workorder::section_type;

// The first two calls share one section: the first makes it, the second appends to it. Between
// them they cover a positive pidnum, a pidnum of 0, a given type, an empty type and a value with a
// character that XML must escape.
TEST_F(workorder_test, addflag_writes_flag_elements) {
  workorderp w = workorder_from("<snapup cid='c'/>");
  EXPECT_TRUE(w->addflag(section_type::directives, "level", "full", 3001, "integer"));
  EXPECT_TRUE(w->addflag(section_type::directives, "label", "a<b", 0, ""));
  EXPECT_TRUE(w->add_agent_directive("quiet", "", -1, ""));
  expect_golden("added_flags.xml", w->get_section(section_type::directives)->write_to_string().to_std());
  // The new section is the work order's, not yet the body's.
  EXPECT_FALSE(w->get_message()->find_child("directives").get());
  EXPECT_EQ(w->get_section(section_type::agent_directives)->children.size(), 1u);

  // end_of_enum is 13, the first number above the valid types 1 to 12, so this tries the upper
  // edge of the range check.
  EXPECT_FALSE(w->addflag(section_type::end_of_enum, "x", "y", 0, ""));
  EXPECT_TRUE(lines_.contains("workorder::addflag(13) Unknown section type specified"));
}

// Each row names a flag, the asking plug-in's pidnum, the application type and the value expected,
// where "" stands for no match.
TEST_F(workorder_test, getflag_filters_by_plugin_and_program) {
  xml_messagep section = parse_message(
      "<directives>"
      "<flag name='label' value='first'/>"
      "<flag name='LABEL' value='second'/>"
      "<flag name='level' value='for-engine' pidnum='3001'/>"
      "<flag name='zero' value='everyone' pidnum='0'/>"
      "<flag name='odd' value='everyone' pidnum='x'/>"
      "<flag name='[qksql]compress' value='lzo'/>"
      "<flag name='secret' value='pw' type='Password'/>"
      "<flag name='pswd' value='pw2'/>"
      "</directives>");
  // The level rows show the filter from three sides: the addressed plug-in 3001 gets the value, 0
  // asks without a filter and gets it too, and 3006 gets nothing. For compress only type 11 forms
  // the name "[qksql]compress"; type 1 forms no addressed name at all.
  struct row {
    const char* name;
    int32_t pidnum;
    int32_t app_type;
    const char* value;
  } rows[] = {
      {"label", 3006, 0, "second"},  // the later of two wins; names ignore case
      {"level", 3001, 0, "for-engine"}, {"level", 0, 0, "for-engine"}, {"level", 3006, 0, ""},
      {"zero", 3006, 0, "everyone"},    {"odd", 3006, 0, "everyone"},  {"compress", 3001, 11, "lzo"},
      {"compress", 3001, 1, ""},        {"compress", 3001, 9999, ""},  {"missing", 0, 0, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.pidnum) + " " + std::to_string(r.app_type));
    EXPECT_STREQ(workorder::getflag(section, r.name, r.pidnum, r.app_type).c_str(), r.value);
  }
  // The trace shows the name that matched, here the addressed form and not the plain name asked
  // for.
  EXPECT_TRUE(lines_.contains("workorder::getflag found --[qksql]compress=lzo"));
  // A secret value is found but never traced.
  lines_.clear();
  EXPECT_STREQ(workorder::getflag(section, "secret", 0, 0).c_str(), "pw");
  EXPECT_TRUE(lines_.contains("workorder::getflag found --secret=****"));
  // Cleared so that the checks below see only the lines of the next lookup.
  lines_.clear();
  // This flag has no type attribute, so its value is hidden because of its name.
  EXPECT_STREQ(workorder::getflag(section, "pswd", 0, 0).c_str(), "pw2");
  EXPECT_TRUE(lines_.contains("workorder::getflag found --pswd=****"));
  EXPECT_FALSE(lines_.contains("pw2"));
  EXPECT_STREQ(workorder::getflag(xml_messagep(), "label", 0, 0).c_str(), "");
}

TEST_F(workorder_test, findflag_prefers_agent_directives) {
  workorderp w = workorder_from(
      "<snapup>"
      "<directives><flag name='a' value='directives'/><flag name='b' value='directives'/></directives>"
      "<catalog><flag name='b' value='catalog'/></catalog>"
      "<free-form><flag name='c' value=''/></free-form>"
      "<agent_directives><flag name='a' value='agent'/><flag name='c' value=''/></agent_directives>"
      "</snapup>");
  // directives comes first in the document and also holds a, so this answer shows that precedence,
  // not document order, decides.
  EXPECT_STREQ(w->findflag("a", 0, 0).c_str(), "agent");
  // agent_directives is present but has no b, and free-form has none either; catalog is then asked
  // before directives.
  EXPECT_STREQ(w->findflag("b", 0, 0).c_str(), "catalog");
  EXPECT_STREQ(w->findflag("c", 0, 0).c_str(), "");  // empty values count as not found
  EXPECT_STREQ(w->findflag("", 0, 0).c_str(), "");
}

TEST_F(workorder_test, removeflag_and_password_extraction) {
  workorderp w = workorder_from(
      "<snapup ticket='t'>"
      "<catalog><flag name='label' value='x'/><flag name='keep' value='1'/><path NAME='LABEL'/></catalog>"
      "<free-form><flag name='Label' value='y'/>"
      "<flag name='pw' value='s' type='password'/><flag name='other' value='2'/></free-form>"
      "<targetlist><path name='label'/></targetlist>"
      "</snapup>");
  // One call must clean both catalog and free-form, where the name is written Label. The false
  // from the next call shows that no match was left in either.
  EXPECT_TRUE(w->removeflag("label"));
  EXPECT_FALSE(w->removeflag("label"));
  EXPECT_FALSE(w->removeflag(""));
  EXPECT_TRUE(lines_.contains("workorder::removeflag empty flagname given"));
  // Three children were there. The path element went as well, since removal looks at the name
  // attribute and not at the tag, and letter case does not count.
  EXPECT_EQ(w->get_section(section_type::catalog)->children.size(), 1u);
  EXPECT_EQ(w->get_section(section_type::targetlist)->children.size(), 1u);  // not a flag section

  std::vector<xml_messagep> secrets;
  // free-form still holds pw and other at this point; only the first may move to the list.
  w->collect_password_flags(secrets);
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets[0]->get("name"), ustring("pw"));
  const xml_messagep& free_form = w->get_section(section_type::free_form);
  ASSERT_EQ(free_form->children.size(), 1u);
  EXPECT_EQ(free_form->children[0]->get("name"), ustring("other"));
  EXPECT_TRUE(w->get_message()->exists("ticket"));
  EXPECT_TRUE(w->get_ticket().isempty());

  // secrets holds the extracted element itself, so the mask is visible through the same handle.
  workorder::mask_password_flags(secrets);
  EXPECT_EQ(secrets[0]->get("value"), ustring("****"));

  // Only the listed sections are visited; without password flags out stays as it is.
  workorderp plain =
      workorder_from("<snapup ticket='t'><directives><flag name='pw' type='password'/></directives></snapup>");
  std::vector<section_type> only_catalog = {section_type::catalog};
  // The password flag sits in directives, which the list leaves out, so secrets keeps the one
  // element from before. The ticket is emptied all the same.
  plain->collect_password_flags(secrets, &only_catalog);
  EXPECT_EQ(secrets.size(), 1u);
  EXPECT_TRUE(plain->get_ticket().isempty());
}

}  // namespace
