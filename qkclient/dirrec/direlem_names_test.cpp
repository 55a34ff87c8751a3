/*
 * Checks how an element's file name is cut to a byte limit, joined below a parent path, recognised
 * as a root and renamed when the name is taken. Most cases need no disk: they build an element
 * from a name, set the designator flag, root form or path, and compare the resulting text. The
 * rename test works on real files because rename() probes the file system for each candidate. One
 * test changes the global xflag word 15 and sets it back to zero before it ends.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/xflag.h"
#include "dirrec/direlem.h"
#include "dirrec/dirrec_test_support.h"
#include "scratch_folder.h"

namespace {

using direlem_names = dirrec_test;

// Only the file name is set, so a test that depends on the path, kind, designator flag or root
// form has to set it itself.
DIRELEM named(const std::string& name) {
  DIRELEM e;
  e.set_file_name(ustring(name.c_str()));
  return e;
}

TEST_F(direlem_names, truncated_name_keeps_whole_characters_and_the_extension) {
  // A name exactly at the limit comes back unchanged; cutting starts at one byte more.
  EXPECT_EQ(named(std::string(255, 'a')).truncated_name(255).bytelength(), 255);
  EXPECT_EQ(named(std::string(256, 'a')).truncated_name(255).bytelength(), 255);
  // 295 + ".docx": the first 250 bytes and the extension.
  const ustring cut = named(std::string(295, 'b') + ".docx").truncated_name(255);
  EXPECT_EQ(std::string(cut.c_str()), std::string(250, 'b') + ".docx");
  // A two-byte character straddling the cut is left out whole.
  const ustring utf = named(std::string(249, 'c') + "\xc3\xa9" + std::string(50, 'c') + ".docx").truncated_name(255);
  // The extension leaves 250 bytes, which would end inside the two-byte character at offsets 249
  // and 250, so the result is 254 bytes, one short of the limit.
  EXPECT_EQ(std::string(utf.c_str()), std::string(249, 'c') + ".docx");
  // An extension as long as the limit is dropped and the name cut.
  const ustring no_ext = named("x." + std::string(299, 'e')).truncated_name(255);
  // The extension counts its dot, so it is 300 bytes here and fails the test against 255.
  EXPECT_EQ(no_ext.bytelength(), 255);
  EXPECT_EQ(std::string(no_ext.c_str(), 2), "x.");
}

struct path_case {
  const char* parent;
  const char* name;
  bool designator;
  int root_form;
  const char* expected;
};

TEST_F(direlem_names, calculate_file_path_table) {
  const path_case cases[] = {
      {"", "C:", true, 0, "C:"},
      {"", "server", true, 0, "\\\\server"},
      {"", "server", false, 7, "\\\\server"},
      {"", "Volume{1234}", false, 8, "\\\\?\\Volume{1234}"},
      {"", "plain", false, 0, "plain"},
      {"\\\\server", "share", false, 0, "\\\\server\\share"},
      {"D:\\restore", "a:b*c", false, 0, "D:\\restore\\a_b_c"},
      {"D:\\restore", "c:\\data\\x.bak", true, 0, "D:\\restore\\C\\data\\x.bak"},
      {"D:\\restore", "..", false, 0, "D:\\restore\\__"},
      // A designator's path that would leave the parent stays under it as one plain name.
      {"D:\\restore", "..\\..\\etc", true, 0, "D:\\restore\\.._.._etc"},
      {"D:\\restore", "\\\\evil\\share", true, 0, "D:\\restore\\__evil_share"},
  };
  for (const path_case& c : cases) {
    DIRELEM e = named(c.name);
    // The flag and the root form must be in place before calculate_file_path(), which picks its
    // branch from both.
    e.set_designator(c.designator);
    if (c.root_form) e.set_root_form(static_cast<uint8_t>(c.root_form));
    const upath p = e.calculate_file_path(upath(c.parent), false);
    EXPECT_EQ(std::string(p.image("\\").c_str()), c.expected) << c.parent << " + " << c.name;
    // The flag is used up only when the name is joined below a parent; the branches for an empty
    // parent leave it as it was.
    if (*c.parent) EXPECT_FALSE(e.get_designator());
  }
  DIRELEM full = named("ignored");
  EXPECT_EQ(std::string(full.calculate_file_path(upath("E:\\x"), true).image("\\").c_str()), "E:\\x");
}

TEST_F(direlem_names, roots_and_designators) {
  DIRELEM e = named("C:");
  e.set_path(upath("C:"));
  e.set_kind(DIRELEM::KIND_WINDOWS);
  EXPECT_TRUE(e.is_designator());
  // The drive is now element 0 of 2, so it is no longer the last element and the path lies below
  // the drive.
  e.set_path(upath("C:\\data"));
  EXPECT_FALSE(e.is_designator());
  e.set_path(upath("\\\\server\\share"));
  EXPECT_TRUE(e.is_unc_share_root());
  e.set_root_form(DIRELEM::ROOT_DEVICE);
  EXPECT_TRUE(e.is_device_root());
  EXPECT_FALSE(e.is_server_root());
  // The root-form record is neither written nor read under xflag word 15 bit 0x200.
  xflag[15] = 0x200;
  EXPECT_FALSE(e.is_device_root());
  DIRELEM quiet = named("x");
  quiet.set_root_form(DIRELEM::ROOT_SERVER);
  xflag[15] = 0;
  // set_root_form() returned before writing, so clearing the bit afterwards brings no record to
  // light.
  EXPECT_FALSE(quiet.has_record(DIRREC_ROOT_FORM));
  // A kind-0 element whose path ends in its drive says how it is taken.
  DIRELEM none = named("D:");
  none.set_path(upath("D:"));
  // Emptying the captured output first ties the expected message to the call that follows.
  lines_.clear();
  EXPECT_TRUE(none.is_designator());
  EXPECT_TRUE(lines_.contains("Interpreting NONE kind as drive designator"));
}

TEST_F(direlem_names, rename_finds_the_first_free_name) {
  scratch_folder dir;
  for (const char* name : {"report.txt", "report(1).txt", "data"}) dir.write(name, "x");
  DIRELEM e = named("report.txt");
  e.set_path(upath(ustring((dir.path() + "/report.txt").c_str()), 1, true));
  e.rename();
  // report(1).txt exists, so the loop moves on to 2; the number goes before the extension.
  EXPECT_STREQ(e.get_file_name().c_str(), "report(2).txt");
  EXPECT_EQ(std::string(e.get_path().image("/").c_str()), dir.path() + "/report(2).txt");
  DIRELEM d = named("data");
  d.set_path(upath(ustring((dir.path() + "/data").c_str()), 1, true));
  d.rename();
  EXPECT_STREQ(d.get_file_name().c_str(), "data(1)");
}

}  // namespace
