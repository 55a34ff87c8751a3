// What the benchmarks of the data path share: the process's CPU time, and SQL Server's side of one
// virtual device (the device stand-in's server side issuing commands of one size from buffers it
// never touches, so that what is measured is the plug-in's side).
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>

#include "vdi/server.h"

namespace vdi_bench {

// CPU seconds of the whole process so far.
inline double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// SQL Server's side of one device: n bytes in commands of transfer bytes (writes for a backup,
// reads for a restore), then the completions of the last ones.
inline void server_stream(vdi::server_device& dev, bool backup, uint64_t n, uint32_t transfer) {
  for (uint64_t at = 0; at < n;) {
    const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(transfer, n - at));
    vdi::slot* s = nullptr;
    vdi::completion prev;
    if (dev.acquire(&s, &prev) != 0) return;
    if (dev.issue(s, backup ? VDC_Write : VDC_Read, size, at) != 0) return;
    at += size;
  }
  vdi::slot* s = nullptr;
  vdi::completion done;
  while (dev.collect(&s, &done) == 0) {
  }
}

}  // namespace vdi_bench
