#include "diag/output.h"

#include <cstdio>

#include "diag/linebuf.h"

namespace {
// Until the user log has its own file, its lines go through the debug log's line writer,
// whatever the trace setting.
void write_line(int kind, const char* fmt, va_list args, bool console) {
  linebuf line;
  const char* name = output::kind_name(kind);
  if (*name) {
    line.append(name);
    line.append(": ", 2);
  }
  line.append_format(fmt, args);
  debug::print_text(debug::LINE_STAMPED, line.data());
  if (console) {
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
  }
}
}  // namespace

const char* output::kind_name(int kind) {
  switch (kind) {
    case FATAL:
      return "FATAL";
    case ERROR:
      return "Error";
    case WARNING:
      return "Warning";
    case INFO:
      return "Info";
    case STATS:
      return "Stats";
    default:
      return "";
  }
}

void output::msg(int kind, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  write_line(kind, fmt, args, false);
  va_end(args);
}

void output::vmsg(int kind, const char* fmt, va_list args) { write_line(kind, fmt, args, false); }

void output::msg_stdout(int kind, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  write_line(kind, fmt, args, true);
  va_end(args);
}
