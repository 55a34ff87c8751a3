#include "options/flag_secrets.h"

#include <cstring>
#include <string>

#include "options/uflags.h"
#include "text/secretmask.h"

namespace {

// Flags whose values are credentials although they are declared as plain strings.
const char* const kCredentialFlags[] = {
    "worktickethash",
};

}  // namespace

const char* const kPasswordFlagAliases[2] = {"ap", "pswd"};

bool flag_name_is_secret(const ustring& name) {
  for (const char* n : kCredentialFlags)
    if (name.equals_nocase(n)) return true;
  // Any flag named like a password or a ticket ("sqlpassword", "sessionticket", ...).
  return is_secret_key(std::string(name.c_str()));
}

bool flag_is_secret(const baseflag* flag) { return flag && (flag->is_hidden() || flag_name_is_secret(flag->name)); }

ustring shown_image(const baseflag* flag, const ustring& image) {
  if (!flag || flag->is_hidden() || image.isempty() || !flag_name_is_secret(flag->name)) return image;
  return kSecretMask;
}

bool flag_reference_is_secret(const ustring& reference) {
  const char* p = reference.c_str();
  if (*p == '[') {
    const char* close = strchr(p, ']');
    if (close) p = close + 1;
  }
  while (*p == '-') ++p;
  const ustring name(p);
  if (name.isempty()) return false;
  if (flag_name_is_secret(name)) return true;
  for (const char* alias : kPasswordFlagAliases)
    if (name.equals_nocase(alias)) return true;
  // The option set resolves its own aliases and unique prefixes, as it does when it parses.
  const uflags* options = process_options();
  int32_t matches = 0;
  const baseflag* flag = options ? options->find_flag(name, &matches) : nullptr;
  return flag && matches == 1 && flag_is_secret(flag);
}
