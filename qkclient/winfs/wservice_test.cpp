// The cluster-shared-volume probe and the service queries against the fake providers and the
// registry stand-in.
#include "winfs/wservice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "capture.h"
#include "platform/osversion.h"
#include "standins/win/registry.h"
#include "winfs/winfs_test_support.h"

namespace wservice_tests {

constexpr const char* kServices = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\";

class service_queries : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the variable the storage folder falls back to the C: drive, whatever machine the
    // tests run on.
    unsetenv("SystemDrive");
    win_registry::clear();
  }
  void TearDown() override {
    win_registry::clear();
    // A test may have made the system look like a Preinstallation Environment; the kept version
    // information must not reach the next one.
    win_os_version_info::discard();
    EXPECT_EQ(fakes.services.open_handles(), 0);  // every handle opened was closed
  }
  // An agent needs both halves: the enumeration finds the service in the fake manager, while its
  // command line is read from the registry.
  void add_agent(const char* name, const char* image, uint32_t start_type = 2) {
    fakes.services.add_service({.name = name, .display = ustring(name) + " display", .start_type = start_type});
    win_registry::set_string(std::string(kServices) + name, "ImagePath", image);
  }
  winfs_fakes fakes;
  line_capture lines;
};

TEST_F(service_queries, the_state_of_a_service) {
  fakes.services.add_service({.name = "Running"});
  fakes.services.add_service({.name = "Broken", .status_error = 6});
  EXPECT_EQ(query_service_state("Running", ""), 4 | 0x20000000);
  EXPECT_EQ(query_service_state("Broken", ""), -1);  // opened, state unknown: still reads as installed
  // 1060 is 0x424 and lacks the bit 0x20000000, so it cannot be taken for a state.
  EXPECT_EQ(query_service_state("Missing", ""), 1060);
  fakes.services.manager_error = 5;
  EXPECT_EQ(query_service_state("Running", ""), 5);
}

TEST_F(service_queries, stopping_waits_for_the_stop_within_30_seconds) {
  fakes.services.add_service({.name = "Stopped", .state = ServiceProvider::SERVICE_STOPPED});
  EXPECT_EQ(stop_service("Stopped", ""), 0u);
  EXPECT_EQ(fakes.services.calls("ControlService"), 0);  // nothing to stop

  // Reads as stopped at the second read after the control, hence two pauses.
  fakes.services.add_service({.name = "Quick", .wait_hint_ms = 0, .stop_reads = 2});
  EXPECT_EQ(stop_service("Quick", ""), 0u);
  EXPECT_EQ(fakes.services.calls("ControlService"), 1);
  // A hint of 0 does not make the wait spin: each pause is at least a second.
  EXPECT_EQ(fakes.services.sleeps(), (std::vector<uint32_t>{1000, 1000}));

  // The hint of ten minutes is cut to 10 s. Three such pauses reach 30000 ms, which is not yet
  // past the limit; a last one of 1 ms gives 30001 and the timeout.
  fakes.services.add_service({.name = "Stuck", .wait_hint_ms = 600000, .stop_reads = -1});
  const uint64_t started = fakes.services.now;
  EXPECT_EQ(stop_service("Stuck", ""), 1460u);
  // Pauses of at most 10 s, and none past the limit by more than a moment.
  EXPECT_LE(fakes.services.now - started, 30001u);
  EXPECT_GT(fakes.services.now - started, 30000u);

  // A stop already under way is waited for before any control is sent.
  fakes.services.add_service({.name = "Pending", .state = ServiceProvider::SERVICE_STOP_PENDING, .stop_reads = 2});
  // The fake counts calls over the whole test, so the check compares with the count before this
  // stop.
  const int controls = fakes.services.calls("ControlService");
  EXPECT_EQ(stop_service("Pending", ""), 0u);
  EXPECT_EQ(fakes.services.calls("ControlService"), controls);
  EXPECT_EQ(stop_service("Missing", ""), 1060u);
  EXPECT_EQ(start_service("Stopped", ""), 0u);
  EXPECT_EQ(query_service_state("Stopped", ""), 4 | 0x20000000);
}

