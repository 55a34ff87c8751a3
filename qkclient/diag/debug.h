// The process-wide diagnostics object: the developer trace (debug log), the assertion check every
// layer calls, numbered error and warning lines with their counts, and the per-thread records.
//
// Every entry point is static and reaches the one object of the process; each may be called from
// any thread and before the object exists (start-up) or after it is gone (teardown), in which case
// lines go to the standard error stream. Lines are composed from the caller's expanded text; the
// sinks (line hook, standard error, syslog, debug log file) are serialised by one output lock, and
// no sink ever throws out of the line writer. Settings are made at start-up, before other threads.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/memman.h"
#include "text/ustring.h"

class threadbase;
class threaddata;

#define QK_PRINTF(f, a) __attribute__((format(printf, f, a)))

class debug {
 public:
  QK_ALLOC_TAG("debug")

  // Line flags of the line writer.
  enum : int { LINE_ERROR = 1, LINE_SERVLOG = 2, LINE_STAMPED = 4, LINE_KEEP = 8 };

  using line_hook = void (*)(void* data, int flags, const char* line);
  using clock_fn = double (*)();
  // Receives the first 99 error records of the process (kind and expanded text).
  using record_sink = void (*)(void* data, const char* kind, const char* text);
  class logfile;

  // The process-wide object; null before start-up and after teardown.
  static debug* instance() noexcept;
  // Makes the object (once) and registers the calling thread as the main thread under appname.
  static void create(const char* appname);
  static void destroy() noexcept;
  ~debug();

  // ---- Assertions ----
  // Nothing when ok. For a registered source: "assert exception (%s), %s line %d" as an error
  // and a thrown server_exception with the registered code. Otherwise "assert error (%s), %s
  // line %d" as an internal error that returns (without a debug object: the fatal exit).
  static void assertfailed(bool ok, const char* cond, const char* src, int line);
  // Registers a source (its base name, any case) to throw; false when already present.
  static bool addsrcfileexception(const char* src, int code);
  static bool removesrcfileexception(const char* src);
  static bool delsrcfileexception(const char* src) { return removesrcfileexception(src); }
  // The code registered for a source, 1 when none is.
  static int32_t srcfile_msgerr(const char* src);

  // ---- Errors, warnings and numbered messages ----
  // "ERROR: <%04d> %s", counted, with demotion and repeat suppression.
  static void error(const char* fmt, ...) QK_PRINTF(1, 2);
  static void error_report(const char* fmt, ...) QK_PRINTF(1, 2);
  static void verror(const char* fmt, va_list args);
  // "FATAL ERROR: <%04d> %s"; ends the process only when exit_on_fatal is set (always without
  // a debug object).
  static void fatal(const char* fmt, ...) QK_PRINTF(1, 2);
  // "INTERNAL ERROR: <%04d> %s" ("FATAL" and the exit when exit_on_internal is set).
  static void vfatal(const char* fmt, va_list args);
  static void fatal_unless(bool ok, const char* fmt, ...) QK_PRINTF(2, 3);
  static void set_exit_on_fatal(bool on);
  // Whether debug::fatal ends the process.
  static bool exit_on_fatal();
  static void set_exit_on_internal(bool on);
  // A fatal exit aborts (core dump) instead of exiting with code 1.
  static void set_crash_on_fatal(bool on);
  // "WARN: <%04d> %s", counted as a warning.
  static void warn(const char* fmt, ...) QK_PRINTF(1, 2);
  static void warn_code(int32_t number, ...);
  // "<%04d> %s", not counted.
  static void msg(const char* fmt, ...) QK_PRINTF(1, 2);
  static void msg_code(int32_t number, ...);
  static void msg_prefixed(int32_t number, const char* prefix, const char* fmt, ...) QK_PRINTF(3, 4);

  // The number of a format: its "<n>" or "{n}" prefix, else its catalogue entry, else 0. text
  // receives the format after the prefix; braces, when given, whether the prefix used braces.
  static int32_t lookup_message_code(const char* fmt, const char** text, bool* braces = nullptr);
  // The catalogue text of a number; "(No Error Message)" outside the catalogue.
  static const char* message_text(int32_t number);
  // Replaces the message catalogue: two null-ended tables of program texts; the first numbered
  // from 0, the second from 5000 to 19999 and then from 40000. The texts must outlive the object.
  static void load_message_tables(const char* const* first, const char* const* second);
  // Appends the decimal elements to the demoted codes; reports the others (number 7792).
  static void parse_downgrade_error_codes(const std::vector<std::string>& list);
  static bool is_demoted(int32_t number);
  static void set_error_counting(bool on, int32_t limit);
  static int32_t count_error_code(int32_t number);
  static int32_t count_warning_code(int32_t number);
  // "n" or "n(count)" for every counted error number, joined by ", ".
  static ustring error_code_list();
  static int32_t error_count();
  static int32_t warning_count();
  static void set_record_sink(record_sink sink, void* data);
  // The repeat limit of set_error_counting (0: no limit).
  static int32_t suppress_limit();
  // (number, count) of every counted error or warning number, in number order; empty while
  // counting is off.
  static std::vector<std::pair<int32_t, int32_t>> error_counts();
  static std::vector<std::pair<int32_t, int32_t>> warning_counts();
  // The record receiver's text entry: the user log hands it its FATAL and Error lines.
  using text_sink = void (*)(void* data, const char* text);
  static void set_text_sink(text_sink sink, void* data);
  // Passes text to the text sink; false when none is set.
  static bool send_text(const char* text);

