/*
 * Checks single records and the record list of an element. The record tests cover the class and
 * default data that dirrec::create picks for a kind, the stream form (16-bit kind, 16-bit length,
 * data) through write and read, and the hash list kept in a dependency-hash record. The list tests
 * drive direlemimpl directly for order, lookup, removal and sharing between copies. Where a
 * failure is also reported, the tests look for its text in the captured debug lines.
 */
#include "dirrec/dirrec.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "base/exceptions.h"
#include "dirrec/direlemimpl.h"
#include "dirrec/dirrec_test_support.h"
#include "file/filecat.h"
#include "file/filemem.h"

namespace {

using dirrec_records = dirrec_test;

fileref new_stream() {
  fileref s;
  s.attach(new filelist(0));
  return s;
}

// A default_size of -1 means no data at all, a null handle, while 0 means a block that is there
// but empty. Kind 5 is the row with an empty block.
TEST_F(dirrec_records, the_factory_gives_each_kind_its_class_and_default_data) {
  const struct {
    int32_t kind;
    const char* cls;
    int32_t default_size;
  } rows[] = {{1, "unix_dirrec", 12}, {11, "unix_dirrec", 12}, {2, "unixsp_dirrec", 16}, {3, "fat32_dirrec", 9},
              {4, "winnt_dirrec", 5}, {9, "mapi_dirrec", 5},   {5, "dephash_dirrec", 0}, {45, "dirrec", -1},
              {0xFFFF, "dirrec", -1}, {7, "dirrec", -1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    dirrecref rec = dirrec::create(r.kind);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->kind(), r.kind);
    // typeid gives the class made at run time only for a dereferenced polymorphic object, hence
    // the reference. The text of name() depends on the compiler, so the class name is searched for
    // inside it.
    const dirrec& made = *rec;
    const std::string name = typeid(made).name();
    EXPECT_NE(name.find(r.cls), std::string::npos) << name;
    const fileref data = rec->get_data();
    if (r.default_size < 0) {
      EXPECT_TRUE(data.isnull());
    } else {
      EXPECT_EQ(data.size(), r.default_size);
      EXPECT_TRUE(data.iszero());
    }
  }
  for (int32_t kind : {1, 2, 3, 4, 25, 39}) EXPECT_TRUE(dirrec(kind).is_element_attribute_kind()) << kind;
  // Kind 11 gets the same class as kind 1 from the factory but is not an attribute kind: the
  // answer depends on the kind, not on the class.
  for (int32_t kind : {0, 5, 9, 11, 15, 45, 47, 0xFFFF}) EXPECT_FALSE(dirrec(kind).is_element_attribute_kind()) << kind;
}

TEST_F(dirrec_records, the_stream_form) {
  fileref stream = new_stream();
  dirrec end(DIRREC_END);
  dirrec empty(45);
  dirrec filled(DIRREC_FLAG);
  filled.set_data(block_of("01"));
  dirrec big(DIRREC_RAW);
  big.set_data(block_of(hex_run(300, "ab")));
  EXPECT_TRUE(filled.write(stream));
  EXPECT_TRUE(empty.write(stream));
  EXPECT_TRUE(unix_dirrec(1).write(stream));
  EXPECT_TRUE(end.write(stream));
  // Four records in a row: kind 19 with one byte, kind 45 with length 0, kind 1 with its 12
  // default bytes, and the end marker, which is ff ff without a length.
  EXPECT_EQ(hex_of(stream), "13 00 01 00 01 2d 00 00 00 01 00 0c 00 " + hex_run(12, "00") + " ff ff");

  fileref second = new_stream();
  EXPECT_TRUE(big.write(second));
  // 300 is 0x012C, so the length is stored as 2c 01.
  EXPECT_EQ(hex_of(second.getslice(0, 4)), "15 00 2c 01");
  EXPECT_EQ(second.size(), 304);
}

TEST_F(dirrec_records, data_is_appended_by_reference_to_a_concatenation) {
  fileref stream;
  stream.attach(new filecat(4));
  dirrec r(DIRREC_RAW);
  const fileref data = block_of("0102030405");
  r.set_data(data);
  ASSERT_TRUE(r.write(stream));
  // One child is the 4-byte header and the other the data.
  ASSERT_EQ(stream.numchildren(), 2);
  EXPECT_EQ(stream.getchild(1).get(), data.get());  // the record's own block, not a copy
  EXPECT_EQ(hex_of(stream), "15 00 05 00 01 02 03 04 05");
}

// The limit is 65534, one less than a 16-bit length could express. The refusal comes before the
// header is written, so a refused record leaves no partial bytes in the stream.
TEST_F(dirrec_records, data_over_the_most_is_refused_not_cut) {
  fileref stream = new_stream();
  dirrec at_most(DIRREC_RAW), over(DIRREC_RAW);
  fileref most, more;
  most.alloc(65534);
  most.zeroall();
  more.alloc(65535);
  more.zeroall();
  at_most.set_data(most);
  over.set_data(more);
  EXPECT_TRUE(at_most.write(stream));
  EXPECT_EQ(stream.size(), 4 + 65534);
  EXPECT_EQ(hex_of(stream.getslice(0, 4)), "15 00 fe ff");
  EXPECT_FALSE(over.write(stream));
  EXPECT_EQ(stream.size(), 4 + 65534);  // nothing appended
  EXPECT_TRUE(lines_.contains("assert error (datalen <= dirrec_max_datasize), dirrec line"));
}

TEST_F(dirrec_records, reading_slices_the_source_and_moves_the_offset) {
  // The offsets checked below follow from this layout: 4 + 3 ends at 7, a bare header at 11, 4 +
  // 16 at 31 and the 2-byte end marker at 33. The last byte, 99, stays unread.
  const fileref source = block_of("07 00 03 00 aa bb cc  01 00 00 00  01 00 10 00 " + hex_run(16, "11") + " ff ff 99");
  int64_t offset = 0;
  dirrecref seven = dirrec::read(source, offset);
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->kind(), 7);
  EXPECT_EQ(hex_of(seven->get_data()), "aa bb cc");
  EXPECT_EQ(seven->get_data().absoffset64(), 4);  // a slice of the source, not a copy
  EXPECT_EQ(offset, 7);

