// qktar_validate: the validation. It looks up the backup the sub-work order names (labelnum or
// label) and reads every listed stream through (every stream the backup presents when the list is
// empty), re-hashing it against its stored size and SHA-256. A listed stream the backup does not
// hold is EXIT_NO_ARCHIVES (nothing is read then); a stream whose bytes do not match, or that
// cannot be read, is EXIT_DUMPSTREAM.
#pragma once

#include "peers/engine/qktar_kind_io.h"

kind_outcome run_validate(const kind_request& request, data_path& dp);
