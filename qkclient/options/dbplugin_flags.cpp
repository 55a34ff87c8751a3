/*
 * Declares the script hooks of a database plug-in run and turns encrypted transport on by default.
 * One constant table ties each list member to its flag name, alias, default and description, and
 * the constructor walks it to bind the flags to the object being built. The error-code flag
 * follows, and the encryption defaults are then written through a look-up by name, which reaches
 * only flags already declared by that point.
 */
#include "options/dbplugin_flags.h"

#include "options/flags.h"

namespace {

// The list is a pointer to member, so a single constant table serves every instance; the
// constructor resolves it against its own object.
struct hook_row {
  stringlist dbplugin_config_flags::*list;
  const char* name;
  const char* alias;
  const char* def;
  const char* desc;
};

// In declaration order: each hook, then the clauses of its script (described by the hook's name).
const hook_row kHookFlags[] = {
    {&dbplugin_config_flags::run_at_start, "run-at-start", "run_at_start", "",
     "Run this script at start of plugin run"},
    {&dbplugin_config_flags::run_at_start_clauses, "run-at-start-clauses", "run_at_start_clauses", "desc=run-at-start",
     "Use these clauses for the run at start (--run-at-start) script"},
    {&dbplugin_config_flags::run_before_instance, "run-before-instance", "run_before_instance", "",
     "Run this script before any server instance processing starts (skip-on-error clause can be used)"},
    {&dbplugin_config_flags::run_before_instance_clauses, "run-before-instance-clauses", "run_before_instance_clauses",
     "desc=run-before-instance",
     "Use these clauses for the run before instance snapup/restore/validate (--run-before-instance) script"},
    {&dbplugin_config_flags::run_before_database, "run-before-database", "run_before_database", "",
     "Run this script before a database snapup/restore/validate starts (skip-on-error clause can be used)"},
    {&dbplugin_config_flags::run_before_database_clauses, "run-before-database-clauses", "run_before_database_clauses",
     "desc=run-before-database",
     "Use these clauses for the run before database snapup/restore/validate (--run-before-database) script"},
    {&dbplugin_config_flags::run_after_database, "run-after-database", "run_after_database", "",
     "Run this script after a database snapup/restore/validate ends"},
    {&dbplugin_config_flags::run_after_database_clauses, "run-after-database-clauses", "run_after_database_clauses",
     "desc=run-after-database",
     "Use these clauses for the run after db snapup/restore/validate (--run-after-database) script"},
    {&dbplugin_config_flags::run_after_instance, "run-after-instance", "run_after_instance", "",
     "Run this script after any server instance processing ends"},
    {&dbplugin_config_flags::run_after_instance_clauses, "run-after-instance-clauses", "run_after_instance_clauses",
     "desc=run-after-instance", "Use these clauses for the run after instance (--run-after-instance) script"},
    {&dbplugin_config_flags::run_at_end_for_each_database, "run-at-end-for-each-database",
     "run_at_end_for_each_database", "", "Run this script once for each database at end of plugin run"},
    {&dbplugin_config_flags::run_at_end_for_each_database_clauses, "run-at-end-for-each-database-clauses",
     "run_at_end_for_each_database_clauses", "desc=run-at-end-for-each-database",
     "Use these clauses for the run for each database at end (--run-at-end-for-each-database) script"},
    {&dbplugin_config_flags::run_at_end, "run-at-end", "run_at_end", "", "Run this script at end of plugin run"},
    {&dbplugin_config_flags::run_at_end_clauses, "run-at-end-clauses", "run_at_end_clauses", "desc=run-at-end",
     "Use these clauses for the run at end (--run-at-end) script"},
};

// Writes straight to the flag's variable without going through parse_value, replacing whatever it
// held. A missing flag, or one that is not a stringflag, is passed over silently.
void set_string_flag(uflags& table, const char* name, const char* value) {
  int32_t n = 0;
  auto* flag = dynamic_cast<stringflag*>(table.find_flag(name, &n));
  // The look-up also accepts aliases and unique prefixes, so the full name is compared before
  // writing. Without this, a table lacking "encrypt" could have "encrypt-strength" set in its
  // place.
  if (flag && flag->name.equals(name)) *flag->var = value;
}

}  // namespace

dbplugin_config_flags::dbplugin_config_flags() {
  for (const hook_row& row : kHookFlags) {
    stringlist& list = this->*row.list;
    // Emptied before the flag is created, because the flag's constructor receives both the list
    // and its default, such as "desc=run-at-start".
    list.clear();
    auto* flag = new singlelistflag(&list, row.name, row.desc, 2, row.def);
    add_flag(flag, "");
    // The alias is the same name with underscores, so run-at-end and run_at_end reach one list.
    add_alias(flag, row.alias);
  }
  downgrade_error_codes.clear();
  add_flag(new ignoreerrorsflag(&downgrade_error_codes, "downgrade-error-codes",
                                "Downgrade specified error code(s) from error to warning", ""),
           "");
  set_encryption_defaults();
}

void dbplugin_config_flags::set_encryption_defaults() {
  // The two settings are independent: a table that has only one of the flags still gets that one
  // set.
  set_string_flag(*this, "encrypt", "tls");
  set_string_flag(*this, "encrypt-strength", "high");
}
