// The user log: numbered messages of eight kinds for the operator, filtered by a level per kind,
// counted per kind and per number, shown on the console and written to the log file (with its
// header and footer lines, rotation, XML records in the localised mode and the error summary).
//
// One process-wide object; every entry point is static and reaches it. Before the object exists
// (start-up) or after it is gone, a message goes to the debug log instead. Any thread posts. The
// caller's text is expanded first and the line is composed from it as data, so no name or text
// ever acts as a format; secrets are masked in every line. The console, log-file and hook locks
// are taken one at a time, never nested. Levels, switches and the prefix are set at start-up,
// before other threads exist.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/avl_tree.h"
#include "diag/debug.h"
#include "diag/log_element.h"
#include "diag/output_xml.h"
#include "text/ustring.h"

class output {
 public:
  QK_ALLOC_TAG("output")

  // Message kinds; 4 to 6 carry lower-priority information and have no name.
  enum kind : int { FATAL = 0, ERROR = 1, WARNING = 2, INFO = 3, INFO4 = 4, INFO5 = 5, INFO6 = 6, STATS = 7 };
  enum : int {
    MSG_FATAL = 0,
    MSG_ERROR = 1,
    MSG_WARNING = 2,
    MSG_INFO = 3,
    MSG_PLAIN = 4,
    MSG_VERBOSE = 5,
    MSG_DEBUG = 6,
    MSG_STATS = 7
  };
  static constexpr int KINDS = 8;

  // Called with every message that passes the level filter: kind, level, newline rule and the
  // finished (expanded, masked) line. A message posted from inside the hook skips it.
  using hook_fn = void (*)(void* data, int kind, int level, bool newline, const char* line);

  struct summary_counts {
    int32_t warnings;
    int32_t errors;
    int32_t fatals;
  };

  // ---- Life cycle ----
  static output* instance() noexcept;
  // Makes the object (once) with the program name as prefix; levels 1 for kinds 0 to 6, 0 for 7.
  static void create(const char* name);
  // The same with the levels of kinds 0 to 6 given.
  static void create(const char* name, const int32_t levels[7]);
  // Ends the debug redirection, closes the log file with its footer and deletes the object.
  static void destroy() noexcept;
  ~output();

  // ---- Posting ----
  // Level 1, a line end added when the text has none.
  static void msg(int kind, const char* fmt, ...) QK_PRINTF(2, 3);
  static void vmsg(int kind, const char* fmt, va_list args);
  // Shown when the kind's level is at least level; levels above 1 indent by "- " per step.
  static void msg_level(int kind, int level, const char* fmt, ...) QK_PRINTF(3, 4);
  // Without the line-end rule.
  static void msg_raw(int kind, const char* fmt, ...) QK_PRINTF(2, 3);
  static void msg_level_raw(int kind, int level, const char* fmt, ...) QK_PRINTF(3, 4);
  // Other programs' output passed through: always data, never a format; no line end added.
  static void msg_text(int kind, const char* text);
  // As msg; the console part goes through the plain narrow stream functions.
  static void msg_stdout(int kind, const char* fmt, ...) QK_PRINTF(2, 3);
  // A FATAL message at level 0 that also ends the run with EXIT_ABORT "Fatal error encountered".
  static void fatal(const char* fmt, ...) QK_PRINTF(1, 2);
  // The common emitter.
  static void emit(int kind, int level, bool newline_rule, const char* fmt, va_list args, bool to_stdout);
  // Into the log file only: no prefix, no time stamp, no count.
  static void log_only(const char* fmt, ...) QK_PRINTF(1, 2);
  // "FATAL", "Error", "Warning", "Info", "Stats", or "" for 4 to 6.
  static const char* kind_name(int kind);

  // ---- Levels and switches ----
  // n < 0: every kind off; otherwise kinds 0 to n on (level 1) and the others off.
  static void set_verbosity(int n);
  static void set_level(int kind, int32_t value);
  // Kinds 0 to 6; kind 7 gets 0.
  static void set_levels(const int32_t values[7]);
  static int32_t level(int kind);
  static bool level_at_least(int kind, int32_t level);
  static void set_time_format(int32_t timeformat, int32_t timezone);
  static void set_echo_console(bool on);
  static void set_forward_errors(bool on);
  static void set_show_timestamp(bool on);
  static void set_show_thread(bool on);
  // The log file's 128-byte line buffer; off makes the file unbuffered from its next opening.
  static void set_buffered(bool on);
  // The console streams (tests); null restores the standard output and error streams.
  static void set_console(FILE* out, FILE* err);
  static bool is_logging();
  static int32_t count_of(int kind);
  // Warnings (with the debug log's), errors (FATAL and Error, with the debug log's), fatals.
  static summary_counts get_counts();
  static ustring prefix();
  static hook_fn set_hook(hook_fn hook, void* data, void** old_data = nullptr);
  // Whether a log-file write failed; when so, first posts Error "One or more I/O error ...".
  static bool report_io_errors();
  // Sets the prefix and recomputes the localised switch (OSTREL_LOG_L10N "true" and a product name).
  static void init_localisation(const char* program);
  static bool is_localised();

