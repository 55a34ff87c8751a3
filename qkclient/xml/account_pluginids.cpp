/*
 * Turns the two account flags into one list whose mode, 0 to take or 1 to leave out, tells how its
 * ids apply, and resets that list first so that earlier content does not survive even a refusal.
 */
#include "xml/account_pluginids.h"

#include "diag/output.h"

bool get_pluginidlist(const flags_account& flags, pluginidlist& list) {
  list = pluginidlist();
  const bool take = !flags.pluginid_list.isempty();
  const bool leave_out = !flags.exclude_pluginid_list.isempty();
  if (!take && !leave_out) return true;
  if (take && leave_out) {
    output::msg(output::ERROR, "<8471>You may specify either exclude-pluginid-list or pluginid-list, but not both.");
    return false;
  }
  if (leave_out)
    list.enter_plugin_code(flags.exclude_pluginid_list, 1);
  else
    list.enter_plugin_code(flags.pluginid_list, 0);
  // Bad codes do not stop the parse call; they are collected in errors() and must be checked
  // afterwards.
  if (!list.errors().isempty()) {
    output::msg(output::ERROR, "<7834>Plugin-id code list must be decimal values. (Error in: %s)",
                list.errors().c_str());
    return false;
  }
  return true;
}
