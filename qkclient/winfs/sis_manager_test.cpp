// Single-instance-storage bookkeeping: common-store names, "sis.hs" written and searched across its
// read pieces, and the library calls of backup and restore against a fake library and fake links.
#include "winfs/sis_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture.h"
#include "scratch_folder.h"
#include "winfs/winfs_test_support.h"

namespace sis_manager_tests {

// A library that hands out numbered structures and lists and records every call.
class fake_sis_library : public SisLibrary {
 public:
  // Must be changed before a manager is constructed, since only the constructor calls Load.
  bool loads = true;
  std::vector<std::string> calls;
  // Structures and file lists land here together in the order they are given back; frees are not
  // added to calls.
  std::vector<uint64_t> freed;
  stringlist link_files;  // what a restored link needs

  bool Load() override { return loads; }
  bool Exports(const char*) override { return true; }
  int32_t SisCreateBackupStructure(const ustring& volume, uint64_t& structure, ustring& root, uint32_t& count,
                                   uint64_t& files) override {
    // The handle comes from the shared counter, and its number is written into the call text so a
    // test can tell which structure was used later.
    structure = ++next_;
    calls.push_back("create-backup " + volume.to_std() + " #" + std::to_string(structure));
    root = volume + "\\SIS Common Store";
    count = 0;
    files = 0;
    return 1;
  }
  int32_t SisCSFilesToBackupForLink(uint64_t structure, const uint8_t*, uint32_t size, uint32_t& count,
                                    uint64_t& files) override {
    calls.push_back("files-for-link #" + std::to_string(structure) + " " + std::to_string(size) + " bytes");
    count = 1;
    // A nonzero list handle obliges the manager to give it back, which the backup test checks
    // through freed.
    files = ++next_;
    return 1;
  }
  int32_t SisFreeBackupStructure(uint64_t structure) override {
    freed.push_back(structure);
    return 1;
  }
  int32_t SisCreateRestoreStructure(const ustring& volume, uint64_t& structure, ustring&, uint32_t& count,
                                    uint64_t& files) override {
    structure = ++next_;
    calls.push_back("create-restore " + volume.to_std() + " #" + std::to_string(structure));
    count = 0;
    files = 0;
    return 1;
  }
  int32_t SisRestoredLink(uint64_t structure, const ustring& link, const uint8_t*, uint32_t, uint32_t& count,
                          uint64_t& files) override {
    calls.push_back("restored-link #" + std::to_string(structure) + " " + link.to_std());
    count = static_cast<uint32_t>(link_files.size());
    // No list is handed out when the link needs no files, so the manager then has nothing to free.
    files = count ? ++next_ : 0;
    return 1;
  }
  int32_t SisRestoredCommonStoreFile(uint64_t structure, const ustring& path) override {
    calls.push_back("restored-file #" + std::to_string(structure) + " " + path.to_std());
    return 1;
  }
  int32_t SisFreeRestoreStructure(uint64_t structure) override {
    freed.push_back(structure);
    return 1;
  }
  void SisFreeAllocatedMemory(uint64_t files) override { freed.push_back(files); }
  stringlist Files(uint64_t) override { return link_files; }

