/*
 * Exercises the typed view on documents made from text, from a root enumerator, from a path and
 * from a memory block, and compares the accessor results with literals. Cases that expect an error
 * line create a line_capture before the call, so both the answer and the message are pinned. The
 * drive mapping and the assertion exception live outside the objects under test, so the cases that
 * set them remove them at the end.
 */
#include "xml/pinpid_xml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "capture.h"
#include "platform/native_path.h"
#include "scratch_folder.h"

namespace {

// Each call parses the text anew, so a test can change its document without affecting another.
pinpid_xmlp description_from(const char* text) {
  return pinpid_xmlp(new pinpid_xml(xml_messagep(new xml_message(text, false, false))));
}

// The id and the name sit only on the child, and flags and pluginname contain entities, so a read
// from the wrong element or without unescaping shows up.
const char* const kDescription =
    "<plugin-description exe=\"qktar\" version=\"7.2.101-32\" pid=\"qksql\" pid-ordinal=\"6\" "
    "flags=\"a&amp;b\" osname=\"linux\" processortype=\"x64\">\n"
    "  <plugin id=\"3006\" pluginname=\"SQL &lt;Server&gt;\" />\n"
    "</plugin-description>\n";

TEST(pinpid_xml, enumeration_texts_and_values) {
  // The round trips further down hold for any order of distinct names, so these literal pairs are
  // what notices a shifted table: 26 must be "pid-number" and 27 "pidnum".
  struct row {
    int32_t value;
    const char* text;
  } attrs[] = {{0, "none"},
               {1, "error"},
               {2, "interface"},
               {6, "scriptsubdir"},
               {8, "use-clientlogsdir"},
               {12, "pid-ordinal"},
               {14, "redirect-stdio"},
               {21, "id"},
               {26, "pid-number"},
               {27, "pidnum"},
               {33, "fail-if-nowrapup"},
               {34, "end_of_attr_enum"}};
  for (const row& r : attrs) {
    SCOPED_TRACE(r.text);
    EXPECT_STREQ(pinpid_xml::attr::image(r.value), r.text);
    EXPECT_EQ(pinpid_xml::attr::value(r.text), r.value);
  }
  // The loop includes the end marker. It also proves the texts distinct, since a duplicate would
  // map back to the lower index and fail at the higher one.
  for (int32_t v = 0; v <= pinpid_xml::attr::end_of_attr_enum; ++v)
    EXPECT_EQ(pinpid_xml::attr::value(pinpid_xml::attr::image(v)), v) << v;
  for (int32_t v = 0; v <= pinpid_xml::elem::end_of_elem_enum; ++v)
    EXPECT_EQ(pinpid_xml::elem::value(pinpid_xml::elem::image(v)), v) << v;
  EXPECT_STREQ(pinpid_xml::elem::image(2), "plugin-description");

  // Texts are matched byte for byte; anything else is "error".
  EXPECT_EQ(pinpid_xml::attr::value("ID"), pinpid_xml::attr::error);
  EXPECT_EQ(pinpid_xml::attr::value("bogus"), pinpid_xml::attr::error);
  EXPECT_EQ(pinpid_xml::elem::value("Plugin"), pinpid_xml::elem::error);
}

TEST(pinpid_xml, out_of_range_values_are_unassigned_after_an_error_line) {
  line_capture lines;
  // 35 and 5 are one past the end markers 34 and 4, the first values without a text.
  EXPECT_STREQ(pinpid_xml::attr::image(35), "unassigned");
  EXPECT_STREQ(pinpid_xml::attr::image(-1), "unassigned");
  EXPECT_STREQ(pinpid_xml::elem::image(5), "unassigned");
  // The quotes belong to the condition text that image passes in; image_of appends the value in
  // brackets.
  EXPECT_TRUE(lines.contains("\"pinpid_xml::attr::image() value out of range\" == 0 (value 35)"));
  EXPECT_TRUE(lines.contains("\"pinpid_xml::elem::image() value out of range\" == 0 (value 5)"));
}

TEST(pinpid_xml, a_description_document_read_through_its_accessors) {
  pinpid_xmlp d = description_from(kDescription);
  EXPECT_TRUE(d->isvalid(pinpid_xml::elem::plugin_description));
  // none accepts any tag, so this asks only whether the document is valid.
  EXPECT_TRUE(d->isvalid(pinpid_xml::elem::none));
  EXPECT_FALSE(d->isvalid(pinpid_xml::elem::plugin));
  EXPECT_STREQ(d->get_exe().c_str(), "qktar");
  EXPECT_STREQ(d->get_version().c_str(), "7.2.101-32");
  EXPECT_STREQ(d->get_pid().c_str(), "qksql");
  EXPECT_EQ(d->get_pid_ordinal(), 6);
  EXPECT_STREQ(d->get_osname().c_str(), "linux");
  EXPECT_STREQ(d->get_processortype().c_str(), "x64");
  EXPECT_STREQ(d->get_flags().c_str(), "a&b");
  // The same attribute as the line before, read without replacing the entity.
  EXPECT_STREQ(d->get_raw(pinpid_xml::attr::flags).c_str(), "a&amp;b");
  EXPECT_EQ(d->get_id(), 3006);
  EXPECT_STREQ(d->get_pluginname().c_str(), "SQL <Server>");
  // Absent attributes.
  EXPECT_FALSE(d->has(pinpid_xml::attr::dtlt));
  // Both fallbacks are tried, since one alone could not tell a returned fallback from a fixed
  // answer.
  EXPECT_TRUE(d->get_dtlt(true));
  EXPECT_FALSE(d->get_dtlt(false));
  EXPECT_EQ(d->get_int(pinpid_xml::attr::appname), 0);
  EXPECT_STREQ(d->get(pinpid_xml::attr::desc).c_str(), "");
}

TEST(pinpid_xml, the_plugin_element_is_the_first_child_or_the_root) {
  pinpid_xmlp bare = description_from("<plugin id=\"1001\" pluginname=\"files\" dtlt=\"no\"/>");
  EXPECT_TRUE(bare->isvalid(pinpid_xml::elem::plugin));
  EXPECT_EQ(bare->get_id(), 1001);
  EXPECT_STREQ(bare->get_pluginname().c_str(), "files");
  // The attribute is present, so its "no" wins over the true fallback.
  EXPECT_FALSE(bare->get_dtlt(true));
  EXPECT_EQ(bare->get_pid_ordinal(), 0);

  // The root tag is compared without regard to case when looking for the plug-in element.
  pinpid_xmlp childless = description_from("<PLUGIN-description exe=\"x\"/>");
  // -1 shows that the root was taken as a wrapper without children; had it been taken as the
  // plug-in itself, the missing id would read as 0.
  EXPECT_EQ(childless->get_id(), -1);
  EXPECT_STREQ(childless->get_pluginname().c_str(), "");
  EXPECT_FALSE(childless->isvalid(pinpid_xml::elem::plugin_description));

  pinpid_xmlp broken = description_from("<plugin-description");
  // Since none matches any tag, only the unfinished markup can make this false.
  EXPECT_FALSE(broken->isvalid(pinpid_xml::elem::none));
}

TEST(pinpid_xml, a_new_document_written_with_the_typed_setters) {
  pinpid_xml d(pinpid_xml::elem::plugin);
  d.set_int(pinpid_xml::attr::id, 3006);
  // Compared while there is a single attribute, so the expected text does not depend on attribute
  // order.
  EXPECT_STREQ(d.image().c_str(), "<plugin id=\"3006\" />\n");
  d.set_bool(pinpid_xml::attr::dtlt, true);
  d.set(pinpid_xml::attr::pluginname, "a<b");
  EXPECT_TRUE(d.get_dtlt(false));
  // set was given plain text, and the stored form is already escaped.
  EXPECT_STREQ(d.get_raw(pinpid_xml::attr::pluginname).c_str(), "a&lt;b");
  EXPECT_STREQ(d.get_raw(pinpid_xml::attr::dtlt).c_str(), "1");
  EXPECT_STREQ(d.message()->tag.c_str(), "plugin");
  // The root is a plain "plugin", so the id is read from the root itself.
  EXPECT_EQ(d.get_id(), 3006);
}

TEST(pinpid_xml, exe_must_be_a_bare_file_name) {
  // Most refused rows contain a separator. "c:qktar" is caught by the colon alone, and ".." by the
  // dot test, as it has none of the three characters.
  struct row {
    const char* exe;
    const char* expected;
  } rows[] = {{"qktar", "qktar"},     {"qktar.exe", "qktar.exe"}, {"", ""},           {"../bin/qktar", ""},
              {"/usr/bin/qktar", ""}, {"C:\\bin\\qktar.exe", ""}, {"sub\\qktar", ""}, {"..", ""},
              {"c:qktar", ""}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.exe);
    pinpid_xml d(pinpid_xml::elem::plugin_description);
    d.set(pinpid_xml::attr::exe, r.exe);
    // A new capture for each row keeps an earlier row's error line from satisfying this one.
    line_capture lines;
    EXPECT_STREQ(d.get_exe().c_str(), r.expected);
    // An error line is due only when a non-empty exe came back empty; the empty row must stay
    // quiet.
    EXPECT_EQ(lines.contains("pinpid_xml::get_exe refused"), *r.expected == 0 && *r.exe != 0);
  }
}

