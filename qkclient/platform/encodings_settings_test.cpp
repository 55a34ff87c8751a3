/*
 * Checks how settings become code pages, from inline elements, from XML files on disk and from a
 * file block held in memory. The pages and the drive mapping are process-wide, so the fixture puts
 * both back after each test.
 */
#include "platform/encodings_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/native_path.h"
#include "scratch_folder.h"

namespace {

// A file block as the settings read it.
struct setting_file {
  // Null and empty are separate states here, so both ways of having no content can be tested.
  std::string bytes;
  bool null = false;
  bool isnull() const { return null; }
  int32_t size() const { return static_cast<int32_t>(bytes.size()); }
  void read(int32_t offset, int32_t count, char* out) const { memcpy(out, bytes.data() + offset, count); }
};

class encodings_settings_test : public ::testing::Test {
 protected:
  void TearDown() override {
    fs_paths_codepage = names_codepage = CP_UTF8_PAGE;
    native_path::clear();
  }
  scratch_folder scratch;
};

TEST_F(encodings_settings_test, inline_settings) {
  EXPECT_EQ(apply_encodings_settings("  <encodings fs-paths=\"1252\" names=\"65001\" />  "), 65001);
  EXPECT_EQ(fs_paths_codepage, 1252);
  EXPECT_EQ(names_codepage, 65001);
  // The missing "fs-paths" returns to 65001 instead of keeping the 1252 set by the call before.
  EXPECT_EQ(apply_encodings_settings("<encodings names='850'/>"), 850);
  EXPECT_EQ(fs_paths_codepage, 65001);
  EXPECT_EQ(apply_encodings_settings("<encodings/>"), 65001);
  EXPECT_EQ(fs_paths_codepage, 65001);

  int32_t value = 7;
  // The key is present, so the answer is true even though its text converts to 0.
  EXPECT_TRUE(get_encodings_setting("<encodings names=\"x1\"/>", "names", value));
  EXPECT_EQ(value, 0);  // not a number
  value = 7;
  EXPECT_FALSE(get_encodings_setting("<encodings names=\"1\"/>", "fs-paths", value));
  EXPECT_EQ(value, 7);
  // The element is never closed, so the parser throws and the result is none.
  EXPECT_FALSE(load_encodings_settings("<encodings names=\"1\""));  // not XML
}

TEST_F(encodings_settings_test, settings_that_yield_nothing) {
  EXPECT_FALSE(load_encodings_settings(""));
  EXPECT_FALSE(load_encodings_settings("    "));
  EXPECT_FALSE(load_encodings_settings(ustring(scratch.path())));  // a folder
  EXPECT_FALSE(load_encodings_settings(ustring(scratch / "missing.xml")));
  EXPECT_FALSE(load_encodings_settings("Q:\\settings.xml"));  // a drive without a mapping
  // "<encoding" without the s is a path.
  EXPECT_FALSE(load_encodings_settings("<encoding names=\"1\"/>"));
}

TEST_F(encodings_settings_test, a_file_without_the_pages_gives_its_ansi_page_as_fallback) {
  const std::string xml = "<encodings codepage-ansi=\"1252\" codepage-oem=\"1\"/>\n";
  std::string path = scratch.write("enc/report.xml", xml);
  native_path::set_drive("E", ustring(scratch.path()));
  // The same XML serves as the file behind the path and as the block, so both routes can be
  // compared.
  setting_file file{xml};

  apply_encodings_settings_from(ustring(path), file);
  EXPECT_EQ(fs_paths_codepage, 1252);
  EXPECT_EQ(names_codepage, 1252);
  // Without a block, "codepage-ansi" is not consulted: the setting is asked only for the two page
  // keys, so the result is 65001 where the call above gave 1252.
  EXPECT_EQ(apply_encodings_settings("E:\\enc\\report.xml"), 65001);
  EXPECT_EQ(fs_paths_codepage, 65001);

  // The setting's own pages come first; the file fills what it lacks.
  apply_encodings_settings_from("<encodings names=\"850\"/>", file);
  EXPECT_EQ(fs_paths_codepage, 1252);
  EXPECT_EQ(names_codepage, 850);

  int32_t page = 0;
  read_codepage_setting("names", page, setting_file{"<encodings names=\"437\"/>"});
  EXPECT_EQ(page, 437);
  // The page still holds 437 from the call before, so this also shows that a null block resets it.
  read_codepage_setting("names", page, setting_file{"", true});
  EXPECT_EQ(page, 65001);
  read_codepage_setting("names", page, setting_file{""});
  EXPECT_EQ(page, 65001);
  // The element's name is not checked; 65001 results because it has neither the key nor
  // "codepage-ansi".
  read_codepage_setting("names", page, setting_file{"<other/>"});
  EXPECT_EQ(page, 65001);
}

TEST_F(encodings_settings_test, parsed_values_are_unescaped) {
  std::optional<element_shape> e = parse_setting_element("<encodings codepage-ansi-name=\"a &amp; b\"/>");
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->tag.c_str(), "encodings");
  EXPECT_STREQ(e->get("codepage-ansi-name")->c_str(), "a & b");
}

}  // namespace
