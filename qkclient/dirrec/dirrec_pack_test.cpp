/*
 * Checks the typed packs that store and fetch the data of one record on an element, first as exact
 * hex and then by reading the values back. put_record plants raw bytes past a pack's own set, so
 * that the size checks in get can be reached. The storage-only packs are checked on a stream
 * instead: write_fields appends records, dirrec::read splits them again and the parse functions
 * decode their data. The fixture captures the debug lines that the tests of reported errors look
 * at.
 */
#include "dirrec/dirrec_pack.h"

#include <gtest/gtest.h>

#include <string>

#include "dirrec/direlem.h"
#include "dirrec/dirrec_storageonly.h"
#include "dirrec/dirrec_test_support.h"
#include "file/filemem.h"

namespace {

using dirrec_packs = dirrec_test;

// Gives the element a record of the kind holding the bytes.
void put_record(DIRELEM& e, int32_t kind, const std::string& hex) { dirrec_pack(&e, kind).set_data(block_of(hex)); }

// All the records are set on one element before any is read, so a pack that disturbed a record of
// another kind would show in the hex table. The table fixes the stored layout, and the gets after
// it check the reading side on the same bytes.
TEST_F(dirrec_packs, golden_vectors_of_the_fixed_layouts) {
  DIRELEM e;
  // The middle 5 is stored as 1, so the bytes are 02 01 07 and the get below gives 2 * 100 + 1 *
  // 10 + 7 = 217.
  dirrec_pack::triple_byte_data(&e, 44).set(2, 5, 7);
  dirrec_pack::size64_data(&e, 39).set(0x0102030405060708ULL);
  dirrec_pack::counters_data(&e, 38).set(1, 2, 3);
  dirrec_pack::unixsp_data(&e, 25).set(unixsp_block{.dev = 1, .ino = 2, .nlink = 3, .rdev = 4});
  // One byte and two 64-bit values take 17 bytes without padding. Only the top byte of the last
  // value is set, so 22 must come out as the very last byte, which shows both the width and the
  // little-endian order.
  dirrec_pack::typed_pair_data(&e, 23).set(8, 0x11, 0x2200000000000000ULL);
  dirrec_pack::flag_data(&e, 19).set(true);
  // set takes two values but the record holds three 32-bit words: 100 is 64, 200 is c8 and the
  // third word is 0. The get below therefore sums to 300.
  dirrec_pack::ext_times(&e, 15).set(100, 200);
  dirrec_pack::ext64_times(&e, 47).set(1, 2, 3);
  dirrec_pack::uint32_data(&e, 60).set(0xA1B2C3D4);
  dirrec_pack::uint32_uint64_data(&e, 61).set(5, 6);
  dirrec_pack::uint64_flag_data(&e, 62).set(9, 1);
  dirrec_pack::uint32_blob_data(&e, 63).set(7, block_of("aabb"));
  // A region list is a 32-bit count, then nine bytes for each region: a kind byte and a 64-bit
  // end. 4096 is 0x1000, so its bytes begin 00 10. The typed list puts one more byte ahead of the
  // count.
  dirrec_pack::regions_data(&e, 64).set({{1, 4096}});
  dirrec_pack::typed_regions_data(&e, 65).set(3, {{2, 10}});
  const struct {
    int32_t kind;
    std::string hex;
  } rows[] = {
      {44, "02 01 07"},
      {39, "08 07 06 05 04 03 02 01"},
      {38, "01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00"},
      {25, "01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00"},
      {23, "08 11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 22"},
      {19, "01"},
      {15, "64 00 00 00 c8 00 00 00 00 00 00 00"},
      {47, "01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00"},
      {60, "d4 c3 b2 a1"},
      {61, "05 00 00 00 06 00 00 00 00 00 00 00"},
      {62, "09 00 00 00 00 00 00 00 01"},
      {63, "07 00 00 00 aa bb"},
      {64, "01 00 00 00 01 00 10 00 00 00 00 00 00"},
      {65, "03 01 00 00 00 02 0a 00 00 00 00 00 00 00"},
  };
  // record_hex answers "none" for a kind without a record, so a set that stored nothing fails here
  // as a text difference.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    EXPECT_EQ(record_hex(e, r.kind), r.hex);
  }

