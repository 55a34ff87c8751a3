/*
 * Keeps the process's run status in atomics: set_exit stores a code and moves the stage on, finish
 * moves only the stage, and the namespace functions read both back without a lock.
 */
#include "options/runstage.h"

#include <atomic>

namespace {
std::atomic<int32_t> g_stage{RSTAGE_RUNNING};
std::atomic<int32_t> g_exit_code{0};
std::atomic<bool> g_cancel_is_failure{false};
}  // namespace

bool runstage::is_cancel_code(int32_t code) {
  switch (static_cast<uint32_t>(code)) {
    case 0x2000000du:  // EXIT_CANCELED
    case 0x20000013u:  // EXIT_MCSCANCEL
    case 0x20000016u:  // EXIT_SIGINT
    case 0x20000017u:  // EXIT_SIGTERM
    case 0x20000020u:  // EXIT_LIMIT_EXCEEDED
      return true;
    default:
      return false;
  }
}

void RunStage::set_cancel_is_failure(bool on) { g_cancel_is_failure = on; }

bool RunStage::set_exit(int32_t code, const char*, bool) {
  // The code is stored before the stage, so a thread that sees the stage leave RSTAGE_RUNNING can
  // already read the code.
  g_exit_code = code;
  g_stage = runstage::is_cancel_code(code) ? RSTAGE_WRAPUP : RSTAGE_FINAL;
  return true;
}

bool RunStage::finish(int32_t, const char*) {
  g_stage = RSTAGE_FINAL;
  return true;
}

bool RunStage::finish(const char*) {
  g_stage = RSTAGE_FINAL;
  return true;
}

RunStage& RunStage::current() {
  // Never deleted, so a thread still polling during static destruction finds a live object.
  static RunStage* instance = new RunStage;
  return *instance;
}

void runstage::reset() {
  g_stage = RSTAGE_RUNNING;
  g_exit_code = 0;
  g_cancel_is_failure = false;
}

int32_t runstage::exit_code() { return g_exit_code; }
int32_t runstage::stage() { return g_stage; }
bool runstage::stage_at_most(int32_t s) { return g_stage <= s; }
