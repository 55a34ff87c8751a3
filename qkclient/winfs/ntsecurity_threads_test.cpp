// Two restore tasks creating the same folders at once: each finds the folder made, by itself or by
// the other, and succeeds.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "path/path_test_support.h"
#include "winfs/ntsecurity.h"

namespace ntsecurity_threads_tests {

bool create_walk(const upath& full) {
  for (int32_t i = 1; i < full.numelems(); ++i) {
    bool flag = false;
    if (!ntsecurity::createdirectory(full.subpath(0, i), true, 0, ustring(), 2, flag, flag, flag, false)) return false;
  }
  return true;
}

TEST(ntsecurity_threads, two_tasks_creating_one_folder_tree_both_succeed) {
  scratch_drive drive;
  const upath tree("T:\\race\\a\\b\\c\\d");
  for (int round = 0; round < 50; ++round) {
    std::filesystem::remove_all(drive / "race");
    std::atomic<int> ready{0};
    bool ok[2] = {false, false};
    auto task = [&](int i) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      ok[i] = create_walk(tree);
    };
    std::thread first(task, 0), second(task, 1);
    first.join();
    second.join();
    ASSERT_TRUE(ok[0] && ok[1]) << "round " << round;
    ASSERT_TRUE(std::filesystem::is_directory(drive / "race/a/b/c/d"));
  }
}

}  // namespace ntsecurity_threads_tests
