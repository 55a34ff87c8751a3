/*
 * Tests the plain queue and the waiting queue with small numbered elements. Elements count their
 * destruction, which lets the tests check who owns a reference as well as the order of removal.
 * The plain queue tests share a fixture that sets how a failed queue check is handled; the
 * waitqueue tests do without it and use threads to cover time limits, termination and capacity.
 */
#include "platform/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "base/debug.h"
#include "base/exceptions.h"
#include "capture.h"
#include "platform/mutex.h"
#include "platform/waitqueue.h"

namespace {

// Never reset, so tests compare it with a value read beforehand. It is atomic because consumer
// threads destroy elements too.
std::atomic<int> g_destroyed{0};

class elem : public component {
 public:
  QK_ALLOC_TAG("elem")
  explicit elem(int id, int64_t key = 0) : id(id), key(key) {}
  ~elem() override { g_destroyed++; }
  int64_t sortkey() const override { return key; }
  int id;
  int64_t key;
};

// Gives -1 for an empty handle, so element ids in these tests must not be negative.
int id_of(const componentp& p) { return p ? static_cast<elem*>(p.get())->id : -1; }

class queue_test : public ::testing::Test {
 protected:
  // The name "queue" matches the one check_unlinked passes to its assertion. TearDown takes the
  // setting back so that it does not reach other tests.
  void SetUp() override { debug::addsrcfileexception("queue", MSG_ERR_INVALID_PARAMETERS); }
  void TearDown() override { debug::removesrcfileexception("queue"); }
};

TEST_F(queue_test, fifo_order_and_handles) {
  pellox::queue q;
  EXPECT_FALSE(q.pop());
  EXPECT_FALSE(q.peek());
  EXPECT_EQ(q.push(new elem(1)), 1u);
  EXPECT_EQ(q.push(new elem(2)), 2u);
  EXPECT_EQ(q.push(new elem(3)), 3u);
  EXPECT_EQ(id_of(q.peek()), 1);
  EXPECT_EQ(q.size(), 3);
  int before = g_destroyed;
  // Each handle dies at the end of its pass and held the last reference, hence the three
  // destructions counted below.
  for (int expect : {1, 2, 3}) {
    componentp e = q.pop();
    EXPECT_EQ(id_of(e), expect);
    EXPECT_EQ(e->refcount(), 1);  // the queue's reference became the handle's
    EXPECT_EQ(e->forward, nullptr);
    EXPECT_EQ(e->backward, nullptr);
  }
  EXPECT_EQ(g_destroyed - before, 3);
  EXPECT_EQ(q.size(), 0);
}

TEST_F(queue_test, priority_insertion) {
  pellox::queue front, back;
  // Keys arrive as 5, 1, 5. From the front, element 3 stops at its equal, element 1, and goes
  // before it; from the back it stops at the same element and goes behind.
  for (auto [id, key] : {std::pair{1, 5}, {2, 1}, {3, 5}}) {
    front.insert_by_priority_from_front(new elem(id, key));
    back.insert_by_priority_from_back(new elem(id, key));
  }
  std::vector<int> f, b;
  while (auto e = front.pop()) f.push_back(id_of(e));
  while (auto e = back.pop()) b.push_back(id_of(e));
  EXPECT_EQ(f, (std::vector<int>{2, 3, 1}));  // among equals the newer leaves first
  EXPECT_EQ(b, (std::vector<int>{2, 1, 3}));  // ... or last

  line_capture cap;
  debug::set_tracing(true);
  // The loop above has emptied this queue. Plain pushes ignore the keys, so the dump shows 7
  // before -3, the order of arrival.
  front.push(new elem(1, 7));
  front.push(new elem(2, -3));
  front.dump();
  debug::set_tracing(false);
  EXPECT_TRUE(cap.contains("7 => -3 => "));
  EXPECT_TRUE(cap.contains("-3 => 7 => "));
}

TEST_F(queue_test, linked_element_is_refused) {
  pellox::queue a, b;
  // These raw pointers stay valid because queue a holds a reference on each and the refused pushes
  // take none.
  elem* x = new elem(1);
  elem* y = new elem(2);
  a.push(x);
  a.push(y);  // x now has a link
  EXPECT_THROW(b.push(x), server_exception);
  // y is the tail, so only its forward link is set, while x has only backward: the two refusals
  // cover both link tests.
  EXPECT_THROW(b.insert_by_priority_from_front(y), server_exception);
  EXPECT_EQ(b.size(), 0);
  EXPECT_EQ(a.size(), 2);
}

TEST_F(queue_test, only_element_is_linked_too) {
  pellox::queue a, b;
  // This handle keeps the element alive once the one returned by pop is gone, so it can be queued
  // again at the end.
  componentp x(new elem(1));
  a.push(x.get());  // head and tail at once: both links are null
  // Only queue_holder gives the element away here; without that test the push would link it to
  // itself.
  ASSERT_THROW(a.push(x.get()), server_exception);
  ASSERT_THROW(a.insert_by_priority_from_front(x.get()), server_exception);
  ASSERT_THROW(b.push(x.get()), server_exception);
  ASSERT_THROW(b.insert_by_priority_from_back(x.get()), server_exception);
  EXPECT_EQ(a.size(), 1);
  EXPECT_EQ(b.size(), 0);
  EXPECT_EQ(id_of(a.pop()), 1);
  EXPECT_FALSE(a.pop());
  // Out of its queue it may go into another.
  EXPECT_EQ(b.push(x.get()), 1u);
  EXPECT_EQ(id_of(b.pop()), 1);
}

// Destroying a queue drops its references: an element someone else holds survives, unlinked.
TEST_F(queue_test, destruction_never_frees_what_others_hold) {
  componentp kept(new elem(1));
  int before = g_destroyed;
  {
    pellox::queue q;
    q.push(kept.get());
    q.push(new elem(2));
    q.push(new elem(3));
    // One reference is the handle's and one the queue's.
    EXPECT_EQ(kept->refcount(), 2);
  }
  // Elements 2 and 3 had no holder but the queue, so exactly these two are destroyed.
  EXPECT_EQ(g_destroyed - before, 2);
  EXPECT_EQ(kept->refcount(), 1);
  EXPECT_EQ(kept->forward, nullptr);
  EXPECT_EQ(kept->backward, nullptr);
  pellox::queue again;
  again.push(kept.get());  // free to join another queue
  EXPECT_EQ(again.size(), 1);
}

struct id_query : pellox::queue_query {
  explicit id_query(int stop_at) : stop_at(stop_at) {}
  bool query_one(component* e) override {
    // Recorded before the answer, so the element that stops the walk is in the list too.
    seen.push_back(static_cast<elem*>(e)->id);
    return static_cast<elem*>(e)->id != stop_at;
  }
  int stop_at;
  std::vector<int> seen;
};

struct match_query : pellox::queue_query {
  explicit match_query(int id) : id(id) {}
  bool query_one(component* e) override { return static_cast<elem*>(e)->id == id; }
  int id;
};

TEST_F(queue_test, remove_first_and_for_each) {
  pellox::queue q;
  for (int i = 1; i <= 4; ++i) q.push(new elem(i));
  id_query visit(3);
  EXPECT_EQ(q.for_each(visit), 3u);  // the refusing element counts
  EXPECT_EQ(visit.seen, (std::vector<int>{1, 2, 3}));
  match_query three(3), none(9), head(1), tail(4);
  // The removals take a middle element, then the tail, then the head, which covers the link
  // repairs in unlink: 1,2,3,4 becomes 1,2,4, then 1,2, then 2.
  EXPECT_EQ(id_of(q.remove_first(three)), 3);
  EXPECT_FALSE(q.remove_first(none));
  EXPECT_EQ(id_of(q.remove_first(tail)), 4);
  EXPECT_EQ(id_of(q.remove_first(head)), 1);
  EXPECT_EQ(id_of(q.pop()), 2);
  EXPECT_FALSE(q.pop());
}

TEST_F(queue_test, empty_semaphore_is_released_once) {
  pellox::queue q;
  // Declared after q, so it is destroyed first. Each registration must be used up by the end of
  // the test, or q's destructor would release a semaphore that no longer exists.
  semaphore s;
  q.set_emptysem(&s, nullptr);  // empty already: released at once and forgotten
  EXPECT_EQ(s.count(), 1);
  q.push(new elem(1));
  q.pop();
  // The count stays at 1 although the pop emptied the queue again, because the first release ended
  // the registration.
  EXPECT_EQ(s.count(), 1);

  elem* keep = new elem(2);
  q.push(keep);
  q.set_emptysem(&s, keep);  // only the except-for element left
  EXPECT_EQ(s.count(), 2);

  q.push(new elem(3));
  q.set_emptysem(&s, keep);
  // Two elements are queued, so registering releases nothing; removing element 3 leaves only keep
  // and brings the count to 3.
  EXPECT_EQ(s.count(), 2);
  match_query three(3);
  q.remove_first(three);
  EXPECT_EQ(s.count(), 3);
}

TEST(waitqueue, time_limit_and_termination) {
  waitqueue q(1, 0);
  // Starts as true so that the checks below prove a timed-out wait sets it to false.
  bool terminated = true;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.wait_pop(terminated, 50));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  EXPECT_FALSE(terminated);
  EXPECT_FALSE(q.wait_peek(terminated, 20));
  EXPECT_FALSE(terminated);

