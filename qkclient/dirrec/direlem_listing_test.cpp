#include "dirrec/direlem_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "dirrec/direlem_switches.h"
#include "dirrec/dirrec_pack.h"
#include "dirrec/dirrec_test_support.h"
#include "file/filedisk.h"
#include "file/filemem.h"
#include "scratch_folder.h"

namespace {

using direlem_listing = dirrec_test;

constexpr const char* kSmallEntry =
    "11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 "  // hash
    "39 00 00 fe 00 00 00 5f 80 05 05 00 00 00 00 00 00 00 "        // size 57, no records, mtime, attr, n, size
    "61 2e 74 78 74 "                                               // a.txt
    "01 0c a4 81 a4 81 e8 03 00 00 64 00 00 00";                    // kind 1, L 12, the Unix block

TEST_F(direlem_listing, current_form_entry_is_byte_exact_and_reads_back) {
  DIRELEM e = unix_file_element();
  const fileref listing = growable_block();
  ASSERT_TRUE(e.dolayout(listing, false, true, false, 0, false));
  EXPECT_EQ(hex_of(listing), kSmallEntry);
  EXPECT_EQ(direlem_entry_size(listing, 0), 57);

  DIRELEM back;
  int64_t offset = 0;
  ASSERT_TRUE(back.initialize(listing, offset, upath(), false));
  EXPECT_EQ(offset, 57);
  EXPECT_STREQ(back.get_file_name().c_str(), "a.txt");
  EXPECT_EQ(back.get_st_mode(), 0x81A4);
  EXPECT_EQ(back.get_st_uid(), 1000u);
  EXPECT_EQ(back.get_kind(), DIRELEM::KIND_UNIX);
  e.set_path(back.get_path());
  EXPECT_TRUE(back.same(e, true, false));
  // The offset at the end reads nothing.
  EXPECT_FALSE(back.initialize(listing, offset, upath(), false));
}

TEST_F(direlem_listing, long_names_go_whole_into_a_last_record) {
  const std::string name256 = std::string(252, 'n') + ".txt";
  DIRELEM e = unix_file_element();
  e.set_file_name(ustring(name256.c_str()));
  e.set_flag_byte(true);
  const fileref listing = growable_block();
  ASSERT_TRUE(e.dolayout(listing, false, true, false, 0, false));
  unsigned char head[38];
  listing.getdata(0, 38, head);
  EXPECT_EQ(head[22], 2);    // the flag record and the long name
  EXPECT_EQ(head[29], 255);  // 251 n and .txt
  DIRELEM back;
  int64_t offset = 0;
  ASSERT_TRUE(back.initialize(listing, offset, upath(), false));
  EXPECT_EQ(std::string(back.get_file_name().c_str()), name256);
  EXPECT_TRUE(back.flag_byte_is_set());

  // Over 4095 bytes the record holds 4095 and the cut is reported.
  DIRELEM huge = unix_file_element();
  huge.set_file_name(ustring((std::string(5000, 'h') + ".dat").c_str()));
  const fileref second = growable_block();
  ASSERT_TRUE(huge.dolayout(second, false, true, false, 0, false));
  EXPECT_TRUE(lines_.contains("Truncated file name '"));
  offset = 0;
  ASSERT_TRUE(back.initialize(second, offset, upath(), false));
  EXPECT_EQ(back.get_file_name().bytelength(), 4095);
  EXPECT_EQ(std::string(back.get_file_name().c_str() + 4091), ".dat");
}

TEST_F(direlem_listing, security_data_length_and_limits) {
  DIRELEM e = unix_file_element();
  fileref sec;
  sec.from_bytes(std::string(300, 's').data(), 300);
  e.set_security(sec);
  fileref listing = growable_block();
  ASSERT_TRUE(e.dolayout(listing, false, true, false, 0, false));
  // L = 312 for kind 1: written as FF and a u32.
  EXPECT_EQ(hex_of(listing.getslice(43, 6)), "01 ff 38 01 00 00");
  DIRELEM back;
  int64_t offset = 0;
  ASSERT_TRUE(back.initialize(listing, offset, upath(), false));
  fileref got;
  back.get_security(got);
  EXPECT_TRUE(got == sec);
  // ignoreacls passes the bytes over without keeping them.
  direlem_settings::ignoreacls = true;
  offset = 0;
  ASSERT_TRUE(back.initialize(listing, offset, upath(), false));
  direlem_settings::ignoreacls = false;
  EXPECT_EQ(back.security_size(), 0);
  EXPECT_EQ(offset, listing.size64());

  // Security data past 65000 - 1000 bytes from the entry's start (to behind the block's kind byte:
  // 38 + 5 + 1) is dropped, the entry kept.
  for (int32_t bytes : {63956, 63957, 64000}) {
    SCOPED_TRACE(bytes);
    fileref big;
    big.from_bytes(std::string(static_cast<size_t>(bytes), 'b').data(), bytes);
    e.set_security(big);
    listing = growable_block();
    lines_.clear();
    const bool kept = bytes <= 63956;
    EXPECT_EQ(e.dolayout(listing, false, true, false, 0, false), kept);
    EXPECT_EQ(lines_.contains("WARNING: Extremely large security attribute discarded (" + std::to_string(bytes) +
                              " bytes > 63956) from"),
              !kept);
    offset = 0;
    ASSERT_TRUE(back.initialize(listing, offset, upath(), false));
    EXPECT_EQ(back.security_size(), kept ? bytes : 0);
    EXPECT_EQ(offset, listing.size64());
  }
}

TEST_F(direlem_listing, an_entry_whose_fields_would_wrap_is_refused_whole) {
  DIRELEM many = unix_file_element();
  for (int i = 0; i < 255; ++i) many.impl().add(dirrec::create(DIRREC_RAW));
  const fileref listing = growable_block();
  EXPECT_FALSE(many.dolayout(listing, false, true, false, 0, false));
  EXPECT_EQ(listing.size(), 0);
  // 254 records and a long name make 255: that still fits the count.
  DIRELEM edge = unix_file_element();
  for (int i = 0; i < 254; ++i) edge.impl().add(dirrec::create(DIRREC_RAW));
  edge.set_file_name(ustring(std::string(300, 'l').c_str()));
  ASSERT_TRUE(edge.dolayout(listing, false, true, false, 0, false));
  unsigned char count = 0;
  listing.getdata(22, 1, &count);
  EXPECT_EQ(count, 255);
  // Records that pass 65000 bytes refuse the entry.
  DIRELEM fat = unix_file_element();
  fileref blob;
  blob.from_bytes(std::string(40000, 'r').data(), 40000);
  fat.set_raw_data(blob);
  dirrec_pack(&fat, DIRREC_BACKUPTAG).set_data(blob);
  const fileref other = growable_block();
  EXPECT_FALSE(fat.dolayout(other, false, true, false, 0, false));
  EXPECT_EQ(other.size(), 0);
}

TEST_F(direlem_listing, older_form_entries) {
  // An older-form entry with the wide size, then one whose extended block has kind 7 and 4 bytes of
  // security, then a current-form entry.
  const fileref listing = growable_block();
  listing.append(block_of(std::string(hex_run(20, "22")) +
                          " 10 00 00 00 ff ff ff ff 80 01 00 00 00 00 01 00 00 00 66"  // size 2^32
                          " 01 0c a4 81 a4 81 00 00 00 00 00 00 00 00" +
                          " " + hex_run(20, "33") + " 20 00 00 00 07 00 00 00 80 01 67 07 04 aa bb cc dd"));
  listing.append(block_of(kSmallEntry));
  listing_cursor cursor{listing, listing.size64(), 0};
  DIRELEM e;
  ASSERT_TRUE(cursor.next(e));
  EXPECT_EQ(e.get_size(), 0x100000000LL);
  EXPECT_STREQ(e.get_file_name().c_str(), "f");
  EXPECT_EQ(direlem_entry_size(listing, 0), 30 + 8 + 1 + 14);
  ASSERT_TRUE(cursor.next(e));
  EXPECT_STREQ(e.get_file_name().c_str(), "g");
  EXPECT_EQ(e.get_size(), 7);
  EXPECT_EQ(e.security_size(), 0);
  ASSERT_TRUE(cursor.next(e));
  EXPECT_STREQ(e.get_file_name().c_str(), "a.txt");
  EXPECT_FALSE(cursor.next(e));
}

TEST_F(direlem_listing, fields_in_place) {
  DIRELEM e = unix_file_element();
  hashcode h = hash_filled(0);
  for (int i = 0; i < 4; ++i) h.data()[16 + i] = static_cast<unsigned char>(i + 1);
  e.set_hash(h, false);
  e.add_dependency_hash(hash_filled(0xA1));
  e.add_dependency_hash(hash_filled(0xA2));
  const fileref listing = growable_block();
  listing.appendbuf("pad", 3);
  ASSERT_TRUE(e.dolayout(listing, false, true, false, 0, false));
  const int32_t first = direlem_first_record(listing, 3);
  EXPECT_EQ(first, 3 + 57);
  EXPECT_EQ(DIRELEM::get_hash_off(listing, 3, 0), 3);
  EXPECT_EQ(DIRELEM::get_hash_off(listing, 3, 2), first + 23);
  EXPECT_EQ(DIRELEM::get_hash_off(listing, 3, -1), -1);
  int32_t hashes = 0;
  EXPECT_EQ(get_direlem_size(listing, 3, hashes), 57 + 3 + 40);
  EXPECT_EQ(hashes, 3);
  hashcode got;
  ASSERT_TRUE(direlem_hash_at(listing, 3, 2, got));
  EXPECT_TRUE(got == hash_filled(0xA2));
  EXPECT_FALSE(direlem_hash_at(listing, 3, 3, got));
  EXPECT_EQ(direlem_entry_key(listing, 3), 0x04030201u);

  EXPECT_EQ(direlem_set_size(listing, 3, 9, true), 4);
  direlem_mark_ff(listing, 3);
  direlem_mark_internal(listing, 3);
  DIRELEM back;
  int64_t offset = 3;
  ASSERT_TRUE(back.initialize(listing, offset, upath(), false));
  EXPECT_EQ(back.get_size(), 9);
  EXPECT_TRUE(back.has_header_kind_ff());
  EXPECT_TRUE(back.is_internal());

  // A null hash keys the entry by the CRC-32 of its header and name.
  DIRELEM null_hash = unix_file_element();
  null_hash.set_hash(hashcode(), false);
  const fileref plain = growable_block();
  null_hash.dolayout(plain, false, true, false, 0, false);
  std::vector<unsigned char> head(43);
  plain.getdata(0, 43, head.data());
  EXPECT_EQ(direlem_entry_key(plain, 0), static_cast<uint32_t>(crc32(0, head.data(), 43)));
}

// Three entries a.txt (with a flag record), b.txt and c.txt, as one listing.
fileref three_entries() {
  const fileref listing = growable_block();
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    DIRELEM e = unix_file_element();
    e.set_file_name(name);
    if (name[0] == 'a') e.set_flag_byte(true);
    e.dolayout(listing, false, true, false, 0, false);
  }
  return listing;
}

