// Which flags carry secrets: hidden flags, and the flags named in one table of credentials (the
// work-ticket hash, passwords). Their values are masked in every trace, echo and write-back.
// Pure; any thread.
#pragma once

#include "options/baseflag.h"

// The mask shown in place of a secret value.
constexpr const char* kSecretMask = "****************";

// True for a hidden flag and for a flag whose name the credential table lists.
bool flag_is_secret(const baseflag* flag);
// An image of the flag's value (value_image, usage_default) as it may be shown: a hidden flag
// masks its own images; a credential flag's non-empty image becomes the mask.
ustring shown_image(const baseflag* flag, const ustring& image);
// True when a flag name names a credential (any case).
bool flag_name_is_secret(const ustring& name);
// The aliases of the account password flag: secret although no credential word is in them.
extern const char* const kPasswordFlagAliases[2];
// True when a flag named so by a flag element or an argument ("[program]" and dashes before the
// name allowed) carries a secret: a credential name, an alias of the password flag, or a name
// the process's option set takes for a secret flag (hidden, or a credential by its own name).
bool flag_reference_is_secret(const ustring& reference);