 private:
  // One counter serves structures and lists, so a number in freed identifies exactly one of them.
  uint64_t next_ = 0;
};

// The reparse data of a SIS link whose common-store file has the GUID.
std::vector<uint8_t> sis_link_data(const uguid& g) {
  // The GUID sits at bytes 8 to 23 of this payload. The reparse header adds 8 bytes in front,
  // which puts it at 16 to 31, where link_common_store_id reads it, and makes 32 bytes in total.
  std::vector<uint8_t> data(24, 0);
  // Little-endian, the reverse of the reader's shifts: data1 of 7 becomes 07 00 00 00.
  for (int i = 0; i < 4; ++i) data[8 + i] = static_cast<uint8_t>(g.data1 >> (8 * i));
  data[12] = static_cast<uint8_t>(g.data2);
  data[13] = static_cast<uint8_t>(g.data2 >> 8);
  data[14] = static_cast<uint8_t>(g.data3);
  data[15] = static_cast<uint8_t>(g.data3 >> 8);
  for (int i = 0; i < 8; ++i) data[16 + i] = g.data4[i];
  return reparse_buffer::make_other(0x80000007, data);
}

uguid numbered_guid(uint32_t n) {
  uguid g;
  g.data1 = n;
  // The fixed fields put the letters a, b, c and f into every name, so that an upper-cased name
  // really differs from the recorded one.
  g.data2 = 0xabc;
  g.data4[7] = 0x0f;
  return g;
}

TEST(sis_manager, common_store_names_are_forty_characters) {
  EXPECT_STREQ(sis_link_file_name(uguid()).c_str(), "00000000-0000-0000-0000-000000000000.sis");
  uguid g = numbered_guid(0xDEADBEEF);
  // Short values show the zero padding: 0x12 prints as 0012, and the first two bytes of data4, a0
  // and 00, print together as a000.
  g.data3 = 0x12;
  g.data4[0] = 0xA0;
  EXPECT_STREQ(sis_link_file_name(g).c_str(), "deadbeef-0abc-0012-a000-00000000000f.sis");
}

TEST(sis_manager, the_hash_list_across_its_read_pieces) {
  line_capture lines;
  scratch_folder dir;
  const upath hs(ustring((dir / "sis.hs").c_str()), 1, true);
  {
    wss_sis_manager backup(true, ustring(dir.path().c_str()));
    // No library is installed in this test, so the list is shown to be created without one.
    EXPECT_TRUE(backup.hs_file_created());
    // One piece holds 1,000 records, so 1,001 is the smallest count that forces a second read.
    for (uint32_t i = 0; i < 1001; ++i) {
      hashcode h;
      // Each byte is i + b cut to 8 bits, so a hash tells its record: number 0 starts 00 01 02,
      // number 1000 starts with e8.
      for (int b = 0; b < hashcode::SIZE; ++b) h.data()[b] = static_cast<unsigned char>(i + b);
      backup.write_to_hs_file(ustring("C:\\SIS Common Store\\") + sis_link_file_name(numbered_guid(i)), h);
    }
    backup.write_to_hs_file("C:\\SIS Common Store\\short.sis", hashcode());  // no common-store name: refused
    backup.close_hs_file();
    struct stat st {};
    ASSERT_EQ(stat((dir / "sis.hs").c_str(), &st), 0);
    // 81,081 bytes: the refused short name added nothing, so all later offsets still hold.
    EXPECT_EQ(st.st_size, 1001 * 81);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The first record: the name, the hash's hex digits, a NUL.
    EXPECT_EQ(read_test_file(dir / "sis.hs").substr(0, 81), sis_link_file_name(numbered_guid(0)).to_std() +
                                                                "000102030405060708090a0b0c0d0e0f10111213" +
                                                                std::string(1, '\0'));

    hashcode found;
    // Record 1,001 lies in the second piece of 81 bytes.
    ASSERT_TRUE(lookup_hs_file(hs, sis_link_file_name(numbered_guid(1000)), found));
    EXPECT_EQ(found.data()[0], static_cast<unsigned char>(1000 & 0xFF));
    EXPECT_EQ(found.data()[19], static_cast<unsigned char>((1000 + 19) & 0xFF));
    // The last record of the first piece: it starts at 80,919 and ends exactly at 81,000, which
    // tests the upper bound of the inner loop.
    ASSERT_TRUE(lookup_hs_file(hs, sis_link_file_name(numbered_guid(999)), found));
    // Names are compared case-sensitively.
    EXPECT_FALSE(lookup_hs_file(hs, sis_link_file_name(numbered_guid(1000)).upper(), found));
    EXPECT_FALSE(lookup_hs_file(hs, "short.sis", found));
    EXPECT_TRUE(lines.contains("File short.sis not found in sis.hs file"));
  }
  // The manager that made the list removes it.
  struct stat st {};
  // close_hs_file alone left the file in place for the lookups above; it is the destructor that
  // unlinks it.
  EXPECT_NE(stat((dir / "sis.hs").c_str(), &st), 0);

  // A link planted at the list's name is not written through.
  dir.write("victim", "keep");
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "sis.hs").c_str()), 0);
  {
    wss_sis_manager planted(true, ustring(dir.path().c_str()));
    // Because this stays false, the destructor does not remove the link either, and the unlink
    // below can still find it.
    EXPECT_FALSE(planted.hs_file_created());
  }
  EXPECT_EQ(read_test_file(dir / "victim"), "keep");

  // Nor is a file whose hard link stands at the list's name emptied: the list is a new file.
  ASSERT_EQ(unlink((dir / "sis.hs").c_str()), 0);
  // A hard link looks like any regular file to lstat, so here the name is unlinked and the
  // creation succeeds, unlike in the symbolic link case.
  ASSERT_EQ(link((dir / "victim").c_str(), (dir / "sis.hs").c_str()), 0);
  {
    wss_sis_manager linked(true, ustring(dir.path().c_str()));
    EXPECT_TRUE(linked.hs_file_created());
    linked.write_to_hs_file(ustring("C:\\SIS Common Store\\") + sis_link_file_name(numbered_guid(1)), hashcode());
    linked.close_hs_file();
  }
  EXPECT_EQ(read_test_file(dir / "victim"), "keep");
}

class sis_library_calls : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to happen before a test constructs its manager, which binds the library in its
    // constructor.
    install_sis_library(&library);
    for (const char* d : {"C:\\d", "D:\\d", "C:\\SIS Common Store"}) fakes.reparse.add_dir(d);
    // Only C: gets both the folder and MaxIndex; D: has neither and so answers as a volume without
    // a common store.
    fakes.reparse.add_file("C:\\SIS Common Store\\MaxIndex");
    fake_reparse_provider::entry link;
    link.attributes = 0x400;
    link.data = sis_link_data(numbered_guid(7));
    fakes.reparse.add("C:\\d\\link", link);
    fakes.reparse.add("D:\\d\\link", link);
    // An entry without link data, for the case where no common-store id can be read.
    fakes.reparse.add_file("C:\\d\\plain");
  }
  void TearDown() override {
    // Both process-wide pointers refer to objects that end with the test, the manager in the test
    // body and the library in this fixture, so they must not stay set for the next one.
    set_sis_manager(nullptr);
    install_sis_library(nullptr);
  }
  winfs_fakes fakes;
  fake_sis_library library;
  line_capture lines;
};

