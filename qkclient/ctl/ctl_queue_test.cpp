#include "ctl/ctl_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace ctl_queue_tests {

namespace {

std::string qtext(const ustring& u) { return u.c_str(); }

ctl_messagep message(const char* mid) {
  return ctl_messagep(new ctl_message(ctl_message::type::status_get, ustring(mid)));
}

// A message whose text, as the queue measures it, is exactly n bytes long.
ctl_messagep message_of_size(int64_t n) {
  ctl_messagep m = message("1/1/32");
  int64_t base = m->text_size();
  m->set_attr(ctl_message::attr::path, "");
  int64_t with_empty = m->text_size();
  m->set_attr(ctl_message::attr::path, ustring(std::string(static_cast<size_t>(n - with_empty), 'x')));
  EXPECT_GT(n, base);
  return m;
}

TEST(ctl_queue, retcode_images) {
  const char* images[] = {"null_ret       ", "error_ret      ", "dequeued_ret   ", "enqueued_ret   ",
                          "timeout_ret    ", "terminated_ret ", "too_large_ret ",  "end_of_enum_ret"};
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(ctl_queue::retcode_image(i), images[i]);
  EXPECT_STREQ(ctl_queue::retcode_image(8), "none");
  EXPECT_STREQ(ctl_queue::retcode_image(-1), "none");
}

TEST(ctl_queue, size_limit_is_the_maximum_less_1024) {
  ctl_queuep q(new ctl_queue("sized"));
  EXPECT_EQ(q->max_size(), 0x10000000);
  q->set_max_size(4096);
  ctl_messagep at_limit = message_of_size(4096 - 1024);
  ASSERT_EQ(at_limit->text_size(), 4096 - 1024);
  EXPECT_EQ(q->enqueue(at_limit), ctl_queue::too_large_ret);
  EXPECT_EQ(q->enqueue(message_of_size(4096 - 1025)), ctl_queue::enqueued_ret);
  EXPECT_EQ(q->count(), 1);
  // No message has size 0 and always fits, even under a limit below the margin (a peer that
  // announced a few bytes): it is how a terminating connection wakes its send thread.
  EXPECT_EQ(q->enqueue(ctl_messagep()), ctl_queue::enqueued_ret);
  q->set_max_size(10);
  EXPECT_EQ(q->enqueue(ctl_messagep()), ctl_queue::enqueued_ret);
  EXPECT_EQ(q->enqueue(message("1/1/33")), ctl_queue::too_large_ret);
}

// The limit is measured on the text the writer gives, nested elements with text included.
TEST(ctl_queue, size_limit_counts_the_written_text_of_nested_elements) {
  ctl_messagep m = message("1/1/32");
  xml_messagep outer(new xml_message("outer"));
  for (int i = 0; i < 20; ++i) {
    xml_messagep inner(new xml_message("inner"));
    xml_messagep leaf(new xml_message("leaf"));
    leaf->set_text("text");
    inner->add_child(leaf);
    outer->add_child(inner);
  }
  m->add_child(outer);
  const int64_t written = m->xml->write_to_string().bytelength();
  EXPECT_EQ(m->text_size(), written);
  ctl_queuep q(new ctl_queue("nested"));
  q->set_max_size(static_cast<int32_t>(written + 1024));
  EXPECT_EQ(q->enqueue(m), ctl_queue::too_large_ret);
  q->set_max_size(static_cast<int32_t>(written + 1025));
  EXPECT_EQ(q->enqueue(m), ctl_queue::enqueued_ret);
}

TEST(ctl_queue, terminated_queue_delivers_what_it_holds_then_ends_at_once) {
  ctl_queuep q(new ctl_queue("three"));
  for (const char* mid : {"1/1/32", "1/1/33", "1/1/34"}) EXPECT_EQ(q->enqueue(message(mid)), ctl_queue::enqueued_ret);
  q->terminate(false);
  EXPECT_EQ(q->enqueue(message("1/1/35")), ctl_queue::terminated_ret);
  ctl_messagep m;
  ctl_queuep reply;
  for (const char* mid : {"1/1/32", "1/1/33", "1/1/34"}) {
    ASSERT_EQ(q->dequeue(m, reply, 0), ctl_queue::dequeued_ret);
    EXPECT_EQ(qtext(m->get_mid()), mid);
    EXPECT_FALSE(reply);
  }
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(q->dequeue(m, reply, 0), ctl_queue::terminated_ret);
  EXPECT_EQ(q->dequeue(m, reply, 0), ctl_queue::terminated_ret);
  EXPECT_EQ(q->dequeue(m, reply, 5), ctl_queue::terminated_ret);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST(ctl_queue, reply_queue_travels_with_the_message) {
  ctl_queuep q(new ctl_queue("q"));
  ctl_queuep replies(new ctl_queue("replies"));
  q->enqueue(message("1/1/32"), replies);
  ctl_messagep m;
  ctl_queuep reply;
  ASSERT_EQ(q->dequeue(m, reply, 1), ctl_queue::dequeued_ret);
  EXPECT_EQ(reply.get(), replies.get());
}

TEST(ctl_queue, terminate_with_reply_queues_cascades_and_discards) {
  ctl_queuep q(new ctl_queue("requests"));
  ctl_queuep r1(new ctl_queue("reply-1"));
  ctl_queuep r2(new ctl_queue("reply-2"));
  ctl_queuep r3(new ctl_queue("reply-3"));  // pending on r1: the cascade goes on through it
  r1->enqueue(message("1/1/40"), r3);
  q->enqueue(message("1/1/32"), r1);
  q->enqueue(message("1/1/33"), r2);
  q->enqueue(message("1/1/34"));
  q->terminate(true);
  EXPECT_EQ(q->count(), 0);
  for (const ctl_queuep& each : {q, r1, r2, r3}) {
    SCOPED_TRACE(qtext(each->name()));
    EXPECT_TRUE(each->is_terminated());
    ctl_messagep m;
    ctl_queuep reply;
    EXPECT_EQ(each->dequeue(m, reply, 0), ctl_queue::terminated_ret);
  }
}

TEST(ctl_queue, a_reply_queue_that_names_itself_ends) {
  ctl_queuep q(new ctl_queue("self"));
  q->enqueue(message("1/1/32"), q);
  q->terminate(true);
  ctl_messagep m;
  ctl_queuep reply;
  EXPECT_EQ(q->dequeue(m, reply, 0), ctl_queue::terminated_ret);
}

TEST(ctl_queue, bursts_keep_their_order) {
  ctl_queuep q(new ctl_queue("burst"));
  ctl_queuep replies(new ctl_queue("replies"));
  int next_in = 0, next_out = 0;
  auto put = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ctl_messagep m = message("1/1/32");
      m->set_int(ctl_message::attr::count, next_in++);
      ASSERT_EQ(q->enqueue(m, (next_in % 3) ? ctl_queuep() : replies), ctl_queue::enqueued_ret);
    }
  };
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ctl_messagep m;
      ctl_queuep reply;
      ASSERT_EQ(q->dequeue(m, reply, 1), ctl_queue::dequeued_ret);
      EXPECT_EQ(m->get_int(ctl_message::attr::count), next_out++);
      EXPECT_EQ(reply.get(), ((next_out % 3) ? nullptr : replies.get()));
    }
  };
  put(10);
  take(7);
  put(40000);
  EXPECT_EQ(q->count(), 40003);
  take(39000);
  put(5);
  take(1008);
  EXPECT_EQ(q->count(), 0);
  put(3);
  q->terminate(true);
  EXPECT_EQ(q->count(), 0);
  EXPECT_TRUE(replies->is_terminated());
}

