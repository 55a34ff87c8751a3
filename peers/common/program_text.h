// What the stand-in programs say of themselves and how they show the names they read: their answer
// to --help and --version, and a stored name (a stream's, a database's) as the user wrote it. Pure
// functions but the printing one; any thread.
#pragma once

#include <string>
#include <string_view>

namespace standin {

// "<program> <version>, <what>; built <date>": the build's version, which every program of the
// build shares, and what the program is.
std::string version_text(const char* program, const char* what);

// The answer to a command line that is only "--help" (or "-h") or "--version": the usage on
// standard output, or the version line; true when it answered (the program then exits 0).
bool answered_help_or_version(int argc, char** argv, const char* usage, const char* program, const char* what);

// A name as it is: the numeric character references the plug-in's paths and the store's stream
// names hold for a server's backslash and a database name's "/", "." and "&" ("&#x5c;", "&#x2f;",
// "&#x2e;", "&amp;", in any letter case) read back; any other text is left as it stands.
std::string shown_name(std::string_view stored);

}  // namespace standin
