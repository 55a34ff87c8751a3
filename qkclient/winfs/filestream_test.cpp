/*
 * Drives filestream through backup and restore on real scratch files, while simulated Windows
 * calls supply the backup interface, the raw encrypted interface, the system version and the
 * target volume. A test opens a stream with create or createforrestore, moves blocks with
 * readfilenext or writefilenext, then checks the bytes on disk, the captured log lines and the
 * failure level. The settings of the simulated calls, xflag and the exit code are process-wide, so
 * a test sets them before the stream runs and the fixture puts them back. On the restore side
 * test_item plays the directory element and decides whether creation succeeds, reports the file as
 * open or hands over a descriptor.
 */
#include "winfs/filestream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "base/runstage.h"
#include "base/xflag.h"
#include "capture.h"
#include "diag/debug.h"
#include "file/filecat.h"
#include "file/filezero.h"
#include "platform/osversion.h"
#include "scratch_folder.h"
#include "standins/win/backup_stream.h"
#include "standins/win/efs_raw.h"
#include "standins/win/winapi.h"
#include "standins/win/winversion.h"

namespace {

// The length comes from size(), not from a terminator, so stream headers full of zero bytes pass
// through whole.
fileref block_of(const std::string& bytes) {
  fileref f;
  f.from_bytes(bytes.data(), static_cast<int32_t>(bytes.size()));
  return f;
}

// The item record of a file being restored, on a scratch folder; "open elsewhere" makes its
// creation fail as a file held open by another program does.
class test_item : public restore_item {
 public:
  // Members are initialized in declaration order, so first_ copies native_ after the argument was
  // moved into it. Declaring first_ ahead of native_ would make it copy a string that does not
  // exist yet.
  explicit test_item(std::string native) : native_(std::move(native)), first_(native_) {}
  upath path() const override { return upath(ustring(native_.c_str()), 1); }
  bool windows_item() const override { return true; }
  uint32_t attributes() const override { return attributes_; }
  uint8_t source_fs() const override { return source_fs_; }
  int64_t size() const override { return size_; }
  int64_t mtime() const override { return mtime_; }
  bool createforrestore(bool, bool, bool& security_lost, bool& was_open) override {
    security_lost = false;
    // Only the first name counts as open elsewhere: after rename() the same call succeeds, which
    // is what lets a restore under a new name go through.
    was_open = open_elsewhere_ && native_ == first_;
    if (was_open) {
      SetLastError(32);
      return false;
    }
    // Append mode creates a missing file but leaves existing content alone. A truncating open
    // would follow a link at the path and empty its target, so the planted-link test would fail
    // through the item's own doing.
    std::ofstream(native_, std::ios::app).flush();
    return true;
  }
  bool set_file_attributes(int32_t) override { return true; }
  // The descriptor is handed over once; a second call gets -1, so two takers cannot both close it.
  int32_t take_restored_handle() override { return std::exchange(made_, -1); }
  // Built from first_, not from the current name, so repeated calls give "a.bin(1)" again and not
  // "a.bin(1)(1)".
  void rename() override { native_ = first_ + "(1)"; }
  void restore_name() override { native_ = first_; }

