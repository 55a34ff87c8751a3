/*
 * Declares the account options as typed flags bound to member variables, completes a missing
 * account path from the user ID, and blanks secrets in the argument vector. Constructing the table
 * already fills the two passwords when their environment variables are set; parsing the command
 * line or a flag file then writes to the same members. scrub_secret_args comes after parsing,
 * because it overwrites the strings the parser reads. verify_required_acnt_flags works on the
 * members alone, so it needs them filled first.
 */
#include "options/flags_account.h"

#include <cstring>

#include "base/debug.h"
#include "options/account_ref.h"
#include "options/flag_secrets.h"
#include "options/flags.h"

namespace {

constexpr int32_t kAccount = SECTION_ACCOUNT;
// Backup options that the work order carries but help lists under no other heading.
constexpr int32_t kBackupCarried = SECTION_BACKUP | 0x40;

}  // namespace

flags_account::flags_account() {
  const int32_t all = TOOL_ALL;
  add_flag(new stringflag(&id, "id", "Specify the authentication user ID.", 2, ""), "", kAccount, all);
  find_flag("id")->placeholder = "USER@DOMAIN/HOMEACNT";

  auto* pswd = new hiddenstringflag(&password, "password",
                                    "Specify the authentication password for the Velmora users; give it in a flag file "
                                    "(--flagfile=FILE, mode 0600), since every local user can read a command line.",
                                    2, "");
  add_flag(pswd, kPasswordEnv, kAccount, all);
  pswd->placeholder = "PSWD";
  for (const char* alias : kPasswordFlagAliases) add_alias(pswd, alias);

  auto* acnt = new stringflag(&account, "account", "Specify the Velmora server account path.", 2, "");
  add_flag(acnt, "", kAccount, all);
  acnt->placeholder = "PATH";
  add_alias(acnt, "path");
  // verify_required_acnt_flags looks the account flag up under this alias to mark a composed
  // account as given.
  add_alias(acnt, "acnt");

  add_flag(new stringflag(&catalog_user, "catalog-user", "Specify the catalog authentication user ID.", 30, ""), "",
           kAccount, all);
  auto* cpswd = new hiddenstringflag(&catalog_password, "catalog-password",
                                     "Specify the catalog authentication password.", 30, "");
  add_flag(cpswd, kCatalogPasswordEnv, kAccount, all);
  cpswd->placeholder = "PSWD";
  // A password from the environment counts as given, so it travels with the work order.
  pswd->wasset = !password.isempty();
  // Both tests rely on the add_flag calls above having copied the environment value into the
  // member; moved ahead of them, they would see empty strings and clear the marks.
  cpswd->wasset = !catalog_password.isempty();
  auto* cpath = new stringflag(&catalog_path, "catalog-path", "Specify the catalog server account path.", 30, "");
  add_flag(cpath, "", kAccount, all);
  cpath->placeholder = "PATH";

  auto* exp = new periodflag(&expires, "expires",
                             "Backup expiration date as a number of days (N or DAYS=N), weeks (WEEKS=N), months "
                             "(MONTHS=N), years (YEARS=N), or an absolute timestamp from the date the backup "
                             "finishes.");
  add_flag(exp, "", kBackupCarried, all);
  exp->placeholder = "DAYS or TIMESTAMP or STRING";

  auto* rtype = new listflag(&retention_type, "retention-type",
                             "Specify a retention type: none, daily, weekly, monthly, or yearly.", true, 2, "");
  add_flag(rtype, "", kBackupCarried, all);
  rtype->placeholder = "TYPE";
  add_alias(rtype, "retentiontype");

  auto* pids = new listflag(&pluginid_list, "pluginid-list", "Specify the Velmora plug-in ID list.", true, 2, "");
  add_flag(pids, "", SECTION_COMMON, all);
  add_alias(pids, "pluginids");
  auto* xpids =
      new listflag(&exclude_pluginid_list, "exclude-pluginid-list",
                   "Excludes backups originally taken with one or more plug-ins listed in STRING.", true, 2, "");
  add_flag(xpids, "", SECTION_COMMON, all);
  add_alias(xpids, "excludepluginids");

  // Registered without a help record: listed only in the full usage.
  add_flag(new intflag(&acntver, "acntver", "Accounting system version.", 24, 0, 0, 0), "");

  auto* btype = new bkuptypeflag(&backup_type, "backup-type",
                                 "Specify the backup type. Values for TYPE are incremental, differential, "
                                 "level0_full, incremental_full, differential_full, synthetic_full, or metadata.");
  add_flag(btype, "", SECTION_COMMON, all);
  btype->placeholder = "TYPE";
}

// The ID and password are checked first, so a given account does not make up for a missing one. An
// ID of "u@D/H" yields the account "D/H"; the ID itself is left as it was.
bool flags_account::verify_required_acnt_flags() {
  if (id.isempty() || password.isempty()) {
    debug::printf("flags_account::verify_required_acnt_flags - missing id or ap flag");
    return false;
  }
  // A given account is used as it stands and is not compared with the ID. A second call after a
  // composed account also ends here.
  if (!account.isempty()) return true;
  ustring user, domain, home;
  (void)parse_account_id(id, user, domain, home);
  // The domain "default" and a bare "/" add nothing to a path, so "u@default/H" gives "/H" and
  // "u@D/" gives "D".
  if (domain.equals("default")) domain = ustring();
  if (home.equals("/")) home = ustring();
  debug::printf("flags_account::verify_required_acnt_flags - extracted id=\"%s\", domain=\"%s\", account=\"%s\"",
                user.c_str(), domain.c_str(), home.c_str());
  // An ID such as "u" leaves both parts empty, and the check fails with the account still empty.
  if (domain.isempty() && home.isempty()) {
    debug::printf("flags_account::verify_required_acnt_flags - missing account flag");
    return false;
  }
  account = domain + home;
  if (baseflag* acnt = find_flag("acnt")) acnt->wasset = true;
  debug::printf("flags_account::verify_required_acnt_flags - new ID and Account flag values: --id=%s, --acnt=%s",
                id.c_str(), account.c_str());
  return true;
}

void scrub_secret_args(const uflags& options, int argc, char** argv) {
  bool next_is_value = false;  // "-P" followed by the password as the next argument
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    if (!arg) continue;
    const size_t n = strlen(arg);
    // A detached value is wiped whole, whatever it looks like, and is not examined as a flag
    // itself.
    if (next_is_value) {
      memset(arg, '*', n);
      next_is_value = false;
      continue;
    }
    // An argument that comes back unchanged holds no inline secret; the comparison is the only
    // test for that.
    const ustring masked = options.masked_arg(arg);
    if (!masked.equals(arg)) {
      // The masked form keeps the argument's head and puts the mask in place of the value.
      const size_t head = static_cast<size_t>(masked.bytelength()) - strlen(kSecretMask);
      // For "--password=hunter2", n is 18 and head is 11, so seven bytes are overwritten. The
      // guard skips an empty value and keeps the unsigned n - head from wrapping.
      if (head < n) memset(arg + head, '*', n - head);
      continue;
    }
    // Only the last letter of a cluster is looked up, as P in "-vP", because the next argument
    // would belong to it. The length test excludes a lone "-", whose second character is the
    // terminator.
    if (arg[0] == '-' && arg[1] != '-' && n >= 2 && !strchr(arg, ' ')) {
      const baseflag* last = options.find_letter(arg[n - 1]);
      // Requiring takes_value keeps the argument after a bare switch from being wiped.
      next_is_value = last && last->takes_value() && flag_is_secret(last);
    }
  }
}
