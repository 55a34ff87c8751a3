#include "winfs/volinfo.h"

// The empty record: what the cache answers for a path it does not know.
volinfo::volinfo() = default;
