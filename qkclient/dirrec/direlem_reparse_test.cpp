// Reparse data in directory elements and the restore of link elements, on real links in scratch
// folders: the three record generations, links backed up into a listing and restored under a
// second root, and the restore step in each restore mode.
#include "dirrec/direlem_reparse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "dirrec/direlem_listing.h"
#include "dirrec/dirrec_format.h"
#include "dirrec/dirrec_pack_links.h"
#include "dirrec/dirrec_test_support.h"
#include "path/path_test_support.h"
#include "scratch_folder.h"
#include "winfs/sis_manager.h"
#include "winfs/winfs_test_support.h"

namespace direlem_reparse_tests {

// Reads the link itself and never what it points at. readlink adds no terminating NUL, so the
// string is built from the returned length. A missing name and an object that is no link both give
// "(no link)", which lets a test assert that no link was made.
std::string link_text(const std::string& p) {
  char buf[4096];
  const ssize_t n = readlink(p.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("(no link)") : std::string(buf, static_cast<size_t>(n));
}

// lstat makes a link to a folder answer false, so this tells a folder the restore made from a link
// standing at the same name.
bool is_dir(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class direlem_reparse_test : public dirrec_test {
 protected:
  void SetUp() override {
    dirrec_test::SetUp();
    xflag[30] |= 0x8;  // the reparse trace
  }
  // The restore options and trace flags are static state shared by the tests in the process. They
  // go back to mode 0 and no trace here, before the base fixture is torn down, so a test that
  // ended in mode 1 or 2 does not change the next one.
  void TearDown() override {
    xflag[30] = 0;
    ReparsePoints::SetRestoreOptions(0, 1, false, false, false, false);
    dirrec_test::TearDown();
  }
  // Sets the mode held by ReparsePoints. The mode is also an argument of handle(), so a test that
  // drives the restore step gives the same number to both.
  static void set_mode(uint32_t mode) { ReparsePoints::SetRestoreOptions(mode, 1, false, false, false, false); }
};

TEST_F(direlem_reparse_test, the_newest_record_answers_first) {
  DIRELEM e;
  e.set_path(upath("C:\\l"));
  upath target("C:\\unchanged");
  int32_t type = 0;
  // Starts at 7 so that the 0 expected after the failed lookup proves the call wrote it.
  uint32_t attributes = 7;
  EXPECT_FALSE(direlem_reparse::GetReparsePointDataFromDirelem(e, target, type, &attributes));
  EXPECT_EQ(type, REPARSE_NONE);
  EXPECT_EQ(attributes, 0u);
  EXPECT_TRUE(
      lines_.contains("GetReparsePointDataFromDirelem(C:\\l) is a reparse point but didn't have a matching "
                      "DIRREC"));

  // Kind 18 alone: its type and target, attributes 0. Type 1, "C:\old".
  e.impl().add(dirrec::create(DIRREC_REPARSE_V1));
  // The first four bytes are the type, low byte first (01000000 is 1). The rest is the target's
  // text, with neither a length before it nor a terminator after it.
  dirrec_pack(&e, DIRREC_REPARSE_V1).set_data(block_of("01000000 433a5c6f6c64"));
  ASSERT_TRUE(direlem_reparse::GetReparsePointDataFromDirelem(e, target, type, &attributes));
  EXPECT_EQ(type, REPARSE_USER_DIR_JUNCTION);
  EXPECT_STREQ(target.image("\\").c_str(), "C:\\old");
  EXPECT_EQ(attributes, 0u);

  // Kind 46 beside it answers, with its attributes; its bytes are those of the record's layout.
  ASSERT_TRUE(direlem_reparse::SaveReparsePointDataToDirelem(e, upath("C:\\new"), REPARSE_USER_SYMLINK_DIR, 0x10));
  // 06 00 is the length of "C:\new", low byte first. Its six characters follow, then the
  // attributes 0x10 in four bytes. A change in this string means a change in the stored format.
  EXPECT_EQ(record_hex(e, DIRREC_REPARSE), "00 00 00 00 06 00 43 3a 5c 6e 65 77 10 00 00 00");
  ASSERT_TRUE(direlem_reparse::GetReparsePointDataFromDirelem(e, target, type, &attributes));
  EXPECT_EQ(type, REPARSE_USER_SYMLINK_DIR);
  EXPECT_STREQ(target.image("\\").c_str(), "C:\\new");
  EXPECT_EQ(attributes, 0x10u);

  // Deleting takes kind 46 only; kind 18 answers again.
  EXPECT_TRUE(direlem_reparse::DelReparsePointDataFromDirelem(e));
  // The second delete finds no kind 46 left and returns false, although the element still has its
  // kind 18 record.
  EXPECT_FALSE(direlem_reparse::DelReparsePointDataFromDirelem(e));
  // The attributes pointer is left out here: it is optional, and the lookup must work without it.
  ASSERT_TRUE(direlem_reparse::GetReparsePointDataFromDirelem(e, target, type));
  EXPECT_EQ(type, REPARSE_USER_DIR_JUNCTION);

  // A single-instance-storage record alone: type 9, the target as the caller passed it.
  DIRELEM sis;
  dirrec_pack::wss_sislink(&sis, DIRREC_SISLINK).set_sis_data("IO_REPARSE_TAG_SIS", "C:", uguid(), 0, fileref());
  // Set afresh because target still holds "C:\old" from the lookup before. The same value coming
  // back shows that this record supplies no target of its own.
  target = upath("C:\\mine");
  ASSERT_TRUE(direlem_reparse::GetReparsePointDataFromDirelem(sis, target, type, &attributes));
  EXPECT_EQ(type, REPARSE_SIS);
  EXPECT_STREQ(target.image("\\").c_str(), "C:\\mine");
}

TEST_F(direlem_reparse_test, recording_a_path) {
  scratch_folder dir;
  mkdir((dir / "plain").c_str(), 0755);
  DIRELEM plain;
  plain.set_path(local_path(dir / "plain"));
  // A folder that is no link must leave the element untouched: no reparse flag and no record
  // added.
  EXPECT_EQ(direlem_reparse::RecordReparsePointInDirelem(local_path(dir / "plain"), plain), REPARSE_NONE);
  EXPECT_FALSE(plain.is_reparse_point());
  EXPECT_EQ(record_kinds(plain.impl()), "");

  // The relative text "plain" resolves against the link's own folder and so reaches the folder
  // made above. That is why the link is recorded as a directory link and not as a file link.
  ASSERT_EQ(symlink("plain", (dir / "dlink").c_str()), 0);
  DIRELEM link;
  link.set_path(local_path(dir / "dlink"));
  EXPECT_EQ(direlem_reparse::RecordReparsePointInDirelem(local_path(dir / "dlink"), link), REPARSE_USER_SYMLINK_DIR);
  EXPECT_TRUE(link.is_reparse_point());
  EXPECT_EQ(link.get_reparse_kind(), REPARSE_USER_SYMLINK_DIR);
  EXPECT_NE(link.get_winattr() & DIRELEM::FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  upath target;
  int32_t type = 0;
  uint32_t attributes = 0;
  ASSERT_TRUE(direlem_reparse::GetReparsePointDataFromDirelem(link, target, type, &attributes));
  // The target is kept as the link's text, not resolved to a full path, so a relative link can be
  // made relative again.
  EXPECT_STREQ(target.image("\\").c_str(), "plain");
  EXPECT_EQ(attributes & DIRELEM::FILE_ATTRIBUTE_DIRECTORY, DIRELEM::FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(direlem_reparse_test, links_backed_up_and_restored_under_a_second_root) {
  scratch_folder from, to;
  from.write("data/file.txt", "content");
  ASSERT_EQ(symlink("data/file.txt", (from / "flink").c_str()), 0);          // relative, to a file
  ASSERT_EQ(symlink((from / "data").c_str(), (from / "dlink").c_str()), 0);  // absolute, to a folder
  fileref listing = growable_block();
  // Both elements are laid out one after the other in the same listing. The loop below must read
  // them in this same order, because initialize moves offset on from one element to the next.
  for (const char* n : {"flink", "dlink"})
    DIRELEM(local_path(from / n)).dolayout(listing, false, true, false, 0, false);
  const restore_rootp restore(new restore_root(local_path(to.path())));
  int64_t offset = 0;
  for (const char* n : {"flink", "dlink"}) {
    SCOPED_TRACE(n);
    DIRELEM e;
    ASSERT_TRUE(e.initialize(listing, offset, local_path(to.path()), false));
    // Needed before createforrestore, which refuses an element that names no restore. The walk to
    // the element's place also starts from this restore's top.
    e.set_restore(restore);
    EXPECT_TRUE(e.is_reparse_point());
    EXPECT_EQ(e.get_path().image("/").to_std(), to / n);
    const bool file_link = std::string(n) == "flink";
    EXPECT_EQ(e.get_reparse_kind(), file_link ? REPARSE_USER_SYMLINK_FILE : REPARSE_USER_SYMLINK_DIR);
    // Each comes back as it was, relative or absolute (the second one's target is the first root's
    // folder: no write of the restore follows it).
    bool encrypted = true, in_use = true, done = true;
    ASSERT_TRUE(e.createforrestore(true, false, false, encrypted, in_use, done, false, 0, false));
    // The three flags start as true, so finding them false shows that the call cleared them and
    // did not just leave them alone.
    EXPECT_FALSE(encrypted || in_use || done);
    EXPECT_EQ(link_text(to / n), link_text(from / n));
    // Restored again without overwriting: the same link is already there.
    EXPECT_TRUE(e.createforrestore(true, false, false, encrypted, in_use, done, false, 0, false));
  }
  EXPECT_EQ(read_test_file(from / "data/file.txt"), "content");
}


// An element of a directory link "<root>/link" to the target text, as a restore reads it back.
DIRELEM link_element(const std::string& link, const upath& target, const hashcode& hash) {
  DIRELEM e;
  e.set_path(local_path(link));
  e.set_file_name("link");
  // 0x400 marks a reparse point and 0x10 a directory. The record saved below holds 0x10 alone, the
  // attributes without the link mark.
  e.set_windows_attributes(0x410);
  e.set_reparse_kind(REPARSE_USER_SYMLINK_DIR);
  direlem_reparse::SaveReparsePointDataToDirelem(e, target, REPARSE_USER_SYMLINK_DIR, 0x10);
  // A default hashcode() leaves the element with no hash set, the case of nothing saved behind the
  // link. empty_hashcode is a different case: it is set, and stands for a target that was not
  // walked at backup.
  if (!(hash == hashcode())) e.set_hash(hash, false);
  return e;
}

bool handle(DIRELEM& e, int32_t mode) {
  return direlem_reparse::HandleReparsePoint(e, true, false, false, mode, false, 0, 0);
}

TEST_F(direlem_reparse_test, the_restore_step_in_each_mode) {
  scratch_folder dir;
  // A hash that is not the empty one, for a target whose contents were walked at backup. The step
  // makes a missing target folder only for such a link.
  const hashcode walked = hash_filled(0x22);
  // One restore to the original place, whose top is the folder.
  const restore_rootp restore(new restore_root(local_path(dir.path()), restore_root::IN_PLACE));
  {
    SCOPED_TRACE("mode 0: the link and its missing target folder");
    set_mode(0);
    DIRELEM e = link_element(dir / "a", local_path(dir / "ta"), walked);
    e.set_restore(restore);
    EXPECT_TRUE(handle(e, 0));
    EXPECT_EQ(link_text(dir / "a"), dir / "ta");
    EXPECT_TRUE(is_dir(dir / "ta"));
    EXPECT_TRUE(lines_.contains("restbase::HandleReparsePoint Calling ntsecurity::createdirectory("));
  }
  {
    SCOPED_TRACE("mode 0: a relative target resolved against the link's folder");
    mkdir((dir / "p").c_str(), 0755);
    // The link lies in "p", so "..\tb" leads from there to "tb" beside "p", not to a place above
    // the scratch folder. The link is written with the slash of this machine, "../tb".
    DIRELEM e = link_element(dir / "p/b", upath("..\\tb", 2), walked);
    e.set_restore(restore);
    EXPECT_TRUE(handle(e, 0));
    EXPECT_EQ(link_text(dir / "p/b"), "../tb");
    EXPECT_TRUE(is_dir(dir / "tb"));
  }
  {
    SCOPED_TRACE("mode 0: a target not walked at backup gets no folder");
    DIRELEM e = link_element(dir / "c", local_path(dir / "tc"), empty_hashcode);
    e.set_restore(restore);
    // Still true: the missing target folder is reported but does not fail the step, and the link
    // is made and points at nothing.
    EXPECT_TRUE(handle(e, 0));
    EXPECT_EQ(link_text(dir / "c"), dir / "tc");
    EXPECT_FALSE(is_dir(dir / "tc"));
    EXPECT_TRUE(lines_.contains("because it wasn't traversed during backup"));
  }
  {
    SCOPED_TRACE("mode 1: the link only");
    set_mode(1);
    DIRELEM e = link_element(dir / "d", local_path(dir / "td"), walked);
    e.set_restore(restore);
    // False here is no failure: the link is made, as the next check shows, and the result says
    // that nothing behind it is to be restored.
    EXPECT_FALSE(handle(e, 1));
    EXPECT_EQ(link_text(dir / "d"), dir / "td");
    EXPECT_FALSE(is_dir(dir / "td"));
    EXPECT_TRUE(lines_.contains("restbase::HandleReparsePoint Not restoring contents/target of reparse point"));
  }
  {
    SCOPED_TRACE("mode 2: the element becomes its target");
    set_mode(2);
    ReparsePoints::SetRestoreOptions(2, 1, false, false, false, false);
    DIRELEM file;
    file.set_restore(restore);
    file.set_path(local_path(dir / "f"));
    file.set_windows_attributes(0x400);
    file.set_reparse_kind(REPARSE_USER_SYMLINK_FILE);
    file.set_hash(walked, false);
    // The target is relative to the link's folder, so path "f" becomes "tf.txt" beside it. The
    // attributes saved here, 0x20, then replace the element's 0x400, which removes the reparse
    // mark, and no link is made.
    direlem_reparse::SaveReparsePointDataToDirelem(file, upath("tf.txt", 2), REPARSE_USER_SYMLINK_FILE, 0x20);
    EXPECT_TRUE(handle(file, 2));
    EXPECT_EQ(link_text(dir / "f"), "(no link)");
    EXPECT_EQ(file.get_path().image("/").to_std(), dir / "tf.txt");
    EXPECT_EQ(file.get_reparse_kind(), REPARSE_NONE);
    EXPECT_FALSE(file.is_reparse_point());
    EXPECT_EQ(file.get_winattr(), 0x20u);
  }
  {
    SCOPED_TRACE("nothing behind a link that was to be restored");
    set_mode(0);
    // hashcode() leaves the element without a hash, so there are no contents to restore for the
    // target and the step returns false with a warning.
    DIRELEM e = link_element(dir / "g", local_path(dir / "tg"), hashcode());
    e.set_restore(restore);
    EXPECT_FALSE(handle(e, 0));
    EXPECT_TRUE(
        lines_.contains("Warning: Unable to restore SymLink's target because during backup either (a) the "
                        "--dereference flag wasn't specified or (b) the reparse-limit was reached. SymLink="));
  }
  {
    SCOPED_TRACE("no reparse data, or a type that is no link: nothing happens");
    DIRELEM plain;
    plain.set_restore(restore);
    plain.set_path(local_path(dir / "h"));
    EXPECT_TRUE(handle(plain, 0));
    DIRELEM dfs = link_element(dir / "i", local_path(dir / "ti"), walked);
    dfs.set_restore(restore);
    // link_element has already saved symbolic link data. This later save makes the type one that
    // the step does not recreate.
    direlem_reparse::SaveReparsePointDataToDirelem(dfs, local_path(dir / "ti"), REPARSE_DFS, 0);
    EXPECT_TRUE(handle(dfs, 0));
    struct stat st {};
    // lstat would also find a link that points at nothing, so its failure proves that neither a
    // link nor a folder was made.
    EXPECT_NE(lstat((dir / "h").c_str(), &st), 0);
    EXPECT_NE(lstat((dir / "i").c_str(), &st), 0);
  }
}

// No link leads a write of the restore out of its folders, in a restore into another folder as in
// one to the original place below its top: a link is made as it was, absolute or relative, but its
// target folder is not made outside, a file placed below a link (one the restore made, or one in
// the way) is refused, and in mode 2 the contents of a link to outside stay in the link's own place.
TEST_F(direlem_reparse_test, a_restored_link_never_leads_a_write_out_of_the_root) {
  // Each round gets its own two folders, so the names used in one kind of restore cannot stand in
  // the way of the other.
  for (const bool into_folder : {true, false}) {
    SCOPED_TRACE(into_folder ? "into another folder" : "to the original place");
    scratch_folder root, outside;
    const restore_rootp restore(
        new restore_root(local_path(root.path()), into_folder ? restore_root::INTO_FOLDER : restore_root::IN_PLACE));
    const hashcode walked = hash_filled(0x22);
    const auto create = [&](DIRELEM& e) {
      e.set_restore(restore);
      bool encrypted = false, in_use = false, done = false;
      return e.createforrestore(true, false, false, encrypted, in_use, done, false, 0, false);
    };
    // Tries to restore a file at a path that runs through the link. createforrestore walks from
    // the restore's top to the file's folder and gives up at a link, so false is the wanted
    // result.
    const auto planted_below = [&](const std::string& link) {
      DIRELEM file;
      file.set_file_name("planted.txt");
      file.set_path(local_path(root / (link + "/planted.txt")));
      return create(file);
    };
    const auto link_in_restore = [&](const std::string& link, const upath& target) {
      DIRELEM e = link_element(link, target, walked);
      e.set_restore(restore);
      return e;
    };
    set_mode(0);
    {
      SCOPED_TRACE("a link to a folder outside");
      DIRELEM e = link_in_restore(root / "lnk", local_path(outside / "target"));
      handle(e, 0);
      EXPECT_EQ(link_text(root / "lnk"), outside / "target");
      EXPECT_FALSE(is_dir(outside / "target"));
      EXPECT_TRUE(lines_.contains("Warning: Not creating the target folder of a link ("));
      EXPECT_FALSE(planted_below("lnk"));
    }
    {
      SCOPED_TRACE("a relative target that climbs out");
      // The link lies in the root itself, so "..\..\x" leads two folders above it. The text is
      // still restored unchanged: the protection is in refusing to write through the link, not in
      // altering it.
      DIRELEM e = link_in_restore(root / "up", upath("..\\..\\x", 2));
      handle(e, 0);
      EXPECT_EQ(link_text(root / "up"), "../../x");
      EXPECT_FALSE(planted_below("up"));
    }
    {
      SCOPED_TRACE("a link inside the root");
      DIRELEM e = link_in_restore(root / "in", local_path(root / "sub"));
      EXPECT_TRUE(handle(e, 0));
      EXPECT_EQ(link_text(root / "in"), root / "sub");
      EXPECT_TRUE(is_dir(root / "sub"));
      // Refused even though the target lies inside the root. The rule is that no link is followed
      // on the way, wherever it points.
      EXPECT_FALSE(planted_below("in"));
      EXPECT_TRUE(lines_.contains("Error: Not restoring (a symbolic link stands at '" + root / "in" + "'): '"));
    }
    {
      SCOPED_TRACE("a link already in the way, to outside");
      // This link is made by the test and not by the restore, so the walk has to look at what
      // stands on disk and cannot rely on a list of links it made.
      ASSERT_EQ(symlink(outside.path().c_str(), (root / "way").c_str()), 0);
      EXPECT_FALSE(planted_below("way"));
    }
    {
      SCOPED_TRACE("mode 2: contents in the link's place");
      set_mode(2);
      DIRELEM file;
      file.set_restore(restore);
      file.set_file_name("f");
      file.set_path(local_path(root / "f"));
      file.set_windows_attributes(0x400);
      file.set_reparse_kind(REPARSE_USER_SYMLINK_FILE);
      file.set_hash(walked, false);
      direlem_reparse::SaveReparsePointDataToDirelem(file, local_path(outside / "tf.txt"), REPARSE_USER_SYMLINK_FILE,
                                                     0x20);
      EXPECT_TRUE(handle(file, 2));
      // With a target inside the restore the path would become the target's, as in the mode 2 test
      // above. Here the target is outside, so the element keeps the link's place and only loses
      // its reparse mark.
      EXPECT_EQ(file.get_path().image("/").to_std(), root / "f");
      EXPECT_FALSE(file.is_reparse_point());
      // The order of these three calls matters. createforrestore makes a new file beside the name,
      // set_file_attributes marks it as whole, and put_in_place then gives it its name. Without
      // the middle call, put_in_place refuses with "its attributes were not set".
      EXPECT_TRUE(create(file));
      // -1 means that the caller holds no descriptor, so the attributes go to the new file that
      // the creation kept open.
      EXPECT_TRUE(file.set_file_attributes(-1));
      EXPECT_TRUE(file.put_in_place());
      EXPECT_TRUE(std::filesystem::is_regular_file(root / "f"));
    }
    // Checked after all the scenes, so a write that went through any of the links above to the
    // outside folder would show here.
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  }
}

// Gives the fake file system a C: with a common store and a D: without one, so that both ways of
// restoring such a link can be tested. The one link starts on C:.
class sis_links : public direlem_reparse_test {
 protected:
  void SetUp() override {
    direlem_reparse_test::SetUp();
    for (const char* d : {"C:\\d", "D:\\d", "C:\\SIS Common Store"}) fakes.reparse.add_dir(d);
    fakes.reparse.add_file("C:\\SIS Common Store\\MaxIndex");
    fake_reparse_provider::entry link;
    link.attributes = 0x400;
    // The identifier fills the last 16 of the 24 bytes, 8 to 23. Byte 8 is the low byte of its
    // first field and byte 23 its last byte, which gives 00000044-0000-0000-0000-00000000000f, the
    // file name expected below.
    std::vector<uint8_t> data(24, 0);
    data[8] = 0x44;  // Data1 0x00000044
    data[23] = 0x0f;
    link.data = reparse_buffer::make_other(ReparsePoints::IO_REPARSE_TAG_SIS, data);
    fakes.reparse.add("C:\\d\\link", link);
  }
  void TearDown() override {
    // The tests register a manager that is a local variable of the test body. The global pointer
    // must be cleared, or it would outlive that object.
    set_sis_manager(nullptr);
    xflag[22] = 0;
    direlem_reparse_test::TearDown();
  }
  // Sets the kind only and adds no record. backup_sislink adds it, so an element fresh from here
  // cannot be restored.
  static DIRELEM at(const char* path) {
    DIRELEM e;
    e.set_path(upath(path));
    e.set_reparse_kind(REPARSE_SIS);
    return e;
  }
  winfs_fakes fakes;
};

TEST_F(sis_links, backed_up_with_their_common_store_file) {
  DIRELEM e = at("C:\\d\\link");
  EXPECT_FALSE(direlem_reparse::backup_sislink(e));
  EXPECT_TRUE(lines_.contains("ReparsePoints::backup_sislink sis_manager not initialized"));
  wss_sis_manager backup(false, "");
  set_sis_manager(&backup);
  ASSERT_TRUE(direlem_reparse::backup_sislink(e));
  ustring tag, second, file_name;
  fileref link_data;
  ASSERT_TRUE(dirrec_pack::wss_sislink(&e, DIRREC_SISLINK).get_sis_data(tag, second, file_name, link_data));
  EXPECT_STREQ(second.c_str(), "C:");
  // The record holds the identifier in lower case without braces, while the trace line below shows
  // it in upper case with braces.
  EXPECT_STREQ(file_name.c_str(), "00000044-0000-0000-0000-00000000000f.sis");
  EXPECT_TRUE(
      lines_.contains("SIS Reparse Point 'C:\\d\\link' links to 'C::\\SIS Common Store\\"
                      "{00000044-0000-0000-0000-00000000000F}'.sis"));
}

TEST_F(sis_links, restored_onto_volumes_with_and_without_a_common_store) {
  // The link's folder is a folder of this machine: a restore deletes only at its place there.
  scratch_drive drive("C:");
  std::filesystem::create_directory(drive / "d");
  wss_sis_manager restore(false, "");
  set_sis_manager(&restore);
  DIRELEM source = at("C:\\d\\link");
  ASSERT_TRUE(direlem_reparse::backup_sislink(source));

  // The copy brings the saved record along, so one backup serves the restores below and only the
  // path differs.
  DIRELEM on_c = source;
  fakes.reparse.add_file("C:\\d\\link2");
  on_c.set_path(upath("C:\\d\\link2"));
  ASSERT_TRUE(direlem_reparse::restore_sislink(on_c, false));
  EXPECT_TRUE(fakes.reparse.exists("C:\\d\\link2"));  // kept without deleteExisting
  EXPECT_EQ(restore.restored_links.size(), 1);
  EXPECT_STREQ(restore.link_sis_names["C:\\d\\link2"].c_str(), "C:");
  // Nothing is deleted for an element that names no restore.
  ASSERT_TRUE(direlem_reparse::restore_sislink(on_c, true));
  EXPECT_TRUE(fakes.reparse.exists("C:\\d\\link2"));
  EXPECT_TRUE(lines_.contains("Error: Not deleting the pre-existing link (no restore is named for the element): '"));
  // The restore's top is the link's own folder, which puts link2 inside it. Only now may the
  // existing link be deleted.
  on_c.set_restore(restore_rootp(new restore_root(upath("C:\\d"), restore_root::IN_PLACE)));
  ASSERT_TRUE(direlem_reparse::restore_sislink(on_c, true));
  EXPECT_FALSE(fakes.reparse.exists("C:\\d\\link2"));

  DIRELEM on_d = source;
  on_d.set_path(upath("D:\\d\\link"));
  // D: has no common store, so the link cannot be made there. The call still succeeds and leaves
  // the store file's name as a pending plain restore, which is read next.
  ASSERT_TRUE(direlem_reparse::restore_sislink(on_d, true));
  upath pending;
  ASSERT_TRUE(wss_sis_manager::pending_plain_restore_path(pending));
  EXPECT_STREQ(pending.image("\\").c_str(), "00000044-0000-0000-0000-00000000000f.sis");
  // The three calls for link2 on C: count, the repeated ones included. The restore on D: adds
  // nothing.
  EXPECT_EQ(restore.restored_links.size(), 3);  // each restore on C: counted again

  DIRELEM bare = at("C:\\d\\bare");
  // The kind says single-instance storage but there is no record to restore from, so the call
  // fails and the kind becomes unknown.
  EXPECT_FALSE(direlem_reparse::restore_sislink(bare, false));
  EXPECT_EQ(bare.get_reparse_kind(), REPARSE_UNKNOWN);
  DIRELEM plain = source;
  plain.set_reparse_kind(REPARSE_USER_SYMLINK_FILE);
  // The record is present this time, but the element's kind is another one, and that alone is
  // enough to refuse it.
  EXPECT_FALSE(direlem_reparse::restore_sislink(plain, false));

  xflag[22] = 0x40000;
  DIRELEM off = source;
  EXPECT_FALSE(direlem_reparse::restore_sislink(off, false));
  // With the feature switched off the kind stays as it was, unlike the element without a record
  // above.
  EXPECT_EQ(off.get_reparse_kind(), REPARSE_SIS);
  EXPECT_TRUE(
      lines_.contains("Warning: SIS link detected, but Velmora's Single Instance Storage feature is currently "
                      "disabled - not restoring this file."));
}

}  // namespace direlem_reparse_tests
