// The diagnostics object's entry points. Lines are composed from the caller's expanded text and
// handed to the sinks: the line hook and the standard error stream.
#include "diag/debug.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "base/memman.h"
#include "diag/exceptions.h"
#include "text/ustring.h"

namespace {

constexpr size_t kLineMax = 4096;

struct diag_state {
  std::mutex output_lock;
  std::mutex hook_lock;
  debug::line_hook hook = nullptr;
  void* hook_data = nullptr;
  std::mutex srcfile_lock;
  std::map<std::string, int> srcfile_exceptions;  // base name, lower case
  bool exit_on_fatal = true;
  bool tracing = false;
};

diag_state& state() {
  static diag_state* s = new diag_state;  // lives to the end of the process: lines come late too
  return *s;
}

debug* g_debug = nullptr;
const char* g_process_tag = nullptr;  // tag slot while no diagnostics object exists
thread_local const char* t_thread_tag = nullptr;
thread_local std::string* t_thread_name = nullptr;

std::string lower_base_name(const char* src) {
  std::string s = src ? src : "";
  size_t cut = s.find_last_of("/\\");
  if (cut != std::string::npos) s.erase(0, cut + 1);
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

void emit(int flags, const char* text) {
  diag_state& s = state();
  debug::line_hook hook;
  void* data;
  {
    std::lock_guard<std::mutex> hold(s.hook_lock);
    hook = s.hook;
    data = s.hook_data;
  }
  std::lock_guard<std::mutex> hold(s.output_lock);
  if (hook) {
    hook(data, flags, text);
    return;
  }
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
}

// Expands the caller's text first; the prefix is composed around the expanded text.
void vline(int flags, const char* prefix, const char* fmt, va_list args) {
  char body[kLineMax];
  va_list copy;
  va_copy(copy, args);
  vsnprintf(body, sizeof body, fmt, copy);
  va_end(copy);
  if (!prefix) {
    emit(flags, body);
    return;
  }
  std::string line = prefix;
  line += body;
  emit(flags, line.c_str());
}

}  // namespace

debug* debug::instance() noexcept { return g_debug; }

void debug::create(const char*) {
  if (!g_debug) g_debug = new debug;
}

void debug::destroy() noexcept {
  debug* d = g_debug;
  g_debug = nullptr;
  delete d;
}

void debug::assertfailed(bool ok, const char* cond, const char* src, int line) {
  if (ok) return;
  int code = 0;
  bool throws = false;
  {
    diag_state& s = state();
    std::lock_guard<std::mutex> hold(s.srcfile_lock);
    auto it = s.srcfile_exceptions.find(lower_base_name(src));
    if (it != s.srcfile_exceptions.end()) {
      throws = true;
      code = it->second;
    }
  }
  if (throws) {
    error("assert exception (%s), %s line %d", cond, src, line);
    throw server_exception(code);
  }
  fatal("assert error (%s), %s line %d", cond, src, line);
}

void debug::addsrcfileexception(const char* src, int code) {
  diag_state& s = state();
  std::lock_guard<std::mutex> hold(s.srcfile_lock);
  s.srcfile_exceptions[lower_base_name(src)] = code;
}

void debug::removesrcfileexception(const char* src) {
  diag_state& s = state();
  std::lock_guard<std::mutex> hold(s.srcfile_lock);
  s.srcfile_exceptions.erase(lower_base_name(src));
}

void debug::fatal(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vfatal(fmt, args);
  va_end(args);
}

void debug::vfatal(const char* fmt, va_list args) {
  vline(LINE_ERROR | LINE_STAMPED, "FATAL: ", fmt, args);
  if (state().exit_on_fatal) {
    memman::allocreport(false);
    fflush(nullptr);
    _exit(1);
  }
}

void debug::set_exit_on_fatal(bool on) { state().exit_on_fatal = on; }
bool debug::exit_on_fatal() { return state().exit_on_fatal; }

void debug::error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vline(LINE_ERROR | LINE_STAMPED, "ERROR: ", fmt, args);
  va_end(args);
}

void debug::error_report(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vline(LINE_ERROR | LINE_STAMPED, "ERROR: ", fmt, args);
  va_end(args);
}

void debug::warn(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vline(LINE_STAMPED, "WARN: ", fmt, args);
  va_end(args);
}

void debug::printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
}

void debug::vprintf(const char* fmt, va_list args) {
  if (!fmt) return;
  if (!state().tracing && fmt[0] != '|') return;
  vline(LINE_STAMPED, nullptr, fmt, args);
}

void debug::set_tracing(bool on) { state().tracing = on; }
bool debug::tracing() { return state().tracing; }

debug::line_hook debug::set_line_hook(line_hook hook, void* data, void** old_data) {
  diag_state& s = state();
  std::lock_guard<std::mutex> hold(s.hook_lock);
  line_hook old = s.hook;
  if (old_data) *old_data = s.hook_data;
  s.hook = hook;
  s.hook_data = data;
  return old;
}

const char*& debug::thread_tag_slot() noexcept { return g_debug ? t_thread_tag : g_process_tag; }

void debug::register_thread(threadbase*, uint32_t, const char* parent_name, const char* thread_name,
                            bool) {
  std::string name = parent_name ? parent_name : "";
  if (thread_name && *thread_name) {
    if (!name.empty()) name += '.';
    name += thread_name;
  }
  delete t_thread_name;
  t_thread_name = new std::string(std::move(name));
}

void debug::thread_finished(bool) {
  delete t_thread_name;
  t_thread_name = nullptr;
}

const char* debug::thread_name() { return t_thread_name ? t_thread_name->c_str() : ""; }
