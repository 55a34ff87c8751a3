// The user log object: life cycle, levels and switches, and the emitter that composes, counts and
// writes one message to the console, the log file, the hook and the record receiver. The log
// file itself is in output_logfile_posix.cpp, the XML records in output_records.cpp.
#include "diag/output.h"

#include <cstdlib>
#include <cstring>

#include "base/debug_table.h"
#include "base/exitcodes.h"
#include "base/linebuf.h"
#include "base/runstage.h"
#include "diag/crash.h"
#include "diag/debug_object.h"
#include "diag/logclock.h"
#include "diag/output_object.h"
#include "text/logstamp.h"
#include "text/secretmask.h"

namespace {

// Stored last in create and cleared in destroy before the wait for users, so a non-null pointer
// leads to an object whose levels and crash report are already set up.
std::atomic<output::object*> g_output{nullptr};

// Indexed by kind. True gives the line its prefix, kind name and message number and counts it per
// number; false kinds skip demotion and the repeat limit as well.
const bool kNumbered[output::KINDS] = {true, true, true, true, false, false, false, true};

// The programs of the product family whose logs may carry localisation records.
const char* const kLocalisedPrograms[] = {"qksql", "qktar", "qkagent"};

// The format text as the line shows it: the record markers "%.999s" and "%.888s" print as "%s".
std::string without_markers(const char* text) {
  std::string out(text ? text : "");
  for (const char* marker : {"%.999s", "%.888s"}) {
    // The search resumes two characters on, just past the "%s" put in.
    for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 2))
      out.replace(at, strlen(marker), "%s");
  }
  return out;
}

// Case-sensitive. The search resumes behind the inserted text, so a replacement is not scanned
// again. The searched text must not be empty, since an empty one matches at each position.
void replace_all(std::string& s, const char* what, const char* with) {
  size_t n = strlen(what);
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + strlen(with))) s.replace(at, n, with);
}

// Guards the indexes into levels_ and counts_ that come from callers; test it before reading
// either array.
bool valid_kind(int kind) { return kind >= 0 && kind < output::KINDS; }

}  // namespace

// ---- Life cycle ----

output::object::object(const char* name) : prefix_(name ? name : "") {
  for (int k = 0; k < KINDS; ++k) {
    levels_[k] = k == STATS ? 0 : 1;
    counts_[k] = 0;
  }
  // Compares prefix_ with the known program names, so it has to run after the prefix is set.
  compute_localised();
}

output::object::~object() = default;

// Sequentially consistent, as the users' count of base/debug_table.h needs.
output::object* output::instance() noexcept { return g_output.load(); }

void output::create(const char* name) {
  if (instance()) return;
  debug::detail::install_table();
  auto* o = new object(name);
  // Done before the object is published, so the crash report knows the console settings and prefix
  // by the time other code can reach the object.
  o->reprepare_crash_report();
  g_output.store(o);
}

void output::create(const char* name, const int32_t levels[7]) {
  if (instance()) return;
  debug::detail::install_table();
  auto* o = new object(name);
  // The array has seven entries, so the loop stops short of KINDS and the last kind keeps the
  // constructor's value.
  for (int k = 0; k < 7; ++k) o->levels_[k] = levels[k];
  o->reprepare_crash_report();
  g_output.store(o);
}

// Hands the crash handler a snapshot, with -1 for a sink that is not in use. Later changes to
// these fields do not reach it until this runs again. The caller holds log_lock_, because logfile_
// is read here; the code that opens, closes and rotates the file calls it directly for that
// reason.
void output::object::prepare_crash_report() {
  crash::user_log_sinks sinks;
  sinks.console_fd = echo_console_.load() ? console_err_fd_.load() : -1;
  sinks.file_fd = logging_.load() && logfile_ ? fileno(logfile_) : -1;
  snprintf(sinks.prefix, sizeof sinks.prefix, "%s", prefix_.c_str());
  sinks.show_timestamp = show_timestamp_;
  sinks.show_thread = show_thread_;
  sinks.timeformat = timeformat_;
  sinks.timezone = timezone_;
  sinks.gmtoff = crash::local_offset_now();
  crash::prepare_user_log(&sinks);
}

