/*
 * Pins down what a DIRELEM holds after each way of filling, copying or clearing it, and which bits
 * and kinds its setters change along the way. Most tests build an element, call one group of
 * setters and read the result back through the getters, or through impl() where the record list
 * itself matters. The copy and clear tests share fill(), whose order of calls matters because some
 * setters alter what earlier ones stored. Warnings and asserts are checked as text in the
 * fixture's lines_, since the calls that log them still run to their end.
 */
#include "dirrec/direlem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dirrec/dirrec_pack.h"
#include "dirrec/dirrec_test_support.h"
#include "dirrec/userid.h"

namespace {

using direlem_model = dirrec_test;

TEST_F(direlem_model, defaults) {
  const DIRELEM e;
  EXPECT_TRUE(e.hash_is_null());
  EXPECT_EQ(e.get_base_mtime(), 0);
  EXPECT_EQ(e.get_base_attr(), 0);
  EXPECT_EQ(e.get_kind(), 0);
  EXPECT_EQ(e.get_volume_fs(), 0);
  EXPECT_FALSE(e.get_designator());
  // A negative percentage makes listing_line print no figure. After clear() the value is 0
  // instead, which counts as a real percentage and prints as 0%.
  EXPECT_EQ(e.get_percent(), -100);
  EXPECT_EQ(e.get_size(), 0);
  EXPECT_EQ(e.get_nominalsize(), 0);
  EXPECT_TRUE(e.get_file_name().isempty());
  EXPECT_TRUE(e.get_path().isempty());
  EXPECT_EQ(e.get_path().kind(), 2);
  EXPECT_FALSE(e.get_data_location());
  EXPECT_FALSE(e.get_metadata_location());
  EXPECT_EQ(e.get_reparse_kind(), 13);
  EXPECT_FALSE(e.get_flag0() || e.is_mail_item() || e.windows_attributes_taken() || e.is_encrypted() ||
               e.is_reparse_point() || e.is_archive());
  EXPECT_FALSE(e.init_failed() || e.is_demoted() || e.is_offline() || e.has_header_kind_ff());
  EXPECT_EQ(e.get_mark(), 0);
  EXPECT_TRUE(e.restore_access_granted());
  EXPECT_FALSE(e.get_volume_bit0() || e.volume_has_named_streams() || e.volume_keeps_access_lists() ||
               e.get_volume_bit5());
  EXPECT_EQ(e.impl().record_count(), 0u);
  EXPECT_EQ(e.get_winattr(), 0u);
  EXPECT_EQ(e.security_size(), 0);
  EXPECT_EQ(e.get_st_mode() + e.get_st_uid() + e.get_dev() + e.get_ino(), 0u);
}

// An element with something in every field a copy carries.
void fill(DIRELEM& e) {
  e.set_basic_with_hash(hash_filled(1), 5, 6, 7, 100, DIRELEM::ATTR_DIRECTORY, "dir");
  e.set_path(upath("C:\\top\\dir"));
  // Differs from the size of 100 given above, so a copy that confused the two sizes would show up.
  e.set_nominalsize(120);
  e.set_kind(DIRELEM::KIND_NTFS);
  e.set_percent(42);
  e.set_reparse_kind(REPARSE_DEDUP);
  // Has to come before set_windows_attributes, which looks at the designator. With it set, 0x4020
  // (encrypted and archive) gains the directory bit and is stored as 0x4030; in the other order it
  // would stay 0x4020 and the attribute checks in the copy and clear tests would fail.
  e.set_designator(true);
  e.set_windows_attributes(0x4020);
  e.set_flag7();
  e.mark_offline();
  e.set_mark(3);
  e.set_volume_facts(true, false);
  e.set_volume_bit5(true);
  e.set_volume_fs(2);
  e.set_unixreg(0x41ED, 10, 20);
  // The arguments are dev, rdev, ino and nlink, so the copy test expects an rdev of 2.
  e.set_unixsp(1, 2, 3, 4);
  // Set a second time because set_unixsp turns kind 4 into kind 2, as kinds_and_the_unix_blocks
  // shows. Without this line the copy test would read kind 2.
  e.set_kind(DIRELEM::KIND_NTFS);
  e.set_security(block_of("0102"));
  e.set_raw_data(block_of("aa"));
  location l;
  l.set_media(location::media::disk);
  e.set_location(l);
  e.set_metadata_location(baselocation());
}

TEST_F(direlem_model, a_copy_shares_records_and_locations) {
  DIRELEM source;
  fill(source);
  // Cleared so that the source differs from what a copy-constructed element must report; with the
  // bit left set, the check on the copy could not tell a copied bit from a fresh one.
  source.set_restore_access_granted(false);
  const DIRELEM copy(source);
  EXPECT_EQ(copy.get_hash(), hash_filled(1));
  EXPECT_EQ(copy.get_base_mtime(), 7);
  EXPECT_EQ(copy.get_size(), 100);
  EXPECT_EQ(copy.get_nominalsize(), 120);
  EXPECT_STREQ(copy.get_file_name().c_str(), "dir");
  EXPECT_STREQ(copy.get_path().image("\\").c_str(), "C:\\top\\dir");
  EXPECT_EQ(copy.get_kind(), DIRELEM::KIND_NTFS);
  EXPECT_EQ(copy.get_percent(), 42);
  EXPECT_EQ(copy.get_reparse_kind(), REPARSE_DEDUP);
  EXPECT_TRUE(copy.is_encrypted() && copy.is_archive() && copy.is_offline() && copy.windows_attributes_taken());
  EXPECT_EQ(copy.get_mark(), 3);
  EXPECT_TRUE(copy.volume_has_named_streams() && copy.get_volume_bit5());
  EXPECT_FALSE(copy.volume_keeps_access_lists());
  EXPECT_EQ(copy.get_volume_fs(), 2);
  EXPECT_TRUE(copy.get_designator());
  EXPECT_EQ(copy.get_st_mode(), 0x41ED);
  EXPECT_EQ(copy.get_rdev(), 2u);
  EXPECT_EQ(copy.get_winattr(), 0x4030u);  // the designator made it a directory
  fileref security;
  copy.get_security(security);
  EXPECT_EQ(hex_of(security), "01 02");
  // A copy-constructed element has the restore-access bit set whatever the source's.
  EXPECT_TRUE(copy.restore_access_granted());
  // Records and locations are shared, the record list is not.
  EXPECT_EQ(copy.impl().find(DIRREC_RAW).get(), source.impl().find(DIRREC_RAW).get());
  // Comparing the raw pointers proves that both elements refer to the same object, which equal
  // contents would not.
  EXPECT_EQ(copy.get_data_location().get(), source.get_data_location().get());
  EXPECT_EQ(copy.get_metadata_location().get(), source.get_metadata_location().get());
  // Removing the record from a copy of the copy must leave the source's list alone. The second
  // removal returns false because the record is already gone.
  DIRELEM other(copy);
  EXPECT_TRUE(other.remove_record(DIRREC_RAW));
  EXPECT_TRUE(source.has_record(DIRREC_RAW));
  EXPECT_FALSE(other.remove_record(DIRREC_RAW));

  // Assignment keeps the target's own restore-access bit, set or clear.
  DIRELEM granted;
  // The source has the bit clear and the copy has it set, so both assignments below offer the
  // opposite of what their target holds. A bit carried over by mistake would fail one of them.
  granted = source;
  EXPECT_TRUE(granted.restore_access_granted());
  DIRELEM refused;
  refused.set_restore_access_granted(false);
  refused = copy;
  EXPECT_FALSE(refused.restore_access_granted());
  DIRELEM& same = refused;
  // Self-assignment must not empty the element; the size of 100 is still there afterwards.
  refused = same;
  EXPECT_EQ(refused.get_size(), 100);
}

TEST_F(direlem_model, clear_keeps_only_what_it_says) {
  DIRELEM e;
  fill(e);
  // The entry id survives clear() although the record count drops to 0, so it is held outside the
  // record list. Code that reuses a cleared element has to replace the id itself.
  e.set_entry_id("\x01\x02", 2);
  e.clear();
  EXPECT_TRUE(e.hash_is_null());
  EXPECT_EQ(e.get_base_mtime() + e.get_size() + e.get_nominalsize() + e.get_base_attr() + e.get_kind(), 0);
  EXPECT_TRUE(e.get_file_name().isempty());
  EXPECT_TRUE(e.get_path().isempty());
  EXPECT_EQ(e.get_path().kind(), 2);
  EXPECT_FALSE(e.get_flag0() || e.windows_attributes_taken());
  EXPECT_FALSE(e.get_designator());
  // Not the -100 of a newly built element: a cleared element and a new one are not interchangeable
  // here.
  EXPECT_EQ(e.get_percent(), 0);
  EXPECT_EQ(e.get_st_mode() + e.get_st_uid() + e.get_st_gid() + e.get_dev() + e.get_ino() + e.get_rdev(), 0u);
  EXPECT_FALSE(e.get_data_location() || e.get_metadata_location());
  EXPECT_EQ(e.security_size(), 0);
  EXPECT_EQ(e.impl().record_count(), 0u);
  // What clear leaves: the Windows attributes, the other flags, the entry id.
  EXPECT_EQ(e.get_winattr(), 0x4030u);
  EXPECT_TRUE(e.is_encrypted() && e.is_archive());
  fileref id;
  e.get_entry_id(id);
  EXPECT_EQ(hex_of(id), "01 02");
}

// The second argument of set_hash asks for the hash to be written to the metadata location as
// well. With no such location the call only warns about that half and still stores the element's
// own hash.
TEST_F(direlem_model, the_hash_and_the_metadata_id) {
  DIRELEM e;
  e.set_path(upath("C:\\f"));
  e.set_hash(hash_filled(0xAB), true);
  EXPECT_EQ(e.get_hash(), hash_filled(0xAB));  // stored all the same
  EXPECT_TRUE(
      lines_.contains("Attempted to assign hashcode 'ababababab...' to the MetadataId for 'C:\\f', but the "
                      "MetadataLocation does not exist."));
  e.set_metadata_location(baselocation());
  e.set_hash(hash_filled(0xCD), true);
  EXPECT_EQ(e.get_metadata_location()->metadata_hash(), hash_filled(0xCD));
  // With false only the element's hash changes, so the metadata location keeps the 0xCD hash from
  // the call before.
  e.set_hash(hash_filled(0xEF), false);
  EXPECT_EQ(e.get_metadata_location()->metadata_hash(), hash_filled(0xCD));
}

// The columns after the name are mode, link count, expected kind and expected attributes. More
// than one link gives kind 2 instead of 1. Each row expects 0x80; a mode without write bits
// (0x8124, 0x416D) adds 0x01, and the names "." and ".." add 0x40. So "." with 0x416D gives 0x80 +
// 0x40 + 0x01 = 0xC1, with no 0x10 even though the mode is a directory's.
TEST_F(direlem_model, filled_from_a_stat_record) {
  const struct {
    const char* name;
    unsigned mode;
    unsigned nlink;
    int kind;
    int attr;
  } rows[] = {
      {"f", 0x81A4, 1, 1, 0x80},  {"f", 0x8124, 1, 1, 0x81}, {"f", 0x81A4, 2, 2, 0x80},
      {"..", 0x41ED, 3, 2, 0xC0}, {".", 0x416D, 1, 1, 0xC1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.mode) + " " + std::to_string(r.nlink));
    DIRELEM e;
    e.set_file_name(r.name);
    struct stat s {};
    s.st_mode = r.mode;
    s.st_nlink = r.nlink;
    s.st_size = 5000000000LL;  // past 32 bits
    s.st_uid = 70000;          // past 16 bits
    s.st_gid = 4242;
    s.st_mtime = 4102444800;  // 2100-01-01: past 2038
    s.st_ctime = 1000;
    s.st_atime = 2000;
    s.st_dev = 0x801;
    s.st_ino = 0x123456789ULL;
    s.st_rdev = 0;
    ASSERT_TRUE(e.set_from_stat(s));
    EXPECT_EQ(e.get_kind(), r.kind);
    EXPECT_EQ(e.get_base_attr(), r.attr);
    EXPECT_TRUE(e.windows_attributes_taken());
    EXPECT_EQ(e.get_size(), 5000000000LL);
    EXPECT_EQ(e.get_nominalsize(), 5000000000LL);
    EXPECT_EQ(e.get_base_mtime(), 4102444800);
    EXPECT_EQ(e.get_st_mode(), r.mode);
    EXPECT_EQ(e.get_mode2(), r.mode);
    EXPECT_EQ(e.get_st_uid(), 70000u);
    EXPECT_EQ(e.get_st_gid(), 4242u);
    EXPECT_EQ(e.get_dev(), 0x801u);
    // Only the low 32 bits of the inode number come back here: 0x123456789 loses its leading 1 and
    // reads as 0x23456789.
    EXPECT_EQ(e.get_ino(), 0x23456789u);
    EXPECT_EQ(e.get_nlink(), r.nlink);
    int64_t ctime = 0, atime = 0;
    uint32_t third = 9;
    ASSERT_TRUE(e.get_ext_times(ctime, atime, third));
    EXPECT_EQ(ctime, 1000);
    EXPECT_EQ(atime, 2000);
  }
  // The ids are in the tables, with no names.
  EXPECT_TRUE(user_table().name_of(70000).isempty());
  EXPECT_GT(user_table().count(), 0);
  EXPECT_TRUE(lines_.contains("userid::name_for_id: no name registered for user id 70000"));
  EXPECT_FALSE(lines_.contains("assert"));
}

