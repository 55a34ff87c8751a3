// Directory elements in listings: 1 M synthetic elements (a name, the Unix blocks, a time record
// and a data location; with and without 200 bytes of security data) laid out into one listing and
// read back with the listing cursor, and the full comparison same() of two equal elements with
// their records. Counters: elements per second of each direction and allocations per element.
// The restore walk: 4,000 files of 4 KiB restored to their place in 40 folders three levels below
// the restore's top (made, written through the descriptor that made them, given their owner, mode
// and times, and their name), where nothing stood (first argument 0) and over files of the same
// names (1); with the path layer's own stand-in services (second argument 0), and with this
// layer's, which the plug-in installs at start-up (1). Counter: files per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dirrec/direlem.h"
#include "dirrec/direlem_listing.h"
#include "dirrec/restore_root.h"
#include "file/filemem.h"
#include "malloc_count.h"
#include "path/path_services.h"
#include "winfs/winfs_path_services.h"

namespace {

constexpr int64_t kElements = 1 << 20;

DIRELEM synthetic(int64_t i, const fileref& security) {
  DIRELEM e;
  hashcode h;
  for (int b = 0; b < hashcode::SIZE; ++b) h.data()[b] = static_cast<unsigned char>(i >> (b % 8));
  e.set_hash(h, false);
  e.set_file_name(ustring(("file-" + std::to_string(i) + ".dat").c_str()));
  e.set_base_mtime(1600000000 + i);
  e.set_sizes(4096 + i);
  e.mark_extended_block();
  e.set_unixreg(0x81A4, 1000, 100);
  e.set_ext_times(1600000000, 1600000001);
  location l;
  l.set_media(location::media::disk);
  l.format(location::tformat::raw);
  l.abs_offset(i * 4096);
  l.coverage_size(4096);
  e.set_location(l);
  if (security.size() > 0) e.set_security(security);
  return e;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_direlem_listing_1M(benchmark::State& state) {
  fileref security;
  if (state.range(0) > 0)
    security.from_bytes(std::string(static_cast<size_t>(state.range(0)), 's').data(),
                        static_cast<int32_t>(state.range(0)));
  double layout_s = 0, read_s = 0;
  int64_t layout_allocs = 0, read_allocs = 0;
  for (auto _ : state) {
    fileref listing;
    listing.attach(new filelist(0));
    int64_t mallocs = g_mallocs.load();
    auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < kElements; ++i) synthetic(i, security).dolayout(listing, false, true, false, 0, false);
    layout_s += seconds_since(start);
    layout_allocs += g_mallocs.load() - mallocs;

    mallocs = g_mallocs.load();
    start = std::chrono::steady_clock::now();
    listing_cursor cursor{listing, listing.size64(), 0};
    DIRELEM e;
    int64_t read = 0;
    while (cursor.next(e)) ++read;
    read_s += seconds_since(start);
    read_allocs += g_mallocs.load() - mallocs;
    if (read != kElements) state.SkipWithError("the listing did not read back whole");
  }
  const double n = static_cast<double>(kElements) * static_cast<double>(state.iterations());
  state.counters["layout_per_s"] = n / layout_s;
  state.counters["read_per_s"] = n / read_s;
  // Layout counts the making of each synthetic element too.
  state.counters["layout_allocs"] = static_cast<double>(layout_allocs) / n;
  state.counters["read_allocs"] = static_cast<double>(read_allocs) / n;
}
BENCHMARK(BM_direlem_listing_1M)->Arg(0)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_direlem_same(benchmark::State& state) {
  const DIRELEM a = synthetic(7, fileref());
  const DIRELEM b = synthetic(7, fileref());
  const int64_t mallocs = g_mallocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(a.same(b, true, false));
  state.counters["allocs"] = static_cast<double>(g_mallocs.load() - mallocs) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_direlem_same);

}  // namespace

constexpr int kRestoreFolders = 40;
constexpr int kRestoreFiles = 4000;

void BM_direlem_restore(benchmark::State& state) {
  const bool over_existing = state.range(0) != 0;
  const std::string data(4096, 'r');
  std::string tmpl = (std::filesystem::temp_directory_path() / "qk_benchXXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const std::string top = tmpl;
  if (state.range(1) != 0)
    install_winfs_path_services();
  else
    path_services::install(nullptr);
  std::vector<std::string> folders;
  for (int f = 0; f < kRestoreFolders; ++f) {
    const std::string folder = top + "/a/b/" + std::to_string(f);
    std::filesystem::create_directories(folder);
    folders.push_back(folder);
  }
  double seconds = 0;
  int64_t files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const std::string& folder : folders) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove(entry.path());
      if (over_existing)
        for (int i = 0; i < kRestoreFiles / kRestoreFolders; ++i) {
          const int fd = ::open((folder + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          if (fd >= 0) ::close(fd);
        }
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const restore_rootp restore(new restore_root(upath(ustring(top.c_str()), 1, true), restore_root::IN_PLACE));
    for (int i = 0; i < kRestoreFiles; ++i) {
      const std::string& folder = folders[static_cast<size_t>(i % kRestoreFolders)];
      const std::string name = "f" + std::to_string(i / kRestoreFolders);
      DIRELEM e;
      e.set_file_name(ustring(name.c_str()));
      e.set_path(upath(ustring((folder + "/" + name).c_str()), 1, true));
      e.set_kind(DIRELEM::KIND_UNIX);
      e.mark_extended_block();
      e.set_unixreg(0100640, geteuid(), getegid());
      e.set_base_mtime(1600000000);
      e.set_restore(restore);
      bool encrypted = false, in_use = false, done = false;
      if (!e.createforrestore(true, false, false, encrypted, in_use, done, false, 0, false)) {
        state.SkipWithError("a file was not made");
        break;
      }
      const int fd = e.take_restored_handle();
      const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
                      e.set_file_attributes(fd) && e.put_in_place();
      ::close(fd);
      if (!ok) {
        state.SkipWithError("a file was not restored whole");
        break;
      }
      ++files;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["files_per_s"] = static_cast<double>(files) / seconds;
  std::error_code ignored;
  std::filesystem::remove_all(top, ignored);
}
BENCHMARK(BM_direlem_restore)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
