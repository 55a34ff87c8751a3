// The debug object: construction and teardown, the line writer and its sinks, the trace entry,
// thread registration and the assertion check. Errors and warnings are in debug_errors.cpp.
#include "diag/debug.h"

#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/exceptions.h"
#include "base/linebuf.h"
#include "base/memman.h"
#include "base/threaddata.h"
#include "base/xflag.h"
#include "diag/crash.h"
#include "diag/debug_logfile.h"
#include "diag/msgcatalog.h"
#include "text/logstamp.h"

namespace {

constexpr size_t kLineMax = 4096;

// State that outlives the object: tests and start-up code capture lines and register sources
// before a debug object exists.
struct process_state {
  std::recursive_mutex hook_lock;  // recursive: a line written from inside the hook skips it
  debug::line_hook hook = nullptr;
  void* hook_data = nullptr;
  std::mutex srcfile_lock;
  std::map<std::string, int32_t> srcfile_exceptions;  // base name in lower case -> code
};

process_state& pstate() {
  static process_state* s = new process_state;  // never destroyed: lines come late too
  return *s;
}

std::atomic<debug*> g_debug{nullptr};
// True only while an object exists with tracing off: the one test of a disabled trace call.
std::atomic<bool> g_trace_quiet{false};
std::atomic<debug::clock_fn> g_clock{nullptr};
const char* g_process_tag = nullptr;  // tag slot while no diagnostics object exists

thread_local threaddata* t_record = nullptr;
// A thread without a record still needs its own tag slot and error guard: sharing one between
// such threads would let one thread's report look like another's recursion.
thread_local const char* t_fallback_tag = nullptr;
thread_local int32_t t_fallback_depth = 0;

std::string lower_base_name(const char* src) {
  std::string s = src ? src : "";
  size_t cut = s.find_last_of("/\\");
  if (cut != std::string::npos) s.erase(0, cut + 1);
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

double now_seconds() {
  debug::clock_fn clock = g_clock.load(std::memory_order_relaxed);
  return clock ? clock() : current_time_seconds();
}

uint32_t system_thread_id() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// Hands a line to the hook, with the hook unset while it runs on this thread.
void call_hook(int flags, const char* line) {
  process_state& s = pstate();
  std::lock_guard<std::recursive_mutex> hold(s.hook_lock);
  debug::line_hook hook = s.hook;
  if (!hook) return;
  void* data = s.hook_data;
  s.hook = nullptr;
  try {
    hook(data, flags, line);
  } catch (...) {
  }
  s.hook = hook;
}

}  // namespace

namespace detail {
// Read by the crash handler: a fault inside the writer must not wait for the writer's own lock.
thread_local bool t_in_output = false;
int32_t& error_depth() { return t_record ? t_record->error_depth : t_fallback_depth; }
}  // namespace detail

// ---- Activity marks ----

activity_scope::activity_scope(char what) {
  threaddata* td = t_record;
  static char shared_mark = 0;
  mark_ = td ? td->activity : &shared_mark;
  saved_ = *mark_;
  *mark_ = what;
}

activity_scope::~activity_scope() { *mark_ = saved_; }

// ---- Life cycle ----

debug::debug(const char* appname) {
  app_name_ = retain(appname ? appname : "");
  line_tag_ = retain("");
  for (uint32_t& w : xflag) w = 0;
}

debug* debug::instance() noexcept { return g_debug.load(std::memory_order_acquire); }

void debug::create(const char* appname) {
  if (instance()) return;
  auto* d = new debug(appname);
  d->load_tables(message_table_first, message_table_second);
  g_debug.store(d, std::memory_order_release);
  g_trace_quiet = false;
  register_thread(nullptr, 0, nullptr, appname, false);
}

void debug::destroy() noexcept {
  debug* d = instance();
  if (!d) return;
  thread_finished(false);
  g_trace_quiet = false;
  g_debug.store(nullptr, std::memory_order_release);
  delete d;
}

debug::~debug() {
  delete logfile_;
  if (syslog_on_) closelog();
  for (std::string* s : retained_) delete s;
}

const char* debug::retain(const std::string& text) {
  // Readers compose lines without a lock, so a replaced text stays until teardown.
  auto* kept = new std::string(text);
  std::lock_guard<std::recursive_mutex> hold(output_lock_);
  retained_.push_back(kept);
  return kept->c_str();
}

// ---- The line writer ----

void debug::vprint_line(int flags, const char* fmt, va_list args) {
  linebuf body;
  body.append_format(fmt, args);
  if (debug* d = instance()) {
    d->write_line(flags, body.data(), body.size());
    return;
  }
  call_hook(flags, body.data());
  body.append('\n');
  fwrite(body.data(), 1, body.size(), stderr);
  fflush(stderr);
}

void debug::print_text(int flags, const char* text) {
  if (!text) text = "";
  if (debug* d = instance()) {
    d->write_line(flags, text, strlen(text));
    return;
  }
  call_hook(flags, text);
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
}

void debug::write_line(int flags, const char* body, size_t length) {
  if (flags & LINE_ERROR) error_count_.fetch_add(1, std::memory_order_relaxed);
  const char* thread = t_record ? t_record->name.c_str() : "";
  char memory[64] = "";
  if ((memman::stats_on() || memman::check_on())) {
    uint64_t peak = memman::maxbytes();
    if (peak)
      snprintf(memory, sizeof memory, " {%9zu} {%9zu}", static_cast<size_t>(memman::curbytes()),
               static_cast<size_t>(peak));
  }
  const char* tag = line_tag_.load(std::memory_order_acquire);
  // Names and tags go in as text, never as part of a format.
  linebuf line;
  if (flags & LINE_STAMPED) {
    char stamp[64];
    format_timestamp(now_seconds() + time_offset_.load(std::memory_order_relaxed), stamp, sizeof stamp,
                     stamp_format_.load(std::memory_order_relaxed), stamp_zone_.load(std::memory_order_relaxed));
    line.append(stamp);
    line.append(' ');
    line.append(app_name_.load(std::memory_order_acquire));
    line.append('[');
    line.append(thread);
    line.append(']');
    line.append(memory);
    line.append(' ');
    line.append(tag);
    line.append(' ');
    line.append(body, length);
    if (line.size() > 0 && line.size() < kLineMax - 1 && line.back() != '\n') line.append('\n');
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
  // whole (the log file marks it as overflowed).
  std::string cut_copy;
  const char* cut = line.data();
  if (line.size() >= kLineMax) {
    cut_copy.assign(line.data(), kLineMax - 1);
    cut = cut_copy.c_str();
  }
  call_hook(flags, cut);
  write_sinks(flags, line.data(), line.size(), cut);
}

void debug::write_sinks(int flags, const char* line, size_t length, const char* cut) {
  std::lock_guard<std::recursive_mutex> hold(output_lock_);
  detail::t_in_output = true;
  bool flush = flush_each_line_.load(std::memory_order_relaxed);
  // No sink may throw out of here: a line that cannot be written is lost, the caller goes on.
  try {
    if (flags & LINE_KEEP) {
      kept_lines_.emplace_back(cut);
      detail::t_in_output = false;
      return;
    }
    if (!stderr_off_) {
      fwrite(line, 1, length, stderr);
      if (flush) fflush(stderr);
    }
  } catch (...) {
  }
  try {
    if (syslog_on_ && (flags & LINE_ERROR)) syslog(LOG_ERR, "%s", cut);
  } catch (...) {
  }
  try {
    if (logfile_) {
      logfile_->write(line, length);
      if (flush) logfile_->flush();
    }
  } catch (...) {
  }
  detail::t_in_output = false;
}

// ---- Trace ----

void debug::printf(const char* fmt, ...) {
  if (g_trace_quiet.load(std::memory_order_relaxed) && (!fmt || fmt[0] != '|')) return;
  va_list args;
  va_start(args, fmt);
  vprint_line(LINE_STAMPED, fmt, args);
  va_end(args);
}

void debug::vprintf(const char* fmt, va_list args) {
  if (g_trace_quiet.load(std::memory_order_relaxed) && (!fmt || fmt[0] != '|')) return;
  vprint_line(LINE_STAMPED, fmt, args);
}

void debug::printf_kept(const char* fmt, ...) {
  debug* d = instance();
  if (!d || !d->tracing_) return;
  va_list args;
  va_start(args, fmt);
  vprint_line(LINE_STAMPED | LINE_KEEP, fmt, args);
  va_end(args);
}

void debug::flush_kept() {
  debug* d = instance();
  if (!d) return;
  std::lock_guard<std::recursive_mutex> hold(d->output_lock_);
  for (auto it = d->kept_lines_.rbegin(); it != d->kept_lines_.rend(); ++it) {
    try {
      if (!d->stderr_off_) fwrite(it->data(), 1, it->size(), stderr);
      if (d->logfile_) d->logfile_->write(it->data(), it->size());
    } catch (...) {
    }
  }
  d->kept_lines_.clear();
}

void debug::set_tracing(bool on) {
  if (debug* d = instance()) {
    d->tracing_ = on;
    g_trace_quiet = !on;
  }
}

bool debug::tracing() {
  debug* d = instance();
  return !d || d->tracing_;
}

// ---- Sinks and settings ----

debug::line_hook debug::set_line_hook(line_hook hook, void* data, void** old_data) {
  process_state& s = pstate();
  std::lock_guard<std::recursive_mutex> hold(s.hook_lock);
  line_hook old = s.hook;
  if (old_data) *old_data = s.hook_data;
  s.hook = hook;
  s.hook_data = data;
  return old;
}

void debug::redirect(FILE* stream, bool user_log_stream) {
  debug* d = instance();
  if (!d) return;
  if (stream) {
    auto* f = new logfile(stream, user_log_stream);
    {
      std::lock_guard<std::recursive_mutex> hold(d->output_lock_);
      d->stderr_off_ = true;
      delete d->logfile_;
      d->logfile_ = f;
    }
    printf("Debug output redirected");
    return;
  }
  printf("Debug output redirect end");
  std::lock_guard<std::recursive_mutex> hold(d->output_lock_);
  delete d->logfile_;
  d->logfile_ = nullptr;
  d->stderr_off_ = false;
}

bool debug::open_logfile(const char* path) {
  debug* d = instance();
  if (!d || !path) return false;
  auto* f = new logfile(path, d->log_max_size_, d->log_keep_count_);
  std::lock_guard<std::recursive_mutex> hold(d->output_lock_);
  d->stderr_off_ = true;
  delete d->logfile_;
  d->logfile_ = f;
  return f->is_open();
}

void debug::set_logfile_max_size(int32_t bytes) {
  debug* d = instance();
  if (!d) return;
  std::lock_guard<std::recursive_mutex> hold(d->output_lock_);
  d->log_max_size_ = bytes;
  if (d->logfile_) d->logfile_->set_max_size(bytes);
}

void debug::set_logfile_keep_count(int32_t n) {
  debug* d = instance();
  if (!d) return;
  std::lock_guard<std::recursive_mutex> hold(d->output_lock_);
  d->log_keep_count_ = n;
  if (d->logfile_) d->logfile_->set_keep_count(n);
}

void debug::set_log_rotation(bool on) {
  debug* d = instance();
  if (!d) return;
  std::lock_guard<std::recursive_mutex> hold(d->output_lock_);
  if (d->logfile_ && d->logfile_->is_open()) d->logfile_->set_rotate(on);
}

void debug::set_syslog(const char* ident) {
  debug* d = instance();
  if (!d) return;
  std::lock_guard<std::recursive_mutex> hold(d->output_lock_);
  if (d->syslog_on_) closelog();
  d->syslog_on_ = false;
  if (!ident || !*ident) return;
  d->syslog_ident_ = ident;  // openlog keeps the pointer
  openlog(d->syslog_ident_.c_str(), LOG_PID, LOG_USER);
  d->syslog_on_ = true;
}

void debug::set_stamp_format(int32_t style, int32_t zone) {
  if (debug* d = instance()) {
    d->stamp_format_ = style;
    d->stamp_zone_ = zone;
  }
}

void debug::set_line_tag(const char* text) {
  if (debug* d = instance()) d->line_tag_.store(d->retain(text ? text : ""), std::memory_order_release);
}

void debug::set_app_tag(const char* name) {
  if (debug* d = instance()) d->app_name_.store(d->retain(std::string("{") + (name ? name : "") + "} "));
}

void debug::set_app_tag_p(const char* name) {
  if (debug* d = instance()) d->app_name_.store(d->retain(std::string("{P") + (name ? name : "") + "} "));
}

debug::clock_fn debug::set_clock(clock_fn clock) { return g_clock.exchange(clock); }

double debug::now() { return now_seconds(); }

void debug::set_time_offset(double seconds) {
  if (debug* d = instance()) d->time_offset_ = seconds;
}

void debug::set_announce_threads(bool on) {
  if (debug* d = instance()) d->announce_threads_ = on;
}

void debug::set_flush_each_line(bool on) {
  if (debug* d = instance()) d->flush_each_line_ = on;
}

// ---- Threads ----

void debug::register_thread(threadbase* owner, uint32_t index, const char* parent_name, const char* thread_name,
                            bool quiet) {
  std::string parent = parent_name ? parent_name : "";
  std::string own = thread_name ? thread_name : "";
  std::string name = parent;
  if (!parent.empty() && !own.empty() && parent.back() != '.' && own.front() != '.') name += '.';
  name += own;
  int stack_mark = 0;
  auto* td = new threaddata;
  td->system_id = system_thread_id();
  td->thread_id = index;
  td->owner = owner;
  td->name = ustring(name);
  td->stack = &stack_mark;
  if (threaddata* old = t_record) {
    td->tag = old->tag;
    delete old;
  } else {
    td->tag = t_fallback_tag;
  }
  t_record = td;
  crash::thread_start();
  debug* d = instance();
  if (d && d->announce_threads_ && d->tracing_ && !quiet)
    printf("Startup, pid=%d tid=%d stack=%p td=%p", static_cast<int>(td->system_id), static_cast<int>(index), td->stack,
           static_cast<void*>(td));
}

void debug::thread_finished(bool quiet) {
  threaddata* td = t_record;
  debug* d = instance();
  if (d && d->announce_threads_ && td && !quiet) printf("Thread finished %s\n", td->name.c_str());
  crash::thread_end();
  if (!td) return;
  t_fallback_tag = td->tag;
  t_record = nullptr;
  delete td;
}

const char* debug::thread_name() { return t_record ? t_record->name.c_str() : ""; }

threaddata* debug::current_thread() { return t_record; }

const char*& debug::thread_tag_slot() noexcept {
  if (!instance()) return g_process_tag;
  return t_record ? t_record->tag : t_fallback_tag;
}

// ---- Assertions ----

int32_t debug::srcfile_msgerr(const char* src) {
  process_state& s = pstate();
  std::lock_guard<std::mutex> hold(s.srcfile_lock);
  auto it = s.srcfile_exceptions.find(lower_base_name(src));
  return it == s.srcfile_exceptions.end() ? 1 : it->second;
}

void debug::assertfailed(bool ok, const char* cond, const char* src, int line) {
  if (ok) return;
  int32_t code = srcfile_msgerr(src);
  if (code != 1) {
    error_report("assert exception (%s), %s line %d", cond, src, line);
    throw server_exception(code);
  }
  char text[1024];
  snprintf(text, sizeof text, "assert error (%s), %s line %d", cond, src, line);
  fatal_unless(false, "%s", text);
}

bool debug::addsrcfileexception(const char* src, int code) {
  bool added;
  {
    process_state& s = pstate();
    std::lock_guard<std::mutex> hold(s.srcfile_lock);
    added = s.srcfile_exceptions.emplace(lower_base_name(src), code).second;
  }
  if (added)
    printf("debug::addsrcfileexception added file=%s msgerr=%d", src, code);
  else
    printf("debug::addsrcfileexception already present file=%s msgerr=%d", src, code);
  return added;
}

bool debug::removesrcfileexception(const char* src) {
  bool removed;
  {
    process_state& s = pstate();
    std::lock_guard<std::mutex> hold(s.srcfile_lock);
    removed = s.srcfile_exceptions.erase(lower_base_name(src)) > 0;
  }
  if (removed)
    printf("debug::delsrcfileexception removed file=%s", src);
  else
    printf("debug::delsrcfileexception not present file=%s", src);
  return removed;
}
