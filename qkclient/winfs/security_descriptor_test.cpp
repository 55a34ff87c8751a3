// The byte layouts of self-relative descriptors, access lists and entries: a fixed vector built and
// read back, and bytes that point outside themselves refused.
#include "winfs/security_descriptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace security_descriptor_tests {

namespace sd = security_descriptor;

// Takes digits in pairs and skips spaces between them, so the joined string literals need no space
// at their seams. A single digit left at the end is dropped.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Owner S-1-22-1-1000, group S-1-22-2-100, a DACL allowing Everyone to read and the owner
// everything.
const char* const kDescriptor =
    "01 00 04 80 14 00 00 00 24 00 00 00 00 00 00 00 34 00 00 00"               // header
    "01 02 00 00 00 00 00 16 01 00 00 00 e8 03 00 00"                           // owner
    "01 02 00 00 00 00 00 16 02 00 00 00 64 00 00 00"                           // group
    "02 00 34 00 02 00 00 00"                                                   // DACL header
    "00 00 14 00 89 00 12 00 01 01 00 00 00 00 00 01 00 00 00 00"               // allow Everyone 0x120089
    "00 00 18 00 ff 01 1f 00 01 02 00 00 00 00 00 16 01 00 00 00 e8 03 00 00";  // allow owner

// Comes to 104 bytes: a header of 20, two SIDs of 16 and a DACL of 52. The refusal test below
// alters bytes at places that depend on this layout.
std::vector<uint8_t> sample() {
  return sd::build(0, sd::unix_user_sid(1000), sd::unix_group_sid(100), true,
                   sd::build_acl({{sd::ACCESS_ALLOWED, 0, 0x120089, sd::everyone_sid()},
                                  {sd::ACCESS_ALLOWED, 0, 0x1F01FF, sd::unix_user_sid(1000)}}));
}

// Comparing with the fixed bytes first keeps a matching mistake in builder and reader from passing
// unnoticed.
TEST(security_descriptor, builds_the_fixed_vector_and_reads_it_back) {
  const std::vector<uint8_t> bytes = sample();
  EXPECT_EQ(bytes, from_hex(kDescriptor));
  sd::view v;
  ASSERT_TRUE(sd::parse(bytes.data(), bytes.size(), v));
  // The control passed in was 0; the self-relative bit 0x8000 and the DACL bit 0x4 come from
  // build.
  EXPECT_EQ(v.control, 0x8004);
  EXPECT_EQ(qkaSID(v.owner).image().to_std(), "S-1-22-1-1000");
  EXPECT_EQ(qkaSID(v.group).image().to_std(), "S-1-22-2-100");
  // 8 bytes of list header, 20 for the Everyone entry and 24 for the owner's, whose SID has one
  // more sub-authority.
  EXPECT_EQ(v.dacl.size, 52u);
  EXPECT_EQ(v.sacl.bytes, nullptr);
  sd::acl_information info;
  ASSERT_TRUE(sd::get_acl_information(v.dacl, info));
  EXPECT_EQ(info.count, 2u);
  EXPECT_EQ(info.bytes_in_use, 52u);
  EXPECT_EQ(info.bytes_free, 0u);
  sd::ace e;
  ASSERT_TRUE(sd::get_ace(v.dacl, 1, e));
  EXPECT_EQ(e.mask, 0x1F01FFu);
  EXPECT_EQ(e.size, 24);
  EXPECT_EQ(qkaSID(e.sid).image().to_std(), "S-1-22-1-1000");
  // Starts as the opposite of the expected answer, so the check below proves that it was written.
  bool is_group = true;
  uint32_t id = 0;
  ASSERT_TRUE(sd::unix_id_of(qkaSID(e.sid), is_group, id));
  EXPECT_FALSE(is_group);
  EXPECT_EQ(id, 1000u);
  // Indexes start at 0, so 2 is the first one past a list of two.
  EXPECT_FALSE(sd::get_ace(v.dacl, 2, e));
  EXPECT_FALSE(sd::unix_id_of(sd::everyone_sid(), is_group, id));
}

