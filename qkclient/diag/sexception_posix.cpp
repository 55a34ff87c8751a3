// The structured-exception names, the stack walk (backtrace and the dynamic symbol table) and the
// text dump that stands for a minidump here.
#include "diag/sexception.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diag/debug.h"
#include "diag/output.h"

namespace {

// Limits the lines frame_lines makes. The walk buffers are this size plus some spare for frames
// that are dropped before the lines are made.
constexpr int kMaxExceptionFrames = 101;

struct code_name {
  uint32_t code;
  const char* name;
};

// Searched from top to bottom by exception_code_name. The last entry repeats the value of
// VELMORA_TRACE in the header, and the two must stay equal.
constexpr code_name kNames[] = {
    {0x80000001u, "GUARD_PAGE"},
    {0x80000002u, "DATATYPE_MISALIGNMENT"},
    {0x80000003u, "BREAKPOINT"},
    {0x80000004u, "SINGLE_STEP"},
    {0xC0000005u, "ACCESS_VIOLATION"},
    {0xC0000006u, "IN_PAGE_ERROR"},
    {0xC0000008u, "INVALID_HANDLE"},
    {0xC000001Du, "ILLEGAL_INSTRUCTION"},
    {0xC0000025u, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026u, "INVALID_DISPOSITION"},
    {0xC000008Cu, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008Du, "FLT_DENORMAL_OPERAND"},
    {0xC000008Eu, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008Fu, "FLT_INEXACT_RESULT"},
    {0xC0000090u, "FLT_INVALID_OPERATION"},
    {0xC0000091u, "FLT_OVERFLOW"},
    {0xC0000092u, "FLT_STACK_CHECK"},
    {0xC0000093u, "FLT_UNDERFLOW"},
    {0xC0000094u, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095u, "INT_OVERFLOW"},
    {0xC0000096u, "PRIV_INSTRUCTION"},
    {0xC00000FDu, "STACK_OVERFLOW"},
    {0xC000FFFFu, "VELMORA_TRACE"},
};

// A demangled name without its parameter list: "ns::cls::fn(int) const" -> "ns::cls::fn".
std::string function_name(const char* symbol) {
  // Demangling fails for a plain C symbol such as "main", which is then used as it stands. The
  // demangled text is allocated with malloc, so it is copied into name and released with free,
  // which accepts null.
  int status = -1;
  char* plain = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  std::string name = status == 0 && plain ? plain : symbol;
  free(plain);
  size_t end = name.size();
  if (name.size() > 6 && name.compare(name.size() - 6, 6, " const") == 0) end -= 6;
  if (end > 0 && name[end - 1] == ')') {
    // Scans backwards, counting brackets, to find the one that opens the parameter list. In
    // "ns::fn(void (*)(int))" the inner pairs raise and lower the depth, and it reaches 0 only at
    // the bracket after fn. A search from the front would cut "(anonymous namespace)::fn(int)" at
    // its first character.
    int depth = 0;
    for (size_t i = end; i-- > 0;) {
      if (name[i] == ')') ++depth;
      if (name[i] == '(' && --depth == 0) {
        // Cuts a trailing " const" along with the parameters. A bracket at index 0 is left alone,
        // as cutting there would leave an empty name.
        if (i > 0) name.erase(i);
        break;
      }
    }
  }
  return name;
}

// Null without a context or on a processor not listed here; fault_frames then normally finds no
// match and keeps the walk from its first frame.
void* fault_pc(const void* context) {
  if (!context) return nullptr;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  return nullptr;
#endif
}

}  // namespace

const char* exception_code_name(uint32_t code) {
  for (const code_name& n : kNames)
    if (n.code == code) return n.name;
  return "- unknown exception code -";
}

std::vector<ustring> frame_lines(void* const* frames, int count) {
  std::vector<ustring> lines;
  char buf[4200];
  for (int i = 0; i < count && i < kMaxExceptionFrames; ++i) {
    auto pc = reinterpret_cast<uintptr_t>(frames[i]);
    // A null or filler address ends the list; it is not skipped, so frames after it are dropped
    // too.
    if (pc == 0 || pc == 0xCCCCCCCCu || pc == 0xCCCCCCCCCCCCCCCCull) break;
    Dl_info info{};
    // dladdr can succeed by finding the module without finding a symbol, so the name is checked as
    // well. It knows only dynamic symbols; other functions come out as a bare address.
    if (dladdr(frames[i], &info) && info.dli_sname) {
      std::string name = function_name(info.dli_sname);
      // The name is cut at 4096 bytes, which leaves room in buf for the offset and address even at
      // 16 digits each. A symbol at 0x1000 with a frame at 0x1010 ends in "()+0x10 [0x00001010]".
      snprintf(buf, sizeof buf, "%.4096s()+0x%lx [0x%08lx]", name.c_str(),
               static_cast<unsigned long>(pc - reinterpret_cast<uintptr_t>(info.dli_saddr)),
               static_cast<unsigned long>(pc));
    } else {
      snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(pc));
    }
    lines.emplace_back(buf);
  }
  return lines;
}

