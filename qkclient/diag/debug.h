// The process-wide diagnostics object: the developer trace (debug log), the assertion check every
// layer calls, error and warning lines, and the per-thread diagnostics records.
//
// Every entry point is static and reaches the one object of the process; each may be called from
// any thread and before the object exists (start-up) or after it is gone (teardown), in which case
// lines go to the standard error stream. The object is made by the application frame at start-up
// and destroyed last by memman::shutdown.
#pragma once

#include <cstdarg>
#include <cstdint>

class threadbase;

#define QK_PRINTF(f, a) __attribute__((format(printf, f, a)))

class debug {
 public:
  // Line flags of the line writer.
  enum : int { LINE_ERROR = 1, LINE_SERVLOG = 2, LINE_STAMPED = 4, LINE_KEEP = 8 };

  using line_hook = void (*)(void* data, int flags, const char* line);

  // The process-wide object; null before start-up and after teardown.
  static debug* instance() noexcept;
  static void create(const char* appname);
  static void destroy() noexcept;

  // Nothing when ok; otherwise "assert exception (%s), %s line %d" and a thrown server_exception
  // for a registered source, else "assert error (%s), %s line %d" through fatal.
  static void assertfailed(bool ok, const char* cond, const char* src, int line);
  static void addsrcfileexception(const char* src, int code);
  static void removesrcfileexception(const char* src);

  // A fatal line; ends the process with exit code 1 unless ending on fatal errors is off.
  static void fatal(const char* fmt, ...) QK_PRINTF(1, 2);
  static void vfatal(const char* fmt, va_list args);
  static void set_exit_on_fatal(bool on);
  static bool exit_on_fatal();

  static void error(const char* fmt, ...) QK_PRINTF(1, 2);
  static void error_report(const char* fmt, ...) QK_PRINTF(1, 2);
  static void warn(const char* fmt, ...) QK_PRINTF(1, 2);
  // A developer trace line: written when tracing is on, or always when the format begins with "|".
  static void printf(const char* fmt, ...) QK_PRINTF(1, 2);
  static void vprintf(const char* fmt, va_list args);
  static void set_tracing(bool on);
  static bool tracing();

  // Every line is also handed to the hook (tests capture lines through it). Returns the old hook.
  static line_hook set_line_hook(line_hook hook, void* data, void** old_data = nullptr);

  // Thread registration: every thread started by threadbase registers before its starter goes on
  // and reports its end. The diagnostic name is the parent name and the thread name joined with ".".
  static void register_thread(threadbase* owner, uint32_t index, const char* parent_name,
                              const char* thread_name, bool quiet);
  static void thread_finished(bool quiet);
  // The calling thread's diagnostic name ("" for a thread that never registered).
  static const char* thread_name();

  // The calling thread's allocation-tag slot (the memory manager reads and replaces it).
  static const char*& thread_tag_slot() noexcept;
};

// The assertion check: the condition text, the source name and the line go into the report.
#define QK_ASSERT(cond, src) ::debug::assertfailed(static_cast<bool>(cond), #cond, src, __LINE__)