  q.push(new elem(1));
  EXPECT_EQ(id_of(q.wait_peek(terminated)), 1);
  EXPECT_EQ(id_of(q.wait_peek(terminated, 10)), 1);
  EXPECT_EQ(id_of(q.wait_pop(terminated, 10)), 1);  // the peeks put their tokens back

  // Starts with an element so that an empty handle afterwards can only come from wait_pop.
  componentp got(new elem(99));
  std::thread taker([&] { got = q.wait_pop(terminated); });
  // May run before or after the taker begins to wait; both orders must end with an empty result.
  // The results are read only after the join.
  q.terminate();
  taker.join();
  EXPECT_FALSE(got);
  EXPECT_TRUE(terminated);
  EXPECT_TRUE(q.is_terminated());

  // Elements still queued after termination can be taken.
  waitqueue r(2, 0);
  r.push(new elem(5));
  r.terminate();
  // Termination does not hide what is queued: element 5 comes out with the flag false, and only
  // the next call, on an empty queue, reports the end.
  EXPECT_EQ(id_of(r.wait_pop(terminated)), 5);
  EXPECT_FALSE(terminated);
  EXPECT_FALSE(r.wait_peek(terminated));
  EXPECT_TRUE(terminated);
  EXPECT_FALSE(r.wait_pop(terminated, 10));
  EXPECT_TRUE(terminated);
}

