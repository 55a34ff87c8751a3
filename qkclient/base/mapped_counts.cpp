// The counters of mapped files declared in base/debug.h.
#include <mutex>

#include "base/debug.h"

namespace debug {
namespace {
// One lock covers all the counters, so a reader gets a count and its peak from the same moment.
std::mutex mapped_counts_lock;
file_counts mapped_counts{};
}  // namespace

void mapped_file_opened(int32_t bytes) {
  std::lock_guard<std::mutex> hold(mapped_counts_lock);
  // Peaks are raised only here, after the increase; closing a file lowers the current figures and
  // leaves the peaks.
  if (++mapped_counts.open_files > mapped_counts.max_open_files)
    mapped_counts.max_open_files = mapped_counts.open_files;
  mapped_counts.open_bytes += bytes;
  if (mapped_counts.open_bytes > mapped_counts.max_open_bytes) mapped_counts.max_open_bytes = mapped_counts.open_bytes;
}

void mapped_file_closed(int32_t bytes) {
  std::lock_guard<std::mutex> hold(mapped_counts_lock);
  mapped_counts.open_files -= 1;
  mapped_counts.open_bytes -= bytes;
}

file_counts get_file_counts() {
  std::lock_guard<std::mutex> hold(mapped_counts_lock);
  return mapped_counts;
}

void reset_file_counts() {
  std::lock_guard<std::mutex> hold(mapped_counts_lock);
  // Clears the current figures along with the peaks.
  mapped_counts = {};
}

}  // namespace debug
