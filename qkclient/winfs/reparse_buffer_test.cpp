#include "winfs/reparse_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "winfs/reparse_points.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace reparse_buffer_tests {

std::vector<uint8_t> utf16(const std::string& ascii) {
  std::vector<uint8_t> out;
  for (char c : ascii) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(reparse_buffer, a_junction_is_laid_out_as_the_platform_answers_it) {
  const std::vector<uint8_t> expected = cat({
      {0x03, 0x00, 0x00, 0xA0},  // tag
      {0x1C, 0x00, 0x00, 0x00},  // 28 bytes of data, reserved
      {0x00, 0x00, 0x10, 0x00},  // substitute name at 0, 16 bytes
      {0x12, 0x00, 0x00, 0x00},  // print name at 18, empty
      utf16("\\??\\C:\\d"),
      {0x00, 0x00, 0x00, 0x00},  // both terminators
  });
  EXPECT_EQ(reparse_buffer::make_mount_point("\\??\\C:\\d", ""), expected);

  reparse_buffer::contents c;
  ASSERT_TRUE(reparse_buffer::parse(expected.data(), expected.size(), c));
  EXPECT_EQ(c.tag, 0xA0000003u);
  EXPECT_EQ(c.substitute_name.to_std(), "\\??\\C:\\d");
  EXPECT_TRUE(c.print_name.isempty());
}

TEST(reparse_buffer, a_relative_symbolic_link_carries_its_flag_and_both_names) {
  const std::vector<uint8_t> expected = cat({
      {0x0C, 0x00, 0x00, 0xA0},
      {0x20, 0x00, 0x00, 0x00},  // 32 bytes of data
      {0x00, 0x00, 0x08, 0x00},  // substitute at 0, 8 bytes
      {0x0A, 0x00, 0x08, 0x00},  // print at 10, 8 bytes
      {0x01, 0x00, 0x00, 0x00},  // relative
      utf16("..\\x"),
      {0x00, 0x00},
      utf16("..\\x"),
      {0x00, 0x00},
  });
  EXPECT_EQ(reparse_buffer::make_symlink("..\\x", "..\\x", 1), expected);

  reparse_buffer::contents c;
  ASSERT_TRUE(reparse_buffer::parse(expected.data(), expected.size(), c));
  EXPECT_EQ(c.tag, 0xA000000Cu);
  EXPECT_EQ(c.flags, 1u);
  EXPECT_EQ(c.print_name.to_std(), "..\\x");
  EXPECT_EQ(c.substitute_name.to_std(), "..\\x");
}

TEST(reparse_buffer, names_are_read_only_inside_the_bytes_returned) {
  const std::vector<uint8_t> link = reparse_buffer::make_symlink("\\??\\C:\\target", "C:\\target", 0);
  reparse_buffer::contents c;
  ustring why;
  // The whole buffer reads; one byte short of the print name does not.
  EXPECT_TRUE(reparse_buffer::parse(link.data(), link.size(), c));
  EXPECT_EQ(c.print_name.to_std(), "C:\\target");
  EXPECT_FALSE(reparse_buffer::parse(link.data(), link.size() - 3, c, &why));
  EXPECT_EQ(why.to_std(), "the print name lies outside the data");

  const struct {
    const char* name;
    size_t at;
    std::vector<uint8_t> bytes;
    const char* reason;
  } damaged[] = {
      {"substitute offset past the end", 8, {0xF0, 0x3F}, "the substitute name lies outside the data"},
      {"substitute length past the end", 10, {0xFF, 0x7F}, "the substitute name lies outside the data"},
      {"odd print length", 14, {0x03, 0x00}, "the print name lies outside the data"},
      {"print offset near 64 KiB", 12, {0xFE, 0xFF}, "the print name lies outside the data"},
      // A data length shorter than the names bounds them as well.
      {"data length too short", 4, {0x0C, 0x00}, "the substitute name lies outside the data"},
      {"data length short of the header", 4, {0x02, 0x00}, "the name offsets lie outside the data"},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.name);
    std::vector<uint8_t> b = link;
    std::copy(d.bytes.begin(), d.bytes.end(), b.begin() + static_cast<long>(d.at));
    EXPECT_FALSE(reparse_buffer::parse(b.data(), b.size(), c, &why));
    EXPECT_EQ(why.to_std(), d.reason);
  }
  EXPECT_FALSE(reparse_buffer::parse(link.data(), 7, c, &why));
  EXPECT_EQ(why.to_std(), "fewer than 8 bytes");
  EXPECT_FALSE(reparse_buffer::parse(nullptr, 100, c));
  // A symbolic link's header needs its flags word.
  EXPECT_FALSE(reparse_buffer::parse(link.data(), 18, c, &why));
}

TEST(reparse_buffer, other_tags_give_only_their_tag_and_names_stop_at_a_terminator) {
  const std::vector<uint8_t> dedup = reparse_buffer::make_other(0x80000013, {1, 2, 3});
  EXPECT_EQ(dedup, (std::vector<uint8_t>{0x13, 0x00, 0x00, 0x80, 0x03, 0x00, 0x00, 0x00, 1, 2, 3}));
  reparse_buffer::contents c;
  ASSERT_TRUE(reparse_buffer::parse(dedup.data(), dedup.size(), c));
  EXPECT_EQ(c.tag, 0x80000013u);
  EXPECT_TRUE(c.substitute_name.isempty() && c.print_name.isempty());

  std::vector<uint8_t> link = reparse_buffer::make_symlink("ab", "cd", 0);
  link[20 + 2] = 0;  // "a\0" as the substitute name
  ASSERT_TRUE(reparse_buffer::parse(link.data(), link.size(), c));
  EXPECT_EQ(c.substitute_name.to_std(), "a");
}

TEST(reparse_buffer, names_beyond_the_platforms_limit_are_not_built_and_long_ones_are_read_whole) {
  // 16,384 bytes hold the header and two names of up to 8,182 bytes together.
  const ustring long_name(std::string(4000, 'n'));
  const std::vector<uint8_t> fits = reparse_buffer::make_symlink(long_name, long_name, 0);
  ASSERT_EQ(fits.size(), 20u + 8002u + 8002u);
  reparse_buffer::contents c;
  ASSERT_TRUE(reparse_buffer::parse(fits.data(), fits.size(), c));
  EXPECT_EQ(c.print_name.bytelength(), 4000);  // more than the 263 units of a fixed text buffer
  EXPECT_TRUE(reparse_buffer::make_symlink(ustring(std::string(4200, 'n')), long_name, 0).empty());
  EXPECT_TRUE(reparse_buffer::make_mount_point(ustring(std::string(8200, 'n')), "").empty());
}

}  // namespace reparse_buffer_tests
