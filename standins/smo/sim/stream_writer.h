// Writing a backup stream. The whole layout is fixed before the first byte: make_plan takes the
// pages to send (runs), the log records and the catalog text, and numbers the chunks; each device
// thread then produces its own family with a family_writer, straight into the transfer buffers
// (page runs are read with one call each into the chunk). The plan is read-only once made and
// may be shared by the device threads; a family_writer belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "stream_format.h"

namespace sim {

struct page_run {
  uint32_t file_id = 0;
  uint32_t first = 0;
  uint32_t count = 0;
};

struct stream_plan {
  media_header header;  // set-level fields; family numbers are filled per family
  std::vector<page_run> runs;
  std::vector<uint64_t> run_starts;  // index of each run's first page among all pages
  uint64_t total_pages = 0;
  std::string log;                                    // whole records back to back
  std::vector<std::pair<size_t, size_t>> log_chunks;  // byte range of each log chunk
  std::vector<uint32_t> log_chunk_records;            // records in each
  uint64_t total_log_records = 0;
  std::string catalog;                                    // TSV text
  std::vector<std::pair<size_t, size_t>> catalog_chunks;  // byte ranges at line ends
  std::vector<uint32_t> catalog_chunk_lines;
};

// Lays out a set. header carries the set's identity (uuid, type, LSNs, names, files); block
// size, transfer size and family count are taken from the arguments. Throws when a log record or
// catalog line does not fit a chunk.
stream_plan make_plan(media_header header, std::vector<page_run> runs, std::string log, std::string catalog,
                      uint32_t block_size, uint32_t transfer_size, uint32_t families);

// Reads count pages of a file, starting at first, into out.
using page_source = std::function<void(uint32_t file_id, uint32_t first, uint32_t count, uint8_t* out)>;

class family_writer {
 public:
  family_writer(const stream_plan& plan, uint32_t family);
  // The media header padded to the block size: the family's first bytes (sent in pieces of at
  // most the transfer size when a long file list makes it larger).
  size_t header_size() const { return header_.size(); }
  const std::string& header_bytes() const { return header_; }
  // The chunks of this family in order; false when none is left.
  bool next_chunk(uint64_t* k);
  // Writes chunk k into buf (at least the transfer size); returns its size.
  size_t write_chunk(uint64_t k, uint8_t* buf, const page_source& pages);
  // Writes the trailer into buf (block size bytes); returns the block size.
  size_t write_trailer(uint8_t* buf, int64_t backup_finish);

 private:
  const stream_plan& plan_;
  uint32_t family_;
  std::string header_;
  uint64_t next_ = 0;
  uint64_t written_ = 0;
  uint32_t crc_of_crcs_ = 0;
};

}  // namespace sim
