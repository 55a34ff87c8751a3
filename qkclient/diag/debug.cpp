// The debug object: construction and teardown, the line writer and its sinks, the settings, and
// the table through which the entry points of base/debug.h reach it. Errors and warnings are in
// debug_errors.cpp.
#include "diag/debug.h"

#include <syslog.h>

#include <cstring>

#include "base/debug_table.h"
#include "base/linebuf.h"
#include "base/memman.h"
#include "base/threaddata.h"
#include "base/xflag.h"
#include "diag/crash.h"
#include "diag/debug_logfile.h"
#include "diag/debug_object.h"
#include "diag/msgcatalog.h"
#include "diag/output_object.h"
#include "diag/servlogfile.h"
#include "diag/sexception.h"
#include "text/logstamp.h"
#include "text/secretmask.h"

namespace debug::detail {
// True while this thread is handing a line to the sinks in write_sinks. Being per thread, it says
// nothing about lines of other threads.
thread_local bool t_in_output = false;
}  // namespace debug::detail

namespace {

// Null selects the real clock. Relaxed order is enough because no other data is published with the
// pointer.
std::atomic<debug::clock_fn> g_clock{nullptr};

debug::object* object() { return debug::instance(); }

// Stamps both the log lines and, through debug::now, the crash report. A clock given to set_clock
// therefore also runs inside a signal handler and must not allocate or take locks.
double now_seconds() {
  debug::clock_fn clock = g_clock.load(std::memory_order_relaxed);
  return clock ? clock() : current_time_seconds();
}

void write_line(int flags, const char* body, size_t length) {
  if (debug::object* d = object())
    d->write_line(flags, body, length);
  else
    debug::detail::write_fallback(flags, body, length);
}

// The order matters. The crash sinks are dropped first, since a later fault would otherwise write
// to a descriptor that the delete has closed. Then the instance is unpublished, so that new calls
// find none, and the object goes only after its current users have left.
void destroy_object() {
  debug::object* d = object();
  if (!d) return;
  debug::thread_finished(false);
  crash::prepare_debug(nullptr);
  debug::detail::set_instance(nullptr);
  // Lines still being written go on with the object; later ones find none.
  if (!debug::detail::wait_for_users()) return;  // a poster stuck in a sink keeps it
  delete d;
}

// Every registered thread gets its alternate signal stack; the object announces it when asked.
void observe_thread(threaddata* td, bool starting, bool quiet) {
  // Holding the object keeps destroy_object from deleting it during the announcement. The
  // alternate stack is set up and given back whether or not an object exists.
  debug::detail::held_object d;
  if (starting) {
    crash::thread_start();
    if (d && d->announce_threads && debug::tracing() && !quiet)
      debug::printf("Startup, pid=%d tid=%d stack=%p td=%p", static_cast<int>(td->system_id),
                    static_cast<int>(td->thread_id), td->stack, static_cast<void*>(td));
    return;
  }
  if (d && d->announce_threads && td && !quiet) debug::printf("Thread finished %s\n", td->name.c_str());
  // Comes after the announcement, so a stack overflow while printing it can still be reported.
  crash::thread_end();
}

// Static storage keeps the pointer handed to install valid for the whole run.
const debug::table kTable = {
    .write_line = write_line,
    .error = debug::detail::emit_error,
    .fatal = debug::detail::emit_fatal,
    .internal = debug::detail::emit_internal,
    .warn = debug::detail::emit_warn,
    .destroy = destroy_object,
    .post = output::detail::post,
    .report_caught = report_caught_sexception,
    .user_log_exists = [] { return static_cast<bool>(output::detail::held_log()); },
};

}  // namespace

// ---- Life cycle ----

void debug::detail::install_table() {
  install(&kTable);
  set_thread_observer(observe_thread);
}

// The names are read as bare pointers by other threads, so they have to live in retained strings.
// A null name becomes an empty one.
debug::object::object(const char* appname) {
  app_name = retain(appname ? appname : "");
  line_tag = retain("");
  for (uint32_t& w : xflag) w = 0;
}

// A second call changes nothing, even with another name. The message tables and the crash sinks
// are ready before set_instance lets other threads see the object, and the calling thread is
// registered last, when observe_thread can already find it.
void debug::create(const char* appname) {
  if (instance()) return;
  auto* d = new object(appname);
  d->load_tables(message_table_first, message_table_second);
  detail::install_table();
  {
    std::lock_guard<std::recursive_mutex> hold(d->output_lock);
    d->prepare_crash_report();
  }
  detail::set_instance(d);
  register_thread(nullptr, 0, nullptr, appname, false);
}

