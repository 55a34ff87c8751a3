// The restore side of directory elements on real files: objects made and given back their times,
// attributes and security, and a restore as the program drives it (restore_test_support.h) that
// writes nothing outside its folders, whatever links the backup holds or someone plants, as root and
// as an ordinary user.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/xflag.h"
#include "child_body.h"
#include "diag/debug.h"
#include "dirrec/direlem_listing.h"
#include "dirrec/direlem_reparse.h"
#include "dirrec/dirrec_test_support.h"
#include "dirrec/restore_test_support.h"
#include "file/filemem.h"
#include "path/path_test_support.h"
#include "platform/beneath.h"
#include "scratch_folder.h"
#include "winfs/linux_machine.h"
#include "winfs/reparse_provider.h"
#include "winfs/security_descriptor.h"
#include "winfs/volume_provider.h"
#include "winfs/winfs_path_services.h"

namespace {

using namespace restore_test_support;
using direlem_restore = dirrec_test;

bool create(DIRELEM& e, bool& done) {
  bool encrypted = false, in_use = false;
  done = false;
  return e.createforrestore(true, false, false, encrypted, in_use, done, false, 0, false);
}

TEST_F(direlem_restore, a_tree_restored_into_a_second_root) {
  scratch_folder from, to;
  const std::vector<std::string> names = {"sub", "plain.txt", "sub/deep.bin", "ro.txt", "caf\xe9"};
  mkdir((from / "sub").c_str(), 0750);
  from.write("plain.txt", "hello");
  from.write("sub/deep.bin", std::string(70000, 'd'));
  from.write("ro.txt", "read only");
  from.write("caf\xe9", "latin-1 name");
  chmod((from / "plain.txt").c_str(), 0640);
  chmod((from / "ro.txt").c_str(), 0444);
  const struct timespec old_times[2] = {{1500000000, 0}, {1400000000, 0}};
  for (const std::string& n : names) utimensat(AT_FDCWD, (from / n).c_str(), old_times, 0);

  // Backed up into a listing, read back and restored under the second root: folders first, their
  // times last.
  fileref listing;
  listing.attach(new filelist(0));
  for (const std::string& n : names) DIRELEM(local_path(from / n)).dolayout(listing, false, true, false, 0, false);
  listing_cursor cursor{listing, listing.size64(), 0};
  std::vector<DIRELEM> restored;
  const restore_rootp restore = restore_of(true, to.path());
  for (const std::string& n : names) {
    restored.emplace_back();
    ASSERT_TRUE(cursor.next(restored.back()));
    restored.back().set_path(local_path(to / n));
    restored.back().set_restore(restore);
  }
  for (DIRELEM& e : restored) {
    bool done = false;
    ASSERT_TRUE(create(e, done)) << e.get_file_name().c_str();
    if (e.is_directory()) continue;
    const std::string content =
        read_test_file(from / std::string(e.get_path().image("/").c_str()).substr(to.path().size() + 1));
    const int fd = e.take_restored_handle();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(e.take_restored_handle(), -1);  // handed over once
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    EXPECT_TRUE(e.set_file_attributes(fd));
    EXPECT_TRUE(e.put_in_place());
    close(fd);
  }
  for (DIRELEM& e : restored)
    if (e.is_directory()) EXPECT_TRUE(e.set_file_attributes(-1));

  for (const std::string& n : names) {
    struct stat a {
    }, b{};
    ASSERT_EQ(lstat((from / n).c_str(), &a), 0);
    ASSERT_EQ(lstat((to / n).c_str(), &b), 0) << n;
    EXPECT_EQ(a.st_mode, b.st_mode) << n;
    EXPECT_EQ(a.st_mtime, b.st_mtime) << n;
    if (!S_ISDIR(a.st_mode)) EXPECT_EQ(a.st_size, b.st_size) << n;
  }
}

TEST_F(direlem_restore, existing_objects_and_roots) {
  scratch_folder dir;
  const restore_rootp restore = restore_of(false, dir.path());
  // An existing file is replaced by a new one (its old content goes with it), not kept: once the
  // new one is whole.
  dir.write("keep.txt", "old");
  DIRELEM file = file_at(dir / "keep.txt", restore);
  bool done = false;
  EXPECT_TRUE(create(file, done));
  EXPECT_FALSE(done);
  EXPECT_EQ(read_test_file(dir / "keep.txt"), "old");
  EXPECT_TRUE(file.set_file_attributes(-1));
  EXPECT_TRUE(file.put_in_place());
  EXPECT_EQ(read_test_file(dir / "keep.txt"), "");
  // An existing folder: only the access check.
  DIRELEM folder = file_at(dir.path(), restore);
  folder.mark_directory();
  EXPECT_TRUE(create(folder, done));
  EXPECT_TRUE(done);
  // A drive root is not created.
  DIRELEM drive;
  drive.set_restore(restore);
  drive.mark_directory();
  drive.set_kind(DIRELEM::KIND_WINDOWS);
  drive.set_path(upath("C:"));
  drive.set_designator(true);
  EXPECT_TRUE(create(drive, done));
  EXPECT_TRUE(done);
  EXPECT_TRUE(lines_.contains("Not creating drive/volume/server designator 'C:'"));
}

TEST_F(direlem_restore, attributes_without_the_object) {
  scratch_folder dir;
  DIRELEM gone;
  gone.set_restore(restore_of(false, dir.path()));
  gone.set_file_name("gone");
  gone.set_kind(DIRELEM::KIND_UNIX);
  gone.mark_extended_block();
  gone.set_path(local_path(dir / "gone"));
  EXPECT_FALSE(gone.set_file_attributes(-1));
  EXPECT_TRUE(lines_.contains("direlem error:set_file_attributes: Opening file to set attributes after restore"));
  // A failure may be let pass.
  xflag[6] = 0x2000;
  EXPECT_TRUE(gone.set_file_attributes(-1));
  // A link in the object's place is not followed.
  dir.write("target", "t");
  symlink((dir / "target").c_str(), (dir / "gone").c_str());
  xflag[6] = 0;
  gone.set_base_mtime(1000);
  lines_.clear();
  gone.set_file_attributes(-1);
  EXPECT_TRUE(lines_.contains("direlem error:set_file_attributes: Opening file to set attributes after restore"));
  struct stat st {};
  stat((dir / "target").c_str(), &st);
  EXPECT_NE(st.st_mtime, 1000);
}

using restore_walk = dirrec_test;

// Runs a row as root (skipped when the tests do not run as root) and as an ordinary user.
template <class Row>
void as_root_and_as_an_ordinary_user(const Row& row) {
  if (geteuid() == 0) {
    SCOPED_TRACE("as root");
    row();
  }
  SCOPED_TRACE("as an ordinary user");
  EXPECT_TRUE(run_as_ordinary_user(row));
}

// One entry of a tree made in the first root: a file or folder with its mode and owners (-1: the
// runner's), or a link (mode 0) to a target relative to its folder or absolute.
struct tree_entry {
  std::string name;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  std::string link_to;
};

// Makes the tree in `from`, restores it into `to` and checks that every owner, mode and link comes
// back as it was, that nothing else is made there and nothing outside.
void check_tree_comes_back(const std::vector<tree_entry>& tree) {
  scratch_folder from, to, outside;
  std::vector<std::string> names;
  for (const tree_entry& t : tree) {
    names.push_back(t.name);
    const std::string p = from / t.name;
    if (!t.link_to.empty()) {
      ASSERT_EQ(symlink(t.link_to.c_str(), p.c_str()), 0);
      if (t.uid != static_cast<uid_t>(-1)) ASSERT_EQ(lchown(p.c_str(), t.uid, t.gid), 0);
      continue;
    }
    if (S_ISDIR(t.mode))
      ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    else
      from.write(t.name, "data of " + t.name);
    if (t.uid != static_cast<uid_t>(-1)) ASSERT_EQ(chown(p.c_str(), t.uid, t.gid), 0);
    ASSERT_EQ(chmod(p.c_str(), t.mode & 07777), 0);
  }
  const std::string outside_before = entries_of(outside.path());

  std::vector<DIRELEM> elements = read_back(from.path(), names, to.path(), restore_of(true, to.path()));
  const std::vector<bool> made = restore_all(elements, contents_of(from.path(), names));

  std::set<std::string> expected;
  for (size_t i = 0; i < tree.size(); ++i) {
    const tree_entry& t = tree[i];
    SCOPED_TRACE(t.name);
    expected.insert("/" + t.name);
    EXPECT_EQ(elements[i].get_path().image("/").to_std(), to / t.name);
    EXPECT_TRUE(made[i]);
    struct stat a {}, b{};
    ASSERT_EQ(lstat((from / t.name).c_str(), &a), 0);
    ASSERT_EQ(lstat((to / t.name).c_str(), &b), 0);
    EXPECT_EQ(b.st_uid, a.st_uid);
    EXPECT_EQ(b.st_gid, a.st_gid);
    EXPECT_EQ(b.st_mode, a.st_mode);
    if (!t.link_to.empty())
      EXPECT_EQ(link_text(to / t.name), t.link_to);
    else if (!S_ISDIR(a.st_mode))
      EXPECT_EQ(read_test_file(to / t.name), "data of " + t.name);
  }
  EXPECT_EQ(entry_set(to.path()), expected);
  EXPECT_EQ(entries_of(outside.path()), outside_before);
}

// Several owners (two without accounts), the modes 0600, 0640, 04755, 02750 and 01777, and links
// inside and outside the root (absolute and relative), read and restored as root: every owner, mode
// and link comes back, and nothing is written outside the second root.
TEST_F(restore_walk, owners_modes_and_links_come_back_under_a_second_root) {
  if (geteuid() != 0) GTEST_SKIP() << "files of several owners are made and restored as root";
  check_tree_comes_back({
      {"secret", S_IFREG | 0600, 54321, 54322, ""},
      {"shared", S_IFREG | 0640, 54321, 54322, ""},
      {"setuid", S_IFREG | 04755, 1, 1, ""},
      {"tmp", S_IFDIR | 01777, 0, 0, ""},
      {"tmp/own", S_IFREG | 0644, 54323, 0, ""},
      {"team", S_IFDIR | 02750, 1, 54322, ""},
      {"to_secret", 0, 54321, 54322, "secret"},
      {"to_tmp", 0, 1, 1, "tmp"},
      {"up_and_out", 0, 0, 0, "../../etc"},
      {"far_away", 0, 0, 0, "/etc/far/away"},
  });
}

// The same tree restored by an ordinary user, all of it the user's own: the modes, set-id bits
// included, and the links come back.
TEST_F(restore_walk, modes_and_links_come_back_for_an_ordinary_user) {
  const uid_t runner = static_cast<uid_t>(-1);
  EXPECT_TRUE(run_as_ordinary_user([&] {
    check_tree_comes_back({
        {"secret", S_IFREG | 0600, runner, runner, ""},
        {"shared", S_IFREG | 0640, runner, runner, ""},
        {"setuid", S_IFREG | 04755, runner, runner, ""},
        {"tmp", S_IFDIR | 01777, runner, runner, ""},
        {"tmp/own", S_IFREG | 0644, runner, runner, ""},
        {"team", S_IFDIR | 02750, runner, runner, ""},
        {"to_secret", 0, runner, runner, "secret"},
        {"up_and_out", 0, runner, runner, "../../etc"},
        {"far_away", 0, runner, runner, "/etc/far/away"},
    });
  }));
}

// A link the backup restores is made as it was, absolute or relative, and no later write of the same
// restore goes through it: a file or folder the backup holds below it is refused, whether the
// restore writes into another folder or to the original place.
TEST_F(restore_walk, a_link_the_backup_restores_is_never_followed) {
  for (const bool into_folder : {true, false}) {
    SCOPED_TRACE(into_folder ? "into another folder" : "to the original place");
    as_root_and_as_an_ordinary_user([&] {
      scratch_folder from, to, outside;
      const std::string outside_name = outside.path().substr(outside.path().rfind('/') + 1);
      ASSERT_EQ(symlink(outside.path().c_str(), (from / "lnk").c_str()), 0);
      ASSERT_EQ(symlink(("../" + outside_name).c_str(), (from / "rel").c_str()), 0);
      const restore_rootp restore = restore_of(into_folder, to.path());
      std::vector<DIRELEM> elements = read_back(from.path(), {"lnk", "rel"}, to.path(), restore);
      for (const char* below : {"lnk/planted.txt", "rel/planted.txt"}) elements.push_back(file_at(to / below, restore));
      DIRELEM folder = file_at(to / "lnk/made", restore);
      folder.mark_directory();
      elements.push_back(folder);
      const std::vector<bool> made = restore_all(elements, {"", "", "planted", "planted"});
      EXPECT_TRUE(made[0]);
      EXPECT_TRUE(made[1]);
      EXPECT_EQ(link_text(to / "lnk"), outside.path());
      EXPECT_EQ(link_text(to / "rel"), "../" + outside_name);
      EXPECT_FALSE(made[2]);
      EXPECT_FALSE(made[3]);
      EXPECT_FALSE(made[4]);
      EXPECT_TRUE(lines_.contains("Error: Not restoring (a symbolic link stands at '" + to / "lnk" + "'): '"));
      EXPECT_EQ(entries_of(outside.path()), "");
      EXPECT_EQ(entries_of(to.path()), "/lnk /rel ");
    });
  }
}

// A link planted where a restored folder goes is refused as that folder, and nothing the backup holds
// below the folder is written; a link planted where a file goes is not written through, and a file
// with another name elsewhere is replaced by a new file, never emptied.
TEST_F(restore_walk, a_link_planted_in_the_way_is_not_followed) {
  for (const bool into_folder : {true, false}) {
    SCOPED_TRACE(into_folder ? "into another folder" : "to the original place");
    as_root_and_as_an_ordinary_user([&] {
      scratch_folder from, to, outside;
      mkdir((from / "dir").c_str(), 0750);
      mkdir((from / "dir/deeper").c_str(), 0750);
      from.write("dir/new.txt", "restored");
      from.write("dir/victim.txt", "restored");
      from.write("dir/deeper/x.txt", "restored");
      from.write("plain.txt", "restored");
      from.write("linked.txt", "restored");
      const std::vector<std::string> names = {
          "plain.txt", "dir", "dir/new.txt", "dir/victim.txt", "dir/deeper", "dir/deeper/x.txt", "linked.txt"};
      outside.write("victim.txt", "keep");
      ASSERT_EQ(symlink(outside.path().c_str(), (to / "dir").c_str()), 0);
      ASSERT_EQ(symlink((outside / "victim.txt").c_str(), (to / "plain.txt").c_str()), 0);
      ASSERT_EQ(link((outside / "victim.txt").c_str(), (to / "linked.txt").c_str()), 0);

      std::vector<DIRELEM> elements = read_back(from.path(), names, to.path(), restore_of(into_folder, to.path()));
      const std::vector<bool> made = restore_all(elements, contents_of(from.path(), names));
      EXPECT_EQ(made, std::vector<bool>({false, false, false, false, false, false, true}));
      EXPECT_TRUE(lines_.contains("Error: Not restoring the folder (a symbolic link stands in its place): '"));
      EXPECT_EQ(read_test_file(to / "linked.txt"), "restored");
      EXPECT_EQ(read_test_file(outside / "victim.txt"), "keep");
      EXPECT_EQ(entries_of(outside.path()), "/victim.txt ");
    });
  }
}

// The system's own links above the folder a restore starts from keep working: a tree restored to its
// original place through a linked folder, and a restore into a folder named through a link.
TEST_F(restore_walk, links_above_the_folder_a_restore_starts_from_are_followed) {
  for (const bool into_folder : {true, false}) {
    SCOPED_TRACE(into_folder ? "into another folder" : "to the original place");
    scratch_folder from, base;
    mkdir((from / "tree").c_str(), 0750);
    from.write("tree/f.txt", "through the system's link");
    mkdir((base / "real").c_str(), 0750);
    ASSERT_EQ(symlink("real", (base / "sys").c_str()), 0);
    const std::vector<std::string> names = {"tree", "tree/f.txt"};
    const restore_rootp restore = restore_of(into_folder, base / "sys");
    std::vector<DIRELEM> elements = read_back(from.path(), names, base / "sys", restore);
    EXPECT_EQ(restore_all(elements, contents_of(from.path(), names)), std::vector<bool>({true, true}));
    EXPECT_EQ(read_test_file(base / "real/tree/f.txt"), "through the system's link");
    // The folder a restore writes into is that folder, named through a link or not.
    if (into_folder) {
      DIRELEM top = file_at(base / "sys", restore);
      top.mark_directory();
      EXPECT_TRUE(restore_one(top, ""));
      EXPECT_TRUE(top.set_file_attributes(-1));
    }
  }
}

// A file someone else left at a restored file's name, 0666 and held open by its owner, is replaced
// by a new file: while the data is written the name keeps the old file and the new one is the
// restoring user's own 0600 file beside it; the owner's descriptor still reads the old content
// afterwards, never the restored one.
TEST_F(restore_walk, a_file_found_at_a_restored_name_is_replaced_never_reused) {
  if (geteuid() != 0) GTEST_SKIP() << "a file of another user is planted only by root";
  for (const bool into_folder : {true, false}) {
    for (const bool ordinary : {false, true}) {
      SCOPED_TRACE(std::string(into_folder ? "into another folder" : "to the original place") +
                   (ordinary ? ", by an ordinary user over root's file" : ", by root over nobody's file"));
      scratch_folder to;
      const uid_t restorer = ordinary ? kNobody : 0;
      const uid_t other = ordinary ? 0 : kNobody;
      ASSERT_EQ(chown(to.path().c_str(), restorer, restorer), 0);
      to.write("secret", "old");
      ASSERT_EQ(chown((to / "secret").c_str(), other, other), 0);
      ASSERT_EQ(chmod((to / "secret").c_str(), 0666), 0);
      const int held = open((to / "secret").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(held, 0);
      const auto row = [&] {
        scratch_folder from;
        from.write("secret", "restored secret");
        chmod((from / "secret").c_str(), 0600);
        std::vector<DIRELEM> elements =
            read_back(from.path(), {"secret"}, to.path(), restore_of(into_folder, to.path()));
        bool encrypted = false, in_use = false, done = false;
        ASSERT_TRUE(elements[0].createforrestore(true, false, false, encrypted, in_use, done, false, 0, false));
        EXPECT_EQ(read_test_file(to / "secret"), "old");
        const std::set<std::string> beside = entry_set(to.path());
        ASSERT_EQ(beside.size(), 2u);
        const std::string made = to.path() + *beside.begin();
        struct stat st {};
        ASSERT_EQ(lstat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        const int fd = elements[0].take_restored_handle();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "restored secret", 15), 15);
        EXPECT_TRUE(elements[0].set_file_attributes(fd));
        EXPECT_TRUE(elements[0].put_in_place());
        close(fd);
      };
      if (ordinary)
        EXPECT_TRUE(run_as_ordinary_user(row));
      else
        row();
      char old[16] = {};
      EXPECT_EQ(pread(held, old, sizeof old - 1, 0), 3);
      EXPECT_STREQ(old, "old");
      close(held);
      EXPECT_EQ(read_test_file(to / "secret"), "restored secret");
      EXPECT_EQ(entries_of(to.path()), "/secret ");
      struct stat st {};
      ASSERT_EQ(lstat((to / "secret").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, restorer);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
}

// A Windows element restored over an existing set-user-id file gets the mode its descriptor gives,
// without the set-id bit of the file that was there.
TEST_F(restore_walk, set_id_bits_never_survive_on_foreign_content) {
  namespace sd = security_descriptor;
  as_root_and_as_an_ordinary_user([&] {
    scratch_folder to;
    to.write("tool", "the old tool");
    ASSERT_EQ(chmod((to / "tool").c_str(), 04755), 0);
    DIRELEM e = file_at(to / "tool", restore_of(true, to.path()));
    e.set_kind(DIRELEM::KIND_NTFS);
    e.set_volume_facts(false, true);
    const std::vector<uint8_t> bytes = sd::build(
        0, qkaSID(), qkaSID(), true,
        sd::build_acl({{0, 0, 0x1F01FF, sd::unix_user_sid(geteuid())}, {0, 0, 0x1200A9, sd::everyone_sid()}}));
    fileref descriptor;
    descriptor.from_bytes(bytes.data(), static_cast<int32_t>(bytes.size()));
    e.set_security(descriptor);
    ASSERT_TRUE(restore_one(e, "new content"));
    struct stat st {};
    ASSERT_EQ(lstat((to / "tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(read_test_file(to / "tool"), "new content");
  });
}

// What a restore does by its volume's facts follows the mount each element lies on, in whatever
// order the elements come: below a top whose file system keeps access lists (tmpfs), the folder
// "other" is another mount whose file system keeps none (ramfs, mounted 0700). The saved descriptor
// (0755) is set on the top's files and on the folders made there, and on nothing of the other mount:
// its files stay 0600 and the folder made there 0750, as they were made, and the mount's own folder
// stays 0700. The plug-in's path services are installed, as its start-up does (the path layer's
// stand-in sees no mount below "/").
TEST_F(restore_walk, a_mount_below_the_top_is_a_volume_of_its_own) {
  if (geteuid() != 0) GTEST_SKIP() << "file systems are mounted only by root";
  namespace sd = security_descriptor;
  const std::vector<uint8_t> bytes =
      sd::build(0, qkaSID(), qkaSID(), true,
                sd::build_acl({{0, 0, 0x1F01FF, sd::unix_user_sid(0)}, {0, 0, 0x1200A9, sd::everyone_sid()}}));
  fileref descriptor;
  descriptor.from_bytes(bytes.data(), static_cast<int32_t>(bytes.size()));
  const std::set<std::string> folders = {"dir", "other", "other/new"};
  const std::vector<std::string> orders[] = {{"dir", "dir/a", "other", "other/b", "other/new", "other/new/c", "d"},
                                             {"other", "other/a", "other/new", "other/new/b", "dir", "dir/c", "d"}};
  for (const std::vector<std::string>& names : orders) {
    SCOPED_TRACE("first restored: " + names[0]);
    scratch_folder top;
    EXPECT_TRUE(run_in_child([&] {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("qk_top", top.path().c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0 ||
          mkdir((top / "other").c_str(), 0755) != 0 ||
          mount("qk_other", (top / "other").c_str(), "ramfs", 0, "mode=0700") != 0) {
        ADD_FAILURE() << "cannot mount the two file systems: " << strerror(errno);
        return;
      }
      // A machine of its own, whose mount table is this namespace's, and the plug-in's services.
      linux_machine machine;
      const std::unique_ptr<VolumeProvider> volumes = make_linux_volume_provider(machine);
      const std::unique_ptr<ReparseProvider> reparse = make_linux_reparse_provider(machine);
      install_volume_provider(volumes.get());
      install_reparse_provider(reparse.get());
      install_winfs_path_services();
      const restore_rootp restore = restore_of(false, top.path());
      std::vector<DIRELEM> elements;
      std::vector<std::string> data;
      for (const std::string& name : names) {
        elements.push_back(file_at(top / name, restore));
        elements.back().set_kind(DIRELEM::KIND_NTFS);
        if (folders.count(name)) elements.back().mark_directory();
        elements.back().set_volume_facts(false, true);
        elements.back().set_security(descriptor);
        data.push_back(folders.count(name) ? std::string() : "data of " + name);
      }
      const std::vector<bool> made = restore_all(elements, data);
      for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        EXPECT_TRUE(made[i]) << name;
        const bool other = name.rfind("other", 0) == 0;
        const mode_t expected = !other ? 0755 : name == "other" ? 0700 : folders.count(name) ? 0750 : 0600;
        struct stat st {};
        ASSERT_EQ(lstat((top / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, expected) << name;
        if (!folders.count(name)) EXPECT_EQ(read_test_file(top / name), data[i]);
      }
    }));
  }
}

// The root belongs to the restore: two restores of one process, into two folders, each write into
// their own and refuse the other's, however their elements interleave; a third, to the original
// place, is bound by neither.
TEST_F(restore_walk, two_restores_in_one_process_have_roots_of_their_own) {
  scratch_folder a, b, c;
  const restore_rootp into_a = restore_of(true, a.path()), into_b = restore_of(true, b.path());
  const restore_rootp in_place = restore_of(false, c.path());
  struct row {
    const restore_rootp& restore;
    std::string path;
    bool made;
  } rows[] = {
      {into_a, a / "x.txt", true},  {into_b, b / "y.txt", true},   {into_a, b / "z.txt", false},
      {into_b, a / "w.txt", false}, {in_place, c / "v.txt", true}, {into_a, a / "u.txt", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    DIRELEM e = file_at(r.path, r.restore);
    EXPECT_EQ(restore_one(e, "data"), r.made);
  }
  EXPECT_EQ(entries_of(a.path()), "/u.txt /x.txt ");
  EXPECT_EQ(entries_of(b.path()), "/y.txt ");
  EXPECT_EQ(entries_of(c.path()), "/v.txt ");
  EXPECT_TRUE(lines_.contains("lies outside the restore folder '" + a.path() + "'"));
}

// A restore holds its top open and nothing else: files restored to the original place in many
// folders below it, twice over, leave no descriptor open.
TEST_F(restore_walk, a_restore_keeps_only_its_top_open) {
  const auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  scratch_folder base;
  const restore_rootp restore = restore_of(false, base.path());
  // What the process keeps open once for every restore (the mount table it watches) and the top are
  // opened by a first one, before the count.
  {
    DIRELEM first = file_at(base / "first", restore);
    ASSERT_TRUE(restore_one(first, "data"));
  }
  const long before = open_descriptors();
  const int folders = 48;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < folders; ++i) {
      const std::string folder = base / std::to_string(i);
      mkdir(folder.c_str(), 0750);
      DIRELEM e = file_at(folder + "/f" + std::to_string(round), restore);
      EXPECT_TRUE(restore_one(e, "data")) << folder;
    }
  }
  EXPECT_EQ(open_descriptors(), before);
  for (int i = 0; i < folders; ++i) EXPECT_EQ(entries_of(base / std::to_string(i)), "/f0 /f1 ");
}

// While its data is written a restored file is its owner's alone, whatever the umask; the mode
// comes with the attributes, and the name with the whole file.
TEST_F(restore_walk, a_file_is_private_until_its_attributes_are_set) {
  scratch_folder from, to;
  from.write("open.txt", "anyone may read this later");
  chmod((from / "open.txt").c_str(), 0644);
  std::vector<DIRELEM> elements = read_back(from.path(), {"open.txt"}, to.path(), restore_of(false, to.path()));
  const mode_t was = umask(0);
  bool encrypted = false, in_use = false, done = false;
  const bool made = elements[0].createforrestore(true, false, false, encrypted, in_use, done, false, 0, false);
  umask(was);
  ASSERT_TRUE(made);
  const std::set<std::string> beside = entry_set(to.path());
  ASSERT_EQ(beside.size(), 1u);
  const std::string temporary = to.path() + *beside.begin();
  struct stat st {};
  ASSERT_EQ(stat(temporary.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(elements[0].set_file_attributes(-1));
  ASSERT_EQ(stat(temporary.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(elements[0].put_in_place());
  ASSERT_EQ(stat((to / "open.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(entries_of(to.path()), "/open.txt ");
}

// A Unix name is a name of this machine: ':', '?', '*', the other characters Windows reserves and
// control bytes come back as they were, and names that differ only there stay apart. A '\' (which
// every path of a system call here reads as a separator) takes the Windows rule.
TEST_F(restore_walk, unix_names_come_back_as_they_were) {
  scratch_folder from, to;
  struct row {
    std::string name, restored;
  } rows[] = {{"a:b", "a:b"},
              {"a?b", "a?b"},
              {"a*b", "a*b"},
              {"a\x01" "b", "a\x01" "b"},
              {"a|b<c>\"d\"", "a|b<c>\"d\""},
              {"a\\b", "a_b"}};
  std::vector<std::string> names;
  for (const row& r : rows) {
    names.push_back(r.name);
    from.write(r.name, "content of " + r.name);
  }
  std::vector<DIRELEM> elements = read_back(from.path(), names, to.path(), restore_of(true, to.path()));
  const std::vector<bool> made = restore_all(elements, contents_of(from.path(), names));
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(made[i]);
    EXPECT_EQ(read_test_file(to / rows[i].restored), "content of " + names[i]);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(to.path()), std::filesystem::directory_iterator()),
            static_cast<long>(names.size()));
}

// Names from a backup never lead out of the folder they are restored into: a mail item's path and a
// device root's name holding "..".
TEST_F(restore_walk, names_from_the_backup_stay_in_the_restore_folder) {
  scratch_drive drive;
  std::filesystem::create_directories(drive / "restore/mail");
  struct row {
    const char* what;
    const char* parent;
    const char* name;
    const char* expected;
  } rows[] = {
      {"a mail item", "T:\\restore\\mail", "..\\..\\mail.txt", "T:\\restore\\mail\\.._.._mail.txt"},
      {"a mail item in its folder", "T:\\restore\\mail", "Inbox\\note<0a>", "T:\\restore\\mail\\Inbox\\note<0a>"},
      {"a device root", "T:\\restore", "..\\device.txt", "T:\\restore\\.._device.txt"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    DIRELEM e;
    e.set_file_name(r.name);
    if (std::string(r.what).find("mail") != std::string::npos) {
      e.mark_mail_item();
    } else {
      e.set_designator(true);
      e.set_root_form(DIRELEM::ROOT_DEVICE);
    }
    e.set_path(e.calculate_file_path(upath(r.parent), false));
    EXPECT_EQ(e.get_path().image("\\").to_std(), r.expected);
  }
  // Made where the name says, below the restore folder.
  DIRELEM climbing;
  climbing.set_restore(restore_rootp(new restore_root(upath("T:\\restore"))));
  climbing.set_file_name("..\\..\\mail.txt");
  climbing.mark_mail_item();
  climbing.set_path(climbing.calculate_file_path(upath("T:\\restore\\mail"), false));
  bool encrypted = false, in_use = false, done = false;
  EXPECT_TRUE(climbing.createforrestore(true, false, false, encrypted, in_use, done, false, 0, false));
  EXPECT_TRUE(climbing.set_file_attributes(-1));
  EXPECT_TRUE(climbing.put_in_place());
  EXPECT_EQ(entries_of(drive.path()), "/restore /restore/mail /restore/mail/.._.._mail.txt ");
}

// A single-instance-storage link takes its saved descriptor whole when its attributes are set; a
// descriptor that cannot be set is a warning, not a failed file.
TEST_F(restore_walk, a_single_instance_storage_link_takes_its_descriptor) {
  namespace sd = security_descriptor;
  scratch_folder dir;
  dir.write("sis", "x");
  chmod((dir / "sis").c_str(), 0600);
  DIRELEM e = file_at(dir / "sis", restore_of(false, dir.path()));
  e.set_kind(DIRELEM::KIND_NTFS);
  e.set_volume_facts(false, true);
  e.set_reparse_kind(REPARSE_SIS);
  const std::vector<uint8_t> bytes = sd::build(
      0, qkaSID(), qkaSID(), true,
      sd::build_acl({{0, 0, 0x1F01FF, sd::unix_user_sid(geteuid())}, {0, 0, 0x120089, sd::everyone_sid()}}));
  fileref descriptor;
  descriptor.from_bytes(bytes.data(), static_cast<int32_t>(bytes.size()));
  e.set_security(descriptor);
  EXPECT_TRUE(e.set_file_attributes(-1));
  struct stat st {};
  ASSERT_EQ(stat((dir / "sis").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0744u);
  e.clear_security();
  EXPECT_TRUE(e.set_file_attributes(-1));
  EXPECT_TRUE(lines_.contains("Warning: File security reset returned: "));
}

// Every restore-side call belongs to a restore its caller names: an element that names none is not
// restored at all, whatever else it would have met (a link the backup restores and a file below it,
// a link another user planted where a folder goes), and an object already there is not changed.
TEST_F(restore_walk, an_element_that_names_no_restore_is_not_restored) {
  as_root_and_as_an_ordinary_user([&] {
    scratch_folder from, to, outside;
    ASSERT_EQ(symlink(outside.path().c_str(), (from / "lnk").c_str()), 0);
    mkdir((from / "dir").c_str(), 0750);
    from.write("dir/new.txt", "restored");
    from.write("dir/victim.txt", "restored");
    outside.write("victim.txt", "keep");
    ASSERT_EQ(symlink(outside.path().c_str(), (to / "dir").c_str()), 0);
    to.write("existing", "as it was");
    ASSERT_EQ(chmod((to / "existing").c_str(), 0600), 0);
    const std::vector<std::string> names = {"lnk", "dir", "dir/new.txt", "dir/victim.txt"};
    std::vector<DIRELEM> elements = read_back(from.path(), names, to.path(), restore_rootp());
    elements.push_back(file_at(to / "lnk/planted.txt", restore_rootp()));
    const std::vector<bool> made = restore_all(elements, {"", "", "restored", "restored", "planted"});
    EXPECT_EQ(made, std::vector<bool>(5, false));
    EXPECT_TRUE(lines_.contains("Error: Not restoring (no restore is named for the element): '"));
    // Neither the attributes of an object already there, nor a link by itself, nor a name.
    DIRELEM existing = file_at(to / "existing", restore_rootp());
    existing.set_kind(DIRELEM::KIND_UNIX);
    existing.mark_extended_block();
    existing.set_unixreg(0100644, geteuid(), getegid());
    EXPECT_FALSE(existing.set_file_attributes(-1));
    EXPECT_FALSE(put_in_place(existing));
    bool flag_a = false, flag_b = false, refused = false;
    upath target;
    EXPECT_FALSE(direlem_reparse::CreateReparsePoint(elements[0], false, flag_a, flag_b, refused, target));
    struct stat st {};
    ASSERT_EQ(lstat((to / "existing").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(entries_of(to.path()), "/dir /existing ");
    EXPECT_EQ(entries_of(outside.path()), "/victim.txt ");
    EXPECT_EQ(read_test_file(outside / "victim.txt"), "keep");
  });
}

// A restore in place names its top, opened once by its path; every folder below it is reached from
// that descriptor and never by its path again: a link another user made at a folder's name below
// the top is not followed even by the restore's first element, a folder swapped for a link after
// the restore has written into it and into twenty other folders is not followed either, and a top
// moved away and replaced by a link keeps taking the restore's files where it went.
TEST_F(restore_walk, the_top_is_opened_once_and_never_again_by_its_path) {
  as_root_and_as_an_ordinary_user([&] {
    scratch_folder base, outside;
    const std::string to = base / "to";
    ASSERT_EQ(mkdir(to.c_str(), 0750), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (to + "/docs").c_str()), 0);
    if (geteuid() == 0) ASSERT_EQ(lchown((to + "/docs").c_str(), kNobody, kNobody), 0);
    const restore_rootp restore = restore_of(false, to);
    DIRELEM report = file_at(to + "/docs/report.txt", restore);
    EXPECT_FALSE(restore_one(report, "report"));
    EXPECT_TRUE(lines_.contains("Error: Not restoring (a symbolic link stands at '" + to + "/docs'): '"));

    ASSERT_EQ(mkdir((to + "/d").c_str(), 0750), 0);
    DIRELEM first = file_at(to + "/d/first", restore);
    EXPECT_TRUE(restore_one(first, "first"));
    for (int i = 0; i < 20; ++i) {
      const std::string folder = to + "/t" + std::to_string(i);
      ASSERT_EQ(mkdir(folder.c_str(), 0750), 0);
      DIRELEM e = file_at(folder + "/f", restore);
      EXPECT_TRUE(restore_one(e, "data")) << folder;
    }
    ASSERT_EQ(rename((to + "/d").c_str(), (to + "/d.real").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (to + "/d").c_str()), 0);
    DIRELEM second = file_at(to + "/d/second", restore);
    EXPECT_FALSE(restore_one(second, "second"));
    EXPECT_TRUE(lines_.contains("Error: Not restoring (a symbolic link stands at '" + to + "/d'): '"));

    ASSERT_EQ(rename(to.c_str(), (base / "moved").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), to.c_str()), 0);
    DIRELEM third = file_at(to + "/third", restore);
    EXPECT_TRUE(restore_one(third, "third"));
    EXPECT_EQ(read_test_file(base / "moved/third"), "third");
    EXPECT_EQ(entries_of(outside.path()), "");
  });
}

// A folder found at a restored folder's name is written into only when it is the restoring user's,
// root's or the owner's the backup holds for it; before anything goes in it is closed to others, and
// its saved owner and mode come at the end. Another user's folder is refused, named with its owner,
// and nothing is written below it; so is one others may write in that cannot be closed to them.
TEST_F(restore_walk, a_folder_found_at_a_restored_name_is_taken_only_from_its_owners) {
  if (geteuid() != 0) GTEST_SKIP() << "folders of other users are made only by root";
  struct row {
    const char* what;
    uid_t found_owner;
    mode_t found_mode;
    uid_t saved_owner;
    bool as_nobody;  // the restoring user
    bool taken;
    bool closed;  // to others while the restore runs
  } rows[] = {
      {"another user's folder", kNobody, 0777, 0, false, false, false},
      {"the saved owner's folder", kNobody, 0777, kNobody, false, true, true},
      {"root's folder", 0, 0777, 54321, false, true, true},
      {"the restoring user's own folder", kNobody, 0777, 0, true, true, true},
      {"root's folder others write in, restored by another user", 0, 0777, kNobody, true, false, false},
      {"root's sticky folder, restored by another user", 0, 01777, kNobody, true, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scratch_folder to;
    ASSERT_EQ(chmod(to.path().c_str(), 01777), 0);
    const std::string priv = to / "priv";
    ASSERT_EQ(mkdir(priv.c_str(), 0700), 0);
    ASSERT_EQ(chown(priv.c_str(), r.found_owner, r.found_owner), 0);
    ASSERT_EQ(chmod(priv.c_str(), r.found_mode), 0);
    const bool attributes_given = !(r.as_nobody && r.found_owner == 0);
    const auto body = [&] {
      const restore_rootp restore = restore_of(false, to.path());
      DIRELEM folder = file_at(priv, restore);
      folder.mark_directory();
      folder.set_kind(DIRELEM::KIND_UNIX);
      folder.mark_extended_block();
      const uid_t saved = r.as_nobody ? kNobody : r.saved_owner;
      folder.set_unixreg(040750, saved, saved);
      DIRELEM key = file_at(priv + "/key", restore);
      key.set_kind(DIRELEM::KIND_UNIX);
      key.mark_extended_block();
      key.set_unixreg(0100644, saved, saved);
      EXPECT_EQ(restore_one(folder, ""), r.taken);
      struct stat st {};
      ASSERT_EQ(lstat(priv.c_str(), &st), 0);
      EXPECT_EQ((st.st_mode & 077) == 0, r.closed);
      EXPECT_EQ(restore_one(key, "key"), r.taken);
      // The saved owner and mode at the end, where the restoring user may give them.
      if (r.taken) EXPECT_EQ(folder.set_file_attributes(-1), attributes_given);
      if (!r.taken) {
        EXPECT_TRUE(lines_.contains(r.as_nobody ? "Error: Not restoring the folder (others may write in it, and it "
                                                  "cannot be closed to them: "
                                                : "Error: Not restoring the folder (it belongs to user 'nobody' "
                                                  "(uid 65534), neither the restoring user nor its saved owner): '"));
        EXPECT_TRUE(
            lines_.contains("Error: Not restoring (the folder '" + priv + "' was refused): '" + priv + "/key'"));
      }
    };
    if (r.as_nobody)
      EXPECT_TRUE(run_as_ordinary_user(body));
    else
      body();
    struct stat st {};
    ASSERT_EQ(lstat(priv.c_str(), &st), 0);
    if (r.taken) {
      EXPECT_EQ(read_test_file(priv + "/key"), "key");
      EXPECT_EQ(st.st_mode & 07777, attributes_given ? 0750u : r.found_mode);
    } else {
      EXPECT_EQ(entries_of(priv), "");
      EXPECT_EQ(st.st_mode & 07777, r.found_mode);
    }
  }
}

// Only a plain file at a restored file's name is replaced: whatever else stands there stays, and
// the line says what it is.
TEST_F(restore_walk, what_stands_at_a_files_name_stays_and_is_named) {
  as_root_and_as_an_ordinary_user([&] {
    scratch_folder to, outside;
    ASSERT_EQ(mkfifo((to / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((to / "folder").c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (to / "link").c_str()), 0);
    struct row {
      const char* name;
      const char* what;
    } rows[] = {
        {"fifo", "a FIFO"}, {"folder", "a folder"}, {"link", "a symbolic link"}, {"null", "a character device"}};
    const bool devices = geteuid() == 0 && mknod((to / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    const restore_rootp restore = restore_of(true, to.path());
    for (const row& r : rows) {
      if (std::string(r.name) == "null" && !devices) continue;
      SCOPED_TRACE(r.name);
      DIRELEM e = file_at(to / r.name, restore);
      EXPECT_FALSE(restore_one(e, "data"));
      EXPECT_TRUE(lines_.contains(std::string("Error: Not restoring the file (") + r.what + " stands at its name): '" +
                                  to / r.name + "'"));
    }
    EXPECT_EQ(entries_of(to.path()), devices ? "/fifo /folder /link /null " : "/fifo /folder /link ");
    EXPECT_EQ(entries_of(outside.path()), "");
  });
}

// A name is refused, never cut: a name holding a NUL byte (which a system call would read as ending
// there, on another element's name) and an empty name (which would name its folder) are each an
// Error naming the element, and nothing is written.
TEST_F(restore_walk, names_holding_a_nul_byte_or_nothing_are_refused) {
  as_root_and_as_an_ordinary_user([&] {
    scratch_folder to;
    to.write("a", "keep");
    const auto name_of = [](const std::string& bytes) {
      ustring name;
      if (!bytes.empty()) memcpy(name.getbuffer(static_cast<int32_t>(bytes.size())), bytes.data(), bytes.size());
      return name;
    };
    fileref listing = growable_block();
    for (const std::string& name : {std::string("a\0b", 3), std::string("a\0", 2)}) {
      DIRELEM e = unix_file_element();
      e.set_kind(DIRELEM::KIND_UNIX);
      e.set_file_name(name_of(name));
      e.dolayout(listing, false, true, false, 0, false);
    }
    const restore_rootp restore = restore_of(true, to.path());
    int64_t offset = 0;
    for (const char* shown : {"a\\0b", "a\\0"}) {
      SCOPED_TRACE(shown);
      DIRELEM e;
      ASSERT_TRUE(e.initialize(listing, offset, local_path(to.path()), false));
      e.set_restore(restore);
      EXPECT_FALSE(restore_one(e, "restored"));
      EXPECT_TRUE(lines_.contains("Error: Not restoring (a name holds a NUL byte): '" + to.path() + "/" + shown + "'"));
    }
    // An empty name, as a listing may hold it, of a file and of a folder.
    for (const bool folder : {false, true}) {
      DIRELEM e = unix_file_element();
      e.set_kind(DIRELEM::KIND_UNIX);
      e.set_file_name(ustring());
      if (folder) e.mark_directory();
      e.set_path(e.calculate_file_path(local_path(to.path()), false));
      e.set_restore(restore);
      EXPECT_FALSE(restore_one(e, "restored"));
      EXPECT_FALSE(e.set_file_attributes(-1));
    }
    EXPECT_TRUE(lines_.contains("Error: Not restoring (a name is empty): '"));
    EXPECT_EQ(read_test_file(to / "a"), "keep");
    EXPECT_EQ(entries_of(to.path()), "/a ");
    struct stat st {};
    ASSERT_EQ(lstat(to.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  });
}

// Below a folder held by the descriptor, a tree removed with everything in it, however deep.
void remove_below(int dirfd) {
  DIR* folder = fdopendir(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return;
  while (const struct dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      const int below = openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (below >= 0) {
        remove_below(below);
        close(below);
      }
      unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(dirfd, name.c_str(), 0);
    }
  }
  closedir(folder);
}

// The folder `count` names of `name` below the folder at base, opened name by name (a path too long
// for one call); -1 when one is missing.
int open_down(const std::string& base, const std::string& name, int count) {
  int at = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; at >= 0 && i < count; ++i) {
    const int next = openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(at);
    at = next;
  }
  return at;
}

// The content of the file at the name in the folder held by the descriptor.
std::string read_at(int dirfd, const char* name) {
  const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  std::string out;
  char buf[256];
  for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  if (fd >= 0) close(fd);
  return out;
}

// A tree deeper than one kernel call takes (a path of over 4 KiB below the folder it is restored
// into) is walked name by name, with openat2 as without it, and so is a top named by a path that
// long; a link planted deep in it is refused with a line whose cause comes before its path, so a
// line cut short still says why.
TEST_F(restore_walk, a_tree_deeper_than_one_call_is_walked_name_by_name) {
  debug::set_tracing(false);  // lines of 4 KiB paths would only cost time
  struct openat2_again {
    ~openat2_again() { beneath::use_openat2(true); }
  } again;
  scratch_folder to, outside;
  const std::string name(240, 'n');
  const int depth = 18;
  for (const bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "openat2" : "one openat per name");
    beneath::use_openat2(openat2);
    const std::string top = to / (openat2 ? "2" : "1");
    ASSERT_EQ(mkdir(top.c_str(), 0750), 0);
    const restore_rootp restore = restore_of(true, top);
    std::string path = top;
    for (int i = 0; i < depth; ++i) {
      path += "/" + name;
      DIRELEM folder = file_at(path, restore);
      folder.mark_directory();
      ASSERT_TRUE(restore_one(folder, "")) << i;
    }
    ASSERT_GT(path.size() - top.size(), 4096u);
    DIRELEM deep = file_at(path + "/deep.txt", restore);
    EXPECT_TRUE(restore_one(deep, "at the bottom"));
    DIRELEM below_long_top = file_at(path + "/bottom.txt", restore_of(true, path));
    EXPECT_TRUE(restore_one(below_long_top, "below a long top"));
    const int bottom = open_down(top, name, depth);
    ASSERT_GE(bottom, 0);
    EXPECT_EQ(read_at(bottom, "deep.txt"), "at the bottom");
    EXPECT_EQ(read_at(bottom, "bottom.txt"), "below a long top");
    close(bottom);
    // The folder above the bottom swapped for a link to outside.
    const int above = open_down(top, name, depth - 2);
    ASSERT_GE(above, 0);
    ASSERT_EQ(renameat(above, name.c_str(), above, "moved"), 0);
    ASSERT_EQ(symlinkat(outside.path().c_str(), above, name.c_str()), 0);
    close(above);
    lines_.clear();
    DIRELEM through = file_at(path + "/through.txt", restore);
    EXPECT_FALSE(restore_one(through, "through a link"));
    EXPECT_TRUE(lines_.contains("Error: Not restoring (a symbolic link stands at '" + top + "/" + name));
    const int root = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    remove_below(root);
    close(root);
  }
  EXPECT_EQ(entries_of(outside.path()), "");
}

}  // namespace
