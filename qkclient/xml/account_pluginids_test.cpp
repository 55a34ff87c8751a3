/*
 * Runs get_pluginidlist over rows of flag pairs and checks the result, the logged error and, on
 * success, the list's mode and size.
 */
#include "xml/account_pluginids.h"

#include <gtest/gtest.h>

#include "capture.h"

namespace {

TEST(account_pluginids, one_of_the_two_lists_or_neither) {
  struct row {
    const char* take;
    const char* leave_out;
    bool ok;
    int mode;
    const char* error;
  };
  const row rows[] = {
      {"", "", true, 0, nullptr},
      {"3006,1001", "", true, 0, nullptr},
      {"", "3006", true, 1, nullptr},
      {"3006", "1001", false, 0, "<8471>You may specify either exclude-pluginid-list or pluginid-list, but not both."},
      {"3006,sql", "", false, 0, "<7834>Plugin-id code list must be decimal values. (Error in: "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.take) + " / " + r.leave_out);
    line_capture lines;
    flags_account flags;
    flags.pluginid_list = ustring(r.take).split_any(",");
    flags.exclude_pluginid_list = ustring(r.leave_out).split_any(",");
    // Starts with one entry in mode 1, so the row with both flags empty passes only if the
    // function really clears both.
    pluginidlist list(ustring("1").split_any(","), 1);  // reset first
    EXPECT_EQ(get_pluginidlist(flags, list), r.ok);
    if (r.error) {
      // The 7834 row holds only the start of its message, as the error detail follows it.
      EXPECT_TRUE(lines.contains(r.error));
    }
    if (r.ok) {
      EXPECT_EQ(list.mode(), r.mode);
      // An accepted row has at most one side filled, so the sum is that side's count: "3006,1001"
      // gives 2 + 0.
      EXPECT_EQ(list.entries().size(),
                ustring(r.take).split_any(",").size() + ustring(r.leave_out).split_any(",").size());
    }
  }
}

}  // namespace