// Presence is told by the control bit alone: the bit is set, the offset is 0, and the view has no
// bytes. Empty SIDs likewise leave their offsets 0.
TEST(security_descriptor, the_null_dacl_is_present_without_bytes) {
  const std::vector<uint8_t> bytes = sd::build(0, qkaSID(), qkaSID(), true, {});
  EXPECT_EQ(bytes, from_hex("01 00 04 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
  sd::view v;
  ASSERT_TRUE(sd::parse(bytes.data(), bytes.size(), v));
  EXPECT_TRUE(v.control & sd::SE_DACL_PRESENT);
  EXPECT_EQ(v.dacl.bytes, nullptr);
  EXPECT_EQ(v.owner, nullptr);
}

// Covers truncation at every length, single altered bytes in the header, the owner SID and the
// DACL, and an entry that is larger than its list.
TEST(security_descriptor, bytes_that_point_outside_themselves_are_refused) {
  const std::vector<uint8_t> whole = sample();
  sd::view v;
  // Every cut of the descriptor leaves a part outside the bytes that are there.
  for (size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(sd::parse(whole.data(), n, v)) << n;
  struct row {
    const char* what;
    size_t at;
    uint8_t value;
  } rows[] = {
      {"owner offset inside the header", 4, 0x04}, {"DACL offset past the end", 16, 0xF0},
      {"a SID of 16 sub-authorities", 21, 16},     {"a DACL larger than the descriptor", 54, 0x40},
      {"a revision other than 1", 0, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // A fresh copy for each row, so just one byte differs from a descriptor that parses. Byte 21
    // is the owner's sub-authority count, and byte 54 the low byte of the DACL's size, where 0x40
    // claims 64 of the 52 bytes left.
    std::vector<uint8_t> bytes = whole;
    bytes[r.at] = r.value;
    EXPECT_FALSE(sd::parse(bytes.data(), bytes.size(), v));
  }
  // An entry whose size runs past its list is no entry, and the list tells no size.
  std::vector<uint8_t> acl = sd::build_acl({{sd::ACCESS_ALLOWED, 0, 1, sd::everyone_sid()}});
  // The entry starts at 8 and its size field at 10; it now claims 64 bytes where 20 remain.
  acl[10] = 0x40;
  const sd::acl_view view{acl.data(), acl.size()};
  sd::ace e;
  sd::acl_information info;
  EXPECT_FALSE(sd::get_ace(view, 0, e));
  EXPECT_FALSE(sd::get_acl_information(view, info));
}

// Runs through the four combinations of the two GUID flags, with the list put together by hand
// because build_acl writes no object-flags word.
TEST(security_descriptor, object_entries_carry_their_sid_behind_the_guids_they_mark) {
  for (uint32_t flags : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(flags);
    const size_t guids = (flags & 1 ? 16 : 0) + (flags & 2 ? 16 : 0);
    const qkaSID sid = sd::unix_user_sid(7);
    // Revision 2 and one entry; the size at byte 2 stays 0 until the entry has been appended.
    std::vector<uint8_t> acl = {2, 0, 0, 0, 1, 0, 0, 0};
    const size_t size = 12 + guids + sid.length();
    // The filler stays in the GUIDs, so a SID sought too early meets 0xAB instead of revision 1
    // and is not found.
    std::vector<uint8_t> entry(size, 0xAB);
    entry[0] = sd::ACCESS_ALLOWED_OBJECT;
    entry[1] = 0;
    // One byte is enough: the largest entry is 12 + 32 + 16 = 60 bytes, and its list 68.
    entry[2] = static_cast<uint8_t>(size);
    entry[3] = 0;
    entry[4] = 0xFF, entry[5] = 0x01, entry[6] = 0x1F, entry[7] = 0;
    entry[8] = static_cast<uint8_t>(flags), entry[9] = entry[10] = entry[11] = 0;
    std::copy(sid.bytes(), sid.bytes() + sid.length(), entry.begin() + 12 + static_cast<long>(guids));
    acl.insert(acl.end(), entry.begin(), entry.end());
    acl[2] = static_cast<uint8_t>(acl.size());
    sd::ace e;
    ASSERT_TRUE(sd::get_ace({acl.data(), acl.size()}, 0, e));
    ASSERT_NE(e.sid, nullptr);
    EXPECT_EQ(qkaSID(e.sid).image().to_std(), "S-1-22-1-7");
  }
}

}  // namespace security_descriptor_tests
