/*
 * Tests the header from four sides: the layout a new one computes, the images that validation
 * refuses, the texts and bytes of the embedded records, and the complete dump. Expected offsets
 * and lines are written out as literals, so a moved field or a changed label shows up here.
 * Validity cases start from a header that passes and damage a copy, and the dump case first
 * overwrites what depends on the clock or on rand().
 */
#include "storage/blkhdr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture.h"
#include "storage/lebytes.h"

namespace {

// The last item is hexadecimal, so dirIndex is 42; with no fourth item the timestamp stays 0.
// Branch type 1 is within the range isValid accepts.
blknumber some_number() {
  blknumber n;
  n.parse(ustring("00112233445566778899aabbccddeeff01234567,1,2a"));
  return n;
}

TEST(blkhdr, a_new_header_lays_out_its_block) {
  // The arguments are not in block order: stat (300) is passed before text (400), but text is
  // placed first.
  blkhdr h(100, 0, 0, 200, 300, 400, 0, 0);
  EXPECT_EQ(h.field32(blkhdr::O_SOB), blkhdr::SOB);
  EXPECT_EQ(h.field32(blkhdr::O_VERSION), 4u);
  EXPECT_EQ(h.field32(blkhdr::O_HDRSIZE), 708u);
  EXPECT_EQ(h.field32(blkhdr::O_TOTALSIZE), 61440u);
  EXPECT_TRUE(h.flagSet());
  EXPECT_NE(h.field64(blkhdr::O_CREATETIME), 0u);
  EXPECT_FALSE(h.hashAt(blkhdr::O_UNIQUEID) == hashcode());
  // Areas of size 0 that are not always recorded expect 0, 0. The last two rows are kinds without
  // a pair, and the header kind answers with its own size.
  struct {
    uint32_t kind, offset, size;
  } areas[] = {{blkhdr::LIST_ULBLK, 708, 100},
               {blkhdr::LIST_USER, 808, 200},
               {blkhdr::LIST_TEXT, 1008, 400},
               {blkhdr::LIST_STAT, 1408, 300},
               {blkhdr::LIST_NLBLK, 0, 0},
               {blkhdr::LIST_RHLBLK, 0, 0},
               {blkhdr::LIST_NAME, 0, 0},
               {blkhdr::LIST_HASH, 0, 0},
               {blkhdr::LIST_HEADER, 0, 708},
               {blkhdr::LIST_NONE, 0, 0},
               {10, 0, 0}};
  for (const auto& a : areas) {
    EXPECT_EQ(h.listOffset(a.kind), a.offset) << a.kind;
    EXPECT_EQ(h.listSize(a.kind), a.size) << a.kind;
  }
  // 708 plus the 1000 bytes of areas gives 1708, and 61440 less 1708 leaves 59732.
  EXPECT_EQ(h.field32(blkhdr::O_SPAREOFFSET), 1708u);
  EXPECT_EQ(h.field32(blkhdr::O_SPARESIZE), 59732u);
  EXPECT_FALSE(h.isValid());  // no number yet
  h.setId(some_number());
  EXPECT_TRUE(h.isValid());
  // Here the required areas are empty too, so a number alone would not make it valid.
  EXPECT_FALSE(blkhdr(0, 0, 0, 0, 0, 0, 0, 0).isValid());
  // 708 + 60732 is exactly 61440, the smallest total the strict comparison refuses. The pattern
  // includes the asserted expression, so rewording that in the constructor breaks this test.
  EXPECT_DEATH(blkhdr(60732, 0, 0, 0, 0, 0, 0, 0),
               "assert error \\(szused < \\(int\\) fixed_block_size\\), blkhdr line");
  EXPECT_EQ(blkhdr(60731, 0, 0, 0, 0, 0, 0, 0).field32(blkhdr::O_SPARESIZE), 1u);
  blkhdr all(1, 2, 3, 4, 5, 6, 7, 8);
  EXPECT_EQ(all.listOffset(blkhdr::LIST_NLBLK), 709u);
  // The 6 of text stands before the 5 of stat, following the block and not the argument order.
  EXPECT_EQ(all.listOffset(blkhdr::LIST_HASH), 708u + 1 + 2 + 3 + 4 + 6 + 5 + 7);
}

TEST(blkhdr, validity_of_images) {
  blkhdr good(100, 0, 0, 200, 300, 400, 0, 0);
  good.setId(some_number());
  // One damaged field for each row, by its byte position in the image. Bare numbers belong to area
  // pairs: 404 is the offset of text, whose size of 400 brings the end to 61441, and 368 is the
  // size of stat.
  struct row {
    const char* name;
    uint32_t offset;
    uint32_t value;
  } rows[] = {
      {"version 5", blkhdr::O_VERSION, 5},
      {"hdrSize 61441", blkhdr::O_HDRSIZE, 61441},
      {"totalSize 0", blkhdr::O_TOTALSIZE, 0},
      {"branch type 4", blkhdr::O_ID + 28, 4},
      {"an area ending at 61441", 404, 61441 - 400},
      // 0xFFFFFF00 + 0x200 wraps to 0x100 in 32 bits: still refused.
      {"an area whose end wraps", 396, 0xFFFFFF00},
      {"no statistics area", 368, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh copy for each row keeps damage from adding up, so a refusal comes from that row
    // alone.
    blkhdr bad = good;
    bad.setField32(r.offset, r.value);
    // The wrapping case needs a size as well; without it the offset alone would already lie
    // outside the block and prove nothing about the sum.
    if (r.offset == 396) bad.setField32(400, 0x200);
    EXPECT_FALSE(bad.isValid());
    blkhdr read;
    EXPECT_FALSE(read.setFrom(bad.image, blkhdr::SIZE));
    EXPECT_EQ(read.field32(blkhdr::O_SOB), 0u);  // left zeroed
  }
  blkhdr read;
  EXPECT_TRUE(read.setFrom(good.image, blkhdr::SIZE));
  // The header read just before was valid, and this failing call clears it.
  EXPECT_FALSE(read.setFrom(good.image, blkhdr::SIZE - 1));  // fewer bytes than a header
  std::vector<uint8_t> out(blkhdr::SIZE);
  EXPECT_TRUE(good.copyTo(out.data()));
  EXPECT_EQ(memcmp(out.data(), good.image, blkhdr::SIZE), 0);
  EXPECT_FALSE(good.copyTo(nullptr));
  good.clear();
  EXPECT_FALSE(good.isValid());
}

TEST(blkhdr, account_and_link_texts) {
  blklink link;
  // Four bytes, to include the terminator.
  memcpy(link.account.username, "sql", 4);
  link.account.domainid = 0xFFFFFFFF;
  link.account.privilege = 0x31;
  const std::string hex40(40, '0');
  EXPECT_STREQ(link.text().c_str(),
               ("location: " + hex40 + ",  username: sql,  domainid: -1,  privilege: enabled,read,backup").c_str());
  // One nonzero byte anywhere in the hash is enough for the asterisks to appear.
  link.account.credentials.data()[3] = 1;
  EXPECT_STREQ(link.account.full_text().c_str(),
               "username: sql,  domainid: -1,  privilege: enabled,read,backup,  credentials: *****");
  // A user name that fills its 32 bytes is read no further.
  memset(link.account.username, 'u', sizeof link.account.username);
  // domainid follows the name directly in the record and its bytes are all 0xFF here, so a read
  // without a bound would run on into it and alter the text.
  EXPECT_STREQ(link.account.text().c_str(), ("username: " + std::string(32, 'u') + ",  domainid: -1").c_str());
  line_capture cap;
  // Without a file the line goes to the debug trace, where the capture finds it.
  link.account.print_privlevel(nullptr);
  EXPECT_TRUE(cap.contains(",  privlevel: 0x31"));

  // Not initialized, so the comparison below depends on store filling the bytes that load reads.
  uint8_t image[blklink::SIZE];
  link.store(image);
  blklink back;
  back.load(image);
  EXPECT_STREQ(back.text().c_str(), link.text().c_str());
}

TEST(blkhdr, dumps) {
  blkhdr h(100, 0, 0, 200, 300, 400, 0, 0);
  h.setId(some_number());
  // The constructor took this from the clock and the unique id from the clock and rand(); fixed
  // values make the dump repeatable.
  h.setField64(blkhdr::O_CREATETIME, 0x1d9b5c3e8a00000ull);
  memset(h.image + blkhdr::O_UNIQUEID, 0xAB, 20);
  blkname name;
  name.setText("blk");
  h.setName(name, blklink());
  // Has to come after setName, which writes the current time here. A stamp of 0 prints as
  // NullValue.
  h.setField64(blkhdr::O_BLKNAMESTAMP, 0);
  char* text = nullptr;
  size_t size = 0;
  FILE* file = open_memstream(&text, &size);
  h.dump(file);
  // The stream's buffer and size are final only once it is closed, and the buffer is then the
  // caller's to free.
  fclose(file);
  const std::string dumped(text, size);
  free(text);
  const std::string account = "username: ,  domainid: 0,  privilege: ";
  // A zero under %#x prints as a plain 0 without the 0x, as in the type line. The zero links have
  // no credentials part.
  const std::string expected =
      "Block Header:\n"
      "  sob:                0x12abcdef\n"
      "  version:            0x4\n"
      "  hdrSize:            0x2c4\t(708)\n"
      "  totalSize:          0xf000\t(61440)\n"
      "  type:               0\n"
      "  flags:              0x1\n"
      "  id:                 ParentId: 00112233445566778899aabbccddeeff01234567  branchType: backup split  dirIndex: "
      "2a  timestamp: 0\n"
      "  blkidHash hash:     " +
      std::string(40, '0') +
      "\n"
      "  blkname:            blk\n"
      "  blknameStamp:       NullValue\n"
      "  unique id:          " +
      std::string(20, 'a').replace(0, 20, "abababababababababab") +
      "abababababababababab\n"
      "  parent:             location: " +
      std::string(40, '0') + ",  " + account +
      "\n"
      "  treetop:            location: " +
      std::string(40, '0') + ",  " + account +
      "\n"
      "  createTime:         0x1d9b5c3e8a00000\n"
      "  childCntr:          0\n"
      "  ulBlkListOffset:    708\t\tulBlkListSize:\t100\n"
      "  nlBlkListOffset:    0\t\tnlBlkListSize:\t0\n"
      "  rhlBlkListOffset:   0\t\trhlBlkListSize:\t0\n"
      "  userListOffset:     808\t\tuserListSize:\t200\n"
      "  textListOffset:     1008\t\ttextListSize:\t400\n"
      "  statListOffset:     1408\t\tstatListSize:\t300\n"
      "  nameListOffset:     0\t\tnameListSize:\t0\n"
      "  hashListOffset:     0\t\thashListSize:\t0\n"
      "  ReservedOffset[0]: 0\t\tReservedSize:\t0\n"
      "  ReservedOffset[1]: 0\t\tReservedSize:\t0\n"
      "  ReservedOffset[2]: 0\t\tReservedSize:\t0\n"
      "  ReservedOffset[3]: 0\t\tReservedSize:\t0\n"
      "  SpareOffset:        1708\t\tSpareSize:\t59732\n";
  EXPECT_EQ(dumped, expected);
  line_capture cap;
  h.print();
  // The trace uses the shorter label for this hash, and the next check makes sure the file's label
  // does not appear.
  EXPECT_TRUE(cap.contains("  blkidHash:          " + std::string(40, '0')));
  EXPECT_FALSE(cap.contains("blkidHash hash"));
  EXPECT_TRUE(cap.contains("  SpareOffset:        1708\t\tSpareSize:\t59732"));
}

}  // namespace
