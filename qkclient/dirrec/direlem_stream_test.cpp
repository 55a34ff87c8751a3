/*
 * Checks the element stream record by exporting elements, inflating the bytes into fresh ones and
 * comparing the results. One record written out in hex pins the layout, and damaged copies of it
 * show which error each fault gives and where the offset is left. The last test walks several
 * records in a row with a listing cursor. Logged warnings are looked up in lines_.
 */
#include <gtest/gtest.h>

#include <string>

#include "dirrec/direlem_listing.h"
#include "dirrec/dirrec_pack.h"
#include "dirrec/dirrec_test_support.h"
#include "file/filemem.h"

namespace {

using direlem_stream = dirrec_test;

// The header takes bytes 0 to 39, the Unix record 40 to 59, the name record 60 to 68 and the end
// marker 69 and 70, which makes 71, or 0x47. Other tests patch this text by position, so a change
// in its layout moves their offsets too.
constexpr const char* kUnixRecord =
    "11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 "  // hash
    "21 a0 ff fe 47 00 00 00 05 00 00 00 00 00 00 00 01 80 00 02 "  // magic, length 71, size, kind, attr, ff, 2
    "01 00 10 00 a4 81 a4 81 e8 03 00 00 64 00 00 00 00 00 00 5f "  // kind 1: Unix block and mtime
    "1b 00 05 00 61 2e 74 78 74 "                                   // kind 27: the name
    "ff ff";

TEST_F(direlem_stream, record_is_byte_exact_and_inflates) {
  DIRELEM e = unix_file_element();
  const fileref stream = growable_block();
  e.export_stream_record(stream, 0);
  EXPECT_EQ(hex_of(stream), kUnixRecord);
  DIRELEM back;
  int64_t offset = 0;
  EXPECT_EQ(back.inflate(stream, false, offset), DIRELEM::INFLATE_DONE);
  EXPECT_EQ(offset, 71);
  EXPECT_STREQ(back.get_file_name().c_str(), "a.txt");
  EXPECT_EQ(back.get_base_mtime(), 0x5F000000);
  EXPECT_EQ(back.get_st_uid(), 1000u);
  // The listing reader takes a stream record where it finds one.
  offset = 0;
  ASSERT_TRUE(back.initialize(stream, offset, upath(), false));
  e.set_path(back.get_path());
  EXPECT_TRUE(back.same(e, true, false));
}

// 65534 is the largest size that still fits one piece, and 70000 needs two. The 'y' is the last
// byte of the first piece, so a cut in the wrong place or pieces joined out of order would show.
TEST_F(direlem_stream, security_goes_in_pieces_of_65534) {
  for (int32_t size : {65534, 70000}) {
    DIRELEM e = unix_file_element();
    std::string bytes(static_cast<size_t>(size), 'x');
    bytes[65533] = 'y';
    fileref sec;
    sec.from_bytes(bytes.data(), size);
    e.set_security(sec);
    const fileref stream = growable_block();
    e.export_stream_record(stream, 0);
    // Piece one follows the Unix record at 60: kind 28, 65534 bytes.
    EXPECT_EQ(hex_of(stream.getslice(60, 4)), "1c 00 fe ff");
    if (size == 70000) EXPECT_EQ(hex_of(stream.getslice(60 + 4 + 65534, 4)), "1c 00 72 11");  // 4466
    DIRELEM back;
    int64_t offset = 0;
    ASSERT_EQ(back.inflate(stream, false, offset), DIRELEM::INFLATE_DONE);
    fileref got;
    back.get_security(got);
    EXPECT_TRUE(got == sec) << size;
    // The security records are still walked over when skipped, otherwise the end marker would not
    // be reached and the result would not be INFLATE_DONE.
    DIRELEM skipping;
    offset = 0;
    ASSERT_EQ(skipping.inflate(stream, true, offset), DIRELEM::INFLATE_DONE);
    EXPECT_EQ(skipping.security_size(), 0);
  }
}

TEST_F(direlem_stream, compact_export_keeps_attribute_records_only) {
  DIRELEM e = unix_file_element();
  e.set_backup_tag("tag");
  e.set_nominalsize(9);
  const fileref stream = growable_block();
  e.export_stream_record(stream, DIRELEM::EXPORT_COMPACT | DIRELEM::EXPORT_UNIX_AS_KIND2);
  DIRELEM back;
  int64_t offset = 0;
  ASSERT_EQ(back.inflate(stream, false, offset), DIRELEM::INFLATE_DONE);
  // The tag's record is not of an attribute kind and is dropped, while the nominal size is kept.
  // The name goes as well, since a compact export leaves out the name record.
  EXPECT_FALSE(back.has_record(DIRREC_BACKUPTAG));
  EXPECT_TRUE(back.has_record(DIRREC_NOMINAL_SIZE));
  EXPECT_TRUE(back.get_file_name().isempty());
  EXPECT_EQ(back.get_kind(), DIRELEM::KIND_UNIX_LINKED);
  // Past 256 bytes a compact export warns.
  DIRELEM wide = unix_file_element();
  // Each record takes at least 4 bytes for its kind and length, so 70 of them need 280 or more and
  // pass the limit by themselves.
  for (int i = 0; i < 70; ++i) wide.impl().add(dirrec::create(DIRREC_UNIX));
  wide.export_stream_record(growable_block(), DIRELEM::EXPORT_COMPACT);
  EXPECT_TRUE(lines_.contains("Size of exported metadata for path 'a.txt' is too large"));
}

TEST_F(direlem_stream, a_kind25_record_of_a_windows_element_stays_in_its_list) {
  DIRELEM e;
  e.set_file_name("w");
  e.set_kind(DIRELEM::KIND_NTFS);
  e.set_unixsp(1, 2, 3, 4);
  e.set_kind(DIRELEM::KIND_NTFS);
  const fileref stream = growable_block();
  e.export_stream_record(stream, 0);
  DIRELEM back;
  int64_t offset = 0;
  ASSERT_EQ(back.inflate(stream, false, offset), DIRELEM::INFLATE_DONE);
  // inflate fills the fields from this record only for KIND_UNIX_LINKED, so here the inode stays 0
  // and the record is kept. initialize, given the same bytes, does yield the 3 passed to
  // set_unixsp.
  EXPECT_TRUE(back.has_record(DIRREC_UNIXSP));
  EXPECT_EQ(back.get_ino(), 0u);
  offset = 0;
  ASSERT_TRUE(back.initialize(stream, offset, upath(), false));
  EXPECT_EQ(back.get_ino(), 3u);
}

// Faults found in the header leave the offset at 0, and faults found among the records move it to
// the stated end. With length 0x43 the body stops at 67, inside the name record that runs to 69.
// The patch at 62 makes that name claim 255 bytes. Length 0x29 is 41, one less than header and end
// marker need.
TEST_F(direlem_stream, damaged_records) {
  const fileref good = block_of(kUnixRecord);
  struct damage {
    const char* what;
    int32_t at;
    const char* bytes;
    int32_t code;
    int64_t offset_after;
  };
  const damage cases[] = {
      {"version 1", 39, "01", DIRELEM::INFLATE_VERSION, 0},
      {"magic", 20, "22", DIRELEM::INFLATE_BAD_MAGIC, 0},
      {"length past the end", 24, "48", DIRELEM::INFLATE_PAST_END, 0},
      {"length 4 short", 24, "43", DIRELEM::INFLATE_MISPLACED_END, 0x43},
      {"length below the fixed part", 24, "29", DIRELEM::INFLATE_BAD_LENGTH, 0},
      {"length 0", 24, "00", DIRELEM::INFLATE_BAD_LENGTH, 0},
      {"a record past the length", 62, "ff", DIRELEM::INFLATE_MISPLACED_END, 71},
  };
  for (const damage& d : cases) {
    fileref bad;
    // Patched as a copy, so that each case starts from the undamaged bytes.
    bad.copy_of(good);
    const fileref patch = block_of(d.bytes);
    bad.setdata(d.at, patch.size(), patch.constdata());
    DIRELEM e;
    int64_t offset = 0;
    EXPECT_EQ(e.inflate(bad, false, offset), d.code) << d.what;
    EXPECT_EQ(offset, d.offset_after) << d.what;
  }
  DIRELEM e;
  int64_t offset = 0;
  EXPECT_EQ(e.inflate(good.getslice(0, 39), false, offset), DIRELEM::INFLATE_SHORT);
  EXPECT_EQ(e.inflate(fileref(), false, offset), DIRELEM::INFLATE_SHORT);
}

TEST_F(direlem_stream, a_walk_never_stays_on_one_offset) {
  const fileref listing = growable_block();
  DIRELEM e = unix_file_element();
  e.export_stream_record(listing, 0);
  fileref other;
  other.copy_of(block_of(kUnixRecord));
  const unsigned char v3 = 3;
  other.setdata(39, 1, &v3);
  listing.append(other);
  e.set_file_name("b.txt");
  // This third record starts at 142, after two of 71 bytes, so its length has to be patched at 166
  // and not at 24.
  e.export_stream_record(listing, 0);
  listing_cursor cursor{listing, listing.size64(), 0};
  DIRELEM got;
  ASSERT_TRUE(cursor.next(got));
  EXPECT_STREQ(got.get_file_name().c_str(), "a.txt");
  // inflate does not move the offset for an unknown version, so the walk itself must step over
  // that record to get from 71 to 142.
  ASSERT_TRUE(cursor.next(got));
  EXPECT_STREQ(got.get_file_name().c_str(), "b.txt");
  EXPECT_FALSE(cursor.next(got));
  EXPECT_TRUE(lines_.contains("Skipping an element stream record of version 3 at offset 71"));

  // A record whose length does not cover its header ends the walk with the error.
  const fileref broken = growable_block();
  broken.append(block_of(kUnixRecord));
  const unsigned char tiny = 0x10;
  // Changes the length from 71 to 16, which is too short to step by. The cursor has to go to its
  // end instead, or a caller looping on it could meet the same record again.
  broken.setdata(24, 1, &tiny);
  listing_cursor stop{broken, broken.size64(), 0};
  EXPECT_FALSE(stop.next(got));
  EXPECT_EQ(stop.current, stop.end);
  EXPECT_TRUE(lines_.contains("cannot be read (its length is too small)"));
}

}  // namespace
