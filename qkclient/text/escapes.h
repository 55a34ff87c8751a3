// Reversible escapes of path pieces stored as plain names, the reader of the program's small text
// files, and the printable test of one byte. Base64, hex and percent escapes are ustring members.
// Thread safety: no shared state; a stream is its caller's.
#pragma once

#include <cstdio>

#include "text/ustring.h"

// "/" becomes "root", "." "curr", and '/' and '\\' inside a name "((slash))" and "((backslash))".
// A name that would not read back as itself is escaped too: the real names "root" and "curr" (any
// case) become "((root))" and "((curr))", and in a name holding a token every "((" becomes
// "((open))". Any other name is stored as it is. True when out differs from the name.
bool escape_path_name(const ustring& name, ustring& out);
// The reverse, also of names stored by earlier versions: every name comes back as the escape got
// it. The result may be a path ("/") or hold separators: a name that is used as one path element
// goes through unescape_path_element.
bool unescape_path_name(const ustring& name, ustring& out);
// unescape_path_name for a name that becomes exactly one path element: a result that is empty,
// "." or "..", or that holds '/' or '\\', is refused (false, out empty, an error line), so a stored
// name can never reach outside the folder it is restored into.
bool unescape_path_element(const ustring& name, ustring& out);

// The next line that is not empty after trimming blanks, tabs and line ends ('#' starts a comment
// when strip_comments); at most 2047 bytes per call. The empty string at the end of the stream.
ustring read_text_line(FILE* stream, bool strip_comments);

bool isprint7(int c);
