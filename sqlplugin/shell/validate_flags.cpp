#include "sqlplugin/shell/validate_flags.h"

#include <cstddef>
#include <cstdio>
#include <string>

#include "diag/debug.h"
#include "diag/output.h"
#include "sqlplugin/sql/sql_text.h"
#include "text/utfhelp.h"

namespace {

constexpr int32_t kRecommendedMaxParallel = 10;
// SQL Server's names (sysname) hold at most 128 UTF-16 units.
constexpr size_t kMaxDatabaseNameUnits = 128;

constexpr const char* kNtAuth = "ntauthentication";
constexpr const char* kSqlAuth = "sqlauthentication";
constexpr const char* kNotEmpty =
    "'Point-in-time or mark name string' must not be empty if 'Point-in-time recovery mode' is set to";
constexpr const char* kAfterEmpty =
    "'Mark is after date/time' must be empty if 'Point-in-time recovery mode' is set to";
constexpr const char* kAtMark =
    "Mark recovery point should be set to 'At mark' if 'Point-in-time recovery mode' is set to";

bool authentication_ok(const qksql_config_flags& o) {
  const bool nt = o.ntorsqlauth.equals(kNtAuth);
  if (!nt && !o.ntorsqlauth.equals(kSqlAuth)) {
    // Reported, and the work order goes on without the credential checks.
    output::msg(output::MSG_ERROR, "Invalid authentication mode specified. Valid authentication modes are: %s, %s",
                kNtAuth, kSqlAuth);
    return true;
  }
  const bool credentials = !o.sqllogin.isempty() || !o.sqlpassword.isempty();
  if (nt && credentials) {
    output::msg(output::MSG_ERROR,
                "Credentials for SQL authentication must not be specified when NT authentication is selected.");
    return false;
  }
  if (!nt && (o.sqllogin.isempty() || o.sqlpassword.isempty())) {
    output::msg(output::MSG_ERROR,
                "Credentials for SQL authentication must be specified when SQL authentication is selected.");
    return false;
  }
  return true;
}

// The checks of a mode that needs a point-in-time or mark text, no after-time and "atmark".
bool point_in_time_ok(const qksql_config_flags& o, const char* mode, bool needs_text) {
  bool ok = true;
  if (needs_text && o.pitormarkstr.isempty()) {
    output::msg(output::MSG_ERROR, "%s %s.", kNotEmpty, mode);
    ok = false;
  }
  if (!o.aftertime.isempty() && needs_text) {
    // A point in time with an after-time: the restore's own refusal says what the after-time is for.
    output::msg(output::MSG_ERROR,
                "<11939>After date/time (aftertime) flag should be used only in combination with Mark name (markname) "
                "flag!");
    ok = false;
  } else if (!o.aftertime.isempty()) {
    output::msg(output::MSG_ERROR, "%s %s.", kAfterEmpty, mode);
    ok = false;
  }
  if (!o.recoverypoint.equals("atmark")) {
    output::msg(output::MSG_ERROR, "%s %s.", kAtMark, mode);
    ok = false;
  }
  return ok;
}

bool recovery_mode_ok(const qksql_config_flags& o) {
  if (o.pitormark.equals("none")) {
    bool ok = true;
    if (!o.pitormarkstr.isempty()) {
      output::msg(output::MSG_ERROR,
                  "'Point-in-time recovery mode' must be selected if 'point-in-time' or 'mark name' string is "
                  "specified.");
      ok = false;
    }
    return point_in_time_ok(o, "'None'", false) && ok;
  }
  if (o.pitormark.equals("markname")) {
    // A mark may come with an after-date/time and either recovery point.
    if (!o.pitormarkstr.isempty()) return true;
    output::msg(output::MSG_ERROR, "%s 'Mark name'.", kNotEmpty);
    return false;
  }
  if (o.pitormark.equals("pointintime")) return point_in_time_ok(o, "'Point-in-time'", true);
  return true;
}

// The text with every byte that is not part of a well-formed UTF-8 character written "\xNN", so a
// line can show it.
std::string shown_bytes(const ustring& text) {
  std::string out;
  const char* p = text.c_str();
  const int64_t n = text.bytelength();
  for (int64_t i = 0; i < n;) {
    const auto* u = reinterpret_cast<const unsigned char*>(p + i);
    const int len = u[0] < 0x80 ? 1 : utfhelp::char_bytes(p + i);
    if (len >= 1 && len <= 4 && i + len <= n && (len == 1 || utfhelp::is_valid_sequence(u, len))) {
      out.append(p + i, static_cast<size_t>(len));
      i += len;
      continue;
    }
    char hex[8];
    snprintf(hex, sizeof hex, "\\x%02X", u[0]);
    out += hex;
    ++i;
  }
  return out;
}

// A new database name SQL Server can hold: not empty (given empty, the restore would replace the
// original database), UTF-8 text (a name sent as anything else would reach the server changed, and
// a database be made under a name nobody gave), at most 128 characters.
bool new_name_ok(const qksql_config_flags& o) {
  if (o.newdbname.isempty()) {
    // Given empty, it would restore over the original database: a new name was asked for.
    if (!o.flag_was_set(ustring("newdbname"))) return true;
    output::msg(output::MSG_ERROR,
                "The new database name (--newdbname) is empty: no database can be given an empty name. Give the new "
                "name, or leave the flag out to restore over the original database.");
    return false;
  }
  const char* text = o.newdbname.c_str();
  if (!utfhelp::is_valid_utf8(text, o.newdbname.bytelength())) {
    output::msg(output::MSG_ERROR,
                "The new database name '%s' (--newdbname) is not valid UTF-8 text: no database can be given that name.",
                shown_bytes(o.newdbname).c_str());
    return false;
  }
  // Counted as the T-SQL statements count the names they are given.
  if (to_utf16(o.newdbname).size() > kMaxDatabaseNameUnits) {
    output::msg(output::MSG_ERROR,
                "The new database name '%s' (--newdbname) is longer than 128 characters: no database can be given "
                "that name.",
                text);
    return false;
  }
  return true;
}

}  // namespace

bool validate_workorder_flags(const qksql_config_flags& options, bool alwayson) {
  debug::printf("===> %s", "qksql_assist::validate_flags");
  debug::printf("Validate input flags.");
  bool ok = authentication_ok(options);
  ok = recovery_mode_ok(options) && ok;
  ok = new_name_ok(options) && ok;
  if (alwayson && options.skip_log_gap_detection) {
    output::msg(output::MSG_ERROR, "Skip-log-gap-detection flag cannot be used in AlwaysOn environment.");
    ok = false;
  }
  if (options.max_parallel > kRecommendedMaxParallel)
    output::msg(output::MSG_WARNING,
                "You requested %d concurrent streams. The recommended maximum number of concurrent streams is %d.",
                options.max_parallel, kRecommendedMaxParallel);
  debug::printf("<=== %s", "qksql_assist::validate_flags");
  return ok;
}
