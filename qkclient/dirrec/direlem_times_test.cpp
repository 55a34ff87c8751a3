/*
 * Checks what a directory element gives back for its times, Windows attributes, extended flags,
 * inode numbers and mail marks. The tests set values through the element's setters and compare the
 * getters' answers, and for some time records also the stored bytes through record_hex. A time
 * stored in the 32-bit form is read through the 64-bit getter and the other way round, so both
 * conversions are covered. The xflag words steer the element and are set before the calls they
 * affect, while lines_ holds the reported text that the tests search.
 */
#include <gtest/gtest.h>

#include <string>

#include "dirrec/direlem.h"
#include "dirrec/dirrec_pack.h"
#include "dirrec/dirrec_test_support.h"

namespace {

using direlem_times = dirrec_test;

// Ticks are 100 ns steps counted from 1601-01-01 UTC, as in a Windows FILETIME: 11644473600
// seconds lie between that date and 1970, times 10000000.
constexpr uint64_t kEpochTicks = 116444736000000000ULL;  // 1970-01-01 00:00:00 UTC
constexpr uint64_t kTicksPerSecond = 10000000ULL;

TEST_F(direlem_times, the_32_bit_times_converted_to_ticks) {
  DIRELEM e;
  // The outputs start at 9 so that the zero sum after a failed call shows they were overwritten,
  // not left alone.
  uint64_t m = 9, c = 9, a = 9;
  EXPECT_FALSE(e.get_ext64_times(m, c, a));  // no record at all
  EXPECT_EQ(m + c + a, 0u);
  e.set_ext_times(2, 3);
  EXPECT_FALSE(e.get_ext64_times(m, c, a));  // a modification time of 0
  e.set_base_mtime(1);
  // Set ahead of the conversion because the two trace lines checked below are expected from that
  // call.
  xflag[2] = 0x20000;
  ASSERT_TRUE(e.get_ext64_times(m, c, a));
  EXPECT_EQ(m, kEpochTicks + 1 * kTicksPerSecond);
  EXPECT_EQ(c, kEpochTicks + 2 * kTicksPerSecond);
  EXPECT_EQ(a, kEpochTicks + 3 * kTicksPerSecond);
  EXPECT_TRUE(lines_.contains(" has no ext64 time. Converting ext time to ext64"));
  EXPECT_TRUE(
      lines_.contains("DIRELEM::get_ext64_times() ctime=01/01/1970 at 00:00:02:0000, mtime=01/01/1970 at "
                      "00:00:01:0000, atime=01/01/1970 at 00:00:03:0000"));

  // Unlike 0, a negative modification time counts as present and is taken as signed: one second
  // before the epoch is 116444735990000000 ticks.
  e.set_base_mtime(-1);
  ASSERT_TRUE(e.get_ext64_times(m, c, a));
  EXPECT_EQ(m, kEpochTicks - kTicksPerSecond);  // 1969-12-31 23:59:59 UTC
}

TEST_F(direlem_times, the_64_bit_times_converted_to_seconds) {
  DIRELEM e;
  e.set_ext64_times(kEpochTicks + 7 * kTicksPerSecond, kEpochTicks, kEpochTicks + 86400 * kTicksPerSecond);
  // The fields lie in the order modification, change, access. The middle one is the bare epoch,
  // 0x019DB1DED53E8000, with its lowest byte first.
  EXPECT_EQ(record_hex(e, DIRREC_EXT64_TIMES),
            "80 9d 6a d9 de b1 9d 01 00 80 3e d5 de b1 9d 01 00 40 a8 ff a7 b2 9d 01");
  int64_t ctime = 9, atime = 9;
  uint32_t third = 9;
  xflag[2] = 0x20000;
  ASSERT_TRUE(e.get_ext_times(ctime, atime, third));
  // A change time exactly at the epoch is a real value of 0 seconds, so the call succeeds with it.
  EXPECT_EQ(ctime, 0);
  EXPECT_EQ(atime, 86400);
  EXPECT_EQ(third, 0u);
  EXPECT_TRUE(lines_.contains(" has ext64 times"));
  uint64_t m = 0, c = 0, a = 0;
  ASSERT_TRUE(e.get_ext64_times(m, c, a));
  EXPECT_EQ(m, kEpochTicks + 7 * kTicksPerSecond);

  // Past 2038 and past 2106 the seconds stay whole: times are 64-bit.
  DIRELEM late;
  // This lies above 4294967295, so a conversion that passed through 32 bits would lose its high
  // part and fail the comparison.
  const int64_t year_2200 = 7258118400;
  late.set_ext64_times(0, (kEpochTicks / kTicksPerSecond + year_2200) * kTicksPerSecond, 0);
  ASSERT_TRUE(late.get_ext_times(ctime, atime, third));
  EXPECT_EQ(ctime, year_2200);

  // Neither record: false and zeros.
  DIRELEM none;
  EXPECT_FALSE(none.get_ext_times(ctime, atime, third));
  EXPECT_EQ(ctime + atime, 0);
}

TEST_F(direlem_times, the_32_bit_record_saturates_what_it_cannot_hold) {
  DIRELEM e;
  e.set_ext_times(-5, 100);
  // Change time -5 in two's complement, access time 100 (0x64), then the third field as four zero
  // bytes.
  EXPECT_EQ(record_hex(e, DIRREC_EXT_TIMES), "fb ff ff ff 64 00 00 00 00 00 00 00");
  int64_t ctime = 0, atime = 0;
  uint32_t third = 9;
  ASSERT_TRUE(e.get_ext_times(ctime, atime, third));
  EXPECT_EQ(ctime, -5);  // read back sign-extended
  EXPECT_EQ(third, 0u);

  DIRELEM late;
  // The low 32 bits of 2^33 are all zero, so plain truncation would store 0 here. The expected
  // bytes are instead the limits 0x7FFFFFFF and 0x80000000.
  late.set_ext_times(int64_t{1} << 33, -(int64_t{1} << 33));
  EXPECT_EQ(record_hex(late, DIRREC_EXT_TIMES), "ff ff ff 7f 00 00 00 80 00 00 00 00");
  EXPECT_TRUE(lines_.contains("change time 8589934592 does not fit a 32-bit time field: stored as 2147483647"));
  EXPECT_TRUE(lines_.contains("access time -8589934592 does not fit a 32-bit time field: stored as -2147483648"));
}

TEST_F(direlem_times, the_access_time_rules) {
  // Without flags a file keeps its access time and a directory does not. Bit 0x4000 drops it for
  // files too, and bit 0x8000 keeps it even when 0x4000 is also set, as the 0xC000 row shows. A
  // dropped access time reads back as 0 and the other times are unaffected.
  const struct {
    bool directory;
    uint32_t flags;
    bool kept;
  } rows[] = {{false, 0, true},     {true, 0, false},      {false, 0x4000, false},
              {true, 0x8000, true}, {false, 0xC000, true}, {true, 0x4000, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.directory) + " " + std::to_string(r.flags));
    xflag[15] = r.flags;
    // Each form gets its own element, since setting both on one element is reported as a failed
    // assertion.
    DIRELEM e64, e32;
    if (r.directory) {
      e64.mark_directory();
      e32.mark_directory();
    }
    e64.set_ext64_times(1, 2, 3);
    e32.set_ext_times(2, 3);
    uint64_t m, c, a;
    ASSERT_TRUE(e64.get_ext64_times(m, c, a));
    EXPECT_EQ(a, r.kept ? 3u : 0u);
    int64_t c32, a32;
    uint32_t third;
    ASSERT_TRUE(e32.get_ext_times(c32, a32, third));
    EXPECT_EQ(a32, r.kept ? 3 : 0);
    EXPECT_EQ(c32, 2);
  }
  // xflag word 15 bit 0x200: no time records at all.
  xflag[15] = 0x200;
  DIRELEM off;
  off.set_ext_times(1, 2);
  off.set_ext64_times(1, 2, 3);
  EXPECT_EQ(off.impl().record_count(), 0u);
}

