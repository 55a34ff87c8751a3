// Process-wide constants of start-up that belong to no single layer below: the texts that browse
// requests, control-channel paths and access lists share, the process start time behind the
// elapsed-time figure, and the value of a 64-bit field that is not known. Each is reached through
// an accessor that makes it on first use, so no reader depends on the order in which static
// objects are built; the start time is taken while the program's static objects are built.
// Other constants of the same phase live with their owners: the empty-data hash (base/hashcode.h),
// the version records (platform/version_record.h), the value tables of the enumerated options
// (options/enum_tables.h), the thread-index pool (platform/threadbase.h).
//
// Thread safety: every accessor may be called from any thread; the values never change.
#pragma once

#include <cstdint>

#include "base/hashcode.h"
#include "text/ustring.h"

namespace startup_constants {

// The value a 64-bit position or location field holds when it is not known (all bits set).
constexpr uint64_t kUnset64 = ~uint64_t{0};

// A catalog flag is a smart filter when its name begins with these bytes (byte for byte).
const ustring& smart_filter_prefix();
// A path attribute splits into its elements at every separator.
const ustring& path_attribute_separator();
// The element that makes a path rooted when pushed onto an empty path.
const ustring& path_root_element();
// The world class of owner, group and world permissions (compared without regard to case).
const ustring& world_group_name();

// The hash value whose twenty bytes are all 0xFF.
const hashcode& all_ones_hash();

// Seconds since 1970-01-01 UTC, with a millisecond fraction, when the process started.
double process_start_time();
// Seconds since the process started, in the same form.
double elapsed_seconds();
// The processor-clock count (clock()) when the process started.
int32_t start_clock_count();

}  // namespace startup_constants
