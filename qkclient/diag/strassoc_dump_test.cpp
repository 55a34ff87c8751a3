// strassoc's dump follows the tracing switch of the diagnostics object, so this test lives with
// the object.
#include <gtest/gtest.h>

#include "base/strassoc.h"
#include "capture.h"
#include "diag/debug.h"

namespace {

TEST(strassoc, dump_masks_secrets_and_follows_tracing) {
  strassoc t;
  t.set("user", "bob");
  t.set("Password", "hunter2");
  t.set("session-ticket", "T0K3N");
  t.set("cipherkey", "abc");
  t.set("pwd", "pw1");
  t.set("db_passwd", "pw2");
  // The tracing switch belongs to the diagnostics object; without one every trace line is written.
  bool made = debug::instance() == nullptr;
  if (made) debug::create("strassoc_test");
  line_capture cap;
  debug::set_tracing(false);
  t.dump("off");
  EXPECT_TRUE(cap.lines().empty());
  debug::set_tracing(true);
  t.dump("cfg");
  t.dump("");
  debug::set_tracing(false);
  EXPECT_TRUE(cap.contains("-- dumping cfg --"));
  EXPECT_TRUE(cap.contains("   user => bob\n"));
  EXPECT_TRUE(cap.contains("   Password => ********\n"));
  EXPECT_FALSE(cap.contains("hunter2"));
  EXPECT_FALSE(cap.contains("T0K3N"));
  EXPECT_FALSE(cap.contains("abc"));
  EXPECT_FALSE(cap.contains("pw1"));
  EXPECT_FALSE(cap.contains("pw2"));
  EXPECT_EQ(cap.lines().size(), 1u + 6u + 6u);  // one title line only
  // A malformed item is reported without its secret.
  cap.clear();
  t.expand("user=x;password=a=b;z", ';');
  EXPECT_TRUE(cap.contains("bad argument in expand [1]=password=****")) << cap.lines().front();
  EXPECT_FALSE(cap.contains("a=b"));
  if (made) debug::destroy();
}

}  // namespace
