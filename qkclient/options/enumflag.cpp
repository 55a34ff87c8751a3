/*
 * Does the table work shared by all enumflag instantiations, turning a typed name into its number
 * and a number back into a name. A refused name leaves the variable unchanged and is reported
 * through the callback.
 */
#include "options/enumflag.h"

#include "options/uflags.h"
#include "text/format.h"

namespace enumflag_detail {

bool parse(const enum_name_table& table, const ustring& value, const ustring& flagname, int32_t* var, uflags* owner,
           void (*report)(uflags*, const ustring&)) {
  auto it = table.find(value);
  if (it != table.end()) {
    *var = it->second;
    return true;
  }
  // The legal names are listed in table order, alphabetically.
  ustring legal;
  for (const auto& [n, v] : table) {
    if (n.isempty()) continue;
    if (!legal.isempty()) legal += ", ";
    legal = legal + "\"" + n + "\"";
  }
  if (!legal.isempty())
    report(owner, format_string("\"%s\" is not a valid %s value, legal values are %s", value.c_str(), flagname.c_str(),
                                legal.c_str()));
  else
    report(owner, format_string("\"%s\" flag does not accept any values", flagname.c_str()));
  return false;
}

ustring image(const enum_name_table& table, int32_t value) {
  for (const auto& [n, v] : table)
    if (v == value) return n;
  // A value without a name, such as the view default 4, gives an empty string.
  return ustring();
}

void report_through(uflags* owner, const ustring& text) {
  if (owner)
    owner->report(text);
  else
    fprintf(stderr, "Error: %s\n", text.c_str());
}

}  // namespace enumflag_detail