// Copies what the fault handler needs into plain values, because the handler can take no lock. The
// caller holds output_lock, and whoever changes one of these settings has to call this again. A
// descriptor of -1 means that the sink is off, and names too long for their arrays are cut.
void debug::object::prepare_crash_report() {
  crash::debug_sinks sinks;
  sinks.stderr_fd = stderr_off ? -1 : fileno(stderr);
  sinks.file_fd = log ? log->fd() : -1;
  snprintf(sinks.app, sizeof sinks.app, "%s", app_name.load());
  snprintf(sinks.tag, sizeof sinks.tag, "%s", line_tag.load());
  sinks.stamp_style = stamp_format;
  sinks.stamp_zone = stamp_zone;
  sinks.time_offset = time_offset;
  // Worked out ahead because localtime_r does not belong in a signal handler. A change to or from
  // summer time shows in crash stamps only after the next preparation.
  sinks.gmtoff = crash::local_offset_now();
  // Remembers which opening of the log the descriptor belongs to, so that write_sinks can tell
  // when a rotation has replaced it.
  prepared_opens = log ? log->opens() : -1;
  crash::prepare_debug(&sinks);
}

// Runs once no thread uses the object any more, since the retained strings go too and readers hold
// bare pointers into them. closelog comes before the members are destroyed because syslog still
// points at syslog_ident.
debug::object::~object() {
  delete log;
  delete servlog;
  if (syslog_on) closelog();
  for (std::string* s : retained) delete s;
}

// Returns a pointer that stays valid until the object is destroyed, so readers need no lock and a
// replaced name can still be in use. The strings are allocated one by one, so growth of the vector
// does not move them.
const char* debug::object::retain(const std::string& text) {
  auto* kept = new std::string(text);
  std::lock_guard<std::recursive_mutex> hold(output_lock);
  retained.push_back(kept);
  return kept->c_str();
}

// ---- The line writer ----

void debug::object::write_line(int flags, const char* body, size_t length) {
  if (flags & LINE_ERROR) error_count.fetch_add(1, std::memory_order_relaxed);
  // Secrets are masked in the caller's expanded text, before any sink sees it.
  std::string masked;
  mask_secrets_of_line(body, length, masked);
  const char* thread = thread_name();
  char memory[64] = "";
  // With 1024 bytes in use and a peak of 4096 the text is " {     1024} {     4096}". It stays
  // empty while no peak has been recorded.
  if ((memman::stats_on() || memman::check_on())) {
    uint64_t peak = memman::maxbytes();
    if (peak)
      snprintf(memory, sizeof memory, " {%9zu} {%9zu}", static_cast<size_t>(memman::curbytes()),
               static_cast<size_t>(peak));
  }
  // Pairs with the release store in set_line_tag, so the text behind the pointer is complete.
  const char* tag = line_tag.load(std::memory_order_acquire);
  // Names and tags go in as text, never as part of a format.
  linebuf line;
  // The crash report builds the same form by hand in write_everywhere, so a change to this layout
  // has to be made there too. An empty tag leaves two spaces before the body.
  if (flags & LINE_STAMPED) {
    char stamp[64];
    format_timestamp(now_seconds() + time_offset.load(std::memory_order_relaxed), stamp, sizeof stamp,
                     stamp_format.load(std::memory_order_relaxed), stamp_zone.load(std::memory_order_relaxed));
    line.append(stamp);
    line.append(' ');
    line.append(app_name.load(std::memory_order_acquire));
    line.append('[');
    line.append(thread);
    line.append(']');
    line.append(memory);
    line.append(' ');
    line.append(tag);
    line.append(' ');
    line.append(body, length);
    // A body that brings its own line end gets no second one. A line of line_limit - 2 characters
    // grows to line_limit - 1, the longest that the cut form can hold; anything longer gets its
    // end further down, for the stream sinks.
    if (line.size() > 0 && line.size() < line_limit - 1 && line.back() != '\n') line.append('\n');
  } else {
    line.append(body, length);
    line.append(" [");
    line.append(thread);
    line.append(']');
    line.append(memory);
    line.append(' ');
    line.append(tag);
    line.append('\n');
  }
  // The hook, the kept lines and syslog take the line cut to the buffer; the stream sinks take it
  // whole (the log file marks it as overflowed) and always with its line end, so a long line never
  // runs into the next one.
  std::string cut_copy;
  const char* cut = line.data();
  const bool needs_end = line.size() > 0 && line.back() != '\n';
  if (line.size() >= line_limit) {
    cut_copy.assign(line.data(), line_limit - 1);
    cut = cut_copy.c_str();
  } else if (needs_end) {
    // Copied because the append below may move the buffer that cut points into, and because the
    // cut form is to stay without the added line end.
    cut_copy.assign(line.data(), line.size());
    cut = cut_copy.c_str();
  }
  if (needs_end) line.append('\n');
  // Runs before write_sinks takes output_lock.
  detail::call_hook(flags, cut);
  write_sinks(flags, line.data(), line.size(), cut);
}

