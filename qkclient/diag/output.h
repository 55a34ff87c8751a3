// The user log: numbered messages of eight kinds for the operator. Every entry point is static,
// may be called from any thread, and writes nothing for a kind whose level is 0.
#pragma once

#include <cstdarg>

#include "diag/debug.h"

class output {
 public:
  // Message kinds; 4 to 6 carry lower-priority information and have no name.
  enum kind : int { FATAL = 0, ERROR = 1, WARNING = 2, INFO = 3, INFO4 = 4, INFO5 = 5, INFO6 = 6, STATS = 7 };

  static void msg(int kind, const char* fmt, ...) QK_PRINTF(2, 3);
  static void vmsg(int kind, const char* fmt, va_list args);
  // As msg; the line also goes to the console.
  static void msg_stdout(int kind, const char* fmt, ...) QK_PRINTF(2, 3);
  // The name of a kind: "FATAL", "Error", "Warning", "Info", "Stats", or "" for 4 to 6.
  static const char* kind_name(int kind);
};