// Covers three ways to fail: opening the manager, opening the service and reading its
// configuration. The first two answer true and the last false, which is why failed has to be read
// first.
TEST_F(service_queries, the_disabled_test_and_its_failures) {
  fakes.services.add_service({.name = "Off", .start_type = ServiceProvider::SERVICE_DISABLED});
  fakes.services.add_service({.name = "On"});
  fakes.services.add_service({.name = "Bad", .config_error = 5});
  const struct {
    const char* service;
    bool answer;
    int32_t failed;
    const char* message;
  } rows[] = {
      {"Off", true, 0, ""},
      {"On", false, 0, ""},
      {"Missing", true, 1, "Failed to open service."},
      {"Bad", false, 1, "QueryServiceConfig failed."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.service);
    ustring message;
    // A value the function never gives, so the rows that expect 0 prove that it resets failed
    // itself.
    int32_t failed = 7;
    EXPECT_EQ(IsServiceDisabled(r.service, message, failed), r.answer);
    EXPECT_EQ(failed, r.failed);
    EXPECT_EQ(message.to_std(), r.message);
  }
  fakes.services.manager_error = 5;
  ustring message;
  int32_t failed = 0;
  EXPECT_TRUE(IsServiceDisabled("On", message, failed));
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(message.to_std(), "Failed to open Service Control Manager.");
}

TEST_F(service_queries, image_paths_and_quotes) {
  win_registry::set_string(std::string(kServices) + "Svc", "ImagePath", "%SystemRoot%\\svc.exe -k");
  EXPECT_EQ(service_image_path("Svc").to_std(), "%SystemRoot%\\svc.exe -k");  // not expanded
  EXPECT_TRUE(service_image_path("Nothing").isempty());
  EXPECT_TRUE(service_image_path("").isempty());
  // 259 characters and a terminator make exactly the 260 units allowed.
  win_registry::set_string(std::string(kServices) + "Long", "ImagePath", std::string(259, 'x'));
  EXPECT_EQ(service_image_path("Long").bytelength(), 259);
  win_registry::set_string(std::string(kServices) + "Long", "ImagePath", std::string(260, 'x'));
  EXPECT_TRUE(service_image_path("Long").isempty());  // with its terminator it does not fit
  // The value exists but is a number, so its type is refused.
  win_registry::set_dword(std::string(kServices) + "Dword", "ImagePath", 7);
  EXPECT_TRUE(service_image_path("Dword").isempty());

  // Just one matching pair comes off. A lone quote, a pair of two different kinds and a quote with
  // no partner stay as they are.
  const struct {
    const char* text;
    const char* stripped;
  } quotes[] = {{"\"a b\"", "a b"}, {"'x'", "x"}, {"\"", "\""}, {"\"'", "\"'"}, {"\"a", "\"a"}, {"", ""}, {"ab", "ab"}};
  for (const auto& q : quotes) EXPECT_EQ(wservice::strip_quotes(q.text).to_std(), q.stripped) << q.text;
}

TEST_F(service_queries, the_agent_service_of_a_folder) {
  add_agent("Unquoted", "C:\\Program Files\\Acme\\qkagent.exe -service");  // the blank splits it
  // The program name is in upper case and the folder asked for below in lower case: the comparison
  // ignores case.
  add_agent("Agent", "\"C:\\Program Files\\Acme\\QKAGENT.EXE\" -service");
  fakes.services.add_service({.name = "Shared", .type = 0x20});  // not a service of its own process
  ustring service = "none", display = "none";
  EXPECT_TRUE(wservice::query_service_names_by_bindir("c:\\program files\\acme", service, display));
  EXPECT_EQ(service.to_std(), "Agent");
  EXPECT_EQ(display.to_std(), "Agent display");

  // A second enabled one makes the answer false and keeps the first one's names.
  add_agent("Second", "'C:\\Program Files\\Acme\\qkagent.exe'");
  // Both agents match here; the names written for the first stay in place after the second turns
  // the answer to false.
  EXPECT_FALSE(wservice::query_service_names_by_bindir("C:\\Program Files\\Acme", service, display));
  EXPECT_EQ(service.to_std(), "Agent");
  // The doubled quotes are the image's own single quotes inside those of the message: the trace
  // shows the piece before stripping.
  EXPECT_TRUE(
      lines.contains("wservice::query_service_names_by_bindir() Multiple services found "
                     "''C:\\Program Files\\Acme\\qkagent.exe'' 'C:\\Program Files\\Acme\\qkagent.exe' "
                     "'Second display'"));
  EXPECT_FALSE(wservice::query_service_names_by_bindir("C:\\Other", service, display));
}

