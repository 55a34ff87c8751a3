/*
 * Exercises listbase through small hand-made records and header images: counting, outside images,
 * in-place mapping, compaction, sorting, merging and the guard on the header's sizes. The helpers
 * build raw little-endian bytes, so many expectations are checked in the block itself and not just
 * through the list's getters. Log lines are part of what is tested, so a line_capture has to be
 * made before the call whose line is looked for. A mapped list works inside the test's vector,
 * which therefore has to outlive it.
 */
#include "storage/listbase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "storage/lebytes.h"

namespace {

// A 12-byte record: flags, four id bytes, a value.
std::vector<uint8_t> rec(uint32_t flags, const char* id, uint32_t value = 0) {
  // The vector starts zeroed and exactly four bytes of id are copied, without a terminator, so id
  // must hold at least four characters.
  std::vector<uint8_t> r(12);
  store_le32(r.data(), flags);
  memcpy(r.data() + 4, id, 4);
  store_le32(r.data() + 8, value);
  return r;
}

// The explicit length 4 is needed because the id bytes have no terminator; record() does not check
// the index, so i must be below recMax.
std::string id_at(const listbase& list, uint32_t i) {
  return std::string(reinterpret_cast<char*>(list.record(i)) + 4, 4);
}

// A header image: sol, version, hdrSize, recSize, recMax, recCnt, type; zero records after it.
std::vector<uint8_t> image(uint32_t hdr_size, uint32_t rec_size, uint32_t rec_max, uint32_t rec_cnt = 0,
                           uint32_t type = 4, size_t bytes = 0) {
  // With bytes 0 the image is as long as its sizes say, 64 + 12 * 20 = 304 for twenty 12-byte
  // records. The size_t cast keeps the product from wrapping. Rows that lie about their sizes pass
  // a length of their own, which must be at least 64 for the header stores.
  if (bytes == 0) bytes = 64 + size_t(rec_size) * rec_max;
  std::vector<uint8_t> v(bytes);
  store_le32(v.data(), listbase::SOL);
  store_le32(v.data() + 4, 2);
  store_le32(v.data() + 8, hdr_size);
  store_le32(v.data() + 12, rec_size);
  store_le32(v.data() + 16, rec_max);
  store_le32(v.data() + 20, rec_cnt);
  store_le32(v.data() + 24, type);
  return v;
}

TEST(listbase, a_new_list_and_its_image) {
  listbase list(20, 12, 2);
  ASSERT_TRUE(list.isdefined());
  EXPECT_EQ(list.size(), 304u);
  // The 0xEE fill makes any byte getAll leaves unwritten differ from the expected zeros.
  std::vector<uint8_t> all(304, 0xEE);
  ASSERT_TRUE(list.getAll(all.data()));
  std::vector<uint8_t> expected(304, 0);
  // These 24 bytes run from the magic, low byte first, to recCnt 0; the other 40 header bytes and
  // the 240 record bytes must be zero.
  const uint8_t header[24] = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 0, 0, 64, 0, 0, 0, 12, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0};
  memcpy(expected.data(), header, sizeof header);
  EXPECT_EQ(all, expected);
  EXPECT_FALSE(listbase(0, 12, 2).isdefined());
  EXPECT_FALSE(listbase(5, 3, 2).isdefined());  // no room for the flag word
  EXPECT_EQ(listbase().size(), 0u);
  EXPECT_EQ(listbase().recCount(), 0u);
}

