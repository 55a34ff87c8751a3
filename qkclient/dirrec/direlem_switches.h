// The process-wide switches the directory element reads, set by option handling at start-up
// before other threads exist and read without a lock afterwards.
#pragma once

namespace direlem_settings {

// Security data is neither read into elements nor applied to restored files. (Whether reading an
// element looks for hard links is the reparse setting ReparsePoints::detectHardLinks.)
extern bool ignoreacls;

}  // namespace direlem_settings
