/*
 * Checks the Linux wrappers against the running system: its own process in /proc, a real link in a
 * temporary folder, and the failure answers of the services that do not exist here. Trace output
 * is captured by a line_capture and searched for expected or forbidden text. Tests that switch on
 * tracing or change a flag put it back at the end, since that state is shared by the process.
 */
#include "platform/optional_libraries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/debug.h"
#include "base/xflag.h"
#include "capture.h"

namespace {

TEST(optional_libraries, library_names_map_to_the_program_folder) {
  std::string file = optional_library_file("qksqlsmo12.dll").c_str();
  EXPECT_EQ(file.substr(file.rfind('/')), "/libqksqlsmo12.so");
  std::string wlan = optional_library_file("Wlanapi.DLL").c_str();
  EXPECT_EQ(wlan.substr(wlan.rfind('/')), "/libwlanapi.so");
  EXPECT_EQ(load_optional_library("surely-missing.dll"), nullptr);
}

TEST(optional_libraries, process_counters_from_proc) {
  debug::set_tracing(true);
  line_capture lines;
  WinPsapi psapi;
  EXPECT_TRUE(psapi.usable());
  EXPECT_TRUE(lines.contains("PSAPI was loaded, VMSize statistics are enabled."));
  // A start value other than 0 shows that the call really wrote mib; the next check expects this
  // process to have less than 99 MiB swapped out.
  uint32_t mib = 99;
  EXPECT_TRUE(psapi.pagefile_usage(static_cast<uint32_t>(getpid()), mib));
  EXPECT_LT(mib, 99u);
  mib = 7;
  // This pid lies above the highest one Linux hands out.
  EXPECT_FALSE(psapi.pagefile_usage(0x7ffffffe, mib));  // no such process
  EXPECT_EQ(mib, 0u);
  double seconds = -1;
  EXPECT_FALSE(psapi.processor_time(0, seconds));
  EXPECT_EQ(seconds, 0);
  EXPECT_TRUE(psapi.processor_time(static_cast<uint32_t>(getpid()), seconds));
  EXPECT_GE(seconds, 0);
  EXPECT_FALSE(psapi.processor_time(0x7ffffffe, seconds));

  uint32_t saved = xflag[18];
  xflag[18] |= 0x800;
  lines.clear();
  // Built after the flag is set, because the constructor is where WinPsapi reads it.
  WinPsapi off;
  EXPECT_FALSE(off.usable());
  EXPECT_FALSE(off.pagefile_usage(static_cast<uint32_t>(getpid()), mib));
  EXPECT_EQ(mib, 0u);
  EXPECT_FALSE(lines.contains("PSAPI"));
  xflag[18] = saved;
  debug::set_tracing(false);
}

TEST(optional_libraries, missing_services_answer_failure) {
  debug::set_tracing(true);
  line_capture lines;
  WinExplicitLoadedDLLs& set = WinExplicitLoadedDLLs::get();
  EXPECT_EQ(&set, &WinExplicitLoadedDLLs::get());
  // Starts as a non-null address, so the null check proves the call cleared it.
  void* object = &set;
  EXPECT_EQ(win_activeds().open_object("LDAP://x", "user", "secret", 0, nullptr, &object), E_FAIL);
  EXPECT_EQ(object, nullptr);
  EXPECT_FALSE(lines.contains("secret"));
  void* client = &set;
  EXPECT_EQ(win_wlanapi().open_handle(2, nullptr, &client), E_FAIL);
  EXPECT_EQ(win_wlanapi().enum_interfaces(client, &client), E_FAIL);
  win_wlanapi().free_memory(nullptr);
  EXPECT_TRUE(lines.contains("Could not free memory, WlanFreeMemory not loaded."));
  // The shared set may have been built by an earlier test, before this capture began; a new
  // wrapper is sure to trace its line now.
  WinWlanapi fresh;
  EXPECT_TRUE(lines.contains("Wlanapi could not be loaded, wireless connections will not be detected."));
  debug::set_tracing(false);
}

TEST(optional_libraries, symbolic_links) {
  // mkdtemp() overwrites the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/qk_symlink_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string link = dir + "/link";
  EXPECT_EQ(win_kernel32().create_symbolic_link(link.c_str(), "/etc", true), 1);
  char target[64] = {};
  // 4 is the length of "/etc"; the zeroed buffer supplies the terminator that readlink() leaves
  // out.
  EXPECT_EQ(readlink(link.c_str(), target, sizeof target - 1), 4);
  EXPECT_STREQ(target, "/etc");
  EXPECT_EQ(win_kernel32().create_symbolic_link(link.c_str(), "/etc", true), 0);  // exists already
  line_capture lines;
  // Relies on Q: having no mapping in the test process.
  EXPECT_EQ(win_kernel32().create_symbolic_link("Q:\\link", "/etc", false), 0);
  EXPECT_TRUE(lines.contains("no drive mapping for drive \"Q:\""));
  std::string cmd = "rm -rf '" + dir + "'";
  (void)system(cmd.c_str());
}

}  // namespace