TEST(listbase, records_keep_the_count) {
  line_capture cap;
  listbase list(3, 12, 2);
  EXPECT_TRUE(list.add(rec(0, "free").data()));  // not in use: nothing stored, still true
  EXPECT_EQ(list.recCount(), 0u);
  // Three ways in, one slot each: add takes the first free slot 0, append takes index recCnt,
  // which is 1, and set names slot 2.
  EXPECT_TRUE(list.add(rec(1, "aaa1").data()));
  EXPECT_TRUE(list.append(rec(1, "bbb1").data()));
  EXPECT_TRUE(list.set(rec(1, "ccc1").data(), 2));
  EXPECT_EQ(list.recCount(), 3u);
  EXPECT_FALSE(list.add(rec(1, "ddd1").data()));
  EXPECT_TRUE(cap.contains("listbase::add  list full"));
  EXPECT_FALSE(list.append(rec(1, "ddd1").data()));
  EXPECT_TRUE(cap.contains("listbase::append  list full"));

  // The mask clears bit 0 alone, so the flag word 1 becomes 0 and the count drops to 2, while the
  // id bytes stay in the slot.
  EXPECT_TRUE(list.flagOp(0xFFFFFFFE, 1));  // frees record 1
  EXPECT_EQ(list.recCount(), 2u);
  // append looks at one index and does not search: slot 1 is free, but slot 2 still holds ccc1.
  // add would have found slot 1.
  EXPECT_FALSE(list.append(rec(1, "eee1").data()));  // index recCnt (2) is in use
  EXPECT_TRUE(cap.contains("listbase::append  record used idx=2"));
  // Setting bit 0 on a free record raises the count again, from 2 to 3.
  list.setFlags(list.record(1), 0x21);
  EXPECT_EQ(list.recCount(), 3u);
  EXPECT_TRUE(list.clearRecord(list.record(0)));
  EXPECT_EQ(list.recCount(), 2u);
  // Overwriting an in-use record with a free one must lower the count, here from 2 to 1.
  EXPECT_TRUE(list.set(rec(0, "none").data(), 2));
  EXPECT_EQ(list.recCount(), 1u);
  std::vector<uint8_t> out(12);
  EXPECT_TRUE(list.get(out.data(), 1));
  // The id is still bbb1 because flagOp and setFlags change nothing but the flag word.
  EXPECT_EQ(out, rec(0x21, "bbb1"));
  // Index 3 equals recMax and is the first one out of range.
  EXPECT_FALSE(list.get(out.data(), 3));
  EXPECT_FALSE(list.set(rec(1, "xxx1").data(), 3));
  EXPECT_TRUE(cap.contains("listbase:set  empty table or invalid parameter  3"));
  EXPECT_FALSE(list.flagOp(0, 7));
  EXPECT_TRUE(cap.contains("listbase::flagOp  invalid parameters (idx = 7)"));
  list.clear();
  EXPECT_EQ(list.recCount(), 0u);
  EXPECT_FALSE(listbase::inUse(list.record(1)));

  listbase none;
  EXPECT_FALSE(none.add(rec(1, "aaa1").data()));
  EXPECT_TRUE(cap.contains("listbase::add  List is not defined (no space allocated)"));
  EXPECT_FALSE(none.append(rec(1, "aaa1").data()));
  EXPECT_TRUE(cap.contains("listbase::append  List is not defined (no space allocated)"));
  // A full count cannot fall below 0, whatever the records say.
  listbase odd(2, 12, 2);
  // Writing straight into the slot bypasses the count, so it is still 0 when clearRecord frees an
  // in-use record.
  memcpy(odd.record(0), rec(1, "aaa1").data(), 12);
  odd.clearRecord(odd.record(0));
  EXPECT_EQ(odd.recCount(), 0u);
  // Nor above recMax: an image that counts 2 of 3 records with one in use takes two more.
  std::vector<uint8_t> short_count = image(64, 12, 3, 2);
  memcpy(short_count.data() + 64, rec(1, "aaa1").data(), 12);
  listbase mapped;
  ASSERT_TRUE(mapped.map(short_count.data(), short_count.size()));
  // The first add fills slot 1 and brings the count to 3, equal to recMax. The second must still
  // find slot 2 free, so fullness is decided by the slots, and the count stays at 3.
  EXPECT_TRUE(mapped.add(rec(1, "bbb1").data()));
  EXPECT_TRUE(mapped.add(rec(1, "ccc1").data()));
  EXPECT_EQ(mapped.recCount(), 3u);
}

