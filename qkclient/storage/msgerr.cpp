/*
 * Turns a result code into text through a chain of fallbacks: msgerr_text tries the table of user
 * sentences, then hands over to msgerr_image, which tries msgerr_name and at last prints the
 * number, so a code unknown to both lookups still yields a text.
 */
#include "storage/msgerr.h"

#include "text/format.h"

namespace {

struct code_name {
  int32_t code;
  const char* name;
};

// The texts for users; the double blanks are the texts' own.
constexpr code_name kUserTexts[] = {
    {1, "ok"},
    {5, "Authorization failure"},
    {6, "Duplicate entry: User or account already exists"},
    {13, "Client/server accounting system version mismatch"},
    {14, "Failed to resolve Velmora Server name"},
    {15, "Cannot connect to Velmora dispatcher"},
    {17, "Account has been disabled by administrator"},
    {18, "Could not locate requested information  (Missing data?  Invalid parameters?)"},
    {20, "Insufficient privileges"},
    {46, "Feature not implemented"},
    {58, "Invalid domain specified"},
    {64, "Cannot connect to login manager"},
    {65,
     "Cannot connect to external authentication database (or cannot find authorization information within "
     "database)"},
    {66, "User not found in Velmora database"},
    {67, "User not found in the external authentication database"},
    {68, "User is not enabled"},
    {69, "Authentication failure  (Invalid password?  User disabled?)"},
    {70, "User does not have access to requested resource (Is the external default user set up?)"},
    {71, "Authentication timeout"},
    {72, "Authentication failure  (Login manager/PAM configuration problem?)"},
    {74, "Account not found in the Velmora database"},
    {79, "Login not permitted by server (Server run-level restricting logins? Logins suspended?)"},
    {116, "Cannot delete client's last backup"},
    {117, "Cannot connect to key manager"},
    {118, "Lock is already locked"},
};

}  // namespace

// A null from msgerr_name means the code has no name. The number is then printed signed: -1 gives
// "error (-1)" and 256 gives "error (256)".
ustring msgerr_image(int32_t code) {
  if (const char* name = msgerr_name(code)) return ustring(name);
  return format_string_std("error (%d)", code);
}

ustring msgerr_text(int32_t code) {
  // A linear scan, so the rows need no order, but of two rows with the same code the first would
  // win. Code 118 ends here with "Lock is already locked".
  for (const code_name& row : kUserTexts)
    if (row.code == code) return ustring(row.name);
  return msgerr_image(code);
}