TEST_F(direlem_model, filled_from_a_unix_record) {
  unix_attr_record r;
  r.entry_type = unix_attr_record::TYPE_DIRECTORY;
  r.mtime = 1700000000;
  r.ctime = 1600000000;
  r.atime = 1650000000;
  r.hash = hash_filled(7);
  r.size = 4096;
  r.mode = 0x41ED;
  r.uid = 1000;
  r.gid = 100;
  r.inode = 55;
  r.nlink = 2;
  r.dev = 3;
  r.rdev = 4;
  DIRELEM e;
  e.set_raw_data(block_of("01"));  // cleared first
  // The file name is taken from the last part of the path, and the path keeps its kind of 1
  // instead of the default 2. The last argument supplies extra attribute bits, here hidden.
  e.set_from_unix_record(upath("/srv/data/sub", 1), r, DIRELEM::ATTR_HIDDEN);
  EXPECT_STREQ(e.get_file_name().c_str(), "sub");
  EXPECT_EQ(e.get_path().kind(), 1);
  EXPECT_EQ(e.get_kind(), 2);
  EXPECT_EQ(e.get_base_attr(), 0x80 | 0x10 | 0x02);
  EXPECT_EQ(e.get_hash(), hash_filled(7));
  EXPECT_EQ(e.get_nominalsize(), 4096);
  EXPECT_EQ(e.get_st_mode(), 0x41ED);
  EXPECT_EQ(e.get_ino(), 55u);
  EXPECT_EQ(e.get_rdev(), 4u);
  EXPECT_FALSE(e.has_record(DIRREC_RAW));
  // Record 15 written straight: the directory keeps its access time.
  int64_t ctime = 0, atime = 0;
  uint32_t third = 0;
  ASSERT_TRUE(e.get_ext_times(ctime, atime, third));
  EXPECT_EQ(ctime, 1600000000);
  // set_ext_times would pass the access time through stored_atime, which turns a directory's into
  // 0 unless xflag word 15 has bit 0x8000.
  EXPECT_EQ(atime, 1650000000);

  r.entry_type = unix_attr_record::TYPE_3;
  // Filling the same element again starts from nothing: the directory and hidden bits of the first
  // call are gone, leaving 0x80 plus the type-3 bit 0x08.
  e.set_from_unix_record(upath("/x", 1), r, 0);
  EXPECT_EQ(e.get_base_attr(), 0x88);
  // An entry type with no case of its own adds no type bit and logs an assert, but the element is
  // still filled.
  r.entry_type = 5;
  e.set_from_unix_record(upath("/x", 1), r, 0);
  EXPECT_EQ(e.get_base_attr(), 0x80);
  EXPECT_TRUE(lines_.contains("assert error (false), direlem line"));
}

