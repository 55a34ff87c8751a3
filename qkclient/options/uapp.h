// The running application: its life cycle, its run stage and its cancel. One per process, and
// possibly none (library tests): the run stage and the cancel then act on the process defaults.
// The current application is set at start-up, before other threads exist; it registers itself
// as the provider of RunStage::current(), so the lower layers reach its run stage.
#pragma once

#include "base/runstage.h"

class uapp {
 public:
  virtual ~uapp() = default;

  // The current application; null when there is none.
  static uapp* current();
  virtual RunStage& run_stage() { return RunStage::process_default(); }

  // Records EXIT_ABORT with "uapp cancel", then sets the process-wide cancel event, which nothing
  // resets: once the event is set the run stage has already left "running".
  static void cancel();

 protected:
  static void set_current(uapp* app);
};