  dirrecref unix_default = dirrec::read(source, offset);  // length 0 keeps the default data
  ASSERT_TRUE(unix_default);
  EXPECT_EQ(hex_of(unix_default->get_data()), hex_run(12, "00"));
  EXPECT_EQ(offset, 11);

  dirrecref unix_filled = dirrec::read(source, offset);
  ASSERT_TRUE(unix_filled);
  // Data in the stream replaces the 12-byte default whole, even at another size.
  EXPECT_EQ(unix_filled->get_data().size(), 16);
  EXPECT_EQ(offset, 31);

  dirrecref end = dirrec::read(source, offset);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind(), DIRREC_END);
  EXPECT_EQ(offset, 33);  // the marker has no length
}

TEST_F(dirrec_records, a_record_the_source_does_not_hold_whole_is_refused) {
  const struct {
    const char* bytes;
    int64_t offset;
    const char* reason;
  } rows[] = {
      {"", 0, "no record kind at offset 0 of 0 bytes"},
      {"07", 0, "no record kind at offset 0 of 1 bytes"},
      {"07 00 03", 0, "the length of a kind 7 record is cut off at offset 0"},
      {"07 00 04 00 aa bb cc", 0, "a kind 7 record at offset 0 announces 4 bytes; 3 are there"},
      {"00 00 07 00 ff ff aa", 2, "a kind 7 record at offset 2 announces 65535 bytes; 1 are there"},
      {"07 00 00 00", 5, "no record kind at offset 5 of 4 bytes"},
      {"07 00 00 00", -1, "no record kind at offset -1 of 4 bytes"},
  };
  // A refused read leaves the offset where it was, and the reason names that offset. In the row
  // starting at 2 the header ends at 6, so one of the 7 bytes is left against 65535 announced.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.bytes);
    int64_t offset = r.offset;
    ustring reason;
    EXPECT_FALSE(dirrec::read(block_of(r.bytes), offset, &reason));
    EXPECT_EQ(offset, r.offset);
    EXPECT_STREQ(reason.c_str(), r.reason);
  }
  // The empty handle as a source holds no bytes either.
  int64_t offset = 0;
  EXPECT_FALSE(dirrec::read(fileref(), offset));

  // A length of 65535 is refused even when the bytes are there: no writer makes it.
  fileref big;
  big.alloc(4 + 65535);
  big.zeroall();
  big.setdata(0, 4, "\x07\x00\xff\xff");
  EXPECT_FALSE(dirrec::read(big, offset));
}