TEST_F(direlem_model, basic_fields) {
  DIRELEM e;
  e.set_raw_data(block_of("01"));
  e.set_basic(11, 12, 13, 14, DIRELEM::ATTR_READONLY, "name");
  EXPECT_FALSE(e.has_record(DIRREC_RAW));
  EXPECT_EQ(e.get_base_mtime(), 13);
  EXPECT_EQ(e.get_size(), 14);
  EXPECT_EQ(e.get_nominalsize(), 14);
  EXPECT_TRUE(e.is_read_only());
  EXPECT_STREQ(e.get_file_name().c_str(), "name");
  // Record 15 holds three little-endian 32-bit words: the change time 11 (0b), the access time 12
  // (0c) and a third word of 0. The access time is kept because the element is not a directory.
  EXPECT_EQ(hex_of(e.impl().find(DIRREC_EXT_TIMES)->get_data()), "0b 00 00 00 0c 00 00 00 00 00 00 00");
  EXPECT_TRUE(e.hash_is_null());
}

TEST_F(direlem_model, orderings) {
  DIRELEM a, b;
  a.set_file_name("abc");
  b.set_file_name("abd");
  EXPECT_TRUE(DIRELEM::less_by_name(a, b));
  EXPECT_FALSE(DIRELEM::less_by_name(b, a));
  b.set_file_name("ab\xC3\xA9");  // bytes compare unsigned: 0xC3 after 'c'
  EXPECT_TRUE(DIRELEM::less_by_name(a, b));
  // An element must not sort before itself, or the function could not serve as a comparison for
  // the standard sorts.
  EXPECT_FALSE(DIRELEM::less_by_name(a, a));

  direlemp without(new DIRELEM), near(new DIRELEM), far(new DIRELEM);
  location l;
  l.abs_offset(100);
  near->set_location(l);
  l.abs_offset(200);
  far->set_location(l);
  // An element without a data location sorts after those that have one, so the test is true in one
  // direction only.
  EXPECT_FALSE(DIRELEM::less_by_data_offset(without, near));
  EXPECT_TRUE(DIRELEM::less_by_data_offset(near, without));
  EXPECT_TRUE(DIRELEM::less_by_data_offset(near, far));
  EXPECT_FALSE(DIRELEM::less_by_data_offset(far, near));
  std::vector<direlemp> list = {far, without, near};
  std::stable_sort(list.begin(), list.end(), DIRELEM::less_by_data_offset);
  EXPECT_EQ(list[0].get(), near.get());
  EXPECT_EQ(list[2].get(), without.get());
}

