/*
 * Turns a run status into a text, a symbolic name, a "name/number" label and the 8-bit status the
 * process can return. Two sources feed the lookups: a table with one row per ordinary code, and a
 * contiguous plug-in range whose text is computed from the offset. The two ranges do not overlap,
 * and a code in neither still gets a printable text and label, while its symbol is null. Apart
 * from the label of the current run, which reads the run stage, results depend only on the
 * argument.
 */
#include "base/exitcodes.h"

#include <cstdio>

#include "base/runstage.h"

namespace {

struct exit_row {
  int32_t code;
  const char* name;
  const char* text;
};

// Lookup is by value, so the row order is free, but each code may appear only once: a second row
// with the same code would never be found. A new code needs a row here as well as its enum value,
// or it is shown as "other exit".
constexpr exit_row kRows[] = {
    {EXIT_OK, "EXIT_OK", "success"},
    {EXIT_AUTH_FAIL, "EXIT_AUTH_FAIL", "login failed - logins disabled or invalid user-id or password"},
    {EXIT_BAD_FLAGS, "EXIT_BAD_FLAGS", "invalid command line flag(s)"},
    {EXIT_LOCKED, "EXIT_LOCKED", "lock error - process already running or error creating local lock file"},
    {EXIT_LOCAL_PERMISSIONS, "EXIT_LOCAL_PERMISSIONS", "local file permissions error"},
    {EXIT_EXCLUDELIST, "EXIT_EXCLUDELIST", "error processing exclude list"},
    {EXIT_MOUNTTABLE, "EXIT_MOUNTTABLE", "cannot read local mount table"},
    {EXIT_MISC, "EXIT_MISC", "miscellaneous error"},
    {EXIT_CONNECT, "EXIT_CONNECT", "cannot establish connection with server (possible network or DNS failure)"},
    {EXIT_INCLUDELIST, "EXIT_INCLUDELIST", "error processing include list"},
    {EXIT_OK_WITH_OPENFILES, "EXIT_OK_WITH_OPENFILES", "completed with only open file errors"},
    {EXIT_RESTORE_FAIL, "EXIT_RESTORE_FAIL", "restore failed"},
    {EXIT_TARGETLIST, "EXIT_TARGETLIST", "error in source or target list"},
    {EXIT_CANCELED, "EXIT_CANCELED", "externally cancelled"},
    {EXIT_CRASHED, "EXIT_CRASHED", "internal failure"},
    {EXIT_INVALIDTICKET, "EXIT_INVALIDTICKET", "invalid session ticket issued by server administrator"},
    {EXIT_KILLED, "EXIT_KILLED", "session cancelled by Server"},
    {EXIT_SSL_ERROR, "EXIT_SSL_ERROR", "error initializing or using encrypted socket connection"},
    {EXIT_AUTH_NO_MACHINE, "EXIT_AUTH_NO_MACHINE", "login failed - no machine specified for snapup"},
    {EXIT_MCSCANCEL, "EXIT_MCSCANCEL", "externally cancelled by Administrator"},
    {EXIT_OK_WITH_ERRORS, "EXIT_OK_WITH_ERRORS", "completed with errors, client log should be examined"},
    {EXIT_ABORT, "EXIT_ABORT", "externally aborted by INT or TERM signals"},
    {EXIT_SIGINT, "EXIT_SIGINT", "externally cancelled by INT signal"},
    {EXIT_SIGTERM, "EXIT_SIGTERM", "externally cancelled by TERM signal"},
    {EXIT_DUMPSTREAM, "EXIT_DUMPSTREAM", "error occurred while processing DUMP stream"},
    {EXIT_UNHANDLEDEXCEPTION, "EXIT_UNHANDLEDEXCEPTION", "unhandled exception"},
    {EXIT_FATALSIGNAL, "EXIT_FATALSIGNAL", "fatal signal"},
    {EXIT_NO_ARCHIVES, "EXIT_NO_ARCHIVES", "no matching backups selected"},
    {EXIT_DISKFULL, "EXIT_DISKFULL", "operation failed because target server is full"},
    {EXIT_KLNBLOCKLIST, "EXIT_KLNBLOCKLIST", "error processing kln block list"},
    {EXIT_SCRIPTTIMEOUT, "EXIT_SCRIPTTIMEOUT", "script terminated due to timeout"},
    {EXIT_REJECT_WORKORDER, "EXIT_REJECT_WORKORDER", "workorder rejected"},
    {EXIT_LIMIT_EXCEEDED, "EXIT_LIMIT_EXCEEDED", "hard limit exceeded"},
};

// The fifteen plug-in codes follow one rule instead of rows.
constexpr const char* kPluginNames[15] = {
    "EXIT_PLUGIN_ERROR_00", "EXIT_PLUGIN_ERROR_01", "EXIT_PLUGIN_ERROR_02", "EXIT_PLUGIN_ERROR_03",
    "EXIT_PLUGIN_ERROR_04", "EXIT_PLUGIN_ERROR_05", "EXIT_PLUGIN_ERROR_06", "EXIT_PLUGIN_ERROR_07",
    "EXIT_PLUGIN_ERROR_08", "EXIT_PLUGIN_ERROR_09", "EXIT_PLUGIN_ERROR_10", "EXIT_PLUGIN_ERROR_11",
    "EXIT_PLUGIN_ERROR_12", "EXIT_PLUGIN_ERROR_13", "EXIT_PLUGIN_ERROR_14",
};

// Both ends are included: 0x20000032 to 0x20000040 is 15 codes, exactly the length of
// kPluginNames. Widening the range without adding names would let exit_code_symbol read past that
// array.
bool is_plugin_code(int32_t code) { return code >= EXIT_PLUGIN_ERROR_00 && code <= EXIT_PLUGIN_ERROR_14; }

// The returned pointer refers to the constant table, so it stays valid for the whole run; null
// means that no row has the code.
const exit_row* find_row(int32_t code) {
  for (const exit_row& r : kRows)
    if (r.code == code) return &r;
  return nullptr;
}

}  // namespace

