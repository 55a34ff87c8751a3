// What the restore steps share: the cancel check they make between steps, and the wait for an
// engine the driver runs as a sub-plug-in (the restore to files), which has no time limit while
// the work order runs and a bounded one once it is cancelled.
//
// Called on the work-order driver's thread.
#pragma once

#include <cstdint>

#include "base/runstage.h"
#include "ctl/qktarpipe.h"

namespace restore_steps {

// A recorded cancel or failure: the step stops.
inline bool cancelled() { return !runstage::stage_at_most(RSTAGE_RUNNING); }

// Waits for the engine's end: true when it ended with exit code 0. While the work order runs the
// wait has no limit; once it is cancelled the engine is told to stop and given the cancel delay
// (the pipe's cancel), then the pipe ends it.
inline bool wait_for_engine(qksql_qktarpipe_ctl& engine) {
  constexpr int32_t kSliceMs = 1000;
  int32_t code = -1;
  while (engine.wait_exit(code, kSliceMs)) {
    if (!cancelled()) continue;
    engine.cancel();
    // The cancel has ended the engine, or given up on it; a last short look either way.
    if (engine.wait_exit(code, kSliceMs)) return false;
    break;
  }
  return !cancelled() && engine.wait(code);
}

}  // namespace restore_steps
