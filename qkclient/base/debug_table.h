// The seam between the entry points of base/debug.h and base/output.h and the diagnostics library
// that serves them. diag/ installs its table once, when it makes its first object, and never
// removes it: from then on the debug calls reach the debug object while it exists and the user-log
// calls reach diag/'s user log, which itself falls back to the debug log while it has no object.
// Without a table, and for the debug calls without an object, the fallbacks below write the line.
// Only diag/ includes this header. Installation and the object pointer are atomics; any thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "base/debug.h"

namespace debug {

struct table {
  // The object's line writer: stamps and tags the expanded body and hands it to the sinks.
  void (*write_line)(int flags, const char* body, size_t length);
  // The numbered error emitter for kind "ERROR", with counting, demotion and suppression.
  void (*error)(const char* fmt, va_list args);
  // debug::fatal and the internal error (vfatal): the line, then the exit when so set.
  void (*fatal)(const char* fmt, va_list args);
  void (*internal)(const char* fmt, va_list args);
  void (*warn)(const char* fmt, va_list args);
  // Deletes the object (after detail::set_instance(nullptr)).
  void (*destroy)();
  // output::msg and output::msg_stdout: kind, format, arguments, whether to the console's stdout.
  void (*post)(int kind, const char* fmt, va_list args, bool to_stdout);
  // debug::report_caught, called inside a catch handler.
  bool (*report_caught)(const char* context);
  // Whether the user log object exists (output::exists).
  bool (*user_log_exists)();
};

namespace detail {

// Installs diag/'s table; the first installation holds.
void install(const table* t);
// The installed table; null before diag/ is set up.
const table* installed_table();
// The debug object, set when it is made and cleared before it goes; tracing starts on.
void set_instance(object* o);
// Switches a start and an end of every registered thread to the observer (td is null for a
// thread that ends without a record).
using thread_observer = void (*)(threaddata* td, bool starting, bool quiet);
void set_thread_observer(thread_observer observer);

// Hands a line to the line hook, with the hook unset while it runs on this thread.
void call_hook(int flags, const char* line);
// The line of a caller without a diagnostics object: the hook, then the standard error stream.
void write_fallback(int flags, const char* text, size_t length);
// The error line without an object: "ERROR: <0001> text" for kind "ERROR", else "KIND ERROR:
// <0001> text".
void fallback_error(const char* kind, const char* fmt, va_list args);
void fallback_warn(const char* fmt, va_list args);
// Marks the calling thread as a user of the diagnostics objects (the debug object and the user
// log) for its scope; an entry point holds one while it works with an object. Teardown clears
// the object's pointer first and then waits for the users, so an object is never freed under a
// poster, and a poster that comes later finds no object and takes the plain path.
class use_scope {
 public:
  use_scope() noexcept;
  ~use_scope();
  use_scope(const use_scope&) = delete;
  use_scope& operator=(const use_scope&) = delete;
};
// An object of the diagnostics layer (its pointer answered by get) for the scope of one call, held
// against teardown; null when there is none.
template <class T, T* (*get)() noexcept>
class held {
 public:
  held() noexcept : object_(get()) {}
  operator T*() const noexcept { return object_; }  // NOLINT: stands for the pointer
  T* operator->() const noexcept { return object_; }

 private:
  use_scope use_;  // first: counted before the pointer is read
  T* object_;
};

// After an object's pointer was cleared: waits until no thread but the calling one is a user.
// False when one still is after several seconds (a poster stuck in a sink): the object must then
// be left alone rather than freed.
bool wait_for_users() noexcept;

// Writes the memory manager's report and ends the process with exit code 1, or aborts (for a
// core dump) when crash is set.
[[noreturn]] void exit_fatally(bool crash);

// The error emitters' recursion guard on the calling thread: recursive() is true for an emitter
// called from inside another, which then writes only "doerror_low recursion detected".
class error_guard {
 public:
  error_guard();
  ~error_guard();
  error_guard(const error_guard&) = delete;
  error_guard& operator=(const error_guard&) = delete;
  bool recursive() const { return recursive_; }

 private:
  int32_t& depth_;
  bool recursive_;
};

}  // namespace detail
}  // namespace debug

namespace output::detail {
// A message while there is no user log: "Kind: text" to the debug log, secrets masked; a kind
// out of range is reported as an error instead.
void fallback(int kind, const char* fmt, va_list args);
}  // namespace output::detail
