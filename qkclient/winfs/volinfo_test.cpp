/*
 * Checks the volume record as the value kind of a cache table and by itself. The first test stores
 * and looks up records under paths that differ in letter case; the second runs names and flag
 * words through the constructor, the text form and the flag tests.
 */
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
  // Stored in lower case and looked up in upper case below, so the table must match path keys
  // without regard to case.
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

namespace {

TEST(volinfo, kind_text_and_flag_tests) {
  const struct {
    const char* name;
    uint32_t flags;
    int32_t kind;
  } rows[] = {{"NTFS", 0x8, 2}, {"ntfs", 0x8, 2}, {"ReFS", 1, 3}, {"csvfs", 1, 4}, {"NTFS", 0, 0}, {"FAT32", 2, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(volinfo(r.name, r.flags, "").fs_kind, r.kind);
  }
  // 0x4880af is 0x400000 + 0x80000 + 0x8000 + 0xaf, which sets each bit the eight flag tests read.
  volinfo v("NTFS", 0x4880af, "Data \"1\"");
  EXPECT_STREQ(v.text().c_str(), "[NTFS:0x4880af VolumeName: \"Data \"1\"\"]");
  EXPECT_STREQ(volinfo().text().c_str(), "[:0 VolumeName: \"\"]");
  EXPECT_TRUE(v.case_sensitive_search() && v.case_preserved_names() && v.unicode_on_disk() && v.persistent_acls());
  EXPECT_TRUE(v.disk_quotas() && v.compressed_volume() && v.read_only_volume() && v.hard_links());
  // 0x10 is a bit none of the eight tests reads, so all stay false on a nonzero word.
  volinfo none("NTFS", 0x10, "");
  EXPECT_FALSE(none.case_sensitive_search() || none.case_preserved_names() || none.unicode_on_disk() ||
               none.persistent_acls() || none.disk_quotas() || none.compressed_volume() || none.read_only_volume() ||
               none.hard_links());
}

}  // namespace
