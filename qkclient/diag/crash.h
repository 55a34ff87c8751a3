// The crash handler: a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP) is mapped to its
// structured-exception code, reported with the stack of the faulting thread ("Unhandled exception
// %s [0x%x], stack trace:" and one "%d: %s" line per frame), and the process ends with the low
// byte of EXIT_FATALSIGNAL: after a fault the process state cannot be trusted, on any thread.
// The handlers run on an alternate stack, so a stack overflow is reported too. install runs once
// at start-up; the thread calls are made by thread registration on each thread.
#pragma once

#include <csignal>
#include <cstdint>

namespace crash {
// True when the environment variable NOSIGHANDLERS lists appname (comma-separated, any case).
bool handlers_disabled(const char* appname);
// Installs the handlers unless NOSIGHANDLERS lists appname; answers whether it did.
bool install(const char* appname);
bool installed();
// Gives the calling thread its alternate signal stack (when the handlers are installed), and
// takes it away again.
void thread_start();
void thread_end();
// The structured-exception code of a signal; stack_fault marks a fault beside the thread's stack.
uint32_t signal_code(int signo, int si_code, bool stack_fault);
}  // namespace crash
