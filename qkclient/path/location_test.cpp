/*
 * Checks the text and XML forms of locations, then their rules for consistency, words, equality,
 * ids and offsets. Locations are filled through the setters and their printed or computed results
 * compared with literals, so a change of field order, padding or wording shows up here. Where a
 * debug line is expected, a line_capture is created before the call that prints it. Several tests
 * keep changing one object, so their later expectations depend on the earlier setters.
 */
#include "path/location.h"

#include <gtest/gtest.h>

#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "capture.h"

namespace {

// The "location" element as the XML writer prints an element without children: attributes in the
// order they are set.
struct element_text {
  // The tag stays open while attributes are appended; xml_of closes it. Values go in without XML
  // escaping, which is enough for the numbers and the "true" compared here.
  std::string text = "<location";
  void set(const ustring& name, const ustring& value) {
    text += " ";
    text += name.c_str();
    text += "=\"";
    text += value.c_str();
    text += "\"";
  }
};

std::string xml_of(const location& l) {
  element_text e;
  l.to_xml(e);
  return e.text + " />";
}

hashcode hash_of(const char* hex) {
  hashcode h;
  h.from_hex(hex);
  return h;
}

// A zero backup id prints as plain "0", without the 0x prefix that a non-zero id gets in the next
// test.
TEST(location, new_location_text_and_xml) {
  const location l;
  EXPECT_EQ(l.get_media(), 0);
  EXPECT_EQ(l.format(), 0);
  EXPECT_EQ(l.auxiliary_value(), -1);
  EXPECT_TRUE(l.relative_path().isempty());
  EXPECT_EQ(l.relative_path().kind(), 2);
  EXPECT_STREQ(l.image().c_str(), "media:unknown fmt:0 <no details>");
  EXPECT_TRUE(l.is_consistent());
  EXPECT_EQ(xml_of(l),
            "<location consistent=\"true\" media=\"0\" format=\"0\" backupid=\"0\" containerid=\"0\" "
            "coverage_size=\"0\" header_size=\"0\" footer_size=\"0\" abs_offset=\"0\" checksum.value=\"0\" "
            "checksum.type=\"0\" />");
}

// The values show each field's width and sign: 4000000000 exceeds a signed 32-bit number,
// 5000000000 exceeds 32 bits altogether, and the checksum 0xFFFFFFFF must print as 4294967295
// while the offset prints as -1.
TEST(location, xml_of_a_filled_location) {
  location l;
  l.set_media(location::media::kln);
  l.format(location::tformat::cdsf);
  l.backup_id(0x1A2B3C4D5E6FULL);
  l.container_id(4000000000u);
  l.coverage_size(5000000000LL);
  l.header_size(10);
  l.footer_size(20);
  l.abs_offset(-1);
  l.checksum_value(0xFFFFFFFFu);
  l.checksum_type(2);
  EXPECT_EQ(xml_of(l),
            "<location consistent=\"true\" media=\"2\" format=\"3\" backupid=\"0x1a2b3c4d5e6f\" "
            "containerid=\"4000000000\" coverage_size=\"5000000000\" header_size=\"10\" footer_size=\"20\" "
            "abs_offset=\"-1\" checksum.value=\"4294967295\" checksum.type=\"2\" />");
}

TEST(location, text_forms_by_medium) {
  location vorsa;
  vorsa.set_media(location::media::vorsa);
  vorsa.set_hash(hash_of("0123456789abcdef0123456789abcdef01234567"));
  EXPECT_STREQ(vorsa.image().c_str(), "media:vorsa fmt:0 hash=0123456789...");
  // The qualified call bypasses the override to reach the base form, which prints all 40 digits
  // where the location form stops after 10.
  EXPECT_STREQ(static_cast<const baselocation&>(vorsa).baselocation::image().c_str(),
               "media:vorsa metaId:0123456789abcdef0123456789abcdef01234567");

  location kln;
  kln.set_media(location::media::kln);
  kln.format(location::tformat::raw);
  kln.backup_id(0xABCDEF);
  kln.container_id(7);
  kln.coverage_size(100);
  kln.header_size(1);
  kln.footer_size(2);
  kln.abs_offset(4096);
  // In block order these are type 3, value 99, header 1, body 2 and footer 4; the text prints the
  // value before the type.
  const uint32_t words[5] = {3, 99, 1, 2, 4};
  kln.checksum_block(words);
  // Given with a forward slash, the path is printed with a backslash.
  kln.relative_path(upath("dir/f.mdf"));
  EXPECT_STREQ(kln.image().c_str(),
               "media: kln fmt:2 bid:           ABCDEF cid:   7 cover:     100 head:    1 foot:   2 abs:    4096 "
               "chksum:          99 chktype:  3 hdrchksum:           1 bdychksum:           2 ftrchksum:           4, "
               "enc_ctr:[null], emd_relpth:dir\\f.mdf");
  // The element is printed on its own and not attached to kln. Its crc appears as bare hex digits
  // and 12.345 is rounded to two decimals.
  emd_elementp emd(new emd_element);
  emd->stream_index = 1;
  emd->stream_type = location::tformat::cdsf;
  emd->client_file_path = "C:\\data";
  emd->client_file_name = "db.mdf";
  emd->vorsa_full_path = "\\store\\x";
  emd->kl_file_name = "k1";
  emd->file_size = 5000000000ULL;
  emd->percent_new = 12.345;
  emd->file_content_handle = "h";
  emd->crc = 0xBEEF;
  emd->crc_type = "crc32";
  EXPECT_STREQ(emd->image().c_str(),
               "streamIndex:1 streamType:cdsf clientFilePath:C:\\data clientFileName:db.mdf vorsaFullPath:\\store\\x "
               "KLFileName:k1 fileCTime:0 fileMTime:0 fileATime:0 fileSize:5000000000 percentNew:12.35 "
               "fileContentHandle:h crc:beef crc_type:crc32");

  location cat;
  cat.set_media(location::media::cat);
  // The explicit length takes the four bytes 61 62 01 ff: two print as themselves, the others as
  // "1" and "ff", giving "ab1ff".
  cat.saveset_id(location_types::SavesetId("ab\x01\xff", 4));
  cat.set_hash(hash_of("00112233445566778899aabbccddeeff00112233"));
  EXPECT_STREQ(cat.image().c_str(), "media: cat fmt:0 savesetId:ab1ff metadataId:00112233445566778899...");

  location disk;
  disk.set_media(location::media::disk);
  EXPECT_STREQ(disk.image().c_str(), "media:disk fmt:0");
}

TEST(location, consistency_by_medium) {
  location kln;
  kln.set_media(location::media::kln);
  kln.format(location::tformat::cdsf);
  kln.coverage_size(100);
  // Coverage of 100 in the cdsf format is refused while header and footer are both 0, and accepted
  // once both are 10. Raw data passes with a header of 0, but a negative coverage fails there too.
  EXPECT_FALSE(kln.is_consistent());
  kln.header_size(10);
  kln.footer_size(10);
  EXPECT_TRUE(kln.is_consistent());
  kln.format(location::tformat::raw);
  kln.header_size(0);
  EXPECT_TRUE(kln.is_consistent());
  kln.coverage_size(-1);
  EXPECT_FALSE(kln.is_consistent());

  location vorsa;
  vorsa.set_media(location::media::vorsa);
  vorsa.container_id(5);
  // A container id does not belong on a vorsa location; setting it back to 0 restores consistency.
  EXPECT_FALSE(vorsa.is_consistent());
  vorsa.container_id(0);
  EXPECT_TRUE(vorsa.is_consistent());

  location unknown;
  unknown.checksum_type(1);
  EXPECT_FALSE(unknown.is_consistent());

  location cat;
  cat.set_media(location::media::cat);
  // The refusal must also be logged, with the location's text in the line, so the capture has to
  // exist before the call.
  line_capture lines;
  EXPECT_FALSE(cat.is_consistent());
  EXPECT_TRUE(lines.contains("DIRELEM::location::is_consistent returns false loc:media: cat fmt:0 savesetId:"));
}

TEST(location, words_and_their_numbers) {
  EXPECT_EQ(location::tformat::from_text("RAW"), 2);
  EXPECT_EQ(location::tformat::from_text("none"), 2);
  EXPECT_EQ(location::tformat::from_text("File"), 2);
  EXPECT_EQ(location::tformat::from_text("pax"), 4);
  EXPECT_EQ(location::tformat::from_text("tar"), 0);
  // Media words are matched in their exact case, unlike format words, so "VORSA" falls to 0. That
  // is also the number of "unknown", so the result cannot tell the two apart.
  EXPECT_EQ(location::media::from_text("VORSA"), 0);
  EXPECT_EQ(location::media::from_text("socket"), 5);
  EXPECT_STREQ(location::media::image(6), "cat");
  EXPECT_STREQ(location::tformat::image(1), "vorsa");
}

TEST(location, out_of_range_words_are_assertions) {
  // Failed assertions in the location source are expected to throw until the removal at the end.
  // The EXPECT macros carry on after a failure, so that removal is still reached.
  debug::addsrcfileexception("location", 9);
  line_capture lines;
  // The last media kind is cat with 6, so 7 is the first value past the range; -1 below tests the
  // lower end for formats.
  EXPECT_THROW(location::media::image(7), server_exception);
  EXPECT_TRUE(lines.contains("assert exception (\"location::media::image() value out of range\" == 0), location line"));
  EXPECT_THROW(location::tformat::image(-1), server_exception);
  location l;
  l.set_media(location::media::disk);
  EXPECT_THROW(l.has_null_metadata(), server_exception);
  EXPECT_TRUE(lines.contains("assert exception (isFromVorsa() || isFromCatalog()), location line"));
  debug::removesrcfileexception("location");
}

TEST(location, metadata_ids) {
  debug::set_tracing(true);
  line_capture lines;
  location l;
  // One byte short of a hash: the id is not empty, yet it converts to the all-zero hash and counts
  // as null metadata.
  l.set_metadata_id(location_types::MetadataId("0123456789abcdefghi", 19));
  EXPECT_EQ(l.metadata_hash(), hashcode());
  EXPECT_TRUE(lines.contains("Can't convert Metadata"));
  EXPECT_TRUE(l.has_null_metadata());
  const hashcode h = hash_of("ffeeddccbbaa99887766554433221100ffeeddcc");
  l.set_hash(h);
  EXPECT_EQ(l.metadata_hash(), h);
  EXPECT_FALSE(l.has_null_metadata());
  EXPECT_EQ(location_types::MetadataId::from_text("ffeeddccbbaa99887766554433221100ffeeddcc").hash(), h);

  location_types::GenericId a("ab", 2), b("abc", 3), c("abd", 3);
  // Here the lengths 2 and 3 decide; b and c have equal lengths, so their last bytes do.
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b < c);
  EXPECT_FALSE(c < b);
  EXPECT_EQ(a.bytes()[2], 0);  // one 0 byte kept behind the bytes
  EXPECT_TRUE(location_types::GenericId(uint64_t{1234}).equals_number(1234));
  // The id holds the four characters "1234", so the three of "123" already differ in length.
  EXPECT_FALSE(location_types::GenericId(uint64_t{1234}).equals_number(123));
  EXPECT_TRUE(location_types::GenericId().isempty());

