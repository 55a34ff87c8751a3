// The one place where a Windows-form path meets this machine's file system: a drive letter
// ("C:\...") or a UNC share ("\\server\share\...") is mapped to a native folder through the drive
// mapping; other paths pass through with a '/' for any backslash. The mapping table has its own
// lock; any thread.
#pragma once

#include <string>

#include "text/ustring.h"

namespace native_path {

// True for "X:", "X:\..." or "X:/..." and for "\\server\share..." (either separator), also
// behind the long-form prefix "\\?\" or "\\.\" ("\\?\C:\...", "\\?\UNC\server\share...").
bool is_windows_form(const char* path);

// The native path of a path. A Windows-form path is joined under its drive's folder with '/' as
// separator; "." and ".." are resolved inside the drive and never climb above its root, as on
// Windows. Any other path takes a '/' for each backslash, as the path layer writes it. The
// long-form prefix is dropped first. False, with *error naming the drive (and, once the drives
// came from the environment, the variable that maps a letter), when the drive has no mapping (a
// volume name behind the prefix, "\\?\Volume{...}", is such a drive).
bool map(const char* path, std::string& out, std::string* error);

// The volume mappings of the path layer (one Windows volume or folder redirected to another),
// which read opens of files follow: the path layer installs its translator once it holds a
// mapping. A translator answers true with the translated text, false when no mapping applies.
using volume_translator = bool (*)(const char* path, std::string& out);
void set_volume_translator(volume_translator translator);
// The path through the installed translator; the path itself without one or when none applies.
std::string translate_volume(const char* path);

// The Windows form of a native path that lies in a mapped folder: the drive ("C:" or
// "\\server\share", as the mapping names it) and the rest with '\' separators; the deepest
// mapped folder wins. False, out unchanged, for a path in no mapped folder.
bool to_windows(const char* native, std::string& out);

// The drive mapping. A drive is "C", "C:" or "\\server\share" (letters compare without regard to
// case); the folder is a native folder.
void set_drive(const ustring& drive, const ustring& folder);
// The folder a drive letter maps to; false when the letter has no mapping. The drive letters in use
// on this machine are the mapped ones.
bool drive_folder(char letter, std::string& folder);
void remove_drive(const ustring& drive);
void clear();
// The drives an installation or a test harness hands a program in its environment: each entry
// <prefix><letter>=<absolute native folder> ("QKSQL_DRIVE_C=/srv/sql/c") maps that letter. Other
// entries of the prefix (two letters, a relative or empty folder) are left out. The count mapped.
int set_drives_from_environment(const char* prefix);

}  // namespace native_path