TEST(ctl_queue, dequeue_times_out) {
  ctl_queuep q(new ctl_queue("empty"));
  ctl_messagep m;
  ctl_queuep reply;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(q->dequeue(m, reply, 1), ctl_queue::timeout_ret);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_FALSE(m);
}

// Producers 0..n-1, each enqueueing messages numbered 0..each-1 (id: the producer, count: the number).
std::vector<std::thread> start_producers(const ctl_queuep& q, int n, int each) {
  std::vector<std::thread> producers;
  for (int p = 0; p < n; ++p)
    producers.emplace_back([q, p, each] {
      for (int i = 0; i < each; ++i) {
        ctl_messagep m = message("1/1/32");
        m->set_int(ctl_message::attr::count, i);
        m->set_int(ctl_message::attr::id, p);
        ASSERT_EQ(q->enqueue(m), ctl_queue::enqueued_ret);
      }
    });
  return producers;
}

// Takes what it is given (the mids in order), or refuses what the test says.
class recording_writer : public ctl_queue::writer {
 public:
  bool write_now(ctl_messagep& m, ctl_queuep& reply) override {
    if (refuse) return false;
    written.push_back(qtext(m->get_mid()));
    replies.push_back(reply);
    m.clear();
    reply.clear();
    return true;
  }
  bool refuse = false;
  std::vector<std::string> written;
  std::vector<ctl_queuep> replies;
};

