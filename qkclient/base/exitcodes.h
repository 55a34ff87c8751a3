// The process exit codes: 0 for success, otherwise a 32-bit run status 0x2000nnnn with a symbolic
// name and a short text. The process itself can only hand back 8 bits: it exits with the low byte
// of the run status, which is distinct and non-zero for every code of the table.
// Pure functions; any thread.
#pragma once

#include <cstdint>

#include "text/ustring.h"

enum : int32_t {
  EXIT_OK = 0,
  EXIT_AUTH_FAIL = 0x20000001,
  EXIT_BAD_FLAGS = 0x20000002,
  EXIT_LOCKED = 0x20000003,
  EXIT_LOCAL_PERMISSIONS = 0x20000004,
  EXIT_EXCLUDELIST = 0x20000005,
  EXIT_MOUNTTABLE = 0x20000006,
  EXIT_MISC = 0x20000007,
  EXIT_CONNECT = 0x20000008,
  EXIT_INCLUDELIST = 0x20000009,
  EXIT_OK_WITH_OPENFILES = 0x2000000A,
  EXIT_RESTORE_FAIL = 0x2000000B,
  EXIT_TARGETLIST = 0x2000000C,
  EXIT_CANCELED = 0x2000000D,
  EXIT_CRASHED = 0x2000000E,
  EXIT_INVALIDTICKET = 0x2000000F,
  EXIT_KILLED = 0x20000010,
  EXIT_SSL_ERROR = 0x20000011,
  EXIT_AUTH_NO_MACHINE = 0x20000012,
  EXIT_MCSCANCEL = 0x20000013,
  EXIT_OK_WITH_ERRORS = 0x20000014,
  EXIT_ABORT = 0x20000015,
  EXIT_SIGINT = 0x20000016,
  EXIT_SIGTERM = 0x20000017,
  EXIT_DUMPSTREAM = 0x20000018,
  EXIT_UNHANDLEDEXCEPTION = 0x20000019,
  EXIT_FATALSIGNAL = 0x2000001A,
  EXIT_NO_ARCHIVES = 0x2000001B,
  EXIT_DISKFULL = 0x2000001C,
  EXIT_KLNBLOCKLIST = 0x2000001D,
  EXIT_SCRIPTTIMEOUT = 0x2000001E,
  EXIT_REJECT_WORKORDER = 0x2000001F,
  EXIT_LIMIT_EXCEEDED = 0x20000020,
  EXIT_PLUGIN_ERROR_00 = 0x20000032,
  EXIT_PLUGIN_ERROR_14 = 0x20000040,
};

// The text of a code; "other exit (%u)" for a code outside the table.
ustring exit_code_text(int32_t code);
// The symbolic name of a code ("EXIT_PLUGIN_ERROR_07"); null for a code outside the table.
const char* exit_code_symbol(int32_t code);
// "%s/%u": the name of the run's current exit code ("(other exit)" outside the table) and the code.
ustring exit_code_name();
ustring exit_code_name(int32_t code);
// The 8-bit process exit status of a run status: 0 for success, else its low byte.
int process_exit_status(int32_t code);