  std::string native_, first_;
  uint32_t attributes_ = 0;
  uint8_t source_fs_ = 1;
  int64_t size_ = 0;
  int64_t mtime_ = 0;
  bool open_elsewhere_ = false;
  int32_t made_ = -1;  // the descriptor of the file the creation made
};

class filestream_test : public ::testing::Test {
 protected:
  void SetUp() override {
    debug::create("qktest");
    backup_stream::reset();
    efs_raw::reset();
    // The order 15, 21, 27 is repeated in TearDown, which restores by position in this array.
    saved_xflag_ = {xflag[15], xflag[21], xflag[27]};
  }
  void TearDown() override {
    backup_stream::reset();
    efs_raw::reset();
    win_version::reset();
    win_os_version_info::discard();
    xflag[15] = saved_xflag_[0];
    xflag[21] = saved_xflag_[1];
    xflag[27] = saved_xflag_[2];
    runstage::reset();
    debug::destroy();
  }
  upath path_of(const std::string& name) { return upath(ustring((dir / name).c_str()), 1); }
  scratch_folder dir;
  std::array<uint32_t, 3> saved_xflag_{};
};

TEST_F(filestream_test, block_operations_it_does_not_have_are_refused) {
  filestream s;
  EXPECT_EQ(std::string(s.describe().c_str()), "filestream");
  EXPECT_FALSE(s.hasdirectdata());
  line_capture lines;
  char buf[4];
  s.getall(buf);
  EXPECT_TRUE(lines.contains("assert error (false), filestream line"));
  // A level counts as failed when the number asked is at or above the kept one, so lower levels
  // are worse. The refused getall leaves the level at NO_FAILURE, and 2 >= 2147483647 is false.
  EXPECT_FALSE(s.failed(2));
  EXPECT_EQ(s.readfilenext(4, buf), 0);  // not open
}

TEST_F(filestream_test, backup_reads_in_each_mode) {
  dir.write("data.bin", "hello");
  {
    filestream s;
    s.create(path_of("missing.bin"), 0, false, false, false, 0);
    EXPECT_TRUE(s.failed(1));
    EXPECT_FALSE(s.is_open());
  }
  {
    filestream s;  // plain mode: the file's bytes
    s.create(path_of("data.bin"), 5, false, false, false, 0);
    ASSERT_TRUE(s.is_open());
    EXPECT_EQ(s.size(), 5);
    char buf[64];
    // Asking for 64 bytes of a 5-byte file gives a short count, not a failure; the end shows only
    // as the 0 of the next read.
    EXPECT_EQ(s.readfilenext(sizeof buf, buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(s.readfilenext(sizeof buf, buf), 0);
    EXPECT_EQ(s.position(), 5);
    EXPECT_FALSE(s.failed(2));
  }
  {
    filestream s;  // backup mode: one BACKUP_DATA stream, header first
    s.create(path_of("data.bin"), 5, false, true, false, 0);
    char buf[64];
    std::string got;
    // Seven does not divide the 20-byte header, so the header is cut across reads and one read can
    // hold its tail with the first data byte. The joined pieces must still equal the whole stream.
    for (int n; (n = s.readfilenext(7, buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    // The explicit length is needed because the literal contains zero bytes: 20 of header, with
    // the data size 5 at offset 8, and 5 of content make 25.
    EXPECT_EQ(got, std::string("\x01\0\0\0\0\0\0\0\x05\0\0\0\0\0\0\0\0\0\0\0hello", 25));
    EXPECT_EQ(s.close(), 0);
  }
  {
    filestream s;  // positioned reads
    s.create(path_of("data.bin"), 5, false, false, false, 0);
    char buf[3];
    s.getdata(1, 3, buf);
    EXPECT_EQ(std::string(buf, 3), "ell");
  }
}

TEST_F(filestream_test, a_failed_backup_read_closes_the_stream) {
  dir.write("data.bin", "hello");
  win_version::identity id = win_version::current();
  id.major = 6;
  id.minor = 0;
  win_version::set(id);
  // The version object is held between calls, so it is dropped after the identity changes; the
  // check of kind() below proves that the new identity took effect before the read depends on it.
  win_os_version_info::discard();
  ASSERT_EQ(win_os_version_info::get()->kind(), 17);
  backup_stream::settings bs;
  bs.read_error = filestream::ERROR_NOT_SUPPORTED;
  backup_stream::set(bs);
  filestream s;
  s.create(path_of("data.bin"), 5, false, true, false, 0);
  line_capture lines;
  char buf[8];
  EXPECT_EQ(s.read(8, buf), -1);
  EXPECT_TRUE(lines.contains("Unable to backup the remote file/folder '"));
  EXPECT_TRUE(lines.contains("due to a Windows 2008 bug. Please see Microsoft KB 93278 for instructions on resolving"));
  EXPECT_TRUE(lines.contains("I/O error: Unable to BackupRead(3) \""));
  // The failed read closed the stream by itself, without a call to close(), and the failure level
  // outlives the closing.
  EXPECT_FALSE(s.is_open());
  EXPECT_TRUE(s.failed(1));
}

TEST_F(filestream_test, restore_writes_streams_holes_and_pieces) {
  test_item item(dir / "r.bin");
  item.size_ = 4197;
  filestream s;
  bool renamed = true;
  ASSERT_TRUE(s.createforrestore(item, false, true, false, nullptr, 0, renamed));
  EXPECT_FALSE(renamed);
  std::string data(100, 'd');
  // One data stream of 100 bytes, a hole of 4096 and 3 bytes: the data after the hole lands at its
  // own offset in the file (4196), not at the stream's (which counts the 20-byte header).
  ASSERT_EQ(s.writefilenext(block_of(backup_stream::stream_header(1, 100 + 4096 + 3) + data)), 120);
  fileref hole;
  hole.attach(new filenull(4096));
  EXPECT_EQ(s.writefilenext(hole), 4096);
  // The stream position counts the header: 20 + 100 + 4096 = 4216, while the matching offset in
  // the file is 4196.
  EXPECT_EQ(s.position(), 4216);
  EXPECT_EQ(s.writefilenext(block_of("xyz")), 3);
  EXPECT_EQ(s.close(), 0);
  const std::string restored = read_test_file(dir / "r.bin");
  ASSERT_EQ(restored.size(), 4199u);
  EXPECT_EQ(restored.substr(0, 100), data);
  EXPECT_EQ(restored.substr(100, 4096), std::string(4096, '\0'));
  EXPECT_EQ(restored.substr(4196), "xyz");

  // Plain mode: the hole moves the handle, so the next data lands after it.
  test_item plain(dir / "p.bin");
  filestream p;
  ASSERT_TRUE(p.createforrestore(plain, false, false, false, nullptr, 0, renamed));
  ASSERT_EQ(p.writefilenext(block_of(data)), 100);
  EXPECT_EQ(p.writefilenext(hole), 4096);
  // Plain mode has no header, so position and file offset agree: 100 + 4096 = 4196.
  EXPECT_EQ(p.position(), 4196);
  // A concatenation has no single run of bytes: it goes out piece by piece.
  fileref cat;
  cat.attach(new filecat(4));
  cat->append(block_of("xy"));
  cat->append(block_of("z"));
  // Guards the premise of the next write: if the concatenation offered direct data, the piecewise
  // path would not be exercised.
  ASSERT_FALSE(cat.hasdirectdata());
  EXPECT_EQ(p.writefilenext(cat), 3);
  EXPECT_EQ(p.close(), 0);
  std::string back = read_test_file(dir / "p.bin");
  ASSERT_EQ(back.size(), 4199u);
  EXPECT_EQ(back.substr(0, 100), data);
  EXPECT_EQ(back.substr(100, 4096), std::string(4096, '\0'));
  EXPECT_EQ(back.substr(4196), "xyz");
}

// A restore in backup mode opens the item's own file: a link planted at its path is not followed.
TEST_F(filestream_test, restore_never_writes_through_a_planted_link) {
  std::string victim = dir.write("victim.txt", "keep");
  ASSERT_EQ(symlink(victim.c_str(), (dir / "link.bin").c_str()), 0);
  test_item item(dir / "link.bin");
  filestream s;
  bool renamed = false;
  line_capture lines;
  EXPECT_FALSE(s.createforrestore(item, false, true, false, nullptr, 0, renamed));
  EXPECT_TRUE(lines.contains("I/O error: Unable to create file during restore"));
  EXPECT_TRUE(s.failed(1));
  EXPECT_EQ(read_test_file(victim), "keep");
}

// The file the item's creation made is written through its own descriptor, whatever its name leads
// to by then.
TEST_F(filestream_test, restore_writes_the_file_the_item_made) {
  const std::string victim = dir.write("victim.txt", "keep");
  test_item item(dir / "made.bin");
  item.made_ = ::open((dir / "made.bin").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(item.made_, 0);
  // Moving the file away and putting a link at its old name separates descriptor from path. A
  // stream that reopened by name would write into victim.txt; one that uses the taken descriptor
  // writes into moved.bin.
  ASSERT_EQ(::rename((dir / "made.bin").c_str(), (dir / "moved.bin").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (dir / "made.bin").c_str()), 0);
  filestream s;
  bool renamed = false;
  ASSERT_TRUE(s.createforrestore(item, false, false, false, nullptr, 0, renamed));
  EXPECT_EQ(s.writefilenext(block_of("restored")), 8);
  EXPECT_EQ(s.close(), 0);
  EXPECT_EQ(read_test_file(dir / "moved.bin"), "restored");
  EXPECT_EQ(read_test_file(victim), "keep");
}

// One refusal to simulate and the log text it must produce. A fail_call of 1 refuses the first
// write; 2 lets the block with the header through and refuses the one after it.
struct refusal_row {
  const char* name;
  uint32_t error;
  uint32_t fail_call;
  uint32_t fail_bytes;
  const char* fs_name;
  uint32_t volume_flags;
  const char* message;
};

// Every refused stream is a failure of the file: the stream closes and failed(1) is true,
// whichever diagnostic explains it.
TEST_F(filestream_test, restore_diagnostics_of_refused_streams) {
  const uint32_t ntfs = 0x3 | backup_stream::FILE_NAMED_STREAMS;
  // The error code alone does not choose the message. Error 13 on the first write is explained as
  // a legacy backup, but on the second it falls back to the general I/O error; the named-streams
  // row differs from the others by a volume without the FILE_NAMED_STREAMS flag.
  const refusal_row rows[] = {
      {"named streams", 123, 1, 30, "FAT32", 0x3, "contains Alternate Data Stream(s) which can not be restored"},
      {"owner", 1307, 1, 0, "NTFS", ntfs, "having improper permissions to restore the security information"},
      {"sid", 1337, 1, 0, "NTFS", ntfs, "use the --ignoreacls flag."},
      {"refs limit", 665, 1, 0, "ReFS", ntfs, "exceeds the ADS size-limit of ReFS on Win2012 R2."},
      {"legacy", 13, 1, 0, "NTFS", ntfs, "backed up from a non-windows or legacy filesystem. Try using the flag"},
      {"later invalid data", 13, 2, 0, "NTFS", ntfs, "I/O error: Unable to BackupWrite(4) \""},
      {"too many entries", 87, 2, 0, "NTFS", ntfs,
       "has too many Access Control Entries. Try using the flag --ignoreacls"},
      {"other file system", 1, 1, 0, "ReFS", ntfs,
       "features incompatible with the target filesystem (e.g. NTFS to ReFS)"},
      {"general", 5, 1, 0, "NTFS", ntfs, "I/O error: Unable to BackupWrite(4) \""},
  };
  for (const refusal_row& row : rows) {
    SCOPED_TRACE(row.name);
    backup_stream::settings bs;
    bs.write_error = row.error;
    bs.write_fail_call = row.fail_call;
    bs.write_fail_bytes = row.fail_bytes;
    bs.target.fs_name = row.fs_name;
    bs.target.flags = row.volume_flags;
    backup_stream::set(bs);
    test_item item(dir / (std::string(row.name) + ".bin"));
    filestream s;
    bool renamed = false;
    ASSERT_TRUE(s.createforrestore(item, false, true, false, nullptr, 0, renamed));
    line_capture lines;
    // The header announces 70000 bytes and this block carries 64000 of them, so it is 64020 long
    // and leaves exactly the 6000 that the second write supplies.
    std::string first = backup_stream::stream_header(1, 70000) + std::string(64000, 'a');
    int32_t n = s.writefilenext(block_of(first));
    if (row.fail_call == 2) {
      ASSERT_EQ(n, 64020);
      n = s.writefilenext(block_of(std::string(6000, 'b')));
    }
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(lines.contains(row.message));
    EXPECT_FALSE(s.is_open());
    EXPECT_TRUE(s.failed(1));
    // With failed(1) true and failed(0) false the level is exactly 1: the file is lost, but the
    // run is not ended as fatal.
    EXPECT_FALSE(s.failed(0));
  }
}

TEST_F(filestream_test, device_failures_are_fatal_unless_switched) {
  for (bool switched : {false, true}) {
    SCOPED_TRACE(switched);
    xflag[15] = switched ? 0x80 : 0;
    // The fatal pass runs first and leaves its exit code behind; without this reset the switched
    // pass would not start from 0.
    runstage::reset();
    backup_stream::settings bs;
    bs.write_error = 112;  // ERROR_DISK_FULL
    bs.write_fail_call = 1;
    backup_stream::set(bs);
    test_item item(dir / "full.bin");
    filestream s;
    bool renamed = false;
    ASSERT_TRUE(s.createforrestore(item, false, true, false, nullptr, 0, renamed));
    line_capture lines;
    EXPECT_EQ(s.writefilenext(block_of(backup_stream::stream_header(1, 3) + "abc")), -1);
    EXPECT_TRUE(lines.contains(std::string(switched ? "Error" : "FATAL") + ": I/O error: Unable to BackupWrite(4) \""));
    // The switch lowers the same disk error from level 0 to level 1, and with it the exit code
    // stays 0.
    EXPECT_EQ(s.failure_level(), switched ? 1 : 0);
    EXPECT_EQ(runstage::exit_code(), switched ? 0 : 0x20000007);
  }
}

TEST_F(filestream_test, files_open_elsewhere_by_policy) {
  struct row {
    int32_t policy;
    int64_t backup_mtime;  // against the existing file's, which is now
    bool renamed;
    const char* warning;
  };
  const int64_t now = time(nullptr);
  const row rows[] = {
      {1, 0, true, nullptr},
      {2, 0, true, nullptr},
      {3, now + 3600, true, nullptr},
      {3, now - 3600, false, "Keeping existing (open) file because backup isn't newer: "},
      {0, 0, false, "Keeping open file during restore: "},
  };
  int k = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.policy);
    std::string name = "open" + std::to_string(k++) + ".bin";
    dir.write(name, "held");
    test_item item(dir / name);
    item.open_elsewhere_ = true;
    item.mtime_ = r.backup_mtime;
    filestream s;
    // Seeded with the opposite of the expected answer, so the check passes only if
    // createforrestore sets the flag in both outcomes.
    bool renamed = !r.renamed;
    line_capture lines;
    s.createforrestore(item, false, false, false, nullptr, r.policy, renamed);
    EXPECT_EQ(renamed, r.renamed);
    // Both outcomes keep level 2 exactly: a file restored under a new name is reported too, not
    // just one that was kept.
    EXPECT_TRUE(s.failed(2));
    EXPECT_FALSE(s.failed(1));
    // A renamed restore leaves a stream open for writing, while a kept file leaves none, so the
    // caller has nothing to write to.
    EXPECT_EQ(s.is_open(), r.renamed);
    if (r.warning) {
      EXPECT_TRUE(lines.contains(r.warning));
    }
    if (r.renamed) {
      EXPECT_EQ(std::string(s.path().image().c_str()), dir / name + "(1)");
    }
  }
}

TEST_F(filestream_test, encrypted_items_go_through_the_raw_interface) {
  test_item item(dir / "secret.bin");
  // On restore the item's attributes select encrypted mode, since createforrestore takes no such
  // argument; on backup the caller passes it to create. In both directions it wins over
  // backup_calls, which is also true here.
  item.attributes_ = 0x4000;
  {
    filestream s;
    bool renamed = false;
    ASSERT_TRUE(s.createforrestore(item, false, true, false, nullptr, 0, renamed));
    EXPECT_EQ(s.writefilenext(block_of("raw bytes")), 9);
    EXPECT_EQ(s.close(), 0);
  }
  EXPECT_EQ(read_test_file(dir / "secret.bin"), "raw bytes");
  {
    filestream s;
    s.create(path_of("secret.bin"), 9, false, true, true, 0);
    char buf[32];
    EXPECT_EQ(s.readfilenext(sizeof buf, buf), 9);
    EXPECT_EQ(std::string(buf, 9), "raw bytes");
    EXPECT_EQ(s.readfilenext(sizeof buf, buf), 0);
  }
  xflag[21] = 0x4;  // encrypted mode off: plain reads, no backup stream header
  {
    filestream s;
    s.create(path_of("secret.bin"), 9, false, true, true, 0);
    char buf[32];
    // Backup calls are still requested, yet 9 bytes come back and not 29, so turning encrypted
    // mode off leads to plain reads rather than to a stream with its 20-byte header.
    EXPECT_EQ(s.readfilenext(sizeof buf, buf), 9);
    EXPECT_EQ(std::string(buf, 9), "raw bytes");
  }
}

}  // namespace