// Images from outside: what each reader takes, checked against the bytes really there.
TEST(listbase, images_from_outside) {
  // The two verdicts differ in one row, where 16 * 4096 is exactly 65536: mapping takes it and
  // cpyfrom refuses it. In the wrapping row 0x10000 * 0x10000 is 2^32, which is 0 in 32 bits, so a
  // narrow check would see no record bytes at all.
  struct row {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t available;  // 0: all of them
    bool valid;        // construction from the image and map
    bool copied;       // cpyfrom
  } rows[] = {
      {"a plain image", image(64, 12, 20), 0, true, true},
      {"type 10", image(64, 12, 20, 0, 10), 0, false, false},
      {"recCnt above recMax", image(64, 12, 20, 21), 0, false, false},
      {"recMax x recSize 65537", image(64, 65537, 1, 0, 4, 64 + 65537), 0, false, false},
      {"recMax x recSize 65536: mapped, not copied", image(64, 16, 4096), 0, true, false},
      {"a product that wraps in 32 bits", image(64, 0x10000, 0x10000, 0, 4, 64), 0, false, false},
      {"hdrSize 65535", image(65535, 12, 1, 0, 4, 64 + 65535), 0, false, false},
      {"hdrSize 63", image(63, 12, 20), 0, false, false},
      {"hdrSize 0", image(0, 12, 20), 0, false, false},
      {"records of 3 bytes", image(64, 3, 20), 0, false, false},
      {"recMax 0", image(64, 12, 0, 0, 4, 64), 0, false, false},
      {"fewer bytes than the records", image(64, 12, 20), 64 + 12 * 19, false, false},
      {"fewer bytes than a header", image(64, 12, 20), 63, false, false},
  };
  for (row& r : rows) {
    SCOPED_TRACE(r.name);
    // A short row claims fewer bytes than its vector holds, for example 64 + 12 * 19 = 292 where
    // the header asks for 304.
    const size_t available = r.available ? r.available : r.bytes.size();
    line_capture cap;
    EXPECT_EQ(listbase(r.bytes.data(), available).isdefined(), r.valid);
    // The target starts as a defined list, so a refused image must leave it empty and not with its
    // old block.
    listbase mapped(3, 12, 2);
    EXPECT_EQ(mapped.map(r.bytes.data(), available), r.valid);
    EXPECT_EQ(mapped.isdefined(), r.valid);
    // Both lines are expected for refused images too, so map has to log its end on the failure
    // path.
    EXPECT_TRUE(cap.contains("listbase::map  begin"));
    EXPECT_TRUE(cap.contains("listbase::map  end"));
    listbase copied(3, 12, 2);
    EXPECT_EQ(copied.cpyfrom(r.bytes.data(), available), r.copied);
    EXPECT_EQ(copied.isdefined(), r.copied);
  }
  line_capture cap;
  listbase list;
  EXPECT_FALSE(list.cpyfrom(nullptr, 100));
  EXPECT_TRUE(cap.contains("listbase::cpyfrom  failed"));
  std::vector<uint8_t> big = image(64, 16, 4096);
  EXPECT_FALSE(list.cpyfrom(big.data(), big.size()));
  EXPECT_TRUE(cap.contains("listbase::cpyfrom  Exceeded maximum list size  (recMax 4096  recSize 16)"));
}

TEST(listbase, a_mapped_image_is_changed_in_place) {
  std::vector<uint8_t> bytes = image(64, 12, 4);
  listbase list;
  ASSERT_TRUE(list.map(bytes.data(), bytes.size()));
  EXPECT_TRUE(list.add(rec(1, "aaa1", 7).data()));
  // Reading the vector itself shows that the list wrote through to it: recCnt at offset 20, and
  // the value at 8 bytes into the first record.
  EXPECT_EQ(load_le32(bytes.data() + 20), 1u);
  EXPECT_EQ(load_le32(bytes.data() + 64 + 8), 7u);
  const listbase copy(list);  // a copy has a block of its own
  list.clear();
  EXPECT_EQ(copy.recCount(), 1u);
}

TEST(listbase, copy_out_compacts) {
  // Slots 1 and 3 stay free, so the copy has to close gaps.
  listbase list(5, 12, 2);
  list.set(rec(1, "one1").data(), 0);
  list.set(rec(1, "two1").data(), 2);
  list.set(rec(1, "thr1").data(), 4);
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    // Two records need 64 + 2 * 12 = 88 bytes. Their ids lie at 64 + 4 = 68 and 76 + 4 = 80.
    std::vector<uint8_t> out(list.sizeFor(2), 0xEE);
    ASSERT_EQ(out.size(), 64u + 24);
    ASSERT_TRUE(list.copyOut(out.data(), static_cast<uint32_t>(out.size()), 2, stop));
    EXPECT_EQ(load_le32(out.data() + 16), 2u);  // recMax
    EXPECT_EQ(load_le32(out.data() + 20), 2u);  // recCnt
    // Without stop the walk wraps, so the last two stay: the third in slot 0, the second in slot 1.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()) + 68, 4), stop ? "one1" : "thr1");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()) + 80, 4), "two1");
  }
  // 76 bytes hold the header and one record, so a copy for two must be refused.
  std::vector<uint8_t> small(64 + 12);
  EXPECT_FALSE(list.copyOut(small.data(), static_cast<uint32_t>(small.size()), 2, false));

  // An image whose records in use its count does not show: a header and nothing else.
  std::vector<uint8_t> odd = image(64, 12, 3, 0);
  store_le32(odd.data() + 64, 1);
  listbase mapped;
  ASSERT_TRUE(mapped.map(odd.data(), odd.size()));
  // The buffer ends with the header, so copying even one record, though one is in use, would write
  // past it.
  std::vector<uint8_t> out(64);
  EXPECT_TRUE(mapped.copyOut(out.data(), 64, 0, false));
  EXPECT_EQ(load_le32(out.data() + 16), 0u);
}

