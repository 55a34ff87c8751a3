#include "storage/messagetypes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/memman.h"
#include "scratch_folder.h"

namespace {

constexpr const char* kAttributeNames[staticmessageinfo::FLAGS] = {
    "client",      "chunk", "manage", "controller", "update",   "stripewrite", "waitforstripetosync",
    "stripestate", "admin", "stripe", "read",       "standard", "urgent",      "accounting",
    "status"};

// One line an entry: number, name, priority and the names of the attributes it has.
std::string dump(const staticmessageinfo* table) {
  std::ostringstream out;
  for (int32_t n = 0; n < staticmessageinfo::COMMANDS; ++n) {
    const staticmessageinfo& e = table[n];
    out << n << ' ' << e.name.c_str() << ' ' << e.priority;
    for (int32_t a = 0; a < staticmessageinfo::FLAGS; ++a) {
      EXPECT_LE(e.flags[a], 1) << n;
      if (e.flags[a]) out << ' ' << kAttributeNames[a];
    }
    out << '\n';
  }
  return out.str();
}

std::string golden(const char* name) {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "testdata" / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The table built and released around each test, as the socket library's start and end do.
class messagetypes_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(messageinfo, nullptr);
    messageinfo = staticmessageinfo::build_table();
  }
  void TearDown() override {
    staticmessageinfo::release_table(messageinfo);
    messageinfo = nullptr;
  }
};

TEST_F(messagetypes_test, the_table_as_the_rows_give_it) { EXPECT_EQ(dump(messageinfo), golden("message_types.txt")); }

TEST_F(messagetypes_test, lookups) {
  EXPECT_STREQ(messagetype_name(8).c_str(), "ECHO");
  EXPECT_EQ(getmessageinfo(8).priority, 29);
  EXPECT_TRUE(getmessageinfo(44).has(staticmessageinfo::ACCOUNTING));
  // The urgent rows end with their own priority, never the 31 an urgent row starts from.
  for (int32_t n : {72, 230, 273}) {
    EXPECT_TRUE(getmessageinfo(n).has(staticmessageinfo::URGENT)) << n;
    EXPECT_EQ(getmessageinfo(n).priority, 28) << n;
  }
  for (int32_t n : {-1, 479, 0x7FFFFFFF}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(&getmessageinfo(n), &messageinfo[478]);
    EXPECT_STREQ(messagetype_name(n).c_str(), "UNKNOWN(478)");
  }
  // A name left empty is told by the number asked for.
  messageinfo[478].name = ustring();
  EXPECT_STREQ(messagetype_name(500).c_str(), "UNKNOWN(500)");
}

TEST(messagetypes, default_entries) {
  const staticmessageinfo seven = staticmessageinfo::made_for(7);
  EXPECT_STREQ(seven.name.c_str(), "UNKNOWN(7)");
  EXPECT_EQ(seven.priority, 0);
  for (int32_t a = 0; a < staticmessageinfo::FLAGS; ++a) EXPECT_EQ(seven.flags[a], a == 11 ? 1 : 0) << a;
  staticmessageinfo* table = staticmessageinfo::create_table();
  EXPECT_STREQ(table[478].name.c_str(), "UNKNOWN(0)");  // every entry starts as the entry made for 0
  staticmessageinfo::release_table(table);
  staticmessageinfo::release_table(nullptr);
}

TEST(messagetypes, a_lookup_without_the_table_is_an_assertion) {
  ASSERT_EQ(messageinfo, nullptr);
  EXPECT_DEATH(getmessageinfo(8), "assert error \\(messageinfo != 0\\), message line");
}

// The table is booked under its own name in the memory statistics.
TEST(messagetypes, the_table_has_its_row_in_the_memory_statistics) {
  scratch_folder dir;
  const std::string report = dir / "alloc.out";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    memman::set_report_path(report.c_str());
    memman::initialize(memman::MODE_STATS, "messagetypes_test");
    staticmessageinfo* table = staticmessageinfo::build_table();
    memman::allocreport(false);
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("staticmessageinfo[] ", 0) == 0) _exit(table ? 0 : 2);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