// The setter called second finds the other form already there and reports it, yet still adds its
// own record. The two messages differ in the last variable named, tflag or u_atime, which tells
// which setter reported.
TEST_F(direlem_times, one_form_per_element) {
  DIRELEM e;
  e.set_ext_times(1, 2);
  e.set_ext64_times(3, 4, 5);  // reported, written all the same
  EXPECT_TRUE(lines_.contains("assert error (other.get(u_mtime, u_ctime, tflag) == false), direlem line"));
  EXPECT_TRUE(e.has_record(DIRREC_EXT64_TIMES));
  DIRELEM f;
  f.set_ext64_times(3, 4, 5);
  f.set_ext_times(1, 2);
  EXPECT_TRUE(lines_.contains("assert error (other.get(u_mtime, u_ctime, u_atime) == false), direlem line"));
  EXPECT_TRUE(f.has_record(DIRREC_EXT_TIMES));
}

TEST_F(direlem_times, windows_attributes) {
  DIRELEM root;
  root.set_designator(true);
  root.mark_extended_block();
  // 0x27 is 0x20 + 0x04 + 0x02 + 0x01. The root loses system (0x04) and hidden (0x02) and gains
  // directory (0x10), which leaves 0x31.
  root.set_windows_attributes(0x27);
  EXPECT_EQ(root.get_base_attr(), 0x91);  // a root is a plain directory; the extended bit stays
  EXPECT_EQ(root.get_winattr(), 0x31u);
  EXPECT_TRUE(root.is_archive());
  EXPECT_TRUE(root.windows_attributes_taken());

  DIRELEM e;
  e.set_kind(DIRELEM::KIND_NTFS);
  e.set_windows_attributes(0x4000 | 0x1000 | 0x400 | 0x2);
  EXPECT_TRUE(e.is_encrypted() && e.is_offline() && e.is_reparse_point() && e.is_hidden());
  EXPECT_FALSE(e.is_archive());
  e.set_windows_attributes(0x20);
  EXPECT_TRUE(e.is_encrypted() && e.is_offline());  // only ever set
  EXPECT_FALSE(e.is_reparse_point() || e.is_hidden());
  EXPECT_TRUE(e.is_archive());

  e.set_reparse_kind(REPARSE_USER_SYMLINK_FILE);
  e.set_reparse_point_flag(true);
  EXPECT_TRUE(e.is_reparse_point());
  // 0x400 for the reparse point plus 0x20 for archive. The encrypted and offline states set
  // earlier still answer through their own queries but do not appear in this word.
  EXPECT_EQ(e.get_winattr(), 0x420u);
  EXPECT_EQ(e.get_reparse_kind(), REPARSE_USER_SYMLINK_FILE);
  // Clearing the flag also resets the reparse kind, so the two cannot disagree afterwards.
  e.set_reparse_point_flag(false);
  EXPECT_FALSE(e.is_reparse_point());
  EXPECT_EQ(e.get_winattr(), 0x20u);
  EXPECT_EQ(e.get_reparse_kind(), REPARSE_NONE);
}

