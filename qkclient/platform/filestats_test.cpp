/*
 * Feeds one statistics block with known amounts, then checks the figures, the exact column layout
 * and the reset that follows printing.
 */
#include "platform/filestats.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string printed(filestats::fstats& f, const char* label) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  f.print(out, label);
  // The stream's buffer and size are final only after closing, and the buffer then belongs to the
  // caller, who frees it.
  fclose(out);
  std::string s(text, size);
  free(text);
  return s;
}

TEST(filestats, records_count_and_print_then_reset) {
  filestats::fstats f("/data/db.bak");
  // A start 1.5 seconds in the past gives a known minimum duration without sleeping.
  auto start = filestats::clock::now() - std::chrono::milliseconds(1500);
  f.add(filestats::fstats::READ, 4096, start);
  f.add(filestats::fstats::READ, 100, filestats::clock::now());
  f.add(filestats::fstats::WRITE, 0, start);  // nothing for an amount of 0
  EXPECT_EQ(f.records[filestats::fstats::READ].count(), 2);
  EXPECT_EQ(f.records[filestats::fstats::READ].amount(), 4196);
  EXPECT_GE(f.records[filestats::fstats::READ].seconds(), 1.5);
  EXPECT_EQ(f.records[filestats::fstats::WRITE].count(), 0);

  std::string first = printed(f, "L");
  // The seconds vary from run to run, so the last 16 characters, the width of that column, are cut
  // off before comparing.
  EXPECT_EQ(first.substr(0, first.find('\n') - 16), "L /data/db.bak read     2            4196         ");
  EXPECT_NE(first.find("L /data/db.bak writ     0            0            0.000           \n"), std::string::npos);
  EXPECT_NE(first.find("L /data/db.bak mpcp     0            0            0.000           \n"), std::string::npos);
  // Printed figures start again from 0.
  std::string second = printed(f, "L");
  // All figures are 0 now, so the seconds are known and the whole line can be compared.
  EXPECT_EQ(second.substr(0, second.find('\n') + 1),
            "L /data/db.bak read     0            0            0.000           \n");
  const char* ops[] = {"read", "writ", "apnd", "mprd", "mpwr", "mpcp"};
  for (int k = 0; k < filestats::fstats::OPS; ++k) EXPECT_STREQ(f.records[k].operation().c_str(), ops[k]);
}

}  // namespace