  uint8_t b0, b1, b2;
  uint64_t u0, u1, u2;
  uint32_t w0, w1, w2;
  bool flag = false;
  ASSERT_TRUE(dirrec_pack::triple_byte_data(&e, 44).get(b0, b1, b2));
  // Giving each value its own decimal place lets one comparison catch swapped values as well as
  // wrong ones.
  EXPECT_EQ(b0 * 100 + b1 * 10 + b2, 217);
  ASSERT_TRUE(dirrec_pack::size64_data(&e, 39).get(u0));
  EXPECT_EQ(u0, 0x0102030405060708ULL);
  ASSERT_TRUE(dirrec_pack::counters_data(&e, 38).get(u0, u1, u2));
  EXPECT_EQ(u0 + u1 * 10 + u2 * 100, 321u);
  unixsp_block sp;
  ASSERT_TRUE(dirrec_pack::unixsp_data(&e, 25).get(sp));
  EXPECT_EQ(sp, (unixsp_block{.dev = 1, .ino = 2, .nlink = 3, .rdev = 4}));
  ASSERT_TRUE(dirrec_pack::typed_pair_data(&e, 23).get(b0, u0, u1));
  EXPECT_EQ(b0, 8);
  EXPECT_EQ(u1, 0x2200000000000000ULL);
  ASSERT_TRUE(dirrec_pack::flag_data(&e, 19).get(flag));
  EXPECT_TRUE(flag);
  ASSERT_TRUE(dirrec_pack::ext_times(&e, 15).get(w0, w1, w2));
  EXPECT_EQ(w0 + w1 + w2, 300u);
  ASSERT_TRUE(dirrec_pack::ext64_times(&e, 47).get(u0, u1, u2));
  EXPECT_EQ(u0 * 100 + u1 * 10 + u2, 123u);
  ASSERT_TRUE(dirrec_pack::uint32_data(&e, 60).get(w0));
  EXPECT_EQ(w0, 0xA1B2C3D4u);
  ASSERT_TRUE(dirrec_pack::uint32_uint64_data(&e, 61).get(w0, u0));
  EXPECT_EQ(w0 * 10 + u0, 56u);
  ASSERT_TRUE(dirrec_pack::uint64_flag_data(&e, 62).get(u0, b0));
  EXPECT_EQ(u0 * 10 + b0, 91u);
  fileref blob;
  ASSERT_TRUE(dirrec_pack::uint32_blob_data(&e, 63).get(w0, blob));
  EXPECT_EQ(w0, 7u);
  // The blob has no length of its own: it is what remains of the six bytes after the 32-bit value.
  EXPECT_EQ(hex_of(blob), "aa bb");
  endoffsets_t regions;
  ASSERT_TRUE(dirrec_pack::regions_data(&e, 64).get(regions));
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].end, 4096);
  ASSERT_TRUE(dirrec_pack::typed_regions_data(&e, 65).get(b0, regions));
  EXPECT_EQ(b0, 3);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].kind, 2);
  EXPECT_EQ(regions[0].end, 10);
}

TEST_F(dirrec_packs, a_second_write_replaces_the_data_of_the_one_record) {
  DIRELEM e;
  dirrec_pack::flag_data(&e, 19).set(5);
  EXPECT_EQ(record_hex(e, 19), "01");  // stored as (flag != 0)
  // This record goes in second so that the place check below means something: had the rewrite
  // removed the flag record and added it again, it would sit at index 1.
  dirrec_pack::size64_data(&e, 39).set(1);
  dirrec_pack::flag_data(&e, 19).set(false);
  // Three sets over two kinds must leave two records. Lookup answers the first record of a kind,
  // so a duplicate would keep the old data in view.
  EXPECT_EQ(e.impl().record_count(), 2u);
  EXPECT_EQ(record_hex(e, 19), "00");
  EXPECT_EQ(e.impl().record_at(0)->kind(), 19);  // kept its place
}