// The lock keeps lines of different threads from mixing and gives the sinks the same order. Every
// sink has its own try block, so one that throws does not cost the later ones the line.
void debug::object::write_sinks(int flags, const char* line, size_t length, const char* cut) {
  std::lock_guard<std::recursive_mutex> hold(output_lock);
  detail::t_in_output = true;
  bool flush = flush_each_line.load(std::memory_order_relaxed);
  // No sink may throw out of here: a line that cannot be written is lost, the caller goes on.
  try {
    // A kept line reaches no sink until flush_kept. The flag has to be cleared here as well, since
    // this return skips the reset at the end.
    if (flags & LINE_KEEP) {
      kept_lines.emplace_back(cut);
      detail::t_in_output = false;
      return;
    }
    if (!stderr_off) {
      fwrite(line, 1, length, stderr);
      if (flush) fflush(stderr);
    }
  } catch (...) {
  }
  try {
    // Passed as an argument, so percent signs in the line are not read as a format.
    if (syslog_on && (flags & LINE_ERROR)) syslog(LOG_ERR, "%s", cut);
  } catch (...) {
  }
  try {
    if (log) {
      log->write(line, length);
      if (flush) log->flush();
      if (log->opens() != prepared_opens) prepare_crash_report();  // rotated into a new file
    }
  } catch (...) {
  }
  try {
    if (servlog && (flags & LINE_SERVLOG)) {
      servlog->write(ustring(line, static_cast<int>(length)));
      if (flush) servlog->flush();
    }
  } catch (...) {
  }
  detail::t_in_output = false;
}

// ---- Trace ----

void debug::printf_kept(const char* fmt, ...) {
  if (!instance() || !tracing()) return;
  va_list args;
  va_start(args, fmt);
  vprint_line(LINE_STAMPED | LINE_KEEP, fmt, args);
  va_end(args);
}

// Writes the newest line first: lines kept as A, B, C come out as C, B, A. They go to stderr and
// the log file but not to syslog or the server log, and the hook saw them when they were kept. The
// list is emptied even if a write threw.
void debug::flush_kept() {
  detail::held_object d;
  if (!d) return;
  std::lock_guard<std::recursive_mutex> hold(d->output_lock);
  for (auto it = d->kept_lines.rbegin(); it != d->kept_lines.rend(); ++it) {
    try {
      if (!it->empty() && it->back() != '\n') *it += '\n';  // a line cut to the buffer lost its end
      if (!d->stderr_off) fwrite(it->data(), 1, it->size(), stderr);
      if (d->log) d->log->write(it->data(), it->size());
    } catch (...) {
    }
  }
  d->kept_lines.clear();
}

// ---- Sinks and settings ----

void debug::redirect(FILE* stream, bool user_log_stream) {
  detail::held_object d;
  if (!d) return;
  if (stream) {
    auto* f = new logfile(stream, user_log_stream);
    {
      std::lock_guard<std::recursive_mutex> hold(d->output_lock);
      d->stderr_off = true;
      delete d->log;
      d->log = f;
      d->prepare_crash_report();
    }
    // Printed after the switch and outside the lock, so this is a line of the new log. The end
    // message below is printed before the log is deleted and still lands in the redirected stream.
    printf("Debug output redirected");
    return;
  }
  printf("Debug output redirect end");
  std::lock_guard<std::recursive_mutex> hold(d->output_lock);
  delete d->log;
  d->log = nullptr;
  d->stderr_off = false;
  d->prepare_crash_report();
}

bool debug::open_logfile(const char* path) {
  detail::held_object d;
  if (!d || !path) return false;
  auto* f = new logfile(path, d->log_max_size, d->log_keep_count);
  std::lock_guard<std::recursive_mutex> hold(d->output_lock);
  d->stderr_off = true;
  delete d->log;
  d->log = f;
  d->prepare_crash_report();
  // Tells whether the new file opened; by then it has already replaced the old log and stderr is
  // off.
  return f->is_open();
}

void debug::set_logfile_max_size(int32_t bytes) {
  detail::held_object d;
  if (!d) return;
  std::lock_guard<std::recursive_mutex> hold(d->output_lock);
  // Stored for a log file opened later as well as passed to the current one.
  d->log_max_size = bytes;
  if (d->log) d->log->set_max_size(bytes);
}

