#include "file/filestats_table.h"

#include "base/startup.h"

constinit startup_slot<filestats_table> file_statistics([] { return new filestats_table(32, true); });

namespace {
const startup_slot_row<file_statistics> kFileStatistics(startup_place::file_statistics, "file statistics table");
}  // namespace
