// The process-wide diagnostics object: the developer trace (debug log), the assertion check every
// layer calls, numbered error and warning lines with their counts, and the per-thread records.
// The entry points every layer calls are in base/debug.h; this header adds the object's life
// cycle, its message catalogue and counts, its sinks and its settings.
//
// Every entry point reaches the one object of the process; each may be called from any thread
// and before the object exists (start-up) or after it is gone (teardown), in which case lines go
// to the standard error stream. Lines are composed from the caller's expanded text; the sinks
// (line hook, standard error, syslog, debug log file) are serialised by one output lock, and no
// sink ever throws out of the line writer. Settings are made at start-up, before other threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "text/ustring.h"

namespace debug {

using clock_fn = double (*)();
// Receives the first 99 error records of the process (kind and expanded text).
using record_sink = void (*)(void* data, const char* kind, const char* text);
// The record receiver's text entry: the user log hands it its FATAL and Error lines.
using text_sink = void (*)(void* data, const char* text);
class logfile;

// Makes the object (once) and registers the calling thread as the main thread under appname.
void create(const char* appname);

// ---- Errors, warnings and numbered messages ----
void set_exit_on_fatal(bool on);
// Whether debug::fatal ends the process.
bool exit_on_fatal();
void set_exit_on_internal(bool on);
// A fatal exit aborts (core dump) instead of exiting with code 1.
void set_crash_on_fatal(bool on);
void warn_code(int32_t number, ...);
// "<%04d> %s", not counted.
void msg(const char* fmt, ...) QK_PRINTF(1, 2);
void msg_code(int32_t number, ...);
void msg_prefixed(int32_t number, const char* prefix, const char* fmt, ...) QK_PRINTF(3, 4);

// The number of a format: its "<n>" or "{n}" prefix, else its catalogue entry, else 0. text
// receives the format after the prefix; braces, when given, whether the prefix used braces.
int32_t lookup_message_code(const char* fmt, const char** text, bool* braces = nullptr);
// The catalogue text of a number; "(No Error Message)" outside the catalogue.
const char* message_text(int32_t number);
// Replaces the message catalogue: two null-ended tables of program texts; the first numbered
// from 0, the second from 5000 to 19999 and then from 40000. The texts must outlive the object.
void load_message_tables(const char* const* first, const char* const* second);
// Appends the decimal elements to the demoted codes; reports the others (number 7792).
void parse_downgrade_error_codes(const std::vector<std::string>& list);
bool is_demoted(int32_t number);
void set_error_counting(bool on, int32_t limit);
int32_t count_error_code(int32_t number);
int32_t count_warning_code(int32_t number);
// "n" or "n(count)" for every counted error number, joined by ", ", in the table's key order.
ustring error_code_list();
int32_t error_count();
int32_t warning_count();
void set_record_sink(record_sink sink, void* data);
// The repeat limit of set_error_counting (0: no limit).
int32_t suppress_limit();
// (number, count) of every counted error or warning number, in the order in which the count table
// (32 buckets by the number's complement) lists its keys; empty while counting is off.
std::vector<std::pair<int32_t, int32_t>> error_counts();
std::vector<std::pair<int32_t, int32_t>> warning_counts();
void set_text_sink(text_sink sink, void* data);
// Passes text to the text sink; false when none is set.
bool send_text(const char* text);

// ---- Trace ----
// A stamped line kept in memory while tracing is on; flush_kept writes them, newest first.
void printf_kept(const char* fmt, ...) QK_PRINTF(1, 2);
void flush_kept();

// ---- Sinks and settings ----
// With a stream: debug lines go to it instead of the standard error stream; without: back.
void redirect(FILE* stream, bool user_log_stream = false);
// Opens a named debug log file (rotated by size); false when it cannot be opened.
bool open_logfile(const char* path);
void set_logfile_max_size(int32_t bytes);
void set_logfile_keep_count(int32_t n);
// The rotate switch of the open debug log file and of the open server log.
void set_log_rotation(bool on);
// Opens a new server log (the sink of LINE_SERVLOG lines), replacing an open one.
bool open_servlogfile(const char* path);
// Bytes written to the server log (its history included); -1 when none is open.
int64_t servlog_size();
// The server log's line at a global position and the position after it; the position itself and
// the empty text when no server log is open.
void servlog_read(int64_t position, int64_t& next_position, ustring& text);
// Copies error lines to syslog under ident; null switches the copy off (the default).
void set_syslog(const char* ident);
// style 1 ISO-8601, else the log form; zone 1 local time, else UTC.
void set_stamp_format(int32_t style, int32_t zone);
void set_line_tag(const char* text);
void set_app_tag(const char* name);    // "{%s} "
void set_app_tag_p(const char* name);  // "{P%s} "
// The clock of the line stamps (seconds since 1970); null restores the system clock.
clock_fn set_clock(clock_fn clock);
// The clock of the line stamps: the injected clock, else the system's (seconds since 1970).
double now();
void set_time_offset(double seconds);
void set_announce_threads(bool on);
void set_flush_each_line(bool on);

}  // namespace debug
