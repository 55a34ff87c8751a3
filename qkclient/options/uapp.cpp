#include "options/uapp.h"

#include <atomic>

#include "platform/mutex.h"

namespace {
std::atomic<uapp*> g_current{nullptr};
constexpr int32_t kExitAbort = 0x20000015;  // EXIT_ABORT
}  // namespace

uapp* uapp::current() { return g_current.load(); }

void uapp::set_current(uapp* app) { g_current = app; }

void uapp::cancel() {
  uapp* app = current();
  RunStage& stage = app ? app->run_stage() : RunStage::current();
  stage.set_exit(kExitAbort, "uapp cancel", false);
  cancel_event().set();
}
