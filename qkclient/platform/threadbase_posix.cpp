// Threads on pthreads. Hardware faults inside a body are not C++ exceptions here: the process-wide
// crash handler reports them and ends the process.
#include "platform/threadbase.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <thread>
#include <vector>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/runstage.h"
#include "base/threaddata.h"
#include "base/xflag.h"
#include "platform/mutex.h"
#include "text/utfhelp.h"

class threadbase::threadimpl {
 public:
  QK_ALLOC_TAG("threadimpl")

  explicit threadimpl(threadbase* o) : owner(o) {}
  ~threadimpl() {
    // A thread neither joined nor detached still holds its system resources.
    if (has_handle && !reaped) pthread_detach(handle);
  }

  // self is this record: the new thread holds it until it leaves.
  void start(const std::shared_ptr<threadimpl>& self);
  void join();
  void detach();
  // On the thread itself while its body still runs: the object lets go of the implementation,
  // which the thread frees when it leaves. False on any other thread.
  bool orphan_on_own_thread();
  // Its argument: a new std::shared_ptr<threadimpl>, the thread's hold on its record.
  static void* runthread(void* arg);

  // The lock is held. True on the thread of this implementation.
  bool own_thread() const { return has_handle && pthread_equal(handle, pthread_self()); }

  std::mutex lock;       // the implementation lock
  std::mutex join_lock;  // a second joiner waits for the first
  threadbase* owner;
  uint32_t counter = 32;
  semaphore start_sem{0};
  pthread_t handle{};
  bool has_handle = false;
  bool reaped = false;   // joined or detached at the system level
  bool running = false;  // set by the thread before it releases its starter, cleared by join
  bool detached = false;
  bool finished = false;  // the body has ended and the thread is leaving
  std::atomic<uint32_t> created_id{0};
  std::atomic<uint32_t> running_id{0};
  std::atomic<int32_t> index{-1};
  ustring parent_name;
};

namespace {

constexpr int32_t kFirstIndex = 32;

struct index_pool {
  std::mutex free_lock;
  std::vector<int32_t> free_list;
  std::mutex counter_lock;
  int32_t next = kFirstIndex;
  index_pool() { free_list.reserve(1024); }
};

index_pool& pool() {
  static index_pool* p = new index_pool;  // lives to the end of the process: late threads use it
  return *p;
}

void check_impl(const void* impl) { QK_ASSERT(impl != 0, "threadbase"); }

void log_escaped(const char* what) { debug::error("threadimpl::runthread Exception %s", what); }

// The name a debugger shows: the first 8 characters of the thread's name, as many whole
// characters of them as the 15 bytes the system keeps can hold.
void system_thread_name(const char* name, char (&out)[16]) {
  size_t used = 0;
  const char* p = name;
  for (int chars = 0; chars < 8 && *p; ++chars) {
    const char* next = utfhelp::next_char(p);
    size_t n = static_cast<size_t>(next - p);
    if (used + n > sizeof out - 1) break;
    memcpy(out + used, p, n);
    used += n;
    p = next;
  }
  out[used] = 0;
}

bool set_thread_nice(uint32_t tid, int nice_value) {
  if (tid == 0) return false;
  if (nice_value > 19) nice_value = 19;
  if (nice_value < -20) nice_value = -20;
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_value) == 0;
}

int process_nice() {
  errno = 0;
  int n = getpriority(PRIO_PROCESS, 0);
  return errno ? 0 : n;
}

}  // namespace

int32_t thread_index_alloc() {
  index_pool& p = pool();
  int32_t index;
  {
    std::unique_lock<std::mutex> hold(p.free_lock);
    if (!p.free_list.empty()) {
      index = p.free_list.back();
      p.free_list.pop_back();
      return index;
    }
  }
  {
    std::lock_guard<std::mutex> hold(p.counter_lock);
    index = p.next++;
  }
  int32_t threadid = index;
  QK_ASSERT(threadid <= ((1 << (12)) - 1), "threadbase");
  return index;
}

