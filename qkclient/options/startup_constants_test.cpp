// Start-up constants: the values readers rely on, and the start time behind the elapsed time.
#include "options/startup_constants.h"

#include <gtest/gtest.h>

#include "base/hashcode.h"
#include "options/enum_tables.h"
#include "platform/version_record.h"

namespace {

TEST(startup_constants, values_readers_rely_on) {
  EXPECT_STREQ(startup_constants::smart_filter_prefix().c_str(), "sb-");
  EXPECT_STREQ(startup_constants::path_attribute_separator().c_str(), "/");
  EXPECT_STREQ(startup_constants::path_root_element().c_str(), "/");
  EXPECT_STREQ(startup_constants::world_group_name().c_str(), "Everyone");
  EXPECT_EQ(startup_constants::kUnset64, 18446744073709551615ull);
  EXPECT_EQ(static_cast<int64_t>(startup_constants::kUnset64), -1);

  // The empty-data hash is the SHA-1 digest of zero bytes, computed or constant alike.
  hashcode computed;
  lowhash::hash_buffer(computed, nullptr, 0);
  EXPECT_TRUE(computed == empty_hashcode);
  EXPECT_STREQ(empty_hashcode.to_hex().lower().c_str(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(startup_constants::all_ones_hash().data()[i], 0xFF);

  EXPECT_TRUE(version_record("7.0.100-0").is_older_than_7_1());
  EXPECT_FALSE(version_record("7.1.0-0").is_older_than_7_1());
  EXPECT_FALSE(version_record("7.1.100-0").is_older_than_7_1());

  using zone = enumflag<utar_flags_enums::logzone_type>;
  ASSERT_TRUE(enum_tables_ready());
  EXPECT_EQ(zone::table().at("utc"), 2);
  EXPECT_EQ(zone::table().at("gmt"), 2);
}

TEST(startup_constants, start_time_is_taken_before_the_tests_run) {
  const double start = startup_constants::process_start_time();
  EXPECT_GT(start, 1.6e9);  // a real wall-clock reading, not zero
  const double elapsed = startup_constants::elapsed_seconds();
  EXPECT_GE(elapsed, 0.0);
  EXPECT_DOUBLE_EQ(startup_constants::process_start_time(), start);  // taken once
}

}  // namespace