TEST(listbase, sort_puts_records_in_use_first_by_their_id) {
  listbase list(6, 12, 2);
  list.set(rec(0x00000000, "zzz0").data(), 0);
  // Among records in use the flag word does not matter: this one has the largest and still comes
  // last of the three, by its id.
  list.set(rec(0xF0000001, "atb1").data(), 1);
  list.set(rec(0x80000000, "yyy0").data(), 2);  // a larger flag word than some in use, not in use
  list.set(rec(0x00000001, "aab1").data(), 3);
  list.set(rec(0x00100000, "xxx0").data(), 4);
  list.set(rec(0x7FF00001, "abp1").data(), 5);
  list.sort();
  const char* expected[] = {"aab1", "abp1", "atb1", "yyy0", "xxx0", "zzz0"};
  // The free records follow by unsigned flag word, 0x80000000, 0x00100000, 0; a signed comparison
  // would put yyy0 last.
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(id_at(list, i), expected[i]) << i;
  EXPECT_EQ(list.recCount(), 3u);

  // Records of 6 bytes compare the two bytes after their flag word, no more.
  listbase shorter(3, 6, 2);
  // The records go in as bx, az, ay and must come out as ay, az, bx. Comparing more than recSize -
  // 4 = 2 bytes would read into the next record.
  const uint8_t records[3][6] = {{1, 0, 0, 0, 'b', 'x'}, {1, 0, 0, 0, 'a', 'z'}, {1, 0, 0, 0, 'a', 'y'}};
  for (uint32_t i = 0; i < 3; ++i) shorter.set(records[i], i);
  shorter.sort();
  EXPECT_EQ(shorter.record(0)[5], 'y');
  EXPECT_EQ(shorter.record(1)[5], 'z');
  EXPECT_EQ(shorter.record(2)[5], 'x');
}

TEST(listbase, append_of_another_list) {
  listbase mine(2, 12, 2);
  mine.add(rec(1, "m001").data());
  mine.add(rec(1, "m002").data());
  listbase other(3, 12, 5);
  other.add(rec(1, "o001").data());
  other.add(rec(1, "o002").data());
  other.add(rec(1, "o003").data());
  uint8_t range[listbase::RANGE_SIZE] = {};
  // The table grows to 2 + 3 = 5 slots, but maxrec 4 stops the merge after o002, so one slot stays
  // free. The version becomes the other list's 5.
  store_le32(range + listbase::RANGE_MAXREC, 4);
  ASSERT_TRUE(mine.append(other, range));
  EXPECT_EQ(mine.recMax(), 5u);
  EXPECT_EQ(mine.recCount(), 4u);
  EXPECT_EQ(mine.version(), 5u);
  const char* expected[] = {"m001", "m002", "o001", "o002"};
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(id_at(mine, i), expected[i]) << i;

  listbase empty;
  store_le32(range + listbase::RANGE_MAXREC, 0);
  ASSERT_TRUE(empty.append(other, range));
  EXPECT_EQ(empty.recMax(), 3u);
  EXPECT_EQ(empty.recCount(), 3u);
  // Source and target are the same list here, so its 4 records must still be readable while the
  // new block is filled.
  EXPECT_TRUE(mine.append(mine, nullptr));  // with itself: its records twice, no limit
  EXPECT_EQ(mine.recCount(), 8u);

  line_capture cap;
  listbase wide(2, 16, 2);
  EXPECT_FALSE(wide.append(other, range));
  EXPECT_TRUE(cap.contains("listbase::append  records of 12 bytes cannot join a list of 16-byte records"));
  EXPECT_FALSE(wide.append(listbase(), range));
}

