// threadvar: one pointer-sized value per thread over a thread-local storage key, and the two
// process-wide texts of the platform layer (a shared text and a pending debug text).
//
// Thread safety: each thread sees only its own value; the key is made by the constructor and freed
// once, by free_slot or the destructor, when no thread uses the variable any more.
#pragma once

#include "text/ustring.h"

class threadvar {
 public:
  threadvar();
  ~threadvar();
  threadvar(const threadvar&) = delete;
  threadvar& operator=(const threadvar&) = delete;

  // The calling thread's value, or fallback when this thread never set one (or set null).
  void* get(void* fallback = nullptr) const;
  void set(void* value);
  // Frees the key; later get calls answer their fallback and set calls do nothing.
  void free_slot();

 private:
  struct threadvarimpl;
  threadvarimpl* impl_;
};

// A copy of the process-wide shared text (empty: nothing in the program assigns it).
ustring shared_ustring_copy();
// Writes the pending debug text as one trace line when it is not empty, then empties it.
void flush_pending_debug_text();
