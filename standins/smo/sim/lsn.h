// Log sequence numbers: VLF sequence x 10^15 + block x 10^5 + slot, the decimal form SQL Server
// shows for numeric(25,0) LSNs. A record's LSN follows its logical byte offset in the log: VLFs of
// 256 KiB, blocks of 512 bytes, the slot is the offset inside the block. Pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

inline constexpr uint64_t kVlfBytes = 256 * 1024;
inline constexpr uint64_t kLogBlock = 512;
inline constexpr uint32_t kDefaultStartVlf = 20;
inline constexpr uint64_t kMaxVlf = 18000;  // keeps LSNs inside 64 bits

inline uint64_t lsn_at(uint32_t start_vlf, uint64_t offset) {
  uint64_t vlf = start_vlf + offset / kVlfBytes;
  uint64_t in_vlf = offset % kVlfBytes;
  return vlf * 1000000000000000ull + (in_vlf / kLogBlock) * 100000ull + in_vlf % kLogBlock;
}

inline uint64_t offset_of(uint32_t start_vlf, uint64_t lsn) {
  uint64_t vlf = lsn / 1000000000000000ull;
  uint64_t rest = lsn % 1000000000000000ull;
  return (vlf - start_vlf) * kVlfBytes + (rest / 100000ull) * kLogBlock + rest % 100000ull;
}

inline std::string lsn_text(uint64_t lsn) { return std::to_string(lsn); }

}  // namespace sim