// Every bound of the list is read from its magic and sizes: none of them can be set from outside,
// or clear() and the other operations would run past the block.
TEST(listbase, the_magic_and_the_sizes_are_the_lists_own) {
  line_capture cap;
  listbase list(2, 12, 2);
  list.add(rec(1, "aaa1").data());
  // A full image taken beforehand lets the test prove that the refused calls changed no byte.
  std::vector<uint8_t> before(list.size());
  ASSERT_TRUE(list.getAll(before.data()));
  for (uint32_t offset : {listbase::H_SOL, listbase::H_VERSION, listbase::H_HDRSIZE, listbase::H_RECSIZE,
                          listbase::H_RECMAX, listbase::H_RECCNT}) {
    SCOPED_TRACE(offset);
    // As recMax, 102 would make clear() zero 102 * 12 = 1224 bytes in a table of 24.
    EXPECT_FALSE(list.setField32(offset, 102));
    EXPECT_FALSE(list.setField64(offset, 102));
  }
  // The offset is 16, so the eight bytes cover recMax and recCnt; a check of the start offset
  // against recCnt alone would miss this.
  EXPECT_FALSE(list.setField64(listbase::H_RECCNT - 4, uint64_t(102) << 32));  // recMax and recCnt at once
  EXPECT_FALSE(list.setField32(listbase::HEADER_SIZE - 2, 1));                 // past the header
  EXPECT_TRUE(cap.contains("listbase::setField  the header bytes 16 to 19 are not a field to set"));
  std::vector<uint8_t> after(list.size());
  ASSERT_TRUE(list.getAll(after.data()));
  EXPECT_EQ(after, before);
  list.clear();  // within the 88 bytes of the block
  EXPECT_EQ(list.recMax(), 2u);
  EXPECT_EQ(list.recCount(), 0u);
  // The carried fields are set as before.
  EXPECT_TRUE(list.setField32(listbase::H_TYPE, 4));
  EXPECT_TRUE(list.setField32(listbase::H_DEPTH, 7));
  EXPECT_TRUE(list.setField64(listbase::H_TIMEEND, 9));
  // Offset 60 is the last field, ending exactly at byte 64, so the bound must still admit it.
  EXPECT_TRUE(list.setField32(listbase::H_RSRV + 8, 3));
  EXPECT_EQ(list.type(), 4u);
  EXPECT_EQ(list.depth(), 7u);
  EXPECT_EQ(list.timeEnd(), 9u);
  EXPECT_EQ(list.rsrv(2), 3u);
  EXPECT_FALSE(listbase().setField32(listbase::H_TYPE, 4));
}

TEST(listbase, header_trace_and_resize) {
  listbase list(2, 12, 2);
  // The value needs more than 32 bits, so losing the upper half would show in the trace and in the
  // copy.
  list.setField64(listbase::H_TIMESTART, 12345678901ull);
  list.setField32(listbase::H_RSRV + 4, 9);
  line_capture cap;
  list.print();
  const std::vector<std::string> lines = cap.lines();
  const char* expected[] = {
      "List Header:",    "    sol       0xa1b2c3d4", "    version   2", "    hdrSize   64", "    recSize   12",
      "    recMax    2", "    recCnt    0",          "    type      0", "    depth     0",  "    timeStart 12345678901",
      "    timeEnd   0", "    masterLabelnum   0",   "    rsrv[1]   9"};
  // This has to be an ASSERT because the loop below indexes expected by the number of lines
  // captured. The equal count also shows that reserved words holding 0 print no line.
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
  cap.clear();
  listbase().print();
  EXPECT_TRUE(cap.contains("List Empty"));
  EXPECT_EQ(list.resize(), 64u + 88);
  EXPECT_TRUE(cap.contains("listbase::resize  Not implemented yet"));

  fileref block;
  ASSERT_TRUE(list.export_to(block));
  EXPECT_EQ(block.size(), 88);
  listbase copy;
  ASSERT_TRUE(list.export_to(copy));
  EXPECT_EQ(copy.timeStart(), 12345678901ull);
  EXPECT_TRUE(copy.cpyfrom(block));
}

}  // namespace