std::vector<std::string> walk_names(const fileref& listing) {
  std::vector<std::string> names;
  listing_cursor cursor{listing, listing.size64(), 0};
  DIRELEM e;
  while (cursor.next(e) && names.size() < 10) names.push_back(e.get_file_name().c_str());
  return names;
}

// A lying field inside an entry costs that entry alone, with a line naming it: its size frames it,
// so the next entry is found where it begins. A size that frames nothing ends the listing, said so.
TEST_F(direlem_listing, a_damaged_entry_is_reported_and_the_walk_goes_on) {
  ASSERT_EQ(walk_names(three_entries()), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  ASSERT_EQ(direlem_entry_size(three_entries(), 0), 61);
  struct damage {
    const char* name;
    int32_t at;
    const char* bytes;
    const char* why;
    std::vector<std::string> left;
  } rows[] = {
      {"a record past the entry", 57, "ff 00", "a record runs past its end); it is passed over", {"b.txt", "c.txt"}},
      {"a name past the entry", 29, "c8", "its name runs past its end); it is passed over", {"b.txt", "c.txt"}},
      // L 69: the block would take b.txt as a.txt's security data.
      {"a block past the entry",
       44,
       "45",
       "its extended block runs past its end); it is passed over",
       {"b.txt", "c.txt"}},
      // L 5: the 5 bytes would become a.txt's security data.
      {"a block shorter than its kind's fixed part",
       44,
       "05",
       "its extended block is shorter than its kind's fixed part); it is passed over",
       {"b.txt", "c.txt"}},
      {"a size past the listing",
       20,
       "ff ff",
       "its size runs past the end of the listing); the listing ends there",
       {}},
      {"a size that does not hold the header",
       20,
       "10 00",
       "its size does not hold its header); the listing ends there",
       {}},
  };
  for (const damage& d : rows) {
    SCOPED_TRACE(d.name);
    const fileref listing = three_entries();
    const fileref lie = block_of(d.bytes);
    listing.setdata(d.at, lie.size(), lie.constdata());
    lines_.clear();
    EXPECT_EQ(walk_names(listing), d.left);
    EXPECT_TRUE(lines_.contains(std::string("The listing entry at offset 0 is damaged (") + d.why));
  }
  // initialize reports the entry as the walk does, and stands behind it.
  const fileref listing = three_entries();
  listing.setdata(44, 1, "\x05");
  DIRELEM e;
  int64_t offset = 0;
  EXPECT_FALSE(e.initialize(listing, offset, upath(), false));
  EXPECT_EQ(offset, 61);
  EXPECT_EQ(e.security_size(), 0);
}

// Offsets are 64-bit all the way: an entry behind the first 2 GiB of a listing file reads back.
TEST_F(direlem_listing, an_entry_past_2_gib_reads_back) {
  DIRELEM e = unix_file_element();
  e.set_flag_byte(true);
  fileref sec;
  sec.from_bytes("security", 8);
  e.set_security(sec);
  const fileref entry = growable_block();
  ASSERT_TRUE(e.dolayout(entry, false, true, false, 0, false));
  scratch_folder scratch;
  const std::string path = scratch / "listing";
  const int64_t at = 0x80000010LL;
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> bytes = entry.to_vector();
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));  // a sparse file
    close(fd);
  }
  fileref listing;
  listing.attach(new filedisk(ustring(path.c_str())));
  ASSERT_EQ(listing.size64(), at + entry.size());
  listing_cursor cursor{listing, listing.size64(), at};
  DIRELEM back;
  ASSERT_TRUE(cursor.next(back));
  EXPECT_STREQ(back.get_file_name().c_str(), "a.txt");
  EXPECT_TRUE(back.flag_byte_is_set());
  fileref got;
  back.get_security(got);
  EXPECT_EQ(hex_of(got), hex_of(sec));
  EXPECT_EQ(cursor.current, listing.size64());
  EXPECT_FALSE(cursor.next(back));
}

TEST_F(direlem_listing, damaged_entries_end_the_read) {
  const fileref good = block_of(kSmallEntry);
  // Cut inside the header, the name and the extended block.
  for (int32_t cut : {20, 40, 45, 56}) {
    DIRELEM e;
    int64_t offset = 0;
    EXPECT_FALSE(e.initialize(good.getslice(0, cut), offset, upath(), false)) << cut;
  }
  // A record whose length passes the entry's end.
  DIRELEM e = unix_file_element();
  e.set_flag_byte(true);
  const fileref listing = growable_block();
  e.dolayout(listing, false, true, false, 0, false);
  unsigned char big[2] = {0xFF, 0x00};
  listing.setdata(57, 2, big);
  int64_t offset = 0;
  EXPECT_FALSE(e.initialize(listing, offset, upath(), false));
}

}  // namespace
