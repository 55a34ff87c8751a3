// The simulated server's backup stream reader on stored bytes: fed whole and in uneven pieces,
// it must refuse or accept without reading out of bounds.
#include <cstddef>
#include <cstdint>

#include "sim/stream_reader.h"

namespace {
struct null_sink : sim::stream_sink {};
}  // namespace

int fuzz_sim_stream(const uint8_t* data, size_t size) {
  null_sink sink;
  sim::family_reader whole(&sink);
  whole.consume(data, size);
  whole.finish();
  sim::family_reader pieces(&sink);
  size_t step = size ? 1 + data[0] % 997 : 1;
  for (size_t at = 0; at < size && pieces.consume(data + at, std::min(step, size - at)); at += step) {
  }
  pieces.finish();
  if (whole.done()) sim::check_set({&whole});
  return 0;
}
