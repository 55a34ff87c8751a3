/*
 * Pins the stored bytes of the link, reparse, tag, short name, text and name list packs, and what
 * their readers do with missing or malformed records. A typical test binds a pack to a DIRELEM and
 * a record kind, writes through it, compares the bytes, then reads back into outputs that already
 * hold marker values, so that a kept output can be told from a cleared one. Malformed records go
 * in as raw bytes through the base pack's set_data under the same kind. Steps within a test build
 * on each other: records and outputs carry over from one to the next.
 */
#include "dirrec/dirrec_pack_links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/tassoc.h"
#include "dirrec/direlem.h"
#include "dirrec/dirrec_test_support.h"
#include "text/csustring.h"
#include "winfs/reparse_points.h"

namespace {

using link_packs = dirrec_test;

// Sixteen different bytes, so a swapped or shifted field shows in the record. The first three
// fields are stored little-endian (0x01020304 becomes 04 03 02 01), while data4 keeps its order.
uguid sample_guid() {
  uguid g;
  g.data1 = 0x01020304;
  g.data2 = 0x0506;
  g.data3 = 0x0708;
  for (int i = 0; i < 8; ++i) g.data4[i] = static_cast<uint8_t>(0xA0 + i);
  return g;
}

// The 18 bytes of the tag name, as hex.
const char kSisTagHex[] = "49 4f 5f 52 45 50 41 52 53 45 5f 54 41 47 5f 53 49 53";

TEST_F(link_packs, single_instance_storage_link) {
  DIRELEM e;
  dirrec_pack::wss_sislink pack(&e, DIRREC_SISLINK);
  pack.set_sis_data("IO_REPARSE_TAG_SIS", "", sample_guid(), 0, fileref());
  EXPECT_TRUE(lines_.contains("dirrec_pack::wss_sislink::set_sis_data SIS data set..."));
  // In order: tag length 0x12 = 18 and the tag, second text length 0, GUID length 0x10 = 16 and
  // the GUID, link data length 0. The texts carry no terminator.
  EXPECT_EQ(record_hex(e, DIRREC_SISLINK), std::string("12 00 00 00 ") + kSisTagHex +
                                               " 00 00 00 00 10 00 00 00 04 03 02 01 06 05 08 07 "
                                               "a0 a1 a2 a3 a4 a5 a6 a7 00 00 00 00");
  // The fixed part is four 4-byte lengths plus the 16-byte GUID, 32 bytes; the tag adds 18, and
  // the empty second text and link data add nothing.
  EXPECT_EQ(e.impl().find(DIRREC_SISLINK)->get_data().size(), 32 + 18);
  ustring tag, second, name;
  // Starts with one byte in it, so the size of 0 after the read shows that empty link data
  // replaces what the output held.
  fileref data = block_of("ff");
  ASSERT_TRUE(pack.get_sis_data(tag, second, name, data));
  EXPECT_STREQ(tag.c_str(), "IO_REPARSE_TAG_SIS");
  EXPECT_TRUE(second.isempty());
  EXPECT_STREQ(name.c_str(), "01020304-0506-0708-a0a1-a2a3a4a5a6a7.sis");
  EXPECT_EQ(data.size(), 0);

  // A second text beyond ASCII keeps its bytes; the link data is copied.
  const ustring volume("\\\\?\\Volume{\xC3\xA9t\xC3\xA9}\\");
  // Five bytes are offered but the length passed below is 3, so 01 02 03 is what must come back.
  fileref link = block_of("0102030405");
  pack.set_sis_data("IO_REPARSE_TAG_SIS", volume, sample_guid(), 3, link);
  ASSERT_TRUE(pack.get_sis_data(tag, second, name, data));
  EXPECT_STREQ(second.c_str(), volume.c_str());
  EXPECT_EQ(hex_of(data), "01 02 03");
  EXPECT_NE(data.get(), link.get());
}

// Two kinds of refusal differ in what they do to the tag output: a missing record empties it,
// while a record that is present but not acceptable leaves it alone. The name output stays "n"
// through all of them.
TEST_F(link_packs, a_link_record_of_another_tag_or_cut_short_is_refused) {
  DIRELEM e;
  dirrec_pack::wss_sislink pack(&e, DIRREC_SISLINK);
  ustring tag("before"), second("s"), name("n");
  fileref data;
  EXPECT_FALSE(pack.get_sis_data(tag, second, name, data));
  EXPECT_TRUE(tag.isempty());  // no record: the tag name is emptied
  EXPECT_TRUE(lines_.contains("get_sis_data Unable to retrieve data."));

  // The writer takes any tag name; it is the reader that compares it, and with case, so the
  // lower-case spelling is refused.
  pack.set_sis_data("io_reparse_tag_sis", "", sample_guid(), 0, fileref());
  tag = "before";
  EXPECT_FALSE(pack.get_sis_data(tag, second, name, data));
  EXPECT_STREQ(tag.c_str(), "before");

  // A complete record with two bytes of link data, from which one damaged row is cut. It is stored
  // itself at the end to show that the undamaged form is accepted.
  const std::string whole =
      std::string("12 00 00 00 ") + kSisTagHex +
      " 00 00 00 00 10 00 00 00 04 03 02 01 06 05 08 07 a0 a1 a2 a3 a4 a5 a6 a7 02 00 00 00 aa bb";
  // Each row breaks one length: 19 tag bytes claimed with 2 there, 5 text bytes with 1 there, a
  // GUID length of 15, link data of 2 bytes with 1 left, and a GUID of 16 bytes with 2 there. The
  // row with length 15 has 20 bytes following, so the length value itself must cause the refusal.
  const std::vector<std::string> damaged = {
      "13 00 00 00 49 4f",                                           // tag name past the end
      std::string("12 00 00 00 ") + kSisTagHex + " 05 00 00 00 61",  // second text past the end
      std::string("12 00 00 00 ") + kSisTagHex + " 00 00 00 00 0f 00 00 00 " + hex_run(20, "00"),  // GUID length
      whole.substr(0, whole.size() - 3),                                            // link data cut short
      std::string("12 00 00 00 ") + kSisTagHex + " 00 00 00 00 10 00 00 00 04 03",  // GUID cut short
  };
  for (const std::string& hex : damaged) {
    SCOPED_TRACE(hex);
    dirrec_pack(&e, DIRREC_SISLINK).set_data(block_of(hex));
    tag = "before";
    EXPECT_FALSE(pack.get_sis_data(tag, second, name, data));
    EXPECT_STREQ(tag.c_str(), "before");
    EXPECT_STREQ(name.c_str(), "n");
  }
  dirrec_pack(&e, DIRREC_SISLINK).set_data(block_of(whole));
  ASSERT_TRUE(pack.get_sis_data(tag, second, name, data));
  EXPECT_EQ(hex_of(data), "aa bb");
}

TEST_F(link_packs, reparse_data) {
  DIRELEM e;
  dirrec_pack::reparse_data pack(&e, DIRREC_REPARSE);
  ASSERT_TRUE(pack.set(REPARSE_USER_DIR_JUNCTION, upath(), 0x410));
  // The type is the 16-bit value at offset 2, the target length the one at offset 4, and the
  // attributes the last four bytes. An empty target has length 0, which leaves the smallest
  // record, 10 bytes.
  EXPECT_EQ(record_hex(e, DIRREC_REPARSE), "00 00 01 00 00 00 10 04 00 00");

  ASSERT_TRUE(pack.set(REPARSE_USER_SYMLINK_FILE, upath("C:\\Data\\f.txt"), 0x20));
  // Length 0x0d = 13 counts the bytes of C:\Data\f.txt without a terminator; the attributes follow
  // directly after the text, so their offset depends on the target length.
  EXPECT_EQ(record_hex(e, DIRREC_REPARSE), "00 00 05 00 0d 00 43 3a 5c 44 61 74 61 5c 66 2e 74 78 74 20 00 00 00");
  upath target;
  int32_t type = 0;
  uint32_t attributes = 0;
  ASSERT_TRUE(pack.get(target, type, attributes));
  EXPECT_EQ(target.kind(), 2);
  EXPECT_STREQ(target.image("\\").c_str(), "C:\\Data\\f.txt");
  EXPECT_EQ(type, REPARSE_USER_SYMLINK_FILE);
  EXPECT_EQ(attributes, 0x20u);

  // 1023 bytes of target text are written and read; 1024 are refused on both sides.
  const std::string base = "C:\\" + std::string(1020, 'a');
  // The drive prefix is 3 bytes, and 3 + 1020 = 1023 is the longest target that fits. Appending
  // one letter below gives 1024.
  ASSERT_TRUE(pack.set(0, upath(base), 0));
  ASSERT_TRUE(pack.get(target, type, attributes));
  EXPECT_EQ(target.image("\\").bytelength(), 1023);
  EXPECT_FALSE(pack.set(0, upath(base + "b"), 0));
  EXPECT_TRUE(lines_.contains("of 1024 bytes is not stored: the record holds at most 1023"));
  EXPECT_EQ(e.impl().find(DIRREC_REPARSE)->get_data().size(), 10 + 1023);  // the record before stays

  // The first row is complete, with 0x0400 = 1024 target bytes and the attributes, so the length
  // limit alone refuses it. In the third row the target fits but two attribute bytes are missing,
  // which is reported with the same reason as a target cut short.
  const struct {
    std::string hex;
    const char* reason;
  } refused[] = {
      {"00 00 01 00 00 04 " + hex_run(1024, "61") + " 00 00 00 00", "its target is longer than 1023 bytes"},
      {"00 00 01 00 05 00 61 62 63", "its target runs past its end"},
      {"00 00 01 00 02 00 61 62 00 00", "its target runs past its end"},  // attributes cut short
      {"00 00 01", "its header is cut off"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.reason);
    dirrec_pack(&e, DIRREC_REPARSE).set_data(block_of(r.hex));
    upath kept("D:\\kept");
    type = 9;
    // Two rows expect the same reason; without clearing, the later one would pass on the line
    // logged for the earlier one.
    lines_.clear();
    EXPECT_FALSE(pack.get(kept, type, attributes));
    EXPECT_STREQ(kept.image("\\").c_str(), "D:\\kept");
    EXPECT_EQ(type, 9);
    EXPECT_TRUE(lines_.contains(r.reason));
  }
  DIRELEM none;
  EXPECT_FALSE(dirrec_pack::reparse_data(&none, DIRREC_REPARSE).get(target, type, attributes));
}

// This older form is a 4-byte type followed by the path, which has no length field and runs to the
// end of the record: 04 00 00 00, then 45 3a 5c 6d for E:\m. An overlong path does not make get
// fail, so a caller sees true with the target unchanged.
TEST_F(link_packs, reparse_data_in_its_first_form) {
  DIRELEM e;
  dirrec_pack::reparse_data_v1 pack(&e, DIRREC_REPARSE_V1);
  upath target("D:\\kept");
  int32_t type = 9;
  EXPECT_FALSE(pack.get(target, type));
  dirrec_pack(&e, DIRREC_REPARSE_V1).set_data(block_of("04 00 00 00 45 3a 5c 6d"));
  ASSERT_TRUE(pack.get(target, type));
  EXPECT_EQ(type, REPARSE_USER_MOUNT_POINT);
  EXPECT_STREQ(target.image("\\").c_str(), "E:\\m");

  // A path of 1024 bytes: reported, the type read, the path not taken.
  dirrec_pack(&e, DIRREC_REPARSE_V1).set_data(block_of("01 00 00 00 " + hex_run(1024, "61")));
  ASSERT_TRUE(pack.get(target, type));
  EXPECT_EQ(type, 1);
  EXPECT_STREQ(target.image("\\").c_str(), "E:\\m");
  EXPECT_TRUE(lines_.contains("assert error (pathLen < (int)sizeof(tmpPath)), dirrec_pack line"));
  // Two bytes cannot hold the 4-byte type, so here the read does fail.
  dirrec_pack(&e, DIRREC_REPARSE_V1).set_data(block_of("01 00"));
  EXPECT_FALSE(pack.get(target, type));
}

// The three packs treat a missing record and a long text differently. The tag reader leaves its
// output alone and the short name reader empties it; the tag is limited to 4096 bytes, while the
// text pack takes 5000.
TEST_F(link_packs, backup_tag_short_name_and_text) {
  DIRELEM e;
  dirrec_pack::backuptag_data tag(&e, DIRREC_BACKUPTAG);
  ustring out("untouched");
  EXPECT_FALSE(tag.get(out));
  EXPECT_STREQ(out.c_str(), "untouched");
  const ustring most(std::string(4096, 't'));
  ASSERT_TRUE(tag.set(most));
  EXPECT_FALSE(tag.set(most + "t"));
  EXPECT_TRUE(lines_.contains("dirrec_pack::backuptag_data::set size to big"));
  ASSERT_TRUE(tag.get(out));
  EXPECT_EQ(out.bytelength(), 4096);  // the tag before stays

  dirrec_pack::shortname_data shortname(&e, DIRREC_SHORTNAME);
  // The output still holds the 4096-byte tag, so finding it empty shows that the failed read
  // cleared it.
  EXPECT_FALSE(shortname.get(out));
  EXPECT_TRUE(out.isempty());
  shortname.set("PROGRA~1");
  EXPECT_EQ(record_hex(e, DIRREC_SHORTNAME), "50 52 4f 47 52 41 7e 31");
  ASSERT_TRUE(shortname.get(out));
  EXPECT_STREQ(out.c_str(), "PROGRA~1");

  dirrec_pack::text_data text(&e, 70);
  EXPECT_FALSE(text.get(out));
  text.set(ustring(std::string(5000, 'x')));
  ASSERT_TRUE(text.get(out));
  EXPECT_EQ(out.bytelength(), 5000);
}

// An entry is one length byte followed by that many bytes, so names of 0 to 255 bytes can be
// stored. The caller states the length separately from the data, and append refuses when the two
// disagree.
TEST_F(link_packs, name_lists) {
  DIRELEM e;
  dirrec_pack::name_list_data list(&e, 71);
  std::vector<fileref> names;
  EXPECT_FALSE(list.get(names));
  fileref longest;
  longest.alloc(255);
  longest.zeroall();
  ASSERT_TRUE(list.append(1, block_of("41")));
  ASSERT_TRUE(list.append(0, fileref()));
  ASSERT_TRUE(list.append(255, longest));
  // Entry 41 with its length 1, then the lone length byte of the empty name, then ff = 255 opening
  // the third entry.
  EXPECT_EQ(hex_of(e.impl().find(71)->get_data().getslice(0, 4)), "01 41 00 ff");
  ASSERT_TRUE(list.get(names));
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(hex_of(names[0]), "41");
  EXPECT_EQ(names[1].size(), 0);
  EXPECT_EQ(names[2].size(), 255);

  // A name whose size its length byte does not say is refused: 256 bytes would read as 0.
  fileref too_long;
  too_long.alloc(256);
  too_long.zeroall();
  EXPECT_FALSE(list.append(0, too_long));
  EXPECT_TRUE(lines_.contains("assert error (namelen == ldata.size()), dirrec_pack line"));
  EXPECT_FALSE(list.append(3, block_of("4142")));
  ASSERT_TRUE(list.get(names));
  EXPECT_EQ(names.size(), 3u);

  // A list that was reset is present but empty, so get succeeds and empties the vector, unlike the
  // missing record at the start of the test.
  list.reset(10);
  ASSERT_TRUE(list.get(names));
  EXPECT_TRUE(names.empty());

  // A list read from a stream: the append copies it first and leaves the stream alone.
  const fileref stream = block_of("47 00 03 00 02 61 62");
  int64_t offset = 0;
  DIRELEM read;
  read.impl().add(dirrec::read(stream, offset));
  ASSERT_TRUE(dirrec_pack::name_list_data(&read, 71).append(1, block_of("63")));
  ASSERT_TRUE(dirrec_pack::name_list_data(&read, 71).get(names));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(hex_of(names[1]), "63");
  EXPECT_EQ(hex_of(stream), "47 00 03 00 02 61 62");

  // An entry running past the end refuses the list and leaves the output.
  dirrec_pack(&e, 71).set_data(block_of("01 41 05 42"));
  EXPECT_FALSE(list.get(names));
  EXPECT_EQ(names.size(), 2u);
  EXPECT_TRUE(lines_.contains("an entry runs past its end"));
}

// The case-sensitive key that the link's tag name and the mail-store tables compare with.
TEST_F(link_packs, case_sensitive_keys_stay_apart) {
  tassoc<csustring, csustring> table;
  table.set(csustring("Mailbox"), csustring("upper"));
  table.set(csustring("mailbox"), csustring("lower"));
  EXPECT_EQ(table.size(), 2);
  EXPECT_STREQ(table.get(csustring("Mailbox")).c_str(), "upper");
  EXPECT_STREQ(table.get(csustring("mailbox")).c_str(), "lower");
  EXPECT_FALSE(table.exists(csustring("MAILBOX")));
  EXPECT_TRUE(csustring("abc") == csustring("abc"));
  EXPECT_FALSE(csustring("abc") == csustring("aBc"));

  // Ordered by the key's own ordering operation: both forms stay.
  const auto by_key = [](const csustring& a, const csustring& b) { return a.less_nocase(b); };
  // A set treats two keys as equal when neither orders before the other. Three inserts leave two
  // elements: the second "b" is a duplicate, but "B" is not, and it sorts first.
  std::set<csustring, decltype(by_key)> ordered(by_key);
  ordered.insert(csustring("b"));
  ordered.insert(csustring("B"));
  ordered.insert(csustring("b"));
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_STREQ(ordered.begin()->c_str(), "B");
}

}  // namespace
