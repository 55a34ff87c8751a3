/*
 * Checks ReparsePoints in two parts. The plain tests pass type numbers and tags to static lookups
 * and compare the names and types that come back, unknown values included. The fixture tests
 * change the restore options, which belong to the class and not to an object, and read them back
 * through the accessors and the link-type predicates. Because those options and the xflag words
 * outlast a test, the fixture puts them back after its tests, and the settings test relies on
 * finding the defaults when it starts.
 */
#include "winfs/reparse_points.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/xflag.h"
#include "capture.h"
#include "diag/debug.h"

namespace {

// Numbers outside the named range, here -1 and 99, must give the same text as 13 and not index
// past a table.
TEST(reparse_points, type_names) {
  const struct {
    int32_t type;
    const char* name;
  } rows[] = {{0, "REPARSE_USER_SYMLINK_DIR"},
              {1, "REPARSE_USER_DIR_JUNCTION"},
              {2, "REPARSE_SYSTEM_DIR_JUNCTION"},
              {3, "REPARSE_NONE"},
              {4, "REPARSE_USER_MOUNT_POINT"},
              {5, "REPARSE_USER_SYMLINK_FILE"},
              {6, "REPARSE_SYSTEM_SYMLINK_DIR"},
              {7, "REPARSE_DEDUP"},
              {8, "REPARSE_DFS"},
              {9, "REPARSE_SIS"},
              {10, "REPARSE_CLUSTERSHAREDVOL"},
              {11, "REPARSE_UNKNOWN_MSFT"},
              {12, "REPARSE_NON_MSFT"},
              {13, "REPARSE_UNKNOWN"},
              {-1, "REPARSE_UNKNOWN"},
              {99, "REPARSE_UNKNOWN"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type);
    EXPECT_STREQ(ReparsePoints::TypeName(r.type), r.name);
  }
}

// The mount-point and symlink tags expect REPARSE_UNKNOWN because several types share each of
// them, so the tag alone cannot choose. The last rows show that name and type are decided
// separately: 0x7FFFFFFF and 0x80000000 have the same name, but the top bit moves the type from
// REPARSE_NON_MSFT to REPARSE_UNKNOWN_MSFT.
TEST(reparse_points, tag_names_and_the_type_a_tag_decides) {
  const struct {
    uint32_t tag;
    const char* name;
    int32_t type;
  } rows[] = {
      {0x00000010, "EnterpriseArchive ?", REPARSE_NON_MSFT},
      {0x80000006, "IO_REPARSE_TAG_HSM2", REPARSE_UNKNOWN_MSFT},
      {0x80000007, "IO_REPARSE_TAG_SIS", REPARSE_SIS},
      {0x80000008, "IO_REPARSE_TAG_WIM", REPARSE_UNKNOWN_MSFT},
      {0x80000009, "IO_REPARSE_TAG_CSV", REPARSE_CLUSTERSHAREDVOL},
      {0x8000000A, "IO_REPARSE_TAG_DFS", REPARSE_DFS},
      {0x80000012, "IO_REPARSE_TAG_DFSR", REPARSE_DFS},
      {0x80000013, "IO_REPARSE_TAG_DEDUP", REPARSE_DEDUP},
      {0xA0000003, "IO_REPARSE_TAG_MOUNT_POINT", REPARSE_UNKNOWN},
      {0xA000000C, "IO_REPARSE_TAG_SYMLINK", REPARSE_UNKNOWN},
      {0xC0000004, "IO_REPARSE_TAG_HSM", REPARSE_UNKNOWN_MSFT},
      {0x00000000, "IO_REPARSE_TAG_ILLEGAL", REPARSE_NON_MSFT},
      {0x7FFFFFFF, "IO_REPARSE_TAG_ILLEGAL", REPARSE_NON_MSFT},
      {0x80000000, "IO_REPARSE_TAG_ILLEGAL", REPARSE_UNKNOWN_MSFT},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.tag);
    EXPECT_STREQ(ReparsePoints::TagName(r.tag), r.name);
    EXPECT_EQ(ReparsePoints::TypeOfTag(r.tag), r.type);
  }
}