TEST_F(direlem_model, attribute_and_flag_accessors) {
  DIRELEM e;
  // The type-3 bit is 0x08; its absence from the sum checked further down shows that it stays
  // cleared.
  e.mark_unix_type3();
  e.set_directory(false);  // clears the type-3 bit, leaves the directory bit
  EXPECT_EQ(e.get_base_attr(), 0);
  e.mark_directory();
  e.set_directory(false);
  EXPECT_TRUE(e.is_directory());
  e.set_internal(true);
  e.mark_dot_name();
  e.mark_extended_block();
  EXPECT_TRUE(e.is_internal() && e.is_dot_name());
  EXPECT_EQ(e.get_base_attr(), 0x10 | 0x20 | 0x40 | 0x80);
  e.set_internal(false);
  EXPECT_FALSE(e.is_internal());

  DIRELEM d;
  d.mark_directory_and_flag0();
  EXPECT_TRUE(d.is_directory() && d.get_flag0());
  d.set_flag0(false);
  EXPECT_FALSE(d.get_flag0());

  DIRELEM mail;
  mail.mark_mail_item();
  EXPECT_TRUE(mail.is_mail_item());
  EXPECT_EQ(mail.get_kind(), 9);
  EXPECT_EQ(mail.get_base_attr(), 0x80);
  // Compare a new element, where the same call gives kind 1 (see kinds_and_the_unix_blocks).
  mail.set_unixreg(0x81A4, 1, 2);
  EXPECT_EQ(mail.get_kind(), 9);  // only kind 0 becomes 1

  DIRELEM ntfs;
  ntfs.set_kind(DIRELEM::KIND_NTFS);
  // The return value is the kind after the call. Kind 4 becomes 3, while a Unix element keeps kind
  // 1 and is still marked as demoted, so the kind alone does not tell whether an element was
  // demoted.
  EXPECT_EQ(ntfs.demote_to_kind3(), 3);
  EXPECT_TRUE(ntfs.is_demoted());
  // Holds because no hash was ever set on this element.
  EXPECT_TRUE(ntfs.is_null_hash_demoted());
  DIRELEM unix_one;
  unix_one.set_kind(DIRELEM::KIND_UNIX);
  EXPECT_EQ(unix_one.demote_to_kind3(), 1);
  EXPECT_TRUE(unix_one.is_demoted());
  EXPECT_TRUE(DIRELEM().is_not_demoted());
  unix_one.set_header_kind_ff(true);
  EXPECT_TRUE(unix_one.has_header_kind_ff());
  EXPECT_EQ(e.name_is_dot_or_dotdot(), false);
}

