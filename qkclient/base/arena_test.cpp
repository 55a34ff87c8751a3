#include "base/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/countptr.h"
#include "base/refcounter.h"

namespace {

TEST(arena, pieces_are_aligned_owned_and_spread_over_growing_blocks) {
  refcounter<arena> a(new arena(4096));
  std::vector<char*> pieces;
  for (size_t n : {1, 7, 16, 100, 5000, 3, 20000}) {
    auto* p = static_cast<char*>(a->allocate(n));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % arena::kAlign, 0u);
    memset(p, 0x5a, n);  // the whole piece is usable
    EXPECT_TRUE(a->owns(p));
    EXPECT_TRUE(a->owns(p + n - 1));
    pieces.push_back(p);
  }
  for (size_t i = 1; i < pieces.size(); ++i) EXPECT_NE(pieces[i - 1], pieces[i]);
  int on_stack = 0;
  EXPECT_FALSE(a->owns(&on_stack));
  EXPECT_GE(a->reserved(), 4096u + 5000u + 20000u);
}

// An object placed as a counted piece keeps the arena alive after every other holder let it go.
struct placed : countptr {
  static void* operator new(std::size_t n, arena& a) { return a.allocate_counted(n); }
  static void* operator new(std::size_t n) { return arena::heap_counted(n, "placed"); }
  static void operator delete(void* p) noexcept { arena::release_counted(p); }
  static void operator delete(void* p, arena&) noexcept { arena::release_counted(p); }
  int value = 7;
};

// Objects the arena keeps are held until the arena goes, whoever released it last.
TEST(arena, kept_objects_are_released_with_the_arena) {
  struct tracked : countptr {
    explicit tracked(int& gone) : gone_(gone) {}
    ~tracked() override { ++gone_; }
    int& gone_;
  };
  int gone = 0;
  countptr* kept = new tracked(gone);
  countptr* shared = new tracked(gone);
  refcounter<countptr> held(shared);
  {
    refcounter<arena> a(new arena(64));
    kept->addref();
    a->keep(kept);
    shared->addref();
    a->keep(shared);
    for (int i = 0; i < 100; ++i) a->allocate(48);  // the list lies among other pieces
    EXPECT_EQ(gone, 0);
  }
  EXPECT_EQ(gone, 1);  // kept; shared lives on in held
  held = refcounter<countptr>();
  EXPECT_EQ(gone, 2);
}

TEST(arena, counted_pieces_hold_the_arena) {
  refcounter<placed> survivor;
  {
    refcounter<arena> a(new arena(64));
    survivor = refcounter<placed>(new (*a) placed);
    EXPECT_EQ(a->refcount(), 2);
  }
  EXPECT_EQ(survivor->value, 7);  // the arena is still there: this object holds it
  survivor = refcounter<placed>(new placed);  // from the allocator, with the same release
  EXPECT_EQ(survivor->value, 7);
}

// While filling, pieces are counted at the end, and a piece let go meanwhile is counted right.
TEST(arena, pieces_placed_while_filling_are_counted_at_the_end) {
  refcounter<placed> kept;
  {
    refcounter<arena> a(new arena(64));
    a->start_filling();
    kept = refcounter<placed>(new (*a) placed);
    refcounter<placed> dropped(new (*a) placed);
    dropped = refcounter<placed>();
    a->end_filling();
    EXPECT_EQ(a->refcount(), 2);  // the handle and the kept piece
  }
  EXPECT_EQ(kept->value, 7);
}

// A batch takes the releases of an arena's pieces from its count in one step when it ends; the
// arena stays until then and goes then when nothing else holds it.
TEST(arena, a_release_batch_gives_the_pieces_back_at_its_end) {
  refcounter<placed> outside;
  arena* seen = nullptr;
  {
    arena::release_batch batch;
    {
      refcounter<arena> a(new arena(64));
      seen = a.get();
      refcounter<placed> first(new (*a) placed);
      refcounter<placed> second(new (*a) placed);
      outside = refcounter<placed>(new (*a) placed);
      EXPECT_EQ(a->refcount(), 4);
    }
    // The handle and two pieces went back into the batch: the arena is still counted whole.
    EXPECT_EQ(seen->refcount(), 4);
    EXPECT_EQ(outside->value, 7);
  }
  EXPECT_EQ(seen->refcount(), 1);  // the kept piece
  EXPECT_EQ(outside->value, 7);
}

}  // namespace