void thread_index_free(int32_t index) {
  index_pool& p = pool();
  std::lock_guard<std::mutex> hold(p.free_lock);
  p.free_list.push_back(index);
}

void thread_sleep(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void thread_yield() { sched_yield(); }

std::pair<int64_t, int32_t> deadline_after(uint32_t milliseconds) {
  return {static_cast<int64_t>(time(nullptr)) + milliseconds / 1000,
          static_cast<int32_t>((milliseconds % 1000) * 1000000)};
}

std::pair<int32_t, int32_t> now_seconds_pair() { return {static_cast<int32_t>(time(nullptr)), 0}; }

void threadbase::threadimpl::start(const std::shared_ptr<threadimpl>& self) {
  std::unique_lock<std::mutex> hold(lock);
  parent_name = debug::thread_name();
  auto* thread_hold = new std::shared_ptr<threadimpl>(self);
  int rc = pthread_create(&handle, nullptr, &threadimpl::runthread, thread_hold);
  if (rc != 0) {
    debug::error("Error (%d) creating thread.", rc);
    fflush(nullptr);
    _exit(1);
  }
  has_handle = true;
  hold.unlock();
  start_sem.wait(0);
}

void* threadbase::threadimpl::runthread(void* arg) {
  QK_ASSERT(arg != 0, "threadbase");
  std::shared_ptr<threadimpl> self;
  {
    auto* thread_hold = static_cast<std::shared_ptr<threadimpl>*>(arg);
    self = std::move(*thread_hold);
    delete thread_hold;
  }
  const int32_t index = thread_index_alloc();
  threadbase* owner;
  {
    // The starter holds the lock until it has stored the handle.
    std::lock_guard<std::mutex> hold(self->lock);
    const uint32_t tid = static_cast<uint32_t>(gettid());
    self->running_id = tid;
    self->created_id = tid;
    self->index = index;
    owner = self->owner;
    ustring name = owner->getname();
    char system_name[16];
    system_thread_name(name.c_str(), system_name);
    pthread_setname_np(pthread_self(), system_name);
    debug::register_thread(owner, static_cast<uint32_t>(index), self->parent_name.c_str(), name.c_str(), false);
    self->running = true;
  }
  self->start_sem.release(1);

  try {
    owner->body();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind through
  } catch (const uexception& e) {
    log_escaped(e.describe().c_str());
  } catch (const std::exception& e) {
    log_escaped(e.what());
  } catch (...) {
    // A structured exception is the diagnostics layer's to report.
    if (!debug::report_caught("threadimpl::runthread()")) debug::error("threadimpl::runthread Unknown exception");
  }

  debug::thread_finished(false);
  thread_index_free(index);
  bool destroy;
  {
    std::lock_guard<std::mutex> hold(self->lock);
    self->finished = true;
    // The body let go of the last handle on its own object: the object is gone, and nobody joins.
    if (self->owner == nullptr && !self->reaped) {
      pthread_detach(self->handle);
      self->reaped = true;
    }
    destroy = self->detached && self->owner != nullptr;
  }
  // The object may be gone after this; the implementation goes with the last hold on it.
  if (destroy) owner->deleteself();
  return nullptr;
}

bool threadbase::threadimpl::orphan_on_own_thread() {
  std::lock_guard<std::mutex> hold(lock);
  if (!own_thread() || finished) return false;
  owner = nullptr;
  if (threaddata* td = debug::current_thread()) td->owner = nullptr;
  return true;
}

void threadbase::threadimpl::join() {
  {
    // A thread cannot wait for its own end.
    std::lock_guard<std::mutex> hold(lock);
    if (own_thread()) return;
  }
  std::lock_guard<std::mutex> one_joiner(join_lock);
  bool wait;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!running) return;
    running = false;
    wait = !detached && has_handle && !reaped;
    if (wait) reaped = true;
  }
  if (wait) pthread_join(handle, nullptr);
}

