// The run stage: is the run still going (running, winding up, final), and with which run status
// will it end. One per process; any thread records an ending condition with set_exit, and waits
// and loops everywhere poll stage() and stop once it has left RSTAGE_RUNNING.
//
// The stage and the exit code are atomics read without a lock. The stage only moves forward, and
// once a failure is recorded a later success or cancel does not hide it, nor does a later success
// hide a cancel. The application object
// registers itself as the provider of the current RunStage, so the layers below it reach its run
// stage without knowing it; the provider is set at start-up, before other threads exist.
#pragma once

#include <cstdint>

#include "text/ustring.h"

enum : int32_t { RSTAGE_RUNNING = 0, RSTAGE_WRAPUP = 1, RSTAGE_FINAL = 2 };

class RunStage {
 public:
  virtual ~RunStage() = default;
  // Whether a cancelled run counts as failed (is_failed).
  virtual void set_cancel_is_failure(bool on);
  virtual void notify() {}
  // Records the run status: a cancel status winds the run up, any other makes it final. The
  // reason and the fatal mark are accepted and not kept.
  virtual bool set_exit(int32_t code, const char* reason, bool fatal);
  virtual bool finish(int32_t value, const char* reason);
  virtual bool finish(const char* reason);
  // "running", "wrap-up", "final", else "other stage (%u)".
  virtual ustring stage_text(int32_t stage) const;
  // "[excode:%s]" with the name and number of the current exit code.
  virtual ustring image() const;

  // The run stage of the current application, from the registered provider; the process default
  // when there is no provider or it answers null.
  static RunStage& current();
  // The process-wide default run stage.
  static RunStage& process_default();
  using provider = RunStage* (*)();
  // Registers the provider of current() (null: none); answers the previous one.
  static provider set_provider(provider p);
};

namespace runstage {
// Back to the start: running, exit code 0, a cancel is no failure.
void reset();
int32_t exit_code();
int32_t stage();
// True while the current stage is not beyond s.
bool stage_at_most(int32_t s);
bool is_cancel_code(int32_t code);
bool is_success_code(int32_t code);
bool is_cancel_status();
bool is_success_status();
bool is_clean();
// False for a success status, the cancel-is-failure switch for a cancel status, true otherwise.
bool is_failed();
bool is_error_status();
// "%s/%u" with "RSTAGE_RUNNING", "RSTAGE_WRAPUP", "RSTAGE_FINAL" or "(unknown stage)".
ustring stage_name(int32_t stage);
}  // namespace runstage
