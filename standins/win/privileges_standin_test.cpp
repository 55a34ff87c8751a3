/*
 * Checks the lookup, switch and last-error sequence against the process's real privileges and
 * against a held set forced by the test. The table is shared by the whole process, so tests that
 * change it call reset to keep their changes from leaking into others.
 */
#include "privileges_standin.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(privileges_standin, RootHoldsEveryPrivilege) {
  privileges_standin::reset();
  int64_t luid = 0;
  ASSERT_TRUE(privileges_standin::lookup_privilege_value("SeBackupPrivilege", luid));
  ASSERT_TRUE(privileges_standin::adjust_token_privilege(luid, true));
  // Without root the backup privilege may not be held, and the switch above still returns true, so
  // the outcome is checked only for root.
  if (geteuid() == 0) {
    EXPECT_EQ(privileges_standin::last_error(), privileges_standin::ERROR_SUCCESS);
    EXPECT_TRUE(privileges_standin::is_enabled("SeBackupPrivilege"));
  }
  privileges_standin::reset();
  EXPECT_FALSE(privileges_standin::is_enabled("SeBackupPrivilege"));
}

TEST(privileges_standin, UnknownNamesAndIdentifiers) {
  int64_t luid = 0;
  EXPECT_FALSE(privileges_standin::lookup_privilege_value("SeDebugPrivilege", luid));
  EXPECT_EQ(privileges_standin::last_error(), privileges_standin::ERROR_NO_SUCH_PRIVILEGE);
  EXPECT_FALSE(privileges_standin::adjust_token_privilege(99, true));
}

TEST(privileges_standin, NotHeldLeavesTheStateAndSaysSo) {
  privileges_standin::reset();
  // Overrides the real held set, which makes the result the same for root and other users.
  privileges_standin::set_held("SeSecurityPrivilege", false);
  int64_t luid = 0;
  ASSERT_TRUE(privileges_standin::lookup_privilege_value("SeSecurityPrivilege", luid));
  EXPECT_TRUE(privileges_standin::adjust_token_privilege(luid, true));
  EXPECT_EQ(privileges_standin::last_error(), privileges_standin::ERROR_NOT_ALL_ASSIGNED);
  EXPECT_FALSE(privileges_standin::is_enabled("SeSecurityPrivilege"));
  privileges_standin::reset();
}

}  // namespace
