// The user log file: opening (appending, created 0600), the header and footer lines that frame each
// run, rotation by size into name_N.ext without ever replacing a file, closing (and deleting a
// temporary file) and the error summary of the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/exceptions.h"
#include "base/linebuf.h"
#include "base/private_file.h"
#include "diag/debug.h"
#include "diag/logclock.h"
#include "diag/output.h"
#include "diag/output_object.h"
#include "platform/buildinfo.h"
#include "platform/hresult.h"
#include "platform/sysio.h"
#include "text/secretmask.h"

namespace {

const std::string kDashes(104, '-');
// The frame lines are formats of their own, so the localised records define them as they stand.
const std::string kOpenFrame = "<2817>\n" + kDashes + "\n";
const std::string kCloseFrame = kDashes + "\n\n";

// Opens name for appending, private to the user (0600); a planted link is refused.
FILE* open_append(const std::string& name, int& err) {
  int fd = open_private_append(name.c_str());
  if (fd < 0) {
    err = errno;
    return nullptr;
  }
  FILE* f = fdopen(fd, "a");
  if (!f) {
    err = errno;
    close(fd);
  }
  return f;
}

// Renames without replacing an existing target.
int rename_noreplace(const char* from, const char* to) { return sysio::rename_noreplace_native(from, to); }

std::string describe_errno(int err) { return platerror(err, platerror::SOURCE_RUNTIME).describe().to_std(); }

}  // namespace

// ---- Opening and closing ----

bool output::open_log(const ustring& name, bool redirect_debug, bool temporary) {
  detail::held_log o;
  if (!o) return false;
  if (name.isempty()) {
    msg(WARNING, "No log filename specified.\n");
    return false;
  }
  bool opened;
  {
    std::lock_guard<std::mutex> hold(o->log_lock_);
    if (o->logfile_) {
      o->end_redirection();
      o->write_footer("END", false);
      o->logging_ = false;
      o->prepare_crash_report();  // before its descriptor goes
      if (fclose(o->logfile_) != 0) o->log_io_error_ = true;
      o->logfile_ = nullptr;
    }
    o->close_retired();
    o->logname_ = name.to_std();
    int err = 0;
    FILE* f = open_append(o->logname_, err);
    opened = f && o->write_header("START", f, redirect_debug, temporary);
    o->prepare_crash_report();
  }
  if (!opened) msg(WARNING, "Cannot create log %s", name.c_str());
  return opened;
}

bool output::open_user_log(const ustring& name, bool temporary) {
  if (!open_log(name, !temporary, temporary)) return false;
  if (!temporary && is_logging()) msg(INFO, "Logging to %s", name.c_str());
  return is_logging();
}

bool output::close_log(bool skip_footer) {
  detail::held_log o;
  if (!o) return false;
  std::string name;
  bool temporary;
  {
    std::lock_guard<std::mutex> hold(o->log_lock_);
    o->logging_ = false;
    if (!o->logfile_) {
      o->close_retired();
      return false;
    }
    // The debug log must let go of the stream before it is closed.
    o->end_redirection();
    o->write_footer("END", skip_footer);
    o->prepare_crash_report();  // logging is off: the descriptor is left out before it goes
    if (fclose(o->logfile_) != 0) o->log_io_error_ = true;
    o->logfile_ = nullptr;
    o->close_retired();
    name = o->logname_;
    temporary = o->temporary_;
  }
  if (!name.empty() && temporary) {
    msg_level(INFO, 3, "Deleting temporary log file %s", name.c_str());
    if (unlink(name.c_str()) != 0) msg(ERROR, "Error deleting temporary log file %s", name.c_str());
  }
  return true;
}

ustring output::logname() {
  detail::held_log o;
  if (!o) return ustring();
  std::lock_guard<std::mutex> hold(o->log_lock_);
  return ustring(o->logname_);
}

void output::object::retire(FILE* file) {
  close_retired();
  retired_ = file;
}

void output::object::close_retired() {
  if (!retired_) return;
  if (fclose(retired_) != 0) log_io_error_ = true;
  retired_ = nullptr;
}

void output::object::end_redirection() {
  if (!debug_redirected_) return;
  debug::redirect(nullptr);
  debug_redirected_ = false;
}

// ---- Header, footer and direct writes ----

