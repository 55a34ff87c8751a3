#include "dirrec/mapiprofile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/memman_test_support.h"
#include "dirrec/mapi_test_support.h"
#include "options/client_config_flags.h"
#include "platform/native_path.h"
#include "scratch_folder.h"
#include "standins/win/registry.h"

namespace {

class mapiprofile_test : public mapi_test {};

// Runs in a child process and without the mapi_test fixture, so the mail library is not bound when
// init is called. init must hand back the binding's own code, 1114, and return early: the
// "Entering" line is there, the "Leaving" line is not, and MAPI's initialise call is never
// reached.
void init_without_the_library() {
  line_capture lines;
  createuserprofile profile;
  CHILD_CHECK_EQ(profile.init(false), 1114);
  CHILD_CHECK(lines.contains("<8943>init Mapi32 failed"));
  CHILD_CHECK(lines.contains("Entering function createuserprofile::init"));
  CHILD_CHECK(!lines.contains("Leaving function createuserprofile::init"));
  CHILD_CHECK_EQ(mapi_standin::counts().initialize, 0);
  // _exit skips the exit handlers and static destructors that the child took over from the test
  // process, and also the destructor of the local profile.
  _exit(0);
}

TEST(mapiprofile, init_without_the_library_reports_and_answers_the_binding) { IN_CHILD(init_without_the_library); }

TEST_F(mapiprofile_test, init_starts_mapi_as_a_service_when_asked) {
  createuserprofile plain;
  EXPECT_EQ(plain.init(false), 0);
  // The block and the flags are recorded for the last initialise call, so the plain start has to
  // be checked before the service start overwrites them.
  EXPECT_FALSE(mapi_standin::counts().last_initialize_had_block);
  createuserprofile service;
  EXPECT_EQ(service.init(true), 0);
  EXPECT_TRUE(service.nt_service);
  EXPECT_TRUE(mapi_standin::counts().last_initialize_had_block);
  EXPECT_EQ(mapi_standin::counts().last_initialize_flags, 0x00010006u);
  EXPECT_TRUE(lines_.contains("Leaving function createuserprofile::init"));
}

// The expected properties are compared as an ordered list of tag and value. The shorter lists are
// the tail of the full one: version 8 drops the first entry and version 12 the first two, which
// leaves 4 - 2 = 2 properties at shift 2, as the log line checked below says.
TEST_F(mapiprofile_test, the_version_chooses_the_properties) {
  const struct {
    int32_t version;
    std::vector<std::pair<ULONG, std::string>> config;
  } cases[] = {
      {14,
       {{PR_PROFILE_UI_STATE, "16384"},
        {PR_PROFILE_CONNECT_FLAGS, "32769"},
        {PR_PROFILE_UNRESOLVED_SERVER, "MAIL01"},
        {PR_PROFILE_UNRESOLVED_NAME, "ann"}}},
      {8,
       {{PR_PROFILE_CONNECT_FLAGS, "32769"},
        {PR_PROFILE_UNRESOLVED_SERVER, "MAIL01"},
        {PR_PROFILE_UNRESOLVED_NAME, "ann"}}},
      {12, {{PR_PROFILE_UNRESOLVED_SERVER, "MAIL01"}, {PR_PROFILE_UNRESOLVED_NAME, "ann"}}},
  };
  // The profile outlives each round because MAPI does not run as a service here, so the second and
  // third rounds create "qkmapi" while one of that name still exists, and must still answer 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    createuserprofile profile;
    ASSERT_EQ(profile.init(false), 0);
    EXPECT_EQ(profile.createmapiprofile("ann", "MAIL01", "qkmapi", c.version), 0);
    EXPECT_EQ(mapi_standin::service_config("qkmapi"), c.config);
    EXPECT_STREQ(profile.profile_name.c_str(), "qkmapi");
    profile.cleanup();
    EXPECT_TRUE(mapi_standin::profile_exists("qkmapi"));  // not a service: the profile stays
  }
  // The log is not cleared between the rounds, so these lines may come from any of the three; the
  // one with shift 2 fits only the version 12 round.
  EXPECT_TRUE(lines_.contains("<8952>MSEMS entry found - 1"));
  EXPECT_TRUE(lines_.contains("<8957>createmapiprofile successfull"));
  EXPECT_TRUE(lines_.contains("Setting 2 properties on MAPI profile (shift: 2)."));
  EXPECT_TRUE(lines_.contains("Leaving function createuserprofile::createmapiprofile"));
  EXPECT_EQ(slept_ms, 3000u);  // one wait before each configuration
}