// add answers a running count that wraps after 255, not a position. The 257th hash gets 0 but is
// found at index 256, so past 256 hashes the answer no longer serves as an index for elem.
TEST_F(dirrec_records, dependency_hashes) {
  dephash_dirrec hashes;
  EXPECT_EQ(hashes.kind(), DIRREC_DEPHASH);
  EXPECT_EQ(hashes.size(), 0);
  for (int i = 0; i < 255; ++i) ASSERT_EQ(hashes.add(hash_filled(static_cast<unsigned char>(i))), i);
  EXPECT_EQ(hashes.add(hash_filled(0xAA)), 255);  // the 256th
  EXPECT_EQ(hashes.add(hash_filled(0xBB)), 0);    // then the count wraps
  EXPECT_EQ(hashes.size(), 257);
  EXPECT_EQ(hashes.elem(1), hash_filled(1));
  EXPECT_EQ(hashes.elem(256), hash_filled(0xBB));
  // The last valid index is 256. An index out of range is reported and then thrown, not answered
  // with an empty hash.
  EXPECT_THROW(hashes.elem(257), server_exception);
  EXPECT_TRUE(lines_.contains("assert error (i >= 0 && i < size()), dirrec line"));
  EXPECT_THROW(hashes.elem(-1), server_exception);
}

TEST_F(dirrec_records, dependency_hashes_read_from_a_stream) {
  const fileref source =
      block_of("05 00 28 00 " + hex_run(20, "01") + " " + hex_run(20, "02") + " 05 00 15 00 " + hex_run(21, "03"));
  int64_t offset = 0;
  dirrecref read = dirrec::read(source, offset);
  ASSERT_TRUE(read);
  // read picks the class by the kind, so the hash list is reached by casting the record it
  // returns.
  auto* hashes = dynamic_cast<dephash_dirrec*>(read.get());
  ASSERT_NE(hashes, nullptr);
  EXPECT_EQ(hashes->size(), 2);
  EXPECT_EQ(hashes->elem(1), hash_filled(2));  // bytes 20-39
  // The count is not stored: it starts again from 0. The data read from the stream is copied before
  // the append, so the source stays as it was.
  EXPECT_EQ(hashes->add(hash_filled(9)), 0);
  EXPECT_EQ(hashes->size(), 3);
  EXPECT_EQ(hashes->elem(2), hash_filled(9));
  // The first record ends at 4 + 40 = 44, where the next header begins. An append in place would
  // have overwritten these bytes.
  EXPECT_EQ(hex_of(source.getslice(44, 2)), "05 00");

  // 21 bytes: the size rounds down, after the report.
  dirrecref odd = dirrec::read(source, offset);
  ASSERT_TRUE(odd);
  // 21 / 20 gives one whole hash; the odd byte is not counted.
  EXPECT_EQ(dynamic_cast<dephash_dirrec*>(odd.get())->size(), 1);
  EXPECT_TRUE(lines_.contains("assert error (data.size() % sizeof(hashcode) == 0)"));
}

