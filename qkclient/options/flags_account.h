// flags_account: the account options every client program adds to the common options: who the
// program authenticates as on the server and on the catalog server, the expiry and retention of
// a new backup, plug-in id filters, the accounting-system version and the backup type; and the
// check, before a backup, restore or replicate, that the account options are complete.
//
// Passwords: besides the command line, `password` and `catalog-password` are read from the
// environment (QK_PASSWORD, QK_CATALOG_PASSWORD) and from flag files, which must be private to
// the user; scrub_secret_args wipes the copies on the command line once it is parsed.
//
// Thread safety: as uflags (filled on the start-up thread).
#pragma once

#include <cstdint>

#include "options/client_config_flags.h"
#include "text/stringlist.h"

class flags_account : public client_config_flags {
 public:
  flags_account();

  // True when id, password and an account (given, or composed from the id) are all present.
  bool verify_required_acnt_flags();

  ustring id;
  ustring password;
  ustring account;
  ustring catalog_user;
  ustring catalog_password;
  ustring catalog_path;
  uint64_t expires = 0;
  int32_t acntver = 0;
  stringlist retention_type;
  stringlist pluginid_list;
  stringlist exclude_pluginid_list;
  int32_t backup_type = 0;
};

// The environment variables the two passwords are read from.
constexpr const char* kPasswordEnv = "QK_PASSWORD";
constexpr const char* kCatalogPasswordEnv = "QK_CATALOG_PASSWORD";

// Overwrites with "*" the values of secret flags in a parsed command line (argv[0] is the
// program), so they no longer show in the process list. The argument count and lengths stay.
void scrub_secret_args(const uflags& options, int argc, char** argv);
