// filesys: whole-file operations on UTF-8 paths (Windows-form data paths reach their mapped
// folders): move, copy, delete, make and remove a folder, list a folder. Every failure throws
// unix_exception with the error number. No state of its own; the dense preallocation of a copy
// takes one process-wide lock. Concurrent moves of one file are not guarded.
#pragma once

#include <cstdint>
#include <vector>

#include "file/file.h"
#include "text/ustring.h"

namespace filesys {

// Moves or renames a file; a target that is a folder receives the source under its own last name.
// Never replaces an existing file (EEXIST). Empty arguments: a debug error and EPERM.
void mv(const ustring& source, const ustring& target);

// Copies a regular file. length >= 0 copies that many bytes, -1 the whole file, and a value below
// -1 the whole file into a target preallocated to -length bytes (every block written). Blocks of
// zeros are left unwritten (the target stays sparse there) unless preallocated. With keep_times
// the target takes the source's times; it always takes the source's mode. A copy that fails
// half-way leaves no target that looks complete: a target it created is removed, an existing one
// is left empty. Answers the open target.
file cp(const ustring& source, const ustring& target, bool keep_times, int64_t length);

void unlink(const ustring& path);
void mkdir(const ustring& path);
// Removes a file or an empty folder. force also removes a read-only file; quiet ignores a folder
// that cannot be listed.
void rm(const ustring& path, bool force, bool quiet);
inline void rm(const ustring& path) { rm(path, false, false); }
inline void rm(const ustring& path, bool quiet) { rm(path, true, quiet); }

// The names in a folder, "." and ".." left out, in the order the system gives them.
std::vector<ustring> list_folder(const ustring& folder);

// Flushes every C stream.
void flushall();

// The path's last element ("" for none): the text after the last '/' or '\'.
ustring last_element(const ustring& path);
// folder + separator + name; the separator is '\' for a Windows-form folder, else '/'.
ustring join(const ustring& folder, const ustring& name);

}  // namespace filesys
