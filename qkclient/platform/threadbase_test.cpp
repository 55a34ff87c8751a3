#include "platform/threadbase.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/exitcodes.h"
#include "base/runstage.h"
#include "base/xflag.h"
#include "capture.h"
#include "platform/mutex.h"
#include "platform/threadvar.h"

namespace {

// A thread whose body is a function; it joins in its own destructor, before its members go.
class fn_thread : public threadbase {
 public:
  QK_ALLOC_TAG("fn_thread")
  fn_thread(const ustring& name, std::function<void(fn_thread&)> fn) : threadbase(name), fn_(std::move(fn)) {}
  ~fn_thread() override { join(); }
  void body() override { fn_(*this); }

 private:
  std::function<void(fn_thread&)> fn_;
};

TEST(threadbase, start_registers_before_the_starter_goes_on) {
  std::string seen_name, system_name;
  int32_t seen_index = -1;
  std::thread starter([&] {
    debug::register_thread(nullptr, 0, "", "main", true);
    fn_thread t("a-rather-long-thread-name", [&](fn_thread& self) {
      seen_name = debug::thread_name();
      seen_index = self.thread_index();
      char buf[32] = {0};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      system_name = buf;
    });
    EXPECT_EQ(t.thread_index(), -1);
    EXPECT_EQ(t.running_id(), 0u);
    t.start();
    EXPECT_GE(t.thread_index(), 32);  // recorded before start returned
    EXPECT_LE(t.thread_index(), 4095);
    EXPECT_NE(t.running_id(), 0u);
    t.join();
    t.join();  // a second join returns at once
    debug::thread_finished(true);
  });
  starter.join();
  EXPECT_EQ(seen_name, "main.a-rather-long-thread-name");
  EXPECT_EQ(system_name, "a-rather");  // the first 8 characters
  EXPECT_GE(seen_index, 32);
}

// The system name is the first 8 characters of the thread's name, whole characters within the
// 15 bytes the system keeps.
TEST(threadbase, system_name_is_the_first_eight_characters) {
  struct row {
    const char* name;
    const char* system;
  } rows[] = {{"short", "short"},
              {"exactly8", "exactly8"},
              {"\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA9-x",
               "\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"},
              {"ab\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE5\x90\x8D",
               "ab\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string system_name;
    fn_thread t(r.name, [&](fn_thread&) {
      char buf[32] = {0};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      system_name = buf;
    });
    t.start();
    t.join();
    EXPECT_EQ(system_name, r.system);
  }
}

// The operations that exist for other platforms change nothing here and answer false.
TEST(threadbase, operations_of_other_platforms_have_no_effect) {
  bool answers[3] = {true, true, true};
  fn_thread t("others", [&](fn_thread& self) {
    self.platform_noop(7);
    self.platform_noop();
    int a = 0, b = 0;
    answers[0] = self.platform_request(&a, &b);
    answers[1] = self.platform_request(1u, 2u);
    answers[2] = self.platform_request(3u);
  });
  t.platform_noop(1);
  EXPECT_FALSE(t.platform_request(1u));
  t.start();
  t.join();
  for (bool answer : answers) EXPECT_FALSE(answer);
}

TEST(threadbase, join_without_start_and_default_name) {
  fn_thread t("x", [](fn_thread&) {});
  t.join();
  t.join();
  struct unnamed : threadbase {
    void body() override {}
  } u;
  EXPECT_STREQ(u.getname().c_str(), "(none)");
  u.setname("renamed");
  EXPECT_STREQ(u.getname().c_str(), "renamed");
  EXPECT_EQ(u.next_counter_value(), 32u);
  EXPECT_EQ(u.next_counter_value(), 33u);
  EXPECT_FALSE(u.lower_priority());  // no thread to change
  EXPECT_FALSE(u.raise_priority());
}

TEST(threadbase, escaped_exceptions_are_logged_and_the_thread_ends_normally) {
  line_capture cap;
  const std::function<void(fn_thread&)> bodies[] = {
      [](fn_thread&) { throw server_exception(MSG_ERR_INVALID_PARAMETERS); },
      [](fn_thread&) { throw std::runtime_error("disk on fire"); },
      [](fn_thread&) { throw 42; },
  };
  for (const auto& b : bodies) {
    fn_thread t("thrower", b);
    t.start();
    t.join();
  }
  EXPECT_TRUE(cap.contains("threadimpl::runthread Exception server_exception("));
  EXPECT_TRUE(cap.contains("threadimpl::runthread Exception disk on fire"));
  EXPECT_TRUE(cap.contains("threadimpl::runthread Unknown exception"));
}

// Signals its destruction through an event it shares, so the event outlives the signal.
class self_deleting : public threadbase {
 public:
  QK_ALLOC_TAG("self_deleting")
  self_deleting(uevent* go, std::shared_ptr<uevent> gone, bool throws)
      : threadbase("detached"), go_(go), gone_(std::move(gone)), throws_(throws) {}
  ~self_deleting() override { gone_->set(); }
  void body() override {
    go_->wait(0);
    if (throws_) throw std::runtime_error("late failure");
  }

 private:
  uevent* go_;
  std::shared_ptr<uevent> gone_;
  bool throws_;
};

TEST(threadbase, detached_thread_destroys_its_object) {
  line_capture cap;
  for (bool throws : {false, true}) {
    uevent go;
    auto gone = std::make_shared<uevent>();
    auto* t = new self_deleting(&go, gone, throws);
    t->start();
    t->detach();
    go.set();
    EXPECT_TRUE(gone->wait(5000)) << throws;
  }
  EXPECT_TRUE(cap.contains("threadimpl::runthread Exception late failure"));
  // The body may or may not have ended before the detach: either order ends in destruction.
  uevent go;
  go.set();
  auto gone = std::make_shared<uevent>();
  auto* t = new self_deleting(&go, gone, false);
  t->start();
  t->detach();
  EXPECT_TRUE(gone->wait(5000));
}

TEST(threadbase, body_may_detach_itself) {
  uevent go;
  auto gone = std::make_shared<uevent>();
  struct detacher : self_deleting {
    using self_deleting::self_deleting;
    void body() override {
      detach();
      self_deleting::body();
    }
  };
  auto* t = new detacher(&go, gone, false);
  t->start();
  go.set();
  EXPECT_TRUE(gone->wait(5000));
}

// Whether the thread of this kernel id still runs in this process.
bool task_runs(pid_t tid) { return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

// Held by a counted handle that its own body lets go of: the object goes on its own thread while
// the thread still runs; its destructor joins, as the class contract asks.
class self_releasing : public threadbase {
 public:
  QK_ALLOC_TAG("self_releasing")
  self_releasing(std::shared_ptr<uevent> gone, std::shared_ptr<std::atomic<pid_t>> tid)
      : threadbase("self"), gone_(std::move(gone)), tid_(std::move(tid)) {}
  ~self_releasing() override {
    join();  // on its own thread: returns at once
    gone_->set();
  }
  void body() override {
    tid_->store(gettid());
    refcounter<self_releasing> last(self);
    self.clear();
    last.clear();  // the object is gone from here on
  }
  refcounter<self_releasing> self;

 private:
  std::shared_ptr<uevent> gone_;
  std::shared_ptr<std::atomic<pid_t>> tid_;
};

TEST(threadbase, body_may_drop_the_last_handle_on_its_own_object) {
  for (int round = 0; round < 20; ++round) {
    auto gone = std::make_shared<uevent>();
    auto tid = std::make_shared<std::atomic<pid_t>>(0);
    auto* t = new self_releasing(gone, tid);
    t->self = t;
    t->start();  // t may be gone as soon as this returns
    ASSERT_TRUE(gone->wait(5000)) << round;
    // The thread leaves on its own; nobody joins it. (Counting all threads would also count the
    // helpers a sanitizer starts.)
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (task_runs(tid->load()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(task_runs(tid->load())) << round;
  }
}

TEST(threadbase, index_pool_reuses_the_last_returned_index) {
  int32_t a = thread_index_alloc();
  int32_t b = thread_index_alloc();
  EXPECT_GE(a, 32);
  EXPECT_NE(a, b);
  thread_index_free(b);
  thread_index_free(a);
  EXPECT_EQ(thread_index_alloc(), a);
  EXPECT_EQ(thread_index_alloc(), b);
  thread_index_free(a);
  thread_index_free(b);
}

TEST(threadbase, many_threads_start_and_join_at_once) {
  constexpr int kThreads = 16;
  std::atomic<int> ran{0};
  uevent go;
  std::vector<std::unique_ptr<fn_thread>> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back(new fn_thread(("worker" + std::to_string(i)).c_str(), [&](fn_thread&) {
      go.wait(0);
      ran++;
    }));
  std::vector<std::thread> starters;
  for (int i = 0; i < kThreads; ++i) starters.emplace_back([&, i] { threads[i]->start(); });
  for (auto& s : starters) s.join();
  std::set<int32_t> indexes;
  for (auto& t : threads) indexes.insert(t->thread_index());
  EXPECT_EQ(indexes.size(), static_cast<size_t>(kThreads));  // distinct while all hold theirs
  go.set();
  threads.clear();  // destruction joins
  EXPECT_EQ(ran.load(), kThreads);
}

TEST(threadbase, lower_priority_of_a_running_thread) {
  bool lowered = false;
  fn_thread t("nice", [&](fn_thread& self) { lowered = self.lower_priority(); });
  t.start();
  t.join();
  EXPECT_TRUE(lowered);
}

class sleep_test : public ::testing::Test {
 protected:
  void TearDown() override { runstage::reset(); }
};

TEST_F(sleep_test, cancellable_sleep) {
  EXPECT_TRUE(threadbase::threadsleep_with_cancel_check(0));
  EXPECT_TRUE(threadbase::threadsleep_with_cancel_check(20));

  RunStage::current().set_exit(0x2000000d, "test", false);  // canceled: wraps the run up
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(threadbase::threadsleep_with_cancel_check(5000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  runstage::reset();

  // A stop while sleeping ends the sleep at the next one-second slice at the latest. The sleep
  // looks at the run stage before each slice, not after the last one: 2050 ms (50, then two whole
  // slices) looks again 1050 ms in, so the stop below counts however late a busy machine runs this
  // thread after the sleeper's first look (with 1050 ms, a stop later than 50 ms went unseen).
  bool result = true;
  std::thread sleeper([&] { result = threadbase::threadsleep_with_cancel_check(2050); });
  RunStage::current().set_exit(0x20000017, "test", false);
  sleeper.join();
  EXPECT_FALSE(result);
}

TEST_F(sleep_test, trace_shows_the_run_stage_that_ended_the_sleep) {
  uint32_t saved = xflag[19];
  xflag[19] |= 0x80;
  line_capture lines;
  bool result = true;
  std::thread sleeper([&] { result = threadbase::threadsleep_with_cancel_check(2900); });
  // The first slice is 900 ms: the cancel lands in it once the sleep has begun. The request line
  // comes before the sleep's first look at the run stage, so the cancel waits a good part of the
  // slice (a sleeper held up longer than that between the two finds the cancel at its start and
  // writes no line); a test thread held up past the slice sees a later slice end the sleep.
  auto started = [&] { return lines.contains("Request to sleep 2900 msec."); };
  for (int i = 0; i < 2000 && !started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  RunStage::current().set_exit(EXIT_CANCELED, "test", false);
  sleeper.join();
  xflag[19] = saved;
  EXPECT_FALSE(result);
  const auto slept_line = [&](const char* slept) {
    return lines.contains(std::string("threadbase::threadsleep_with_cancel_check - Slept ") + slept +
                          " msec., then [excode:EXIT_CANCELED/536870925]");
  };
  EXPECT_TRUE(slept_line("900") || slept_line("1900")) << ::testing::PrintToString(lines.lines());
}

TEST(threadvar, one_value_per_thread) {
  threadvar v;
  int a = 1, b = 2, fallback = 0;
  EXPECT_EQ(v.get(&fallback), &fallback);
  v.set(&a);
  EXPECT_EQ(v.get(&fallback), &a);
  void* other = nullptr;
  std::thread t([&] {
    other = v.get(&fallback);
    v.set(&b);
    EXPECT_EQ(v.get(), &b);
  });
  t.join();
  EXPECT_EQ(other, &fallback);
  EXPECT_EQ(v.get(), &a);
  v.free_slot();
  EXPECT_EQ(v.get(&fallback), &fallback);
  v.set(&a);  // nothing after the slot is gone
  EXPECT_STREQ(shared_ustring_copy().c_str(), "");
  line_capture cap;
  flush_pending_debug_text();
  EXPECT_TRUE(cap.lines().empty());
}

}  // namespace
