// qktar_stream: the stream kinds of a managed run. A backup stream (A, and the tail-log stream G)
// reads the plug-in's data from its standard-input pipe into a staging folder and commits it as a
// backup only at end of input, with no cancel seen, the control connection alive and the data
// synced; a restore stream (B) writes a stored stream to its standard-output pipe and closes it;
// a cumulative begin (C) creates the cumulative backup later partial streams are added to.
// The faults of these kinds (crash, hang, slow, disk full, short or corrupt restore) act here.
// The handlers are made through the factories of qktar_ctl.h; they run on the main thread.
#pragma once

#include <cstdint>
#include <string>

// The size of one read or write on the stream pipes.
inline constexpr size_t STREAM_CHUNK = 1 << 20;
