#include "options/flag_secrets.h"

#include <string>

#include "text/secretmask.h"

namespace {

// Flags whose values are credentials although they are declared as plain strings.
const char* const kCredentialFlags[] = {
    "worktickethash",
};

}  // namespace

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