TEST_F(service_queries, a_disabled_agent_is_passed_over) {
  // Neither the disabled service nor the one whose configuration cannot be read counts as a match,
  // so New is the first and not a second one.
  add_agent("Old", "\"D:\\qk\\qkagent.exe\"", ServiceProvider::SERVICE_DISABLED);
  add_agent("Gone", "\"D:\\qk\\qkagent.exe\"");
  fakes.services.at("Gone").config_error = 5;
  add_agent("New", "\"D:\\qk\\qkagent.exe\"");
  ustring service, display;
  EXPECT_TRUE(wservice::query_service_names_by_bindir("D:\\qk", service, display));
  EXPECT_EQ(service.to_std(), "New");
  EXPECT_TRUE(
      lines.contains("Error: <8033>wservice::query_service_names_by_bindir() error calling IsServiceDisabled: "
                     "'QueryServiceConfig failed.'."));
  // No services at all, or a manager that does not open: false.
  winfs_fakes empty;
  // The registry still holds the three image paths; the answer is false because the manager now in
  // use lists no service.
  EXPECT_FALSE(wservice::query_service_names_by_bindir("D:\\qk", service, display));
  empty.services.manager_error = 5;
  EXPECT_FALSE(wservice::query_service_names_by_bindir("D:\\qk", service, display));
}

// ---- The cluster-shared-volume probe.

TEST_F(service_queries, the_probe_needs_the_cluster_service_and_a_mount_point) {
  // The service is found, so the folder name is set and searched, although the folder does not
  // exist yet.
  fakes.services.add_service({.name = "ClusSvc"});
  ustring folder = "untouched";
  EXPECT_FALSE(wservice::is_csv_service_installed(folder));
  EXPECT_EQ(folder.to_std(), "C:\\ClusterStorage");
  EXPECT_TRUE(lines.contains("is_csv_mount_point: Directory does not exist: 'C:\\ClusterStorage'"));
  EXPECT_TRUE(lines.contains("wservice::is_csv_service_installed: CSV mount point does not exist"));

  // Entries after the first that are mount points (the symbolic-link tag shares its bits) count.
  fakes.reparse.add_dir("C:\\ClusterStorage");
  // Neither the folder itself nor a_plain is a reparse point, so the search goes on to b_link.
  fakes.reparse.add_dir("C:\\ClusterStorage\\a_plain");
  fakes.reparse.add_symlink("C:\\ClusterStorage\\b_link", "D:\\x", false, true);
  EXPECT_TRUE(wservice::is_csv_service_installed(folder));
  EXPECT_TRUE(lines.contains("is_csv_mount_point: Return true FindNextFile"));
}

TEST_F(service_queries, a_first_entry_that_is_another_reparse_point_decides_alone) {
  fakes.reparse.add_tagged("C:\\store", 0x10);  // "." carries a tag sharing no bit with 0xA0000003
  // Volume1 would count if it were reached, but the first entry ends the search.
  fakes.reparse.add_junction("C:\\store\\Volume1", "\\??\\Volume{1}\\");
  EXPECT_FALSE(is_csv_mount_point("C:\\store"));
  EXPECT_TRUE(lines.contains("is_csv_mount_point: No CSV mount points have been found, return false"));
  // A failed close is logged and leaves the answer as it was.
  fakes.reparse.find_close_error = 6;
  EXPECT_FALSE(is_csv_mount_point("C:\\store"));
  EXPECT_TRUE(lines.contains("Error: Failed to close file handle for CSV volume: code 6: "));
}

TEST_F(service_queries, the_preinstallation_environment_has_no_cluster) {
  win_registry::create_key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\minint");
  // The version information may already have been read without the key, so it is dropped to be
  // read again.
  win_os_version_info::discard();
  fakes.services.add_service({.name = "ClusSvc"});
  ustring folder = "untouched";
  EXPECT_FALSE(wservice::is_csv_service_installed(folder));
  EXPECT_EQ(folder.to_std(), "untouched");
  // The probe ends before its first service query, although the cluster service is there.
  EXPECT_EQ(fakes.services.calls("OpenSCManager"), 0);
}

}  // namespace wservice_tests
