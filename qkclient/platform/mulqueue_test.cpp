/*
 * Tests the order of takes, the waits, the end and the figures of mulqueue. Single-threaded tests
 * take no more than was pushed, since a further take would block without limit. Tests of waking
 * run one taker on a second thread, and where the wake must reach a sleeping taker they first spin
 * until taker_waiting() is true.
 */
#include "platform/mulqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/xflag.h"

namespace {

class queued_item : public component {
 public:
  QK_ALLOC_TAG("queued_item")
  explicit queued_item(int id, int64_t key = 0) : id(id), key(key) {}
  int64_t sortkey() const override { return key; }
  int id;
  int64_t key;
};

int item_id(const componentp& p) { return p ? static_cast<queued_item*>(p.get())->id : -1; }

// Waits up to a second for the flag (a taker on another thread).
bool becomes_true(const std::atomic<bool>& flag) {
  for (int i = 0; i < 1000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag.load();
}

TEST(mulqueue, lower_levels_leave_first) {
  mulqueue q(3, 1);
  EXPECT_EQ(q.limit(), 2);
  q.push(1, new queued_item(1));
  q.push(0, new queued_item(2));
  q.push(2, new queued_item(3));
  q.push(0, new queued_item(4));
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) order.push_back(item_id(q.take()));
  // Level 0 gives 2 and 4 in the order pushed, then level 1 gives 1 and level 2 gives 3.
  EXPECT_EQ(order, (std::vector<int>{2, 4, 1, 3}));
  EXPECT_EQ(q.take_count(), 4);
}

TEST(mulqueue, priority_insertion_follows_the_flag) {
  uint32_t saved = xflag[21];
  for (bool from_front : {false, true}) {
    SCOPED_TRACE(from_front);
    xflag[21] = from_front ? 0x10 : 0;
    mulqueue q(2, 1);
    // Keys 5, 1, 5: the lowest key leaves first either way, and the flag decides only between
    // equals. From the back item 3 goes behind item 1, from the front it goes before it.
    for (auto [id, key] : {std::pair{1, 5}, {2, 1}, {3, 5}}) q.push_by_priority(1, new queued_item(id, key));
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) order.push_back(item_id(q.take()));
    EXPECT_EQ(order, from_front ? (std::vector<int>{2, 3, 1}) : (std::vector<int>{2, 1, 3}));
  }
  xflag[21] = saved;
}

// A taker waits for the levels up to its limit only: an element above it does not wake it.
TEST(mulqueue, taker_waits_for_levels_up_to_the_limit) {
  mulqueue q(3, 1);
  q.set_limit(1);
  std::atomic<bool> done{false};
  componentp got;
  std::thread taker([&] {
    got = q.take();
    done = true;
  });
  // This push releases a token on semaphore 2 only, while the taker waits on semaphore 1.
  q.push(2, new queued_item(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  q.push(0, new queued_item(1));
  taker.join();
  EXPECT_EQ(item_id(got), 1);
  // The element above the limit is still there, and a taker with a higher limit gets it at once.
  q.set_limit(2);
  EXPECT_EQ(item_id(q.take()), 20);
}

TEST(mulqueue, raising_the_limit_wakes_the_waiting_taker) {
  mulqueue q(3, 1);
  q.set_limit(0);
  // Its token is on semaphore 2 and the taker waits on semaphore 0, so only the tokens added by
  // set_limit(2) wake it.
  q.push(2, new queued_item(7));
  std::atomic<bool> done{false};
  componentp got;
  std::thread taker([&] {
    got = q.take();
    done = true;
  });
  while (!q.taker_waiting()) std::this_thread::yield();
  EXPECT_FALSE(done.load());
  q.set_limit(2);
  EXPECT_TRUE(becomes_true(done));
  taker.join();
  EXPECT_EQ(item_id(got), 7);
  q.set_limit(-4);
  EXPECT_EQ(q.limit(), 0);
  q.set_limit(99);
  EXPECT_EQ(q.limit(), 2);
}

TEST(mulqueue, terminate_wakes_the_taker) {
  mulqueue q(2, 1);
  bool terminated = false;
  // Starts with an element in it, so an empty result below must come from the take.
  componentp got(new queued_item(99));
  std::thread taker([&] { got = q.wait_take(terminated); });
  while (!q.taker_waiting()) std::this_thread::yield();
  q.terminate();
  taker.join();
  EXPECT_FALSE(got);
  EXPECT_TRUE(terminated);
  EXPECT_TRUE(q.is_terminated());
  // What is still queued after the end can be taken.
  mulqueue r(2, 1);
  r.push(1, new queued_item(5));
  r.terminate();
  // The element comes out although the queue has ended, and terminated, still true from above, is
  // set back to false.
  EXPECT_EQ(item_id(r.wait_take(terminated)), 5);
  EXPECT_FALSE(terminated);
}

TEST(mulqueue, describe_counts_and_high_water_marks) {
  mulqueue q(3, 1);
  q.push(0, new queued_item(1));
  q.push(2, new queued_item(2));
  q.push(2, new queued_item(3));
  q.take();
  q.take();
  ustring text;
  // The two takes emptied level 0 and left one of two elements on level 2, whose mark stays at 2.
  // This call clears the marks after reading them, so the next text shows 0 even where an element
  // is still queued.
  EXPECT_EQ(q.describe(text, true), 1);
  EXPECT_STREQ(text.c_str(), "0:0[1], 1:0[0], 2:1[2],  total=1, limit=2");
  EXPECT_EQ(q.describe(text, false), 1);
  EXPECT_STREQ(text.c_str(), "0:0[0], 1:0[0], 2:1[0],  total=1, limit=2");
}

TEST(mulqueue, destruction_drops_what_is_queued) {
  componentp kept(new queued_item(1));
  {
    mulqueue q(2, 1);
    q.push(1, kept.get());
    // One reference is held by kept and one by the queue, whose destruction gives up its own.
    EXPECT_EQ(kept->refcount(), 2);
  }
  EXPECT_EQ(kept->refcount(), 1);
}

}  // namespace
