// Shared set-up of the fuzz targets: the diagnostics object exists (so a failed check is reported
// and returns instead of ending the process), its lines go nowhere, and the time zone is pinned.
// A broken invariant aborts, which libFuzzer reports as a crash with the input that caused it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "diag/debug.h"
#include "text/ustring.h"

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
