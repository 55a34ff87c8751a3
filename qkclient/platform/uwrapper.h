// The program's thin layer over the C runtime and the system: file and folder calls, streams,
// environment, time texts, the console writer, the argument vector, locale names and the reverse
// host-name lookup, all with UTF-8 text. Path arguments go through native_path, so Windows-form
// data paths reach their mapped folders. The wrappers keep no state and take no lock; they are as
// thread-safe as the calls below them (getenv/setenv share the C runtime's environment).
#pragma once

#include <sys/stat.h>
#include <utime.h>

#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/debug.h"
#include "text/ustring.h"

namespace uwrapper {

// File and folder calls: the system call's result (0 or a descriptor; -1 with errno set). A
// Windows-form path whose drive is not mapped fails with ENOENT and an error line naming the drive.
int rename(const ustring& oldpath, const ustring& newpath);
int unlink(const ustring& path);
int access(const ustring& path);  // 0 when the path exists
int chmod(const ustring& path, int mode);
int chdir(const ustring& path);
int mkdir(const ustring& path);  // mode 0755: nothing the program makes is world-writable
int rmdir(const ustring& path);
int creat(const ustring& path, int mode);
// Descriptors are opened close-on-exec: children get only what the spawner hands them.
int open(const ustring& path, int flags, int mode);
int open(const ustring& path, int flags);  // mode 0660
int utime(const ustring& path, const struct utimbuf* times);
// With a buffer, size must be sizeof(struct stat) (assertion otherwise, -1); with a null buffer
// the call only tests that the path exists.
int stat(const ustring& path, struct stat* buffer, size_t size);

// Opens a stream. With mark_new and xflag[18] bit 0x4000, a file that the call creates starts
// with the UTF-8 byte-order mark.
FILE* fopen(const ustring& path, const ustring& mode, bool mark_new = false);
int fputs(const ustring& text, FILE* stream);
int puts(const ustring& text);

ustring getenv(const ustring& name);
// 0 on success; an empty value removes the variable.
int setenv(const ustring& name, const ustring& value);

// The C runtime's texts of a time, with their trailing newline; "" when it cannot convert.
ustring ctime(int64_t seconds);
ustring asctime(const struct tm& fields);
// Formats "%c" ("%c %Z" with zone) into out, in the given locale object or the process's locale
// when it is null. The text is always terminated, cut at a character boundary when it does not
// fit; answers its byte count, or 0 when it did not fit.
size_t strftime(char* out, size_t size, const struct tm* fields, bool zone, locale_t locale = nullptr);

// The console writer: standard output and standard error only (-1 for any other stream). On a
// terminal valid UTF-8 text is written whole and the answer is 1 (0 on a failed write);
// otherwise, or with xflag[10] bit 0x1000000, the C runtime's vfprintf answers.
int vfprintf(FILE* stream, const char* format, va_list args);
int fprintf(FILE* stream, const char* format, ...) QK_PRINTF(2, 3);
int printf(const char* format, ...) QK_PRINTF(1, 2);

// The process arguments as one array of argc + 1 pointers into one block of text, the last
// entry null; null arguments stay null. Never freed: the program keeps it for its life.
char** command_line_utf8(int argc, const char* const* argv);

// Locale item numbers of locale_info.
enum : int { LOCALE_SENGLANGUAGE = 0x1001, LOCALE_SENGCOUNTRY = 0x1002 };
// One text of a named locale ("en-US"); "" when the locale or item is unknown or the system is
// older than Windows XP. The library argument is kept for the callers' shape and not used.
ustring locale_info(const void* library, const ustring& locale, int item);
// The name this system's locale calls take, "en_US.UTF-8" for language "en" and region "us"; ""
// with a trace when the language or the region is unknown.
ustring locale_name(const ustring& language, const ustring& region);
// Message catalogues need no folder here.
void localedir(const ustring& folder);

// The host name of an IPv4 address (host byte order), lower case; at most one name, none when
// the address has no name.
std::vector<ustring> gethostbyaddr(uint32_t ipv4);
// This machine's host name, lower-cased; "" with a trace naming the asking edition
// ("<edition>::currhostname") when it cannot be had.
ustring host_name(const char* edition);

}  // namespace uwrapper
