/*
 * Links elements into a list through their own pointers: forward leads towards the head, backward
 * towards the tail. Public calls take the lock, and insertions first check that the element is in
 * no queue; the link helpers then add the queue's reference, set queue_holder and raise the count.
 * Removals run unlink, then checkempty, then hand_out, which passes the reference on. The private
 * helpers expect the lock to be held already.
 */
#include "platform/queue.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "platform/mutex.h"

namespace pellox {

using scope = std::lock_guard<std::recursive_mutex>;

queue::queue() = default;

queue::~queue() {
  scope hold(lock_);
  component* e = head_;
  head_ = tail_ = nullptr;
  count_.store(0, std::memory_order_relaxed);
  while (e) {
    // The next pointer is read and the links cleared before delref, which may destroy the element.
    component* next = e->backward;
    e->forward = e->backward = nullptr;
    e->queue_holder = nullptr;
    e->delref();  // the queue's own reference; other holders keep the element alive
    e = next;
  }
  // A semaphore still registered has not been released yet, so whoever waits for the queue to
  // empty is woken here.
  if (emptysem_) emptysem_->release(1);
}

// A linked element would corrupt both queues: when the check returns (fatal errors switched
// off), the push is refused rather than carried on. The only element of a queue has no links, so
// the queue that holds an element is asked too.
void queue::check_unlinked(component* e) const {
  // A null element fails this test as well and is refused in the same way.
  if (e && e->backward == 0 && e->forward == 0 && e->queue_holder == nullptr) return;
  debug::assertfailed(false, "e->backward == 0 && e->forward == 0", "queue", __LINE__);
  throw server_exception(MSG_ERR_INVALID_PARAMETERS);
}

// Leaves e->backward alone: check_unlinked has found it null, which is what the new tail needs.
void queue::link_tail(component* e) {
  e->addref();
  e->queue_holder = this;
  e->forward = tail_;
  if (tail_)
    tail_->backward = e;
  else
    head_ = e;
  tail_ = e;
  count_.fetch_add(1, std::memory_order_relaxed);
}

void queue::link_head(component* e) {
  e->addref();
  e->queue_holder = this;
  e->backward = head_;
  if (head_)
    head_->forward = e;
  else
    tail_ = e;
  head_ = e;
  count_.fetch_add(1, std::memory_order_relaxed);
}

void queue::link_in_front_of(component* e, component* at) {
  e->addref();
  e->queue_holder = this;
  e->backward = at;
  // The old neighbour must be read before at->forward is overwritten. Putting B in front of C in
  // A, C sets B.forward to A, A.backward to B and C.forward to B.
  e->forward = at->forward;
  if (at->forward)
    at->forward->backward = e;
  else
    head_ = e;
  at->forward = e;
  count_.fetch_add(1, std::memory_order_relaxed);
}

void queue::link_behind(component* e, component* at) {
  e->addref();
  e->queue_holder = this;
  e->forward = at;
  // Mirror of link_in_front_of: at->backward is read here before it is replaced below.
  e->backward = at->backward;
  if (at->backward)
    at->backward->forward = e;
  else
    tail_ = e;
  at->backward = e;
  count_.fetch_add(1, std::memory_order_relaxed);
}

// Keeps the queue's reference, so the element stays alive until hand_out passes it on; a caller
// that skips hand_out leaks it.
void queue::unlink(component* e) {
  if (e->forward)
    e->forward->backward = e->backward;
  else
    head_ = e->backward;
  if (e->backward)
    e->backward->forward = e->forward;
  else
    tail_ = e->forward;
  e->forward = e->backward = nullptr;
  e->queue_holder = nullptr;
  count_.fetch_sub(1, std::memory_order_relaxed);
}

// The queue's reference passes to the handle.
componentp queue::hand_out(component* e) {
  // The handle must take its own reference before the queue's is dropped, or an element nobody
  // else holds would be destroyed in between.
  componentp out(e);
  e->delref();
  return out;
}

void queue::checkempty() {
  if (!emptysem_) return;
  debug::printf("queue::checkempty, emptysem not null");
  const int32_t n = count_.load(std::memory_order_relaxed);
  if (n == 0 || (n == 1 && head_ == exceptfor_)) {
    debug::printf("queue::checkempty, we are empty, signalling");
    emptysem_->release(1);
    // Forgetting the semaphore makes each registration good for one release, however often the
    // queue empties later.
    emptysem_ = nullptr;
  } else if (n == 1) {
    debug::printf("queue::checkempty, single element (%p) != exeptfor (%p)", static_cast<void*>(head_),
                  static_cast<const void*>(exceptfor_));
  } else {
    debug::printf("queue::checkempty, len = %d", n);
  }
}

uint32_t queue::push(component* e) {
  scope hold(lock_);
  check_unlinked(e);
  link_tail(e);
  return static_cast<uint32_t>(count_.load(std::memory_order_relaxed));
}

componentp queue::peek() {
  scope hold(lock_);
  // The handle adds a reference under the lock, so the element outlives a pop by another thread.
  return componentp(head_);
}

componentp queue::pop() {
  scope hold(lock_);
  component* e = head_;
  if (e) unlink(e);
  // Runs after unlink so that it sees the reduced count, and also when nothing was taken.
  checkempty();
  return e ? hand_out(e) : componentp();
}

componentp queue::remove_first(queue_query& predicate) {
  scope hold(lock_);
  component* e = head_;
  while (e && !predicate.query_one(e)) e = e->backward;
  if (e) unlink(e);
  checkempty();
  return e ? hand_out(e) : componentp();
}

uint32_t queue::for_each(queue_query& visitor) {
  scope hold(lock_);
  uint32_t visited = 0;
  // The step to e->backward comes after the visitor returns, so a visitor must not take its own
  // element out: the cleared link would end the walk, or the element might be gone.
  for (component* e = head_; e; e = e->backward) {
    ++visited;
    if (!visitor.query_one(e)) break;
  }
  return visited;
}

int32_t queue::size() const { return count_.load(std::memory_order_relaxed); }

void queue::dump() {
  scope hold(lock_);
  std::string from_head, from_tail;
  // The longest 64-bit number has 20 characters; with the arrow and the terminator that makes 25,
  // so nothing is cut.
  char item[40];
  for (component* e = head_; e; e = e->backward) {
    snprintf(item, sizeof item, "%" PRId64 " => ", e->sortkey());
    from_head += item;
  }
  for (component* e = tail_; e; e = e->forward) {
    snprintf(item, sizeof item, "%" PRId64 " => ", e->sortkey());
    from_tail += item;
  }
  debug::printf("%s", from_head.c_str());
  debug::printf("%s", from_tail.c_str());
}

// Replaces an earlier semaphore without releasing it. The pointer is not owned: the semaphore must
// live until it is released, replaced or the queue is destroyed.
void queue::set_emptysem(semaphore* s, component* exceptfor) {
  scope hold(lock_);
  emptysem_ = s;
  exceptfor_ = exceptfor;
  checkempty();
}

// Skips lower keys and stops at the first that is equal or higher: a new 5 in 1, 5 lands between
// them. This relies on the list already being in key order, which push does not keep.
uint32_t queue::insert_by_priority_from_front(component* e) {
  scope hold(lock_);
  check_unlinked(e);
  const int64_t key = e->sortkey();
  component* at = head_;
  while (at && at->sortkey() < key) at = at->backward;
  if (at)
    link_in_front_of(e, at);
  else
    link_tail(e);
  return static_cast<uint32_t>(count_.load(std::memory_order_relaxed));
}

// Walks from the tail past higher keys only, so a new 5 in 1, 5 goes last, while a 0 passes both
// and becomes the head.
uint32_t queue::insert_by_priority_from_back(component* e) {
  scope hold(lock_);
  check_unlinked(e);
  const int64_t key = e->sortkey();
  component* at = tail_;
  while (at && at->sortkey() > key) at = at->forward;
  if (at)
    link_behind(e, at);
  else
    link_head(e);
  return static_cast<uint32_t>(count_.load(std::memory_order_relaxed));
}

}  // namespace pellox
