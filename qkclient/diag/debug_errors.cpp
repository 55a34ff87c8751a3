// Error, warning and numbered-message lines of the debug object: message numbers from prefixes
// and the catalogue, per-number counts, repeat suppression, demotion and the fatal exit.
#include <cstdlib>
#include <cstring>

#include "base/debug_table.h"
#include "base/linebuf.h"
#include "diag/debug.h"
#include "diag/debug_object.h"
#include "text/secretmask.h"

namespace {

// Turns format strings and catalogue numbers into numbered log lines. An error or warning passes
// through number lookup, formatting, counting and the suppression limit before print_text writes
// it; an error may be demoted to a warning on the way, otherwise it goes on to the record sink,
// and fatal and internal ones may end the process. The shared state sits in the debug object, held
// for the length of a call, with fixed results when there is none. counts_lock is not recursive,
// so it is released before anything is printed or a sink is called. The message tables must be
// loaded before other threads look numbers up.
constexpr int32_t kRecordLimit = 100;

void append_suppression(linebuf& line, int32_t limit) {
  line.appendf(" - Message reported %d times, further occurences will be suppressed", limit);
}

}  // namespace

// ---- Message numbers ----

int32_t debug::lookup_message_code(const char* fmt, const char** text, bool* braces) {
  // The outputs are set before any return, so a caller can format *text even when no number is
  // found. Without an object the prefix is not parsed either and stays in the text.
  if (text) *text = fmt;
  if (braces) *braces = false;
  detail::held_object d;
  if (!d || !fmt) return 0;
  size_t length = strlen(fmt);
  // At least one character must be left besides the shortest prefix: "<5>" alone is treated as
  // plain text, "<5>x" gives 5 and "x".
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
        // Digits past the ninth are read but dropped, so the value stays at or below 999999999 and
        // the cast to int32_t cannot overflow.
        if (value < 100000000) value = value * 10 + (*p - '0');
        ++p;
      }
      bool all_digits = p == close && p > digits && fmt[1] != '-' && fmt[1] != '+';
      // A number followed by other text counts if it is above zero, so "<12ab>x" gives 12. Zero
      // counts only when the brackets hold nothing but digits: "<0000>x" returns 0 with the prefix
      // removed, while "<0k>x" falls through to the catalogue with its text whole.
      if (p > digits && !negative && (value > 0 || all_digits)) {
        if (text) *text = close + 1;
        if (braces) *braces = fmt[0] == '{';
        return static_cast<int32_t>(value);
      }
    }
  }
  auto it = d->message_map.find(fmt);
  if (it != d->message_map.end()) return it->second;
  // Catalogue rows may be written without the line breaks the caller's format has, so a second
  // lookup compares the text with its newlines taken out. *text stays the caller's format,
  // newlines included.
  if (!strchr(fmt, '\n')) return 0;
  std::string flat;
  for (const char* p = fmt; *p; ++p)
    if (*p != '\n') flat += *p;
  it = d->message_map.find(flat);
  return it == d->message_map.end() ? 0 : it->second;
}

const char* debug::message_text(int32_t number) {
  detail::held_object d;
  if (!d) return "(No Error Message - this == NULL)";
  const char* row = nullptr;
  // Row 0 of the first table is never served, since 0 stands for "no number" in the lookup. The
  // second table covers two number ranges: 5000 to 19999 are rows 0 to 14999, and 40000 upwards
  // continue at row 15000, so 40002 is row 15002. load_tables uses the same mapping in the other
  // direction.
  if (number >= 1 && number < d->first_table_count) {
    row = d->first_table[number];
  } else if (number >= 5000 && number <= 19999 && number - 5000 < d->second_table_count) {
    row = d->second_table[number - 5000];
  } else if (number >= 40000 && number - 40000 + 15000 < d->second_table_count) {
    row = d->second_table[number - 40000 + 15000];
  }
  return row ? row : "(No Error Message)";
}

void debug::load_message_tables(const char* const* first, const char* const* second) {
  if (detail::held_object d; d) d->load_tables(first, second);
}

