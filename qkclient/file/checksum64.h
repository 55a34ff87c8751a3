// checksum64: the damage check of the stored block format's header form, not a cryptographic
// digest. The XOR of the data read as consecutive little-endian 64-bit words (the last padded with
// zero bytes), XORed with the length; 0 for a length of 0 or less. It does not depend on where the
// data sits in memory. Pure function: any thread.
#pragma once

#include <cstdint>

uint64_t checksum64(const void* data, int64_t length);