TEST(waitqueue, capacity_makes_pushers_wait_for_room) {
  waitqueue q(1, 1);
  q.push(new elem(1));
  std::atomic<bool> second_pushed{false};
  std::thread pusher([&] {
    q.push(new elem(2));
    second_pushed = true;
  });
  // Gives the pusher time to reach its blocked push. A slow start can only make the check below
  // pass without testing much, not fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second_pushed.load());
  bool terminated;
  EXPECT_EQ(id_of(q.wait_pop(terminated)), 1);
  pusher.join();
  EXPECT_TRUE(second_pushed.load());
  match_query two(2);
  EXPECT_EQ(id_of(q.remove_first(two)), 2);  // gives the room back
  // With a capacity of 1 this push would block for good if remove_first had not given the room
  // back.
  q.push(new elem(3));
  EXPECT_EQ(q.size(), 1);
}

// Producers and consumers, some with time limits, end by termination with every element taken once.
TEST(waitqueue, producers_and_consumers) {
  constexpr int kProducers = 4, kConsumers = 4, kEach = 2000;
  waitqueue q(kConsumers, 0);
  std::vector<std::vector<int>> taken(kConsumers);
  std::atomic<int> timeouts{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      for (;;) {
        bool terminated = false;
        // Odd-numbered consumers wait at most 5 ms and the others without limit, so both kinds of
        // wait compete for the same elements.
        componentp e = c % 2 ? q.wait_pop(terminated, 5) : q.wait_pop(terminated);
        // Checked before the handle, since an empty result means either the end or a time-out, and
        // only a time-out may go round again.
        if (terminated) return;
        if (!e) {
          timeouts++;
          continue;
        }
        // Each consumer writes only its own vector, so no lock is needed; the main thread reads
        // them after joining.
        taken[c].push_back(id_of(e));
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      // Ids do not overlap between producers: producer 3 ends at 3*2000 + 1999 = 7999, which makes
      // 8000 different ids.
      for (int i = 0; i < kEach; ++i) q.push(new elem(p * kEach + i));
    });
  for (auto& t : producers) t.join();
  // Comes after the producers are joined, so every element is already queued and the consumers
  // drain the rest before they see the end.
  q.terminate();
  for (auto& t : consumers) t.join();
  std::set<int> all;
  size_t total = 0;
  for (auto& v : taken) {
    total += v.size();
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(total, static_cast<size_t>(kProducers * kEach));
  // The total of 8000 shows that nothing was lost, and an equally large set shows that no element
  // was taken twice.
  EXPECT_EQ(all.size(), total);
  EXPECT_EQ(q.size(), 0);
}

}  // namespace