// The outputs start at 9 so that one left alone can be told from one set to 0. The packs differ
// here: without a record, size64_data keeps its output, triple_byte_data and flag_data clear
// theirs, and typed_pair_data clears only the leading byte.
TEST_F(dirrec_packs, wrong_sizes_and_missing_records) {
  DIRELEM e;
  uint8_t b0 = 9, b1 = 9, b2 = 9;
  uint64_t u0 = 9, u1 = 9, u2 = 9;
  uint32_t w0 = 9, w1 = 9, w2 = 9;
  bool flag = true;
  // No record: what each pack leaves.
  EXPECT_FALSE(dirrec_pack::size64_data(&e, 39).get(u0));
  EXPECT_EQ(u0, 9u);  // unchanged
  EXPECT_FALSE(dirrec_pack::triple_byte_data(&e, 44).get(b0, b1, b2));
  EXPECT_EQ(b0 + b1 + b2, 0);
  EXPECT_FALSE(dirrec_pack::flag_data(&e, 19).get(flag));
  EXPECT_FALSE(flag);
  u1 = u2 = 9;
  // The triple's get has just cleared b0, so it is raised again to show that typed_pair_data
  // clears it too.
  b0 = 9;
  EXPECT_FALSE(dirrec_pack::typed_pair_data(&e, 23).get(b0, u1, u2));
  EXPECT_EQ(b0, 0);
  EXPECT_EQ(u1 + u2, 18u);  // the values stay

  // One byte short of the 24 that three 64-bit values need.
  put_record(e, 47, hex_run(23, "01"));
  EXPECT_FALSE(dirrec_pack::ext64_times(&e, 47).get(u0, u1, u2));
  EXPECT_EQ(u0 + u1 + u2, 0u);
  put_record(e, 39, hex_run(9, "01"));
  // The failed get above left u0 at 0. Raised to 9, it shows that size64_data clears its output
  // for a wrong size, although it keeps it when there is no record.
  u0 = 9;
  EXPECT_FALSE(dirrec_pack::size64_data(&e, 39).get(u0));
  EXPECT_EQ(u0, 0u);  // a record of another size gives 0
  put_record(e, 15, hex_run(11, "01"));
  EXPECT_FALSE(dirrec_pack::ext_times(&e, 15).get(w0, w1, w2));
  EXPECT_EQ(w0 + w1 + w2, 0u);
  put_record(e, 25, hex_run(15, "01"));
  // A nonzero field to start with, so that is_zero proves the failed get cleared the block.
  unixsp_block sp{.dev = 5};
  EXPECT_FALSE(dirrec_pack::unixsp_data(&e, 25).get(sp));
  EXPECT_TRUE(sp.is_zero());
  put_record(e, 44, "01 02");
  EXPECT_FALSE(dirrec_pack::triple_byte_data(&e, 44).get(b0, b1, b2));
  put_record(e, 44, "01 02 03 04");  // longer: the first three bytes
  EXPECT_TRUE(dirrec_pack::triple_byte_data(&e, 44).get(b0, b1, b2));
  EXPECT_EQ(b2, 3);
  // The record exists but holds no byte, which get refuses just as it refuses a missing record.
  put_record(e, 19, "");
  EXPECT_FALSE(dirrec_pack::flag_data(&e, 19).get(flag));
  put_record(e, 19, "01 00");  // longer: its first byte decides
  EXPECT_TRUE(dirrec_pack::flag_data(&e, 19).get(flag));
  EXPECT_TRUE(flag);
  put_record(e, 19, "02");
  // The answer tells whether the record could be read, not what the flag is: a stored 2 gives true
  // with the flag false.
  EXPECT_TRUE(dirrec_pack::flag_data(&e, 19).get(flag));
  EXPECT_FALSE(flag);  // true only for 1
  put_record(e, 63, "01 02 03");
  fileref blob = block_of("ff");
  // The time packs cleared w0 earlier. At 9 again, it shows that this pack leaves both outputs
  // alone when the record is shorter than its 32-bit value.
  w0 = 9;
  EXPECT_FALSE(dirrec_pack::uint32_blob_data(&e, 63).get(w0, blob));
  EXPECT_EQ(w0, 9u);
  EXPECT_EQ(hex_of(blob), "ff");

  // A region list of the wrong size is reported by its parser.
  put_record(e, 64, "01 00 00 00 01");
  // The five bytes announce one region but carry only one of its nine bytes. The entry placed here
  // beforehand shows that the failed parse does not empty the list.
  endoffsets_t regions = {{4, 4}};
  EXPECT_FALSE(dirrec_pack::regions_data(&e, 64).get(regions));
  EXPECT_EQ(regions.size(), 1u);
  EXPECT_TRUE(lines_.contains("data_regions::inflate called with wrong sized data buffer"));
  put_record(e, 65, "");
  EXPECT_FALSE(dirrec_pack::typed_regions_data(&e, 65).get(b0, regions));
  // A typed list of 1 + 4 + 9 bytes with count 1.
  put_record(e, 65, "07 01 00 00 00 03 00 01 00 00 00 00 00 00");
  // Traced through: 07 is the leading byte, 01 00 00 00 the count, 03 the region's kind, and 00 01
  // with six zero bytes its end, 256.
  ASSERT_TRUE(dirrec_pack::typed_regions_data(&e, 65).get(b0, regions));
  EXPECT_EQ(b0, 7);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].kind, 3);
  EXPECT_EQ(regions[0].end, 256);
}

