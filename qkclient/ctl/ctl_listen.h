// ctl_listen: the thread that accepts control connections from processes on this machine and
// hands each to a server-side ctl_connection. This is the part the control table relies on: the
// ready event and the port (get_listen_port), and terminate, which the table's destructor calls.
// The thread body is supplied by the listener proper.
//
// Thread safety: the port and the stop flag are atomics; the socket handle is set by the thread
// before the ready event and read by terminate after it.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/refcounter.h"
#include "net/sock.h"
#include "platform/mutex.h"
#include "platform/threadbase.h"

class ctl_table;

QK_HANDLE(ctl_listen);

class ctl_listen : public threadbase {
 public:
  QK_ALLOC_TAG("ctl_listen")

  explicit ctl_listen(ctl_table* table);
  ~ctl_listen() override;

  // Stops the thread and waits for it, unless it never became ready within a second.
  virtual void terminate();
  // True when the ready event is set within the time.
  bool wait_ready(uint32_t milliseconds) const;
  // The port once ready within the time, else -1.
  int32_t wait_port(uint32_t milliseconds) const;
  // The run stage is final or the stop flag is set.
  bool is_stopping() const;

 protected:
  ctl_table* const table_;
  std::atomic<int32_t> port_{0};
  tcpsockp sockp_;
  uevent ready_;
  std::atomic<bool> stop_{false};
};