  // Copies share the bytes: the copy stays readable after the source is gone.
  location_types::SavesetId copy;
  {
    location_types::SavesetId source(ustring("set-1"));
    // Assignment adds a holder of the bytes. The source's destructor at the end of the block drops
    // only its own reference.
    copy = source;
  }
  EXPECT_STREQ(copy.text().c_str(), "set-1");
}

TEST(location, equality_ignores_footer_and_checksum_type) {
  location a;
  a.set_media(location::media::kln);
  a.relative_path(upath("Dir\\F"));
  location b(a);
  b.footer_size(99);
  b.checksum_type(7);
  // The relative paths differ in case and separator, yet compare equal.
  b.relative_path(upath("dir/f"));
  EXPECT_TRUE(a == b);
  b.auxiliary_value(3);
  EXPECT_FALSE(a == b);
  location c(a);
  c.saveset_id(location_types::SavesetId(ustring("s")));
  EXPECT_FALSE(a == c);
  // Only the media kind and metadata id count here, so the saveset id that made a and c unequal is
  // ignored until the media differ.
  EXPECT_TRUE(a.metadata_equal(c));
  c.set_media(location::media::disk);
  EXPECT_FALSE(a.metadata_equal(c));
}

TEST(location, paths_offsets_and_sharing) {
  location l;
  l.relative_path(upath("sub\\f"));
  EXPECT_STREQ(l.full_path().image("\\").c_str(), "sub\\f");
  emd_elementp emd(new emd_element);
  emd->vorsa_full_path = "\\store\\base";
  l.element(emd);
  EXPECT_STREQ(l.full_path().image("\\").c_str(), "\\store\\base\\sub\\f");

  l.coverage_size(10);
  l.checksum_value(5);
  l.abs_offset(7);
  // The result is a changed copy: its sizes and checksums are cleared because of the true
  // argument, while l keeps its coverage of 10.
  const location moved = location::with_offset(l, true, 4096);
  EXPECT_EQ(moved.abs_offset(), 4096);
  EXPECT_EQ(moved.coverage_size(), 0);
  EXPECT_EQ(moved.checksum_value(), 0u);
  EXPECT_EQ(l.coverage_size(), 10);
  l.auxiliary_value(5);
  l.clear_offsets();
  EXPECT_EQ(l.abs_offset(), 0);
  EXPECT_EQ(l.auxiliary_value(), -1);
  // For this medium offset 0 is a real position and -1 means none. A pipe is offset free even at
  // offset 3.
  EXPECT_FALSE(l.is_offset_free());
  l.abs_offset(-1);
  EXPECT_TRUE(l.is_offset_free());
  l.set_media(location::media::pipe);
  l.abs_offset(3);
  EXPECT_TRUE(l.is_offset_free());

  pellox::shared_ptr<location> shared = location::make_shared(l);
  EXPECT_EQ(shared->get_media(), location::media::pipe);
  // Copying a location shares its element instead of cloning it, and clear_offsets leaves it
  // attached. The count holds only while moved and shared are still in scope.
  EXPECT_EQ(emd->refcount(), 4);  // this handle, l, moved and the shared copy

  EXPECT_EQ(default_location().get_media(), location::media::vorsa);
  EXPECT_EQ(default_location().format(), location::tformat::vorsa);
}

}  // namespace
