// Entries reached below a folder through no link, with openat2 and with one openat per name: the
// names that lead there, the links that do not, and where the file calls of a scope act.
#include "platform/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "scratch_folder.h"

namespace {

class beneath_test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "a/b");
    dir.write("a/b/f.txt", "f");
    symlink((dir / "a").c_str(), (dir / "link").c_str());      // a folder's link
    symlink("b/f.txt", (dir / "a/flink").c_str());             // a file's link, relative
    symlink(outside.path().c_str(), (dir / "a/out").c_str());  // a link out of the tree
  }
  void TearDown() override { beneath::use_openat2(true); }

  scratch_folder dir, outside;
};

// What a walk from the tree's folder reaches, either way.
TEST_F(beneath_test, names_below_the_folder_are_reached_and_links_are_not) {
  const beneath_root root(dir.path());
  ASSERT_TRUE(root.valid());
  struct row {
    const char* rel;
    int flags;
    int error;  // 0: opened
  } rows[] = {
      {"a/b/f.txt", O_RDONLY, 0},
      {"a/b", O_PATH | O_DIRECTORY, 0},
      {"", O_PATH | O_DIRECTORY, 0},
      {"link/b/f.txt", O_RDONLY, ELOOP},
      {"link", O_PATH | O_DIRECTORY, ELOOP},
      {"a/flink", O_RDONLY, ELOOP},
      {"a/out/x", O_RDWR | O_CREAT, ELOOP},
      {"a/missing/x", O_RDONLY, ENOENT},
      {"a/b/f.txt/x", O_RDONLY, ENOTDIR},
      {"a/../a/b", O_PATH, EINVAL},
      {"a/./b", O_PATH, EINVAL},
      {"a//b", O_PATH, EINVAL},
      {"/a", O_PATH, EINVAL},
  };
  for (const bool openat2 : {true, false}) {
    beneath::use_openat2(openat2);
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.rel) + (openat2 ? " (openat2)" : " (openat per name)"));
      errno = 0;
      const int fd = beneath::open(root.fd(), r.rel, r.flags, 0600);
      EXPECT_EQ(fd < 0 ? errno : 0, r.error);
      if (fd >= 0) {
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        close(fd);
      }
    }
    // A link at the last name opened with O_PATH is the link itself.
    const int link = beneath::open(root.fd(), "a/flink", O_PATH);
    ASSERT_GE(link, 0);
    struct stat st {};
    EXPECT_EQ(fstat(link, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    close(link);
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

TEST(beneath, a_root_holds_what_lies_below_it_by_name) {
  const beneath_root root("/tmp/./x/");
  EXPECT_EQ(root.path(), "/tmp/x");
  const beneath_root top("/");
  EXPECT_EQ(top.path(), "/");
  struct row {
    const char* path;
    bool held;
    const char* rel;
  } rows[] = {
      {"/tmp/x", true, ""}, {"/tmp/x/a/b", true, "a/b"},  {"/tmp/x//a/./b/", true, "a/b"}, {"/tmp/xy/a", false, ""},
      {"/tmp", false, ""},  {"/tmp/x/a/../b", false, ""}, {"relative/x", false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    std::string rel = "unchanged";
    EXPECT_EQ(root.contains(r.path, &rel), r.held);
    if (r.held) EXPECT_EQ(rel, r.rel);
  }
  std::string rel;
  EXPECT_TRUE(top.contains("/etc/passwd", &rel));
  EXPECT_EQ(rel, "etc/passwd");
}

// In a scope, an entry of the element's folder is reached at the descriptor the element's walk
// opened, the object through its own descriptor, another entry of the tree by a walk of its own, and
// a path outside the tree not at all; outside every scope a path is taken as it is named.
TEST_F(beneath_test, where_the_calls_of_a_scope_act) {
  {
    // Outside a scope: at the path's folder as named, links followed.
    const beneath_entry named(dir / "link/b/f.txt");
    EXPECT_EQ(named.error(), 0);
    EXPECT_STREQ(named.name(), "f.txt");
    struct stat folder {}, real{};
    ASSERT_EQ(fstat(named.dir(), &folder), 0);
    ASSERT_EQ(stat((dir / "a/b").c_str(), &real), 0);
    EXPECT_EQ(folder.st_ino, real.st_ino);
  }
  const beneath_root root(dir.path());
  beneath_scope scope(root);
  EXPECT_EQ(beneath_scope::current(), &scope);
  const int folder = beneath::open(root.fd(), "a/b", O_PATH | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  scope.set_folder(dir / "a/b", folder);
  const beneath_entry in_folder(dir / "a/b/new.txt");
  EXPECT_EQ(in_folder.dir(), folder);
  EXPECT_STREQ(in_folder.name(), "new.txt");
  const beneath_entry elsewhere(dir / "a/x.txt");
  EXPECT_EQ(elsewhere.error(), 0);
  EXPECT_NE(elsewhere.dir(), folder);
  EXPECT_EQ(beneath_entry(dir / "link/b/f.txt").error(), ELOOP);
  EXPECT_EQ(beneath_entry(dir / "a/out/f.txt").error(), ELOOP);
  EXPECT_EQ(beneath_entry(outside / "f.txt").error(), EACCES);
  // The object: its descriptor, whatever its name now leads to.
  const int object = openat(folder, "f.txt", O_RDWR | O_CLOEXEC);
  ASSERT_GE(object, 0);
  scope.set_object(dir / "a/b/f.txt", object);
  ASSERT_EQ(rename((dir / "a/b/f.txt").c_str(), (dir / "a/b/moved").c_str()), 0);
  ASSERT_EQ(symlink((outside / "victim").c_str(), (dir / "a/b/f.txt").c_str()), 0);
  const beneath_entry at_object(dir / "a/b/f.txt");
  EXPECT_EQ(at_object.object(), object);
  struct stat st {};
  ASSERT_EQ(at_object.lstat(st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(at_object.chmod(0640), 0);
  ASSERT_EQ(stat((dir / "a/b/moved").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A link's mode is never changed through it.
  EXPECT_EQ(beneath_entry(dir / "a/flink").chmod(0600), -1);
  EXPECT_EQ(errno, ELOOP);
  // A file made in the scope is kept as its object until it is taken.
  const int made = openat(folder, "made", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  scope.keep_made(dir / "a/b/made", made);
  EXPECT_EQ(beneath_entry(dir / "a/b/made").object(), made);
  EXPECT_EQ(scope.take_made(), made);
  EXPECT_EQ(scope.take_made(), -1);
  EXPECT_EQ(beneath_entry(dir / "a/b/made").object(), -1);
  close(made);
  close(object);
  close(folder);
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

// A path below the folder too long for one call (about 5 KiB) is walked name by name, and a folder
// named by a path that long is opened too: with openat2 as with one openat per name. A link on the
// way still stops the walk.
TEST_F(beneath_test, a_path_too_long_for_one_call_is_walked_name_by_name) {
  const std::string name(250, 'n');
  constexpr int kDepth = 20;
  int at = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string rel;
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(mkdirat(at, name.c_str(), 0700), 0);
    const int next = openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(at);
    at = next;
    rel += (rel.empty() ? "" : "/") + name;
  }
  ASSERT_EQ(symlinkat(outside.path().c_str(), at, "out"), 0);
  close(at);
  const beneath_root root(dir.path());
  const beneath_root deep(dir / rel);
  ASSERT_TRUE(deep.valid()) << deep.error();
  for (const bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "openat2" : "one openat per name");
    beneath::use_openat2(openat2);
    const int made = beneath::open(root.fd(), rel + "/made", O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(made, 0) << strerror(errno);
    close(made);
    const int again = beneath::open(deep.fd(), "made", O_RDONLY);
    EXPECT_GE(again, 0);
    if (again >= 0) close(again);
    EXPECT_EQ(unlinkat(deep.fd(), "made", 0), 0);
    errno = 0;
    EXPECT_EQ(beneath::open(root.fd(), rel + "/out/x", O_RDWR | O_CREAT, 0600), -1);
    EXPECT_EQ(errno, ELOOP);
  }
  // What a test leaves is removed from the bottom up, by descriptors.
  ASSERT_EQ(unlinkat(deep.fd(), "out", 0), 0);
  for (int i = kDepth; i > 0; --i) {
    const std::string up = i == 1 ? std::string() : rel.substr(0, (name.size() + 1) * static_cast<size_t>(i - 1) - 1);
    const int parent = up.empty() ? dup(root.fd()) : beneath::open(root.fd(), up, O_PATH | O_DIRECTORY);
    ASSERT_GE(parent, 0);
    EXPECT_EQ(unlinkat(parent, name.c_str(), AT_REMOVEDIR), 0);
    close(parent);
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

// The temporaries a restore makes beside a file's name are told apart by their names, and only
// those made before the restore began that no process holds locked are removed as left over.
TEST_F(beneath_test, left_temporaries_are_those_no_restore_holds) {
  const std::string a = beneath::temporary_name(), b = beneath::temporary_name();
  EXPECT_NE(a, b);
  EXPECT_TRUE(beneath::is_temporary(a));
  for (const char* other : {".qkrestore-", ".qkrestore-0123456789abcdeg", ".qkrestore-0123456789ABCDEF",
                            "x.qkrestore-0123456789abcdef", ".qkrestore-0123456789abcdef0"})
    EXPECT_FALSE(beneath::is_temporary(other)) << other;
  const int held = openat(AT_FDCWD, (dir / a).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  dir.write(b, "left");
  ASSERT_EQ(mkdir((dir / beneath::temporary_name()).c_str(), 0700), 0);  // a folder is no temporary
  const beneath_root root(dir.path());
  // Made since the restore began: a living restore's, whether it holds it yet or not.
  EXPECT_EQ(beneath::remove_left_temporaries(root.fd(), {0, 0}), 0);
  const struct timespec later = {beneath::restore_clock().tv_sec + 60, 0};
  EXPECT_EQ(beneath::remove_left_temporaries(root.fd(), later), 1);
  struct stat st {};
  EXPECT_EQ(lstat((dir / a).c_str(), &st), 0);
  EXPECT_NE(lstat((dir / b).c_str(), &st), 0);
  close(held);
  EXPECT_EQ(beneath::remove_left_temporaries(root.fd(), later), 1);
  EXPECT_NE(lstat((dir / a).c_str(), &st), 0);
}

}  // namespace
