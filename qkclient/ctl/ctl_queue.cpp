#include "ctl/ctl_queue.h"

#include <chrono>
#include <new>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/xflag.h"

namespace {

// Queue trace lines: bit 0x2 of the control channel's trace word.
bool queue_trace() { return xflag_bit(14, 0x2); }

// Set on threads that must always queue (never_write_directly_on_this_thread), and on a consumer
// while it reads for its queue.
thread_local bool t_queue_only = false;
// The queue the calling thread reads for: its own deliveries there need no wake-up.
thread_local const ctl_queue* t_reading_for = nullptr;

using steady = std::chrono::steady_clock;

steady::time_point deadline(uint32_t seconds) {
  return seconds == 0 ? steady::time_point::max() : steady::now() + std::chrono::seconds(seconds);
}

}  // namespace

ctl_queue::ctl_queue(const ustring& name) : name_(name) {
  if (queue_trace()) debug::printf("ctl_queue(%s): new queue", name_.c_str());
}

ctl_queue::~ctl_queue() {
  if (queue_trace()) debug::printf("~ctl_queue(%s): done", name_.c_str());
}

const char* ctl_queue::retcode_image(int32_t code) {
  static constexpr const char* kImages[] = {
      "null_ret       ", "error_ret      ", "dequeued_ret   ", "enqueued_ret   ",
      "timeout_ret    ", "terminated_ret ", "too_large_ret ",  "end_of_enum_ret",
  };
  return code >= 0 && code <= end_of_enum_ret ? kImages[code] : "none";
}

ctl_queue::retcode ctl_queue::enqueue(ctl_messagep message) { return enqueue(std::move(message), ctl_queuep()); }

ctl_queue::retcode ctl_queue::enqueue(ctl_messagep message, ctl_queuep reply) {
  const bool trace = queue_trace();
  const int64_t size = message && message->xml ? message->text_size() : 0;
  const int32_t max = max_size();
  retcode ret;
  // No message (the wake-up of a terminating connection's send thread) always fits, however small
  // the limit a peer announced.
  if (message && size >= static_cast<int64_t>(max) - SIZE_MARGIN) {
    debug::printf("ctl_queue::enqueue(%s) message too large (cursize = %lld, maxsize = %d)", name_.c_str(),
                  static_cast<long long>(size), max);
    ret = too_large_ret;
  } else if (message && !t_queue_only && has_writer_.load(std::memory_order_acquire) &&
             try_write_now(message, reply, ret)) {
    if (trace) debug::printf("ctl_queue::enqueue(%s) written directly", name_.c_str());
  } else {
    bool wake = false;
    std::shared_ptr<reader> reading;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (terminated_) {
        ret = terminated_ret;
      } else {
        try {
          elements_.push_back(element{std::move(message), std::move(reply)});
          ret = enqueued_ret;
          wake = waiting_ > 0;
          if (reading_ && t_reading_for != this) reading = reader_;
        } catch (const std::bad_alloc&) {
          ret = null_ret;
        }
      }
    }
    if (wake) ready_.notify_one();
    if (reading) reading->wake();
    if (trace && ret == enqueued_ret)
      debug::printf("ctl_queue::enqueue(%s) e->con:%p  conn:%p  ret:%d", name_.c_str(), static_cast<void*>(this),
                    static_cast<void*>(this), ret);
  }
  if (trace) debug::printf("ctl_queue::enqueue(%s) ret:%s", name_.c_str(), retcode_image(ret));
  return ret;
}

bool ctl_queue::try_write_now(ctl_messagep& message, ctl_queuep& reply, retcode& ret) {
  // A busy send thread (or another direct writer) holds the write lock: the message queues.
  std::unique_lock<std::mutex> write_hold(write_lock_, std::try_to_lock);
  if (!write_hold.owns_lock()) return false;
  std::shared_ptr<writer> w;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (terminated_ || !elements_.empty()) return false;
    w = writer_;
  }
  if (!w || !w->write_now(message, reply)) return false;
  ret = enqueued_ret;
  return true;
}

void ctl_queue::wait_ready(std::unique_lock<std::mutex>& hold, steady::time_point until) {
  auto ready = [this] { return !elements_.empty() || terminated_; };
  if (ready()) return;
  ++waiting_;
  if (until == steady::time_point::max())
    ready_.wait(hold, ready);
  else
    ready_.wait_until(hold, until, ready);
  --waiting_;
}

void ctl_queue::read_while_empty(steady::time_point until) {
  std::shared_ptr<reader> r;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (terminated_ || !elements_.empty() || reading_ || !reader_ || !reader_->reading()) return;
    r = reader_;
    reading_ = true;
  }
  // Delivering for the connection, the consumer is a receive thread: it only queues.
  const bool queue_only = t_queue_only;
  t_queue_only = true;
  t_reading_for = this;
  r->read_for(*this, until);
  t_reading_for = nullptr;
  t_queue_only = queue_only;
  std::lock_guard<std::mutex> hold(lock_);
  reading_ = false;
}

bool ctl_queue::ready() const {
  std::lock_guard<std::mutex> hold(lock_);
  return !elements_.empty() || terminated_;
}

