#include "net/certlock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "capture.h"
#include "scratch_folder.h"

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class certlock_test : public ::testing::Test {
 protected:
  void SetUp() override {
    certlock::poll_ms = 20;
    certlock::wait_limit_ms = 30000;
    certlock::stale_after_s = 60;
  }
  void TearDown() override {
    certlock::poll_ms = 1000;
    certlock::wait_limit_ms = 30000;
    certlock::stale_after_s = 60;
  }
  std::string lock_path() const { return dir / ".tmp/.certlock"; }
  // A lock directory as another holder leaves it, with the holder's process id when not 0.
  void plant(pid_t owner) const {
    mkdir((dir / ".tmp").c_str(), 0700);
    ASSERT_EQ(mkdir(lock_path().c_str(), 0700), 0);
    if (owner) std::ofstream(lock_path() + "/owner") << owner << "\n";
  }
  scratch_folder dir;
};

TEST_F(certlock_test, taken_and_released_in_a_private_lock_directory) {
  {
    certlock lock(dir.path());
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(lock.path(), lock_path());
    EXPECT_TRUE(exists(lock_path()));
    struct stat st;
    ASSERT_EQ(stat((dir / ".tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(exists(lock_path()));
  EXPECT_TRUE(exists(dir / ".tmp"));
  // An existing lock directory of a wider mode is narrowed and used.
  chmod((dir / ".tmp").c_str(), 0777);
  certlock again(dir.path());
  EXPECT_TRUE(again.held());
  struct stat st;
  ASSERT_EQ(stat((dir / ".tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(certlock_test, a_missing_folder_leaves_the_lock_not_held) {
  line_capture lines;
  certlock lock(dir / "missing");
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(lines.contains("certlock::create_certlock_dir failed to create lock directory"));
}

TEST_F(certlock_test, a_second_process_waits_for_the_holder) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    {
      certlock lock(dir.path());
      char c = lock.held() ? 'y' : 'n';
      if (write(ready[1], &c, 1) != 1) _exit(2);
      usleep(300 * 1000);
      std::ofstream(dir / "child-done") << "x";
    }
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  {
    certlock lock(dir.path());
    EXPECT_TRUE(lock.held());
    // The holder finished its work before it let go.
    EXPECT_TRUE(exists(dir / "child-done"));
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(certlock_test, stale_locks_are_broken) {
  // The holder's process has ended.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  plant(gone);
  {
    line_capture lines;
    certlock lock(dir.path());
    EXPECT_TRUE(lock.held());
    // The holder's process id as it stands, without the record's line end.
    EXPECT_TRUE(lines.contains("broke the stale SSL cert lock of '" + std::to_string(gone) + "'"));
  }
  // No holder named, and older than the limit.
  plant(0);
  timeval old[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  ASSERT_EQ(utimes(lock_path().c_str(), old), 0);
  certlock lock(dir.path());
  EXPECT_TRUE(lock.held());
}

TEST_F(certlock_test, a_live_holder_makes_waiters_give_up_after_the_limit) {
  plant(getppid());
  certlock::wait_limit_ms = 100;
  line_capture lines;
  certlock lock(dir.path());
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(lines.contains("gave up waiting for the SSL cert lock"));
  EXPECT_TRUE(exists(lock_path()));
}

TEST_F(certlock_test, a_lock_folder_planted_as_a_link_is_refused) {
  scratch_folder elsewhere;
  ASSERT_EQ(chmod(elsewhere.path().c_str(), 0755), 0);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (dir / ".tmp").c_str()), 0);
  line_capture lines;
  certlock lock(dir.path());
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(lines.contains("is not a directory"));
  struct stat st;
  ASSERT_EQ(stat(elsewhere.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(exists(elsewhere / ".certlock"));
}

// A holder that outlived the stale limit finds its lock broken and taken by another: its release
// leaves the new holder's lock, so a third waiter still waits.
TEST_F(certlock_test, a_release_leaves_the_lock_of_the_next_holder) {
  std::optional<certlock> first(std::in_place, dir.path());
  ASSERT_TRUE(first->held());
  timeval old[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  ASSERT_EQ(utimes(lock_path().c_str(), old), 0);
  certlock second(dir.path());
  ASSERT_TRUE(second.held());
  {
    line_capture lines;
    first.reset();
    EXPECT_TRUE(lines.contains("is no longer this holder's"));
  }
  EXPECT_TRUE(exists(lock_path()));
  certlock::wait_limit_ms = 100;
  certlock third(dir.path());
  EXPECT_FALSE(third.held());
}

// Threads of one process hand the lock on when it is released: a waiter whose next look comes only
// at its wait limit takes the lock at once. Had it waited for that look, it would find the lock
// taken again (here by a planted live holder) and give up.
TEST_F(certlock_test, a_thread_of_the_same_process_takes_the_lock_when_the_holder_lets_go) {
  certlock::poll_ms = 20000;
  certlock::wait_limit_ms = 20000;
  std::optional<certlock> holder(std::in_place, dir.path());
  ASSERT_TRUE(holder->held());
  std::atomic<bool> started{false}, held{false};
  std::thread waiter([&] {
    started = true;
    certlock lock(dir.path());
    held = lock.held();
  });
  while (!started) std::this_thread::yield();
  usleep(20 * 1000);
  holder.reset();
  for (int i = 0; i < 500 && !held; ++i) usleep(10 * 1000);
  if (!held) plant(getpid());
  waiter.join();
  EXPECT_TRUE(held);
}

}  // namespace