TEST(ctl_queue, a_message_goes_to_the_writer_only_when_the_queue_is_empty_and_idle) {
  ctl_queuep q(new ctl_queue("send"));
  auto w = std::make_shared<recording_writer>();
  q->attach_writer(w);
  ctl_queuep reply(new ctl_queue("reply"));
  EXPECT_EQ(q->enqueue(message("1/1/1"), reply), ctl_queue::enqueued_ret);
  ASSERT_EQ(w->written, std::vector<std::string>{"1/1/1"});
  EXPECT_EQ(w->replies[0], reply);
  EXPECT_EQ(q->count(), 0);

  // Refused: queued. Behind a queued one: queued too, though the writer would take it.
  w->refuse = true;
  EXPECT_EQ(q->enqueue(message("1/1/2")), ctl_queue::enqueued_ret);
  w->refuse = false;
  EXPECT_EQ(q->enqueue(message("1/1/3")), ctl_queue::enqueued_ret);
  EXPECT_EQ(q->count(), 2);
  // The consumer holds the write lock from taking a message until it lets go: a message coming
  // meanwhile waits behind the one being written, though the queue is empty by then.
  ctl_messagep m;
  ctl_queuep r;
  {
    std::unique_lock<std::mutex> hold;
    ASSERT_EQ(q->dequeue_to_write(m, r, 1, hold), ctl_queue::dequeued_ret);
    EXPECT_TRUE(hold.owns_lock());
    EXPECT_EQ(qtext(m->get_mid()), "1/1/2");
    ASSERT_EQ(q->dequeue_to_write(m, r, 1, hold), ctl_queue::dequeued_ret);
    EXPECT_EQ(qtext(m->get_mid()), "1/1/3");
    EXPECT_EQ(q->enqueue(message("1/1/4")), ctl_queue::enqueued_ret);
    EXPECT_EQ(q->count(), 1);
  }
  ASSERT_EQ(q->dequeue(m, r, 1), ctl_queue::dequeued_ret);
  EXPECT_EQ(qtext(m->get_mid()), "1/1/4");
  // A wake-up (no message) is always queued.
  EXPECT_EQ(q->enqueue(ctl_messagep()), ctl_queue::enqueued_ret);
  EXPECT_EQ(q->count(), 1);
  ASSERT_EQ(q->dequeue(m, r, 1), ctl_queue::dequeued_ret);
  // A thread that must never write queues.
  std::thread([&] {
    ctl_queue::never_write_directly_on_this_thread();
    EXPECT_EQ(q->enqueue(message("1/1/5")), ctl_queue::enqueued_ret);
  }).join();
  EXPECT_EQ(q->count(), 1);
  ASSERT_EQ(q->dequeue(m, r, 1), ctl_queue::dequeued_ret);
  EXPECT_EQ(w->written.size(), 1u);
  // A message over the limit is refused, not written; once detached (by another writer's detach
  // too: nothing), and once terminated, nothing is written.
  q->set_max_size(2048);
  EXPECT_EQ(q->enqueue(message_of_size(1024)), ctl_queue::too_large_ret);
  q->detach_writer(nullptr);
  EXPECT_EQ(q->enqueue(message("1/1/6")), ctl_queue::enqueued_ret);
  EXPECT_EQ(w->written.size(), 2u);
  q->detach_writer(w.get());
  EXPECT_EQ(q->enqueue(message("1/1/7")), ctl_queue::enqueued_ret);
  EXPECT_EQ(q->count(), 1);
  ASSERT_EQ(q->dequeue(m, r, 1), ctl_queue::dequeued_ret);
  q->attach_writer(w);
  q->terminate(false);
  EXPECT_EQ(q->enqueue(message("1/1/8")), ctl_queue::terminated_ret);
  EXPECT_EQ(w->written, (std::vector<std::string>{"1/1/1", "1/1/6"}));
}