ctl_queue::retcode ctl_queue::take_first(std::unique_lock<std::mutex>& hold, ctl_messagep& message,
                                         ctl_queuep& reply) {
  retcode ret = timeout_ret;
  bool ended = false;
  if (!elements_.empty()) {
    element& e = elements_.front();
    message = std::move(e.message);
    reply = std::move(e.reply);
    elements_.pop_front();
    ret = dequeued_ret;
  } else if (terminated_) {
    ended = true;
  }
  hold.unlock();
  const bool trace = queue_trace();
  if (ended) {
    if (trace)
      debug::printf("ctl_queue::dequeue(%s) progress conn:%p terminated:%d ret:%d", name_.c_str(),
                    static_cast<void*>(this), 1, static_cast<int>(null_ret));
    latch_.store(1, std::memory_order_release);
    ret = terminated_ret;
  }
  if (trace)
    debug::printf("ctl_queue::dequeue(%s) DONE conn:%p terminated:%d ret:%d", name_.c_str(), static_cast<void*>(this),
                  ended ? 1 : 0, ret);
  return ret;
}

ctl_queue::retcode ctl_queue::dequeue(ctl_messagep& message, ctl_queuep& reply, uint32_t seconds) {
  if (latch_.load(std::memory_order_acquire)) return terminated_ret;
  const steady::time_point until = deadline(seconds);
  if (has_reader_.load(std::memory_order_acquire) && !t_queue_only) read_while_empty(until);
  std::unique_lock<std::mutex> hold(lock_);
  wait_ready(hold, until);
  return take_first(hold, message, reply);
}

ctl_queue::retcode ctl_queue::dequeue_to_write(ctl_messagep& message, ctl_queuep& reply, uint32_t seconds,
                                               std::unique_lock<std::mutex>& write_hold) {
  // The lock held for the last message written is let go first: waiting with it would hold up
  // every direct write, and taking it again would never return.
  if (write_hold.owns_lock()) write_hold.unlock();
  if (latch_.load(std::memory_order_acquire)) return terminated_ret;
  {
    std::unique_lock<std::mutex> hold(lock_);
    wait_ready(hold, deadline(seconds));
  }
  // The write lock before the queue's lock: a direct write under way ends first, and none starts
  // while the message taken here is written. The element seen above is still there (this is the
  // only consumer), or the queue ended meanwhile.
  write_hold = std::unique_lock<std::mutex>(write_lock_);
  std::unique_lock<std::mutex> hold(lock_);
  return take_first(hold, message, reply);
}

void ctl_queue::attach_writer(std::shared_ptr<writer> w) {
  std::lock_guard<std::mutex> write_hold(write_lock_);
  std::lock_guard<std::mutex> hold(lock_);
  writer_ = std::move(w);
  has_writer_.store(writer_ != nullptr, std::memory_order_release);
}

void ctl_queue::detach_writer(const writer* w) {
  std::shared_ptr<writer> gone;
  {
    std::lock_guard<std::mutex> write_hold(write_lock_);
    std::lock_guard<std::mutex> hold(lock_);
    if (writer_.get() != w) return;
    gone.swap(writer_);
    has_writer_.store(false, std::memory_order_release);
  }
}

void ctl_queue::attach_reader(std::shared_ptr<reader> r) {
  std::lock_guard<std::mutex> hold(lock_);
  if (reader_ == r || (reader_ && reader_->reading())) return;
  reader_ = std::move(r);
  has_reader_.store(reader_ != nullptr, std::memory_order_release);
}

void ctl_queue::detach_reader(const reader* r) {
  std::shared_ptr<reader> gone;
  std::lock_guard<std::mutex> hold(lock_);
  if (reader_.get() != r) return;
  gone.swap(reader_);
  has_reader_.store(false, std::memory_order_release);
}

void ctl_queue::never_write_directly_on_this_thread() { t_queue_only = true; }

int32_t ctl_queue::count() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int32_t>(elements_.size());
}

bool ctl_queue::is_terminated() const {
  std::lock_guard<std::mutex> hold(lock_);
  return terminated_;
}

std::deque<ctl_queue::element> ctl_queue::stop(bool drain) {
  std::deque<element> taken;
  std::shared_ptr<reader> reading;
  {
    std::lock_guard<std::mutex> hold(lock_);
    terminated_ = true;
    if (drain) taken.swap(elements_);
    if (reading_) reading = reader_;
  }
  // Every waiting consumer sees the end; later ones find it without waiting.
  ready_.notify_all();
  if (reading) reading->wake();
  return taken;
}

void ctl_queue::terminate(bool reply_queues) {
  // The cascade runs over a work list rather than by recursion, so a long chain of reply queues
  // cannot exhaust the stack, and a queue met twice is drained once.
  std::vector<ctl_queuep> pending{ctl_queuep(this)};
  bool first = true;
  while (!pending.empty()) {
    ctl_queuep q = std::move(pending.back());
    pending.pop_back();
    const bool trace = queue_trace();
    if (trace) debug::printf("ctl_queue::terminate(%s)", q->name_.c_str());
    const bool drain = first ? reply_queues : true;
    first = false;
    std::deque<element> taken = q->stop(drain);
    if (drain && trace)
      debug::printf("ctl_queue::terminate(%s) terminating reply queues (%d)", q->name_.c_str(),
                    static_cast<int>(taken.size()));
    for (element& e : taken) {
      e.message.clear();
      if (e.reply) {
        if (trace) debug::printf("ctl_queue::terminate() terminating reply queue %s", e.reply->name_.c_str());
        pending.push_back(std::move(e.reply));
      }
    }
    if (trace) debug::printf("ctl_queue::terminate(%s) done", q->name_.c_str());
  }
}
