// Error, warning and numbered-message lines of the debug object: message numbers from prefixes
// and the catalogue, per-number counts, repeat suppression, demotion and the fatal exit.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/linebuf.h"
#include "base/memman.h"
#include "diag/debug.h"

namespace detail {
int32_t& error_depth();
}

namespace {

constexpr int32_t kRecordLimit = 100;

// Restores the recursion guard on every way out of the emitter.
class depth_guard {
 public:
  depth_guard() : depth_(detail::error_depth()) { ++depth_; }
  ~depth_guard() { --depth_; }
  depth_guard(const depth_guard&) = delete;
  depth_guard& operator=(const depth_guard&) = delete;

 private:
  int32_t& depth_;
};

void append_suppression(linebuf& line, int32_t limit) {
  line.appendf(" - Message reported %d times, further occurences will be suppressed", limit);
}

}  // namespace

// ---- Message numbers ----

int32_t debug::lookup_message_code(const char* fmt, const char** text, bool* braces) {
  if (text) *text = fmt;
  if (braces) *braces = false;
  debug* d = instance();
  if (!d || !fmt) return 0;
  size_t length = strlen(fmt);
  if (length > 3 && (fmt[0] == '<' || fmt[0] == '{')) {
    const char* close = strchr(fmt + 1, fmt[0] == '<' ? '>' : '}');
    if (close && close > fmt + 1) {
      // The leading decimal part of the bracketed text.
      const char* p = fmt + 1;
      bool negative = *p == '-';
      if (*p == '-' || *p == '+') ++p;
      int64_t value = 0;
      const char* digits = p;
      while (p < close && *p >= '0' && *p <= '9') {
        if (value < 100000000) value = value * 10 + (*p - '0');
        ++p;
      }
      bool all_digits = p == close && p > digits && fmt[1] != '-' && fmt[1] != '+';
      if (p > digits && !negative && (value > 0 || all_digits)) {
        if (text) *text = close + 1;
        if (braces) *braces = fmt[0] == '{';
        return static_cast<int32_t>(value);
      }
    }
  }
  auto it = d->message_map_.find(fmt);
  if (it != d->message_map_.end()) return it->second;
  if (!strchr(fmt, '\n')) return 0;
  std::string flat;
  for (const char* p = fmt; *p; ++p)
    if (*p != '\n') flat += *p;
  it = d->message_map_.find(flat);
  return it == d->message_map_.end() ? 0 : it->second;
}

const char* debug::message_text(int32_t number) {
  debug* d = instance();
  if (!d) return "(No Error Message - this == NULL)";
  const char* row = nullptr;
  if (number >= 1 && number < d->first_table_count_) {
    row = d->first_table_[number];
  } else if (number >= 5000 && number <= 19999 && number - 5000 < d->second_table_count_) {
    row = d->second_table_[number - 5000];
  } else if (number >= 40000 && number - 40000 + 15000 < d->second_table_count_) {
    row = d->second_table_[number - 40000 + 15000];
  }
  return row ? row : "(No Error Message)";
}

void debug::load_message_tables(const char* const* first, const char* const* second) {
  if (debug* d = instance()) d->load_tables(first, second);
}

void debug::load_tables(const char* const* first, const char* const* second) {
  message_map_.clear();
  first_table_ = first;
  second_table_ = second;
  first_table_count_ = 0;
  second_table_count_ = 0;
  auto enter = [this](const char* row, int32_t number) {
    if (row && *row && *row != '#') message_map_[row] = number;
  };
  for (int32_t i = 0; first && first[i]; ++i, ++first_table_count_) enter(first[i], i);
  for (int32_t i = 0; second && second[i]; ++i, ++second_table_count_)
    enter(second[i], i < 15000 ? 5000 + i : 40000 + (i - 15000));
}

// ---- Counting, demotion, records ----

void debug::parse_downgrade_error_codes(const std::vector<std::string>& list) {
  debug* d = instance();
  if (!d) return;
  for (const std::string& element : list) {
    bool decimal = !element.empty() && element.size() < 10;
    for (char c : element) decimal = decimal && c >= '0' && c <= '9';
    if (!decimal) {
      error("<7792>Downgrade error-code list must be in decimal value");
      continue;
    }
    std::lock_guard<std::mutex> hold(d->counts_lock_);
    d->demoted_codes_.push_back(static_cast<int32_t>(strtol(element.c_str(), nullptr, 10)));
  }
}

