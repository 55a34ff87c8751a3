#include "platform/threadvar.h"

#include <pthread.h>

#include "base/debug.h"
#include "base/memman.h"

struct threadvar::threadvarimpl {
  QK_ALLOC_TAG("threadvarimpl")
  pthread_key_t key{};
  bool valid = false;
};

threadvar::threadvar() : impl_(new threadvarimpl) {
  // A refused key leaves the variable answering its fallback.
  impl_->valid = pthread_key_create(&impl_->key, nullptr) == 0;
}

threadvar::~threadvar() { free_slot(); }

void* threadvar::get(void* fallback) const {
  if (!impl_ || !impl_->valid) return fallback;
  void* v = pthread_getspecific(impl_->key);
  return v ? v : fallback;
}

void threadvar::set(void* value) {
  if (impl_ && impl_->valid) pthread_setspecific(impl_->key, value);
}

void threadvar::free_slot() {
  if (!impl_) return;
  if (impl_->valid) pthread_key_delete(impl_->key);
  delete impl_;
  impl_ = nullptr;
}

namespace {
// Never assigned by the program, so both are read without a lock.
const ustring g_shared_text;
ustring g_pending_debug_text;
}  // namespace

ustring shared_ustring_copy() { return g_shared_text; }

void flush_pending_debug_text() {
  if (g_pending_debug_text.isempty()) return;
  debug::printf("%s", g_pending_debug_text.c_str());
  g_pending_debug_text = "";
}
