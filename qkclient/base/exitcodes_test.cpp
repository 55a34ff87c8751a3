/*
 * Compares the exit-code functions with a second, independent copy of the table, then tries codes
 * outside it and the label of the current run status. One shared check covers the ordinary rows
 * and the plug-in codes, and collects their 8-bit statuses in a set to prove that no two failures
 * look the same to a parent process. The last test changes the run stage's state and therefore
 * resets it before, between and after its cases.
 */
#include "base/exitcodes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/runstage.h"

namespace {

struct exit_row {
  int32_t code;
  const char* name;
  const char* text;
};

// The codes are written as numbers, not as the enum constants, so a changed enum value fails the
// test. A code added to the program has to be added here too, and the expected count of statuses
// raised with it.
const exit_row kTable[] = {
    {0, "EXIT_OK", "success"},
    {0x20000001, "EXIT_AUTH_FAIL", "login failed - logins disabled or invalid user-id or password"},
    {0x20000002, "EXIT_BAD_FLAGS", "invalid command line flag(s)"},
    {0x20000003, "EXIT_LOCKED", "lock error - process already running or error creating local lock file"},
    {0x20000004, "EXIT_LOCAL_PERMISSIONS", "local file permissions error"},
    {0x20000005, "EXIT_EXCLUDELIST", "error processing exclude list"},
    {0x20000006, "EXIT_MOUNTTABLE", "cannot read local mount table"},
    {0x20000007, "EXIT_MISC", "miscellaneous error"},
    {0x20000008, "EXIT_CONNECT", "cannot establish connection with server (possible network or DNS failure)"},
    {0x20000009, "EXIT_INCLUDELIST", "error processing include list"},
    {0x2000000A, "EXIT_OK_WITH_OPENFILES", "completed with only open file errors"},
    {0x2000000B, "EXIT_RESTORE_FAIL", "restore failed"},
    {0x2000000C, "EXIT_TARGETLIST", "error in source or target list"},
    {0x2000000D, "EXIT_CANCELED", "externally cancelled"},
    {0x2000000E, "EXIT_CRASHED", "internal failure"},
    {0x2000000F, "EXIT_INVALIDTICKET", "invalid session ticket issued by server administrator"},
    {0x20000010, "EXIT_KILLED", "session cancelled by Server"},
    {0x20000011, "EXIT_SSL_ERROR", "error initializing or using encrypted socket connection"},
    {0x20000012, "EXIT_AUTH_NO_MACHINE", "login failed - no machine specified for snapup"},
    {0x20000013, "EXIT_MCSCANCEL", "externally cancelled by Administrator"},
    {0x20000014, "EXIT_OK_WITH_ERRORS", "completed with errors, client log should be examined"},
    {0x20000015, "EXIT_ABORT", "externally aborted by INT or TERM signals"},
    {0x20000016, "EXIT_SIGINT", "externally cancelled by INT signal"},
    {0x20000017, "EXIT_SIGTERM", "externally cancelled by TERM signal"},
    {0x20000018, "EXIT_DUMPSTREAM", "error occurred while processing DUMP stream"},
    {0x20000019, "EXIT_UNHANDLEDEXCEPTION", "unhandled exception"},
    {0x2000001A, "EXIT_FATALSIGNAL", "fatal signal"},
    {0x2000001B, "EXIT_NO_ARCHIVES", "no matching backups selected"},
    {0x2000001C, "EXIT_DISKFULL", "operation failed because target server is full"},
    {0x2000001D, "EXIT_KLNBLOCKLIST", "error processing kln block list"},
    {0x2000001E, "EXIT_SCRIPTTIMEOUT", "script terminated due to timeout"},
    {0x2000001F, "EXIT_REJECT_WORKORDER", "workorder rejected"},
    {0x20000020, "EXIT_LIMIT_EXCEEDED", "hard limit exceeded"},
};

TEST(exit_codes, the_whole_table) {
  std::set<int> statuses;
  // Captures the set by reference, so the uniqueness check spans both the table rows and the
  // plug-in codes that follow.
  auto check = [&](int32_t code, const std::string& name, const std::string& text) {
    EXPECT_STREQ(exit_code_text(code).c_str(), text.c_str());
    EXPECT_STREQ(exit_code_symbol(code), name.c_str());
    EXPECT_STREQ(exit_code_name(code).c_str(), (name + "/" + std::to_string(static_cast<uint32_t>(code))).c_str());
    int status = process_exit_status(code);
    // Success returns early and stays out of the set, which therefore holds failure statuses only.
    if (code == 0) {
      EXPECT_EQ(status, 0);
      return;
    }
    EXPECT_EQ(status, code & 0xff);
    EXPECT_NE(status, 0) << name;
    // insert reports false in second when the value is already present, which means an earlier
    // code has the same low byte.
    EXPECT_TRUE(statuses.insert(status).second) << name << " shares its exit status";
  };
  for (const exit_row& r : kTable) check(r.code, r.name, r.text);
  for (int n = 0; n <= 14; ++n) {
    char name[32], text[32];
    snprintf(name, sizeof name, "EXIT_PLUGIN_ERROR_%02d", n);
    snprintf(text, sizeof text, "plugin error %02d", n);
    // Here n = 14 gives 0x20000040, the last plug-in code, whose exit status is 64.
    check(0x20000032 + n, name, text);
  }
  // The table has 33 rows, of which EXIT_OK is not counted, leaving 32; the plug-in range adds 15.
  EXPECT_EQ(statuses.size(), 32u + 15u);
}

TEST(exit_codes, codes_outside_the_table) {
  // The first two values are the edges of the gap between the last row (0x20000020) and the first
  // plug-in code (0x20000032), and the third lies just past the last plug-in code. The value 3
  // shares its low byte with EXIT_LOCKED but lacks the high bits, so it must not match that row.
  for (int32_t code : {0x20000021, 0x20000031, 0x20000041, 3}) {
    std::string number = std::to_string(static_cast<uint32_t>(code));
    EXPECT_STREQ(exit_code_text(code).c_str(), ("other exit (" + number + ")").c_str());
    EXPECT_EQ(exit_code_symbol(code), nullptr);
    EXPECT_STREQ(exit_code_name(code).c_str(), ("(other exit)/" + number).c_str());
  }
  EXPECT_EQ(process_exit_status(0x20000100), 0xff);  // a failure never exits as success
  // The low byte of -1 is already 0xff, so this result comes from the plain path, unlike the line
  // above, where 0 is replaced.
  EXPECT_EQ(process_exit_status(-1), 0xff);
}

TEST(exit_codes, name_of_the_current_run_status) {
  runstage::reset();
  EXPECT_STREQ(exit_code_name().c_str(), "EXIT_OK/0");
  RunStage::current().set_exit(EXIT_OK_WITH_ERRORS, "test", false);
  EXPECT_STREQ(exit_code_name().c_str(), "EXIT_OK_WITH_ERRORS/536870932");
  // Starting again from a clean state keeps the next case independent of how set_exit treats a
  // status that is already set.
  runstage::reset();
  RunStage::current().set_exit(3, "test", false);
  EXPECT_STREQ(exit_code_name().c_str(), "(other exit)/3");
  runstage::reset();
}

}  // namespace
