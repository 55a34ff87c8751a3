// The file layer's two forms of the assertion check. FILE_ASSERT reports a failed condition and
// goes on, for checks whose continuation stays within the block. FILE_REFUSE reports it and then
// refuses the operation with server_exception, for checks whose continuation would use a wrong
// offset, read or write outside a block or accept corrupt data. Both cost one test when the
// condition holds. The text is the expression as reports show it; any thread.
#pragma once

#include "base/debug.h"

namespace file_check {

// Reports the failed check (which throws itself for a registered source) and throws
// server_exception(MSG_ERR_INVALID_PARAMETERS) when the report returns.
[[noreturn]] void refuse(const char* text, const char* src, int line);

}  // namespace file_check

#define FILE_ASSERT(cond, text, src)                     \
  do {                                                   \
    if (!(cond)) [[unlikely]]                            \
      ::debug::assertfailed(false, text, src, __LINE__); \
  } while (0)

#define FILE_REFUSE(cond, text, src)             \
  do {                                           \
    if (!(cond)) [[unlikely]]                    \
      ::file_check::refuse(text, src, __LINE__); \
  } while (0)
