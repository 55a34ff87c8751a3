// A restore racing a thread that swaps one of its folders for a link to an outside folder
// (renameat2 with RENAME_EXCHANGE) while thousands of files are made in it, in a tree that also
// holds links of the backup and a link planted in the restore's way: nothing lands outside, whether
// the restore writes into another folder or to the original place, whether the walk takes openat2
// or one openat per name, whether the restore writes into many folders by turns, and for elements
// that name no restore at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "diag/debug.h"
#include "dirrec/restore_test_support.h"
#include "platform/beneath.h"

namespace {

using namespace restore_test_support;

class restore_walk_threads : public dirrec_test {
 protected:
  void SetUp() override {
    dirrec_test::SetUp();
    debug::set_tracing(false);  // thousands of files: the lines would only cost time
  }
  void TearDown() override {
    beneath::use_openat2(true);
    dirrec_test::TearDown();
  }
};

constexpr int kRaceFiles = 600;
// Every this many files, one below each link too.
constexpr int kLinkEvery = 30;

TEST_F(restore_walk_threads, a_racing_swap_puts_nothing_outside) {
  for (const bool into_folder : {true, false}) {
    for (const bool openat2 : {true, false}) {
      SCOPED_TRACE(std::string(into_folder ? "into another folder" : "to the original place") +
                   (openat2 ? ", openat2" : ", one openat per name"));
      beneath::use_openat2(openat2);
      scratch_folder from, to, outside;
      const std::string outside_name = outside.path().substr(outside.path().rfind('/') + 1);
      mkdir((from / "d").c_str(), 0750);
      ASSERT_EQ(symlink(outside.path().c_str(), (from / "lnk").c_str()), 0);
      ASSERT_EQ(symlink(("../" + outside_name).c_str(), (from / "rel").c_str()), 0);
      ASSERT_EQ(symlink(outside.path().c_str(), (to / "planted").c_str()), 0);
      const restore_rootp restore = restore_of(into_folder, to.path());
      std::vector<DIRELEM> top = read_back(from.path(), {"d", "lnk", "rel"}, to.path(), restore);
      ASSERT_EQ(restore_all(top, {}), std::vector<bool>({true, true, true}));
      // The swapper: the folder d and a link to outside trade places, again and again.
      ASSERT_EQ(symlink(outside.path().c_str(), (to / "l").c_str()), 0);
      std::atomic<bool> stop{false};
      std::atomic<int> swaps{0};
      std::thread swapper([&] {
        while (!stop.load()) {
          if (renameat2(AT_FDCWD, (to / "d").c_str(), AT_FDCWD, (to / "l").c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        }
      });
      int made = 0;
      for (int i = 0; i < kRaceFiles; ++i) {
        const std::string n = std::to_string(i);
        for (const char* below : {"lnk/", "rel/", "planted/"}) {
          if (i % kLinkEvery != 0) break;
          DIRELEM through_link = file_at(to / (below + n), restore);
          EXPECT_FALSE(restore_one(through_link, "through a link")) << below << n;
        }
        DIRELEM file = file_at(to / ("d/f" + n), restore);
        if (restore_one(file, "restored")) ++made;
        // An element that names no restore is not restored, wherever its folder leads.
        if (i % 10 == 0) {
          DIRELEM orphan = file_at(to / ("d/g" + n), restore_rootp());
          EXPECT_FALSE(restore_one(orphan, "no restore"));
        }
      }
      stop.store(true);
      swapper.join();
      struct stat st {};
      if (lstat((to / "d").c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        ASSERT_EQ(renameat2(AT_FDCWD, (to / "d").c_str(), AT_FDCWD, (to / "l").c_str(), RENAME_EXCHANGE), 0);
      EXPECT_GT(swaps.load(), 0);
      EXPECT_EQ(entries_of(outside.path()), "");
      // Each file made is in the folder; the others met the link and were refused.
      EXPECT_EQ(entry_set(to / "d").size(), static_cast<size_t>(made));
      EXPECT_GT(made, 0);
    }
  }
}

// A restore to the original place whose files lie in many folders below its top, by turns, while
// one of those folders and a link to outside trade places: each file of that folder comes after
// files of twenty others, and every folder is reached from the top each time, never by its path
// again, so nothing lands outside.
TEST_F(restore_walk_threads, many_folders_by_turns_with_one_swapped_put_nothing_outside) {
  constexpr int kFolders = 20;
  scratch_folder base, outside;
  for (int f = 1; f < kFolders; ++f) ASSERT_EQ(mkdir((base / ("t" + std::to_string(f))).c_str(), 0750), 0);
  ASSERT_EQ(mkdir((base / "d").c_str(), 0750), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (base / "l").c_str()), 0);
  const restore_rootp restore = restore_of(false, base.path());
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (renameat2(AT_FDCWD, (base / "d").c_str(), AT_FDCWD, (base / "l").c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int made = 0;
  for (int i = 0; i < kRaceFiles; ++i) {
    const std::string n = std::to_string(i);
    const int f = i % kFolders;
    DIRELEM file = file_at(base / ((f == 0 ? std::string("d") : "t" + std::to_string(f)) + "/f" + n), restore);
    const bool restored = restore_one(file, "restored");
    if (f == 0 && restored) ++made;
    if (f != 0) EXPECT_TRUE(restored) << n;
  }
  stop.store(true);
  swapper.join();
  struct stat st {};
  if (lstat((base / "d").c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    ASSERT_EQ(renameat2(AT_FDCWD, (base / "d").c_str(), AT_FDCWD, (base / "l").c_str(), RENAME_EXCHANGE), 0);
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(entries_of(outside.path()), "");
  EXPECT_EQ(entry_set(base / "d").size(), static_cast<size_t>(made));
}

// Threads of one restore write into the same folders at once, each new to the restore when the
// threads start: the one that looks first for what a killed restore left never takes another's new
// file, and every file takes its name whole.
TEST_F(restore_walk_threads, threads_of_one_restore_share_its_folders) {
  constexpr int kThreads = 4;
  constexpr int kFolders = 8;
  constexpr int kEach = 60;
  scratch_folder base;
  for (int f = 0; f < kFolders; ++f) ASSERT_EQ(mkdir((base / ("f" + std::to_string(f))).c_str(), 0750), 0);
  const restore_rootp restore = restore_of(false, base.path());
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name =
            "f" + std::to_string(i % kFolders) + "/t" + std::to_string(t) + "_" + std::to_string(i);
        DIRELEM file = file_at(base / name, restore);
        if (restore_one(file, name)) ++made;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(made.load(), kThreads * kEach);
  size_t entries = 0;
  for (const std::string& e : entry_set(base.path())) {
    if (e.find('/', 1) == std::string::npos) continue;  // a folder
    ++entries;
    EXPECT_EQ(read_test_file(base.path() + e), e.substr(1)) << e;
  }
  EXPECT_EQ(entries, static_cast<size_t>(kThreads * kEach));
}

}  // namespace