// Both tables end at a null pointer and either may be null itself. The rows are kept by pointer,
// not copied, so the arrays must outlive the object's use of them. message_map has no lock here.
void debug::object::load_tables(const char* const* first, const char* const* second) {
  message_map.clear();
  first_table = first;
  second_table = second;
  first_table_count = 0;
  second_table_count = 0;
  auto enter = [this](const char* row, int32_t number) {
    // Empty rows and rows starting with '#' cannot be found by text but still take up their
    // number. When two rows hold the same text the later one wins, and the second table is entered
    // after the first.
    if (row && *row && *row != '#') message_map[row] = number;
  };
  for (int32_t i = 0; first && first[i]; ++i, ++first_table_count) enter(first[i], i);
  for (int32_t i = 0; second && second[i]; ++i, ++second_table_count)
    enter(second[i], i < 15000 ? 5000 + i : 40000 + (i - 15000));
}

// ---- Counting, demotion, records ----

void debug::parse_downgrade_error_codes(const std::vector<std::string>& list) {
  detail::held_object d;
  if (!d) return;
  for (const std::string& element : list) {
    // At most nine digits, so the strtol result always fits an int32_t.
    bool decimal = !element.empty() && element.size() < 10;
    for (char c : element) decimal = decimal && c >= '0' && c <= '9';
    if (!decimal) {
      // Reported before counts_lock is taken: the error path asks is_demoted, which locks the same
      // mutex. The bad element is skipped and the rest of the list is still read. Valid codes are
      // added to those already demoted, as nothing clears the earlier ones.
      error("<7792>Downgrade error-code list must be in decimal value");
      continue;
    }
    std::lock_guard<std::mutex> hold(d->counts_lock);
    d->demoted_codes.push_back(static_cast<int32_t>(strtol(element.c_str(), nullptr, 10)));
  }
}

bool debug::is_demoted(int32_t number) {
  detail::held_object d;
  if (!d) return false;
  std::lock_guard<std::mutex> hold(d->counts_lock);
  for (int32_t c : d->demoted_codes)
    if (c == number) return true;
  return false;
}

void debug::set_error_counting(bool on, int32_t limit) {
  detail::held_object d;
  if (!d) return;
  std::lock_guard<std::mutex> hold(d->counts_lock);
  d->counting = on;
  d->suppress_limit = limit;
  // Switching counting off forgets the per-number counts, so suppression starts afresh when it is
  // switched on again. The totals in error_count and warning_count are left alone.
  if (!on) {
    d->error_counts.clear();
    d->warning_counts.clear();
  }
}

namespace {

// Returns the count including this occurrence. The caller holds counts_lock, because the maps are
// built without a lock of their own and the read and the write must be one step.
int32_t count_in(errorcountmaptype& map, int32_t number) {
  int32_t count = 0;
  map.lookup(number, count);
  map.set(number, ++count);
  return count;
}

// (number, count) in the table's key order; the caller holds counts_lock.
std::vector<std::pair<int32_t, int32_t>> listed(const errorcountmaptype& map) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const scalar<int32_t>& key : map.keys()) out.emplace_back(key.get(), map.get(key));
  return out;
}

}  // namespace

int32_t debug::count_error_code(int32_t number) {
  detail::held_object d;
  // With counting off the result is 0, which is neither above nor equal to a positive limit, so
  // nothing is suppressed.
  if (!d || !d->counting) return 0;
  std::lock_guard<std::mutex> hold(d->counts_lock);
  return count_in(d->error_counts, number);
}

int32_t debug::count_warning_code(int32_t number) {
  detail::held_object d;
  if (!d || !d->counting) return 0;
  std::lock_guard<std::mutex> hold(d->counts_lock);
  return count_in(d->warning_counts, number);
}

