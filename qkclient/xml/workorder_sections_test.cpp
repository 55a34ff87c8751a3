/*
 * Checks the section name table and the rewriting of old list sections into path entries, using
 * small XML texts and exact expected values. Each text is parsed into an element, passed to the
 * conversion, and the result is read back through its tag, children or written form. Debug word 15
 * steers how entries are decoded, so it is saved, set for each row and put back. Captured output
 * lines confirm the failures that return only a null handle or false.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/xflag.h"
#include "capture.h"
#include "xml/workorder.h"

namespace {

using section_type = workorder::section_type;

TEST(workorder_sections, names_of_every_type) {
  const char* const names[] = {"none",        "directives",       "catalog",        "browse-from-catalog", "free-form",
                               "cmd",         "agent_directives", "targetlist",     "proxyDirectives",     "vmware",
                               "excludelist", "includelist",      "storage-plugin", "end_of_enum"};
  // The loop covers both ends of the enum, since the image and the lookup accept none (0) and
  // end_of_enum (13) as names too.
  for (int32_t v = 0; v <= 13; ++v) {
    SCOPED_TRACE(v);
    EXPECT_STREQ(workorder::section_type_image(v).c_str(), names[v]);
    EXPECT_EQ(workorder::section_type_of_name(names[v]).value, v);
  }
  line_capture lines;
  // These are the first values outside the table on either side; without the range check they
  // would index past kSectionNames.
  for (int32_t v : {14, -1}) {
    SCOPED_TRACE(v);
    lines.clear();
    EXPECT_STREQ(workorder::section_type_image(v).c_str(), "unassigned");
    EXPECT_TRUE(lines.contains("workorder::section_type_image() value " + std::to_string(v) + " out of range"));
  }
  // The name table matches exactly; only 1 to 12 name sections.
  EXPECT_EQ(workorder::section_type_of_name("Directives").value, section_type::none);
  EXPECT_EQ(workorder::section_type_of_name("proxydirectives").value, section_type::none);
  EXPECT_FALSE(section_type(section_type::none).is_section());
  EXPECT_FALSE(section_type(section_type::end_of_enum).is_section());
  EXPECT_TRUE(section_type(section_type::storage_plugin).is_section());
}

xml_messagep section_element(const char* text) { return xml_messagep(new xml_message(text, true, false)); }

// The children of a converted list as "tag:name" texts.
std::vector<std::string> entries_of(const xml_messagep& list) {
  // Each name is read unescaped, so the expected texts hold plain characters.
  std::vector<std::string> out;
  for (const xml_messagep& c : list->children) out.push_back(c->tag.to_std() + ":" + c->get_unescaped("name").to_std());
  return out;
}

TEST(workorder_sections, deprecated_lists_become_path_entries) {
  const uint32_t saved = xflag[15];
  struct row {
    const char* input;
    const char* tag;
    uint32_t xflag15;
    std::vector<std::string> entries;
  } rows[] = {
      // Blank lines are dropped; a carriage return stays at the end of its entry.
      {"<Targets>a\n   \nb\r\n</Targets>", "targetlist", 0, {"path:a", "path:b\r"}},
      {"<excludes>x y\n</excludes>", "excludelist", 0, {"path:x y"}},
      {"<INCLUDES/>", "includelist", 0, {}},
      {"<targets>@4142@\n@414@\n@4G@</targets>", "targetlist", 0, {"path:AB", "path:@414@", "path:@4G@"}},
      {"<targets>@4142@</targets>", "targetlist", 0x800, {"path:@4142@"}},
  };
  line_capture lines;
  for (const row& r : rows) {
    SCOPED_TRACE(r.input);
    // The bit is read again for each entry, so it has to be set before the conversion. With 0
    // "@4142@" decodes to "AB", while "@414@" with its odd digit count and "@4G@" stay as written;
    // with 0x800 even "@4142@" is kept.
    xflag[15] = r.xflag15;
    xml_messagep converted = workorder::convert_deprecated_xml(section_element(r.input));
    ASSERT_TRUE(converted.get());
    EXPECT_STREQ(converted->tag.c_str(), r.tag);
    EXPECT_EQ(entries_of(converted), r.entries);
  }
  xflag[15] = saved;
  // The trace prints the key of the legacy table, so the "<Targets>" row also logs "targets".
  EXPECT_TRUE(lines.contains("workorder::convert_deprecated_xml targets=>targetlist"));
  EXPECT_TRUE(lines.contains("workorder::convert_value 'convert_deprecated_xml:targets'"));
}

TEST(workorder_sections, a_view_keeps_its_form_and_other_sections_stay_themselves) {
  xml_messagep old = section_element("<targets a='1'><view saveacnt='x'><file acnt='y'/></view></targets>");
  xml_messagep converted = workorder::convert_deprecated_xml(old);
  EXPECT_STREQ(converted->write_to_string().c_str(),
               "<targetlist a=\"1\">\n  <view saveacnt=\"x\">\n    <file acnt=\"y\" />\n  </view>\n</targetlist>\n");
  EXPECT_NE(converted->find_child("view").get(), old->find_child("view").get());  // a deep copy

  xml_messagep current = section_element("<targetlist><path name='a'/></targetlist>");
  // A current tag is not in the legacy table, so the very same element comes back and a change to
  // the result would change the input.
  EXPECT_EQ(workorder::convert_deprecated_xml(current).get(), current.get());

  line_capture lines;
  xml_messagep invalid(new xml_message());
  EXPECT_FALSE(workorder::convert_deprecated_xml(invalid).get());
  EXPECT_FALSE(workorder::convert_deprecated_xml(xml_messagep()).get());
  EXPECT_TRUE(lines.contains("workorder::convert_deprecated_xml null or invalid section encountered"));

  stringlist out;
  // The null check comes before any entry is appended, and the label appears in the trace to tell
  // callers apart.
  EXPECT_FALSE(workorder::convert_value(xml_messagep(), out, "here"));
  EXPECT_TRUE(lines.contains("workorder::convert_value null message in workorder::convert_value 'here'"));
}

}  // namespace
