// threadbase: the base of every thread class. A subclass supplies body(); start() creates the
// thread, names it, registers it with the diagnostics layer under "parent.name" with a small index
// (32..4095), and returns once the thread is about to run its body. The body runs under a catch of
// everything that may escape it, which is logged. join() waits for the end; detach() makes the
// object destroy itself when its body ends. A body may also let go of the last counted handle on
// its own object: the object goes at once, and the thread cleans up after itself when it leaves.
// The implementation record is held by the object, by the running thread and by the starter while
// it is in start(): whoever lets go of it last frees it, so it outlives every use.
//
// Thread safety: start, join and detach may be called from any thread (start once). The name is
// guarded by its own lock; the thread state by the implementation lock, never held while the body
// runs. A subclass whose body uses the subclass's own members must join in its own destructor: the
// base destructor joins only after those members are gone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/countptr.h"
#include "text/ustring.h"

class threadbase : public container {
 public:
  QK_ALLOC_TAG("threadbase")
  class threadimpl;

  threadbase();  // named "(none)"
  explicit threadbase(const ustring& name);
  ~threadbase() override;
  threadbase(const threadbase&) = delete;
  threadbase& operator=(const threadbase&) = delete;

  virtual ustring getname() const;
  virtual void start();
  // Waits for the thread's end unless it is detached or not running; a second join returns at once,
  // and so does a join on the thread itself.
  virtual void join();
  virtual void body() = 0;
  // Changes neither the system name nor the diagnostic name of a running thread.
  virtual void setname(const ustring& name);
  // The thread's scheduling priority below the process's; true when the system call succeeded.
  virtual bool lower_priority();
  // The thread's scheduling priority above the process's (needs the right to raise priorities);
  // true when the system call succeeded.
  virtual bool raise_priority();
  // The object destroys itself when its body ends (at once when the body has already ended). A
  // detached object must not be held by a counted handle nor destroyed by anyone else.
  virtual void detach();
  virtual void deleteself();
  // Operations that other platforms give a meaning; here they change nothing, and those with an
  // answer answer false.
  virtual void platform_noop(uint32_t value);
  virtual void platform_noop();
  virtual bool platform_request(void* first, void* second);
  virtual bool platform_request(uint32_t first, uint32_t second);
  virtual bool platform_request(uint32_t value);

  int32_t thread_index() const;  // -1 until the thread runs
  uint32_t running_id() const;   // the system thread id, 0 until the thread runs
  uint32_t created_id() const;
  // The next value of the object's counter (32 at first; it skips 0 to 31 when it wraps).
  uint32_t next_counter_value();

  // Sleeps the time in slices of one second, checking the run stage before each; false as soon as
  // the run has stopped running (without sleeping when it already had), true after the whole time.
  static bool threadsleep_with_cancel_check(uint32_t milliseconds);

 private:
  mutable std::mutex name_lock_;
  ustring name_;
  std::shared_ptr<threadimpl> impl_;
};

// The process-wide pool of thread indexes: the last returned index is handed out first.
int32_t thread_index_alloc();
void thread_index_free(int32_t index);

void thread_sleep(uint32_t milliseconds);
void thread_yield();
// Seconds since 1970 of now plus milliseconds / 1000, and (milliseconds mod 1000) in nanoseconds.
std::pair<int64_t, int32_t> deadline_after(uint32_t milliseconds);
// Seconds since 1970 and 0.
std::pair<int32_t, int32_t> now_seconds_pair();
