// make_valid_filename: a name made safe as one file-name element, for file names the program
// derives from outside names (a database's or an instance's). Pure; any thread.
#pragma once

#include "text/ustring.h"

// A copy of the name in which each of \ / : * ? " < > | and each control byte (0x00 to 0x1F) is
// replaced by '_', and a name that is only "." or ".." becomes "_" or "__", so the result can
// neither name another folder nor leave its own. Every other byte stays as it is and the length
// never changes, so a name without those bytes comes back unchanged.
ustring make_valid_filename(const ustring& name);
