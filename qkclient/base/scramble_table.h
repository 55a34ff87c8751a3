// The 256 fixed words of the storage protocol's word scrambler; the block checksum indexes the same
// table. Identical in every process that speaks the protocol; constant, read without a lock.
#pragma once

#include <cstdint>

extern const uint32_t scramble_table[256];