// The platform class and is_unix_kind are separate groupings: kinds 11 and 21 are Unix kinds with
// class 0, while 6 and 10 have class 1 without being Unix kinds. A new kind needs a decision for
// each column.
TEST_F(direlem_model, kinds_and_the_unix_blocks) {
  const struct {
    int kind;
    int platform;
    bool unix_kind;
    bool windows_like;
  } rows[] = {{0, 0, false, false}, {1, 1, true, false},  {2, 1, true, false},   {3, 2, false, true},
              {4, 2, false, true},  {6, 1, false, false}, {9, 3, false, false},  {10, 1, false, false},
              {11, 0, true, false}, {21, 0, true, false}, {37, 2, false, false}, {40, 2, false, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    DIRELEM e;
    e.set_kind(r.kind);
    EXPECT_EQ(e.platform_class(), r.platform);
    EXPECT_EQ(e.is_unix_kind(), r.unix_kind);
    EXPECT_EQ(e.is_windows_like(), r.windows_like);
    // Kind 4 counts as a file kind but kind 3 does not, although both are Windows-like. The
    // directory bit overrides the kind altogether.
    EXPECT_EQ(e.is_file_kind(), r.unix_kind || r.kind == 4);
    e.mark_directory();
    EXPECT_FALSE(e.is_file_kind());
  }
  DIRELEM root;
  // The designator alone is enough: the kind is still 0 here, which the table lists as not
  // Windows-like.
  root.set_designator(true);
  EXPECT_TRUE(root.is_windows_like());

  DIRELEM four;
  four.set_kind(DIRELEM::KIND_NTFS);
  // The single-field setters return the kind held before the call. They move kinds 0 and 1 to 2
  // and leave kind 4 as it is.
  EXPECT_EQ(four.set_ino(7), 4);
  EXPECT_EQ(four.get_kind(), 4);
  EXPECT_EQ(four.get_ino(), 7u);
  DIRELEM zero;
  EXPECT_EQ(zero.set_ino(7), 0);
  EXPECT_EQ(zero.get_kind(), 2);
  DIRELEM one;
  one.set_unixreg(0x81A4, 5, 6);
  EXPECT_EQ(one.get_kind(), 1);
  EXPECT_EQ(one.set_dev(1), 1);
  EXPECT_EQ(one.get_kind(), 2);
  // Both calls return the earlier kind, by now 2, hence 2 + 2 = 4.
  EXPECT_EQ(one.set_nlink(2) + one.set_rdev(3), 4);
  // Unlike set_ino, setting the whole block replaces kind 4 with 2. The 64-bit inode is then read
  // with rdev as its upper half and ino as its lower: 0x1 and 0x2 give 0x100000002.
  four.set_unixsp(10, 0x1, 0x2, 3);
  EXPECT_EQ(four.get_kind(), 2);
  EXPECT_EQ(four.get_dev(), 10u);
  EXPECT_EQ(four.get_inode64(), 0x100000002ULL);
  EXPECT_EQ(four.get_nlink(), 3u);
}

TEST_F(direlem_model, windows_attribute_accessors) {
  DIRELEM e;
  // 0x4106 is encrypted (0x4000), temporary (0x100), system (0x04) and hidden (0x02). The word is
  // stored whatever the kind, but the accessors answer by kind: none for kind 0, all four for
  // KIND_NTFS, and system but not hidden for KIND_WINDOWS.
  e.set_windows_attributes(0x4106);
  EXPECT_FALSE(e.is_win_hidden() || e.is_win_system() || e.is_win_temporary() || e.is_win_encrypted());
  e.set_kind(DIRELEM::KIND_NTFS);
  EXPECT_TRUE(e.is_win_hidden() && e.is_win_system() && e.is_win_temporary() && e.is_win_encrypted());
  e.set_kind(DIRELEM::KIND_WINDOWS);
  EXPECT_TRUE(e.is_win_system());
  EXPECT_FALSE(e.is_win_hidden());
  e.set_sparse(true);
  EXPECT_TRUE(e.is_sparse());
  // The sparse bit 0x200 is added to the stored word: 0x4106 + 0x200 = 0x4306.
  EXPECT_EQ(e.get_winattr(), 0x4306u);
  e.set_sparse(false);
  EXPECT_FALSE(e.is_sparse());
}

TEST_F(direlem_model, security_and_entry_id) {
  DIRELEM e;
  const fileref data = block_of("010203");
  e.set_security(data);
  EXPECT_EQ(e.security_size(), 3);
  fileref out;
  e.get_security(out);
  // The very same block comes back, so the bytes are shared with the caller and not copied.
  EXPECT_EQ(out.get(), data.get());
  e.clear_security();
  EXPECT_EQ(e.security_size(), 0);
  // The first byte is 0, so the id depends on the length passed with it; read as a C string it
  // would be empty.
  const unsigned char id[] = {0, 1, 0xFF};
  e.set_entry_id(id, 3);
  e.get_entry_id(out);
  EXPECT_EQ(hex_of(out), "00 01 ff");
}

}  // namespace
