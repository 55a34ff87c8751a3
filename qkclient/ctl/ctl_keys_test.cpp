/*
 * Exercises the key store through real files: a test writes a file into a scratch folder, sets its
 * mode or owner, loads it, and then looks at the keys, the captured log lines or load_error. The
 * keys, the last error and the remembered path are shared by the whole process, as is QK_KEYFILE.
 * Tests that depend on a given start therefore set it up themselves, and those that change the
 * variable put it back.
 */
#include "ctl/ctl_keys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "capture.h"
#include "ctl/ctl_keys_test_support.h"
#include "scratch_folder.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace ctl_keys_tests {

namespace {

// The bytes count up from 00 to 0f, so a swapped or shifted byte shows at either end. The log
// checks search for 0102030405, a run of digits from this value.
const std::string kBody = "ctl_body_key=000102030405060708090a0b0c0d0e0f\n";

TEST(ctl_keys_test, a_protected_file_loads_both_keys) {
  scratch_folder dir;
  // One file covers the lenient side of the parser: an indented comment, a blank line, spaces
  // around '=', upper-case digits and a comment after the value.
  std::string path = dir.write("qkkeys.conf", "  # keys\n\n" + kBody +
                                                  "agent_capsule_key = FFEEDDCCBBAA99887766554433221100 # capsule\n");
  for (mode_t mode : {0600, 0400}) {
    chmod(path.c_str(), mode);
    line_capture lines;
    ASSERT_TRUE(ctl_keys::load(ustring(path.c_str())));
    unsigned char k[16];
    ASSERT_TRUE(ctl_keys::get(ctl_keys::kind_ctl_body, k));
    EXPECT_EQ(k[0], 0x00);
    EXPECT_EQ(k[15], 0x0f);
    ASSERT_TRUE(ctl_keys::get(ctl_keys::kind_agent_capsule, k));
    EXPECT_EQ(k[0], 0xff);
    EXPECT_EQ(k[15], 0x00);
    // Kind 3 would be one past the last of the three slots, so get has to refuse it before
    // indexing.
    EXPECT_FALSE(ctl_keys::get(3, k));
    // No key value reaches a log line.
    for (const std::string& l : lines.lines()) EXPECT_EQ(l.find("0102030405"), std::string::npos) << l;
  }
  ctl_keys::clear();
  unsigned char k[16];
  EXPECT_FALSE(ctl_keys::get(ctl_keys::kind_ctl_body, k));
}

TEST(ctl_keys_test, a_file_that_is_missing_open_or_malformed_loads_nothing) {
  scratch_folder dir;
  // Each row breaks one rule and leaves the rest in order, so the cause can come from that rule
  // alone. The mode rows hold a valid key; the content rows have mode 0600.
  struct row {
    const char* name;
    std::string content;
    mode_t mode;
    const char* cause;
  } rows[] = {
      {"group-readable", kBody, 0640, "is open to group or others (mode 0640); it must be 0600 or 0400"},
      {"world-readable", kBody, 0604, "is open to group or others (mode 0604)"},
      {"short key", "ctl_body_key=0001020304\n", 0600, "line 1: ctl_body_key is not 32 hexadecimal digits"},
      {"not hex", "ctl_body_key=000102030405060708090a0b0c0d0e0g\n", 0600, "line 1: ctl_body_key is not 32 hexadecimal digits"},
      {"unknown name", kBody + "body_key=00\n", 0600,
       "line 2 is not ctl_body_key=<hex> or agent_capsule_key=<hex>"},
      {"no body key", "agent_capsule_key=000102030405060708090a0b0c0d0e0f\n", 0600, "has no ctl_body_key"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A good file first, so the failure is seen to clear the keys held.
    test_keys good;
    ASSERT_TRUE(good.ok());
    std::string path = dir.write("qkkeys.conf", r.content);
    chmod(path.c_str(), r.mode);
    line_capture lines;
    EXPECT_FALSE(ctl_keys::load(ustring(path.c_str())));
    // The cause may be just the start of the logged one: the 0604 row leaves out the advice that
    // follows the mode.
    EXPECT_TRUE(lines.contains("Control channel key file '" + path + "' " + r.cause)) << lines.lines().size();
    unsigned char k[16];
    EXPECT_FALSE(ctl_keys::get(ctl_keys::kind_ctl_body, k));
    for (const std::string& l : lines.lines()) EXPECT_EQ(l.find("0102030405"), std::string::npos) << l;
  }
  line_capture lines;
  std::string missing = dir / "none.conf";
  EXPECT_FALSE(ctl_keys::load(ustring(missing.c_str())));
  EXPECT_TRUE(lines.contains("Control channel key file '" + missing + "' does not exist: it holds two lines"));
  // A folder can be opened read-only, so it gets past open and is turned away by the file type
  // check.
  EXPECT_FALSE(ctl_keys::load(ustring(dir.path().c_str())));
  EXPECT_TRUE(lines.contains("Control channel key file '" + dir.path() + "' is not a regular file"));
}

// A missing key file is told its two keys and how to make one: the command it is given, run as
// given, makes a file that loads.
TEST(ctl_keys_test, a_missing_file_says_how_to_make_one_and_that_way_works) {
  scratch_folder dir;
  // The space in the folder name makes the command fail unless it quotes the path.
  const std::string folder = dir / "etc dir";
  const std::string missing = folder + "/qkkeys.conf";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  EXPECT_FALSE(ctl_keys::load(ustring(missing.c_str())));
  const std::string said = ctl_keys::load_error().to_std();
  const std::string head = "control channel key file '" + missing +
                           "' does not exist: it holds two lines, "
                           "ctl_body_key=<32 hexadecimal digits> and agent_capsule_key=<32 hexadecimal digits>";
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(said.rfind(head, 0), 0u) << said;
  const size_t with = said.find("make one with ");
  ASSERT_NE(with, std::string::npos) << said;
  // 14 is the length of "make one with "; the rest of the message is the command itself.
  const std::string command = said.substr(with + 14);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  struct stat st {};
  ASSERT_EQ(::stat(missing.c_str(), &st), 0);
  // The shell creates the file with 0666 less the command's umask of 077, which gives 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(ctl_keys::load(ustring(missing.c_str()))) << ctl_keys::load_error().c_str();
  unsigned char body[16], capsule[16];
  EXPECT_TRUE(ctl_keys::get(ctl_keys::kind_ctl_body, body));
  EXPECT_TRUE(ctl_keys::get(ctl_keys::kind_agent_capsule, capsule));
  ctl_keys::clear();
}

TEST(ctl_keys_test, a_fifo_under_the_files_name_does_not_block_the_start) {
  // Nobody writes to the FIFO: a load that waited for a writer would never come back. The load
  // runs on a thread of its own, so the test ends either way.
  scratch_folder dir;
  const std::string fifo = dir / "qkkeys.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::promise<bool> loaded;
  std::future<bool> result = loaded.get_future();
  std::thread loader([&] { loaded.set_value(ctl_keys::load(ustring(fifo.c_str()))); });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Still blocked: a writer that opens and closes the FIFO lets the load go on.
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    // Joined before FAIL returns from the test: destroying a thread that is still joinable ends
    // the process, and the thread uses this test's locals by reference.
    loader.join();
    FAIL() << "ctl_keys::load blocked on a FIFO";
  }
  loader.join();
  EXPECT_FALSE(result.get());
  EXPECT_EQ(std::string(ctl_keys::load_error().c_str()),
            "control channel key file '" + fifo + "' is not a regular file");
}

TEST(ctl_keys_test, without_a_key_file_the_error_says_where_keys_are_looked_for) {
  // Drops an error left by an earlier failed load, which load_error would otherwise report first.
  ctl_keys::clear();
  // Only the common start is compared, because an earlier test may already have had a path
  // remembered, and the two messages differ after "read from ".
  EXPECT_EQ(std::string(ctl_keys::load_error().c_str())
                .rfind("no control channel key file is loaded (the keys are "
                       "read from ",
                       0),
            0u);
  const char* saved = getenv("QK_KEYFILE");
  // Copied, because the pointer from getenv may not outlive the change to the variable.
  std::string keep = saved ? saved : "";
  unsetenv("QK_KEYFILE");
  // Called for its side effect: it remembers the path that the next check expects to see named.
  ctl_keys::keyfile_path(ustring("/opt/qk/etc"));
  EXPECT_EQ(std::string(ctl_keys::load_error().c_str()),
            "no control channel key file is loaded (the keys are read from '/opt/qk/etc/qkkeys.conf')");
  if (saved) setenv("QK_KEYFILE", keep.c_str(), 1);
}

TEST(ctl_keys_test, a_file_owned_by_another_user_is_refused) {
  scratch_folder dir;
  std::string path = dir.write("qkkeys.conf", kBody);
  chmod(path.c_str(), 0600);
  // Without root the chown below would fail, so the test is skipped rather than failed.
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  // A group of -1 leaves the group as it is. With the test running as root, 4321 is neither the
  // running user nor root, so the owner check refuses the file.
  ASSERT_EQ(chown(path.c_str(), 4321, static_cast<gid_t>(-1)), 0);
  line_capture lines;
  EXPECT_FALSE(ctl_keys::load(ustring(path.c_str())));
  EXPECT_TRUE(lines.contains("Control channel key file '" + path + "' is owned by user 4321, not by this user or root"));
}

TEST(ctl_keys_test, the_environment_names_the_file_else_the_etc_folder_holds_it) {
  const char* saved = getenv("QK_KEYFILE");
  std::string keep = saved ? saved : "";
  unsetenv("QK_KEYFILE");
  EXPECT_EQ(std::string(ctl_keys::keyfile_path(ustring("/opt/qk/etc")).c_str()), "/opt/qk/etc/qkkeys.conf");
  // A variable that is set but empty counts as not set, so the etc folder is used again.
  setenv("QK_KEYFILE", "", 1);
  EXPECT_EQ(std::string(ctl_keys::keyfile_path(ustring("/opt/qk/etc")).c_str()), "/opt/qk/etc/qkkeys.conf");
  setenv("QK_KEYFILE", "/run/keys/ctl.conf", 1);
  EXPECT_EQ(std::string(ctl_keys::keyfile_path(ustring("/opt/qk/etc")).c_str()), "/run/keys/ctl.conf");
  // Unset when it was not there before, or later tests would be pointed at /run/keys/ctl.conf.
  if (saved) setenv("QK_KEYFILE", keep.c_str(), 1); else unsetenv("QK_KEYFILE");
}

}  // namespace

}  // namespace ctl_keys_tests
