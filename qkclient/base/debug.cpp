// The diagnostics entry points of every layer: they forward to the debug object while it exists
// and write their own line to the standard error stream otherwise. The line hook and the sources
// registered to throw are process state that outlives the object.
#include "base/debug.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "base/debug_table.h"
#include "base/exceptions.h"
#include "base/linebuf.h"
#include "base/memman.h"
#include "text/secretmask.h"

namespace {

std::atomic<const debug::table*> g_table{nullptr};
std::atomic<debug::object*> g_object{nullptr};
// Threads inside a use_scope, and the calling thread's own share of them.
std::atomic<int32_t> g_users{0};
thread_local int32_t t_uses = 0;
// True only while an object exists with tracing off: the one test of a disabled trace call.
std::atomic<bool> g_trace_quiet{false};

// State that outlives the object: tests and start-up code capture lines and register sources
// before a debug object exists.
struct process_state {
  std::recursive_mutex hook_lock;  // recursive: a line written from inside the hook skips it
  debug::line_hook hook = nullptr;
  void* hook_data = nullptr;
  std::mutex srcfile_lock;
  std::map<std::string, int32_t> srcfile_exceptions;  // base name in lower case -> code
};

process_state& pstate() {
  static process_state* s = new process_state;  // never destroyed: lines come late too
  return *s;
}

// The table while the object exists; null otherwise. The caller holds a use_scope.
const debug::table* object_table() {
  if (!g_object.load()) return nullptr;
  return g_table.load(std::memory_order_acquire);
}

std::string lower_base_name(const char* src) {
  std::string s = src ? src : "";
  size_t cut = s.find_last_of("/\\");
  if (cut != std::string::npos) s.erase(0, cut + 1);
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

void write_line(int flags, const char* body, size_t length) {
  debug::detail::use_scope use;
  if (const debug::table* t = object_table())
    t->write_line(flags, body, length);
  else
    debug::detail::write_fallback(flags, body, length);
}

}  // namespace

namespace debug {

// ---- The seam ----

void detail::install(const table* t) {
  const table* none = nullptr;
  g_table.compare_exchange_strong(none, t, std::memory_order_acq_rel);
}

void detail::set_instance(object* o) {
  g_trace_quiet = false;
  g_object.store(o);  // sequentially consistent with the users' count: see use_scope
}

// A user counts itself before it reads the object's pointer, and teardown clears the pointer before
// it reads the count (all sequentially consistent): either the user finds no object, or teardown
// finds the user and waits.
detail::use_scope::use_scope() noexcept {
  g_users.fetch_add(1);
  ++t_uses;
}

detail::use_scope::~use_scope() {
  --t_uses;
  g_users.fetch_sub(1);
}

bool detail::wait_for_users() noexcept {
  for (int waited_ms = 0; g_users.load() > t_uses; ++waited_ms) {
    if (waited_ms >= 10000) return false;
    usleep(1000);
  }
  return true;
}

const table* detail::installed_table() { return g_table.load(std::memory_order_acquire); }

object* instance() noexcept { return g_object.load(); }

void destroy() noexcept {
  const table* t = nullptr;
  {
    detail::use_scope use;
    t = object_table();
  }
  if (t) t->destroy();
}

bool report_caught(const char* context) {
  const table* t = detail::installed_table();
  return t && t->report_caught && t->report_caught(context);
}

void detail::call_hook(int flags, const char* line) {
  process_state& s = pstate();
  std::lock_guard<std::recursive_mutex> hold(s.hook_lock);
  line_hook hook = s.hook;
  if (!hook) return;
  void* data = s.hook_data;
  s.hook = nullptr;
  try {
    hook(data, flags, line);
  } catch (...) {
  }
  s.hook = hook;
}

void detail::write_fallback(int flags, const char* text, size_t length) {
  std::string masked;
  mask_secrets_of_line(text, length, masked);
  call_hook(flags, text);
  fwrite(text, 1, length, stderr);
  fputc('\n', stderr);
  fflush(stderr);
}

void detail::fallback_error(const char* kind, const char* fmt, va_list args) {
  error_guard guard;
  if (guard.recursive()) {
    fputs("doerror_low recursion detected\n", stderr);
    return;
  }
  // Without the catalogue every error is number 1.
  linebuf line;
  if (strcmp(kind, "ERROR") == 0)
    line.appendf("%s: <%04d> ", kind, 1);
  else
    line.appendf("%s ERROR: <%04d> ", kind, 1);
  line.append_format(fmt, args);
  print_text(LINE_ERROR | LINE_SERVLOG | LINE_STAMPED, line.data());
}

void detail::fallback_warn(const char* fmt, va_list args) {
  linebuf line;
  line.append("WARN: <0000> ");
  line.append_format(fmt, args);
  print_text(LINE_SERVLOG | LINE_STAMPED, line.data());
}

void detail::exit_fatally(bool crash) {
  memman::allocreport(false);
  fflush(nullptr);
  if (crash) abort();  // leaves a core dump for the system's crash handling
  _exit(1);
}

// ---- Trace ----

void vprint_line(int flags, const char* fmt, va_list args) {
  linebuf body;
  body.append_format(fmt, args);
  write_line(flags, body.data(), body.size());
}

void print_text(int flags, const char* text) {
  if (!text) text = "";
  write_line(flags, text, strlen(text));
}

void printf(const char* fmt, ...) {
  if (g_trace_quiet.load(std::memory_order_relaxed) && (!fmt || fmt[0] != '|')) return;
  va_list args;
  va_start(args, fmt);
  vprint_line(LINE_STAMPED, fmt, args);
  va_end(args);
}

void vprintf(const char* fmt, va_list args) {
  if (g_trace_quiet.load(std::memory_order_relaxed) && (!fmt || fmt[0] != '|')) return;
  vprint_line(LINE_STAMPED, fmt, args);
}

void set_tracing(bool on) {
  if (instance()) g_trace_quiet = !on;
}

bool tracing() { return !g_trace_quiet.load(std::memory_order_relaxed); }

line_hook set_line_hook(line_hook hook, void* data, void** old_data) {
  process_state& s = pstate();
  std::lock_guard<std::recursive_mutex> hold(s.hook_lock);
  line_hook old = s.hook;
  if (old_data) *old_data = s.hook_data;
  s.hook = hook;
  s.hook_data = data;
  return old;
}

// ---- Errors and warnings ----

void verror(const char* fmt, va_list args) {
  detail::use_scope use;
  if (const table* t = object_table())
    t->error(fmt, args);
  else
    detail::fallback_error("ERROR", fmt, args);
}

void error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  verror(fmt, args);
  va_end(args);
}

void error_report(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  verror(fmt, args);
  va_end(args);
}

void fatal(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (detail::use_scope use; const table* t = object_table()) {
    t->fatal(fmt, args);
    va_end(args);
    return;
  }
  detail::fallback_error("FATAL", fmt, args);
  va_end(args);
  detail::exit_fatally(false);
}

void vfatal(const char* fmt, va_list args) {
  if (detail::use_scope use; const table* t = object_table()) {
    t->internal(fmt, args);
    return;
  }
  detail::fallback_error("INTERNAL", fmt, args);
  detail::exit_fatally(false);
}

void fatal_unless(bool ok, const char* fmt, ...) {
  if (ok) return;
  va_list args;
  va_start(args, fmt);
  vfatal(fmt, args);
  va_end(args);
}

void warn(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (detail::use_scope use; const table* t = object_table())
    t->warn(fmt, args);
  else
    detail::fallback_warn(fmt, args);
  va_end(args);
}

// ---- Assertions ----

int32_t srcfile_msgerr(const char* src) {
  process_state& s = pstate();
  std::lock_guard<std::mutex> hold(s.srcfile_lock);
  auto it = s.srcfile_exceptions.find(lower_base_name(src));
  return it == s.srcfile_exceptions.end() ? 1 : it->second;
}

void assertfailed(bool ok, const char* cond, const char* src, int line) {
  if (ok) return;
  int32_t code = srcfile_msgerr(src);
  if (code != 1) {
    error_report("assert exception (%s), %s line %d", cond, src, line);
    throw server_exception(code);
  }
  char text[1024];
  snprintf(text, sizeof text, "assert error (%s), %s line %d", cond, src, line);
  fatal_unless(false, "%s", text);
}

bool addsrcfileexception(const char* src, int code) {
  bool added;
  {
    process_state& s = pstate();
    std::lock_guard<std::mutex> hold(s.srcfile_lock);
    added = s.srcfile_exceptions.emplace(lower_base_name(src), code).second;
  }
  if (added)
    printf("debug::addsrcfileexception added file=%s msgerr=%d", src, code);
  else
    printf("debug::addsrcfileexception already present file=%s msgerr=%d", src, code);
  return added;
}

bool removesrcfileexception(const char* src) {
  bool removed;
  {
    process_state& s = pstate();
    std::lock_guard<std::mutex> hold(s.srcfile_lock);
    removed = s.srcfile_exceptions.erase(lower_base_name(src)) > 0;
  }
  if (removed)
    printf("debug::delsrcfileexception removed file=%s", src);
  else
    printf("debug::delsrcfileexception not present file=%s", src);
  return removed;
}

}  // namespace debug