bool output::object::write_header(const char* reason, FILE* stream, bool redirect_debug, bool temporary) {
  logfile_ = stream;
  if (buffered_.load())
    setvbuf(stream, logbuf_, _IOLBF, sizeof logbuf_);
  else
    setvbuf(stream, nullptr, _IONBF, 0);
  double now = logclock::now();
  // The header's own build record. Should the version record be impossible to make, the header
  // goes out without the operating system rather than not at all.
  ustring version = buildinfo_version_text(), osname, processortype;
  try {
    buildinfo facts{ustring(prefix_)};
    version = facts.appversion();
    osname = facts.osname();
    processortype = facts.processortype();
  } catch (HRESULT) {
  }
  output_xml header(output_xml::mtype::logheader, ustring(prefix_), ustring(logclock::zone_name(now)), osname);
  put(header.image().to_std());
  std::string when = logclock::datetime_text(now);
  std::string zone = logclock::zone_name(now);
  log_printf(kOpenFrame.c_str());
  if (processortype.isempty() || processortype.equals("Unknown"))
    log_printf("----- %.999s %s log %.888s %s  [%s %s]\n", reason, prefix_.c_str(), when.c_str(), zone.c_str(),
               version.c_str(), osname.c_str());
  else
    log_printf("-----  %.999s %s log %.888s %s  [%s %s-%s]\n", reason, prefix_.c_str(), when.c_str(), zone.c_str(),
               version.c_str(), osname.c_str(), processortype.c_str());
  log_printf(kCloseFrame.c_str());
  logging_ = true;
  temporary_ = temporary;
  if (redirect_debug) debug::redirect(stream, true);
  debug_redirected_ = redirect_debug;
  return true;
}

bool output::object::write_footer(const char* reason, bool skip) {
  if (skip) return true;
  summary_counts c = get_counts();
  double now = logclock::now();
  std::string when = logclock::datetime_text(now);
  std::string zone = logclock::zone_name(now);
  log_printf(kOpenFrame.c_str());
  log_printf("----- %.999s %s log %.888s %s  (%d %.999s, %d %.999s, %d %.999s)\n", reason, prefix_.c_str(),
             when.c_str(), zone.c_str(), c.warnings, c.warnings == 1 ? "warning" : "warnings", c.errors,
             c.errors == 1 ? "error" : "errors", c.fatals, c.fatals == 1 ? "fatal error" : "fatal errors");
  log_printf(kCloseFrame.c_str());
  return true;
}

void output::object::put(const std::string& text) {
  if (!logfile_ || text.empty()) return;
  if (fwrite(text.data(), 1, text.size(), logfile_) != text.size()) log_io_error_ = true;
}

void output::object::log_printf(const char* fmt, ...) {
  if (!logfile_) return;
  const char* rest = fmt;
  int32_t number = debug::lookup_message_code(fmt, &rest);
  va_list args;
  va_start(args, fmt);
  if (localised_.load()) {
    std::vector<output_xmlp> records;
    output_xmlp occurrence(new output_xml(output_xml::mtype::log, number));
    va_list copy;
    va_copy(copy, args);
    add_message_args(rest, number, copy, occurrence.get(), records);
    va_end(copy);
    write_records(occurrence.get(), records);
  }
  std::string text(rest);
  for (const char* marker : {"%.999s", "%.888s"})
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at))
      text.replace(at, strlen(marker), "%s");
  linebuf line;
  line.append_format(text.c_str(), args);
  va_end(args);
  put(mask_secrets(std::string_view(line.data(), line.size())));
}

void output::log_only(const char* fmt, ...) {
  detail::held_log o;
  if (!o) return;
  va_list args;
  va_start(args, fmt);
  linebuf line;
  line.append_format(fmt, args);
  va_end(args);
  std::lock_guard<std::mutex> hold(o->log_lock_);
  if (!o->logging_.load() || !o->logfile_) return;
  o->put(mask_secrets(std::string_view(line.data(), line.size())));
  if (fflush(o->logfile_) != 0) o->log_io_error_ = true;
  o->rotate_if_needed();
}

// ---- Rotation ----

void output::set_rotation(int32_t count, int32_t size_mib, int64_t interval_ticks) {
  detail::held_log o;
  if (!o) return;
  std::lock_guard<std::mutex> hold(o->log_lock_);
  o->rotate_count_ = count;
  o->rotate_size_ = size_mib;
  o->rotate_interval_ = interval_ticks;
}

ustring output::rotated_log_name(int32_t index) {
  detail::held_log o;
  if (!o) return ustring();
  std::lock_guard<std::mutex> hold(o->log_lock_);
  return o->rotated_name_locked(index);
}