// Numbers separated by commas, with the count in brackets when it is not 1: one 17 and three 4242
// give "17, 4242(3)".
ustring debug::error_code_list() {
  detail::held_object d;
  if (!d) return ustring();
  linebuf list;
  std::lock_guard<std::mutex> hold(d->counts_lock);
  for (const auto& [number, count] : listed(d->error_counts)) {
    if (list.size()) list.append(", ", 2);
    if (count == 1)
      list.appendf("%d", number);
    else
      list.appendf("%d(%d)", number, count);
  }
  return ustring(std::string(list.data(), list.size()));
}

int32_t debug::error_count() {
  detail::held_object d;
  return d ? d->error_count.load() : 0;
}

int32_t debug::warning_count() {
  detail::held_object d;
  return d ? d->warning_count.load() : 0;
}

void debug::set_record_sink(record_sink sink, void* data) {
  detail::held_object d;
  if (!d) return;
  // Function and data change together under the lock, and doerror_low copies both under it, so a
  // sink is never called with another sink's data.
  std::lock_guard<std::mutex> hold(d->counts_lock);
  d->record_sink_fn = sink;
  d->record_data = data;
}

int32_t debug::suppress_limit() {
  detail::held_object d;
  return d ? d->suppress_limit.load() : 0;
}

std::vector<std::pair<int32_t, int32_t>> debug::error_counts() {
  detail::held_object d;
  if (!d) return {};
  std::lock_guard<std::mutex> hold(d->counts_lock);
  return listed(d->error_counts);
}

std::vector<std::pair<int32_t, int32_t>> debug::warning_counts() {
  detail::held_object d;
  if (!d) return {};
  std::lock_guard<std::mutex> hold(d->counts_lock);
  return listed(d->warning_counts);
}

void debug::set_text_sink(text_sink sink, void* data) {
  detail::held_object d;
  if (!d) return;
  std::lock_guard<std::mutex> hold(d->counts_lock);
  d->text_sink_fn = sink;
  d->text_data = data;
}

// The result says whether a sink is installed, not whether it succeeded: an exception from the
// sink is swallowed and still gives true. The sink runs after the lock is released, so it may call
// back into functions that take counts_lock. A null text arrives as "".
bool debug::send_text(const char* text) {
  detail::held_object d;
  if (!d) return false;
  text_sink sink;
  void* data;
  {
    std::lock_guard<std::mutex> hold(d->counts_lock);
    sink = d->text_sink_fn;
    data = d->text_data;
  }
  if (!sink) return false;
  try {
    sink(data, text ? text : "");
  } catch (...) {
  }
  return true;
}

// ---- The emitters ----