// Walks the calling thread's stack and takes only the program counter from the context, so it has
// to run on the faulting thread while the fault is being handled.
int fault_frames(const void* context, void** frames, int max) {
  // The 32 extra entries take the handler's own frames, so that up to 101 remain once those are
  // skipped. The array is on the stack because nothing may be allocated here.
  void* all[kMaxExceptionFrames + 32];
  int n = backtrace(all, kMaxExceptionFrames + 32);
  // The walk runs inside the handler: skip the handler's own frames up to the faulting one.
  void* pc = fault_pc(context);
  // Stays 0 when the faulting address is not in the walk, so the trace then includes the handler's
  // frames instead of being empty.
  int start = 0;
  for (int i = 0; i < n; ++i) {
    if (all[i] == pc) {
      start = i;
      break;
    }
  }
  int count = 0;
  for (int i = start; i < n && count < max; ++i) frames[count++] = all[i];
  return count;
}

std::vector<ustring> win_sexception::ubacktrace() const {
  if (!context) return {};
  void* frames[kMaxExceptionFrames];
  int n = fault_frames(context, frames, kMaxExceptionFrames);
  return frame_lines(frames, n);
}

void win_sexception::report(const char* prefix) const {
  const char* name = exception_code_name(code);
  debug::error("%s - Windows structured exception %s in threadID %ld", prefix ? prefix : "", name,
               static_cast<long>(thread_id));
  output::msg(output::WARNING, "%s - Windows structured exception %s in threadID %ld", prefix ? prefix : "", name,
              static_cast<long>(thread_id));
  // The stack is walked once and used for both logs, so the frame numbers in them agree.
  std::vector<ustring> frames = ubacktrace();
  for (size_t i = 0; i < frames.size(); ++i) debug::error("%d: %s", static_cast<int>(i), frames[i].c_str());
  for (size_t i = 0; i < frames.size(); ++i)
    output::msg(output::WARNING, "%d: %s", static_cast<int>(i), frames[i].c_str());
}

bool report_caught_sexception(const char* context) {
  try {
    // Rethrows the exception being handled to find out its type. With none being handled this
    // would end the program, hence the rule that it is called inside a catch handler.
    throw;
  } catch (const win_sexception& e) {
    e.report(context);
    return true;
  } catch (...) {
    return false;
  }
}

bool win_sexception::minidump(const char* path) const {
  if (!path) return false;
  // A link planted at the dump's path is not followed: it would empty the file it points to.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // From here the stream owns fd and fclose closes it. Only when fdopen fails must fd be closed by
  // hand.
  FILE* f = fdopen(fd, "w");
  if (!f) {
    close(fd);
    return false;
  }
  fprintf(f, "exception %s [0x%x]\nthreadID %u\n", exception_code_name(code), code, thread_id);
#if defined(__x86_64__)
  // Registers are written only for x86-64 and only with a context; otherwise the dump goes
  // straight from the thread to the stack.
  if (context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    const greg_t* r = uc->uc_mcontext.gregs;
    fprintf(f, "rip 0x%016llx rsp 0x%016llx rbp 0x%016llx\n", static_cast<unsigned long long>(r[REG_RIP]),
            static_cast<unsigned long long>(r[REG_RSP]), static_cast<unsigned long long>(r[REG_RBP]));
    fprintf(f, "rax 0x%016llx rbx 0x%016llx rcx 0x%016llx rdx 0x%016llx\n", static_cast<unsigned long long>(r[REG_RAX]),
            static_cast<unsigned long long>(r[REG_RBX]), static_cast<unsigned long long>(r[REG_RCX]),
            static_cast<unsigned long long>(r[REG_RDX]));
  }
#endif
  std::vector<ustring> frames = ubacktrace();
  for (size_t i = 0; i < frames.size(); ++i) fprintf(f, "%d: %s\n", static_cast<int>(i), frames[i].c_str());
  // Output is buffered, so a full disk may show up only at the flush or the close. The stream's
  // state is read before fclose, after which f may not be used, and fclose comes first in the
  // return so that it runs even when ok is false.
  bool ok = fflush(f) == 0 && !ferror(f);
  return fclose(f) == 0 && ok;
}

// Must not be inlined: the return address read below would then belong to the caller's caller, and
// the trace would start one function too late.
__attribute__((noinline)) std::vector<ustring> win_sexception::ubacktraceme() {
  debug::printf("win_sexception::ubacktraceme() called");
  void* frames[kMaxExceptionFrames + 4];
  int n = backtrace(frames, kMaxExceptionFrames + 4);
  // Start at the caller: interceptors may add frames of their own before this one.
  void* caller = __builtin_return_address(0);
  // Used when the caller's address is not found: drops this function's own frame, or leaves an
  // empty list when the walk gave one frame or none.
  int start = n > 1 ? 1 : n;
  for (int i = 0; i < n; ++i) {
    if (frames[i] == caller) {
      start = i;
      break;
    }
  }
  return frame_lines(frames + start, n - start);
}