ustring output::object::rotated_name_locked(int32_t index) const {
  // The extension is the text from the last "." of the file's own name: a dot in a folder name
  // does not count.
  size_t dot = logname_.rfind('.');
  size_t sep = logname_.find_last_of("/\\");
  bool has_ext = dot != std::string::npos && (sep == std::string::npos || dot > sep);
  std::string stem = has_ext ? logname_.substr(0, dot) : logname_;
  std::string ext = has_ext ? logname_.substr(dot) : std::string();
  return ustring(stem + "_" + std::to_string(index) + ext);
}

int32_t output::oldest_rotation_slot() {
  detail::held_log o;
  if (!o) return -1;
  std::lock_guard<std::mutex> hold(o->log_lock_);
  if (o->logname_.empty() || o->rotate_size_ <= 0 || o->rotate_count_ <= 1) return -1;
  int32_t oldest = 0;
  struct timespec oldest_time {};
  for (int32_t i = 0; i < o->rotate_count_; ++i) {
    struct stat st {};
    if (stat(o->rotated_name_locked(i).c_str(), &st) != 0) return i;
    if (i == 0 || st.st_mtim.tv_sec < oldest_time.tv_sec ||
        (st.st_mtim.tv_sec == oldest_time.tv_sec && st.st_mtim.tv_nsec < oldest_time.tv_nsec)) {
      oldest = i;
      oldest_time = st.st_mtim;
    }
  }
  return oldest;
}

void output::object::rotate_if_needed() {
  if (!logfile_ || !logging_.load() || logname_.empty() || rotate_size_ <= 0 || rotate_count_ <= 1) return;
  off_t size = ftello(logfile_);
  if (size < 0 || static_cast<int64_t>(size) < static_cast<int64_t>(rotate_size_) * 1048576) return;
  int64_t now = logclock::ticks_of(logclock::now());
  if (last_rotation_ != -1) {
    int64_t since = now - last_rotation_;
    if (since < 0) since = -since;
    if (since < rotate_interval_) return;
  }
  bool redirected = debug_redirected_;
  end_redirection();
  last_rotation_ = now;
  write_footer("ROTATE", false);
  if (fflush(logfile_) != 0) log_io_error_ = true;
  std::string target = rotated_name_locked(rotate_index_).to_std();
  unlink(target.c_str());
  // The old file stays open, and the crash handler's target, until the new one has its header: a
  // fault on another thread meanwhile is reported in a log file (the old one, under its new name),
  // never only on the standard error stream. Its descriptor is kept open until the next rotation,
  // so a report that began with it ends in it too.
  FILE* old = logfile_;
  int rename_err = rename_noreplace(logname_.c_str(), target.c_str());
  int open_err = 0;
  FILE* f = open_append(logname_, open_err);
  if (f) {
    write_header("ROTATE", f, redirected, temporary_);
  } else {
    logging_ = false;
    logfile_ = nullptr;
  }
  prepare_crash_report();
  retire(old);
  if (rename_err != 0) {
    char text[2048];
    snprintf(text, sizeof text, "Unable to rename log file '%s' to '%s' - %s", logname_.c_str(), target.c_str(),
             describe_errno(rename_err).c_str());
    if (f)
      log_printf("%.999s\n", text);
    else
      fprintf(stderr, "%s\n", text);
  } else if (!f) {
    fprintf(stderr, "Cannot recreate log %s - %s\n", logname_.c_str(), describe_errno(open_err).c_str());
  } else {
    if (++rotate_index_ > rotate_count_) rotate_index_ = 0;
  }
}

// ---- Error summary ----

log_element output::write_errorsummary(int32_t exit_code) {
  summary_counts c = get_counts();
  log_element summary("errorsummary");
  summary.set("warnings", std::to_string(c.warnings));
  summary.set("errors", std::to_string(c.errors));
  summary.set("fatals", std::to_string(c.fatals));
  if (exit_code >= 0) summary.set("exitcode", std::to_string(exit_code));
  for (const auto& [code, count] : debug::error_counts()) {
    log_element& e = summary.add_child("error");
    e.set("code", std::to_string(code));
    e.set("count", std::to_string(count));
  }
  for (const auto& [code, count] : debug::warning_counts()) {
    log_element& w = summary.add_child("warning");
    w.set("code", std::to_string(code));
    w.set("count", std::to_string(count));
  }
  return summary;
}
