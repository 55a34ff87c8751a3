// The process-wide file-statistics table: the statistics block of each open file, by its file
// descriptor, while statistics are collected. The table never owns the blocks; whoever opened the
// file deletes its block when it closes it. The start-up list makes the table (32 buckets, locked)
// and destroys it at exit; its own lock guards every entry.
#pragma once

#include <cstdint>

#include "base/startup_slot.h"
#include "base/tablekeys.h"
#include "base/tassoc.h"
#include "platform/filestats.h"

using filestats_table = tassoc<scalar<int32_t>, filestats::fstats*>;
extern startup_slot<filestats_table> file_statistics;
