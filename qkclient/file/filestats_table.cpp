#include "file/filestats_table.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/private_file.h"
#include "base/startup.h"
#include "file/filecheck.h"
#include "text/format.h"

constinit startup_slot<filestats_table> file_statistics([] { return new filestats_table(32, true); });

namespace {
const startup_slot_row<file_statistics> kFileStatistics(startup_place::file_statistics, "file statistics table");

std::atomic<bool> collecting_now{false};
// Blocks in the table: closing a file looks it up only while there are any.
std::atomic<int32_t> blocks{0};

std::mutex stream_lock;
FILE* statistics_stream = nullptr;
}  // namespace

namespace filestats {

void set_collecting(bool on) { collecting_now.store(on, std::memory_order_relaxed); }
bool collecting() { return collecting_now.load(std::memory_order_relaxed); }
bool counting() { return blocks.load(std::memory_order_relaxed) > 0; }

void file_opened(int32_t descriptor, const ustring& name) {
  if (!collecting()) return;
  auto* block = new fstats(name);
  fstats* old = nullptr;
  filestats_table& table = file_statistics.get();
  // A descriptor the system hands out again after a close this layer did not see.
  if (table.take(scalar<int32_t>(descriptor), old)) {
    delete old;
    blocks.fetch_sub(1, std::memory_order_relaxed);
  }
  table.set(scalar<int32_t>(descriptor), block);
  blocks.fetch_add(1, std::memory_order_relaxed);
}

void file_closed(int32_t descriptor) {
  if (!counting()) return;
  fstats* block = nullptr;
  if (!file_statistics.get().take(scalar<int32_t>(descriptor), block)) return;
  blocks.fetch_sub(1, std::memory_order_relaxed);
  delete block;
}

void add(int32_t descriptor, fstats::op which, double amount, clock::time_point start) {
  fstats* block = nullptr;
  if (file_statistics.get().lookup(scalar<int32_t>(descriptor), block) && block) block->add(which, amount, start);
}

ustring print_label(int64_t seconds, int32_t milliseconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm utc {};
  gmtime_r(&t, &utc);
  return format_string_std("%04d/%02d/%02d-%02d:%02d:%02d.%05d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                           utc.tm_hour, utc.tm_min, utc.tm_sec, milliseconds);
}

FILE* open_statistics_file(const char* path) {
  int fd = open_private_append(path);
  if (fd < 0) return nullptr;
  FILE* stream = ftruncate(fd, 0) == 0 ? fdopen(fd, "a") : nullptr;
  if (!stream) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return stream;
}

void print_open_files() {
  std::lock_guard<std::mutex> hold(stream_lock);
  if (!statistics_stream) statistics_stream = open_statistics_file("filestatfile");
  FILE_ASSERT(statistics_stream != nullptr, "filestatfile != 0", "file");
  if (!statistics_stream) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  ustring label = print_label(ms / 1000, static_cast<int32_t>(ms % 1000));
  struct printer : filestats_table::iterator {
    const char* label;
    int visit(const scalar<int32_t>&, fstats*& block) override {
      block->print(statistics_stream, label);
      return 0;
    }
  } each;
  each.label = label.c_str();
  file_statistics.get().for_each(each);
  fflush(statistics_stream);
}

}  // namespace filestats
