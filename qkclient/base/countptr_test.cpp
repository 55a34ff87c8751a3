#include "base/countptr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/refcounter.h"
#include "capture.h"
#include "text/ustring.h"

namespace {

std::atomic<int> g_destroyed{0};

class probe : public countptr {
 public:
  QK_ALLOC_TAG("probe")
  ~probe() override { ++g_destroyed; }
};

class probe_child : public probe {
 public:
  QK_ALLOC_TAG("probe_child")
  explicit probe_child(int* flag) : flag_(flag) {}
  ~probe_child() override { *flag_ = 1; }

 private:
  int* flag_;
};

TEST(countptr, new_object_counts_from_zero_and_dies_once_at_one_to_zero) {
  g_destroyed = 0;
  int child_gone = 0;
  auto* p = new probe_child(&child_gone);
  EXPECT_EQ(p->refcount(), 0);
  EXPECT_EQ(p->addref(), 1);
  EXPECT_EQ(p->addref(), 2);
  EXPECT_EQ(p->delref(), 1);
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_EQ(p->delref(), 0);
  // Through the most derived destructor, then the base's.
  EXPECT_EQ(child_gone, 1);
  EXPECT_EQ(g_destroyed, 1);
}

TEST(countptr, the_first_reference_of_a_fresh_object) {
  g_destroyed = 0;
  auto* p = new probe;
  EXPECT_EQ(p->addfirstref(), 1);
  EXPECT_EQ(p->addfirstref(), 2);  // held already: an ordinary reference
  EXPECT_EQ(p->delref(), 1);
  EXPECT_EQ(p->delref(), 0);
  EXPECT_EQ(g_destroyed, 1);
}

TEST(countptr, delref_below_zero_is_reported_and_leaves_the_object) {
  g_destroyed = 0;
  probe stack_object;  // never handed to a handle: count stays 0
  line_capture lines;
  EXPECT_EQ(stack_object.delref(), -1);
  EXPECT_EQ(stack_object.delref(), -2);
  char expected[64];
  snprintf(expected, sizeof expected, "too many delrefs count=-1 this=%p", static_cast<void*>(&stack_object));
  EXPECT_TRUE(lines.contains(expected));
  EXPECT_TRUE(lines.contains("too many delrefs count=-2"));
  EXPECT_EQ(g_destroyed, 0);
}

TEST(countptr, concurrent_add_and_drop_keep_the_exact_count) {
  g_destroyed = 0;
  refcounter<probe> keeper(new probe);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        refcounter<probe> copy = keeper;
        refcounter<probe> again(copy);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(keeper->refcount(), 1);
  EXPECT_EQ(g_destroyed, 0);
  keeper.clear();
  EXPECT_EQ(g_destroyed, 1);
}

// A batch gathers the releases of shared objects and gives them back when it ends: the object
// lives until then even when its other holders let go meanwhile, and goes then. A last reference
// still destroys at once, and objects past the batch's few slots are released as usual.
TEST(countptr, a_release_batch_delays_shared_releases_to_its_end) {
  g_destroyed = 0;
  auto* shared = new probe;
  refcounter<probe> elsewhere(shared);
  std::vector<probe*> many;
  std::vector<refcounter<probe>> many_holders;
  for (int i = 0; i < 12; ++i) {
    many.push_back(new probe);
    many_holders.emplace_back(many.back());
  }
  {
    countptr::release_batch batch;
    countptr::release_batch inner;  // does nothing: batches do not nest
    {
      refcounter<probe> a(shared);
      refcounter<probe> b(shared);
    }
    EXPECT_EQ(shared->refcount(), 3);  // two releases gathered
    elsewhere.clear();                 // gathered too: the count still holds it
    EXPECT_EQ(g_destroyed, 0);
    refcounter<probe> sole(new probe);
    sole.clear();  // the only reference: destroyed at once
    EXPECT_EQ(g_destroyed, 1);
    for (probe* p : many) refcounter<probe> extra(p);
    // The first slots are taken by shared and the first of many; the rest went back at once.
    int still_counted = 0;
    for (probe* p : many) still_counted += p->refcount() == 2;
    EXPECT_LE(still_counted, 8);
    EXPECT_GE(still_counted, 1);
  }
  EXPECT_EQ(g_destroyed, 2);  // shared went when the batch ended
  for (probe* p : many) EXPECT_EQ(p->refcount(), 1);
}

// A batch on one thread while other threads take and drop references of the same objects: the
// counts end exact and each object goes once.
TEST(countptr, concurrent_releases_beside_a_batch) {
  g_destroyed = 0;
  refcounter<probe> keeper(new probe);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop.load()) {
      refcounter<probe> copy = keeper;
    }
  });
  for (int round = 0; round < 200; ++round) {
    countptr::release_batch batch;
    for (int i = 0; i < 100; ++i) refcounter<probe> copy = keeper;
  }
  stop = true;
  other.join();
  EXPECT_EQ(keeper->refcount(), 1);
  keeper.clear();
  EXPECT_EQ(g_destroyed, 1);
}

TEST(graphable, defaults_name_the_object_by_address) {
  probe p;
  ustring id, label, color;
  p.graphid(id);
  p.graphlabel(label);
  p.graphcolor(color);
  char expected[32];
  snprintf(expected, sizeof expected, "G%p", static_cast<void*>(&p));
  EXPECT_STREQ(id.c_str(), expected);
  EXPECT_STREQ(label.c_str(), "???");
  EXPECT_STREQ(color.c_str(), "white");
}

TEST(container, queries_answer_false) {
  container c;
  EXPECT_FALSE(c.query_one());
  EXPECT_FALSE(c.query_two());
  EXPECT_EQ(c.forward, nullptr);
  EXPECT_EQ(c.backward, nullptr);
}

TEST(component, sortkey_is_an_assertion_failure) {
  debug::addsrcfileexception("component", 3);
  component c;
  EXPECT_THROW(c.sortkey(), server_exception);
  debug::removesrcfileexception("component");
  EXPECT_DEATH(c.sortkey(), "assert error \\(false\\), component line");
}

TEST(lockedint, operations) {
  lockedint v;
  EXPECT_EQ(v.postincrement(), 0);
  EXPECT_EQ(v.get(), 1);
  EXPECT_EQ(v.increment(), 2);
  EXPECT_EQ(v.decrement(), 1);
  v.set(0);
  EXPECT_EQ(v.testandset(), 0);
  EXPECT_EQ(v.get(), 1);
  EXPECT_EQ(v.testandset(), 1);
}

}  // namespace
