// The roots of the class tree: graphable (an object that can describe itself as a graph node),
// countptr (an object that counts the references its handles hold and destroys itself when the
// last one goes), component (a countptr that can be linked into a queue) and container (the base of
// every thread class). Also lockedint, a 32-bit integer whose changes are atomic.
//
// Thread safety: addref and delref may run on any thread that already holds a reference; the
// count is the only state they touch. Everything else of an object is guarded by its owner's locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "base/memman.h"

class ustring;
struct graphcontext;

// Every object can write the graph of the objects it reaches in the DOT language (base/graphdump.h):
// a class shows itself by overriding graphlabel, graphcolor and graphchildren; the traversal is
// common to all classes.
class graphable {
 public:
  virtual ~graphable() = default;
  // The node identifier: "G" and the object's address.
  virtual void graphid(ustring& out) const;
  virtual void graphlabel(ustring& out) const;  // "???" unless a class shows its content
  virtual void graphcolor(ustring& out) const;  // "white"
  // Writes this node once, after everything below it.
  virtual void graphnode(graphcontext& context) const;
  // Writes the whole graph from this object, with an edge from the node named root to it.
  virtual void graphdump(FILE* stream, const ustring& root) const;
  // Calls graphedge once for each child; nothing by default.
  virtual void graphchildren(graphcontext& context) const;
  // Writes the child's node (on its first visit) and then the edge to it.
  virtual void graphedge(graphcontext& context, const graphable* child, const ustring& color,
                         const ustring& label) const;
};

class countptr : public graphable {
 public:
  QK_ALLOC_TAG("countptr")

  countptr() = default;
  countptr(const countptr&) : graphable() {}  // a copy is a new object: its count starts at 0
  countptr& operator=(const countptr&) { return *this; }
  ~countptr() override = default;

  // Adds one reference; returns the new count.
  int32_t addref() noexcept { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The first reference of an object that no handle holds yet (count 0), which no other thread can
  // reach, taken without an atomic read-modify-write; an object held already gets an ordinary one.
  int32_t addfirstref() noexcept {
    if (count_.load(std::memory_order_relaxed) != 0) return addref();
    count_.store(1, std::memory_order_relaxed);
    return 1;
  }
  // Adds n references at once (n may be negative while the caller holds enough of them, which it
  // then no longer holds): for a holder that hands out handles counted beforehand (refcounter::
  // counted) and settles the count once.
  int32_t addrefs(int32_t n) noexcept { return count_.fetch_add(n, std::memory_order_acq_rel) + n; }
  // Drops one reference; the call that takes the count from 1 to 0 destroys the object. A count
  // below 0 is reported and the object left alone, so an excess release leaks rather than frees twice.
  int32_t delref() noexcept;
  int32_t refcount() const noexcept { return count_.load(std::memory_order_relaxed); }

  // Delays, on this thread while it is held, the releases of objects held elsewhere too (a count
  // above 1): each of a few such objects gathers its releases and gives them back in one step when
  // the batch ends, so a teardown that lets one shared object go many times (a parsed tree's
  // names) takes one atomic step for it. A last reference still destroys its object at once, and
  // an object never goes early. Batches do not nest: one made while another is held does nothing.
  class release_batch {
   public:
    release_batch() noexcept;
    ~release_batch();
    release_batch(const release_batch&) = delete;
    release_batch& operator=(const release_batch&) = delete;

   private:
    bool opened_;
  };

  // Kept for derived constructors that fail after the counted part was made; the count needs no
  // teardown here.
  void delete_lock() noexcept {}

 private:
  std::atomic<int32_t> count_{0};
};

class component : public countptr {
 public:
  QK_ALLOC_TAG("component")

  component() = default;
  component(const component&) : countptr() {}
  component& operator=(const component&) { return *this; }

  // The ordering key of a queue element. No class overrides it: calling it is an assertion failure.
  virtual int64_t sortkey() const;

  // Queue links: set and cleared only by the queues that hold the element.
  component* forward = nullptr;
  component* backward = nullptr;
  // The queue that holds the element, null while it is in none: the only element of a queue has
  // no neighbours, so its links alone cannot tell that it is queued.
  const void* queue_holder = nullptr;
};

class container : public component {
 public:
  QK_ALLOC_TAG("container")

  // Predicates of the queue visitors; no class overrides them.
  virtual bool query_one() const { return false; }
  virtual bool query_two() const { return false; }
};

class lockedint {
 public:
  explicit lockedint(int32_t initial = 0) : value_(initial) {}
  lockedint(const lockedint&) = delete;
  lockedint& operator=(const lockedint&) = delete;

  int32_t get() const noexcept { return value_.load(std::memory_order_relaxed); }
  int32_t set(int32_t v) noexcept {
    value_.store(v, std::memory_order_relaxed);
    return v;
  }
  int32_t increment() noexcept { return value_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t postincrement() noexcept { return value_.fetch_add(1, std::memory_order_relaxed); }
  int32_t decrement() noexcept { return value_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  int32_t testandset() noexcept { return value_.exchange(1, std::memory_order_acq_rel); }

 private:
  std::atomic<int32_t> value_;
};
