// engine_capture: one run of a program whose standard output and standard error are read whole
// into memory, each up to a limit: an answer longer than that ends the program and fails the run,
// so a runaway or hostile answer cannot take the plug-in's memory. What was read is kept as bytes
// (line ends as written), each text followed by the NUL that std::string keeps, so a parser may
// read it in place.
//
// Thread safety: a plain function; the run blocks its caller.
#pragma once

#include <cstdint>
#include <string>

#include "path/upath.h"
#include "spawn/arglist.h"

// The most a plain engine answer may hold on each stream.
constexpr uint64_t kEngineAnswerLimit = uint64_t{64} << 20;

struct engine_answer {
  int32_t status = 0;  // the run status: 0, 0x20000000 | exit byte, or a failure of the run
  std::string out;     // standard output
  std::string err;     // standard error (or why the run failed)
};

// Starts exe with args (the words by the Windows rules, the environment inherited) and reads both
// streams until the program and whatever it left holding them have ended. The run status; 1 (with
// Warning <6028>) when it cannot be started; EXIT_LIMIT_EXCEEDED (the program ended, the streams
// kept only up to the limit) when a stream goes past limit; EXIT_CANCELED when the run is
// cancelled (the run stage leaves running) before the program ends.
int32_t engine_capture(const upath& exe, const arglist& args, uint64_t limit, engine_answer& answer);
