// threaddata: the per-thread diagnostics record of a registered thread (debug::register_thread),
// kept in thread-local storage. Only its own thread reads or changes it, so it has no lock.
#pragma once

#include <cstdint>

#include "base/memman.h"
#include "text/ustring.h"

class threadbase;

class threaddata {
 public:
  QK_ALLOC_TAG("threaddata")

  uint32_t system_id = 0;       // the kernel's id of the thread
  uint32_t thread_id = 0;       // the index given at registration
  threadbase* owner = nullptr;  // the thread object, none for the main thread
  ustring name;                 // the diagnostic name: parent and thread name joined with "."
  char own_activity = 0;
  char* activity = &own_activity;  // what the thread is doing (see activity_scope)
  const void* stack = nullptr;     // an address on the thread's stack, taken at registration
  const char* tag = nullptr;       // the allocation tag of untagged allocations
  int32_t error_depth = 0;         // the error emitter's recursion guard
};

// Marks what the calling thread is doing for the scope ("r" while a file is read, ...), and puts
// the previous mark back when the scope ends, also by an exception.
class activity_scope {
 public:
  explicit activity_scope(char what);
  ~activity_scope();
  activity_scope(const activity_scope&) = delete;
  activity_scope& operator=(const activity_scope&) = delete;

 private:
  char* mark_;
  char saved_;
};
