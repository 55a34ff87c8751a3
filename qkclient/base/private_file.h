// Files that may hold secrets (the logs, the memory manager's report) are opened through one
// function: a symbolic link planted at the path is not followed, only a regular file is taken,
// a new file is made 0600 and an existing one with a wider mode is made 0600 before it is used.
// Any thread.
#pragma once

// A descriptor open for appending (close-on-exec), or -1 with errno set: ELOOP for a symbolic
// link, EINVAL for something other than a regular file, the fchmod error when an existing file
// cannot be made private.
int open_private_append(const char* path);