// For callers that do not hold log_lock_. The mutex is not recursive, so calling this with the
// lock held would deadlock.
void output::object::reprepare_crash_report() {
  std::lock_guard<std::mutex> hold(log_lock_);
  prepare_crash_report();
}

void output::destroy() noexcept {
  object* o = instance();
  if (!o) return;
  try {
    // Runs while the object is still published, because close_log and the messages it posts find
    // the object through the global pointer. An exception is swallowed, as letting it leave a
    // noexcept function would end the process.
    close_log(false);  // ends the debug redirection first
  } catch (...) {
  }
  crash::prepare_user_log(nullptr);
  // Cleared before the wait, so that no new poster can pick up the object while the current ones
  // finish.
  g_output.store(nullptr);
  // Messages still being written go on with the object; later ones go to the debug log.
  if (!debug::detail::wait_for_users()) return;  // a poster stuck in a sink keeps it
  delete o;
}

// ---- Posting ----

void output::msg_level(int kind, int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  emit(kind, level, true, fmt, args, false);
  va_end(args);
}

void output::msg_raw(int kind, const char* fmt, ...) {
  detail::held_log o;
  // Leaves early for a kind that is switched off. With no object or a kind out of range the call
  // goes on, because emit deals with both.
  if (o && valid_kind(kind) && o->levels_[kind].load(std::memory_order_relaxed) == 0) return;
  va_list args;
  va_start(args, fmt);
  emit(kind, 1, false, fmt, args, false);
  va_end(args);
}

void output::msg_level_raw(int kind, int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  emit(kind, level, false, fmt, args, false);
  va_end(args);
}

// The text travels as an argument, so percent signs print as they stand and a leading "<12>" is
// not taken for a message number: the number lookup sees just "%s".
void output::msg_text(int kind, const char* text) { msg_raw(kind, "%s", text ? text : ""); }

void output::detail::post(int kind, const char* fmt, va_list args, bool to_stdout) {
  detail::held_log o;
  if (o && valid_kind(kind) && o->levels_[kind].load(std::memory_order_relaxed) == 0) return;
  emit(kind, 1, true, fmt, args, to_stdout);
}

void output::fatal(const char* fmt, ...) {
  // Lifts a level that was set below zero, which would otherwise filter out even a level 0
  // message.
  if (detail::held_log o; o) o->levels_[FATAL] = 1;
  va_list args;
  va_start(args, fmt);
  emit(FATAL, 0, false, fmt, args, false);
  va_end(args);
  RunStage& stage = RunStage::current();
  stage.set_exit(EXIT_ABORT, "Fatal error encountered", true);
  stage.finish("Fatal error encountered");
}