// Stands for a connection: read_for "receives" what the test scripted (each into the queue it is
// for), then waits for a wake-up, which it records; a wake-up is the only way out of that wait
// short of the guard, so a missing one shows as woken == 0.
class scripted_reader : public ctl_queue::reader {
 public:
  void read_for(ctl_queue& queue, std::chrono::steady_clock::time_point until) override {
    ++calls;
    for (auto& [target, mid] : script) target->enqueue(message(mid.c_str()));
    script.clear();
    std::unique_lock<std::mutex> hold(lock);
    const auto guard = std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    woken_cv.wait_until(hold, guard, [&] { return kicks > 0 || queue.ready(); });
    kicks = 0;
  }
  void wake() override {
    std::lock_guard<std::mutex> hold(lock);
    ++kicks;
    ++woken;
    woken_cv.notify_all();
  }
  bool reading() const override { return open; }

  std::vector<std::pair<ctl_queuep, std::string>> script;
  std::atomic<bool> open{true};
  std::atomic<int> calls{0}, woken{0};
  std::mutex lock;
  std::condition_variable woken_cv;
  int kicks = 0;
};

TEST(ctl_queue_threads, a_consumer_reads_for_itself_and_is_woken_by_what_others_enqueue) {
  ctl_queuep q(new ctl_queue("reply"));
  ctl_queuep other(new ctl_queue("default"));
  auto r = std::make_shared<scripted_reader>();
  q->attach_reader(r);
  ctl_messagep m;
  ctl_queuep reply;

  // What it reads for others goes there; its own message ends the read without a wake-up.
  r->script = {{other, "1/1/1"}, {q, "1/1/2"}, {other, "1/1/3"}};
  ASSERT_EQ(q->dequeue(m, reply, 5), ctl_queue::dequeued_ret);
  EXPECT_EQ(qtext(m->get_mid()), "1/1/2");
  EXPECT_EQ(r->calls.load(), 1);
  EXPECT_EQ(r->woken.load(), 0);
  ASSERT_EQ(other->dequeue(m, reply, 1), ctl_queue::dequeued_ret);
  EXPECT_EQ(qtext(m->get_mid()), "1/1/1");
  ASSERT_EQ(other->dequeue(m, reply, 1), ctl_queue::dequeued_ret);
  EXPECT_EQ(qtext(m->get_mid()), "1/1/3");

  // A message from another thread, and the end of the queue, wake a consumer that reads.
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q->enqueue(message("1/1/4"));
  });
  ASSERT_EQ(q->dequeue(m, reply, 0), ctl_queue::dequeued_ret);
  producer.join();
  EXPECT_EQ(qtext(m->get_mid()), "1/1/4");
  EXPECT_EQ(r->woken.load(), 1);
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q->terminate(false);
  });
  EXPECT_EQ(q->dequeue(m, reply, 0), ctl_queue::terminated_ret);
  ender.join();
  EXPECT_EQ(r->woken.load(), 2);
  EXPECT_EQ(r->calls.load(), 3);
}

TEST(ctl_queue_threads, who_reads_for_a_queue) {
  ctl_queuep q(new ctl_queue("reply"));
  auto first = std::make_shared<scripted_reader>();
  auto second = std::make_shared<scripted_reader>();
  q->attach_reader(first);
  ctl_messagep m;
  ctl_queuep reply;
  // A queue that holds a message is not read for.
  q->enqueue(message("1/1/1"));
  ASSERT_EQ(q->dequeue(m, reply, 1), ctl_queue::dequeued_ret);
  EXPECT_EQ(first->calls.load(), 0);
  // A reader that reads is kept; one that stopped is replaced, and is never asked again.
  q->attach_reader(second);
  EXPECT_EQ(q->dequeue(m, reply, 1), ctl_queue::timeout_ret);
  EXPECT_EQ(first->calls.load(), 1);
  first->open = false;
  EXPECT_EQ(q->dequeue(m, reply, 1), ctl_queue::timeout_ret);
  EXPECT_EQ(first->calls.load(), 1);
  q->attach_reader(second);
  EXPECT_EQ(q->dequeue(m, reply, 1), ctl_queue::timeout_ret);
  EXPECT_EQ(second->calls.load(), 1);
  // A receive thread never reads for a queue; a detached reader is gone.
  std::thread([&] {
    ctl_queue::never_write_directly_on_this_thread();
    ctl_messagep mm;
    ctl_queuep rr;
    EXPECT_EQ(q->dequeue(mm, rr, 1), ctl_queue::timeout_ret);
  }).join();
  q->detach_reader(second.get());
  EXPECT_EQ(q->dequeue(m, reply, 1), ctl_queue::timeout_ret);
  EXPECT_EQ(second->calls.load(), 1);
}

