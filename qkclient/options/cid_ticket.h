// The client's identity on the local disk and its session tickets. The client-id file vardir\cid.bin
// holds three lines: the server the client is registered with, the client id the server gave it
// (hex digits) and the server's own id (hex digits, may be absent); an older file holds the client
// id alone. A session-ticket file holds the ticket on one line, then its hash without a line end.
// Both files are written private to this user (0600, never through a symbolic link, replaced as a
// whole); a ticket and its hash never reach a log. The ticket operations themselves are members of
// the option table (client_config_flags::read_ticket, write_ticket).
//
// Thread safety: start-up thread or the thread that reads a work order; one at a time.
#pragma once

#include "options/client_config_flags.h"

// Reads vardir\cid.bin into server (when empty) and clientid; true when the contents are
// well-formed. server_id receives the third line (empty when absent).
bool read_cid_file(client_config_flags& flags, ustring& server_id);
// Writes folder\cid.bin with the three lines.
bool write_cid_file(const ustring& server, const ustring& clientid, const ustring& folder, const ustring& server_id);
