// A restored file takes its name only when it is whole: a disk that fills while files are restored
// over existing ones leaves each name with its old file or the whole new one; a restore killed
// after any step of any file does the same, and the temporary it left beside the name is removed
// by the next restore of that folder; a temporary that a living restore holds, or that is another
// user's, stays.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_body.h"
#include "diag/debug.h"
#include "dirrec/restore_test_support.h"
#include "platform/beneath.h"

namespace {

using namespace restore_test_support;

class restore_whole : public dirrec_test {
 protected:
  void SetUp() override {
    dirrec_test::SetUp();
    debug::set_tracing(false);  // hundreds of files: the lines would only cost time
  }
};

// A Unix file element of the restoring user at the path, mode 0640.
DIRELEM unix_file_at(const std::string& path, const restore_rootp& restore) {
  DIRELEM e = file_at(path, restore);
  e.set_kind(DIRELEM::KIND_UNIX);
  e.mark_extended_block();
  e.set_unixreg(S_IFREG | 0640, geteuid(), getegid());
  return e;
}

// The names in the folder that are restore temporaries.
std::vector<std::string> temporaries_in(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = opendir(folder.c_str());
  while (const struct dirent* entry = d ? readdir(d) : nullptr)
    if (beneath::is_temporary(entry->d_name)) out.push_back(entry->d_name);
  if (d) closedir(d);
  return out;
}

bool write_whole_file(const std::string& path, const std::string& content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool ok = fd >= 0 && write_whole(fd, content);
  if (fd >= 0) close(fd);
  return ok;
}

// Waits until a restore begun now counts the temporaries in the folder as made before it (file
// times follow a coarse clock).
void wait_past_temporaries_in(const std::string& folder) {
  struct timespec newest {};
  for (const std::string& t : temporaries_in(folder)) {
    struct stat st {};
    if (lstat((folder + "/" + t).c_str(), &st) == 0 &&
        (st.st_ctim.tv_sec > newest.tv_sec ||
         (st.st_ctim.tv_sec == newest.tv_sec && st.st_ctim.tv_nsec > newest.tv_nsec)))
      newest = st.st_ctim;
  }
  for (;;) {
    const struct timespec now = beneath::restore_clock();
    if (now.tv_sec > newest.tv_sec || (now.tv_sec == newest.tv_sec && now.tv_nsec > newest.tv_nsec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string old_content(int i) { return "old " + std::to_string(i) + std::string(4000, 'o'); }
std::string new_content(int i, size_t size) {
  const std::string head = "new " + std::to_string(i);
  return head + std::string(size - head.size(), 'n');
}

// Becomes nobody (the process is root).
void become_nobody() {
  ASSERT_EQ(setgroups(0, nullptr), 0);
  ASSERT_EQ(setgid(kNobody), 0);
  ASSERT_EQ(setuid(kNobody), 0);
}

// On a file system of 256 KiB, 40 files of 4 KiB are restored to their place with 16 KiB each: the
// disk fills part way, and each name holds either its old file or the whole new one, with no
// temporary left, as root and as an ordinary user.
TEST_F(restore_whole, a_disk_that_fills_leaves_each_name_old_or_whole) {
  if (geteuid() != 0) GTEST_SKIP() << "a small file system is mounted only by root";
  constexpr int kFiles = 40;
  constexpr size_t kNewSize = 16384;
  for (const bool ordinary : {false, true}) {
    SCOPED_TRACE(ordinary ? "as an ordinary user" : "as root");
    scratch_folder mount_point;
    EXPECT_TRUE(run_in_child([&] {
      const std::string disk = mount_point.path();
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("qk_full", disk.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
        ADD_FAILURE() << "cannot mount a small file system: " << strerror(errno);
        return;
      }
      for (int i = 0; i < kFiles; ++i) {
        const std::string p = disk + "/f" + std::to_string(i);
        ASSERT_TRUE(write_whole_file(p, old_content(i)));
        if (ordinary) ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
      }
      if (ordinary) {
        ASSERT_EQ(chown(disk.c_str(), kNobody, kNobody), 0);
        become_nobody();
      }
      int whole = 0;
      {
        const restore_rootp restore = restore_of(false, disk);
        for (int i = 0; i < kFiles; ++i) {
          DIRELEM e = unix_file_at(disk + "/f" + std::to_string(i), restore);
          if (restore_one(e, new_content(i, kNewSize))) ++whole;
        }
      }
      EXPECT_GT(whole, 0);
      EXPECT_LT(whole, kFiles);
      int found_new = 0;
      for (int i = 0; i < kFiles; ++i) {
        const std::string content = read_test_file(disk + "/f" + std::to_string(i));
        if (content == new_content(i, kNewSize))
          ++found_new;
        else
          EXPECT_EQ(content, old_content(i)) << "f" << i;
      }
      EXPECT_EQ(found_new, whole);
      EXPECT_EQ(temporaries_in(disk).size(), 0u);
    }));
  }
}

// The steps of one file's restore after which a restore may be killed.
enum step { CREATED, HALF_WRITTEN, WRITTEN, ATTRIBUTES_SET, NAMED, STEPS };
const char* const kStepNames[] = {"created", "half written", "written", "attributes set", "named"};

constexpr int kKillFiles = 8;
constexpr size_t kKillSize = 6000;

// Restores the folder's files to their place, one after the other; after the step of the file, the
// process kills itself (-1: it runs until it is killed from outside, or to its end).
void restore_until_killed(const std::string& folder, int kill_file, step kill_step) {
  const restore_rootp restore = restore_of(false, folder);
  const auto stop_after = [&](int i, step s) {
    if (i == kill_file && s == kill_step) raise(SIGKILL);
  };
  for (int i = 0; i < kKillFiles; ++i) {
    DIRELEM e = unix_file_at(folder + "/f" + std::to_string(i), restore);
    bool encrypted = false, in_use = false, done = false;
    if (!e.createforrestore(true, false, false, encrypted, in_use, done, false, 0, false)) _exit(3);
    stop_after(i, CREATED);
    const int fd = e.take_restored_handle();
    const std::string data = new_content(i, kKillSize);
    if (!write_whole(fd, data.substr(0, kKillSize / 2))) _exit(4);
    stop_after(i, HALF_WRITTEN);
    if (!write_whole(fd, data.substr(kKillSize / 2))) _exit(4);
    stop_after(i, WRITTEN);
    if (!e.set_file_attributes(fd)) _exit(5);
    stop_after(i, ATTRIBUTES_SET);
    if (!put_in_place(e)) _exit(6);
    close(fd);
    stop_after(i, NAMED);
  }
}

// One member of the family: a restore over the folder's old files killed after the step of the
// file (or, with a delay, from outside after that many microseconds), by root or by an ordinary
// user. Each name holds its old file or the whole new one; a second restore of the folder leaves no
// temporary.
void killed_restore(bool ordinary, int kill_file, step kill_step, int delay_us) {
  scratch_folder folder;
  const std::string dir = folder.path();
  for (int i = 0; i < kKillFiles; ++i) {
    const std::string p = dir + "/f" + std::to_string(i);
    ASSERT_TRUE(write_whole_file(p, old_content(i)));
    if (ordinary) ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
  }
  if (ordinary) ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
  fflush(stdout);
  fflush(stderr);
  const pid_t child = fork();
  if (child == 0) {
    if (ordinary && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(2);
    restore_until_killed(dir, delay_us < 0 ? kill_file : -1, kill_step);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  if (delay_us >= 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    kill(child, SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (delay_us < 0) ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  for (int i = 0; i < kKillFiles; ++i) {
    const std::string content = read_test_file(dir + "/f" + std::to_string(i));
    if (content == new_content(i, kKillSize)) {
      if (delay_us < 0) EXPECT_TRUE(i < kill_file || (i == kill_file && kill_step == NAMED)) << "f" << i;
    } else {
      EXPECT_EQ(content, old_content(i)) << "f" << i;
      if (delay_us < 0) EXPECT_TRUE(i > kill_file || (i == kill_file && kill_step != NAMED)) << "f" << i;
    }
  }
  const size_t left = temporaries_in(dir).size();
  EXPECT_LE(left, 1u);
  if (delay_us < 0) EXPECT_EQ(left, kill_step == NAMED ? 0u : 1u);
  // The next restore of the folder, by the same user, removes what the killed one left.
  wait_past_temporaries_in(dir);
  const auto next_restore = [&] {
    const restore_rootp restore = restore_of(false, dir);
    DIRELEM e = unix_file_at(dir + "/f0", restore);
    EXPECT_TRUE(restore_one(e, new_content(0, kKillSize)));
  };
  if (ordinary)
    EXPECT_TRUE(run_as_ordinary_user(next_restore));
  else
    next_restore();
  EXPECT_EQ(temporaries_in(dir).size(), 0u);
  EXPECT_EQ(read_test_file(dir + "/f0"), new_content(0, kKillSize));
}

// Restores killed after each step of a file chosen from a seed, and at an instant chosen from it
// while they run, as root and as an ordinary user. QK_RESTORE_KILL_SEED names the seed (1 when
// unset, as CI runs it); a failure names its seed and member.
TEST_F(restore_whole, a_killed_restore_leaves_each_name_whole_and_its_temporary_is_removed_next) {
  std::vector<uint32_t> seeds = {1};
  if (const char* given = getenv("QK_RESTORE_KILL_SEED")) seeds = {static_cast<uint32_t>(strtoul(given, nullptr, 10))};
  for (const uint32_t seed : seeds) {
    std::mt19937 pick(seed);
    for (const bool ordinary : {false, true}) {
      if (ordinary && geteuid() != 0) continue;  // the runner is the ordinary user already
      for (int s = 0; s < STEPS; ++s) {
        const int file = static_cast<int>(pick() % kKillFiles);
        SCOPED_TRACE("seed " + std::to_string(seed) + (ordinary ? ", an ordinary user" : ", the runner") +
                     ": killed after file " + std::to_string(file) + " was " + kStepNames[s]);
        killed_restore(ordinary, file, static_cast<step>(s), -1);
      }
      const int delay = static_cast<int>(pick() % 10000);
      SCOPED_TRACE("seed " + std::to_string(seed) + (ordinary ? ", an ordinary user" : ", the runner") +
                   ": killed after " + std::to_string(delay) + " us");
      killed_restore(ordinary, 0, CREATED, delay);
    }
  }
}

// A restore removes only the temporaries no living restore holds: one that another restore of the
// same process is writing stays (and takes its name afterwards), as does a name that only looks like
// one; as an ordinary user, another user's temporary stays too.
TEST_F(restore_whole, only_a_dead_restores_own_temporaries_are_removed) {
  scratch_folder folder;
  const std::string dir = folder.path();
  std::string foreign;
  if (geteuid() == 0) {
    foreign = beneath::temporary_name();
    ASSERT_TRUE(write_whole_file(dir + "/" + foreign, "root's"));
    ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
  }
  const std::vector<std::string> others =
      foreign.empty() ? std::vector<std::string>() : std::vector<std::string>{foreign};
  EXPECT_TRUE(run_as_ordinary_user([&] {
    // Left by a killed restore of the user: no one holds it.
    const std::string dead = beneath::temporary_name();
    ASSERT_TRUE(write_whole_file(dir + "/" + dead, "left by a killed restore"));
    ASSERT_TRUE(write_whole_file(dir + "/.qkrestore-notours", "a file of the user"));
    wait_past_temporaries_in(dir);
    const restore_rootp writing = restore_of(false, dir);
    DIRELEM pending = unix_file_at(dir + "/pending", writing);
    bool encrypted = false, in_use = false, done = false;
    ASSERT_TRUE(pending.createforrestore(true, false, false, encrypted, in_use, done, false, 0, false));
    std::vector<std::string> now = temporaries_in(dir);
    EXPECT_EQ(now.size(), others.size() + 1);  // the pending one
    for (const std::string& t : now) EXPECT_NE(t, dead);
    // Another restore begun after the pending file was made: it is held, and stays.
    wait_past_temporaries_in(dir);
    const restore_rootp sweeping = restore_of(false, dir);
    DIRELEM other = unix_file_at(dir + "/other", sweeping);
    EXPECT_TRUE(restore_one(other, "other"));
    EXPECT_EQ(temporaries_in(dir), now);
    const int fd = pending.take_restored_handle();
    ASSERT_TRUE(write_whole(fd, "pending"));
    EXPECT_TRUE(pending.set_file_attributes(fd));
    EXPECT_TRUE(put_in_place(pending));
    close(fd);
    EXPECT_EQ(read_test_file(dir + "/pending"), "pending");
    EXPECT_EQ(read_test_file(dir + "/.qkrestore-notours"), "a file of the user");
  }));
  EXPECT_EQ(temporaries_in(dir), others);
}

}  // namespace
