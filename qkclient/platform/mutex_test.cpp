/*
 * Checks the locks, the semaphore and the event, first by counts and flags on one thread, then
 * with other threads taking part. The threaded cases expect results that hold whichever thread
 * runs first, and they join their threads before the shared objects go out of scope.
 */
#include "platform/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(mutex, recursive_and_reports_held) {
  mutex m;
  EXPECT_FALSE(m.is_held());
  m.lock();
  m.lock();
  EXPECT_TRUE(m.is_held());
  m.unlock();
  // The first unlock takes the depth from 2 to 1, so the lock still counts as held.
  EXPECT_TRUE(m.is_held());
  m.unlock();
  EXPECT_FALSE(m.is_held());
  {
    mutex_scope hold(m);
    EXPECT_TRUE(m.is_held());
  }
  mutex_scope skip(m, false);
  EXPECT_FALSE(m.is_held());
}

TEST(semaphore, release_and_wait) {
  semaphore s;
  s.release(0);
  s.release(-4);
  EXPECT_EQ(s.count(), 0);
  EXPECT_TRUE(s.wait(10));  // times out
  s.release(2);
  EXPECT_FALSE(s.wait(10));
  EXPECT_FALSE(s.wait(0));
  EXPECT_EQ(s.count(), 0);
  // Asks for 1000005 from a count of 0, and the cap keeps 1000000.
  s.release(semaphore::MAXCOUNT + 5);
  EXPECT_EQ(s.count(), semaphore::MAXCOUNT);
}

TEST(semaphore, unlimited_wait_takes_a_release_from_another_thread) {
  semaphore s;
  std::thread t([&] { s.release(1); });
  EXPECT_FALSE(s.wait(0));
  t.join();
}

TEST(uevent, manual_reset_and_pulse) {
  uevent e;
  EXPECT_FALSE(e.wait(5));
  e.set();
  EXPECT_TRUE(e.wait(5));
  EXPECT_TRUE(e.wait(0));  // stays set
  e.reset();
  EXPECT_FALSE(e.is_set());

  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = e.wait(0); });
  // Pulse until the waiter has been released; a pulse before it waits wakes nobody.
  while (!woke) {
    e.pulse();
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_FALSE(e.is_set());
}

TEST(rwmutex, writer_waits_for_both_readers) {
  rwmutex rw;
  rw.read_lock();
  rw.read_lock();
  std::atomic<bool> writing{false};
  std::thread writer([&] {
    rw.write_lock();
    writing = true;
    rw.write_unlock();
  });
  rw.read_unlock();
  // One reader is left, so the writer cannot have passed, however far its thread has come.
  EXPECT_FALSE(writing);
  rw.read_unlock();
  writer.join();
  EXPECT_TRUE(writing);
}

TEST(rwmutex, scopes_release_what_they_took) {
  rwmutex_blocknewreaders rw;
  { rscope w(&rw, true); }
  rw.read_lock();  // returns at once
  {
    rscope r(&rw, false);
    // The copy is a reader of its own: the count goes 1, 2, 3 and is back at 1 after the block.
    rscope copy(r);
  }
  rw.read_unlock();
  rscope none(nullptr, true);
}

TEST(rwmutex, many_readers_and_writers_exclude_each_other) {
  rwmutex rw;
  int value = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        rscope w(&rw, true);
        ++value;
      }
    });
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        rscope r(&rw, false);
        volatile int seen = value;
        (void)seen;
      }
    });
  for (auto& t : threads) t.join();
  // Four writers add 2000 each; an increment lost between two of them would leave less.
  EXPECT_EQ(value, 8000);
}

}  // namespace