TEST_F(dirrec_packs, the_frame_without_an_element) {
  fileref data = block_of("01");
  // Without an element each operation answers false, and get_data leaves the caller's handle as it
  // was.
  dirrec_pack pack(nullptr, 19);
  EXPECT_FALSE(pack.get_data(data));
  EXPECT_EQ(hex_of(data), "01");
  EXPECT_FALSE(pack.set_data(data));
  EXPECT_FALSE(pack.create_record());
  bool flag = true;
  dirrec_pack::flag_data(nullptr, 19).set(true);  // builds the block, stores nothing
  EXPECT_FALSE(dirrec_pack::flag_data(nullptr, 19).get(flag));

  DIRELEM e;
  // create_record puts a record without data on the element at once. The pointer comparison below
  // shows that the handle and the element share that one record.
  dirrecref made = dirrec_pack(&e, 77).create_record();
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->get_data().isnull());
  EXPECT_EQ(e.impl().find(77).get(), made.get());
}

TEST_F(dirrec_packs, the_triple_of_two_steps) {
  DIRELEM e;
  dirrec_pack::uint64_triple_flag_data pack(&e, 66);
  // update only fills in a record that is already there, so it must follow create; before that it
  // answers false.
  EXPECT_FALSE(pack.update(3, 1));
  pack.create(1, 2);
  // The record has its full 25 bytes from the start: two values of 8 bytes, then 9 zero bytes that
  // hold the place of the third value and the flag.
  EXPECT_EQ(record_hex(e, 66), "01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 " + hex_run(9, "00"));
  EXPECT_TRUE(pack.update(3, 1));
  uint64_t a, b, c;
  uint8_t flag;
  ASSERT_TRUE(pack.get(a, b, c, flag));
  EXPECT_EQ(a * 100 + b * 10 + c, 123u);
  EXPECT_EQ(flag, 1);
  // Made again over an existing record: reported, and the data replaced.
  pack.create(4, 5);
  EXPECT_TRUE(lines_.contains("assert error (!get_data(data)), dirrec_pack line"));
  ASSERT_TRUE(pack.get(a, b, c, flag));
  // The third value is 0 again, giving 4 * 100 + 5 * 10 + 0: a second create does not keep what
  // update stored.
  EXPECT_EQ(a * 100 + b * 10 + c, 450u);
  EXPECT_EQ(e.impl().record_count(), 1u);
}

