// The entry points of the diagnostics object that every layer may call: developer trace lines,
// numbered errors and warnings, the fatal exit, the assertion check and the per-thread records.
// The diagnostics library (diag/) adds the rest of the object's interface in diag/debug.h.
//
// While the diagnostics object exists these calls forward to it through one table that diag/
// installs (base/debug_table.h). Without it (before start-up, after teardown, or in a program
// that does not link diag/) each writes one line to the standard error stream, and the fatal
// calls end the process with exit code 1. Every entry point may be called from any thread; the
// table, the object and the settings below are atomics, the line hook and the registered sources
// have a lock each.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "base/qk_printf.h"

class threadbase;
class threaddata;

namespace debug {

// The process-wide diagnostics object (diag/).
class object;

// Line flags of the line writer.
enum : int { LINE_ERROR = 1, LINE_SERVLOG = 2, LINE_STAMPED = 4, LINE_KEEP = 8 };

// Receives every line, as the writer composed it, before the other sinks.
using line_hook = void (*)(void* data, int flags, const char* line);

// The object; null before start-up and after teardown.
object* instance() noexcept;
// Takes the object down (the memory manager's shutdown does it last).
void destroy() noexcept;

// ---- Assertions ----
// Nothing when ok. For a registered source: "assert exception (%s), %s line %d" as an error
// and a thrown server_exception with the registered code. Otherwise "assert error (%s), %s
// line %d" as an internal error that returns (without a debug object: the fatal exit).
void assertfailed(bool ok, const char* cond, const char* src, int line);
// Registers a source (its base name, any case) to throw; false when already present.
bool addsrcfileexception(const char* src, int code);
bool removesrcfileexception(const char* src);
inline bool delsrcfileexception(const char* src) { return removesrcfileexception(src); }
// The code registered for a source, 1 when none is.
int32_t srcfile_msgerr(const char* src);

// ---- Errors and warnings ----
// "ERROR: <%04d> %s", counted, with demotion and repeat suppression.
void error(const char* fmt, ...) QK_PRINTF(1, 2);
void error_report(const char* fmt, ...) QK_PRINTF(1, 2);
void verror(const char* fmt, va_list args);
// "FATAL ERROR: <%04d> %s"; ends the process only when exit_on_fatal is set (always without
// a debug object).
void fatal(const char* fmt, ...) QK_PRINTF(1, 2);
// "INTERNAL ERROR: <%04d> %s" ("FATAL" and the exit when exit_on_internal is set).
void vfatal(const char* fmt, va_list args);
void fatal_unless(bool ok, const char* fmt, ...) QK_PRINTF(2, 3);
// "WARN: <%04d> %s", counted as a warning.
void warn(const char* fmt, ...) QK_PRINTF(1, 2);

// ---- Trace ----
// A developer trace line: written when tracing is on, or always when the format begins with
// "|"; without a debug object always. A disabled call costs one flag test.
void printf(const char* fmt, ...) QK_PRINTF(1, 2);
void vprintf(const char* fmt, va_list args);
// Tracing belongs to the object: switching it needs one, and without one it is on.
void set_tracing(bool on);
bool tracing();
// The line writer: the caller's format expanded with its arguments, composed by flags.
void vprint_line(int flags, const char* fmt, va_list args);
// The line writer for a text that is already expanded (never read as a format).
void print_text(int flags, const char* text);
// Every line is also handed to the hook, before the other sinks; with or without an object.
// Returns the old hook.
line_hook set_line_hook(line_hook hook, void* data, void** old_data = nullptr);

// ---- Threads ----
// Thread registration: every thread started by threadbase registers on its own thread before
// its body runs and reports its end. The diagnostic name is the parent name and the thread
// name joined with "." (one dot).
void register_thread(threadbase* owner, uint32_t index, const char* parent_name, const char* thread_name, bool quiet);
void thread_finished(bool quiet);
// The calling thread's diagnostic name ("" for a thread that never registered).
const char* thread_name();
// Inside a catch handler: when the exception being handled is one only the diagnostics library
// knows (a structured exception), writes that exception's own report with the context and answers
// true; otherwise, and without the diagnostics library, false.
bool report_caught(const char* context);
// The calling thread's record; null for a thread that never registered.
threaddata* current_thread();
// The calling thread's allocation-tag slot (the memory manager reads and replaces it): the
// thread's record, or one process-wide slot while no diagnostics object exists.
const char*& thread_tag_slot() noexcept;

// ---- Mapped files ----
// The live maps of files and their bytes, with the largest figures seen: the mapped-file layer
// counts each view it maps and unmaps; the debug log's diagnostic aids print them. Locked; any thread.
void mapped_file_opened(int32_t bytes);
void mapped_file_closed(int32_t bytes);
struct file_counts {
  int32_t open_files, max_open_files, open_bytes, max_open_bytes;
};
file_counts get_file_counts();
// All four back to 0 (the diagnostic aids start afresh).
void reset_file_counts();

}  // namespace debug

// The assertion check: the condition text, the source name and the line go into the report.
#define QK_ASSERT(cond, src) ::debug::assertfailed(static_cast<bool>(cond), #cond, src, __LINE__)
