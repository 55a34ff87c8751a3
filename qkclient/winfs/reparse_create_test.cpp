// Recreating reparse points: the codes of every case on real links in a scratch folder (this
// machine's providers), and the junction request's bytes, the mount-point table and an old release
// against the fake providers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "capture.h"
#include "path/path_test_support.h"
#include "scratch_folder.h"
#include "winfs/mount_point_tables.h"
#include "winfs/reparse_points.h"
#include "winfs/winfs_test_support.h"

namespace reparse_create_tests {

upath local(const std::string& p) { return upath(ustring(p.c_str()), 1, true); }

// readlink writes no terminator, so the text is cut to the length it returns. It fails for a plain
// file or folder as well as for a missing path, and all of these read as "(no link)".
std::string link_text(const std::string& p) {
  char buf[4096];
  const ssize_t n = readlink(p.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("(no link)") : std::string(buf, static_cast<size_t>(n));
}

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char two[4];
  // Two digits and the terminator fit the four bytes of the buffer.
  for (uint8_t b : bytes) {
    snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// UTF-16 little-endian of an ASCII text, as hex.
std::string utf16_hex(const std::string& text) {
  // "C:" becomes "43003a00": the low byte comes first, then a zero high byte, which is right for
  // ASCII alone. The cast keeps a negative char from being widened into more than two digits.
  std::string out;
  char four[8];
  for (char c : text) {
    snprintf(four, sizeof four, "%02x00", static_cast<unsigned char>(c));
    out += four;
  }
  return out;
}

// Each row prepares what stands at a fresh path, asks for one link and checks the code, the link's
// text and, where given, a log line. The codes seen here are 0 for made, already there or nothing
// to do, 1 for made where something stood, 2 for refused, 3 for failed and 6 for a type that is
// not created.
TEST(reparse_create, codes_on_real_links) {
  line_capture lines;
  scratch_folder dir;
  dir.write("t.txt", "target");
  dir.write("other.txt", "other");
  mkdir((dir / "sub").c_str(), 0755);
  // The targets are relative, so the text read back from a new link is the bare name, such as
  // "t.txt".
  const upath file_target("t.txt", 2), other_target("other.txt", 2), dir_target("sub", 2);
  const fileref none;
  const struct {
    const char* name;
    const char* standing;  // "", "file", "ro-file", "empty-dir", "full-dir" or "link:<text>"
    int32_t type;
    // A reference, yet the mount-point row may bind it to a temporary: brace initialisation of the
    // aggregate extends that temporary's life to that of the array. Copying rows into a container
    // that outlives the array would lose this.
    const upath& target;
    bool overwrite;
    int32_t code;
    const char* after;  // the link's text afterwards; "(no link)" when the path is no link
    const char* line;   // a line written, "" for none checked
  } rows[] = {
      {"file link where nothing stands", "", REPARSE_USER_SYMLINK_FILE, file_target, false, 0, "t.txt", ""},
      {"directory link where nothing stands", "", REPARSE_USER_SYMLINK_DIR, dir_target, false, 0, "sub", ""},
      {"the same link already there", "link:t.txt", REPARSE_USER_SYMLINK_FILE, file_target, false, 0, "t.txt",
       "success (required reparse point already existed)"},
      {"a link to another target", "link:other.txt", REPARSE_USER_SYMLINK_FILE, file_target, false, 2, "other.txt",
       "failed because a reparse point already exists at target location and okToOverwriteExisting==false"},
      {"a file link over a directory link to the same target", "link:sub", REPARSE_USER_SYMLINK_FILE, dir_target, false,
       2, "sub", "Existing type = REPARSE_USER_SYMLINK_DIR, Desired Type = REPARSE_USER_SYMLINK_FILE"},
      {"a plain file, no overwrite", "file", REPARSE_USER_SYMLINK_FILE, file_target, false, 2, "(no link)",
       "failed because a dir/file already exists at target location and okToOverwriteExisting==false"},
      {"a read-only file, overwrite", "ro-file", REPARSE_USER_SYMLINK_FILE, file_target, true, 1, "t.txt", ""},
      {"an empty folder, overwrite", "empty-dir", REPARSE_USER_SYMLINK_DIR, dir_target, true, 1, "sub", ""},
      {"a link to another target, overwrite", "link:other.txt", REPARSE_USER_SYMLINK_FILE, file_target, true, 1,
       "t.txt", ""},
      {"a folder that is not empty, overwrite", "full-dir", REPARSE_USER_SYMLINK_DIR, dir_target, true, 3, "(no link)",
       "(Verify that the existing directory is empty)."},
      {"deduplication point", "", REPARSE_DEDUP, file_target, false, 0, "(no link)", ""},
      {"distributed file system point", "", REPARSE_DFS, file_target, false, 6, "(no link)", ""},
      {"single-instance link over a file, overwrite", "file", REPARSE_SIS, file_target, true, 6, "(no link)", ""},
      {"volume mount point", "", REPARSE_USER_MOUNT_POINT, upath("\\\\?\\Volume{0000}\\", 2), false, 3, "(no link)",
       "CreateMountPoint() Unable to create Mount Point"},
  };
  // The row that expects the "Existing type = ..." line needs tracing, because CreateReparsePoint
  // writes it only while trace_on() holds.
  xflag_guard trace(30, 0x8);
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this a row could pass on a line that an earlier row had written.
    lines.clear();
    // Rows get the paths l0, l1, l2 and so on, so what one leaves behind cannot stand in the way
    // of the next.
    const std::string link = dir / ("l" + std::to_string(n++));
    const std::string standing = row.standing;
    if (standing == "file" || standing == "ro-file") {
      // The scratch folder's write takes a name relative to the folder, so the folder's path and
      // the slash after it are cut off: the last part, such as "l5", remains.
      dir.write(link.substr(dir.path().size() + 1), "old");
      if (standing == "ro-file") chmod(link.c_str(), 0444);
    } else if (standing == "empty-dir" || standing == "full-dir") {
      mkdir(link.c_str(), 0755);
      if (standing == "full-dir") dir.write(link.substr(dir.path().size() + 1) + "/keep", "k");
    } else if (standing.rfind("link:", 0) == 0) {
      // The text after "link:" goes into the link unchanged, so "link:other.txt" makes a link
      // reading "other.txt". A failure ends the test, as the row would otherwise run against an
      // empty path.
      ASSERT_EQ(symlink(standing.substr(5).c_str(), link.c_str()), 0);
    }
    EXPECT_EQ(ReparsePoints::CreateReparsePoint(row.type, local(link), row.target, none, 0, row.overwrite), row.code);
    EXPECT_EQ(link_text(link), row.after);
    if (*row.line) EXPECT_TRUE(lines.contains(row.line)) << row.line;
    // A refusal must leave the old file's contents alone, not just its name.
    if (standing == "file" && row.code == 2) EXPECT_EQ(read_test_file(link), "old");
    // The folder cannot be removed, so the link's creation fails on the occupied path. Both
    // messages are expected: the hint about an empty directory through the row's line, and the
    // error here. The file inside must survive.
    if (standing == "full-dir") {
      EXPECT_EQ(read_test_file(link + "/keep"), "k");
      EXPECT_TRUE(lines.contains("Error: Failed to create SymLink(D)"));
    }
  }
  EXPECT_EQ(read_test_file(dir / "t.txt"), "target");  // no link ever wrote through to its target
}

TEST(reparse_create, a_junction_is_a_directory_link_here_and_a_long_target_is_refused) {
  line_capture lines;
  scratch_folder dir;
  mkdir((dir / "sub").c_str(), 0755);
  // The target is given without a trailing separator, but the junction's names are built with one,
  // which is why the link reads "sub/" below.
  EXPECT_EQ(ReparsePoints::CreateReparsePoint(REPARSE_USER_DIR_JUNCTION, local(dir / "j"), local(dir / "sub"),
                                              fileref(), 0x10, false),
            0);
  EXPECT_EQ(link_text(dir / "j"), dir / "sub/");
  // Names beyond the 16,384 bytes of reparse data: refused before the folder is made.
  const upath far(ustring(("C:\\" + std::string(9000, 'x')).c_str()), 2);
  // With "C:\" and the trailing separator the print name has 9,004 units, or 18,008 bytes, so it
  // breaks the limit by itself.
  EXPECT_EQ(
      ReparsePoints::CreateReparsePoint(REPARSE_USER_DIR_JUNCTION, local(dir / "long"), far, fileref(), 0x10, false),
      3);
  struct stat st {};
  // lstat does not follow links, so a link with a missing target would be noticed here too. A
  // nonzero result means that nothing stands at the path.
  EXPECT_NE(lstat((dir / "long").c_str(), &st), 0);
  EXPECT_TRUE(lines.contains("Warning: Unable to set reparse point ["));
}

// Checks the request byte by byte as the fake provider recorded it, then the names for a volume
// GUID path, then a failure between making the folder and setting its data.
TEST(reparse_create, junction_request_bytes) {
  winfs_fakes fakes;
  fakes.reparse.add_dir("C:\\data");
  EXPECT_EQ(ReparsePoints::CreateReparsePoint(REPARSE_USER_DIR_JUNCTION, upath("C:\\j"), upath("C:\\data"), fileref(),
                                              0x10, false),
            0);
  const auto requests = fakes.reparse.requests();
  // Exactly one request shows that the data is set in a single call.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, "c:\\j");
  // Tag, data length 52 (24 + 16 + 12), reserved, substitute at 0 of 24 bytes, print at 26 of 16,
  // the names with their terminators; the request is the data length plus 8 bytes long.
  EXPECT_EQ(hex(requests[0].second),
            "030000a0"
            "3400"
            "0000"
            "0000"
            "1800"
            "1a00"
            "1000" +
                utf16_hex("\\??\\C:\\data\\") + "0000" + utf16_hex("C:\\data\\") + "0000");
  EXPECT_EQ(requests[0].second.size(), 60u);

  // A volume GUID path loses its "\\?\" prefix in both names.
  const std::vector<uint8_t> volume = ReparsePoints::JunctionRequest(upath("\\\\?\\Volume{1234}", 2));
  reparse_buffer::contents c;
  ASSERT_TRUE(reparse_buffer::parse(volume.data(), volume.size(), c));
  EXPECT_STREQ(c.substitute_name.c_str(), "\\??\\Volume{1234}\\");
  EXPECT_STREQ(c.print_name.c_str(), "Volume{1234}\\");

  // A folder that cannot be opened: the junction is not set.
  fakes.reparse.failing["OpenReparsePoint|c:\\k"] = 5;
  line_capture lines;
  EXPECT_EQ(ReparsePoints::CreateReparsePoint(REPARSE_USER_DIR_JUNCTION, upath("C:\\k"), upath("C:\\data"), fileref(),
                                              0x10, false),
            3);
  EXPECT_TRUE(lines.contains("Unable to create Directory Junction, CreateFile(C:\\k) failed: 5"));
}

// The mount point is made before the release is switched, since the switch lasts until the end of
// the test.
TEST(reparse_create, a_mount_point_enters_the_mount_table_and_old_releases_make_no_links) {
  winfs_fakes fakes;
  EXPECT_EQ(ReparsePoints::CreateReparsePoint(REPARSE_USER_MOUNT_POINT, upath("C:\\Mnt\\E"),
                                              upath("\\\\?\\Volume{e}\\", 2), fileref(), 0, false),
            0);
  EXPECT_TRUE(fakes.reparse.exists("C:\\Mnt\\E"));
  // Looked up in lower case although the folder was given as "C:\Mnt\E", because the table's keys
  // are stored lower-cased.
  EXPECT_STREQ(win_mount_points_mapping().lookup("c:\\mnt\\e").c_str(), "\\\\?\\Volume{e}\\");

  // While this scope lives, the Vista check fails and CreateSymLink does not call the provider at
  // all. The result is the general failure code 3, with nothing made at the path.
  windows_version_scope windows2000(10);
  line_capture lines;
  EXPECT_EQ(
      ReparsePoints::CreateReparsePoint(REPARSE_USER_SYMLINK_FILE, upath("C:\\f"), upath("C:\\t"), fileref(), 0, false),
      3);
  EXPECT_FALSE(fakes.reparse.exists("C:\\f"));
  // The expected text stops at the opening quote because what follows is the error's own
  // description.
  EXPECT_TRUE(lines.contains("Error: Failed to create SymLink(F) 'C:\\f', returned '"));
}

}  // namespace reparse_create_tests
