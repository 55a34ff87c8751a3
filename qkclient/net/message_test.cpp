#include "net/message.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/memman.h"
#include "scratch_folder.h"

namespace {

TEST(message_test, isok_needs_a_body_error_none_and_no_error_flag) {
  message empty;
  EXPECT_FALSE(empty.isok());
  EXPECT_TRUE(empty.isnull());  // asking leaves it without a body
  message fresh(5);
  EXPECT_FALSE(fresh.isok());  // error code 0
  fresh.seterror(MSG_ERR_NONE);
  EXPECT_TRUE(fresh.isok());
  fresh.setflags(MSG_FLAG_ERROR);
  EXPECT_FALSE(fresh.isok());
}

TEST(message_test, priority_reads_back_and_defaults_to_normal) {
  message empty;
  EXPECT_EQ(empty.getpriority(), 1u);
  EXPECT_FALSE(empty.isnull());  // the getter gave it a body
  for (uint32_t p : {0u, 1u, 2u}) {
    SCOPED_TRACE(p);
    message m(1);
    m.setpriority(p);
    EXPECT_EQ(m.getpriority(), p);
    EXPECT_EQ((m.flags() >> 10) & 3, p + 1);
  }
}

TEST(message_test, at_least_the_maximum_data_size) {
  ASSERT_EQ(message::getmaxmessagedatasize(), 65412u);
  struct row {
    uint32_t size, expected;
  } rows[] = {{0, 65412}, {65411, 65412}, {65412, 65412}, {65413, 65413}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (const row& r : rows) EXPECT_EQ(message::atleastmaxmessagedatasize(r.size), r.expected) << r.size;
}

TEST(message_test, type_table_entries) {
  staticmessageinfo seven = staticmessageinfo::made_for(7);
  EXPECT_STREQ(seven.name.c_str(), "UNKNOWN(7)");
  EXPECT_EQ(seven.value, 0);
  for (int i = 0; i < staticmessageinfo::FLAGS; ++i) EXPECT_EQ(seven.flags[i], i == 11 ? 1 : 0) << i;

  staticmessageinfo* table = staticmessageinfo::create_table();
  EXPECT_STREQ(table[478].name.c_str(), "UNKNOWN(0)");  // every entry starts as the default entry
  staticmessageinfo::release_table(table);

  ASSERT_EQ(messageinfo, nullptr);
  message::initstaticmessageinfo();
  ASSERT_NE(messageinfo, nullptr);
  EXPECT_STREQ(message::commandname(7).c_str(), "UNKNOWN(7)");  // no name of its own
  EXPECT_STREQ(message::commandname(0).c_str(), "NO_MESSAGE");
  EXPECT_STREQ(message::commandname(9999).c_str(), "UNKNOWN(478)");
  staticmessageinfo::release_table(messageinfo);
  messageinfo = nullptr;
}

// The type table is booked under its own name in the memory statistics.
TEST(message_test, the_type_table_has_its_row_in_the_memory_statistics) {
  scratch_folder dir;
  const std::string report = dir / "alloc.out";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    memman::set_report_path(report.c_str());
    memman::initialize(memman::MODE_STATS, "message_test");
    message::initstaticmessageinfo();
    memman::allocreport(false);
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("staticmessageinfo[] ", 0) == 0) _exit(0);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(message_test, images) {
  EXPECT_STREQ(message().image().c_str(), "null message");
  message m(0);
  EXPECT_STREQ(m.image().c_str(), "UNKNOWN(0)=0 serial=0 seq=0 flags=:N:0 kind=0");  // table not built here
  m.setflags(MSG_FLAG_COMPRESSED | MSG_FLAG_RESPONSE);
  m.setpriority(2);
  m.setflagword(m.flags() | 7u << 20);
  EXPECT_STREQ(m.flagimage().c_str(), "PR:H:7");
  m.seterror(MSG_ERR_NONE);
  EXPECT_STREQ(m.image().c_str(), "UNKNOWN(0)=0 serial=0 seq=0 flags=PR:H:7 kind=0 rsp=MSG_ERR_NONE");
}

}  // namespace
