#include "winfs/volinfo.h"

#include <gtest/gtest.h>

#include "base/tassoc.h"

namespace {

TEST(volinfo, cache_table_hands_out_the_empty_record) {
  tassoc<ustring, volinfo> cache;
  volinfo v = cache.get("C:\\Src");
  EXPECT_TRUE(v.fs_name.isempty());
  EXPECT_EQ(v.m_dwSystemFlags, 0u);
  EXPECT_EQ(v.fs_kind, 0);
  EXPECT_TRUE(v.volume_name.isempty());

  volinfo ntfs;
  ntfs.fs_name = "NTFS";
  ntfs.m_dwSystemFlags = 0x8;
  ntfs.fs_kind = 2;
  ntfs.volume_name = "Data";
  cache.set("c:\\src", ntfs);
  volinfo got;
  ASSERT_TRUE(cache.lookup("C:\\SRC", got));
  EXPECT_STREQ(got.fs_name.c_str(), "NTFS");
  EXPECT_EQ(got.m_dwSystemFlags, 0x8u);
  EXPECT_EQ(got.fs_kind, 2);
  EXPECT_STREQ(got.volume_name.c_str(), "Data");
  EXPECT_EQ(got.fs_name.body(), ntfs.fs_name.body());  // copies share the text
}

}  // namespace
