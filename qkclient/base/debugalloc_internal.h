// What the debugging allocators' source files share: their message writer. Called under the memory
// manager's lock like the allocators themselves.
#pragma once

#include "base/qk_printf.h"

namespace debugalloc::detail {

// Writes the text and a line end to the standard error stream. With report set the text also goes
// to the diagnostics object's error report, once the allocator's state is whole again: at the next
// flush_reports, since the report allocates and may come back into the allocator.
void message(bool report, const char* fmt, ...) QK_PRINTF(2, 3);
// Hands the pending texts to the error report; each public entry point calls it before it returns.
void flush_reports();
// Writes the text (and reports it) now, then ends the process at once with exit code 1, without
// exit handlers.
[[noreturn]] void die(bool report, const char* fmt, ...) QK_PRINTF(2, 3);

}  // namespace debugalloc::detail
