// The entry points of the user log that every layer may call: one message of a kind for the
// operator. The diagnostics library (diag/) adds the rest of the user log in diag/output.h.
//
// While diag/ is set up the message goes to the user log through the table of
// base/debug_table.h; until then, or in a program without diag/, it goes to the debug log as
// "Kind: text" with secrets masked. Any thread.
#pragma once

#include <cstdarg>

#include "base/qk_printf.h"

namespace output {

// Message kinds; 4 to 6 carry lower-priority information and have no name.
enum kind : int { FATAL = 0, ERROR = 1, WARNING = 2, INFO = 3, INFO4 = 4, INFO5 = 5, INFO6 = 6, STATS = 7 };
enum : int {
  MSG_FATAL = 0,
  MSG_ERROR = 1,
  MSG_WARNING = 2,
  MSG_INFO = 3,
  MSG_PLAIN = 4,
  MSG_VERBOSE = 5,
  MSG_DEBUG = 6,
  MSG_STATS = 7
};
constexpr int KINDS = 8;

// Level 1, a line end added when the text has none.
void msg(int kind, const char* fmt, ...) QK_PRINTF(2, 3);
void vmsg(int kind, const char* fmt, va_list args);
// As msg; the console part goes through the plain narrow stream functions.
void msg_stdout(int kind, const char* fmt, ...) QK_PRINTF(2, 3);
// Whether the user log exists; without it a message lands in the debug log.
bool exists();
// "FATAL", "Error", "Warning", "Info", "Stats", or "" for 4 to 6 and kinds out of range.
const char* kind_name(int kind);

}  // namespace output
