#include "diag/output.h"

#include <cstdio>
#include <string>

namespace {
void write_line(int kind, const char* fmt, va_list args, bool console) {
  char body[4096];
  va_list copy;
  va_copy(copy, args);
  vsnprintf(body, sizeof body, fmt, copy);
  va_end(copy);
  std::string line = output::kind_name(kind);
  if (!line.empty()) line += ": ";
  line += body;
  debug::printf("|%s", line.c_str());
  if (console) {
    fprintf(stdout, "%s\n", line.c_str());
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
