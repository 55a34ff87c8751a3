// The command line of an engine child started on the control channel: its control arguments (where
// to call back, which manager it belongs to, its log file) and the engine arguments every engine
// run shares (folders, account, server, verbosity), taken from the process's option object.
//
// Argument forms are arglist's: a text option "--name=\"value\"" left out when its value is empty,
// a number "--name=\"n\"", a switch "--name". The password is a secret: masked in every image of the
// list, and moved into the child's private flag file before the child starts (child_flagfile).
//
// Thread safety: pure functions over the option object, which is only read.
#pragma once

#include <cstdint>

#include "options/flags_account.h"
#include "spawn/arglist.h"
#include "text/ustring.h"
#include "xml/ids.h"

// A text made from ids (a work-order id, a prefix, a key) as part of one file name: every byte
// but [A-Za-z0-9#._-] becomes "_", so no separator, blank or control byte of a peer's id reaches
// the name.
ustring id_file_name(const ustring& text);

// The key in an engine's log-file name: the work-order id's text, then "-" and the plug-in id's
// number-first text unless the plug-in id is the empty one, through id_file_name.
ustring engine_log_key(const widtype& wid, const pidtype& pid);

// Appends, in order: ctlcallport (the port), ctlinterface (the key), check-stdin-path "false" and
// logfile: the var folder in the form the system opens (uflags::native_flag_path: the flag form
// holds backslashes), "/", then prefix (through id_file_name), the log key of wid and pid, "."
// and the suffix (when not empty) and ".log". Without a var folder the file name stands alone (the
// child runs in the var folder).
void add_ctl_args(arglist& args, const ustring& ctl_interface, int32_t callback_port, const pidtype& pid,
                  const widtype& wid, const ustring& suffix, const flags_account& options, const ustring& prefix);

// Sets the program name, then appends vardir, bindir, sysdir, acnt (the account), id, ap (the
// password, secret) and server, each only when set; informationals with its number only when it was
// given explicitly; and the switches noinformationals, nowarnings, nostdout and quiet when set.
void add_engine_args(arglist& args, const ustring& exe_name, const flags_account& options);