TEST_F(dirrec_packs, an_update_leaves_the_stream_it_was_read_from_alone) {
  // A kind 66 record in stream form: 42 00 is the kind, 19 00 the length 25, then the data.
  const fileref stream = block_of("42 00 19 00 " + hex_run(25, "00"));
  int64_t offset = 0;
  DIRELEM e;
  // A record read this way holds a slice of the stream, so update has to write into a copy.
  // Changing the bytes in place would alter the stream under its other users.
  e.impl().add(dirrec::read(stream, offset));
  ASSERT_TRUE(dirrec_pack::uint64_triple_flag_data(&e, 66).update(0xFF, 1));
  EXPECT_EQ(hex_of(stream), "42 00 19 00 " + hex_run(25, "00"));
  // Bytes 16 to 24 are the part update writes: the third value, then the flag.
  EXPECT_EQ(hex_of(e.impl().find(66)->get_data().getslice(16, 9)), "ff 00 00 00 00 00 00 00 01");
}

TEST_F(dirrec_packs, storage_only_packs) {
  fileref stream;
  stream.attach(new filelist(0));
  dirrec_pack_storageonly::unixdirelem unix_pack;
  dirrec_pack_storageonly::unixspdirelem unixsp_pack;
  dirrec_pack_storageonly::windirelem win_pack;
  // The nominal size counts the attribute block alone; the record written below has 16 bytes
  // because the 4-byte time follows the block.
  EXPECT_EQ(unix_pack.nominal_size(), 12);
  EXPECT_EQ(unixsp_pack.nominal_size(), 16);
  EXPECT_EQ(win_pack.nominal_size(), 5);
  const unixreg_block reg{.st_mode = 0x81A4, .mode2 = 0x81A4, .st_uid = 1000, .st_gid = 100};
  ASSERT_TRUE(unix_pack.write_fields(reg, 0x5F000000, stream));
  ASSERT_TRUE(unixsp_pack.write_fields(unixsp_block{.dev = 0x801, .ino = 77, .nlink = 2, .rdev = 0}, stream));
  ASSERT_TRUE(win_pack.write_fields(0x20, 1, stream));
  EXPECT_TRUE(unix_pack.get_data().isnull());  // the data goes with the write
  EXPECT_EQ(hex_of(stream),
            "01 00 10 00 a4 81 a4 81 e8 03 00 00 64 00 00 00 00 00 00 5f "
            "19 00 10 00 01 08 00 00 4d 00 00 00 02 00 00 00 00 00 00 00 "
            "04 00 05 00 20 00 00 00 01");

  // The parsers read the records back, and refuse any other size.
  int64_t offset = 0;
  // Each read moves the offset past a 4-byte header and the data, from 0 to 20, 40 and 49, so the
  // reads must keep the order of the writes.
  dirrecref r1 = dirrec::read(stream, offset);
  dirrecref r25 = dirrec::read(stream, offset);
  dirrecref r4 = dirrec::read(stream, offset);
  unixreg_block back;
  uint32_t mtime = 0;
  ASSERT_TRUE(dirrec_pack_storageonly::unixdirelem_parse(r1->get_data(), back, mtime));
  EXPECT_EQ(back, reg);
  EXPECT_EQ(mtime, 0x5F000000u);
  unixsp_block sp;
  ASSERT_TRUE(dirrec_pack_storageonly::unixspdirelem_parse(r25->get_data(), sp));
  EXPECT_EQ(sp.ino, 77u);
  uint32_t attributes = 9;
  uint8_t flag = 9;
  ASSERT_TRUE(dirrec_pack_storageonly::windirelem_parse(r4->get_data(), attributes, flag));
  EXPECT_EQ(attributes, 0x20u);
  EXPECT_EQ(flag, 1);
  attributes = flag = 9;
  EXPECT_FALSE(dirrec_pack_storageonly::windirelem_parse(block_of(hex_run(9, "01")), attributes, flag));
  EXPECT_EQ(attributes + flag, 18u);
  EXPECT_FALSE(dirrec_pack_storageonly::windirelem_parse(fileref(), attributes, flag));
  // Twelve bytes is the nominal size, yet it is refused: the parser needs the time as well.
  EXPECT_FALSE(dirrec_pack_storageonly::unixdirelem_parse(block_of(hex_run(12, "01")), back, mtime));
  EXPECT_FALSE(dirrec_pack_storageonly::unixspdirelem_parse(block_of(hex_run(17, "01")), sp));
}

}  // namespace
