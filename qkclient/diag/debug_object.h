// The diagnostics object's state, shared by the source files of the debug log (debug.cpp, the
// line writer and settings; debug_errors.cpp, the error emitters and the catalogue). Not part of
// the interface: callers use diag/debug.h. The atomics are read without a lock; output_lock
// guards the sinks and the kept lines, counts_lock the per-number counts, the demoted codes and
// the receivers.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/debug_table.h"
#include "base/memman.h"
#include "base/tassoc.h"
#include "diag/debug.h"

// The per-number counts of errors and of warnings.
using errorcountmaptype = tassoc<scalar<int32_t>, int32_t>;
class servlogfile;

class debug::object {
 public:
  QK_ALLOC_TAG("debug")

  // The longest line the hook, the kept lines and syslog take; the log file marks a longer one
  // as overflowed.
  static constexpr size_t line_limit = 4096;

  explicit object(const char* appname);
  ~object();
  object(const object&) = delete;
  object& operator=(const object&) = delete;

  void load_tables(const char* const* first, const char* const* second);
  void write_line(int flags, const char* body, size_t length);
  void write_sinks(int flags, const char* line, size_t length, const char* cut);
  // Keeps a copy of text until teardown: readers compose lines from it without a lock.
  const char* retain(const std::string& text);
  // Hands the crash handler the sinks and line form of now (output_lock held).
  void prepare_crash_report();

  std::atomic<bool> announce_threads{false};
  std::atomic<bool> exit_on_fatal{false};
  std::atomic<bool> exit_on_internal{false};
  std::atomic<bool> crash_on_fatal{false};
  std::atomic<bool> flush_each_line{false};
  std::atomic<bool> counting{false};
  std::atomic<int32_t> suppress_limit{0};
  std::atomic<int32_t> stamp_format{0};
  std::atomic<int32_t> stamp_zone{0};
  std::atomic<double> time_offset{0.0};
  std::atomic<int32_t> error_count{0};
  std::atomic<int32_t> warning_count{0};
  std::atomic<const char*> app_name;
  std::atomic<const char*> line_tag;
  std::vector<std::string*> retained;  // texts of app_name and line_tag, freed at teardown

  std::recursive_mutex output_lock;  // all sinks and the kept lines
  bool stderr_off = false;
  logfile* log = nullptr;
  servlogfile* servlog = nullptr;  // the server log: lines written with LINE_SERVLOG
  bool syslog_on = false;
  std::string syslog_ident;
  std::vector<std::string> kept_lines;  // oldest first
  int32_t prepared_opens = -1;          // the debug log file's opens when the crash report was prepared
  int32_t log_max_size = 26214400;
  int32_t log_keep_count = 100;

  std::mutex counts_lock;  // the per-number counts, the demoted codes and the receivers
  std::vector<int32_t> demoted_codes;
  // Message number to count, in 32 buckets; listed in the table's key order. Guarded by
  // counts_lock, so the tables take no lock of their own.
  errorcountmaptype error_counts{32, false};
  errorcountmaptype warning_counts{32, false};
  record_sink record_sink_fn = nullptr;
  void* record_data = nullptr;
  text_sink text_sink_fn = nullptr;
  void* text_data = nullptr;

  // The message catalogue, set up before other threads start.
  const char* const* first_table = nullptr;
  const char* const* second_table = nullptr;
  int32_t first_table_count = 0;
  int32_t second_table_count = 0;
  std::unordered_map<std::string, int32_t> message_map;
};

namespace debug::detail {
// The debug object for the scope of one call, held against teardown.
using held_object = held<object, instance>;

// Installs the seam's table and the thread observer (once; the debug and user-log objects' makers).
void install_table();
// True on a thread while it is inside the sinks: the crash handler must not wait for the
// writer's own lock.
extern thread_local bool t_in_output;
// The error emitters that the seam's table points to (debug_errors.cpp).
void emit_error(const char* fmt, va_list args);
void emit_fatal(const char* fmt, va_list args);
void emit_internal(const char* fmt, va_list args);
void emit_warn(const char* fmt, va_list args);
}  // namespace debug::detail
