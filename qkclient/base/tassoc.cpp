/*
 * Reports refused bucket arguments; the table template itself applies the fallback.
 */
#include "base/tassoc.h"

namespace detail {

void report_zero_buckets() {
  debug::error_report("tassoc::tassoc bucket count 0 refused, the table is made with 1 bucket");
}

// An index of -1 never arrives here: it selects the cursor's bucket.
void report_bad_bucket(int32_t index, uint32_t buckets) {
  debug::error_report("tassoc::remove_if_bucket bucket index %d refused, the table has %u buckets", index, buckets);
}

}  // namespace detail
