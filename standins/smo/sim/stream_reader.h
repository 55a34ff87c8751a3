// Reading and validating a backup stream, one family at a time, as bytes arrive from a device:
// the header first (checked before anything is written), then each chunk (header CRC, sequence,
// payload CRC) handed to a sink only once it is whole and sound, then the trailer (chunk count,
// CRC of the chunk CRCs). Units that arrive whole in one piece are handed over in place; only a
// unit split across reads is gathered in the reader's buffer (allocated once). check_set then
// checks the families of a set against each other. A reader belongs to one thread.
//
// Failures carry the server message they become: 3241 (media family incorrectly formed), 3183
// (page damaged, naming file:page), 3203 (the stream ended early), 3132 (families missing).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stream_format.h"

namespace sim {

struct stream_error {
  int msg = 0;  // 0: none
  std::string text;
  uint32_t file_id = 0;  // 3183: the damaged page
  uint32_t page_no = 0;
};

class stream_sink {
 public:
  virtual ~stream_sink() = default;
  // seq is the chunk's sequence number: log and catalog chunks must be applied in its order
  // across families (a merge over the families' next chunks); pages may go in any order.
  // index: n (file_id, page_no) pairs, little-endian u32 each; images: n pages back to back.
  virtual void on_pages(uint64_t /*seq*/, const uint8_t* /*index*/, uint32_t /*n*/, const uint8_t* /*images*/) {}
  // Whole log records back to back.
  virtual void on_log(uint64_t /*seq*/, const uint8_t* /*records*/, size_t /*bytes*/, uint32_t /*n*/) {}
  virtual void on_catalog(uint64_t /*seq*/, std::string_view /*text*/) {}
};

class family_reader {
 public:
  explicit family_reader(stream_sink* sink);
  // Feeds the next bytes of the family; false once an error is known.
  bool consume(const uint8_t* data, size_t n);
  // Bytes needed to complete the unit being read (0 when done or failed).
  size_t want() const;
  // Where the unit holding the family's byte at `position` ends, once the header is read: the
  // family's layout (header, chunks, trailer) follows from it, so a device can ask for the units
  // after the one being read before they arrive. 0 past the trailer, before the header is whole,
  // and once done or failed.
  uint64_t unit_end(uint64_t position) const;
  // The bytes have ended: true when the trailer was read and everything held.
  bool finish();
  bool has_header() const { return phase_ > phase::header; }
  bool done() const { return phase_ == phase::done; }
  const media_header& header() const { return header_; }
  const trailer& tail() const { return trailer_; }
  const stream_error& error() const { return error_; }
  uint64_t pages_seen() const { return pages_; }
  uint64_t log_records_seen() const { return log_records_; }

 private:
  enum class phase { header, chunks, trailer, done, failed };
  bool process(const uint8_t* unit, size_t n);
  bool fail(int msg, const std::string& text);
  bool check_chunk(const uint8_t* chunk, size_t size);
  size_t unit_size() const;

  stream_sink* sink_;
  phase phase_ = phase::header;
  media_header header_;
  trailer trailer_;
  stream_error error_;
  std::vector<uint8_t> pending_;
  size_t header_total_ = 0;
  uint64_t next_seq_ = 0;
  uint64_t chunks_ = 0;
  uint32_t crc_of_crcs_ = 0;
  uint64_t pages_ = 0;
  uint64_t log_records_ = 0;
};

// Checks the families of one set: same set UUID and identity, each family index once, as many
// families as the header says (3132 when fewer are given), totals of family 0's trailer.
stream_error check_set(const std::vector<const family_reader*>& families);

}  // namespace sim