TEST(pinpid_xml, script_dir_joins_one_existing_folder_name) {
  scratch_folder root;
  // Only "scripts" is created, so "missing" is a well-formed name without a folder.
  ASSERT_EQ(mkdir((root / "scripts").c_str(), 0700), 0);
  // refused separates two ways of ending at base: "missing" falls back quietly, while "../scripts"
  // is logged. "scripts/.." is refused for its text, although it would lead back to the root
  // itself.
  struct row {
    const char* sub;  // null: no attribute
    std::string expected;
    bool refused;
  } rows[] = {{nullptr, root.path(), false},     {"scripts", root / "scripts", false},
              {"missing", root.path(), false},   {"../scripts", root.path(), true},
              {"scripts/..", root.path(), true}, {"a\\b", root.path(), true},
              {"/tmp", root.path(), true},       {"..", root.path(), true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.sub ? r.sub : "(none)");
    pinpid_xml d(pinpid_xml::elem::plugin_description);
    if (r.sub) d.set(pinpid_xml::attr::scriptsubdir, r.sub);
    line_capture lines;
    EXPECT_EQ(d.script_dir(ustring(root.path())).to_std(), r.expected);
    EXPECT_EQ(lines.contains("pinpid_xml::script_dir refused"), r.refused);
  }

  // A base in Windows form keeps that form; the folder test goes through the drive mapping.
  native_path::set_drive("Q", ustring(root.path()));
  pinpid_xml d(pinpid_xml::elem::plugin_description);
  d.set(pinpid_xml::attr::scriptsubdir, "scripts");
  EXPECT_STREQ(d.script_dir("Q:\\").c_str(), "Q:\\scripts");
  // The forward slash in the base is rewritten too, because the drive makes it a Windows form.
  EXPECT_STREQ(d.script_dir("Q:/").c_str(), "Q:\\scripts");
  d.set(pinpid_xml::attr::scriptsubdir, "missing");
  // With no such folder the base comes back alone, still in drive form.
  EXPECT_STREQ(d.script_dir("Q:\\").c_str(), "Q:\\");
  native_path::remove_drive("Q");
}

