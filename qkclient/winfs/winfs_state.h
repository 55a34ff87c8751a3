// The process-wide state the volume and reparse-point code learns from its providers (the GUID
// cache and the function binding, the excluded volumes, the volume-information cache, the
// reparse-information cache and the cluster-shared-volume target map). Installing another provider
// drops all of it, as the answers came from the old one.
#pragma once

#include <mutex>

namespace winfs_state {

// One of those process-wide tables with its own lock: made on first use and kept until the process
// ends, as the services that read it may run until then.
template <class Entries>
struct locked_table {
  std::mutex lock;
  Entries entries;
};

// Drops everything below.
void forget();

void forget_volume_names();
void forget_exclusions();
void forget_reparse_reads();

}  // namespace winfs_state
