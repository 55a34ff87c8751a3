/*
 * Checks the counting rules of refcounter handles on two small counted classes. Each node raises
 * g_alive when made and lowers it when destroyed, so a test that sets the counter to 0 first can
 * tell when the last reference went; watcher instead looks back at its handle from its destructor.
 */
#include "base/refcounter.h"

#include <gtest/gtest.h>

#include "base/countptr.h"

namespace {

int g_alive = 0;

class node;
QK_HANDLE(node);

class node : public countptr {
 public:
  QK_ALLOC_TAG("node")
  node() { ++g_alive; }
  ~node() override { --g_alive; }
  nodep next;  // a member handle: the case where assignment order matters
};

TEST(refcounter, empty_handles_touch_nothing) {
  nodep a;
  nodep b(a);
  EXPECT_TRUE(a.isnull());
  EXPECT_TRUE(b.isnull());
  EXPECT_FALSE(b.isset());
  b.clear();
  nodep from_null(static_cast<node*>(nullptr));
  EXPECT_TRUE(from_null.isnull());
}

TEST(refcounter, pointer_takes_the_first_reference) {
  g_alive = 0;
  {
    nodep a(new node);
    EXPECT_EQ(a->refcount(), 1);
    nodep b(a);
    EXPECT_EQ(a->refcount(), 2);
  }
  EXPECT_EQ(g_alive, 0);
}

TEST(refcounter, self_and_same_object_assignment_keep_the_count) {
  nodep a(new node);
  nodep b(a);
  const nodep& same = a;  // through a reference: compilers warn about a plain self-assignment
  // Here and for b below, assign finds the pointer it already holds and returns before touching
  // the count, so it stays 2.
  a = same;
  EXPECT_EQ(a->refcount(), 2);
  a = b;
  EXPECT_EQ(a->refcount(), 2);
}

TEST(refcounter, assigning_empty_to_last_holder_destroys) {
  g_alive = 0;
  nodep a(new node);
  EXPECT_EQ(g_alive, 1);
  a = nodep();
  EXPECT_EQ(g_alive, 0);
  EXPECT_TRUE(a.isnull());
}

TEST(refcounter, assigning_a_member_of_the_released_object_is_safe) {
  g_alive = 0;
  nodep a(new node);
  a->next = new node;
  node* inner = a->next.get();
  // a's old object lives only through a; its member b keeps inner alive.
  a = a->next;
  EXPECT_EQ(a.get(), inner);
  EXPECT_EQ(a->refcount(), 1);
  // Two nodes were made. The outer one is gone, and its member's reference with it, so a holds the
  // only count on inner.
  EXPECT_EQ(g_alive, 1);
  a.clear();
  EXPECT_EQ(g_alive, 0);
}

bool g_saw_empty = false;
struct watcher : countptr {
  QK_ALLOC_TAG("watcher")
  refcounter<watcher>* holder = nullptr;
  ~watcher() override { g_saw_empty = holder->isnull(); }
};

TEST(refcounter, clear_empties_before_destruction) {
  refcounter<watcher> h(new watcher);
  h->holder = &h;
  g_saw_empty = false;
  // The destructor runs inside this call and reads h through holder, so h must still exist then.
  h.clear();
  EXPECT_TRUE(g_saw_empty);
}

}  // namespace
