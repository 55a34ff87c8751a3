/*
 * Checks how pellox::shared_ptr counts and releases with its different control blocks. record
 * counts its live objects in g_shared_alive, derived_record sets a caller's flag when destroyed,
 * and counting_array_deleter counts its calls, so a test can see that a release happened and
 * whether it happened once.
 */
#include "base/shared_ptr.h"

#include <gtest/gtest.h>

namespace {

int g_shared_alive = 0;

struct record {
  explicit record(int v = 0) : value(v) { ++g_shared_alive; }
  virtual ~record() { --g_shared_alive; }
  int value;
};

struct derived_record : record {
  explicit derived_record(bool* gone) : gone_(gone) {}
  ~derived_record() override { *gone_ = true; }
  bool* gone_;
};

int g_array_releases = 0;
struct counting_array_deleter {
  void operator()(unsigned char* p) const {
    ++g_array_releases;
    delete[] p;
  }
};

TEST(shared_ptr, empty_and_null_have_no_block) {
  pellox::shared_ptr<record> empty;
  pellox::shared_ptr<record> from_null(nullptr);
  EXPECT_EQ(empty.control_block(), nullptr);
  EXPECT_EQ(from_null.control_block(), nullptr);
  pellox::shared_ptr<record> copy(from_null);
  EXPECT_EQ(copy.get(), nullptr);
  EXPECT_EQ(copy.control_block(), nullptr);
}

TEST(shared_ptr, combined_block_counts_and_destroys_once) {
  g_shared_alive = 0;
  {
    auto a = pellox::shared_ptr<record>::make_combined(7);
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(a->value, 7);
    auto b = a;
    EXPECT_EQ(a.use_count(), 2);
    EXPECT_EQ(g_shared_alive, 1);
  }
  EXPECT_EQ(g_shared_alive, 0);
}

TEST(shared_ptr, assignment_rules) {
  g_shared_alive = 0;
  auto a = pellox::shared_ptr<record>::make_combined(1);
  const auto& same = a;  // through a reference: compilers warn about a plain self-assignment
  a = same;
  EXPECT_EQ(a.use_count(), 1);
  auto b = a;
  b = a;  // same block: nothing counted
  EXPECT_EQ(a.use_count(), 2);
  // The count falls from 2 to 1 here and to 0 on the next line, which deletes the block and the
  // record inside it.
  b = pellox::shared_ptr<record>();
  a = pellox::shared_ptr<record>();  // last holder
  EXPECT_EQ(g_shared_alive, 0);
  EXPECT_EQ(a.get(), nullptr);
}

TEST(shared_ptr, separate_block_uses_the_virtual_destructor) {
  bool gone = false;
  {
    // The block deletes through a record pointer, so ~derived_record runs only because record's
    // destructor is virtual. It writes to gone, which therefore has to outlive both pointers.
    pellox::shared_ptr<record> p(new derived_record(&gone));
    pellox::shared_ptr<record> q = p;
    EXPECT_EQ(p.control_block()->get_deleter(), nullptr);
  }
  EXPECT_TRUE(gone);
}

TEST(shared_ptr, array_deleter_releases_as_array) {
  g_array_releases = 0;
  {
    pellox::shared_ptr<unsigned char> bytes(new unsigned char[16], counting_array_deleter());
    // The copy shares the block and the deleter stored in it, so the deleter runs once, when the
    // second of the two pointers goes.
    auto copy = bytes;
    EXPECT_NE(bytes.control_block()->get_deleter(), nullptr);
  }
  EXPECT_EQ(g_array_releases, 1);
  pellox::shared_ptr<unsigned char> plain(new unsigned char[4], pellox::array_deleter<unsigned char>());
  EXPECT_NE(plain.control_block()->get_deleter(), nullptr);
}

}  // namespace
