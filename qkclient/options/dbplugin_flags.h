// dbplugin_config_flags: the option table of database plug-ins, between the account options and
// a plug-in's own table. It adds the user-script hooks of a plug-in run (a script per point of the
// run and the clauses it runs with) and the error codes reported as warnings, and makes encrypted
// transport the default: "tls" at strength "high".
//
// None of its flags has a help record: they are found by name like every flag and listed in the
// full usage, but in no section of the help by operation.
//
// Thread safety: as uflags (filled on the start-up thread).
#pragma once

#include "options/flags_account.h"

class dbplugin_config_flags : public flags_account {
 public:
  dbplugin_config_flags();

  // Sets the variables of the client flags `encrypt` and `encrypt-strength` to "tls" and "high";
  // a table without those flags is left as it is.
  void set_encryption_defaults();

  stringlist run_at_start;
  stringlist run_at_start_clauses;
  stringlist run_before_instance;
  stringlist run_before_instance_clauses;
  stringlist run_before_database;
  stringlist run_before_database_clauses;
  stringlist run_after_database;
  stringlist run_after_database_clauses;
  stringlist run_after_instance;
  stringlist run_after_instance_clauses;
  stringlist run_at_end_for_each_database;
  stringlist run_at_end_for_each_database_clauses;
  stringlist run_at_end;
  stringlist run_at_end_clauses;
  stringlist downgrade_error_codes;
};
