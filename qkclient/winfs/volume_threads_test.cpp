// Many threads asking about the same paths at once, through this machine's providers and every
// process-wide cache (the path layer's reparse cache, the reparse-information cache, the GUID cache
// and the volume-information cache), while another thread excludes volumes and empties the
// volume-information cache: every answer stays the one a single thread gets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "path/path_services.h"
#include "path/path_test_support.h"
#include "winfs/reparse_points.h"
#include "winfs/volume_provider.h"
#include "winfs/volumeinfo.h"
#include "winfs/winfs_path_services.h"

namespace volume_threads_tests {

// Everything one round learns about a path, held as plain text so that answers from different
// threads can be compared.
struct answer {
  std::string mount, guid, fs, target;
  int32_t type = 0;
};

// Runs the mount-path, GUID, volume-information and reparse look-ups in turn. A GUID that cannot
// be found leaves its field empty, so failing in one thread and not in another also shows as a
// difference.
answer ask(const upath& path) {
  answer a;
  a.mount = path.getMountPath().image("\\").to_std();
  upath guid, target;
  if (VolumeInfo::getVolumeGuid(path, guid)) a.guid = guid.image("\\").to_std();
  a.fs = VolumeInfo::getVolInfo(path, false).fs_name.to_std();
  a.type = ReparsePoints::GetReparsePointInfo(path, target);
  a.target = target.image("\\").to_std();
  return a;
}

bool same(const answer& x, const answer& y) {
  return x.mount == y.mount && x.guid == y.guid && x.fs == y.fs && x.type == y.type && x.target == y.target;
}

TEST(volume_threads, look_ups_on_many_threads_agree_with_one) {
  scratch_drive drive("T:");
  ASSERT_EQ(mkdir((drive / "dir").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((drive / "dir/a").c_str(), 0700), 0);
  std::ofstream(drive / "dir/a/file") << "x";
  ASSERT_EQ(symlink((drive / "dir").c_str(), (drive / "link").c_str()), 0);
  ASSERT_EQ(symlink("dir/a", (drive / "rel").c_str()), 0);
  struct stat shm {};
  // The path through a second file system is used only where /dev/shm exists and can be linked to.
  const bool other = stat("/dev/shm", &shm) == 0 && symlink("/dev/shm", (drive / "shm").c_str()) == 0;

  install_volume_provider(nullptr);
  install_reparse_provider(nullptr);
  install_winfs_path_services();
  ReparsePoints::SetRestoreOptions(0, 1, false, false, false, true);
  upath::setReparseCacheEnabled(true);
  line_capture quiet;  // the traces of the misses

  // Plain files, absolute and relative links, and paths that go on beyond a link.
  std::vector<upath> paths = {upath("T:\\dir\\a\\file"), upath("T:\\link"), upath("T:\\link\\a\\file"),
                              upath("T:\\rel"), upath("T:\\rel\\file")};
  if (other) paths.push_back(upath("T:\\shm\\x"));
  std::vector<answer> expected;
  // The reference answers are taken while no other thread is running.
  for (const upath& p : paths) expected.push_back(ask(p));
  install_volume_provider(nullptr);  // every cache empty again

  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  std::atomic<int> mismatches{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Threads start at different paths and then rotate: with five paths, thread 0 begins at 0
        // and thread 7 at 2, so different paths are asked side by side while some threads share
        // one.
        const size_t i = static_cast<size_t>(t + round) % paths.size();
        if (!same(ask(paths[i]), expected[i])) ++mismatches;
      }
    });
  }
  std::thread meddler([&] {
    int n = 0;
    while (!done.load()) {
      // The excluded names lie on Q:, away from the T: paths asked about. The excluded set only
      // grows, so cycling through four names keeps it small.
      VolumeInfo::setExcludeVols(stringlist::from_vector({ustring("Q:\\excluded" + std::to_string(n++ % 4))}));
      VolumeInfo::clearVolInfoCache();
      std::this_thread::yield();
    }
  });
  // The workers are joined before done is set, so the meddler keeps clearing the cache until the
  // last answer is in.
  for (std::thread& t : threads) t.join();
  done.store(true);
  meddler.join();
  EXPECT_EQ(mismatches.load(), 0);

  // These settings are process-wide and would otherwise carry over into later tests.
  upath::setReparseCacheEnabled(false);
  ReparsePoints::SetRestoreOptions(0, 1, false, false, false, false);
  path_services::install(nullptr);
  install_volume_provider(nullptr);
}

}  // namespace volume_threads_tests