ustring exit_code_text(int32_t code) {
  char buf[64];
  if (is_plugin_code(code)) {
    // The offset from the first plug-in code is the number shown: 0x20000039 gives 7 and so
    // "plugin error 07".
    snprintf(buf, sizeof buf, "plugin error %02d", code - EXIT_PLUGIN_ERROR_00);
    return ustring(buf);
  }
  if (const exit_row* r = find_row(code)) return ustring(r->text);
  // The unsigned cast makes a negative code print as its 32-bit pattern: -1 becomes "other exit
  // (4294967295)".
  snprintf(buf, sizeof buf, "other exit (%u)", static_cast<uint32_t>(code));
  return ustring(buf);
}

const char* exit_code_symbol(int32_t code) {
  // The range check above keeps this index within 0 to 14.
  if (is_plugin_code(code)) return kPluginNames[code - EXIT_PLUGIN_ERROR_00];
  const exit_row* r = find_row(code);
  return r ? r->name : nullptr;
}

ustring exit_code_name(int32_t code) {
  const char* name = exit_code_symbol(code);
  char buf[96];
  // A null symbol must be replaced before formatting, since passing null for %s is undefined.
  snprintf(buf, sizeof buf, "%s/%u", name ? name : "(other exit)", static_cast<uint32_t>(code));
  return ustring(buf);
}

ustring exit_code_name() { return exit_code_name(runstage::exit_code()); }

int process_exit_status(int32_t code) {
  if (code == EXIT_OK) return 0;
  // A failure whose low byte happens to be 0 must not read as success to the parent.
  uint32_t low = static_cast<uint32_t>(code) & 0xffu;
  // EXIT_OK_WITH_ERRORS (0x20000014) exits as 20; 0x20000100 has a low byte of 0 and exits as 255.
  return low ? static_cast<int>(low) : 0xff;
}