class reparse_settings : public ::testing::Test {
 protected:
  void SetUp() override {
    debug::create("qktest");
    sink_ = fopen("/dev/null", "w");
    if (sink_) debug::redirect(sink_);
    xflag[18] = 0;
    xflag[30] = 0;
  }
  // The options go back to the values that settings_are_set_together_and_traced expects at its
  // start, so the order of the tests does not matter. The sink is closed last, after the debug log
  // that writes to it is gone.
  void TearDown() override {
    ReparsePoints::SetRestoreOptions(0, 1, false, false, false, false);
    xflag[18] = 0;
    xflag[30] = 0;
    debug::destroy();
    if (sink_) fclose(sink_);
  }

  FILE* sink_ = nullptr;
};

TEST_F(reparse_settings, link_sets_and_the_restore_mode) {
  // The range goes one past the named types at both ends, so -1 and 14 must be refused as links.
  // Type 5, the file symlink, is the one link that is not a directory link.
  for (int32_t type = -1; type <= 14; ++type) {
    SCOPED_TRACE(type);
    const bool link = type == 0 || type == 1 || type == 2 || type == 4 || type == 5 || type == 6;
    EXPECT_EQ(ReparsePoints::IsLinkType(type), link);
    EXPECT_EQ(ReparsePoints::IsDirectoryLinkType(type), link && type != 5);
    EXPECT_EQ(ReparsePoints::IsRestorableLinkType(type), link);  // mode 0
  }
  ReparsePoints::SetRestoreOptions(1, 1, false, false, false, false);
  EXPECT_TRUE(ReparsePoints::IsRestorableLinkType(5));
  ReparsePoints::SetRestoreOptions(2, 1, false, false, false, false);
  EXPECT_FALSE(ReparsePoints::IsRestorableLinkType(5));
  EXPECT_EQ(ReparsePoints::restoreMode(), 2);
  // A mode out of range keeps the one before.
  ReparsePoints::SetRestoreOptions(5, 1, false, false, false, false);
  EXPECT_EQ(ReparsePoints::restoreMode(), 2);
  // All bits set would read as -1 if the mode were taken as signed, so this covers the low side of
  // the range check as 5 covers the high side.
  ReparsePoints::SetRestoreOptions(0xFFFFFFFF, 1, false, false, false, false);
  EXPECT_EQ(ReparsePoints::restoreMode(), 2);
}

TEST_F(reparse_settings, settings_are_set_together_and_traced) {
  EXPECT_EQ(ReparsePoints::reparseLimit(), 1);
  EXPECT_FALSE(ReparsePoints::dereference() || ReparsePoints::oneFileSystem() || ReparsePoints::detectHardLinks() ||
               ReparsePoints::cacheReparseInfo());
  line_capture lines;
  ReparsePoints::SetRestoreOptions(1, 3, true, true, true, true);
  EXPECT_FALSE(lines.contains("SetRestoreOptions"));  // the trace is off
  EXPECT_EQ(ReparsePoints::restoreMode(), 1);
  EXPECT_EQ(ReparsePoints::reparseLimit(), 3);
  EXPECT_TRUE(ReparsePoints::dereference() && ReparsePoints::oneFileSystem() && ReparsePoints::detectHardLinks() &&
              ReparsePoints::cacheReparseInfo());

  xflag[30] = 0x8;
  debug::set_tracing(true);
  ReparsePoints::SetRestoreOptions(2, 0, false, true, false, false);
  // The text holds the mode 2, the limit 0 and then the first two switches, false and true, as "0
  // 1".
  EXPECT_TRUE(lines.contains("ReparsePoints::SetRestoreOptions() to 2, 0, 0 1"));
  EXPECT_FALSE(ReparsePoints::detectHardLinks());
  // xflag word 18 bit 0x100000 forces the hard-link search.
  xflag[18] = 0x100000;
  // The arguments repeat the call above, which left the hard-link search off, so the flag alone
  // accounts for the change.
  ReparsePoints::SetRestoreOptions(2, 0, false, true, false, false);
  EXPECT_TRUE(ReparsePoints::detectHardLinks());
}

}  // namespace
