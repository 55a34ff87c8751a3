/*
 * Checks the volume mappings from the texts that fill the table to the three places where they
 * take effect: translate_path, the system-call text of patha, and the translator used for read
 * opens. Captured debug lines serve as evidence of which entries were stored and how a search
 * ended. The table is shared by the whole process, so each test fills it for itself and the
 * fixture empties it afterwards.
 */
#include <gtest/gtest.h>

#include "capture.h"
#include "path/path_test_support.h"
#include "path/upath_win.h"
#include "platform/native_path.h"

namespace {

class volume_mappings : public ::testing::Test {
 protected:
  // Without this a mapping of "E:\" would still redirect paths in the next test.
  void TearDown() override { upath_win::clear_volume_mappings(); }

  static upath translate(const char* text, bool& translated) {
    return upath_win(ustring(text)).translate_path(translated);
  }
};

// Tracing is switched on, so the absence of lines shows that the empty table is noticed before the
// first trace. The flag starts as true to prove that translate_path itself clears it.
TEST_F(volume_mappings, empty_table_translates_nothing_quietly) {
  xflag_guard trace(30, 0x4000);
  line_capture lines;
  bool translated = true;
  const upath same = translate("E:\\dir\\file", translated);
  EXPECT_FALSE(translated);
  EXPECT_STREQ(same.image("\\").c_str(), "E:\\dir\\file");
  EXPECT_TRUE(lines.lines().empty());
}

TEST_F(volume_mappings, pathmap_texts_and_translation) {
  stringlist pathmap;
  // Only the first and last texts are stored: "a=b=c" splits into three pieces, "abc" has no "=",
  // and "X:=" has an empty target.
  for (const char* entry : {"E:=F:\\snap", "a=b=c", "abc", "X:=", "G:=GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3"})
    pathmap.push_back(entry);
  line_capture lines;
  upath_win::set_volume_mappings(pathmap);
  EXPECT_TRUE(lines.contains("upath_win volume mappings after pathmap applied"));
  EXPECT_TRUE(lines.contains("    'E:\\' -> 'F:\\snap'"));
  EXPECT_TRUE(lines.contains("    'G:\\' -> '\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3'"));
  EXPECT_FALSE(lines.contains("    'X:"));
  EXPECT_FALSE(lines.contains("    'a"));

  upath target;
  // Sources compare without regard to case, so "e:\" finds the entry made from "E:", which gained
  // its separator when it was stored.
  EXPECT_TRUE(upath_win::lookup_volume_mapping(upath("e:\\"), target));
  EXPECT_STREQ(target.image("\\").c_str(), "F:\\snap");
  EXPECT_FALSE(upath_win::lookup_volume_mapping(upath("E:"), target));  // the trailing separator counts
  // A miss also empties the target, which still held "F:\snap" from the lookup before.
  EXPECT_TRUE(target.isempty());

  bool translated = false;
  EXPECT_STREQ(translate("E:\\dir\\file", translated).image("\\").c_str(), "F:\\snap\\dir\\file");
  EXPECT_TRUE(translated);
  EXPECT_STREQ(translate("e:\\dir\\", translated).image("\\").c_str(), "F:\\snap\\dir\\");
  EXPECT_STREQ(translate("G:\\a", translated).image("\\").c_str(),
               "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\\a");
  translate("C:\\a", translated);
  EXPECT_FALSE(translated);

  // The text of a system call goes through the translation unless the debug word says otherwise.
  const upath p("E:\\dir\\file");
  EXPECT_STREQ(p.patha("CreateFile", true, true).c_str(), "\\\\?\\F:\\snap\\dir\\file");
  EXPECT_STREQ(p.patha("CreateFile", false, true).c_str(), "\\\\?\\E:\\dir\\file");
  // This bit overrides the translate argument: the same call now keeps "E:", while the long form
  // is still applied.
  xflag_guard no_translation(13, 0x40000);
  EXPECT_STREQ(p.patha("CreateFile", true, true).c_str(), "\\\\?\\E:\\dir\\file");
}

// The file layer's read opens follow the mappings through the translator the table installs.
TEST_F(volume_mappings, read_opens_of_files_follow_the_mappings) {
  upath_win::add_volume_mapping(upath("E:\\"), upath("F:\\"));
  EXPECT_EQ(native_path::translate_volume("E:\\f.txt"), "F:\\f.txt");
  EXPECT_EQ(native_path::translate_volume("C:\\f.txt"), "C:\\f.txt");
  EXPECT_EQ(native_path::translate_volume("/var/f.txt"), "/var/f.txt");
  // Clearing leaves the translator in place, so this shows that it passes the text through once
  // the table is empty.
  upath_win::clear_volume_mappings();
  EXPECT_EQ(native_path::translate_volume("E:\\f.txt"), "E:\\f.txt");
}

// The "E:\" entry also keeps the table from being empty, which is what lets the "H:\a" search run
// and leave its trace. "H:\" is a single element, so that search ends after one failed lookup.
TEST_F(volume_mappings, the_search_walks_up_to_a_mapped_parent) {
  xflag_guard trace(30, 0x4000);
  upath_win::add_volume_mapping(upath("E:\\"), upath("F:\\"));
  upath_win::add_volume_mapping(upath("H:\\"), upath(""));  // an empty target is ignored
  line_capture lines;
  bool translated = false;
  EXPECT_STREQ(translate("E:\\a\\b", translated).image("\\").c_str(), "F:\\a\\b");
  EXPECT_TRUE(lines.contains("upath_win::translate_path translating 'E:\\a\\b'"));
  EXPECT_TRUE(lines.contains("   upath_win::translate_path translated E:\\a\\b -> F:\\a\\b"));
  upath none;
  EXPECT_FALSE(upath_win::lookup_volume_mapping(upath("H:\\"), none));
  // Drops the lines of the successful search, so the next checks can only match the "H:\a" one.
  lines.clear();
  translate("H:\\a", translated);
  EXPECT_FALSE(translated);
  EXPECT_TRUE(lines.contains("   upath_win::translate_path WARN mtpath lookup failed (H:\\)"));
  EXPECT_TRUE(lines.contains("upath_win::translate_path no translation for Path 'H:\\a'"));
}

}  // namespace
