#include "platform/privileges.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "base/debug.h"
#include "capture.h"
#include "standins/win/privileges_standin.h"

namespace {

class privileges : public ::testing::Test {
 protected:
  void SetUp() override {
    privileges_standin::reset();
    for (const char* n : {"SeSecurityPrivilege", "SeBackupPrivilege", "SeRestorePrivilege", "SeTakeOwnershipPrivilege"})
      privileges_standin::set_held(n, true);
    // Tests that look for error texts read lines written by debug::printf, so tracing is switched
    // on for each test.
    debug::set_tracing(true);
  }
  void TearDown() override {
    debug::set_tracing(false);
    privileges_standin::reset();
  }
};

TEST_F(privileges, NestedHoldersSwitchOnceAndOffWithTheOuter) {
  {
    privilegeholder outer(privilegeholder::BACKUP);
    EXPECT_TRUE(outer.held());
    EXPECT_TRUE(privileges_standin::is_enabled("SeBackupPrivilege"));
    {
      privilegeholder inner(privilegeholder::BACKUP);
      EXPECT_TRUE(inner.held());
      EXPECT_EQ(privilegeholder::use_count(privilegeholder::BACKUP), 2);
    }
    EXPECT_TRUE(privileges_standin::is_enabled("SeBackupPrivilege"));
    EXPECT_EQ(privilegeholder::use_count(privilegeholder::BACKUP), 1);
  }
  EXPECT_FALSE(privileges_standin::is_enabled("SeBackupPrivilege"));
  EXPECT_EQ(privilegeholder::use_count(privilegeholder::BACKUP), 0);
}

TEST_F(privileges, NotHeldTakesTheFailurePath) {
  privileges_standin::set_held("SeRestorePrivilege", false);
  line_capture cap;
  {
    privilegeholder h(privilegeholder::RESTORE);
    EXPECT_FALSE(h.held());
    // The failed holder took its count back, so its destructor has nothing to release and the next
    // holder starts from 0.
    EXPECT_EQ(privilegeholder::use_count(privilegeholder::RESTORE), 0);
  }
  EXPECT_TRUE(cap.contains("ERROR PRIVILEGE SeRestorePrivilege NOT HELD BY PROCESS"));
  EXPECT_FALSE(privileges_standin::is_enabled("SeRestorePrivilege"));
  // The next holder tries again and succeeds once the privilege is there.
  privileges_standin::set_held("SeRestorePrivilege", true);
  privilegeholder again(privilegeholder::RESTORE);
  EXPECT_TRUE(again.held());
}

TEST_F(privileges, TokenThatCannotBeOpened) {
  privileges_standin::set_token_available(false);
  line_capture cap;
  privilegeholder h(privilegeholder::SECURITY);
  EXPECT_FALSE(h.held());
  EXPECT_TRUE(cap.contains("ERROR COULD NOT OPEN PROCESS TOKEN"));
  EXPECT_FALSE(setprivilege("SeSecurityPrivilege", true));
  privileges_standin::set_token_available(true);
  // Drops the token message, so the check below sees only what the lookup of the unknown name
  // wrote.
  cap.clear();
  EXPECT_FALSE(setprivilege("SeNoSuchPrivilege", true));
  EXPECT_TRUE(cap.contains("ERROR COULD NOT LOOKUP PRIVILEGE VALUE SeNoSuchPrivilege"));
}

TEST_F(privileges, KindsOutsideTheTableAreNeverHeld) {
  for (int32_t kind : {0, 5, -1}) {
    privilegeholder h(kind);
    EXPECT_FALSE(h.held());
  }
  // A kind outside 1 to 4 must not have touched a neighbouring count either.
  for (int32_t kind = 1; kind <= 4; ++kind) EXPECT_EQ(privilegeholder::use_count(kind), 0);
}

TEST_F(privileges, ReleaseKeepsTheCallersLastError) {
  privileges_standin::set_held("SeBackupPrivilege", false);
  {
    privilegeholder h(privilegeholder::TAKE_OWNERSHIP);
    // Destroyed first, being declared last. It holds nothing and switches nothing, while h then
    // really switches its privilege off; both must leave errno and the last error as set here.
    privilegeholder not_held(privilegeholder::BACKUP);
    errno = ENOSPC;
    privileges_standin::set_last_error(112);
  }
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(privileges_standin::last_error(), 112u);
  EXPECT_FALSE(privileges_standin::is_enabled("SeTakeOwnershipPrivilege"));
}

TEST_F(privileges, HoldersOnManyThreadsBalance) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([] {
      for (int j = 0; j < 200; ++j) {
        privilegeholder h(privilegeholder::BACKUP);
        EXPECT_TRUE(h.held());
        // This holds on every pass because the thread's own holder keeps the count at 1 or more,
        // whatever the other seven threads release meanwhile.
        EXPECT_TRUE(privileges_standin::is_enabled("SeBackupPrivilege"));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(privilegeholder::use_count(privilegeholder::BACKUP), 0);
  EXPECT_FALSE(privileges_standin::is_enabled("SeBackupPrivilege"));
}

}  // namespace
