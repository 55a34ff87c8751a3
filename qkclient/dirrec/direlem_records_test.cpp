/*
 * Checks how a directory element keeps its state in two forms, as fields and as numbered records,
 * and how one is carried over into the other. prepare_records turns fields into records and
 * apply_records turns records into fields; the tests compare record kinds, record bytes and getter
 * results after either step. Setters that replace a location are also checked for dropping the
 * records that described the old one. The xflag words and the report lines in lines_ lie outside
 * the element: some tests switch bits in the first and search the second. The last test pins the
 * metadata hash to fixed digests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dirrec/direlem.h"
#include "dirrec/dirrec_pack.h"
#include "dirrec/dirrec_pack_location.h"
#include "dirrec/dirrec_test_support.h"
#include "file/filemem.h"

namespace {

using direlem_records = dirrec_test;

TEST_F(direlem_records, dependency_hashes) {
  DIRELEM e;
  e.set_raw_data(block_of("01"));
  e.set_hash(hash_filled(0xEE), false);
  // The returned index counts 0 to 254 here, the next add gives 255 and the one after it 0 again,
  // so an index alone does not identify a dependency once there are more than 256.
  for (int i = 0; i < 255; ++i) ASSERT_EQ(e.add_dependency_hash(hash_filled(static_cast<unsigned char>(i))), i);
  EXPECT_EQ(e.add_dependency_hash(hash_filled(0xAA)), 255);
  EXPECT_EQ(e.add_dependency_hash(hash_filled(0xBB)), 0);
  EXPECT_EQ(record_kinds(e.impl()), "5 21 ");  // the hashes' record went first
  // The vector starts with an entry to show that get_hashes replaces the contents: appending would
  // give 259.
  std::vector<hashcode> hashes = {hash_filled(1)};
  e.get_hashes(hashes);
  ASSERT_EQ(hashes.size(), 258u);  // the own hash and 257
  EXPECT_EQ(hashes[0], hash_filled(0xEE));
  EXPECT_EQ(hashes[1], hash_filled(0));
  // Position 0 is the element's own hash, so dependency n, counted from 0, stands at n + 1: 0xBB
  // is dependency 256 and lands at 257.
  EXPECT_EQ(hashes[257], hash_filled(0xBB));
  e.clear_dependency_hashes();
  e.get_hashes(hashes);
  EXPECT_EQ(hashes.size(), 1u);
  EXPECT_EQ(record_kinds(e.impl()), "21 ");
}

TEST_F(direlem_records, record_backed_properties) {
  DIRELEM e;
  e.set_short_name("SHORT~1.TXT");
  EXPECT_STREQ(e.get_short_name().c_str(), "SHORT~1.TXT");
  e.set_short_name(ustring(std::string(50, 's')));  // reported, stored all the same
  EXPECT_TRUE(lines_.contains("assert error (shortname.bytelength() < 50), direlem line"));
  EXPECT_EQ(e.get_short_name().bytelength(), 50);
  xflag[15] = 0x200;  // no short-name records, either way
  EXPECT_TRUE(e.get_short_name().isempty());
  // Dropped while the bit is on: with the bit off again the earlier 50-byte name is back, so the
  // call neither stored OTHER nor erased what was there.
  e.set_short_name("OTHER");
  xflag[15] = 0;
  EXPECT_EQ(e.get_short_name().bytelength(), 50);

  EXPECT_TRUE(e.get_backup_tag().isempty());
  EXPECT_TRUE(e.set_backup_tag("nightly"));
  EXPECT_FALSE(e.set_backup_tag(ustring(std::string(4097, 't'))));
  EXPECT_STREQ(e.get_backup_tag().c_str(), "nightly");

  fileref raw;
  EXPECT_FALSE(e.get_raw_data(raw));
  e.set_raw_data(block_of("0a0b"));
  ASSERT_TRUE(e.get_raw_data(raw));
  EXPECT_EQ(hex_of(raw), "0a 0b");

  EXPECT_FALSE(e.get_flag_byte());
  e.set_flag_byte(false);
  EXPECT_FALSE(e.flag_byte_is_set());
  e.set_flag_byte(true);
  EXPECT_TRUE(e.flag_byte_is_set());
}

TEST_F(direlem_records, directory_totals) {
  DIRELEM file;
  file.add_dir_totals(1, 1, 1);  // not a directory: nothing
  EXPECT_FALSE(file.has_record(DIRREC_DIR_TOTALS));
  DIRELEM parent;
  parent.mark_directory();
  parent.add_dir_totals(1, 1, 1);
  // The nines would show up in the result if get_dir_totals left an output unset. The sum a * 100
  // + b * 10 + c puts three one-digit totals in one number: 1, 1 and 1 give 111.
  uint64_t a = 9, b = 9, c = 9;
  ASSERT_TRUE(parent.get_dir_totals(a, b, c));
  EXPECT_EQ(a * 100 + b * 10 + c, 111u);

  DIRELEM child;
  child.mark_directory();
  child.set_dir_totals(10, 2, 5);
  DIRELEM with_directory(parent);
  // The copy has records of its own: the changes made to it leave parent at 1, 1, 1, which the 112
  // further down depends on.
  with_directory.remove_record(DIRREC_DIR_TOTALS);
  with_directory.set_dir_totals(1, 1, 1);
  // A child directory adds its own totals and one more to the second: 1 + 10 = 11, 1 + 2 + 1 = 4,
  // 1 + 5 = 6.
  with_directory.add_child_totals(child);
  ASSERT_TRUE(with_directory.get_dir_totals(a, b, c));
  EXPECT_EQ(a, 11u);
  EXPECT_EQ(b, 4u);
  EXPECT_EQ(c, 6u);
  parent.add_child_totals(file);
  ASSERT_TRUE(parent.get_dir_totals(a, b, c));
  EXPECT_EQ(a * 100 + b * 10 + c, 112u);
  DIRELEM empty_dir;
  empty_dir.mark_directory();
  // Neither side has totals yet, so both count as zero and only the one for the child directory
  // itself remains: 0, 1, 0, read as 10.
  empty_dir.add_child_totals(DIRELEM(empty_dir));
  ASSERT_TRUE(empty_dir.get_dir_totals(a, b, c));
  EXPECT_EQ(a * 100 + b * 10 + c, 10u);
  // An element that is no directory takes no totals, even from a child that has them. The failed
  // read also zeroes the outputs, which is why b no longer holds the 1 from above.
  file.add_child_totals(child);
  EXPECT_FALSE(file.get_dir_totals(a, b, c));
  EXPECT_EQ(a + b + c, 0u);
}

TEST_F(direlem_records, prepared_records) {
  DIRELEM e;
  e.set_basic(0, 0, 0, 10, 0, "f");
  e.remove_record(DIRREC_EXT_TIMES);
  e.prepare_records(DIRELEM::KIND_UNIX, false);
  EXPECT_EQ(record_kinds(e.impl()), "");  // equal sizes, no blocks, no locations

  // A nominal size of 12 against the size 10 from set_basic is what calls for the kind-39 record,
  // eight bytes with the low byte first: 0c is 12.
  e.set_nominalsize(12);
  e.set_unixsp(1, 0, 2, 3);
  e.set_volume_fs(2);
  e.set_volume_facts(true, false);
  location l;
  l.set_media(location::media::kln);
  l.format(location::tformat::raw);
  l.coverage_size(100);
  e.set_location(l);
  baselocation meta;
  meta.set_media(location::media::vorsa);
  meta.set_hash(hash_filled(3));
  e.set_metadata_location(meta);
  e.prepare_records(DIRELEM::KIND_NTFS, false);
  e.prepare_records(DIRELEM::KIND_NTFS, false);  // twice: one record per kind
  EXPECT_EQ(record_kinds(e.impl()), "39 25 44 45 48 ");
  EXPECT_EQ(record_hex(e, 39), "0c 00 00 00 00 00 00 00");
  EXPECT_EQ(record_hex(e, 25), "01 00 00 00 02 00 00 00 03 00 00 00 00 00 00 00");
  EXPECT_EQ(record_hex(e, 44), "02 01 00");
  // The bytes 14 00 are the length 20, low byte first, followed by the 20 hash bytes.
  EXPECT_EQ(record_hex(e, 48), "01 00 00 00 14 00 " + hex_run(20, "03"));

  DIRELEM linked(e);
  linked.clear();
  linked.set_unixsp(1, 0, 2, 3);
  linked.set_metadata_location(meta);
  linked.prepare_records(DIRELEM::KIND_UNIX_LINKED, true);  // kind 2 keeps its block; 48 skipped
  EXPECT_EQ(record_kinds(linked.impl()), "");
  linked.write_unixsp_record();
  EXPECT_FALSE(linked.has_record(DIRREC_UNIXSP));
  DIRELEM zero_block;
  zero_block.set_kind(DIRELEM::KIND_UNIX);
  zero_block.write_unixsp_record();
  EXPECT_FALSE(zero_block.has_record(DIRREC_UNIXSP));
}

TEST_F(direlem_records, applied_records) {
  // An element written with every record, read back through the stream form.
  DIRELEM written;
  written.set_unixsp(5, 0, 6, 7);
  written.set_kind(DIRELEM::KIND_NTFS);
  written.set_volume_fs(3);
  written.set_volume_facts(false, true);
  location l;
  l.set_media(location::media::disk);
  l.format(location::tformat::pax);
  l.coverage_size(77);
  l.auxiliary_value(8);
  written.set_location(l);
  baselocation meta;
  meta.set_media(location::media::disk);
  meta.set_metadata_id(location_types::MetadataId("id-1", 4));
  written.set_metadata_location(meta);
  written.set_nominalsize(99);
  written.prepare_records(DIRELEM::KIND_NTFS, false);

  fileref stream;
  stream.attach(new filelist(0));
  for (uint64_t i = 0; i < written.impl().record_count(); ++i) ASSERT_TRUE(written.impl().record_at(i)->write(stream));
  DIRELEM read;
  read.set_kind(DIRELEM::KIND_NTFS);
  // dirrec::read has to move offset past the record it returns; that ends the loop and keeps the
  // records, which lie back to back, apart.
  int64_t offset = 0;
  while (offset < stream.size()) read.impl().add(dirrec::read(stream, offset));
  for (int pass = 0; pass < 2; ++pass) {  // applying twice gives the same fields
    SCOPED_TRACE(pass);
    read.apply_records(DIRELEM::KIND_NTFS);
    EXPECT_EQ(read.get_ino(), 6u);
    ASSERT_TRUE(read.get_data_location());
    EXPECT_EQ(read.get_data_location()->get_media(), location::media::disk);
    EXPECT_EQ(read.get_data_location()->format(), location::tformat::pax);
    EXPECT_EQ(read.get_data_location()->coverage_size(), 77);
    EXPECT_EQ(read.get_data_location()->auxiliary_value(), 8);
    ASSERT_TRUE(read.get_metadata_location());
    EXPECT_EQ(read.get_metadata_location()->get_media(), location::media::disk);
    EXPECT_EQ(read.get_metadata_location()->get_metadata_id(), location_types::MetadataId("id-1", 4));
    EXPECT_EQ(read.get_volume_fs(), 3);
    EXPECT_FALSE(read.volume_has_named_streams());
    EXPECT_TRUE(read.volume_keeps_access_lists());
    EXPECT_EQ(read.get_nominalsize(), 0);  // kind 39 replaces it only with xflag word 15 bit 0x800000
  }
  xflag[15] = 0x800000;
  read.apply_records(DIRELEM::KIND_NTFS);
  EXPECT_EQ(read.get_nominalsize(), 99);

  // No volume record on a kind-4 element: both volume bits set; another kind: both clear.
  DIRELEM bare;
  bare.apply_records(DIRELEM::KIND_NTFS);
  EXPECT_TRUE(bare.volume_has_named_streams() && bare.volume_keeps_access_lists());
  EXPECT_EQ(bare.get_volume_fs(), 0);
  EXPECT_FALSE(bare.get_data_location() || bare.get_metadata_location());
  bare.apply_records(DIRELEM::KIND_UNIX);
  EXPECT_FALSE(bare.volume_has_named_streams() || bare.volume_keeps_access_lists());
  // An element kind 2 keeps its own block.
  read.set_unixsp(1, 1, 1, 1);
  read.apply_records(DIRELEM::KIND_UNIX_LINKED);
  EXPECT_EQ(read.get_ino(), 1u);
}

TEST_F(direlem_records, placement_on_the_deduplicating_store) {
  DIRELEM alone;
  alone.set_file_name("f");
  // With no location record present, apply_records builds the location from this one: container 7,
  // offset 4096, size 100, on kln media in raw format.
  dirrec_pack::kln_altdata(&alone, DIRREC_KLN_ALTDATA).set(7, 4096, 100);
  alone.apply_records(DIRELEM::KIND_UNIX);
  ASSERT_TRUE(alone.get_data_location());
  const location& l = *alone.get_data_location();
  EXPECT_EQ(l.get_media(), location::media::kln);
  EXPECT_EQ(l.format(), location::tformat::raw);
  EXPECT_EQ(l.coverage_size(), 100);
  EXPECT_EQ(l.abs_offset(), 4096);
  EXPECT_EQ(l.container_id(), 7u);
  EXPECT_EQ(l.checksum_type() + l.checksum_value(), 0u);  // no checksum record

  // Beside a location that says the same: the container id is taken, and the checksum.
  DIRELEM both;
  both.set_file_name("g");
  location kln;
  kln.set_media(location::media::kln);
  kln.format(location::tformat::raw);
  kln.coverage_size(100);
  dirrec_pack::location_data(&both, DIRREC_LOCATION).set_from(kln);
  dirrec_pack::kln_altdata(&both, DIRREC_KLN_ALTDATA).set(7, 0, 100);
  dirrec_pack::checksum_data(&both, DIRREC_CHECKSUM).set(2, uint32_t{55});
  both.apply_records(DIRELEM::KIND_UNIX);
  EXPECT_EQ(both.get_data_location()->container_id(), 7u);
  EXPECT_EQ(both.get_data_location()->checksum_value(), 55u);

  // Beside a location of another size: the Warning, and the container id stays as read.
  kln.coverage_size(101);
  // Only the location record changes to 101; the altdata record still says 100. The container id
  // falls from 7 back to 0 because apply_records fills the location anew from its record instead
  // of keeping the earlier result.
  dirrec_pack::location_data(&both, DIRREC_LOCATION).set_from(kln);
  both.apply_records(DIRELEM::KIND_UNIX);
  EXPECT_EQ(both.get_data_location()->container_id(), 0u);
  EXPECT_EQ(both.get_data_location()->coverage_size(), 101);
  EXPECT_TRUE(
      lines_.contains("Location info and KLN altdata info are inconsistent for 'g', ignoring altdata container id 7"));

  // A location record that cannot be read: reported, the location keeps its defaults.
  DIRELEM damaged;
  dirrec_pack(&damaged, DIRREC_LOCATION).set_data(block_of(hex_run(43, "01")));
  damaged.apply_records(DIRELEM::KIND_UNIX);
  ASSERT_TRUE(damaged.get_data_location());
  EXPECT_EQ(damaged.get_data_location()->get_media(), 0);
  EXPECT_TRUE(lines_.contains("assert error (false), direlem line"));
}

TEST_F(direlem_records, locations) {
  DIRELEM e;
  e.set_path(upath("C:\\f"));
  location none = e.get_location();
  EXPECT_EQ(none.get_media(), 0);
  EXPECT_EQ(none.get_metadata_id().length(), 20u);
  EXPECT_EQ(none.metadata_hash(), hashcode());
  // A hash alone is enough for a location: the element answers with vorsa media and format and its
  // own hash as the metadata hash.
  e.set_hash(hash_filled(9), false);
  location vorsa = e.get_location();
  EXPECT_EQ(vorsa.get_media(), location::media::vorsa);
  EXPECT_EQ(vorsa.format(), location::tformat::vorsa);
  EXPECT_EQ(vorsa.metadata_hash(), hash_filled(9));

  // Three records that describe an older placement; set_location has to remove all of them, or a
  // later apply_records could bring the old placement back over the new one.
  dirrec_pack::kln_altdata(&e, DIRREC_KLN_ALTDATA).set(1, 2, 3);
  dirrec_pack::checksum_data(&e, DIRREC_CHECKSUM).set(1, uint32_t{2});
  dirrec_pack(&e, DIRREC_LOCATION).set_data(block_of(hex_run(52, "00")));
  location cat;
  cat.set_media(location::media::cat);
  e.set_location(cat);  // inconsistent: traced
  EXPECT_EQ(record_kinds(e.impl()), "");
  EXPECT_TRUE(lines_.contains("DIRELEM::set_location not consistent 'C:\\f' loc:media: cat"));
  const location copy = e.get_location();
  EXPECT_EQ(copy.get_media(), location::media::cat);
  EXPECT_EQ(copy.metadata_hash(), hash_filled(9));  // the element's hash
  EXPECT_STREQ(e.data_location_text().c_str(), ("dataloc:(" + std::string(copy.image().c_str()) + ")").c_str());

  e.prepare_records(DIRELEM::KIND_UNIX, false);
  EXPECT_TRUE(e.has_record(DIRREC_LOCATION));
  // The records go while the field stays, so the next prepare_records can write the record again;
  // clear_location below drops both.
  e.remove_location_records();
  EXPECT_FALSE(e.has_record(DIRREC_LOCATION));
  EXPECT_TRUE(e.get_data_location());
  e.prepare_records(DIRELEM::KIND_UNIX, false);
  e.clear_location();
  EXPECT_FALSE(e.get_data_location() || e.has_record(DIRREC_LOCATION));

  EXPECT_STREQ(e.metadata_location_text().c_str(), "metaloc:()");
  baselocation meta;
  meta.set_media(location::media::vorsa);
  meta.set_hash(hash_filled(1));
  e.set_metadata_location(meta);
  EXPECT_STREQ(e.metadata_location_text().c_str(),
               "metaloc:(media:vorsa metaId:0101010101010101010101010101010101010101)");
  e.prepare_records(DIRELEM::KIND_UNIX, false);
  EXPECT_TRUE(e.has_record(DIRREC_LOCATION_ID));
  // Setting the same value again still drops the record; until the next prepare_records only the
  // field holds the location.
  e.set_metadata_location(meta);
  EXPECT_FALSE(e.has_record(DIRREC_LOCATION_ID));
  e.prepare_records(DIRELEM::KIND_UNIX, false);
  e.clear_metadata_location();
  EXPECT_FALSE(e.get_metadata_location() || e.has_record(DIRREC_LOCATION_ID));
}

// Fixed digests guard the exact bytes that go into the metadata hash: a change in the order, width
// or value of an input gives another digest for the same element.
TEST_F(direlem_records, metadata_hash_vectors) {
  DIRELEM file;
  file.set_path(upath("C:\\Dir\\File.TXT"));
  file.set_kind(DIRELEM::KIND_NTFS);
  // 0x81A4 is octal 100644, a regular file with mode 644; the directory further down has 0x41ED,
  // octal 040755.
  file.set_unixreg(0x81A4, 1000, 100);
  file.set_base_mtime(1700000000);
  file.set_sizes(5000000000LL);  // hashed as its low 32 bits
  file.mark_extended_block();
  EXPECT_STREQ(file.compute_metadata_hash("Backup").to_hex().c_str(), "83c89436202dd9209289961fd884fc59b71b415f");
  // A time past 2038 hashes as its low 32 bits, as the 32-bit field did.
  file.set_base_mtime(1700000000 + (int64_t{1} << 32));
  EXPECT_STREQ(file.compute_metadata_hash("Backup").to_hex().c_str(), "83c89436202dd9209289961fd884fc59b71b415f");

  DIRELEM dir;
  dir.set_path(upath("D:\\Data\\Sub"));
  dir.set_kind(DIRELEM::KIND_UNIX_LINKED);
  dir.set_unixreg(0x41ED, 0, 0);
  dir.set_kind(DIRELEM::KIND_UNIX_LINKED);
  dir.set_base_mtime(-1);
  dir.set_sizes(4294967295LL);  // -1 in 32 bits, sign-extended
  dir.mark_directory();
  dir.mark_extended_block();
  dir.mark_offline();
  EXPECT_EQ(dir.filecache_extflags(), 0x05u);
  EXPECT_STREQ(dir.compute_metadata_hash("").to_hex().c_str(), "dcf23927ae08db72c6cc389713c2cf4bd37d7d16");
}

}  // namespace
