// The one place where a Windows-form path meets this machine's file system: a drive letter
// ("C:\...") or a UNC share ("\\server\share\...") is mapped to a native folder through the drive
// mapping; POSIX paths pass through unchanged. The mapping table has its own lock; any thread.
#pragma once

#include <string>

#include "text/ustring.h"

namespace native_path {

// True for "X:", "X:\..." or "X:/..." and for "\\server\share..." (either separator), also
// behind the long-form prefix "\\?\" or "\\.\" ("\\?\C:\...", "\\?\UNC\server\share...").
bool is_windows_form(const char* path);

// The native path of a path. A Windows-form path is joined under its drive's folder with '/' as
// separator; "." and ".." are resolved inside the drive and never climb above its root, as on
// Windows. The long-form prefix is dropped first. False, with *error naming the drive, when the
// drive has no mapping (a volume name behind the prefix, "\\?\Volume{...}", is such a drive).
bool map(const char* path, std::string& out, std::string* error);

// The Windows form of a native path that lies in a mapped folder: the drive ("C:" or
// "\\server\share", as the mapping names it) and the rest with '\' separators; the deepest
// mapped folder wins. False, out unchanged, for a path in no mapped folder.
bool to_windows(const char* native, std::string& out);

// The drive mapping. A drive is "C", "C:" or "\\server\share" (letters compare without regard to
// case); the folder is a native folder.
void set_drive(const ustring& drive, const ustring& folder);
void remove_drive(const ustring& drive);
void clear();

}  // namespace native_path
