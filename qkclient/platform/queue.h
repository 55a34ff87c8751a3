// pellox::queue: the locked, intrusive, doubly linked queue of component elements (the links live
// in the element, so queuing allocates nothing), with priority insertion by the element's sortkey
// and an optional semaphore released once when the queue becomes empty.
//
// Thread safety: every operation but size() runs under the queue's re-entrant lock, predicates and
// visitors included. The queue holds one counted reference on each element it holds: taking an
// element out hands that reference to the caller's handle, and destroying the queue drops the
// references, so an element someone else still holds is never freed by the queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/countptr.h"
#include "base/refcounter.h"

QK_HANDLE(component);
class semaphore;

namespace pellox {

// A predicate or visitor of a queue: a container asked about each element in turn.
class queue_query : public container {
 public:
  using container::query_one;
  virtual bool query_one(component* element) = 0;
};

class queue {
 public:
  QK_ALLOC_TAG("queue")

  queue();
  virtual ~queue();
  queue(const queue&) = delete;
  queue& operator=(const queue&) = delete;

  // Appends at the tail; returns the new count. The element must be in no queue.
  virtual uint32_t push(component* e);
  // The head element (still queued), or empty.
  virtual componentp peek();
  // Takes the head element out, or empty when the queue is empty; then the empty check.
  virtual componentp pop();
  // Takes out the first element from the head that the predicate accepts; then the empty check.
  virtual componentp remove_first(queue_query& predicate);
  // Visits from the head until the visitor answers false; the number visited, the refusing one
  // included.
  virtual uint32_t for_each(queue_query& visitor);
  // A momentary value, read without the lock.
  virtual int32_t size() const;
  // Two trace lines of the elements' sortkeys, from the head and from the tail.
  virtual void dump();
  // The semaphore is released once (and forgotten) as soon as the queue is empty, or holds only
  // the except-for element; checked at once and after every removal.
  virtual void set_emptysem(semaphore* s, component* exceptfor);

  // Insert by the elements' sortkey, lower values nearer the head: from the front an element goes
  // before its equals, from the back behind them.
  uint32_t insert_by_priority_from_front(component* e);
  uint32_t insert_by_priority_from_back(component* e);

 protected:
  mutable std::recursive_mutex lock_;

 private:
  void check_unlinked(component* e) const;
  void link_tail(component* e);
  void link_head(component* e);
  void link_in_front_of(component* e, component* at);  // nearer the head than at
  void link_behind(component* e, component* at);       // nearer the tail than at
  void unlink(component* e);
  componentp hand_out(component* e);
  void checkempty();

  std::atomic<int32_t> count_{0};
  component* head_ = nullptr;
  component* tail_ = nullptr;
  semaphore* emptysem_ = nullptr;
  const component* exceptfor_ = nullptr;
};

}  // namespace pellox