  // ---- The log file ----
  // Opens (appends to) the log file, mode 0600 when created; a file already open is closed with
  // its "END" footer first. With redirect_debug the debug log goes into the file too; a temporary
  // file is deleted when closed. False, with a Warning, when it cannot be opened.
  static bool open_log(const ustring& name, bool redirect_debug, bool temporary);
  // The start-up's opening of the user log file: debug lines follow a file that is not
  // temporary, and "Logging to %s" is posted only once the file really is open.
  static bool open_user_log(const ustring& name, bool temporary);
  // Footer "END" (unless skip_footer), close, and delete a temporary file. False with no file open.
  static bool close_log(bool skip_footer = false);
  static ustring logname();
  // Rotation: at most one per interval, once the file has rotate_size MiB; rotate_count > 1.
  static void set_rotation(int32_t count, int32_t size_mib, int64_t interval_ticks = 36000000000LL);
  // name_%d.ext for the rotation index.
  static ustring rotated_log_name(int32_t index);
  // The first free rotated slot, else the one written longest ago; -1 without rotation.
  static int32_t oldest_rotation_slot();
  // The error summary of the run: counts, the exit code (when >= 0) and the per-number counts.
  static log_element write_errorsummary(int32_t exit_code);

 private:
  explicit output(const char* name);
  output(const output&) = delete;
  output& operator=(const output&) = delete;

  static void fallback(int kind, const char* fmt, va_list args);
  void write_console(int kind, const std::string& line, double now);
  void write_file(int kind, int level, const std::string& text, int32_t number, va_list args, const std::string& line,
                  double now);
  void call_hook(int kind, int level, bool newline, const std::string& line);
  void compute_localised();

  // Log-file internals; log_lock_ is held.
  bool write_header(const char* reason, FILE* stream, bool redirect_debug, bool temporary);
  bool write_footer(const char* reason, bool skip);
  void log_printf(const char* fmt, ...);
  void put(const std::string& text);
  void rotate_if_needed();
  void end_redirection();
  ustring rotated_name_locked(int32_t index) const;

  // XML records; log_lock_ is held.
  void add_message_args(const std::string& text, int32_t number, va_list args, output_xml* occurrence,
                        std::vector<output_xmlp>& records);
  void write_records(output_xml* occurrence, const std::vector<output_xmlp>& records);
  void announce(int32_t number, const std::string& text, std::vector<output_xmlp>& records);

  std::atomic<int32_t> levels_[KINDS];
  std::atomic<int32_t> counts_[KINDS];
  std::atomic<bool> echo_console_{true};
  std::atomic<bool> forward_errors_{true};
  std::atomic<bool> logging_{false};
  std::atomic<bool> log_io_error_{false};
  std::atomic<bool> console_io_error_{false};
  std::atomic<bool> show_timestamp_{false};
  std::atomic<bool> show_thread_{false};
  std::atomic<bool> buffered_{true};
  std::atomic<bool> localised_{false};
  std::atomic<int32_t> timeformat_{0};
  std::atomic<int32_t> timezone_{0};
  std::string prefix_;

  std::mutex console_lock_;
  FILE* console_out_ = nullptr;  // null: the standard streams
  FILE* console_err_ = nullptr;

  std::mutex log_lock_;  // the file, its name, rotation and the announced numbers
  FILE* logfile_ = nullptr;
  std::string logname_;
  bool temporary_ = false;
  bool debug_redirected_ = false;
  char logbuf_[128];
  int32_t rotate_count_ = 0;
  int32_t rotate_size_ = 0;
  int64_t rotate_interval_ = 36000000000LL;
  int32_t rotate_index_ = 0;
  int64_t last_rotation_ = -1;
  pellox::avl_tree<pellox::Node> announced_;

  std::recursive_mutex hook_lock_;
  hook_fn hook_ = nullptr;
  void* hook_data_ = nullptr;
};
