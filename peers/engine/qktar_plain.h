// qktar_plain: the engine's plain runs against the local store: the sqlmeta load (P1), the backup
// history (P2), the label lookup (P3) and the listing (P4). Each checks the account and the
// session ticket, then answers on standard output (XML, or the stored document byte for byte)
// with a run status; a missing backup is EXIT_NO_ARCHIVES, which the plug-in reads as
// "not found". Pure functions of the store and the arguments; one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peers/engine/qktar_args_table.h"
#include "peers/engine/store/local_store.h"

struct plain_answer {
  int32_t run_status = 0;
  std::string out;  // standard output
  std::string err;  // one line on standard error when the run fails
};

// Account (--path, --id and the flag file's ap) and ticket (sessionticket) checks; 0, or
// EXIT_AUTH_FAIL / EXIT_INVALIDTICKET with the error line.
plain_answer check_access(const local_store& store, const std::vector<parsed_arg>& args, int64_t now);

// The run's answer; args are argv and the flag file's arguments together.
plain_answer run_plain(const local_store& store, run_kind kind, const std::vector<parsed_arg>& args, int64_t now);

// The logical key of a stream or target name: numeric character references resolved
// ("&#x5c;" is "\"). Exposed for the tests.
std::string logical_key(const std::string& name);
// Whether a stored stream's name belongs to the history target (server[\instance]/database
// [/key]); server and database compare without case, the key too unless case_sensitive.
bool stream_matches_target(const std::string& stream, const std::string& target, bool case_sensitive);
