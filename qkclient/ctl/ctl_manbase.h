// ctl_manbase: the base of every control-channel manager, a thread that owns one ctl_state (the
// pair of queues standing for one peer or one managed child) and belongs to one ctl_table. This
// is the part the control table and the connections rely on: the owning table, the state and the
// dequeue time-out; the subclass supplies the thread body.
//
// Thread safety: the table and the state are fixed at construction; the dequeue time-out is an
// atomic, read afresh before every dequeue.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/refcounter.h"
#include "ctl/ctl_state.h"
#include "platform/threadbase.h"

class ctl_table;
class ctl_manbase;

// The handle every holder of a manager uses (the control table keys them by manager key).
class ctl_manp : public refcounter<ctl_manbase> {
 public:
  using refcounter<ctl_manbase>::refcounter;
  using refcounter<ctl_manbase>::operator=;
  ctl_manp() noexcept = default;
  ctl_manp(const ctl_manp&) noexcept = default;
  ctl_manp& operator=(const ctl_manp&) noexcept = default;
  ~ctl_manp() override = default;
};

class ctl_manbase : public threadbase {
 public:
  QK_ALLOC_TAG("ctl_manbase")
  static constexpr int32_t DEFAULT_DEQUEUE_TIMEOUT_S = 60;

  // Named "ctl_manbase-<wid>" ("ctl_manbase" without a state); the thread is not started.
  ctl_manbase(ctl_table* table, ctl_statep state);
  ~ctl_manbase() override;

  ctl_statep get_state() const { return statep_; }
  ctl_table* get_table() const { return table_; }
  int32_t dequeue_timeout() const { return timeout_s_.load(std::memory_order_relaxed); }
  void set_dequeue_timeout(int32_t seconds) { timeout_s_.store(seconds, std::memory_order_relaxed); }

 protected:
  ctl_table* const table_;
  ctl_statep statep_;
  std::atomic<int32_t> timeout_s_{DEFAULT_DEQUEUE_TIMEOUT_S};
};
