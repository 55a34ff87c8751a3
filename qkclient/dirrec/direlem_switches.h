// The process-wide switches the directory element reads, set by option handling at start-up
// before other threads exist and read without a lock afterwards.
#pragma once

namespace direlem_settings {

// Security data is neither read into elements nor applied to restored files.
extern bool ignoreacls;
// Reading an element from the file system also reads its hard-link count and file index.
extern bool hardlinks;

}  // namespace direlem_settings
