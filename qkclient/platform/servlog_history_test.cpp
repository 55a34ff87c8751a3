/*
 * Checks how a history entry reads its number, judges its age and sorts.
 */
#include "platform/servlog_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

TEST(servlog_history_entry, number_and_age) {
  // A number equal to the limit is not older, and "x1" has no leading digits, so it reads as 0 and
  // is older than limit 1.
  const struct {
    const char* text;
    uint32_t limit;
    int64_t number;
    bool older;
  } rows[] = {{"007", 5, 7, false}, {"007", 8, 7, true}, {"x1", 1, 0, true}, {"", 0, 0, false}, {"-3", 10, -3, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    servlog_history_entry e("/var/log", "servlog_7.log", r.text, r.limit);
    EXPECT_EQ(e.number, r.number);
    EXPECT_EQ(e.older, r.older);
    EXPECT_STREQ(e.folder.c_str(), "/var/log");
  }
  std::vector<servlog_history_entry> entries = {{"f", "c", "30", 0}, {"f", "a", "-1", 0}, {"f", "b", "4", 0}};
  std::sort(entries.begin(), entries.end());
  EXPECT_STREQ(entries[0].name.c_str(), "b");
  EXPECT_STREQ(entries[1].name.c_str(), "c");
  EXPECT_STREQ(entries[2].name.c_str(), "a");  // -1 is the largest number taken unsigned
}

}  // namespace
