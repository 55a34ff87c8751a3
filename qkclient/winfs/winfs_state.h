// The process-wide state the volume and reparse-point code learns from its providers (the GUID
// cache and the function binding, the excluded volumes, the volume-information cache, the
// reparse-information cache and the cluster-shared-volume target map). Installing another provider
// drops all of it, as the answers came from the old one.
#pragma once

namespace winfs_state {

// Drops everything below.
void forget();

void forget_volume_names();
void forget_exclusions();
void forget_reparse_reads();

}  // namespace winfs_state
