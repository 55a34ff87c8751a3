// proccntl: the running processes of the machine, read from /proc and handed one by one to a
// visitor; on that, find_proc finds a process of a given account. Processes are opened for reading
// only: nothing here can act on another process or take over its identity.
//
// Thread safety: every call may run on any thread; the state of an enumeration lives in its visitor.
#pragma once

#include <cstdint>

#include "text/ustring.h"

class proccntl {
 public:
  // Process creation times are 100-nanosecond ticks since 1601-01-01 (the date-time type's
  // representation); INVALID_TIME when the time cannot be read.
  static constexpr uint64_t INVALID_TIME = ~uint64_t(0);
  // At most this many processes are visited, in the order of their ids.
  static constexpr int MAX_PROCESSES = 8192;

  class iterator {
   public:
    virtual ~iterator() = default;
    // handle is a read-only descriptor of the process's /proc folder. Returning true keeps it: the
    // visitor closes it later itself; false lets the enumeration close it.
    virtual bool visit(uint32_t pid, int handle, const ustring& name, uint64_t created) = 0;
  };

  // The first process (in id order) whose effective account is the named one, or -1.
  static int find_proc(const ustring& user);
  // The number of processes whose handle the visitor kept; 0 when the list cannot be read.
  static int enumerate(iterator& visitor);
  // The number of open descriptors of this process, 0 when they cannot be counted.
  static int handle_count();
  // The creation time of a process that is running (not ended, not a zombie), or INVALID_TIME.
  // With the id it names one process for good: an id used again comes with another time.
  static uint64_t running_since(uint32_t pid);
  static uint32_t current_process_id();
  static uint32_t current_thread_id();

  // Where the process list is read; tests point it at a folder of their own while no other
  // enumeration runs.
  static void set_proc_root(const char* root);
};
