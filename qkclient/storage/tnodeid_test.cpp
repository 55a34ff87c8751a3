/*
 * Checks the id types by feeding texts to their readers and comparing the stored number, the text
 * written back and the log. Each table row builds an id while a line_capture is live, so the row's
 * error flag is tested both ways: the line must appear for a bad text and stay absent for a good
 * one. The later tests cover the thrown exceptions and the equality rule of server system ids.
 */
#include "storage/tnodeid.h"

#include <gtest/gtest.h>

#include "capture.h"

namespace {

TEST(tnodeid, data_centre_texts) {
  struct {
    const char* text;
    uint16_t value;
    const char* image;
    bool error;
  } rows[] = {
      {"1F", 0x1F, "1F", false},      {"1f", 0x1F, "1F", false},    {"12345", 0x2345, "2345", false},
      {"0", 0, "0", false},           {"", 0xFFFF, "(none)", true}, {"xyz", 0xFFFF, "(none)", true},
      {"-1", 0xFFFF, "(none)", true},
  };
  // The capture is made before the id because the constructor itself writes the error line.
  // "12345" shows the cut to the low 16 bits: 0x12345 becomes 0x2345 without an error.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    line_capture cap;
    tdatacenter dc{ustring(r.text)};
    EXPECT_EQ(dc.value, r.value);
    EXPECT_STREQ(dc.image().c_str(), r.image);
    EXPECT_EQ(cap.contains(std::string("tdatacenter::tdatacenter bad image '") + r.text + "'"), r.error);
  }
}

TEST(tnodeid, node_id_texts) {
  struct {
    const char* text;
    uint32_t value;
    const char* image;
    bool error;
  } rows[] = {
      {"1.2A", 0x0001002A, "1.2A", false},     {"2A", 0x2A, "0.2A", false},
      {"ffff.1", 0xFFFF0001, "FFFF.1", false}, {"1.12345", 0x00012345, "1.2345", false},
      {"", 0xFFFFFFFF, "(none)", false},       {"1.g", 0xFFFFFFFF, "(none)", true},
      {"1.2.3", 0xFFFFFFFF, "(none)", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    line_capture cap;
    tnodeid id{ustring(r.text)};
    EXPECT_EQ(id.value, r.value);
    EXPECT_STREQ(id.image().c_str(), r.image);
    EXPECT_EQ(cap.contains(std::string("tnodeid::tnodeid bad image '") + r.text + "'"), r.error);
  }
  EXPECT_EQ(tnodeid(tdatacenter(uint16_t{1}), 0x2A).value, 0x0001002Au);
  EXPECT_STREQ(tnodeid(tnodeid::NONE).image().c_str(), "(none)");
  EXPECT_TRUE(tnodeid::isnodeidimage(ustring("A.B")));
  // The split is at the first '.', so the second run is "B." and its trailing dot is no
  // hexadecimal digit.
  EXPECT_FALSE(tnodeid::isnodeidimage(ustring("A.B.")));
}

TEST(tnodeid, exceptions_describe_the_bad_value) {
  try {
    tnodeid::throw_bad(0x0001002A);
    FAIL();
  } catch (const uexception& e) {
    // The expected text stops at the line feed, so the base text adds nothing here.
    EXPECT_STREQ(e.what(), "Bad nodeid 1.2A\n");
  }
  try {
    tdatacenter::throw_bad(0xFFFF);
    FAIL();
  } catch (const uexception& e) {
    EXPECT_STREQ(e.what(), "Bad datacenterid (none)\n");
  }
}

TEST(tnodeid, server_system_ids) {
  tzelid id{ustring("1234@00:1A:2B:3C:4D:5E")};
  EXPECT_EQ(id.createtime, 1234u);
  EXPECT_STREQ(id.image().c_str(), "1234@00:1A:2B:3C:4D:5E");
  EXPECT_TRUE(id.isvalid());
  tzelid bare{ustring("1234")};
  EXPECT_EQ(bare.createtime, 1234u);
  EXPECT_FALSE(bare.isvalid());
  EXPECT_STREQ(bare.image().c_str(), "1234@00:00:00:00:00:00");
  // One bad half spoils the whole id: "12@zz" has a readable creation time, yet that is zero
  // afterwards too.
  for (const char* bad : {"x@00:1A:2B:3C:4D:5E", "@00:1A:2B:3C:4D:5E", "-5", "12@zz"}) {
    tzelid z{ustring(bad)};
    EXPECT_EQ(z.createtime, 0u) << bad;
    EXPECT_TRUE(z.address.isnull()) << bad;
  }

  line_capture cap;
  // The bare id has an all-zero address, so only the creation times are compared, and the log line
  // says so.
  EXPECT_TRUE(id == bare);
  EXPECT_TRUE(cap.contains("tzelid::operator== using createtime only"));
  EXPECT_FALSE(id == tzelid(ustring("1234@00:1A:2B:3C:4D:5F")));
  EXPECT_FALSE(id == tzelid(ustring("1235@00:1A:2B:3C:4D:5E")));
  EXPECT_TRUE(id == tzelid(ustring("1234@00:1a:2b:3c:4d:5e")));
}

}  // namespace