TEST_F(sis_library_calls, backup_keeps_one_structure_per_volume) {
  scratch_folder dir;
  {
    wss_sis_manager backup(true, ustring(dir.path().c_str()));
    set_sis_manager(&backup);
    EXPECT_EQ(backup.init_vol("C:"), 1);
    EXPECT_EQ(backup.init_vol("C:"), 0);
    EXPECT_EQ(backup.init_vol("D:"), 1);
    EXPECT_EQ(backup.init_vol("C:"), 0);  // kept from before
    EXPECT_EQ(backup.init_vol("E:"), 1);
    EXPECT_EQ(library.calls,
              (std::vector<std::string>{"create-backup C: #1", "create-backup D: #2", "create-backup E: #3"}));
    // A link is asked about with its own volume's structure; an unreadable one is not asked at all.
    backup.init_vol("D:");
    ustring first;
    EXPECT_EQ(backup.files_for_link("D:\\d\\link", first), 1);
    // The volume was switched back to D: just before, so structure 2 is used and not 3, the one
    // created last.
    EXPECT_EQ(library.calls.back(), "files-for-link #2 32 bytes");
    EXPECT_EQ(backup.files_for_link("D:\\d\\missing", first), 0);
    // Three creations and one question: the missing link added no call.
    EXPECT_EQ(library.calls.size(), 4u);
    uguid id;
    // This goes through the manager set above and depends only on the link's path, so D: may stay
    // the current volume.
    ASSERT_TRUE(link_common_store_id("C:\\d\\link", id));
    EXPECT_STREQ(sis_link_file_name(id).c_str(), sis_link_file_name(numbered_guid(7)).c_str());
    EXPECT_FALSE(link_common_store_id("C:\\d\\plain", id));
    backup.release_structures();
    backup.release_structures();  // nothing twice
    // Structures go back in the map's volume order, C:, D:, E:, and the list handed out for the
    // link, number 4, follows them.
    EXPECT_EQ(library.freed, (std::vector<uint64_t>{1, 2, 3, 4}));
  }
  EXPECT_TRUE(lines.contains("SIS Backup structure for volume D: successfully deleted"));
}

TEST_F(sis_library_calls, restore_tells_the_library_of_links_and_files) {
  wss_sis_manager restore(false, "");
  set_sis_manager(&restore);
  // The fake reports this name for each restored link, so it has to be set before files_for_link
  // is called.
  library.link_files.push_back("C:\\SIS Common Store\\x.sis");
  EXPECT_EQ(restore.init_vol("C:"), 1);
  ustring first;
  EXPECT_EQ(restore.files_for_link("C:\\d\\link", first), 1);
  EXPECT_STREQ(first.c_str(), "C:\\SIS Common Store\\x.sis");
  EXPECT_EQ(restore.restore_files.size(), 1);
  EXPECT_EQ(restore.restore_common_store_file(first), 1);
  EXPECT_EQ(restore.init_vol("D:"), 1);  // the structure of C: goes first
  EXPECT_EQ(library.freed.front(), 1u);
  // D: receives number 3 because the file list of the link on C: took number 2.
  EXPECT_EQ(library.calls,
            (std::vector<std::string>{"create-restore C: #1", "restored-link #1 C:\\d\\link",
                                      "restored-file #1 C:\\SIS Common Store\\x.sis", "create-restore D: #3"}));
}

TEST_F(sis_library_calls, each_volume_answers_for_its_own_common_store) {
  wss_sis_manager restore(false, "");
  set_sis_manager(&restore);
  restore.init_vol("C:");
  EXPECT_TRUE(restore.sis_enabled("C:"));
  EXPECT_FALSE(restore.sis_enabled("D:"));
  EXPECT_TRUE(restore.sis_enabled("C:"));  // the current volume's own answer, not the last probe's
  EXPECT_FALSE(wss_sis_manager::sis_enabled_cached("D:"));
  // The cache holds D: at this point, and the per-volume map is keyed by exact text, so c: is
  // probed afresh rather than answered from the entry for C:.
  EXPECT_TRUE(wss_sis_manager::sis_enabled_cached("c:"));
}

TEST_F(sis_library_calls, without_the_library_every_call_answers_0) {
  library.loads = false;
  wss_sis_manager restore(false, "");
  EXPECT_TRUE(lines.contains("Sisbkup.dll interface not found."));
  EXPECT_EQ(restore.init_vol("C:"), 0);
  ustring first;
  // The link itself is readable here; the 0 comes from the missing binding.
  EXPECT_EQ(restore.files_for_link("C:\\d\\link", first), 0);
  EXPECT_TRUE(library.calls.empty());
}

}  // namespace sis_manager_tests
