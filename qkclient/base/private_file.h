// Files that may hold secrets (the logs, the memory manager's report) are opened through one
// function: a symbolic link planted at the path is not followed, only a regular file is taken,
// a new file is made 0600 and an existing one with a wider mode is made 0600 before it is used.
// Any thread.
#pragma once

#include <cstddef>

// A descriptor open for appending (close-on-exec), or -1 with errno set: ELOOP for a symbolic
// link, EINVAL for something other than a regular file, the fchmod error when an existing file
// cannot be made private.
int open_private_append(const char* path);

// Replaces the file at `path` with `len` bytes as one step: the bytes go to a new 0600 file
// beside it (never through a symbolic link), are flushed to disk, and the file is renamed over
// `path`, so a reader sees the old file or the whole new one, never a part. Returns 0, or -1 with
// errno set; on failure nothing is left behind and the old file stands.
int write_private_file(const char* path, const void* data, size_t len);