void debug::set_logfile_keep_count(int32_t n) {
  detail::held_object d;
  if (!d) return;
  std::lock_guard<std::recursive_mutex> hold(d->output_lock);
  d->log_keep_count = n;
  if (d->log) d->log->set_keep_count(n);
}

// Nothing is stored in the object here, so the setting reaches just the files open at this moment
// and has to be given again after a new one is opened.
void debug::set_log_rotation(bool on) {
  detail::held_object d;
  if (!d) return;
  std::lock_guard<std::recursive_mutex> hold(d->output_lock);
  if (d->log && d->log->is_open()) d->log->set_rotate(on);
  if (d->servlog && d->servlog->is_open()) d->servlog->set_rotate(on);
}

bool debug::open_servlogfile(const char* path) {
  detail::held_object d;
  if (!d || !path || !*path) return false;
  auto* f = new servlogfile(path);
  std::lock_guard<std::recursive_mutex> hold(d->output_lock);
  delete d->servlog;
  d->servlog = f;
  return true;
}

// Returns -1 when there is no object or no server log, which sets that case apart from a size of
// 0.
int64_t debug::servlog_size() {
  detail::held_object d;
  if (!d) return -1;
  std::lock_guard<std::recursive_mutex> hold(d->output_lock);
  return d->servlog ? d->servlog->total_written() : -1;
}

void debug::servlog_read(int64_t position, int64_t& next_position, ustring& text) {
  // Set before the early return, so a caller without a server log gets its own position back and
  // an empty text.
  next_position = position;
  text = ustring();
  detail::held_object d;
  if (!d) return;
  std::lock_guard<std::recursive_mutex> hold(d->output_lock);
  if (d->servlog) d->servlog->read(position, text, next_position);
}

void debug::set_syslog(const char* ident) {
  detail::held_object d;
  if (!d) return;
  std::lock_guard<std::recursive_mutex> hold(d->output_lock);
  // The old connection is closed before syslog_ident changes, because syslog still points into
  // that string. A null or empty name stops here and leaves syslog off.
  if (d->syslog_on) closelog();
  d->syslog_on = false;
  if (!ident || !*ident) return;
  d->syslog_ident = ident;  // openlog keeps the pointer
  openlog(d->syslog_ident.c_str(), LOG_PID, LOG_USER);
  d->syslog_on = true;
}

namespace {
// A setting of the stamped line form changed: the crash report follows it.
void reprepare(debug::object* d) {
  std::lock_guard<std::recursive_mutex> hold(d->output_lock);
  d->prepare_crash_report();
}
}  // namespace

// In the crash report style 1 is the ISO 8601 form and zone 1 is local time; other values give the
// form with slashes and UTC.
void debug::set_stamp_format(int32_t style, int32_t zone) {
  if (detail::held_object d; d) {
    d->stamp_format = style;
    d->stamp_zone = zone;
    reprepare(d);
  }
}

void debug::set_line_tag(const char* text) {
  if (detail::held_object d; d) {
    d->line_tag.store(d->retain(text ? text : ""), std::memory_order_release);
    reprepare(d);
  }
}

// Replaces the name given to create: "qksql" becomes "{qksql} ", and a line then reads "{qksql}
// [thread]" after its stamp. The variant below yields "{Pqksql} ".
void debug::set_app_tag(const char* name) {
  if (detail::held_object d; d) {
    d->app_name.store(d->retain(std::string("{") + (name ? name : "") + "} "));
    reprepare(d);
  }
}

void debug::set_app_tag_p(const char* name) {
  if (detail::held_object d; d) {
    d->app_name.store(d->retain(std::string("{P") + (name ? name : "") + "} "));
    reprepare(d);
  }
}

// Returns the previous clock so that the caller can put it back; null goes back to the real one.
debug::clock_fn debug::set_clock(clock_fn clock) { return g_clock.exchange(clock); }

// Leaves the time offset out. The crash report adds it for the debug log and stamps the user log
// without it.
double debug::now() { return now_seconds(); }

void debug::set_time_offset(double seconds) {
  if (detail::held_object d; d) {
    // Added to the clock in debug stamps, so 3600 moves them one hour ahead.
    d->time_offset = seconds;
    reprepare(d);
  }
}

void debug::set_announce_threads(bool on) {
  if (detail::held_object d; d) d->announce_threads = on;
}

void debug::set_flush_each_line(bool on) {
  // Needs no new crash preparation, because the report writes straight to the descriptors.
  if (detail::held_object d; d) d->flush_each_line = on;
}