bool debug::is_demoted(int32_t number) {
  debug* d = instance();
  if (!d) return false;
  std::lock_guard<std::mutex> hold(d->counts_lock_);
  for (int32_t c : d->demoted_codes_)
    if (c == number) return true;
  return false;
}

void debug::set_error_counting(bool on, int32_t limit) {
  debug* d = instance();
  if (!d) return;
  std::lock_guard<std::mutex> hold(d->counts_lock_);
  d->counting_ = on;
  d->suppress_limit_ = limit;
  if (!on) {
    d->error_counts_.clear();
    d->warning_counts_.clear();
  }
}

int32_t debug::count_error_code(int32_t number) {
  debug* d = instance();
  if (!d || !d->counting_) return 0;
  std::lock_guard<std::mutex> hold(d->counts_lock_);
  return ++d->error_counts_[number];
}

int32_t debug::count_warning_code(int32_t number) {
  debug* d = instance();
  if (!d || !d->counting_) return 0;
  std::lock_guard<std::mutex> hold(d->counts_lock_);
  return ++d->warning_counts_[number];
}

ustring debug::error_code_list() {
  debug* d = instance();
  if (!d) return ustring();
  linebuf list;
  std::lock_guard<std::mutex> hold(d->counts_lock_);
  for (const auto& [number, count] : d->error_counts_) {
    if (list.size()) list.append(", ", 2);
    if (count == 1)
      list.appendf("%d", number);
    else
      list.appendf("%d(%d)", number, count);
  }
  return ustring(std::string(list.data(), list.size()));
}

int32_t debug::error_count() {
  debug* d = instance();
  return d ? d->error_count_.load() : 0;
}

int32_t debug::warning_count() {
  debug* d = instance();
  return d ? d->warning_count_.load() : 0;
}

void debug::set_record_sink(record_sink sink, void* data) {
  debug* d = instance();
  if (!d) return;
  std::lock_guard<std::mutex> hold(d->counts_lock_);
  d->record_sink_ = sink;
  d->record_data_ = data;
}

int32_t debug::suppress_limit() {
  debug* d = instance();
  return d ? d->suppress_limit_.load() : 0;
}

std::vector<std::pair<int32_t, int32_t>> debug::error_counts() {
  debug* d = instance();
  if (!d) return {};
  std::lock_guard<std::mutex> hold(d->counts_lock_);
  return {d->error_counts_.begin(), d->error_counts_.end()};
}

std::vector<std::pair<int32_t, int32_t>> debug::warning_counts() {
  debug* d = instance();
  if (!d) return {};
  std::lock_guard<std::mutex> hold(d->counts_lock_);
  return {d->warning_counts_.begin(), d->warning_counts_.end()};
}

void debug::set_text_sink(text_sink sink, void* data) {
  debug* d = instance();
  if (!d) return;
  std::lock_guard<std::mutex> hold(d->counts_lock_);
  d->text_sink_ = sink;
  d->text_data_ = data;
}

bool debug::send_text(const char* text) {
  debug* d = instance();
  if (!d) return false;
  text_sink sink;
  void* data;
  {
    std::lock_guard<std::mutex> hold(d->counts_lock_);
    sink = d->text_sink_;
    data = d->text_data_;
  }
  if (!sink) return false;
  try {
    sink(data, text ? text : "");
  } catch (...) {
  }
  return true;
}

// ---- The emitters ----

void debug::doerror_low(const char* kind, const char* fmt, va_list args) {
  if (detail::error_depth() > 0) {
    fputs("doerror_low recursion detected\n", stderr);
    return;
  }
  depth_guard guard;
  const char* text = fmt;
  int32_t number = lookup_message_code(fmt, &text);
  if (number == 0) number = 1;
  linebuf body;
  body.append_format(text, args);
  debug* d = instance();
  linebuf line;
  if (strcmp(kind, "ERROR") == 0) {
    if (is_demoted(number)) {
      d->warning_count_.fetch_add(1);
      write_warning(d, number, body.data());
      return;
    }
    line.appendf("%s: <%04d> ", kind, number);
    line.append(body.data(), body.size());
    int32_t count = count_error_code(number);
    int32_t limit = d ? d->suppress_limit_.load() : 0;
    if (limit > 0 && count > limit) return;
    if (limit > 0 && count == limit) append_suppression(line, limit);
  } else {
    line.appendf("%s ERROR: <%04d> ", kind, number);
    line.append(body.data(), body.size());
  }
  print_text(LINE_ERROR | LINE_SERVLOG | LINE_STAMPED, line.data());
  if (!d || d->error_count_.load() >= kRecordLimit) return;
  record_sink sink;
  void* data;
  {
    std::lock_guard<std::mutex> hold(d->counts_lock_);
    sink = d->record_sink_;
    data = d->record_data_;
  }
  if (sink) {
    std::string cut(body.data(), body.size() < 4095 ? body.size() : 4095);
    try {
      sink(data, kind, cut.c_str());
    } catch (...) {
    }
  }
}

