// The user-log entry points of every layer: to diag/'s user log once it is set up, to the debug
// log before.
#include "base/output.h"

#include <string>
#include <string_view>

#include "base/debug.h"
#include "base/debug_table.h"
#include "base/linebuf.h"
#include "text/secretmask.h"

namespace {

const char* const kKindNames[output::KINDS] = {"FATAL", "Error", "Warning", "Info", "", "", "", "Stats"};

void post(int kind, const char* fmt, va_list args, bool to_stdout) {
  debug::detail::use_scope use;
  if (const debug::table* t = debug::detail::installed_table())
    t->post(kind, fmt, args, to_stdout);
  else
    output::detail::fallback(kind, fmt, args);
}

}  // namespace

namespace output {

bool exists() {
  debug::detail::use_scope use;
  const debug::table* t = debug::detail::installed_table();
  return t && t->user_log_exists && t->user_log_exists();
}

const char* kind_name(int kind) { return kind >= 0 && kind < KINDS ? kKindNames[kind] : ""; }

// Before the user log exists, its messages go to the debug log as "Kind: text". The informational
// kinds are then trace lines like the debug log's own: written only while tracing is on, so that
// a program without a user log keeps its console for its errors, warnings and plain output.
void detail::fallback(int kind, const char* fmt, va_list args) {
  if (kind < 0 || kind >= KINDS) {
    debug::error("output: message kind %d out of range", kind);
    return;
  }
  if (kind != FATAL && kind != ERROR && kind != WARNING && kind != INFO4 && !debug::tracing()) return;
  linebuf line;
  const char* name = kind_name(kind);
  if (*name) {
    line.append(name);
    line.append(": ", 2);
  }
  line.append_format(fmt ? fmt : "", args);
  debug::print_text(debug::LINE_STAMPED, mask_secrets(std::string_view(line.data(), line.size())).c_str());
}

void vmsg(int kind, const char* fmt, va_list args) { post(kind, fmt, args, false); }

void msg(int kind, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  post(kind, fmt, args, false);
  va_end(args);
}

void msg_stdout(int kind, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  post(kind, fmt, args, true);
  va_end(args);
}

}  // namespace output
