/*
 * Checks the location packs against exact record bytes and against the limits of their readers.
 * Locations are filled, stored through a pack and compared as hex, then read into objects preset
 * with other values, which shows what a read overwrites, clears or leaves alone. Short, overlong
 * and inconsistent records are stored as raw bytes through the base pack. Where a writer refuses a
 * value, the test also looks at the record from the previous step, which must still be there.
 */
#include "dirrec/dirrec_pack_location.h"

#include <gtest/gtest.h>

#include <string>

#include "dirrec/direlem.h"
#include "dirrec/dirrec_test_support.h"

namespace {

using location_packs = dirrec_test;

// Bytes 1 to 20, all different, so a hash that is cut short or reordered on its way through the
// record does not compare equal.
hashcode hash_counting_up() {
  hashcode h;
  for (int i = 0; i < hashcode::SIZE; ++i) h.data()[i] = static_cast<unsigned char>(i + 1);
  return h;
}

TEST_F(location_packs, the_location_record) {
  DIRELEM e;
  location l;
  l.set_media(location::media::kln);
  l.format(location::tformat::raw);
  l.container_id(7);  // never written
  l.coverage_size(0x100);
  l.header_size(0x10);
  l.footer_size(0x20);
  l.checksum_type(3);
  l.checksum_value(0xDEADBEEF);
  l.auxiliary_value(-2);
  dirrec_pack::location_data(&e, DIRREC_LOCATION).set_from(l);
  // Bytes 4 to 7 are 0 although the location has container id 7. The checksum value 0xDEADBEEF
  // appears as ef be ad de, the format follows it, and -2 fills the last eight bytes in two's
  // complement.
  EXPECT_EQ(record_hex(e, DIRREC_LOCATION),
            "02 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 10 00 00 00 00 00 00 00 20 00 00 00 00 00 00 00 "
            "03 00 00 00 ef be ad de 02 00 00 00 fe ff ff ff ff ff ff ff");

  location back;
  // The container id and footer size must be replaced by the record's values, 0 and 0x20. The
  // checksum block and absolute offset are not in the record and must survive.
  back.container_id(99);
  back.footer_size(1);
  const uint32_t block[5] = {0, 0, 11, 12, 13};
  back.checksum_block(block);
  back.abs_offset(5);
  ASSERT_TRUE(dirrec_pack::location_data(&e, DIRREC_LOCATION).get_into(back));
  EXPECT_EQ(back.get_media(), location::media::kln);
  EXPECT_EQ(back.format(), location::tformat::raw);
  EXPECT_EQ(back.container_id(), 0u);
  EXPECT_EQ(back.coverage_size(), 0x100);
  EXPECT_EQ(back.header_size(), 0x10);
  EXPECT_EQ(back.footer_size(), 0x20);
  EXPECT_EQ(back.checksum_type(), 3u);
  EXPECT_EQ(back.checksum_value(), 0xDEADBEEFu);
  EXPECT_EQ(back.auxiliary_value(), -2);
  // 11 + 12 + 13 = 36; the sum covers the last three elements of the block.
  EXPECT_EQ(back.checksum_block()[2] + back.checksum_block()[3] + back.checksum_block()[4], 36u);  // kept
  EXPECT_EQ(back.abs_offset(), 5);
}

TEST_F(location_packs, the_short_location_record) {
  DIRELEM e;
  // 8 bytes plus 36 zeros make 44, the smallest size accepted. The container id of 5 does reach
  // the location: the reader passes on what is stored, even though the writer puts 0 there.
  dirrec_pack(&e, DIRREC_LOCATION).set_data(block_of("01 00 00 00 05 00 00 00 " + hex_run(36, "00")));
  location l;
  l.auxiliary_value(9);
  ASSERT_TRUE(dirrec_pack::location_data(&e, DIRREC_LOCATION).get_into(l));
  EXPECT_EQ(l.get_media(), 1);
  EXPECT_EQ(l.container_id(), 5u);
  EXPECT_EQ(l.auxiliary_value(), 0);  // absent in the 44-byte form

  // One byte less, 43, is refused. The coverage size is set to 4 first so that the 0 found
  // afterwards must come from the failed read.
  dirrec_pack(&e, DIRREC_LOCATION).set_data(block_of("01 00 00 00 05 00 00 00 " + hex_run(35, "00")));
  l.coverage_size(4);
  EXPECT_FALSE(dirrec_pack::location_data(&e, DIRREC_LOCATION).get_into(l));
  EXPECT_EQ(l.get_media(), 0);
  EXPECT_EQ(l.container_id(), 0u);
  EXPECT_EQ(l.coverage_size(), 0);
}

// For this medium the record holds the metadata hash, and its length field is 0x14 = 20 whatever
// the identifier looks like.
TEST_F(location_packs, the_identifier_record_of_a_hash_medium) {
  DIRELEM e;
  auto vorsa = baselocation::make_shared(baselocation());
  vorsa->set_media(location::media::vorsa);
  ASSERT_TRUE(dirrec_pack::location_id_data(&e, DIRREC_LOCATION_ID).set_from(vorsa));
  // No hash has been set yet, so the 20 bytes are zeros; the writer does not treat that as an
  // error.
  EXPECT_EQ(record_hex(e, DIRREC_LOCATION_ID), "01 00 00 00 14 00 " + hex_run(20, "00"));

  vorsa->set_hash(hash_counting_up());
  ASSERT_TRUE(dirrec_pack::location_id_data(&e, DIRREC_LOCATION_ID).set_from(vorsa));
  baselocation back;
  ASSERT_TRUE(dirrec_pack::location_id_data(&e, DIRREC_LOCATION_ID).get_into(back));
  EXPECT_EQ(back.get_media(), 1);
  EXPECT_EQ(back.metadata_hash(), hash_counting_up());
  EXPECT_EQ(back.get_metadata_id().length(), 20u);

  // Another length under a hash medium: traced, and written as the null hash.
  vorsa->set_metadata_id(location_types::MetadataId("short", 5));
  ASSERT_TRUE(dirrec_pack::location_id_data(&e, DIRREC_LOCATION_ID).set_from(vorsa));
  EXPECT_EQ(record_hex(e, DIRREC_LOCATION_ID), "01 00 00 00 14 00 " + hex_run(20, "00"));
  EXPECT_TRUE(lines_.contains("Can't convert Metadata"));
  EXPECT_FALSE(dirrec_pack::location_id_data(&e, DIRREC_LOCATION_ID).set_from(pellox::shared_ptr<baselocation>()));
}

// Media 3 is not a hash medium, so the identifier is stored with its own length: 05 00, then the
// five bytes of "abcde".
TEST_F(location_packs, the_identifier_record_of_another_medium) {
  DIRELEM e;
  dirrec_pack(&e, DIRREC_LOCATION_ID).set_data(block_of("03 00 00 00 05 00 61 62 63 64 65"));
  baselocation l;
  ASSERT_TRUE(dirrec_pack::location_id_data(&e, DIRREC_LOCATION_ID).get_into(l));
  EXPECT_EQ(l.get_media(), 3);
  const location_types::MetadataId id = l.get_metadata_id();
  ASSERT_EQ(id.length(), 5u);
  // Compares six bytes for an identifier of length 5: the byte after the identifier must be 0,
  // though the length does not count it.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.bytes()), 6), std::string("abcde\0", 6));

  auto disk = baselocation::make_shared(l);
  ASSERT_TRUE(dirrec_pack::location_id_data(&e, DIRREC_LOCATION_ID).set_from(disk));
  EXPECT_EQ(record_hex(e, DIRREC_LOCATION_ID), "03 00 00 00 05 00 61 62 63 64 65");

  // 99 bytes are written and read; 100 are refused on both sides.
  const std::string id99(99, 'x'), id100(100, 'y');
  disk->set_metadata_id(location_types::MetadataId(id99.data(), 99));
  ASSERT_TRUE(dirrec_pack::location_id_data(&e, DIRREC_LOCATION_ID).set_from(disk));
  ASSERT_TRUE(dirrec_pack::location_id_data(&e, DIRREC_LOCATION_ID).get_into(l));
  EXPECT_EQ(l.get_metadata_id().length(), 99u);
  disk->set_metadata_id(location_types::MetadataId(id100.data(), 100));
  EXPECT_FALSE(dirrec_pack::location_id_data(&e, DIRREC_LOCATION_ID).set_from(disk));
  EXPECT_TRUE(lines_.contains("the metadata id of 100 bytes (media 3) is not written"));
  // The size is the 6-byte header plus the 99-byte identifier written before, so the refused write
  // did not touch the record.
  EXPECT_EQ(e.impl().find(DIRREC_LOCATION_ID)->get_data().size(), 6 + 99);  // the record before stays
}

TEST_F(location_packs, identifier_records_the_reader_refuses) {
  // The empty row is a record that exists with no bytes, which is logged as a cut-off header. The
  // fourth row claims 0x13 = 19 bytes and has none, so the overrun is reported ahead of the wrong
  // hash length. The last two rows have their 19 and 21 bytes in full, so the 20-byte rule refuses
  // them, for media 1 and media 0.
  const struct {
    const char* hex;
    const char* reason;
  } rows[] = {
      {"", "its header is cut off"},
      {"03 00 00", "its header is cut off"},
      {"03 00 00 00 06 00 61 62 63 64 65", "its identifier runs past the end"},
      {"01 00 00 00 13 00", "its identifier runs past the end"},
      {"01 00 00 00 13 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "a hash identifier is not 20 bytes long"},
      {"00 00 00 00 15 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "a hash identifier is not 20 bytes long"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.hex);
    DIRELEM e;
    dirrec_pack(&e, DIRREC_LOCATION_ID).set_data(block_of(r.hex));
    baselocation l;
    // Media 4 must drop to 0 while the identifier "keep" stays, which shows that a refusal resets
    // one field and not the other.
    l.set_media(4);
    l.set_metadata_id(location_types::MetadataId("keep", 4));
    // Several rows share a reason, so the log is emptied to make sure the line found belongs to
    // this row.
    lines_.clear();
    EXPECT_FALSE(dirrec_pack::location_id_data(&e, DIRREC_LOCATION_ID).get_into(l));
    EXPECT_EQ(l.get_media(), 0);
    EXPECT_EQ(l.get_metadata_id().length(), 4u);  // untouched
    EXPECT_TRUE(lines_.contains(r.reason));
  }
  // 100 identifier bytes that are all there.
  DIRELEM e;
  // 0x64 = 100 bytes are claimed and present, so the limit is the reason for the refusal, not a
  // short record.
  dirrec_pack(&e, DIRREC_LOCATION_ID).set_data(block_of("03 00 00 00 64 00 " + hex_run(100, "7a")));
  baselocation l;
  EXPECT_FALSE(dirrec_pack::location_id_data(&e, DIRREC_LOCATION_ID).get_into(l));
  EXPECT_TRUE(lines_.contains("the identifier has 100 bytes or more"));
  // No record: media 0, false.
  DIRELEM none;
  l.set_media(5);
  EXPECT_FALSE(dirrec_pack::location_id_data(&none, DIRREC_LOCATION_ID).get_into(l));
  EXPECT_EQ(l.get_media(), 0);
}

TEST_F(location_packs, placement_and_checksum_records) {
  DIRELEM e;
  dirrec_pack::kln_altdata(&e, DIRREC_KLN_ALTDATA).set(7, 4096, 100);
  // Container id 7 is stored as given here, unlike in the location record; 4096 = 0x1000 becomes
  // 00 10 and 100 becomes 64.
  EXPECT_EQ(record_hex(e, DIRREC_KLN_ALTDATA), "07 00 00 00 00 10 00 00 00 00 00 00 64 00 00 00 00 00 00 00");
  uint32_t cid = 0;
  uint64_t offset = 0, size = 0;
  ASSERT_TRUE(dirrec_pack::kln_altdata(&e, DIRREC_KLN_ALTDATA).get(cid, offset, size));
  EXPECT_EQ(cid, 7u);
  EXPECT_EQ(offset, 4096u);
  EXPECT_EQ(size, 100u);

  // A value wider than 32 bits: the record keeps the full 0x100000005, and the reader below
  // returns its low half, 5.
  dirrec_pack::checksum_data(&e, DIRREC_CHECKSUM).set(2, (uint64_t{1} << 32) + 5);
  EXPECT_EQ(record_hex(e, DIRREC_CHECKSUM), "02 00 00 00 05 00 00 00 01 00 00 00");
  uint32_t type = 0, value = 0;
  ASSERT_TRUE(dirrec_pack::checksum_data(&e, DIRREC_CHECKSUM).get(type, value));
  EXPECT_EQ(type, 2u);
  EXPECT_EQ(value, 5u);  // the low 32 bits
  // Takes the 32-bit overload, which widens without sign extension, so the upper four bytes are 0
  // and not ff.
  dirrec_pack::checksum_data(&e, DIRREC_CHECKSUM).set(1, uint32_t{0xFFFFFFFF});
  EXPECT_EQ(record_hex(e, DIRREC_CHECKSUM), "01 00 00 00 ff ff ff ff 00 00 00 00");

  // One byte short here and one byte too many for the checksum below: both readers want the exact
  // size. The offset and size still hold 4096 and 100, so the zero sum shows they were cleared.
  dirrec_pack(&e, DIRREC_KLN_ALTDATA).set_data(block_of(hex_run(19, "01")));
  cid = 1;
  EXPECT_FALSE(dirrec_pack::kln_altdata(&e, DIRREC_KLN_ALTDATA).get(cid, offset, size));
  EXPECT_EQ(cid + offset + size, 0u);
  dirrec_pack(&e, DIRREC_CHECKSUM).set_data(block_of(hex_run(13, "01")));
  EXPECT_FALSE(dirrec_pack::checksum_data(&e, DIRREC_CHECKSUM).get(type, value));
  EXPECT_EQ(type + value, 0u);
}

}  // namespace