TEST(pinpid_xml, read_from_a_file_or_a_block) {
  scratch_folder root;
  const std::string file = root.write("plugin.xml", kDescription);
  pinpid_xml from_path(upath(file.c_str()), "plugin description");
  EXPECT_TRUE(from_path.isvalid(pinpid_xml::elem::plugin_description));
  EXPECT_EQ(from_path.get_id(), 3006);

  fileref block;
  // strlen leaves the terminating zero out of the block.
  block.from_bytes(kDescription, static_cast<int32_t>(strlen(kDescription)));
  pinpid_xml from_block(block);
  EXPECT_STREQ(from_block.get_pluginname().c_str(), "SQL <Server>");

  // No message: the assertion, then every accessor answers as for an empty document.
  debug::addsrcfileexception("pinpid_xml", 9);
  line_capture lines;
  // With the exception registered above, the failed assertion throws out of the constructor, so no
  // object comes into being.
  EXPECT_THROW(pinpid_xml(upath((root / "missing.xml").c_str()), "plugin description"), server_exception);
  EXPECT_TRUE(lines.contains("Unable to open plugin description file"));
  // The expected text stops at "line" because the number comes from __LINE__ and moves with edits
  // to the source.
  EXPECT_TRUE(lines.contains("assert exception (!xmlp.isnull()), pinpid_xml line"));
  debug::removesrcfileexception("pinpid_xml");
}

}  // namespace
