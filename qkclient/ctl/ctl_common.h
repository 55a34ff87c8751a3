// Small helpers that several of the control channel's sources share: the message trace switch,
// waits shortened by the test time scale, and the peers that route to the supervisor.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/debug.h"
#include "base/xflag.h"
#include "spawn/qkspawn.h"
#include "xml/ids.h"

// Trace lines of one class of the control channel: written while debug tracing is on and the
// class's bit of the channel's trace word (flag word 14) is set.
inline bool ctl_tracing(uint32_t bit) { return debug::tracing() && xflag_bit(14, bit); }

// Message and argument tracing: bit 0x10 of the control channel's trace word.
inline bool ctl_message_trace() { return xflag_bit(14, 0x10); }

// A fixed wait shortened by the time scale, never to 0 (which would mean "no limit").
inline uint32_t ctl_scaled_ms(uint32_t ms) { return static_cast<uint32_t>(std::max<int64_t>(1, qk_scaled_ms(ms))); }
inline int32_t ctl_scaled_s(int32_t seconds) {
  return static_cast<int32_t>(std::max<int64_t>(1, qk_scaled_ms(int64_t{seconds} * 1000) / 1000));
}

// Milliseconds on the steady clock, for deadlines and hold times within this process.
inline int64_t ctl_steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The console program and the plug-in of kind 34 route to the supervisor.
inline bool ctl_is_console_peer(const pidtype& pid) { return pid == pidtype("scc", 101) || pid == pidtype(34); }