void output::emit(int kind, int level, bool newline_rule, const char* fmt, va_list args, bool to_stdout) {
  detail::held_log o;
  if (!fmt) fmt = "";
  // Tested before the object, so a bad kind is reported in the debug log whether or not the object
  // exists.
  if (!valid_kind(kind)) {
    debug::error("output: message kind %d out of range", kind);
    return;
  }
  if (!o) {
    detail::fallback(kind, fmt, args);
    return;
  }
  // The filter uses the kind as posted. A demotion further down changes the label, the counter and
  // the routing, but not this decision.
  if (o->levels_[kind].load(std::memory_order_relaxed) < level) return;

  // Level 3 gives "- - ", levels 0 and 1 give nothing. Only numbered kinds show the indent.
  std::string indent;
  for (int i = 1; i < level; ++i) indent += "- ";
  const char* rest = fmt;
  bool braces = false;
  // Moves rest past a number prefix and notes whether it was written in braces, so that the line
  // can show the number in the same style.
  int32_t number = debug::lookup_message_code(fmt, &rest, &braces);
  std::string text = without_markers(rest);
  std::string tag;
  if (kind == INFO6 || o->show_thread_.load(std::memory_order_relaxed)) {
    const char* thread = debug::thread_name();
    if (thread && *thread) tag = std::string("[") + thread + "] ";
  }
  // The caller's text is expanded first; everything else joins it as data.
  linebuf body;
  body.append_format(text.c_str(), args);
  // Read once, so the console stamp, the file stamp and the records of one message agree.
  double now = logclock::now();

  std::string line;
  if (kNumbered[kind]) {
    // Must come before counting, so that a demoted message adds to the warning counts and not to
    // the error counts.
    if ((kind == FATAL || kind == ERROR) && debug::is_demoted(number)) kind = WARNING;
    int32_t count = 0;
    if (kind == WARNING)
      count = debug::count_warning_code(number);
    else if (kind == FATAL || kind == ERROR)
      count = debug::count_error_code(number);
    int32_t limit = debug::suppress_limit();
    // With a limit of 3, a count of 3 still writes the line, with the closing sentence added; a
    // count of 4 stops here. The kind's own counter rises all the same, so the totals include
    // suppressed messages.
    if (limit > 0 && count > limit) {
      o->counts_[kind].fetch_add(1, std::memory_order_relaxed);
      return;
    }
    char number_part[24];
    snprintf(number_part, sizeof number_part, braces ? "{%04d}" : "<%04d>", number);
    line = o->prefix_ + " " + kind_name(kind) + " " + number_part + ": " + indent + tag;
    line.append(body.data(), body.size());
    if (limit > 0 && count == limit) {
      char sentence[96];
      snprintf(sentence, sizeof sentence, " - Message reported %d times, further occurences will be suppressed.",
               limit);
      line += sentence;
    }
  } else if (kind == INFO6) {
    char stamp[64];
    format_timestamp(now, stamp, sizeof stamp, o->timeformat_.load(), o->timezone_.load());
    line = std::string(stamp) + " " + tag + " ";
    line.append(body.data(), body.size());
  } else {
    line.assign(body.data(), body.size());
  }
  // Masks the composed line once, before it is handed out: the console, the log-file line, the
  // hook and the forwarded text all take this string.
  line = mask_secrets(line);
  o->counts_[kind].fetch_add(1, std::memory_order_relaxed);
  if (newline_rule && body.back() != '\n') line += '\n';

  (void)to_stdout;  // one narrow stream writer serves both forms here
  if (o->echo_console_.load(std::memory_order_relaxed)) o->write_console(kind, line, now);
  va_list copy;
  va_copy(copy, args);
  o->write_file(kind, level, text, number, copy, line, now);
  va_end(copy);
  o->call_hook(kind, level, newline_rule, line);
  // Uses the kind after demotion. The replacements cover the whole string, so these words are
  // lowered inside the message text too.
  if (o->forward_errors_.load(std::memory_order_relaxed) && kind <= ERROR) {
    std::string forwarded = std::string(kind_name(kind)) + ": " + line;
    replace_all(forwarded, "FATAL", "fatal");
    replace_all(forwarded, "ERROR", "error");
    debug::send_text(forwarded.c_str());
  }
}

void output::object::write_console(int kind, const std::string& line, double now) {
  std::lock_guard<std::mutex> hold(console_lock_);
  // These two kinds go to the output stream without a stamp; the others go to the error stream. A
  // stream left null falls back to the standard one.
  bool plain = kind == INFO4 || kind == INFO5;
  FILE* stream = plain ? (console_out_ ? console_out_ : stdout) : (console_err_ ? console_err_ : stderr);
  bool ok = true;
  if (!plain && show_timestamp_.load(std::memory_order_relaxed)) {
    std::string stamp = logclock::line_stamp(now, timeformat_.load(), timezone_.load()) + " ";
    ok = fwrite(stamp.data(), 1, stamp.size(), stream) == stamp.size();
  }
  // Skipped when the stamp could not be written in full. The flush below runs either way, and a
  // failure is only recorded in a flag, not posted as a message from here.
  if (ok && !line.empty()) ok = fwrite(line.data(), 1, line.size(), stream) == line.size();
  if (fflush(stream) != 0) ok = false;
  if (!ok) console_io_error_ = true;
}

