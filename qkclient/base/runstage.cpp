/*
 * Keeps one run status for the whole process in atomics and moves it on without a lock. set_exit
 * ranks the new code against the recorded one, stores it unless it ranks lower, then pushes the
 * stage forward; the runstage functions read the same atomics back. RunStage itself holds no data,
 * so whichever instance current() picks, the base methods act on this one state.
 */
#include "base/runstage.h"

#include <atomic>
#include <cstdio>

#include "base/exitcodes.h"

namespace {
std::atomic<int32_t> g_stage{RSTAGE_RUNNING};
std::atomic<int32_t> g_exit_code{0};
std::atomic<bool> g_cancel_is_failure{false};
std::atomic<RunStage::provider> g_provider{nullptr};

// A code in neither list counts as an error, unknown and negative ones included.
bool is_error_code(int32_t code) { return !runstage::is_success_code(code) && !runstage::is_cancel_code(code); }

// How badly a run status ends the run: a success, a cancel, a failure.
int severity(int32_t code) { return is_error_code(code) ? 2 : runstage::is_cancel_code(code) ? 1 : 0; }

void advance_stage(int32_t to) {
  // A failed exchange reloads now, so the loop ends once this thread's move succeeds or another
  // has got as far. With the stage at 2 and to at 1 it never starts.
  int32_t now = g_stage.load();
  while (now < to && !g_stage.compare_exchange_weak(now, to)) {
  }
}
}  // namespace

bool runstage::is_cancel_code(int32_t code) {
  switch (code) {
    case EXIT_CANCELED:
    case EXIT_MCSCANCEL:
    case EXIT_SIGINT:
    case EXIT_SIGTERM:
    case EXIT_LIMIT_EXCEEDED:
      return true;
    default:
      return false;
  }
}

bool runstage::is_success_code(int32_t code) {
  return code == EXIT_OK || code == EXIT_OK_WITH_OPENFILES || code == EXIT_OK_WITH_ERRORS;
}

void RunStage::set_cancel_is_failure(bool on) { g_cancel_is_failure = on; }

bool RunStage::set_exit(int32_t code, const char*, bool) {
  // The code is stored before the stage moves, so whoever sees the run leave "running" also sees
  // why. A recorded failure stays: only another failure replaces it, never a success or a cancel
  // that some other thread reports later; and a cancelled run never turns into a success.
  int32_t old = g_exit_code.load();
  // Equal ranks pass, so the later of two failures or two cancels stays. EXIT_OK (0) after
  // EXIT_SIGTERM (1) stops the loop with nothing stored. A failed exchange refreshes old, and the
  // rank is compared again with what another thread has just recorded.
  while (severity(code) >= severity(old) && !g_exit_code.compare_exchange_weak(old, code)) {
  }
  // The stage follows the reported code even when that code was not stored: EXIT_OK after a cancel
  // leaves the cancel code but makes the run final.
  advance_stage(runstage::is_cancel_code(code) ? RSTAGE_WRAPUP : RSTAGE_FINAL);
  return true;
}

bool RunStage::finish(int32_t, const char*) {
  advance_stage(RSTAGE_FINAL);
  return true;
}

bool RunStage::finish(const char*) {
  advance_stage(RSTAGE_FINAL);
  return true;
}

ustring RunStage::stage_text(int32_t stage) const {
  switch (stage) {
    case RSTAGE_RUNNING:
      return "running";
    case RSTAGE_WRAPUP:
      return "wrap-up";
    case RSTAGE_FINAL:
      return "final";
    default: {
      char buf[48];
      snprintf(buf, sizeof buf, "other stage (%u)", static_cast<uint32_t>(stage));
      return ustring(buf);
    }
  }
}

ustring RunStage::image() const {
  ustring name = exit_code_name();
  char buf[128];
  snprintf(buf, sizeof buf, "[excode:%s]", name.c_str());
  return ustring(buf);
}

RunStage& RunStage::process_default() {
  // Never deleted, so the reference stays valid while static objects are destroyed at exit.
  static RunStage* instance = new RunStage;
  return *instance;
}

RunStage& RunStage::current() {
  provider p = g_provider.load(std::memory_order_acquire);
  RunStage* stage = p ? p() : nullptr;
  return stage ? *stage : process_default();
}

RunStage::provider RunStage::set_provider(provider p) { return g_provider.exchange(p); }

void runstage::reset() {
  // These are three separate stores, so call this only while no other thread reports or asks for a
  // status.
  g_exit_code = 0;
  g_stage = RSTAGE_RUNNING;
  g_cancel_is_failure = false;
}

int32_t runstage::exit_code() { return g_exit_code; }
int32_t runstage::stage() { return g_stage; }
bool runstage::stage_at_most(int32_t s) { return g_stage <= s; }
bool runstage::is_cancel_status() { return is_cancel_code(g_exit_code); }
bool runstage::is_success_status() { return is_success_code(g_exit_code); }
bool runstage::is_clean() { return g_exit_code == 0; }

bool runstage::is_failed() {
  // Read once, so both tests below judge the same code even if another thread records a new one
  // meanwhile.
  int32_t code = g_exit_code;
  if (is_success_code(code)) return false;
  if (is_cancel_code(code)) return g_cancel_is_failure;
  return true;
}

bool runstage::is_error_status() { return is_error_code(g_exit_code); }

ustring runstage::stage_name(int32_t stage) {
  const char* name = stage == RSTAGE_RUNNING  ? "RSTAGE_RUNNING"
                     : stage == RSTAGE_WRAPUP ? "RSTAGE_WRAPUP"
                     : stage == RSTAGE_FINAL  ? "RSTAGE_FINAL"
                                              : "(unknown stage)";
  char buf[64];
  snprintf(buf, sizeof buf, "%s/%u", name, static_cast<uint32_t>(stage));
  return ustring(buf);
}
