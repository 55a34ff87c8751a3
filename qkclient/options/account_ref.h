// The account grammar of the client programs: the identity text "USER@DOMAIN/HOMEACNT" of the
// option `id` and its reconciliation with a separately given user name, domain and home account;
// the check that an account path lies inside the authorization domain; and account references,
// an account named by its 20-byte hash as "ref{<40 hex>}" or, sealed with a check value,
// "ref{<40 hex><8 hex>}".
//
// The seal is a typo check, not an authenticator: it is an unkeyed digest that anyone can
// compute. Rights come from the server and the session ticket, never from a reference.
//
// Thread safety: the operations are pure apart from their user-log lines; the seal prefix is set
// at start-up, before other threads read references.
#pragma once

#include "base/hashcode.h"
#include "text/ustring.h"

// Splits the identity text into user name, domain and home account. The three enter with the
// separately given values and leave with the identity text's, which win; a conflict is a user-log
// warning. False only for an empty identity text (nothing is changed then but the normalisation
// of the three values: backslashes become "/" and runs of "/" one).
bool parse_account_id(const ustring& id, ustring& username, ustring& domain, ustring& homeacnt);
// Makes an absolute account path relative to the authorization domain. A relative path stays as
// it is. False, with a user-log error, when the path lies outside the domain (the path has then
// lost its leading "/").
bool check_authorization_domain(ustring& domain, ustring& acntpath);

// "ref{" at the start and "}" at the end of a text longer than 4 bytes.
bool is_account_ref(const ustring& text);
// The hash of a 45-byte short reference; empty_hashcode for any other text.
hashcode account_ref_to_hash(const ustring& text);
ustring hash_to_account_ref(const hashcode& hash);
// The hash of a sealed reference whose seal matches (either case); empty_hashcode otherwise.
hashcode sealed_account_ref_to_hash(const ustring& text);
ustring hash_to_sealed_account_ref(const hashcode& hash);

// The 7-character prefix the seal digest starts with; every program that reads or writes sealed
// references must use the same. False, and nothing changed, for a text of another length.
bool set_account_ref_seal_prefix(const ustring& prefix);
ustring account_ref_seal_prefix();
// The default prefix.
constexpr const char* kDefaultSealPrefix = "acntref";