// ---- The record list of an element

struct dirrec_list : dirrec_test {
  // Without hex the record keeps the default data that create gave it.
  static dirrecref rec(int32_t kind, const char* hex = "") {
    dirrecref r = dirrec::create(kind);
    if (*hex) r->set_data(block_of(hex));
    return r;
  }
};

TEST_F(dirrec_list, dependency_hashes_go_first_and_lookups_find_the_first_of_a_kind) {
  direlemimpl impl;
  EXPECT_EQ(impl.record_count(), 0u);
  EXPECT_FALSE(impl.find(45));
  EXPECT_THROW(impl.record_at(0), server_exception);  // no list at all
  impl.add(rec(45, "01"));
  impl.add(rec(19, "01"));
  impl.add(rec(45, "02"));
  impl.add(rec(5));
  impl.add(dirrecref());  // nothing
  // Kind 5 was added last but stands first; the others keep the order they were added in, and the
  // null handle left no entry.
  EXPECT_EQ(record_kinds(impl), "5 45 19 45 ");
  EXPECT_EQ(hex_of(impl.find(45)->get_data()), "01");
  // Clearing the captured lines first means that a report found below could only come from this
  // lookup.
  lines_.clear();
  EXPECT_TRUE(impl.find(5));
  EXPECT_FALSE(lines_.contains("kind!=5 || i==0"));
  EXPECT_THROW(impl.record_at(4), server_exception);

  dirrecref fresh = rec(21);
  impl.add_and_release(fresh);
  // add_and_release takes over the caller's reference and leaves the handle empty.
  EXPECT_FALSE(fresh);
  EXPECT_EQ(record_kinds(impl), "5 45 19 45 21 ");
}

TEST_F(dirrec_list, removing_a_kind_removes_every_record_of_it) {
  direlemimpl impl;
  EXPECT_FALSE(impl.remove_kind(45));
  impl.add(rec(45, "01"));
  impl.add(rec(19));
  impl.add(rec(45, "02"));
  impl.add(rec(5));
  // Removing a kind that is not there answers false and leaves the list as it was.
  EXPECT_FALSE(impl.remove_kind(44));
  EXPECT_EQ(record_kinds(impl), "5 45 19 45 ");
  EXPECT_TRUE(impl.remove_kind(45));
  EXPECT_EQ(record_kinds(impl), "5 19 ");
  EXPECT_TRUE(impl.remove_kind(5));
  EXPECT_TRUE(impl.remove_kind(19));
  EXPECT_EQ(impl.record_count(), 0u);
  EXPECT_THROW(impl.record_at(0), server_exception);  // the emptied list is gone
}

TEST_F(dirrec_list, copies_share_the_records_but_not_the_list) {
  direlemimpl a;
  a.add(rec(45, "01"));
  a.add(rec(19, "01"));
  a.unixsp.ino = 7;
  a.winattr = 0x20;
  a.security = block_of("0102");
  direlemimpl b(a);
  EXPECT_EQ(b.find(45).get(), a.find(45).get());
  EXPECT_EQ(b.unixsp.ino, 7u);
  EXPECT_EQ(b.winattr, 0x20u);
  EXPECT_EQ(b.security.get(), a.security.get());
  // Removal works on b's own list, so a still finds its record.
  EXPECT_TRUE(b.remove_kind(45));
  EXPECT_TRUE(a.find(45));
  EXPECT_EQ(a.find(45)->refcount(), 2);  // a's list and the handle find answered

  direlemimpl none;
  // b still held its kind 19 record here, so a count of 0 shows that assignment drops the old
  // list.
  b = none;  // a list from an element without records: no list
  EXPECT_EQ(b.record_count(), 0u);
  direlemimpl& same = b;
  // Assigning an element to itself, through a second name for it.
  b = same;
  EXPECT_EQ(b.record_count(), 0u);
}

}  // namespace