// The wait comes before each try and is added to a running total. After 20 waits the total is
// 20000, which does not yet end the loop; the 21st wait makes it 21000, above RETRY_TOTAL_MS, and
// the try that follows is the last.
TEST_F(mapiprofile_test, a_configuration_that_keeps_failing_is_tried_21_times) {
  mapi_standin::set_fault("ConfigureMsgService", MAPI_E_NETWORK_ERROR);
  createuserprofile profile;
  ASSERT_EQ(profile.init(false), 0);
  // The caller gets the code of the last configuration, not the 1 that stands for a failure in an
  // earlier step.
  EXPECT_EQ(profile.createmapiprofile("ann", "MAIL01", "qkmapi", 14), MAPI_E_NETWORK_ERROR);
  EXPECT_EQ(mapi_standin::counts().configure, 21);
  EXPECT_EQ(slept_ms, 21000u);
  EXPECT_EQ(count_lines(lines_, "<8954>createmapiprofile: ConfigureMsgService failed: 0x80040115"), 21);
  std::string last_retry;
  // Each retry line carries the total so far, so only the last one can show the full 21000.
  for (const std::string& line : lines_.lines())
    if (line.find("<8955>") != std::string::npos) last_retry = line;
  EXPECT_NE(last_retry.find("<8955>Retry: createmapiprofile sleeping in total 21000"), std::string::npos);
  EXPECT_TRUE(lines_.contains("Warning: Unable to create MAPI profile due to a network issue"));
  EXPECT_TRUE(lines_.contains("<10681>createmapiprofile failed"));
  EXPECT_TRUE(lines_.contains("createmapiprofile failed"));
  profile.cleanup();
}

// A second profile made by one object lets the first one's objects and rows go (and, as a service,
// the first profile); the cleanup leaves nothing held.
TEST_F(mapiprofile_test, a_second_profile_lets_the_first_go) {
  // The baseline is taken before init, so the comparison at the end covers all that this object
  // acquired.
  const mapi_standin::call_counts before = mapi_standin::counts();
  createuserprofile profile;
  ASSERT_EQ(profile.init(true), 0);
  EXPECT_EQ(profile.createmapiprofile("ann", "MAIL01", "first", 14), 0);
  // The counts with exactly one profile held. If the second creation kept any object or buffer of
  // the first, the live counts after it would be higher than these.
  const mapi_standin::call_counts one = mapi_standin::counts();
  EXPECT_EQ(profile.createmapiprofile("bob", "MAIL02", "second", 14), 0);
  EXPECT_EQ(mapi_standin::counts().live_objects, one.live_objects);
  EXPECT_EQ(mapi_standin::counts().live_buffers, one.live_buffers);
  EXPECT_FALSE(mapi_standin::profile_exists("first"));
  EXPECT_TRUE(mapi_standin::profile_exists("second"));
  profile.cleanup();
  EXPECT_FALSE(mapi_standin::profile_exists("second"));
  EXPECT_EQ(mapi_standin::counts().live_objects, before.live_objects);
  EXPECT_EQ(mapi_standin::counts().live_buffers, before.live_buffers);
}

