// CRC32C (Castagnoli) of the stream format, pages and log records: the SSE4.2 instruction where
// the processor has it, a slicing table otherwise. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// Continues crc over data; start with 0. crc32c("123456789") is 0xE3069283.
uint32_t crc32c(uint32_t crc, const void* data, size_t n);
inline uint32_t crc32c(const void* data, size_t n) { return crc32c(0, data, n); }
// The table form, whatever the processor (tests compare the two).
uint32_t crc32c_portable(uint32_t crc, const void* data, size_t n);
bool crc32c_hardware();

}  // namespace sim
