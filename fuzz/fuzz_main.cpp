// libFuzzer's entry points for a program of many targets (qk_fuzz_base, qk_fuzz): QK_FUZZ_TARGET
// names the target, whose harness then gets every input. The name is read from the environment,
// not the command line, so libFuzzer's own flags stay as they are, and the processes it starts
// itself (-fork, -jobs, -merge) run the same target.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"

namespace {

struct fuzz_harness {
  const char* name;
  int (*input)(const uint8_t* data, size_t size);
  int (*initialize)(int* argc, char*** argv);  // null: the target sets nothing before the run
};

const fuzz_harness fuzz_harnesses[] = {
#define QK_FUZZ_TARGET(name) {#name, fuzz_##name, fuzz_##name##_initialize},
#include "qk_fuzz_targets.inc"
#undef QK_FUZZ_TARGET
};

int (*fuzz_chosen)(const uint8_t* data, size_t size) = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* name = getenv("QK_FUZZ_TARGET");
  const char* program = *argc > 0 ? (*argv)[0] : "qk_fuzz";
  for (const fuzz_harness& h : fuzz_harnesses) {
    if (name != nullptr && strcmp(name, h.name) == 0) {
      fuzz_chosen = h.input;
      return h.initialize != nullptr ? h.initialize(argc, argv) : 0;
    }
  }
  if (name == nullptr || *name == '\0')
    fprintf(stderr, "%s: QK_FUZZ_TARGET names no target; the targets are:\n", program);
  else
    fprintf(stderr, "%s: no target named '%s' (QK_FUZZ_TARGET); the targets are:\n", program, name);
  for (const fuzz_harness& h : fuzz_harnesses) fprintf(stderr, "  %s\n", h.name);
  exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_chosen(data, size); }
