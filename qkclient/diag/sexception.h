// win_sexception: a hardware or system fault (access violation, division by zero ...) with its
// structured-exception code, the faulting thread and the machine context, plus the stack walk and
// the text dump that go with it. Built by the crash handler on the faulting thread; the context
// is valid only while that fault is handled. The names table and the stack walk are reentrant.
#pragma once

#include <cstdint>
#include <vector>

#include "text/ustring.h"

// The program's own code: a stack trace of the running thread.
constexpr uint32_t VELMORA_TRACE = 0xC000FFFFu;

// The name of a structured-exception code; "- unknown exception code -" for any other.
const char* exception_code_name(uint32_t code);

class win_sexception {
 public:
  // context: the ucontext_t of the fault (or null).
  win_sexception(uint32_t code, void* context, uint32_t thread_id)
      : code(code), context(context), thread_id(thread_id) {}

  // The stack of the fault, starting at the faulting frame; empty without a context.
  std::vector<ustring> ubacktrace() const;
  // "%s - Windows structured exception %s in threadID %ld" as an error and the frames as
  // "%d: %s", in the debug log and as warnings in the user log.
  void report(const char* prefix) const;
  // Writes a text dump of the fault (code, thread, registers, stack) to path; false when the
  // file cannot be written.
  bool minidump(const char* path) const;
  // The calling thread's stack, without the frames of this call.
  static std::vector<ustring> ubacktraceme();

  uint32_t code;
  void* context;
  uint32_t thread_id;
};

// Inside a catch handler: reports a win_sexception being handled with the context as its prefix
// and answers true; false for any other exception.
bool report_caught_sexception(const char* context);

// The frame lines of a list of return addresses: "%s()+0x%x [0x%08x]" when the address has a
// symbol, else "0x%08x". At most 101 frames.
std::vector<ustring> frame_lines(void* const* frames, int count);
// The return addresses of the calling thread from the faulting frame of context (a ucontext_t)
// on, at most max; the frames of the handler itself are left out. Allocates nothing, so a signal
// handler may call it once the unwinder is loaded.
int fault_frames(const void* context, void** frames, int max);