TEST(ctl_queue_threads, terminate_wakes_blocked_consumers) {
  ctl_queuep q(new ctl_queue("requests"));
  ctl_queuep r1(new ctl_queue("reply-1"));
  ctl_queuep r2(new ctl_queue("reply-2"));
  q->enqueue(message("1/1/32"), r1);
  q->enqueue(message("1/1/33"), r2);
  std::atomic<int> ended{0};
  std::vector<std::thread> waiters;
  for (const ctl_queuep& r : {r1, r2})
    waiters.emplace_back([r, &ended] {
      ctl_messagep m;
      ctl_queuep reply;
      if (r->dequeue(m, reply, 0) == ctl_queue::terminated_ret) ++ended;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  q->terminate(true);
  for (auto& w : waiters) w.join();
  EXPECT_EQ(ended.load(), 2);
}

TEST(ctl_queue_threads, a_drained_queue_still_ends_its_waiting_consumer) {
  ctl_queuep q(new ctl_queue("drained"));
  std::atomic<int> code{-1};
  std::thread consumer([&] {
    ctl_messagep m;
    ctl_queuep reply;
    code = q->dequeue(m, reply, 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  q->terminate(true);
  consumer.join();
  EXPECT_EQ(code.load(), ctl_queue::terminated_ret);
}

TEST(ctl_queue_threads, many_producers_one_consumer_in_order_per_producer) {
  ctl_queuep q(new ctl_queue("mpsc"));
  constexpr int kProducers = 8, kEach = 2000;
  std::vector<std::thread> producers = start_producers(q, kProducers, kEach);
  std::vector<int> last(kProducers, -1);
  int received = 0;
  while (received < kProducers * kEach) {
    ctl_messagep m;
    ctl_queuep reply;
    ASSERT_EQ(q->dequeue(m, reply, 10), ctl_queue::dequeued_ret);
    int p = m->get_int(ctl_message::attr::id);
    int i = m->get_int(ctl_message::attr::count);
    EXPECT_EQ(i, last[static_cast<size_t>(p)] + 1);
    last[static_cast<size_t>(p)] = i;
    ++received;
  }
  for (auto& t : producers) t.join();
  q->terminate(false);
  ctl_messagep m;
  ctl_queuep reply;
  EXPECT_EQ(q->dequeue(m, reply, 0), ctl_queue::terminated_ret);
}

// Producers whose messages are now written directly, now queued behind others and written by the
// consumer: each producer's messages reach the one log both write in its order.
TEST(ctl_queue_threads, direct_and_queued_writes_keep_each_producer_s_order) {
  ctl_queuep q(new ctl_queue("send"));
  constexpr int kProducers = 4, kEach = 3000;
  // Written only under the queue's write lock, by the writer and by the consumer.
  std::vector<std::pair<int, int>> log;
  class log_writer : public ctl_queue::writer {
   public:
    explicit log_writer(std::vector<std::pair<int, int>>& log) : log_(log) {}
    bool write_now(ctl_messagep& m, ctl_queuep&) override {
      const int i = m->get_int(ctl_message::attr::count);
      if (i % 3 == 0) return false;  // the consumer gets work, and the queue fills now and then
      log_.emplace_back(m->get_int(ctl_message::attr::id), i);
      m.clear();
      return true;
    }

   private:
    std::vector<std::pair<int, int>>& log_;
  };
  auto w = std::make_shared<log_writer>(log);
  q->attach_writer(w);
  std::thread consumer([&] {
    for (;;) {
      ctl_messagep m;
      ctl_queuep reply;
      std::unique_lock<std::mutex> hold;
      const ctl_queue::retcode ret = q->dequeue_to_write(m, reply, 10, hold);
      if (ret != ctl_queue::dequeued_ret) break;
      if (!m) break;
      log.emplace_back(m->get_int(ctl_message::attr::id), m->get_int(ctl_message::attr::count));
    }
  });
  std::vector<std::thread> producers = start_producers(q, kProducers, kEach);
  for (auto& t : producers) t.join();
  q->enqueue(ctl_messagep());
  consumer.join();
  q->detach_writer(w.get());
  ASSERT_EQ(log.size(), static_cast<size_t>(kProducers * kEach));
  std::vector<int> last(kProducers, -1);
  for (const auto& [p, i] : log) {
    EXPECT_EQ(i, last[static_cast<size_t>(p)] + 1) << "producer " << p;
    last[static_cast<size_t>(p)] = i;
  }
}

}  // namespace

}  // namespace ctl_queue_tests
