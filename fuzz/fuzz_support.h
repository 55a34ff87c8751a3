// Shared set-up of the fuzz targets: the diagnostics object exists (so a failed check is reported
// and returns instead of ending the process), its lines go nowhere, and the time zone is pinned.
// A broken invariant aborts, which libFuzzer reports as a crash with the input that caused it.
//
// Every target is a harness of one of the programs qk_fuzz_base and qk_fuzz: target <name> takes
// each input in fuzz_<name>(data, size), and a target that sets libFuzzer's options before the run also defines
// fuzz_<name>_initialize(argc, argv), libFuzzer's start-up hook for that target alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "diag/debug.h"
#include "text/ustring.h"

// The targets, from fuzz/CMakeLists.txt's list (its program's qk_fuzz_targets.inc in the build
// folder). The start-up hooks are weak: the address of one no target defines is null.
#define QK_FUZZ_TARGET(name)                           \
  int fuzz_##name(const uint8_t* data, size_t size); \
  __attribute__((weak)) int fuzz_##name##_initialize(int* argc, char*** argv);
#include "qk_fuzz_targets.inc"
#undef QK_FUZZ_TARGET

inline void fuzz_setup() {
  static const bool done = [] {
    // A zone with daylight saving, so local-time paths see both offsets.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    debug::create("fuzz");
    debug::set_tracing(false);
    // A fatal exit would end the run quietly; as an abort libFuzzer keeps the input.
    debug::set_crash_on_fatal(true);
    if (FILE* sink = fopen("/dev/null", "w")) debug::redirect(sink);
    return true;
  }();
  (void)done;
}

// The input bytes as one string, 0 bytes included.
inline ustring fuzz_text(const uint8_t* data, size_t size) {
  ustring s;
  if (size > 0) memcpy(s.getbuffer(static_cast<int32_t>(size)), data, size);
  return s;
}

#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      fprintf(stderr, "fuzz invariant broken: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      abort();                                                                           \
    }                                                                                    \
  } while (0)
