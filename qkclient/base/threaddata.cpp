// The per-thread diagnostics records: registration and end of a thread, its name, its allocation-
// tag slot, its activity mark and the error emitters' recursion guard.
#include "base/threaddata.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "base/debug.h"
#include "base/debug_table.h"

namespace {

std::atomic<debug::detail::thread_observer> g_observer{nullptr};
const char* g_process_tag = nullptr;  // tag slot while no diagnostics object exists

thread_local threaddata* t_record = nullptr;
// A thread without a record still needs its own tag slot and error guard: sharing one between
// such threads would let one thread's report look like another's recursion.
thread_local const char* t_fallback_tag = nullptr;
thread_local int32_t t_fallback_depth = 0;

uint32_t system_thread_id() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

}  // namespace

// ---- Activity marks ----

activity_scope::activity_scope(char what) {
  threaddata* td = t_record;
  static char shared_mark = 0;
  mark_ = td ? td->activity : &shared_mark;
  saved_ = *mark_;
  *mark_ = what;
}

activity_scope::~activity_scope() { *mark_ = saved_; }

namespace debug {

void detail::set_thread_observer(thread_observer observer) { g_observer.store(observer); }

detail::error_guard::error_guard() : depth_(t_record ? t_record->error_depth : t_fallback_depth) {
  recursive_ = depth_ > 0;
  ++depth_;
}

detail::error_guard::~error_guard() { --depth_; }

void register_thread(threadbase* owner, uint32_t index, const char* parent_name, const char* thread_name, bool quiet) {
  std::string parent = parent_name ? parent_name : "";
  std::string own = thread_name ? thread_name : "";
  std::string name = parent;
  if (!parent.empty() && !own.empty() && parent.back() != '.' && own.front() != '.') name += '.';
  name += own;
  int stack_mark = 0;
  auto* td = new threaddata;
  td->system_id = system_thread_id();
  td->thread_id = index;
  td->owner = owner;
  td->name = ustring(name);
  td->stack = &stack_mark;
  if (threaddata* old = t_record) {
    td->tag = old->tag;
    delete old;
  } else {
    td->tag = t_fallback_tag;
  }
  t_record = td;
  if (detail::thread_observer observer = g_observer.load()) observer(td, true, quiet);
}

void thread_finished(bool quiet) {
  threaddata* td = t_record;
  if (detail::thread_observer observer = g_observer.load()) observer(td, false, quiet);
  if (!td) return;
  t_fallback_tag = td->tag;
  t_record = nullptr;
  delete td;
}

const char* thread_name() { return t_record ? t_record->name.c_str() : ""; }

threaddata* current_thread() { return t_record; }

const char*& thread_tag_slot() noexcept {
  if (!instance()) return g_process_tag;
  return t_record ? t_record->tag : t_fallback_tag;
}

}  // namespace debug
