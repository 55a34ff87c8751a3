// The work order's flag check as a table of option sets: the result and every user-log line, in
// order.
#include "sqlplugin/shell/validate_flags.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capture.h"

namespace validate_flags_tests {

namespace {

// These constants serve twice: messages() searches the captured lines for them, and the rows
// expect them as output. A change of a message's wording in the check therefore has to be made
// here too.
const std::string kAuthModes =
    "Invalid authentication mode specified. Valid authentication modes are: ntauthentication, sqlauthentication";
const std::string kNoCredentials =
    "Credentials for SQL authentication must not be specified when NT authentication is selected.";
const std::string kNeedCredentials =
    "Credentials for SQL authentication must be specified when SQL authentication is selected.";
const std::string kModeNeeded =
    "'Point-in-time recovery mode' must be selected if 'point-in-time' or 'mark name' string is specified.";
// kP1, kP2 and kP3 stop before the mode's display name. Each row appends it with its quotes and
// full stop, so kP1 + " 'Mark name'." is the whole line.
const std::string kP1 =
    "'Point-in-time or mark name string' must not be empty if 'Point-in-time recovery mode' is set to";
const std::string kP2 = "'Mark is after date/time' must be empty if 'Point-in-time recovery mode' is set to";
const std::string kP3 = "Mark recovery point should be set to 'At mark' if 'Point-in-time recovery mode' is set to";
const std::string kGap = "Skip-log-gap-detection flag cannot be used in AlwaysOn environment.";
const std::string kNewName = "The new database name '";

// The lines of the check itself: its user-log messages (the debug trace lines left out).
std::vector<std::string> messages(const line_capture& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines.lines()) {
    // The first entry in list order that occurs in the line wins, and the break lets a line count
    // once. A line matching no entry is dropped, so a new message of the check needs its opening
    // words here before a row can expect it. The literals are wrapped in std::string because the
    // braced list must have a single element type.
    for (const std::string& known : {kAuthModes, kNoCredentials, kNeedCredentials, kModeNeeded, kP1, kP2, kP3, kGap, kNewName,
                                     std::string("You requested "), std::string("After date/time (aftertime)")}) {
      const size_t at = l.find(known);
      if (at != std::string::npos) {
        // Whatever precedes the message in the log line is cut off, while the rest is kept to its
        // end, so a wrong mode name or number after the known opening still fails the comparison.
        out.push_back(l.substr(at));
        break;
      }
    }
  }
  return out;
}

TEST(validate_flags, case_table) {
  struct row {
    const char* what;
    // Applied to freshly constructed options, so a row states only what differs from the defaults.
    std::function<void(qksql_config_flags&)> set;
    bool alwayson;
    // Independent of lines: a row may expect true and still list a message, as for an invalid
    // authentication mode or too many streams.
    bool ok;
    std::vector<std::string> lines;
  };
  const std::vector<row> rows = {
      {"the defaults pass silently", [](qksql_config_flags&) {}, false, true, {}},
      {"another letter case is an invalid mode, which alone does not fail",
       [](qksql_config_flags& o) { o.ntorsqlauth = "NTAuthentication"; },
       false,
       true,
       {kAuthModes}},
      {"an invalid mode skips the credential checks",
       [](qksql_config_flags& o) {
         o.ntorsqlauth = "kerberos";
         // The same login under the default mode gives kNoCredentials, so its absence from the
         // expected lines shows that the credential checks were skipped.
         o.sqllogin = "sa";
       },
       false,
       true,
       {kAuthModes}},
      {"NT authentication with a login",
       [](qksql_config_flags& o) { o.sqllogin = "sa"; },
       false,
       false,
       {kNoCredentials}},
      {"NT authentication with a password",
       [](qksql_config_flags& o) { o.sqlpassword = "pw"; },
       false,
       false,
       {kNoCredentials}},
      {"SQL authentication with a login but no password",
       [](qksql_config_flags& o) {
         o.ntorsqlauth = "sqlauthentication";
         // The password stays empty: one missing half of the credentials is enough for the
         // refusal.
         o.sqllogin = "sa";
       },
       false,
       false,
       {kNeedCredentials}},
      {"SQL authentication with both",
       [](qksql_config_flags& o) {
         o.ntorsqlauth = "sqlauthentication";
         o.sqllogin = "sa";
         o.sqlpassword = "pw";
       },
       false,
       true,
       {}},
      {"a mark name without a recovery mode",
       [](qksql_config_flags& o) { o.pitormarkstr = "M1"; },
       false,
       false,
       {kModeNeeded}},
      {"no recovery mode: every point-in-time setting is reported",
       [](qksql_config_flags& o) {
         // Three settings give three lines, in the order mode needed, after-time, recovery point;
         // the unset mode is displayed as 'None'.
         o.pitormarkstr = "M1";
         o.aftertime = "2024-01-01 10:00:00";
         o.recoverypoint = "beforemark";
       },
       false,
       false,
       {kModeNeeded, kP2 + " 'None'.", kP3 + " 'None'."}},
      {"a mark without its name",
       [](qksql_config_flags& o) { o.pitormark = "markname"; },
       false,
       false,
       {kP1 + " 'Mark name'."}},
      {"a mark may come after a time and before the mark",
       [](qksql_config_flags& o) {
         o.pitormark = "markname";
         o.pitormarkstr = "M1";
         // This after-time and the recovery point below are refused when no mode is set; with
         // markname both are accepted.
         o.aftertime = "2024-01-01 10:00:00";
         o.recoverypoint = "beforemark";
       },
       false,
       true,
       {}},
      // The after-time of a point in time is refused with the restore's own words on it.
      {"a point in time without its time, with an after-time",
       [](qksql_config_flags& o) {
         o.pitormark = "pointintime";
         // Under pointintime an after-time gets its own message instead of kP2, and it comes after
         // the kP1 line for the empty string.
         o.aftertime = "2024-01-01 10:00:00";
       },
       false,
       false,
       {kP1 + " 'Point-in-time'.",
        "After date/time (aftertime) flag should be used only in combination with Mark name (markname) flag!"}},
      {"the recovery point compares exactly",
       [](qksql_config_flags& o) {
         o.pitormark = "pointintime";
         // Filled in so that kP1 stays out and the recovery point alone fails the row.
         o.pitormarkstr = "2024-01-01 10:00:00";
         o.recoverypoint = "AtMark";
       },
       false,
       false,
       {kP3 + " 'Point-in-time'."}},
      {"a mode the check does not know is not checked",
       [](qksql_config_flags& o) {
         o.pitormark = "PointInTime";
         // With the exact spelling pointintime, this after-time and the empty time string would
         // both be refused.
         o.aftertime = "x";
       },
       false,
       true,
       {}},
      {"log-gap detection skipped on an availability group",
       [](qksql_config_flags& o) { o.skip_log_gap_detection = true; },
       true,
       false,
       {kGap}},
      {"log-gap detection skipped elsewhere",
       [](qksql_config_flags& o) { o.skip_log_gap_detection = true; },
       false,
       true,
       {}},
      {"more streams than recommended only warn",
       [](qksql_config_flags& o) { o.max_parallel = 11; },
       false,
       true,
       {"You requested 11 concurrent streams. The recommended maximum number of concurrent streams is 10."}},
      {"ten streams are fine", [](qksql_config_flags& o) { o.max_parallel = 10; }, false, true, {}},
      // A new name SQL Server cannot hold as given is refused naming its flag: bytes that are no
      // UTF-8 (once turned into U+FFFD, and a database made under that name), or more than 128
      // characters (UTF-16 units, as the server counts them).
      {"a new name that is not UTF-8",
       [](qksql_config_flags& o) { o.newdbname = "N\xff\xfe"; },
       false,
       false,
       {"The new database name 'N\\xFF\\xFE' (--newdbname) is not valid UTF-8 text: no database can be given that "
        "name."}},
      {"a new name cut inside a character",
       [](qksql_config_flags& o) { o.newdbname = "Sal\xc3"; },
       false,
       false,
       {"The new database name 'Sal\\xC3' (--newdbname) is not valid UTF-8 text: no database can be given that "
        "name."}},
      {"a new name of 129 characters",
       [](qksql_config_flags& o) { o.newdbname = ustring(std::string(129, 'x').c_str()); },
       false,
       false,
       {"The new database name '" + std::string(129, 'x') +
        "' (--newdbname) is longer than 128 characters: no database can be given that name."}},
      {"a new name of 64 characters beyond the first plane is 128 units",
       [](qksql_config_flags& o) {
         std::string name;
         // One character of four UTF-8 bytes and two UTF-16 units: 64 of them make 256 bytes but
         // 128 units, exactly the limit. A limit counted in bytes would refuse this name.
         for (int i = 0; i < 64; ++i) name += "\xf0\x9f\x98\x80";
         o.newdbname = ustring(name.c_str());
       },
       false,
       true,
       {}},
      {"a new name of 128 accented characters",
       [](qksql_config_flags& o) {
         std::string name;
         // Two UTF-8 bytes but one UTF-16 unit each, so 256 bytes count as 128 units and the name
         // just fits.
         for (int i = 0; i < 128; ++i) name += "\xc3\xa9";
         o.newdbname = ustring(name.c_str());
       },
       false,
       true,
       {}},
      {"every failure is reported, in order",
       [](qksql_config_flags& o) {
         // One fault each for the credentials, the recovery mode and the log gap, plus the stream
         // warning: a check that returned at its first failure would lose the later lines.
         o.sqllogin = "sa";
         o.pitormark = "markname";
         o.skip_log_gap_detection = true;
         o.max_parallel = 12;
       },
       true,
       false,
       {kNoCredentials, kP1 + " 'Mark name'.", kGap,
        "You requested 12 concurrent streams. The recommended maximum number of concurrent streams is 10."}},
  };
  for (const row& r : rows) {
    // All rows share one test, so this puts the row's description into a failure's output.
    SCOPED_TRACE(r.what);
    // New options and a new capture for each row keep settings and lines from carrying over into
    // the next.
    qksql_config_flags options;
    r.set(options);
    line_capture lines;
    EXPECT_EQ(validate_workorder_flags(options, r.alwayson), r.ok);
    // Compares number, order and text of the lines, so an extra or repeated known message fails as
    // well. The check has to run first, since it fills the capture.
    EXPECT_EQ(messages(lines), r.lines);
  }
}

}  // namespace

}  // namespace validate_flags_tests
