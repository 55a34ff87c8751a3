// Masks secrets in log text: the value after a key that names a password or a ticket
// ("password=", "pwd=", "ticket=", "--sqlpassword=", and the same keys as XML attributes) is
// replaced by "****", so no log line carries a credential in the clear. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

// Whether a key (the name before "=") names a secret: it ends in "password", "passwd" or "pwd",
// or holds "ticket", in any case.
bool is_secret_key(std::string_view key);
// The text with the value of every secret key masked. A quoted value ("..." or '...') keeps its
// quotes; an unquoted one ends at a blank, a quote or an angle bracket. Empty values stay empty.
std::string mask_secrets(std::string_view text);