void threadbase::threadimpl::detach() {
  bool destroy_now = false;
  {
    std::lock_guard<std::mutex> hold(lock);
    detached = true;
    if (!has_handle) return;
    if (finished) {
      // The body ended before the detach: the thread will not destroy the object, so this does.
      if (!reaped) pthread_join(handle, nullptr);  // the thread is past its last use of the lock
      destroy_now = true;
    } else if (!reaped) {
      pthread_detach(handle);
    }
    reaped = true;
  }
  if (destroy_now) owner->deleteself();
}

threadbase::threadbase() : threadbase(ustring("(none)")) {}

threadbase::threadbase(const ustring& name) : name_(name), impl_(new threadimpl(this)) {}

threadbase::~threadbase() {
  check_impl(impl_.get());
  if (!impl_) return;
  if (impl_->orphan_on_own_thread()) {
    impl_.reset();  // the thread's hold keeps the implementation until it leaves
    return;
  }
  impl_->join();
  {
    std::lock_guard<std::mutex> hold(impl_->lock);
    QK_ASSERT(impl_->owner == this, "threadbase");
    impl_->owner = nullptr;
  }
  impl_.reset();
}

ustring threadbase::getname() const {
  std::lock_guard<std::mutex> hold(name_lock_);
  return name_;
}

void threadbase::setname(const ustring& name) {
  std::lock_guard<std::mutex> hold(name_lock_);
  name_ = name;
}

void threadbase::start() {
  check_impl(impl_.get());
  // The starter's own hold: the body may let go of the object before start() has returned.
  std::shared_ptr<threadimpl> impl = impl_;
  impl->start(impl);
}

void threadbase::join() {
  check_impl(impl_.get());
  impl_->join();
}

void threadbase::detach() {
  check_impl(impl_.get());
  impl_->detach();
}

void threadbase::deleteself() { delete this; }

bool threadbase::lower_priority() {
  check_impl(impl_.get());
  return set_thread_nice(impl_->running_id, process_nice() + 1);
}

bool threadbase::raise_priority() {
  check_impl(impl_.get());
  return set_thread_nice(impl_->running_id, process_nice() - 1);
}

int32_t threadbase::thread_index() const {
  check_impl(impl_.get());
  return impl_->index;
}

uint32_t threadbase::running_id() const {
  check_impl(impl_.get());
  return impl_->running_id;
}

uint32_t threadbase::created_id() const {
  check_impl(impl_.get());
  return impl_->created_id;
}

uint32_t threadbase::next_counter_value() {
  if (!impl_) return 0;
  std::lock_guard<std::mutex> hold(impl_->lock);
  uint32_t value = impl_->counter++;
  if (impl_->counter == 0) impl_->counter = kFirstIndex;
  return value;
}

bool threadbase::threadsleep_with_cancel_check(uint32_t milliseconds) {
  const bool trace = xflag_bit(19, 0x80);
  if (trace) debug::printf("threadbase::threadsleep_with_cancel_check - Request to sleep %d msec.", milliseconds);
  if (runstage::stage() >= RSTAGE_WRAPUP) return false;
  uint32_t slept = milliseconds % 1000;
  thread_sleep(slept);
  while (slept < milliseconds) {
    if (runstage::stage() >= RSTAGE_WRAPUP) {
      if (trace)
        debug::printf("threadbase::threadsleep_with_cancel_check - Slept %d msec., then %s", slept,
                      RunStage::current().image().c_str());
      return false;
    }
    thread_sleep(1000);
    slept += 1000;
  }
  if (trace) debug::printf("threadbase::threadsleep_with_cancel_check - Total slept %d msec", slept);
  return true;
}

// The operations of other platforms: nothing to do here.
void threadbase::platform_noop(uint32_t) { check_impl(impl_.get()); }

void threadbase::platform_noop() { check_impl(impl_.get()); }

bool threadbase::platform_request(void*, void*) {
  check_impl(impl_.get());
  return false;
}

bool threadbase::platform_request(uint32_t, uint32_t) {
  check_impl(impl_.get());
  return false;
}

bool threadbase::platform_request(uint32_t) {
  check_impl(impl_.get());
  return false;
}