TEST_F(direlem_times, the_extended_flags) {
  DIRELEM e;
  EXPECT_EQ(e.filecache_extflags(), 0u);
  e.set_kind(DIRELEM::KIND_NTFS);
  e.set_windows_attributes(0x4000 | 0x1000 | 0x400 | 0x10);
  EXPECT_EQ(e.filecache_extflags(), 0x01u | 0x04u | 0x20u);
  e.set_reparse_kind(REPARSE_DEDUP);
  e.set_volume_bit0(true);
  // The deduplication kind and the volume bit add 0x02 and 0x40 to the earlier 0x25.
  EXPECT_EQ(e.filecache_extflags(), 0x67u);
  e.set_kind(DIRELEM::KIND_WINDOWS);  // encrypted counts on kind 4 only
  EXPECT_EQ(e.filecache_extflags(), 0x47u);
}

TEST_F(direlem_times, inodes_and_mail_items) {
  DIRELEM e;
  e.set_kind(DIRELEM::KIND_UNIX);
  // The value is split in two: the low half 7 becomes the inode and the high half 5 lands in rdev,
  // which was still 0, so nothing is reported.
  e.set_inode64(0x0000000500000007ULL);
  EXPECT_EQ(e.get_kind(), 2);
  EXPECT_EQ(e.get_ino(), 7u);
  EXPECT_EQ(e.get_rdev(), 5u);
  EXPECT_EQ(e.get_inode64(), 0x0000000500000007ULL);
  EXPECT_FALSE(lines_.contains("64 bit inode number"));
  DIRELEM device;
  // 0x801 is 2049, the number in the message. The high half of inode 9 is 0 and replaces it, so
  // the device number is lost after the report.
  device.set_rdev(0x801);
  device.set_inode64(9);
  EXPECT_TRUE(lines_.contains("INTERNAL: 64 bit inode number possibly overwrote valid rdev:2049 value."));
  EXPECT_EQ(device.get_rdev(), 0u);

  DIRELEM mail;
  mail.mark_mail_item();
  mail.hide_mail_item();
  EXPECT_TRUE(mail.is_hidden());
  EXPECT_FALSE(lines_.contains("assert"));
  // The same call on an element never marked as a mail item fails both assertions, but execution
  // continues past them.
  DIRELEM file;
  file.hide_mail_item();
  EXPECT_TRUE(lines_.contains("assert error (kind == 9), direlem line"));
  EXPECT_TRUE(lines_.contains("assert error (elem_is_mapi), direlem line"));
}

}  // namespace
