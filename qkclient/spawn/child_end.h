// child_end: how the end of a child program of the family reads in a reason line. The spawner
// reads a child's exit byte b as the run status 0x20000000 | b; that code says which byte the
// child exited with, not what went wrong (an engine that exits 1 has not reported a failed login,
// one that exits 8 no network failure): the child's own words are its last line of standard
// error, so the text names the byte and that line.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "text/ustring.h"

// The most of a child's line a reason carries.
constexpr size_t kChildLineMax = 512;

// The last line of text that holds more than blanks, without its line end and its leading and
// trailing blanks, at most kChildLineMax bytes (cut at a character's start); empty when none.
std::string last_error_line(std::string_view text);

// "qktar exited 1 (broken engine)": the program's name, the byte of a run status read from its
// exit, and its last line of standard error ("nothing on its standard error" without one). A child
// ended by a signal "was ended by a signal" (its last line was not its reason); a status that is no
// exit of the child (it could not be started or waited for) "could not be run" with the status's
// description.
ustring child_end_text(const ustring& program, int32_t status, const std::string& error_line);
