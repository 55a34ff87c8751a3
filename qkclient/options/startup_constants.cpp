/*
 * Builds each shared value as a function-local static on first use, and reads the wall clock and
 * the processor clock once for the start record that elapsed_seconds subtracts from.
 */
#include "options/startup_constants.h"

#include <sys/time.h>

#include <ctime>
#include <string>

namespace startup_constants {

namespace {

// The wall clock as seconds with a millisecond fraction.
double wall_seconds() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  // The integer division drops the microseconds: 999999 gives 999 and so 0.999, never a round-up
  // into the next second.
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec / 1000) * 0.001;
}

struct start_record {
  double seconds = wall_seconds();
  int32_t clock_count = static_cast<int32_t>(clock());
};

const start_record& process_start() {
  // The language runs this initialiser once even when threads race here, so later calls return the
  // same two readings.
  static const start_record record;
  return record;
}

// Taken while the static objects are built, before the program's entry runs.
const bool start_taken = (process_start(), true);

}  // namespace

const ustring& smart_filter_prefix() {
  static const ustring text("sb-");
  return text;
}

const ustring& path_attribute_separator() {
  static const ustring text("/");
  return text;
}

const ustring& path_root_element() {
  static const ustring text("/");
  return text;
}

const ustring& world_group_name() {
  static const ustring text("Everyone");
  return text;
}

const hashcode& all_ones_hash() {
  static const hashcode value = [] {
    hashcode h;
    h.from_hex(ustring(std::string(40, 'f').c_str()));
    return h;
  }();
  return value;
}

double process_start_time() { return process_start().seconds; }

double elapsed_seconds() { return wall_seconds() - process_start_time(); }

int32_t start_clock_count() { return start_taken ? process_start().clock_count : 0; }

}  // namespace startup_constants
