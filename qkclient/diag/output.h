// The user log: numbered messages of eight kinds for the operator, filtered by a level per kind,
// counted per kind and per number, shown on the console and written to the log file (with its
// header and footer lines, rotation, XML records in the localised mode and the error summary).
// The entry points every layer calls are in base/output.h; this header adds the rest.
//
// One process-wide object; every entry point reaches it. Before the object exists (start-up) or
// after it is gone, a message goes to the debug log instead. Any thread posts. The caller's text
// is expanded first and the line is composed from it as data, so no name or text ever acts as a
// format; secrets are masked in every line. The console, log-file and hook locks are taken one
// at a time, never nested. Levels, switches and the prefix are set at start-up, before other
// threads exist.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "base/output.h"
#include "diag/log_element.h"
#include "text/ustring.h"

namespace output {

// The user log object (diag/output_object.h).
class object;

// Called with every message that passes the level filter: kind, level, newline rule and the
// finished (expanded, masked) line. A message posted from inside the hook skips it.
using hook_fn = void (*)(void* data, int kind, int level, bool newline, const char* line);

struct summary_counts {
  int32_t warnings;
  int32_t errors;
  int32_t fatals;
};

// ---- Life cycle ----
object* instance() noexcept;
// Makes the object (once) with the program name as prefix; levels 1 for kinds 0 to 6, 0 for 7.
void create(const char* name);
// The same with the levels of kinds 0 to 6 given.
void create(const char* name, const int32_t levels[7]);
// Ends the debug redirection, closes the log file with its footer and deletes the object.
void destroy() noexcept;

// ---- Posting ----
// Shown when the kind's level is at least level; levels above 1 indent by "- " per step.
void msg_level(int kind, int level, const char* fmt, ...) QK_PRINTF(3, 4);
// Without the line-end rule.
void msg_raw(int kind, const char* fmt, ...) QK_PRINTF(2, 3);
void msg_level_raw(int kind, int level, const char* fmt, ...) QK_PRINTF(3, 4);
// Other programs' output passed through: always data, never a format; no line end added.
void msg_text(int kind, const char* text);
// A FATAL message at level 0 that also ends the run with EXIT_ABORT "Fatal error encountered".
void fatal(const char* fmt, ...) QK_PRINTF(1, 2);
// The common emitter.
void emit(int kind, int level, bool newline_rule, const char* fmt, va_list args, bool to_stdout);
// Into the log file only: no prefix, no time stamp, no count.
void log_only(const char* fmt, ...) QK_PRINTF(1, 2);

// ---- Levels and switches ----
// n < 0: every kind off; otherwise kinds 0 to n on (level 1) and the others off.
void set_verbosity(int n);
void set_level(int kind, int32_t value);
// Kinds 0 to 6; kind 7 gets 0.
void set_levels(const int32_t values[7]);
int32_t level(int kind);
bool level_at_least(int kind, int32_t level);
void set_time_format(int32_t timeformat, int32_t timezone);
void set_echo_console(bool on);
void set_forward_errors(bool on);
void set_show_timestamp(bool on);
void set_show_thread(bool on);
// The log file's 128-byte line buffer; off makes the file unbuffered from its next opening.
void set_buffered(bool on);
// The console streams (tests); null restores the standard output and error streams.
void set_console(FILE* out, FILE* err);
bool is_logging();
int32_t count_of(int kind);
// Warnings (with the debug log's), errors (FATAL and Error, with the debug log's), fatals.
summary_counts get_counts();
ustring prefix();
hook_fn set_hook(hook_fn hook, void* data, void** old_data = nullptr);
// Whether a log-file write failed; when so, first posts Error "One or more I/O error ...".
bool report_io_errors();
// Sets the prefix and recomputes the localised switch (OSTREL_LOG_L10N "true" and a product name).
void init_localisation(const char* program);
bool is_localised();

// ---- The log file ----
// Opens (appends to) the log file, mode 0600 when created; a file already open is closed with
// its "END" footer first. With redirect_debug the debug log goes into the file too; a temporary
// file is deleted when closed. False, with a Warning, when it cannot be opened.
bool open_log(const ustring& name, bool redirect_debug, bool temporary);
// The start-up's opening of the user log file: debug lines follow a file that is not
// temporary, and "Logging to %s" is posted only once the file really is open.
bool open_user_log(const ustring& name, bool temporary);
// Footer "END" (unless skip_footer), close, and delete a temporary file. False with no file open.
bool close_log(bool skip_footer = false);
ustring logname();
// Rotation: at most one per interval, once the file has rotate_size MiB; rotate_count > 1.
void set_rotation(int32_t count, int32_t size_mib, int64_t interval_ticks = 36000000000LL);
// name_%d.ext for the rotation index.
ustring rotated_log_name(int32_t index);
// The first free rotated slot, else the one written longest ago; -1 without rotation.
int32_t oldest_rotation_slot();
// The error summary of the run: counts, the exit code (when >= 0) and the per-number counts.
log_element write_errorsummary(int32_t exit_code);

}  // namespace output
