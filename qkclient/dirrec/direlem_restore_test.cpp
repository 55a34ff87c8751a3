#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/xflag.h"
#include "dirrec/direlem_listing.h"
#include "dirrec/direlem_reparse.h"
#include "dirrec/dirrec_test_support.h"
#include "file/filemem.h"
#include "path/path_test_support.h"
#include "scratch_folder.h"
#include "winfs/security_descriptor.h"

namespace {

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
  for (const std::string& n : names) {
    restored.emplace_back();
    ASSERT_TRUE(cursor.next(restored.back()));
    restored.back().set_path(local_path(to / n));
  }
  for (DIRELEM& e : restored) {
    bool done = false;
    ASSERT_TRUE(create(e, done)) << e.get_file_name().c_str();
    if (e.is_directory()) continue;
    const std::string content =
        read_test_file(from / std::string(e.get_path().image("/").c_str()).substr(to.path().size() + 1));
    const int fd = open(e.get_path().image("/").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    EXPECT_TRUE(e.set_file_attributes(fd));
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
  // An existing writable file is kept: done, nothing created.
  dir.write("keep.txt", "old");
  DIRELEM file;
  file.set_file_name("keep.txt");
  file.set_path(local_path(dir / "keep.txt"));
  bool done = false;
  EXPECT_TRUE(create(file, done));
  EXPECT_TRUE(done);
  EXPECT_EQ(read_test_file(dir / "keep.txt"), "old");
  // An existing folder: only the access check.
  DIRELEM folder;
  folder.mark_directory();
  folder.set_path(local_path(dir.path()));
  EXPECT_TRUE(create(folder, done));
  EXPECT_TRUE(done);
  // A drive root is not created.
  DIRELEM drive;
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

// A restore into a second root as the program drives it: each entry of the first root (relative
// names, folders before what they hold) laid out in a listing and read back below the restored path
// of its folder; each object made, a file's data written through a descriptor that follows no link
// and its attributes set on it, the folders' attributes set last.
class restore_walk : public dirrec_test {
 protected:
  void TearDown() override {
    DIRELEM::set_restore_root(upath());
    dirrec_test::TearDown();
  }

  // The elements of the entries, read back under `to`; no path set by hand.
  static std::vector<DIRELEM> read_back(const scratch_folder& from, const std::vector<std::string>& names,
                                        const std::string& to) {
    fileref listing = growable_block();
    for (const std::string& n : names) DIRELEM(local_path(from / n)).dolayout(listing, false, true, false, 0, false);
    std::vector<DIRELEM> out;
    std::map<std::string, upath> placed;
    int64_t offset = 0;
    for (const std::string& n : names) {
      const size_t cut = n.rfind('/');
      const upath parent = cut == std::string::npos ? local_path(to) : placed.at(n.substr(0, cut));
      out.emplace_back();
      EXPECT_TRUE(out.back().initialize(listing, offset, parent, false)) << n;
      placed[n] = out.back().get_path();
    }
    return out;
  }

  // Makes each element's object; a file gets the data of its name in `from`. False at the first
  // element that is not restored.
  static void restore(std::vector<DIRELEM>& elements, const scratch_folder& from, const std::vector<std::string>& names,
                      std::vector<bool>& made) {
    made.assign(elements.size(), false);
    for (size_t i = 0; i < elements.size(); ++i) {
      DIRELEM& e = elements[i];
      bool encrypted = false, in_use = false, done = false;
      made[i] = e.createforrestore(true, false, false, encrypted, in_use, done, false, 0, false);
      if (!made[i] || e.is_directory() || e.is_reparse_point()) continue;
      std::string native;
      ASSERT_TRUE(e.get_path().native(native));
      const int fd = open(native.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
      ASSERT_GE(fd, 0) << native;
      const std::string content = read_test_file(from / names[i]);
      ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      EXPECT_TRUE(e.set_file_attributes(fd)) << native;
      close(fd);
    }
    for (size_t i = elements.size(); i-- > 0;) {
      if (made[i] && elements[i].is_directory() && !elements[i].is_reparse_point()) {
        EXPECT_TRUE(elements[i].set_file_attributes(-1)) << names[i];
      }
    }
  }
};

// The entries below a folder, as paths from it ("/a", "/a/b"); links are not followed.
std::set<std::string> entry_set(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    out.insert(entry.path().string().substr(folder.size()));
  return out;
}

// The same in order, each followed by a blank.
std::string entries_of(const std::string& folder) {
  std::string out;
  for (const std::string& e : entry_set(folder)) out += e + " ";
  return out;
}

// Several owners (two without accounts), the modes 0600, 0640, 04755, 02750 and 01777, and links
// inside and outside the root, read and restored as root: every owner, mode and link comes back,
// the links to outside are not made, and nothing is written outside the second root.
TEST_F(restore_walk, owners_modes_and_links_come_back_under_a_second_root) {
  if (geteuid() != 0) GTEST_SKIP() << "files of several owners are made and restored as root";
  scratch_folder from, to, outside;
  struct entry {
    std::string name;
    mode_t mode;  // for a link: 0
    uid_t uid;
    gid_t gid;
    const char* link_to;  // relative to the link's folder, or absolute
    bool inside;          // a link whose target lies inside the root
  };
  const std::string away = outside / "away";
  const std::vector<entry> tree = {
      {"secret", 0600, 54321, 54322, nullptr, true},
      {"shared", 0640, 54321, 54322, nullptr, true},
      {"setuid", 04755, 1, 1, nullptr, true},
      {"tmp", 01777, 0, 0, nullptr, true},
      {"tmp/own", 0644, 54323, 0, nullptr, true},
      {"team", 02750, 1, 54322, nullptr, true},
      {"to_secret", 0, 54321, 54322, "secret", true},
      {"to_tmp", 0, 1, 1, "tmp", true},
      {"up_and_out", 0, 0, 0, "../../etc", false},
      {"far_away", 0, 0, 0, away.c_str(), false},
  };
  std::vector<std::string> names;
  for (const entry& t : tree) {
    names.push_back(t.name);
    const std::string p = from / t.name;
    if (t.link_to) {
      ASSERT_EQ(symlink(t.link_to, p.c_str()), 0);
      ASSERT_EQ(lchown(p.c_str(), t.uid, t.gid), 0);
      continue;
    }
    if (t.name == "tmp" || t.name == "team")
      ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    else
      from.write(t.name, "data of " + t.name);
    ASSERT_EQ(chown(p.c_str(), t.uid, t.gid), 0);
    ASSERT_EQ(chmod(p.c_str(), t.mode), 0);
  }
  const std::string outside_before = entries_of(outside.path());

  ASSERT_TRUE(DIRELEM::set_restore_root(local_path(to.path())));
  std::vector<DIRELEM> elements = read_back(from, names, to.path());
  std::vector<bool> made;
  restore(elements, from, names, made);

  for (size_t i = 0; i < tree.size(); ++i) {
    const entry& t = tree[i];
    SCOPED_TRACE(t.name);
    EXPECT_EQ(elements[i].get_path().image("/").to_std(), to / t.name);
    struct stat a {}, b{};
    ASSERT_EQ(lstat((from / t.name).c_str(), &a), 0);
    if (!t.inside) {
      EXPECT_FALSE(made[i]);
      EXPECT_NE(lstat((to / t.name).c_str(), &b), 0);
      continue;
    }
    EXPECT_TRUE(made[i]);
    ASSERT_EQ(lstat((to / t.name).c_str(), &b), 0);
    EXPECT_EQ(b.st_uid, t.uid);
    EXPECT_EQ(b.st_gid, t.gid);
    EXPECT_EQ(b.st_mode, a.st_mode);
    if (t.link_to) {
      char text[256] = {};
      EXPECT_GT(readlink((to / t.name).c_str(), text, sizeof text - 1), 0);
      EXPECT_STREQ(text, t.link_to);
    } else if (!S_ISDIR(a.st_mode)) {
      EXPECT_EQ(read_test_file(to / t.name), "data of " + t.name);
    }
  }
  // Nothing but the entries restored, and nothing outside.
  std::set<std::string> expected;
  for (const entry& t : tree)
    if (t.inside) expected.insert("/" + t.name);
  EXPECT_EQ(entry_set(to.path()), expected);
  EXPECT_EQ(entries_of(outside.path()), outside_before);
}

// While its data is written a restored file is its owner's alone, whatever the umask; the mode
// comes with the attributes.
TEST_F(restore_walk, a_file_is_private_until_its_attributes_are_set) {
  scratch_folder from, to;
  from.write("open.txt", "anyone may read this later");
  chmod((from / "open.txt").c_str(), 0644);
  std::vector<DIRELEM> elements = read_back(from, {"open.txt"}, to.path());
  const mode_t was = umask(0);
  bool encrypted = false, in_use = false, done = false;
  const bool made = elements[0].createforrestore(true, false, false, encrypted, in_use, done, false, 0, false);
  umask(was);
  ASSERT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(stat((to / "open.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(elements[0].set_file_attributes(-1));
  ASSERT_EQ(stat((to / "open.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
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
  std::vector<DIRELEM> elements = read_back(from, names, to.path());
  std::vector<bool> made;
  restore(elements, from, names, made);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(made[i]);
    EXPECT_EQ(read_test_file(to / rows[i].restored), "content of " + names[i]);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(to.path()), std::filesystem::directory_iterator()),
            static_cast<long>(names.size()));
}

// A link planted where a restored folder or file goes is never taken for it: the folder is refused,
// nothing is written through it (or below it, under a restore root), and a file with another name
// elsewhere is replaced by a new file, never emptied.
TEST_F(restore_walk, a_link_planted_in_the_way_is_not_followed) {
  scratch_folder from, to, outside;
  mkdir((from / "dir").c_str(), 0750);
  from.write("dir/file.txt", "restored");
  from.write("plain.txt", "restored");
  from.write("linked.txt", "restored");
  const std::vector<std::string> names = {"dir", "dir/file.txt", "plain.txt", "linked.txt"};
  outside.write("victim.txt", "keep");
  ASSERT_EQ(symlink(outside.path().c_str(), (to / "dir").c_str()), 0);
  ASSERT_EQ(symlink((outside / "victim.txt").c_str(), (to / "plain.txt").c_str()), 0);
  ASSERT_EQ(link((outside / "victim.txt").c_str(), (to / "linked.txt").c_str()), 0);

  ASSERT_TRUE(DIRELEM::set_restore_root(local_path(to.path())));
  std::vector<DIRELEM> elements = read_back(from, names, to.path());
  std::vector<bool> made;
  restore(elements, from, names, made);
  EXPECT_FALSE(made[0]);
  EXPECT_TRUE(lines_.contains("Error: Not restoring the folder '"));
  EXPECT_FALSE(made[1]);
  EXPECT_FALSE(made[2]);
  EXPECT_TRUE(made[3]);
  EXPECT_EQ(read_test_file(to / "linked.txt"), "restored");
  EXPECT_EQ(read_test_file(outside / "victim.txt"), "keep");
  EXPECT_EQ(entries_of(outside.path()), "/victim.txt ");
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
  climbing.set_file_name("..\\..\\mail.txt");
  climbing.mark_mail_item();
  climbing.set_path(climbing.calculate_file_path(upath("T:\\restore\\mail"), false));
  bool encrypted = false, in_use = false, done = false;
  EXPECT_TRUE(climbing.createforrestore(true, false, false, encrypted, in_use, done, false, 0, false));
  EXPECT_EQ(entries_of(drive.path()), "/restore /restore/mail /restore/mail/.._.._mail.txt ");
}

// A single-instance-storage link takes its saved descriptor whole when its attributes are set; a
// descriptor that cannot be set is a warning, not a failed file.
TEST_F(restore_walk, a_single_instance_storage_link_takes_its_descriptor) {
  namespace sd = security_descriptor;
  scratch_folder dir;
  dir.write("sis", "x");
  chmod((dir / "sis").c_str(), 0600);
  DIRELEM e;
  e.set_path(local_path(dir / "sis"));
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

}  // namespace