  // ---- Trace ----
  // A developer trace line: written when tracing is on, or always when the format begins with
  // "|"; without a debug object always. A disabled call costs one flag test.
  static void printf(const char* fmt, ...) QK_PRINTF(1, 2);
  static void vprintf(const char* fmt, va_list args);
  // A stamped line kept in memory while tracing is on; flush_kept writes them, newest first.
  static void printf_kept(const char* fmt, ...) QK_PRINTF(1, 2);
  static void flush_kept();
  static void set_tracing(bool on);
  static bool tracing();
  // The line writer: the caller's format expanded with its arguments, composed by flags.
  static void vprint_line(int flags, const char* fmt, va_list args);
  // The line writer for a text that is already expanded (never read as a format).
  static void print_text(int flags, const char* text);

  // ---- Sinks and settings ----
  // Every line is also handed to the hook, before the other sinks. Returns the old hook.
  static line_hook set_line_hook(line_hook hook, void* data, void** old_data = nullptr);
  // With a stream: debug lines go to it instead of the standard error stream; without: back.
  static void redirect(FILE* stream, bool user_log_stream = false);
  // Opens a named debug log file (rotated by size); false when it cannot be opened.
  static bool open_logfile(const char* path);
  static void set_logfile_max_size(int32_t bytes);
  static void set_logfile_keep_count(int32_t n);
  static void set_log_rotation(bool on);
  // Copies error lines to syslog under ident; null switches the copy off (the default).
  static void set_syslog(const char* ident);
  // style 1 ISO-8601, else the log form; zone 1 local time, else UTC.
  static void set_stamp_format(int32_t style, int32_t zone);
  static void set_line_tag(const char* text);
  static void set_app_tag(const char* name);    // "{%s} "
  static void set_app_tag_p(const char* name);  // "{P%s} "
  // The clock of the line stamps (seconds since 1970); null restores the system clock.
  static clock_fn set_clock(clock_fn clock);
  // The clock of the line stamps: the injected clock, else the system's (seconds since 1970).
  static double now();
  static void set_time_offset(double seconds);
  static void set_announce_threads(bool on);
  static void set_flush_each_line(bool on);

  // ---- Threads ----
  // Thread registration: every thread started by threadbase registers on its own thread before
  // its body runs and reports its end. The diagnostic name is the parent name and the thread
  // name joined with "." (one dot).
  static void register_thread(threadbase* owner, uint32_t index, const char* parent_name, const char* thread_name,
                              bool quiet);
  static void thread_finished(bool quiet);
  // The calling thread's diagnostic name ("" for a thread that never registered).
  static const char* thread_name();
  // The calling thread's record; null for a thread that never registered.
  static threaddata* current_thread();
  // The calling thread's allocation-tag slot (the memory manager reads and replaces it): the
  // thread's record, or one process-wide slot while no diagnostics object exists.
  static const char*& thread_tag_slot() noexcept;

 private:
  explicit debug(const char* appname);
  debug(const debug&) = delete;
  debug& operator=(const debug&) = delete;

  static void doerror_low(const char* kind, const char* fmt, va_list args);
  static void write_warning(debug* d, int32_t number, const char* body);
  static void fatal_exit();
  void load_tables(const char* const* first, const char* const* second);
  void write_line(int flags, const char* body, size_t length);
  void write_sinks(int flags, const char* line, size_t length, const char* cut);
  const char* retain(const std::string& text);

  std::atomic<bool> tracing_{true};
  std::atomic<bool> announce_threads_{false};
  std::atomic<bool> exit_on_fatal_{false};
  std::atomic<bool> exit_on_internal_{false};
  std::atomic<bool> crash_on_fatal_{false};
  std::atomic<bool> flush_each_line_{false};
  std::atomic<bool> counting_{false};
  std::atomic<int32_t> suppress_limit_{0};
  std::atomic<int32_t> stamp_format_{0};
  std::atomic<int32_t> stamp_zone_{0};
  std::atomic<double> time_offset_{0.0};
  std::atomic<int32_t> error_count_{0};
  std::atomic<int32_t> warning_count_{0};
  std::atomic<const char*> app_name_;
  std::atomic<const char*> line_tag_;
  std::vector<std::string*> retained_;  // texts of app_name_ and line_tag_, freed at teardown

  std::recursive_mutex output_lock_;  // all sinks and the kept lines
  bool stderr_off_ = false;
  logfile* logfile_ = nullptr;
  bool syslog_on_ = false;
  std::string syslog_ident_;
  std::vector<std::string> kept_lines_;  // oldest first
  int32_t log_max_size_ = 26214400;
  int32_t log_keep_count_ = 100;

  std::mutex counts_lock_;  // the per-number counts, the demoted codes and the record sink
  std::vector<int32_t> demoted_codes_;
  std::map<int32_t, int32_t> error_counts_;
  std::map<int32_t, int32_t> warning_counts_;
  record_sink record_sink_ = nullptr;
  void* record_data_ = nullptr;
  text_sink text_sink_ = nullptr;
  void* text_data_ = nullptr;

  // The message catalogue, set up before other threads start.
  const char* const* first_table_ = nullptr;
  const char* const* second_table_ = nullptr;
  int32_t first_table_count_ = 0;
  int32_t second_table_count_ = 0;
  std::unordered_map<std::string, int32_t> message_map_;
};

// The assertion check: the condition text, the source name and the line go into the report.
#define QK_ASSERT(cond, src) ::debug::assertfailed(static_cast<bool>(cond), #cond, src, __LINE__)
