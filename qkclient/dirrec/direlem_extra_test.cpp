#include <gtest/gtest.h>

#include <string>

#include "dirrec/dirrec_format.h"
#include "dirrec/dirrec_test_support.h"
#include "file/filemem.h"

namespace {

using direlem_extra = dirrec_test;

// The listing entry of an element of the kind, then the sections.
fileref target_of(int32_t kind, const std::string& sections_hex) {
  DIRELEM e;
  e.set_file_name("f.dat");
  e.set_kind(kind);
  e.set_volume_facts(true, true);
  e.mark_extended_block();
  fileref t;
  t.attach(new filelist(0));
  e.dolayout(t, false, true, false, 0, false);
  if (!sections_hex.empty()) t.append(block_of(sections_hex));
  return t;
}

// A section header: length and kind.
std::string section(int32_t length, int kind) {
  unsigned char h[5];
  dirrec_le::put32(h, static_cast<uint32_t>(length));
  h[4] = static_cast<unsigned char>(kind);
  fileref f;
  f.from_bytes(h, 5);
  return hex_of(f) + " ";
}

// A backup-stream entry header: id, attributes 0, size, name size.
std::string stream_header(uint32_t id, uint32_t size, uint32_t name_size) {
  unsigned char h[20] = {};
  dirrec_le::put32(h, id);
  dirrec_le::put64(h + 8, size);
  dirrec_le::put32(h + 16, name_size);
  fileref f;
  f.from_bytes(h, 20);
  return hex_of(f) + " ";
}

TEST_F(direlem_extra, security_found_in_the_pre_section) {
  // A main-data header (its size not skipped), then the security stream of 120 bytes.
  const std::string pre = stream_header(1, 5000, 0) + stream_header(3, 120, 0) + hex_run(120, "5a");
  const fileref t = target_of(DIRELEM::KIND_NTFS, section(20 + 20 + 120, 0) + pre);
  DIRELEM e;
  bool has = false;
  ASSERT_TRUE(e.initialize_velmorametadata(t, has, upath(), false));
  EXPECT_TRUE(has);
  fileref sec;
  e.get_security(sec);
  EXPECT_EQ(hex_of(sec), hex_run(120, "5a"));

  DIRELEM split;
  fileref before, after;
  const fileref both = target_of(DIRELEM::KIND_NTFS, section(4, 0) + "01 02 03 04 " + section(2, 1) + "aa bb");
  ASSERT_TRUE(split.get_prepost_metadata(both, before, after, upath(), false));
  EXPECT_EQ(hex_of(before), "01 02 03 04");
  EXPECT_EQ(hex_of(after), "aa bb");
}

TEST_F(direlem_extra, what_counts_as_extra_metadata) {
  struct extra_case {
    int32_t kind;
    std::string sections;
    bool has;
  };
  const extra_case cases[] = {
      {DIRELEM::KIND_NTFS, "", false},
      {DIRELEM::KIND_NTFS, section(0, 0) + section(2, 1) + "aa bb", false},  // an empty pre-section stops
      {DIRELEM::KIND_UNIX11, section(96, 0) + hex_run(96, "00"), false},
      {DIRELEM::KIND_UNIX11, section(97, 0) + hex_run(97, "00"), true},
      {DIRELEM::KIND_UNIX11, section(1, 1) + "00", true},
  };
  for (const extra_case& c : cases) {
    DIRELEM e;
    bool has = true;
    EXPECT_TRUE(e.initialize_velmorametadata(target_of(c.kind, c.sections), has, upath(), false));
    EXPECT_EQ(has, c.has) << c.sections.size();
  }
}

TEST_F(direlem_extra, damaged_sections_are_refused) {
  for (const std::string& bad :
       {section(1, 2) + "00", section(-1, 0), section(50, 0) + "00 00", std::string("01 00")}) {
    DIRELEM e;
    bool has = false;
    EXPECT_FALSE(e.initialize_velmorametadata(target_of(DIRELEM::KIND_NTFS, bad), has, upath(), false)) << bad;
  }
  // A security stream that runs past its section, or entries that do: what the section holds cannot
  // be told, and a restore must not go on without the access list.
  for (const std::string& pre :
       {stream_header(3, 500, 0) + "00 00", stream_header(2, 40, 0) + "00 00", std::string("01 02 03")}) {
    SCOPED_TRACE(pre);
    DIRELEM e;
    bool has = false;
    lines_.clear();
    const int32_t length = block_of(pre).size();
    EXPECT_FALSE(
        e.initialize_velmorametadata(target_of(DIRELEM::KIND_NTFS, section(length, 0) + pre), has, upath(), false));
    EXPECT_EQ(e.security_size(), 0);
    EXPECT_TRUE(
        lines_.contains("The extra metadata of \"f.dat\" is damaged: its security data cannot be read from it."));
  }
  // A stream header whose size passes the section's end finds nothing.
  DIRELEM e;
  EXPECT_FALSE(e.locate_security_object(block_of(stream_header(3, 500, 0) + "00 00")));
  EXPECT_FALSE(e.locate_security_object(block_of(stream_header(2, 0x7FFFFFFF, 0) + stream_header(3, 0, 0))));
  EXPECT_FALSE(e.locate_security_object(block_of("01 02 03")));
}

}  // namespace
