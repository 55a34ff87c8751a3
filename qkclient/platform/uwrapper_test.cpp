/*
 * Checks the system wrappers and the drive mapping below them against real files, pipes, a pseudo
 * terminal and an installed locale. The drive table, the xflag words, the assertion exceptions and
 * the tracing switch belong to the whole process, so a test that changes one puts it back before
 * it ends. Messages are checked through a line_capture, which has to exist before the call that
 * writes them. The expected texts count on a UTC time zone and on the en_US.UTF-8 locale being
 * installed.
 */
#include "platform/uwrapper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/exceptions.h"
#include "base/xflag.h"
#include "capture.h"
#include "platform/native_path.h"
#include "scratch_folder.h"
#include "text/datetime.h"
#include "text/zone_guard_test.h"

namespace {

// A private scratch folder, removed with its files afterwards.
class scratch_dir {
 public:
  scratch_dir() {
    // A writable array and not a literal pointer, because mkdtemp replaces the X letters in place.
    char tmpl[] = "/tmp/qk_uwrapper_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~scratch_dir() {
    // The path consists of the template and the letters mkdtemp chose, so single quotes are enough
    // for the shell.
    std::string cmd = "rm -rf '" + path_ + "'";
    (void)system(cmd.c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(native_path, posix_paths_pass_and_drives_map) {
  // Starts from an empty table, so no mapping from another test can answer for the ones set here.
  native_path::clear();
  native_path::set_drive("D:", "/srv/d");
  // Set in mixed case and with a slash at the end of the folder. The last row asks in another case
  // and expects exactly one slash at the joint.
  native_path::set_drive("\\\\Host\\Share", "/srv/share/");
  struct row {
    const char* in;
    const char* out;
  } rows[] = {
      {"/var/log/x", "/var/log/x"},
      {"relative\\name", "relative/name"},  // a backslash names a folder, as in the path layer's form
      {"d:\\SQL\\Data\\db.mdf", "/srv/d/SQL/Data/db.mdf"},
      {"D:/a/./b/../c", "/srv/d/a/c"},
      {"D:\\..\\..\\etc\\passwd", "/srv/d/etc/passwd"},  // never above the drive's root
      {"D:", "/srv/d"},
      {"\\\\host\\SHARE\\dir\\f.bak", "/srv/share/dir/f.bak"},
  };
  for (const row& r : rows) {
    std::string out, error;
    // An assertion and not an expectation, because out means nothing once the mapping has failed.
    ASSERT_TRUE(native_path::map(r.in, out, &error)) << r.in << ": " << error;
    EXPECT_EQ(out, r.out) << r.in;
  }
  std::string out, error;
  EXPECT_FALSE(native_path::map("q:\\x", out, &error));
  // The drive was asked for as "q:" but is reported in upper case.
  EXPECT_NE(error.find("drive \"Q:\""), std::string::npos) << error;
  EXPECT_FALSE(native_path::map("\\\\other\\share\\x", out, &error));
  EXPECT_NE(error.find("\\\\other\\share"), std::string::npos) << error;
  EXPECT_FALSE(native_path::is_windows_form("/x"));
  EXPECT_TRUE(native_path::is_windows_form("C:"));
  native_path::clear();
}

TEST(native_path, long_form_prefix_is_dropped_and_native_paths_map_back) {
  native_path::clear();
  // This time the drive comes without its colon and the folder with a closing slash; both
  // spellings must give the same mapping as "D:" and "/srv/d".
  native_path::set_drive("D", "/srv/d/");
  native_path::set_drive("\\\\Host\\Share", "/srv/share");
  // Lies inside the folder of D, so a native path below it matches two mappings and the way back
  // has to choose between them.
  native_path::set_drive("E:", "/srv/d/sub");
  struct row {
    const char* in;
    const char* out;
  } rows[] = {
      {"\\\\?\\D:\\SQL\\db.mdf", "/srv/d/SQL/db.mdf"},
      {"\\\\.\\d:", "/srv/d"},
      {"//?/D:/x", "/srv/d/x"},
      {"\\\\?\\UNC\\host\\share\\f.bak", "/srv/share/f.bak"},
  };
  for (const row& r : rows) {
    std::string out, error;
    ASSERT_TRUE(native_path::map(r.in, out, &error)) << r.in << ": " << error;
    EXPECT_EQ(out, r.out) << r.in;
    EXPECT_TRUE(native_path::is_windows_form(r.in)) << r.in;
  }
  std::string out, error;
  // A volume name after the long-form prefix is neither a drive letter nor a share, so it counts
  // as an unmapped drive and is reported whole.
  EXPECT_FALSE(native_path::map("\\\\?\\Volume{1234}\\a", out, &error));
  EXPECT_NE(error.find("drive \"\\\\?\\Volume{1234}\""), std::string::npos) << error;

  struct back {
    const char* native;
    bool mapped;
    const char* windows;
  } backs[] = {
      {"/srv/d/SQL/db.mdf", true, "D:\\SQL\\db.mdf"},
      {"/srv/d", true, "D:\\"},
      {"/srv/d/sub/x", true, "E:\\x"},  // the deepest mapped folder wins
      {"/srv/share/f.bak", true, "\\\\Host\\Share\\f.bak"},
      {"/srv/dd/x", false, ""},  // a folder name that only begins like a mapped one
      {"relative/x", false, ""},
  };
  for (const back& b : backs) {
    std::string windows;
    EXPECT_EQ(native_path::to_windows(b.native, windows), b.mapped) << b.native;
    // Also checked for the rows without a mapping, where the output text must stay empty.
    EXPECT_EQ(windows, b.windows) << b.native;
  }
  native_path::clear();
}

TEST(uwrapper, file_calls_on_utf8_names_and_mapped_drives) {
  scratch_dir dir;
  // From here on the same folder has two names. The test makes a file under one and looks for it
  // under the other, which shows that both reach the same place.
  native_path::set_drive("X", dir.path().c_str());
  std::string name = dir / "f\xc3\xa4hre.txt";  // UTF-8 name
  int fd = uwrapper::open(name.c_str(), O_CREAT | O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "abc", 3), 3);
  // The caller passed no O_CLOEXEC, so the flag can only come from the wrapper.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  EXPECT_EQ(uwrapper::access(name.c_str()), 0);
  struct stat st;
  EXPECT_EQ(uwrapper::stat("X:\\f\xc3\xa4hre.txt", &st, sizeof st), 0);
  EXPECT_EQ(st.st_size, 3);
  // With no buffer the size is not looked at, and 0 passes.
  EXPECT_EQ(uwrapper::stat(name.c_str(), nullptr, 0), 0);
  EXPECT_EQ(uwrapper::rename("X:\\f\xc3\xa4hre.txt", "X:\\g.txt"), 0);
  EXPECT_EQ(uwrapper::mkdir("X:\\sub"), 0);
  EXPECT_EQ(uwrapper::rmdir((dir / "sub").c_str()), 0);
  EXPECT_EQ(uwrapper::unlink((dir / "g.txt").c_str()), 0);
  EXPECT_EQ(uwrapper::access((dir / "g.txt").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);

  line_capture lines;
  // Cleared first, because the check above left ENOENT behind and would let the next one pass by
  // itself.
  errno = 0;
  EXPECT_EQ(uwrapper::unlink("Y:\\g.txt"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(lines.contains("uwrapper::unlink no drive mapping for drive \"Y:\""));
  native_path::clear();
}

TEST(uwrapper, stat_with_a_wrong_record_size_is_an_assertion) {
  // Makes a failed assertion of this source name throw, which EXPECT_THROW needs. It is removed
  // again right after the call, so later tests do not inherit it.
  debug::addsrcfileexception("uwrapper", 3);
  line_capture lines;
  struct stat st;
  // The path is valid, so only the size can be the cause: 56 is not the size of this system's stat
  // record.
  EXPECT_THROW(uwrapper::stat("/", &st, 56), server_exception);
  debug::removesrcfileexception("uwrapper");
  EXPECT_TRUE(lines.contains("assert exception (false), uwrapper"));
}

TEST(uwrapper, fopen_marks_only_new_files_when_asked) {
  scratch_dir dir;
  uint32_t saved = xflag[18];
  for (bool flag : {false, true}) {
    // Only the one bit changes; the other bits of the word keep their saved values in both rounds.
    xflag[18] = flag ? (saved | 0x4000) : (saved & ~0x4000u);
    std::string p = dir / (flag ? "on.log" : "off.log");
    FILE* f = uwrapper::fopen(p.c_str(), "at", true);
    ASSERT_TRUE(f);
    fputs("one\n", f);
    fclose(f);
    f = uwrapper::fopen(p.c_str(), "a", true);  // exists now: no second mark
    fputs("two\n", f);
    fclose(f);
    // The mark stands once, ahead of the first line. The second open found the file in place and
    // only appended.
    EXPECT_EQ(read_test_file(p), flag ? std::string("\xef\xbb\xbfone\ntwo\n") : std::string("one\ntwo\n"));
  }
  xflag[18] = saved;
}

TEST(uwrapper, environment) {
  EXPECT_STREQ(uwrapper::getenv("QK_SURELY_UNSET_VARIABLE").c_str(), "");
  EXPECT_EQ(uwrapper::setenv("QK_UW_TEST", "v\xc3\xa4"), 0);
  EXPECT_STREQ(uwrapper::getenv("QK_UW_TEST").c_str(), "v\xc3\xa4");
  EXPECT_EQ(uwrapper::setenv("QK_UW_TEST", ""), 0);
  // Asks the C runtime directly, since the wrapper answers an empty text both for a removed
  // variable and for an empty one.
  EXPECT_EQ(::getenv("QK_UW_TEST"), nullptr);
}

TEST(uwrapper, strftime_always_terminates) {
  struct tm fields {};
  // Years count from 1900 and months from 0, so 115 and 11 mean December 2015.
  fields.tm_year = 115;
  fields.tm_mon = 11;
  fields.tm_mday = 20;
  fields.tm_hour = 10;
  fields.tm_min = 15;
  fields.tm_sec = 30;
  fields.tm_wday = 0;
  char buf[64];
  EXPECT_EQ(uwrapper::strftime(buf, sizeof buf, &fields, false), 24u);
  EXPECT_STREQ(buf, "Sun Dec 20 10:15:30 2015");
  char small[8];
  // Filled with a letter, so the zero byte that ends the text can only come from the call.
  memset(small, 'x', sizeof small);
  EXPECT_EQ(uwrapper::strftime(small, sizeof small, &fields, false), 0u);
  // Eight bytes hold seven characters and the terminator. The text is cut there, and the answer 0
  // tells that it did not fit.
  EXPECT_STREQ(small, "Sun Dec");
  EXPECT_STREQ(uwrapper::asctime(fields).c_str(), "Sun Dec 20 10:15:30 2015\n");
  EXPECT_STREQ(uwrapper::ctime(0).c_str(), "Thu Jan  1 00:00:00 1970\n");  // tests run with TZ=UTC
}

// Runs fn with file descriptor 2 replaced by fd.
template <class F>
void with_stderr(int fd, F fn) {
  // Whatever is still buffered belongs to the old target and must leave before descriptor 2
  // changes. The flush after fn does the same for the new target.
  fflush(stderr);
  int saved = dup(2);
  dup2(fd, 2);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
}

TEST(uwrapper, console_writer) {
  char path[] = "/tmp/qk_console_XXXXXX";
  // A stream that is neither standard output nor standard error; the writer must refuse it and
  // leave the file empty.
  FILE* other = fdopen(mkstemp(path), "w");
  EXPECT_EQ(uwrapper::fprintf(other, "%s", "never"), -1);
  fclose(other);
  EXPECT_EQ(read_test_file(path), "");
  unlink(path);

  // Redirected output gets the bytes as they are, valid UTF-8 or not.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  int r1 = 0, r2 = 0;
  with_stderr(pipefd[1], [&] {
    r1 = uwrapper::fprintf(stderr, "<%s>", "\xc3\xa4");
    r2 = uwrapper::fprintf(stderr, "%s", "\xff");
  });
  close(pipefd[1]);
  char got[16] = {};
  // Four bytes of "<ä>" and the single byte 0xff. Both writes are already in the pipe, so one read
  // gets them all.
  EXPECT_EQ(read(pipefd[0], got, sizeof got), 5);
  close(pipefd[0]);
  EXPECT_STREQ(got, "<\xc3\xa4>\xff");
  EXPECT_EQ(r1, 4);
  EXPECT_EQ(r2, 1);

  // A terminal gets valid UTF-8 in one write, answered by the success value.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  int r3 = 0;
  with_stderr(slave, [&] { r3 = uwrapper::fprintf(stderr, "%s", "\xc3\xa4"); });
  // The text has two bytes, so the answer 1 shows that the terminal branch ran and not the C
  // runtime's byte count.
  EXPECT_EQ(r3, 1);
  char tty[8] = {};
  EXPECT_EQ(read(master, tty, sizeof tty), 2);
  EXPECT_STREQ(tty, "\xc3\xa4");
  close(slave);
  close(master);
}

TEST(uwrapper, command_line_copies_every_argument) {
  // A null in the middle and an empty text at the end: the first must stay null, the second must
  // become a real empty string.
  const char* argv[] = {"qksql", nullptr, "--x=\xc3\xa4", ""};
  char** out = uwrapper::command_line_utf8(4, argv);
  ASSERT_TRUE(out);
  EXPECT_STREQ(out[0], "qksql");
  EXPECT_EQ(out[1], nullptr);
  EXPECT_STREQ(out[2], "--x=\xc3\xa4");
  EXPECT_STREQ(out[3], "");
  EXPECT_EQ(out[4], nullptr);
  // All texts share one block that begins at the first argument, so this single call releases them
  // together; the pointer array is released separately.
  safefree(out[0], true);
  safefree(out, true);
  char** none = uwrapper::command_line_utf8(0, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none[0], nullptr);
  safefree(none, true);
}

TEST(uwrapper, locale_names) {
  line_capture lines;
  // The mapping messages are traces, so tracing must be on for the capture to see them.
  debug::set_tracing(true);
  EXPECT_STREQ(uwrapper::locale_name("en", "us").c_str(), "en_US.UTF-8");
  EXPECT_TRUE(lines.contains("Locale string mapping successful: en_US.UTF-8"));
  EXPECT_STREQ(uwrapper::locale_name("DE", "de").c_str(), "de_DE.UTF-8");
  EXPECT_STREQ(uwrapper::locale_info(nullptr, "de-DE", uwrapper::LOCALE_SENGCOUNTRY).c_str(), "Germany");
  EXPECT_STREQ(uwrapper::locale_name("", "us").c_str(), "");
  EXPECT_TRUE(lines.contains("Invalid (empty) language or region string (language: , region: us)"));
  EXPECT_STREQ(uwrapper::locale_name("xx", "us").c_str(), "");
  // The region "us" is known, yet it maps to nothing as well, because locale_info answers only
  // when both halves are known.
  EXPECT_TRUE(lines.contains("Locale language string mapping failed (language: \"xx\"->\"\", region: \"us\"->\"\")"));
  debug::set_tracing(false);
}

// The name is one this system's locale calls take: the locale loads (scripts/setup.sh generates
// it), and date texts come out in its form instead of the C locale's.
TEST(uwrapper, locale_name_loads_a_real_locale) {
  ustring name = uwrapper::locale_name("en", "us");
  locale_t loc = newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(nullptr));
  ASSERT_NE(loc, static_cast<locale_t>(nullptr)) << name.c_str() << " is not installed: run scripts/setup.sh";
  freelocale(loc);
  zone_guard tz("UTC");
  datetime t = datetime::from_unix_seconds(1450606530);  // 2015-12-20 10:15:30 UTC
  EXPECT_STREQ(t.to_locale_ustring(name, true).c_str(), "Sun 20 Dec 2015 10:15:30 AM UTC");
  EXPECT_STREQ(t.to_locale_ustring("C", true).c_str(), "Sun Dec 20 10:15:30 2015");
}

TEST(uwrapper, host_names) {
  // Loopback has a name in every hosts file; whatever it is, it comes lower case and alone.
  std::vector<ustring> names = uwrapper::gethostbyaddr(0x7f000001);
  // Having no name at all is accepted too, so the test does not depend on how the machine resolves
  // loopback.
  ASSERT_LE(names.size(), 1u);
  for (const ustring& n : names) EXPECT_STREQ(n.c_str(), n.lower().c_str());
}

}  // namespace
