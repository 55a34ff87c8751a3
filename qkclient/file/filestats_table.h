// The process-wide file-statistics table: the statistics block of each open file, by its file
// descriptor, while statistics are collected. The table never owns the blocks; the file layer makes
// a file's block when it opens the file and deletes it when it closes it. The start-up list makes
// the table (32 buckets, locked) and destroys it at exit; its own lock guards every entry.
//
// Collection is off unless switched on (nothing in this program does); while it is off the file
// operations pay one atomic load. A file opened while it was on keeps its block until it closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "base/startup_slot.h"
#include "base/tablekeys.h"
#include "base/tassoc.h"
#include "platform/filestats.h"

using filestats_table = tassoc<scalar<int32_t>, filestats::fstats*>;
extern startup_slot<filestats_table> file_statistics;

namespace filestats {

void set_collecting(bool on);
bool collecting();
// Whether any open file has a block: the operations time themselves only then.
bool counting();

// The hooks of the file operations: a new block for an opened descriptor, its removal when the
// descriptor closes, and one timed operation on an open descriptor (nothing when it has no block).
void file_opened(int32_t descriptor, const ustring& name);
void file_closed(int32_t descriptor);
void add(int32_t descriptor, fstats::op which, double amount, clock::time_point start);

// Prints every record of every open file to the stream "filestatfile" (opened for writing on first
// use), labelled with the current time in UTC as "%04d/%02d/%02d-%02d:%02d:%02d.%05d", resetting
// the figures, then flushes it.
void print_open_files();

// Opens the statistics output at the path, emptied, as the logs are opened: never through a
// symbolic link, only a regular file, private (0600). Null with errno set on failure.
FILE* open_statistics_file(const char* path);
// The label of print_open_files for a time (seconds and milliseconds since 1970, UTC).
ustring print_label(int64_t seconds, int32_t milliseconds);

}  // namespace filestats