// The rows follow the order of the steps in createmapiprofile, from getting the profile
// administration to reading the service rows. The last row stands for a query that yields no rows,
// which has a message of its own. The leaving flag records that the first three failures return at
// once, while the later ones still pass the "Leaving" line.
TEST_F(mapiprofile_test, a_failure_before_the_configuration_answers_1) {
  const struct {
    const char* fault;
    const char* line;
    bool leaving;
  } cases[] = {
      {"MAPIAdminProfiles",
       "Error: <8945>MAPIAdminProfiles failed error Ox80040115 - Check if Microsoft MAPI and CDO Tools 1.2.1 are "
       "installed!",
       false},
      {"CreateProfile", "Error: <8946>CreateProfile failed return value: 0x80040115", false},
      {"AdminServices", "Error: <8947>AdminServices failed", false},
      {"CreateMsgService", "Error: <8948>Create Message Service failed", true},
      {"GetMsgServiceTable", "Error: <8949>Get Message Service Table failed", true},
      {"HrQueryAllRows", "Error: <8950>HrQueryAllRows failed", true},
      {"HrQueryAllRows without rows", "Error: <8951>The entry MSEMS service is not properly configured", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    lines_.clear();
    // Without the reset, a profile or a configure count from the round before would carry over;
    // the cleared log likewise keeps an old "Leaving" line from satisfying the check.
    mapi_standin::reset();
    mapi_standin::set_fault(c.fault, MAPI_E_NETWORK_ERROR, 1);
    createuserprofile profile;
    ASSERT_EQ(profile.init(false), 0);
    EXPECT_EQ(profile.createmapiprofile("ann", "MAIL01", "qkmapi", 14), 1);
    EXPECT_TRUE(lines_.contains(c.line));
    EXPECT_EQ(lines_.contains("Leaving function createuserprofile::createmapiprofile"), c.leaving);
    // Zero configure calls show that the failure ended the work before the retry loop.
    EXPECT_EQ(mapi_standin::counts().configure, 0);
    profile.cleanup();
  }
}

TEST_F(mapiprofile_test, cleanup_deletes_the_profile_of_a_service) {
  createuserprofile profile;
  ASSERT_EQ(profile.init(true), 0);
  ASSERT_EQ(profile.createmapiprofile("ann", "MAIL01", "qkmapi", 14), 0);
  profile.cleanup();
  EXPECT_FALSE(mapi_standin::profile_exists("qkmapi"));
  EXPECT_EQ(mapi_standin::counts().uninitialize, 1);
  // cleanup must leave the pointers null, because the destructor runs afterwards and releases
  // whatever is still held.
  EXPECT_EQ(profile.service_table, nullptr);
  EXPECT_EQ(profile.profile_admin, nullptr);
}

// The profiles name the mail server and its credentials: their folder is a private one in the var
// folder, never a fixed path whoever makes it first would own.
TEST_F(mapiprofile_test, the_profile_folder_is_a_private_one_in_the_var_folder) {
  const std::string key = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows Messaging Subsystem";
  scratch_folder scratch;
  client_config_flags options;
  options.set_streams(tmpfile(), tmpfile());
  EXPECT_FALSE(createuserprofile::tempprofilelocaton());  // no var folder
  EXPECT_TRUE(lines_.contains("createuserprofile::tempprofilelocaton no var folder for the MAPI profiles"));
  // tempprofilelocaton and profile_folder are static and find the var folder through the option
  // table, so setting it on this local object is enough for both to see it.
  options.vardir = ustring(scratch.path().c_str());
  const std::string folder = scratch / "mapiprofiles";
  EXPECT_STREQ(createuserprofile::profile_folder().c_str(), folder.c_str());

  // With the folder available but the key gone, the call gets as far as opening the registry key
  // and fails there with code 2.
  win_registry::delete_key(key);
  EXPECT_FALSE(createuserprofile::tempprofilelocaton());
  EXPECT_TRUE(lines_.contains("regkey.open failed return code: 2"));
  win_registry::create_key(key);
  EXPECT_TRUE(createuserprofile::tempprofilelocaton());
  EXPECT_TRUE(lines_.contains("regkey value successfully set"));
  std::vector<std::pair<std::string, std::string>> values;
  ASSERT_TRUE(win_registry::key_values(key, &values));
  // The stored data includes the terminating zero, as registry strings do, so the expected value
  // is one byte longer than the path.
  EXPECT_EQ(values,
            (std::vector<std::pair<std::string, std::string>>{{"profiledirectory", folder + std::string(1, '\0')}}));
  // lstat reports on the name itself, so a symbolic link in the folder's place would show as a
  // link and not as the directory behind it.
  struct stat st {};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder there already is made private; a link planted in its place is not followed.
  chmod(folder.c_str(), 0777);
  EXPECT_TRUE(createuserprofile::tempprofilelocaton());
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  rmdir(folder.c_str());
  const std::string elsewhere = scratch / "elsewhere";
  mkdir(elsewhere.c_str(), 0777);
  // The name now leads to a real directory, so code that followed the link would succeed; the call
  // must refuse instead.
  ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
  lines_.clear();
  EXPECT_FALSE(createuserprofile::tempprofilelocaton());
  EXPECT_TRUE(lines_.contains("the MAPI profile folder " + folder + " cannot be made private"));
  win_registry::delete_key(key);
}

// Drive C is mapped to the scratch folder, where only Prog\Agent exists. That lets the test tell a
// path that is well formed but missing from one that is really there.
TEST_F(mapiprofile_test, the_agent_folder_comes_from_its_service_image_path) {
  scratch_folder scratch;
  native_path::set_drive("C", scratch.path().c_str());
  std::filesystem::create_directories(scratch.path() + "/Prog/Agent");
  const std::string first = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\qkbackup";
  const std::string second = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Velmora Client Agent";
  // Both service keys are deleted first, so one entry at most exists and the answer can come from
  // no other. The substr(19) cuts "HKEY_LOCAL_MACHINE" (18 characters) and its backslash, because
  // open_key takes the root and the subkey apart.
  auto set_image = [&](const std::string& key, uint32_t type, const std::string& bytes) {
    win_registry::delete_key(first);
    win_registry::delete_key(second);
    win_registry::create_key(key);
    win_registry::hkey k = 0;
    ASSERT_EQ(win_registry::open_key("HKEY_LOCAL_MACHINE", key.substr(19).c_str(), 0, &k), 0);
    win_registry::set_value(k, "ImagePath", type, bytes.data(), static_cast<uint32_t>(bytes.size()));
    win_registry::close_key(k);
  };
  // Built by length, since appending the literal "\0" would add nothing.
  const std::string nul(1, '\0');
  // The key column is a label for one of the two service paths. The folder runs to the last
  // backslash: the quoted "C:\Prog\Agent\qkagent.exe" -service loses its opening quote and
  // everything after Agent\.
  const struct {
    const char* key;
    uint32_t type;
    std::string value;
    const char* folder;
  } cases[] = {
      {"first", win_registry::REG_SZ, "\"C:\\Prog\\Agent\\qkagent.exe\" -service" + nul, "C:\\Prog\\Agent\\"},
      {"second", win_registry::REG_EXPAND_SZ, "C:\\Prog\\Agent\\qkagent.exe -service" + nul, "C:\\Prog\\Agent\\"},
      {"first", win_registry::REG_SZ, "C:\\Prog\\Agent\\" + nul, "C:\\Prog\\Agent\\"},  // no program name: all of it
      {"first", win_registry::REG_SZ, "\\\\server\\Agent\\qkagent.exe" + nul, ""},      // no drive letter
      {"first", win_registry::REG_SZ, "C:\\Missing\\qkagent.exe" + nul, ""},            // no such folder
      {"first", win_registry::REG_DWORD, std::string("\x01\0\0\0", 4), ""},             // not a string
      {"first", win_registry::REG_SZ, "C:\\Prog\\Agent\\qkagent.exe", ""},              // no terminating zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    set_image(std::string(c.key) == "first" ? first : second, c.type, c.value);
    // The folder starts out as "stale", so a case expecting "" also proves that a failure clears
    // the caller's variable.
    ustring folder("stale"), work;
    EXPECT_STREQ(createuserprofile::agent_install_folder(folder, work).c_str(), c.folder);
    EXPECT_STREQ(folder.c_str(), c.folder);
  }
  win_registry::delete_key(first);
  win_registry::delete_key(second);
  // With neither service key present, the answer is empty as well.
  ustring folder, work;
  EXPECT_TRUE(createuserprofile::agent_install_folder(folder, work).isempty());
  // The drive mapping is not tied to this test's objects and has to be taken back by hand, as the
  // scratch folder behind it goes away.
  native_path::remove_drive("C");
}

}  // namespace