void debug::write_warning(debug* d, int32_t number, const char* body) {
  linebuf line;
  line.appendf("WARN: <%04d> ", number);
  line.append(body);
  int32_t count = count_warning_code(number);
  int32_t limit = d ? d->suppress_limit_.load() : 0;
  if (limit > 0 && count > limit) return;
  if (limit > 0 && count == limit) append_suppression(line, limit);
  print_text(LINE_SERVLOG | LINE_STAMPED, line.data());
}

void debug::verror(const char* fmt, va_list args) { doerror_low("ERROR", fmt, args); }

void debug::error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  doerror_low("ERROR", fmt, args);
  va_end(args);
}

void debug::error_report(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  doerror_low("ERROR", fmt, args);
  va_end(args);
}

void debug::fatal(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  doerror_low("FATAL", fmt, args);
  va_end(args);
  debug* d = instance();
  if (!d || d->exit_on_fatal_) fatal_exit();
}

void debug::vfatal(const char* fmt, va_list args) {
  debug* d = instance();
  bool exits = !d || d->exit_on_internal_;
  doerror_low(d && d->exit_on_internal_ ? "FATAL" : "INTERNAL", fmt, args);
  if (exits) fatal_exit();
}

void debug::fatal_unless(bool ok, const char* fmt, ...) {
  if (ok) return;
  va_list args;
  va_start(args, fmt);
  vfatal(fmt, args);
  va_end(args);
}

void debug::fatal_exit() {
  memman::allocreport(false);
  debug* d = instance();
  fflush(nullptr);
  if (d && d->crash_on_fatal_) abort();  // leaves a core dump for the system's crash handling
  _exit(1);
}

void debug::set_exit_on_fatal(bool on) {
  if (debug* d = instance()) d->exit_on_fatal_ = on;
}

bool debug::exit_on_fatal() {
  debug* d = instance();
  return !d || d->exit_on_fatal_;
}

void debug::set_exit_on_internal(bool on) {
  if (debug* d = instance()) d->exit_on_internal_ = on;
}

void debug::set_crash_on_fatal(bool on) {
  if (debug* d = instance()) d->crash_on_fatal_ = on;
}

void debug::warn(const char* fmt, ...) {
  debug* d = instance();
  if (d) d->warning_count_.fetch_add(1);
  const char* text = fmt;
  int32_t number = lookup_message_code(fmt, &text);
  va_list args;
  va_start(args, fmt);
  linebuf body;
  body.append_format(text, args);
  va_end(args);
  write_warning(d, number, body.data());
}

void debug::warn_code(int32_t number, ...) {
  debug* d = instance();
  if (d) d->warning_count_.fetch_add(1);
  va_list args;
  va_start(args, number);
  linebuf body;
  body.append_format(message_text(number), args);  // catalogue texts are the program's own formats
  va_end(args);
  write_warning(d, number, body.data());
}

void debug::msg(const char* fmt, ...) {
  const char* text = fmt;
  int32_t number = lookup_message_code(fmt, &text);
  linebuf line;
  line.appendf("<%04d> ", number);
  va_list args;
  va_start(args, fmt);
  line.append_format(text, args);
  va_end(args);
  print_text(LINE_SERVLOG | LINE_STAMPED, line.data());
}

void debug::msg_code(int32_t number, ...) {
  linebuf line;
  line.appendf("<%04d> ", number);
  va_list args;
  va_start(args, number);
  line.append_format(message_text(number), args);
  va_end(args);
  print_text(LINE_SERVLOG | LINE_STAMPED, line.data());
}

void debug::msg_prefixed(int32_t number, const char* prefix, const char* fmt, ...) {
  linebuf line;
  line.appendf("<%04d> ", number);
  line.append(prefix);
  va_list args;
  va_start(args, fmt);
  line.append_format(fmt, args);
  va_end(args);
  print_text(LINE_SERVLOG | LINE_STAMPED, line.data());
}