void output::object::write_file(int kind, int level, const std::string& text, int32_t number, va_list args,
                                const std::string& line, double now) {
  std::lock_guard<std::mutex> hold(log_lock_);
  // Checked under the lock, because closing and rotation change the stream under the same lock.
  if (!logging_.load(std::memory_order_relaxed) || !logfile_) return;
  // Records, stamp and line go out in one write: the debug log shares the stream, and its lines
  // must not land in the middle of a message.
  std::string block;
  // The argument records go ahead of the occurrence record, which add_message_args also receives,
  // and both precede the readable line.
  if (localised_.load(std::memory_order_relaxed) && kind <= INFO) {
    std::vector<output_xmlp> records;
    output_xmlp occurrence(new output_xml(output_xml::mtype::log, number, kind, logclock::ticks_of(now), level));
    add_message_args(text, number, args, occurrence.get(), records);
    for (const output_xmlp& r : records) block += r->image().to_std();
    block += occurrence->image().to_std();
  }
  // INFO6 already carries the stamp that emit put in front, so a second one is left out. INFO5 is
  // stamped here although it is not on the console.
  if (kind != INFO4 && kind != INFO6) block += logclock::line_stamp(now, timeformat_.load(), timezone_.load()) + " ";
  block += line;
  put(block);
  if (fflush(logfile_) != 0) log_io_error_ = true;
  // Comes last, so the file changes only between whole messages. It relies on log_lock_ being held
  // here.
  rotate_if_needed();
}

void output::object::call_hook(int kind, int level, bool newline, const std::string& line) {
  // Recursive, because a hook that posts a message comes back here on the same thread; it then
  // finds hook_ null and returns. Other threads wait until the running hook is done.
  std::lock_guard<std::recursive_mutex> hold(hook_lock_);
  hook_fn hook = hook_;
  if (!hook) return;
  hook_ = nullptr;  // a message posted by the hook does not come back to it
  // Exceptions stop here, so that the hook is put back afterwards and the poster is not disturbed.
  try {
    hook(hook_data_, kind, level, newline, line.c_str());
  } catch (...) {
  }
  hook_ = hook;
}

// ---- Levels and switches ----

void output::set_verbosity(int n) {
  detail::held_log o;
  if (!o) return;
  // Caps n at the last kind: 9 acts like 7 and switches on STATS too, which set_levels leaves at
  // 0.
  if (n > 7) n = 7;
  for (int k = 0; k < KINDS; ++k) o->levels_[k] = (n >= 0 && k <= n) ? 1 : 0;
}

void output::set_level(int kind, int32_t value) {
  detail::held_log o;
  if (o && valid_kind(kind)) o->levels_[kind] = value;
}

void output::set_levels(const int32_t values[7]) {
  detail::held_log o;
  if (!o) return;
  for (int k = 0; k < 7; ++k) o->levels_[k] = values[k];
  o->levels_[STATS] = 0;
}

int32_t output::level(int kind) {
  detail::held_log o;
  // Gives 0 both for a kind that is off and when there is no object or no such kind.
  return o && valid_kind(kind) ? o->levels_[kind].load() : 0;
}

bool output::level_at_least(int kind, int32_t level) {
  detail::held_log o;
  return o && valid_kind(kind) && o->levels_[kind].load(std::memory_order_relaxed) >= level;
}

void output::set_time_format(int32_t timeformat, int32_t timezone) {
  if (detail::held_log o; o) {
    o->timeformat_ = timeformat;
    o->timezone_ = timezone;
    // The snapshot reads the fields just stored, so it has to be renewed after them. The other
    // setters whose values it holds keep the same order.
    o->reprepare_crash_report();
  }
}

