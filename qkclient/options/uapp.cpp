#include "options/uapp.h"

#include <atomic>

#include "base/exitcodes.h"
#include "platform/mutex.h"

namespace {
std::atomic<uapp*> g_current{nullptr};

RunStage* current_run_stage() {
  uapp* app = g_current.load(std::memory_order_acquire);
  return app ? &app->run_stage() : nullptr;
}
}  // namespace

uapp* uapp::current() { return g_current.load(std::memory_order_acquire); }

void uapp::set_current(uapp* app) {
  g_current.store(app, std::memory_order_release);
  RunStage::set_provider(app ? current_run_stage : nullptr);
}

void uapp::cancel() {
  RunStage::current().set_exit(EXIT_ABORT, "uapp cancel", false);
  cancel_event().set();
}
