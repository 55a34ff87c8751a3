/*
 * Helpers that carry no state between calls: they read numbers, open connections, filter target
 * lists and write Errors. Exclusion works on the escaped "server/database" image, so the callers'
 * lists must hold names in that form.
 */
#include "sqlplugin/restore/restore_checks_support.h"

#include "base/debug.h"
#include "base/output.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/sql/sqlconnect.h"

namespace restore_checks {

// Reading stops at the first character that is not a digit: "120.5" gives 120, while "-5" or " 5"
// gives 0. A real 0 looks the same as unreadable text.
int64_t seconds_value(const ustring& text) {
  int64_t value = 0;
  const char* p = text.c_str();
  if (*p < '0' || *p > '9') return 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // A value beyond any calendar time reads as 0, as any other unreadable one.
    if (value > (INT64_MAX - 9) / 10) return 0;
    // The check above keeps value * 10 + 9 within INT64_MAX, so this step cannot overflow.
    value = value * 10 + (*p - '0');
  }
  return value;
}

// The pointer is never null, even when the server cannot be reached; callers test is_connected(),
// as server_clock does.
std::unique_ptr<sqlconnect> connect(const qksql_config_flags& options, const ustring& server) {
  const bool ntauth = options.ntorsqlauth.equals_nocase(ustring("ntauthentication"));
  return std::make_unique<sqlconnect>(ntauth, server, options.sqllogin, options.sqlpassword, options.sqltimeoutsecs);
}

ustring shown_database(const upath_sql& target) {
  return upath_sql(target.escaped_image(false), 2, ustring("/"), false).image(ustring("/"));
}

bool excluded(const stringlist& images, const upath_sql& entry) {
  // The image leaves the key out, so one excluded name matches every backup of that database.
  const ustring image = entry.escaped_image(false);
  for (const ustring& name : images)
    if (name.equals_nocase(image)) return true;
  return false;
}

upath_sql_list without_excluded(const upath_sql_list& list, const stringlist& images) {
  upath_sql_list kept;
  for (const upath_sql& entry : list) {
    if (excluded(images, entry)) {
      debug::printf("Skipping target '%s'.", entry.escaped_image_with_key(false).c_str());
      continue;
    }
    kept.push_back(entry);
  }
  return kept;
}

// Only writes the Error; removing the database from the list stays with the caller.
void point_not_selected(const ustring& image) {
  output::msg(output::MSG_ERROR,
              "<11957>Backup containing specified point-in-time was not selected for restore. Skipping database %s.",
              image.c_str());
}

void tail_log_required(const ustring& image) {
  output::msg(output::MSG_ERROR,
              "<14303>Database %s will be skipped because a tail-log backup is required to correctly perform "
              "point-in-time recovery: set the option logtail=true to back the tail of its log up first.",
              image.c_str());
}

void mark_not_present(const ustring& image, const ustring& mark) {
  output::msg(output::MSG_ERROR, "<11964>Skipping database %s. Named mark: '%s' not present in selected backups.",
              image.c_str(), mark.c_str());
}

}  // namespace restore_checks
