// The user log object's state, shared by the source files of the user log (output.cpp, the
// emitter, levels and switches; output_logfile_posix.cpp, the log file; output_records.cpp, the
// XML records). Not part of the interface: callers use diag/output.h. The atomics are read
// without a lock; console_lock guards the console streams, log_lock the file, its name,
// rotation and the announced numbers, hook_lock the hook.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/avl_tree.h"
#include "base/debug_table.h"
#include "base/memman.h"
#include "diag/output.h"
#include "diag/output_xml.h"

class output::object {
 public:
  QK_ALLOC_TAG("output")

  explicit object(const char* name);
  ~object();
  object(const object&) = delete;
  object& operator=(const object&) = delete;

  void write_console(int kind, const std::string& line, double now);
  void write_file(int kind, int level, const std::string& text, int32_t number, va_list args, const std::string& line,
                  double now);
  void call_hook(int kind, int level, bool newline, const std::string& line);
  void compute_localised();
  // Hands the crash handler the sinks and line form of now (log_lock_ held).
  void prepare_crash_report();
  // The same, taking log_lock_.
  void reprepare_crash_report();

  // Log-file internals; log_lock_ is held.
  bool write_header(const char* reason, FILE* stream, bool redirect_debug, bool temporary);
  bool write_footer(const char* reason, bool skip);
  void log_printf(const char* fmt, ...);
  void put(const std::string& text);
  void rotate_if_needed();
  // Keeps a rotated file open until the next rotation (closing the one kept before), and closes
  // the kept one.
  void retire(FILE* file);
  void close_retired();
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
  std::atomic<int> console_err_fd_{2};  // the descriptor of the stream of Error lines

  std::mutex log_lock_;  // the file, its name, rotation and the announced numbers
  FILE* logfile_ = nullptr;
  FILE* retired_ = nullptr;  // the file before the last rotation, kept open for a crash report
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

namespace output::detail {
// output::msg and output::msg_stdout as the seam's table hands them to the user log.
void post(int kind, const char* fmt, va_list args, bool to_stdout);

// The user log for the scope of one call, held against teardown.
using held_log = debug::detail::held<object, instance>;
}  // namespace output::detail
