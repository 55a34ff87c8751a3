// The run stage: is the run still going (running, winding up, final), and with which run status
// will it end. One per process; any thread records an ending condition with set_exit, and waits
// and loops everywhere poll stage() and stop once it has left RSTAGE_RUNNING.
//
// The stage and the exit code are atomics read without a lock.
#pragma once

#include <cstdint>

enum : int32_t { RSTAGE_RUNNING = 0, RSTAGE_WRAPUP = 1, RSTAGE_FINAL = 2 };

class RunStage {
 public:
  virtual ~RunStage() = default;
  virtual void set_cancel_is_failure(bool on);
  virtual void notify() {}
  // Records the run status: a cancel status winds the run up, any other makes it final.
  virtual bool set_exit(int32_t code, const char* reason, bool fatal);
  virtual bool finish(int32_t value, const char* reason);
  virtual bool finish(const char* reason);

  // The process-wide instance (the current application's, or the default one).
  static RunStage& current();
};

namespace runstage {
void reset();
int32_t exit_code();
int32_t stage();
bool stage_at_most(int32_t s);
bool is_cancel_code(int32_t code);
}  // namespace runstage