namespace {

// Used for plain warnings and for demoted errors, so both share the counts in warning_counts. With
// a limit of 3, occurrences 1 and 2 are written as they are, the third carries the suppression
// note and the fourth onwards are dropped. A limit of 0 suppresses nothing.
void write_warning(debug::object* d, int32_t number, const char* body) {
  linebuf line;
  line.appendf("WARN: <%04d> ", number);
  line.append(body);
  int32_t count = debug::count_warning_code(number);
  int32_t limit = d ? d->suppress_limit.load() : 0;
  if (limit > 0 && count > limit) return;
  if (limit > 0 && count == limit) append_suppression(line, limit);
  debug::print_text(debug::LINE_SERVLOG | debug::LINE_STAMPED, line.data());
}

void doerror_low(const char* kind, const char* fmt, va_list args) {
  debug::detail::held_object d;
  if (!d) {
    debug::detail::fallback_error(kind, fmt, args);
    return;
  }
  debug::detail::error_guard guard;
  // An error raised while one is being handled, for example by a sink, goes to stderr as a fixed
  // text instead of starting the same path again.
  if (guard.recursive()) {
    fputs("doerror_low recursion detected\n", stderr);
    return;
  }
  const char* text = fmt;
  int32_t number = debug::lookup_message_code(fmt, &text);
  // Errors without a number are written as <0001>; warnings keep <0000>.
  if (number == 0) number = 1;
  linebuf body;
  // A va_list can be walked only once, so the body is formatted here a single time and reused for
  // the warning, the log line and the record.
  body.append_format(text, args);
  linebuf line;
  // Demotion and suppression apply to plain errors only. FATAL and INTERNAL lines are neither
  // looked up in the demoted codes nor counted per number.
  if (strcmp(kind, "ERROR") == 0) {
    if (debug::is_demoted(number)) {
      d->warning_count.fetch_add(1);
      write_warning(d, number, body.data());
      return;
    }
    line.appendf("%s: <%04d> ", kind, number);
    line.append(body.data(), body.size());
    int32_t count = debug::count_error_code(number);
    int32_t limit = d->suppress_limit.load();
    // A suppressed error ends here, so it reaches neither the log nor the record sink.
    if (limit > 0 && count > limit) return;
    if (limit > 0 && count == limit) append_suppression(line, limit);
  } else {
    line.appendf("%s ERROR: <%04d> ", kind, number);
    line.append(body.data(), body.size());
  }
  debug::print_text(debug::LINE_ERROR | debug::LINE_SERVLOG | debug::LINE_STAMPED, line.data());
  // Once the total has reached kRecordLimit the log still gets its lines but the record sink is no
  // longer called.
  if (d->error_count.load() >= kRecordLimit) return;
  debug::record_sink sink;
  void* data;
  {
    std::lock_guard<std::mutex> hold(d->counts_lock);
    sink = d->record_sink_fn;
    data = d->record_data;
  }
  if (sink) {
    // Masking comes before the cut, so the masker sees the whole text and not one that ends in the
    // middle of a pattern. The record has no number or stamp; the kind is passed beside it.
    std::string cut = mask_secrets(std::string_view(body.data(), body.size()));
    if (cut.size() > 4095) cut.resize(4095);
    try {
      sink(data, kind, cut.c_str());
    } catch (...) {
    }
  }
}

[[noreturn]] void fatal_exit() {
  debug::detail::held_object d;
  debug::detail::exit_fatally(d && d->crash_on_fatal);
}

}  // namespace

void debug::detail::emit_error(const char* fmt, va_list args) { doerror_low("ERROR", fmt, args); }

void debug::detail::emit_fatal(const char* fmt, va_list args) {
  doerror_low("FATAL", fmt, args);
  detail::held_object d;
  // Without an object there is no setting to read, and a fatal error then ends the process;
  // exit_on_fatal() reports the same default.
  if (!d || d->exit_on_fatal) fatal_exit();
}

void debug::detail::emit_internal(const char* fmt, va_list args) {
  detail::held_object d;
  // Without an object the line is marked INTERNAL and the process still exits. With
  // exit_on_internal set it is marked FATAL, otherwise INTERNAL and the call returns.
  bool exits = !d || d->exit_on_internal;
  doerror_low(d && d->exit_on_internal ? "FATAL" : "INTERNAL", fmt, args);
  if (exits) fatal_exit();
}

void debug::detail::emit_warn(const char* fmt, va_list args) {
  detail::held_object d;
  // Counted before suppression, so the total includes warnings whose lines are dropped.
  if (d) d->warning_count.fetch_add(1);
  const char* text = fmt;
  int32_t number = lookup_message_code(fmt, &text);
  linebuf body;
  body.append_format(text, args);
  write_warning(d, number, body.data());
}

void debug::set_exit_on_fatal(bool on) {
  if (detail::held_object d; d) d->exit_on_fatal = on;
}

bool debug::exit_on_fatal() {
  detail::held_object d;
  return !d || d->exit_on_fatal;
}

void debug::set_exit_on_internal(bool on) {
  if (detail::held_object d; d) d->exit_on_internal = on;
}

void debug::set_crash_on_fatal(bool on) {
  if (detail::held_object d; d) d->crash_on_fatal = on;
}

// The number picks the format, so the arguments must match the conversions in that catalogue row.
// An unknown number is still written, with the "(No Error Message)" text.
void debug::warn_code(int32_t number, ...) {
  detail::held_object d;
  if (d) d->warning_count.fetch_add(1);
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

// The prefix is appended as plain text, so percent signs in it are harmless; only fmt is
// formatted. A number prefix inside fmt is not looked up.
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