void output::set_echo_console(bool on) {
  if (detail::held_log o; o) {
    o->echo_console_ = on;
    o->reprepare_crash_report();
  }
}

void output::set_forward_errors(bool on) {
  // Needs no new crash snapshot, which has no field for this switch.
  if (detail::held_log o; o) o->forward_errors_ = on;
}

void output::set_show_timestamp(bool on) {
  if (detail::held_log o; o) {
    o->show_timestamp_ = on;
    o->reprepare_crash_report();
  }
}

void output::set_show_thread(bool on) {
  if (detail::held_log o; o) {
    o->show_thread_ = on;
    o->reprepare_crash_report();
  }
}

void output::set_buffered(bool on) {
  if (detail::held_log o; o) o->buffered_ = on;
}

void output::set_console(FILE* out, FILE* err) {
  detail::held_log o;
  if (!o) return;
  {
    // The inner block frees console_lock_ before the snapshot takes log_lock_, which keeps the two
    // from nesting. The descriptor is stored apart so that the snapshot can read it without the
    // console lock.
    std::lock_guard<std::mutex> hold(o->console_lock_);
    o->console_out_ = out;
    o->console_err_ = err;
    o->console_err_fd_ = fileno(err ? err : stderr);
  }
  o->reprepare_crash_report();
}

bool output::is_logging() {
  detail::held_log o;
  return o && o->logging_.load();
}

int32_t output::count_of(int kind) {
  detail::held_log o;
  return o && valid_kind(kind) ? o->counts_[kind].load() : 0;
}

// Takes no lock, as write_footer calls it with log_lock_ held. Fatals count as errors too: 1
// fatal, 2 errors and 3 debug-log errors give errors 6 and fatals 1. Without an object only the
// debug log's counts remain.
output::summary_counts output::get_counts() {
  detail::held_log o;
  int32_t fatals = o ? o->counts_[FATAL].load() : 0;
  int32_t errors = o ? o->counts_[ERROR].load() : 0;
  int32_t warnings = o ? o->counts_[WARNING].load() : 0;
  return {warnings + debug::warning_count(), fatals + errors + debug::error_count(), fatals};
}

ustring output::prefix() {
  detail::held_log o;
  return o ? ustring(o->prefix_) : ustring();
}

output::hook_fn output::set_hook(hook_fn hook, void* data, void** old_data) {
  detail::held_log o;
  if (!o) return nullptr;
  // Waits for a hook running on another thread, because call_hook keeps this lock during the call.
  // Once set_hook returns, that call with the old data is over.
  std::lock_guard<std::recursive_mutex> hold(o->hook_lock_);
  hook_fn old = o->hook_;
  if (old_data) *old_data = o->hook_data_;
  o->hook_ = hook;
  o->hook_data_ = data;
  return old;
}

bool output::report_io_errors() {
  detail::held_log o;
  if (!o || !o->log_io_error_.load()) return false;
  // The flag is not reset, so each later call posts the error again. logname takes log_lock_, so
  // this must not be called with that lock held.
  msg(ERROR, "One or more I/O error occurred writing to log file %s", logname().c_str());
  return true;
}

void output::init_localisation(const char* program) {
  detail::held_log o;
  if (!o) return;
  // The prefix is set first: the localised switch is derived from it and the crash snapshot copies
  // it.
  o->prefix_ = program ? program : "";
  o->compute_localised();
  o->reprepare_crash_report();
}

bool output::is_localised() {
  detail::held_log o;
  return o && o->localised_.load();
}

void output::object::compute_localised() {
  const char* env = getenv("OSTREL_LOG_L10N");
  bool on = false;
  // Both comparisons are exact: "TRUE" in the variable, or a prefix such as "qktar2", leaves the
  // switch off.
  if (env && strcmp(env, "true") == 0)
    for (const char* name : kLocalisedPrograms) on = on || prefix_ == name;
  localised_ = on;
}
