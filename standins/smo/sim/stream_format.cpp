/*
 * Turns media headers and trailers into their byte layout and back, and works out how many pages
 * fit in a chunk. Encoding writes fields at fixed offsets and puts the CRC last; decoding checks
 * magic and CRC before it copies fields out. The header decoder then checks that the values agree
 * with each other, because readers size their chunks from them. Decoders report a problem as text
 * and success as an empty string.
 */
#include "stream_format.h"

#include <cstring>

#include "bytes.h"
#include "crc32c.h"
#include "tsv.h"

namespace sim {

// Starts from the count that would fit without an index and steps down until index and images fit
// together. For 65536 bytes, 8 pages need 512 + 65536 and are too many, while 7 need 512 + 57344
// and fit. A transfer size below one page gives 0.
uint32_t pages_per_chunk(uint32_t transfer_size) {
  uint32_t p = transfer_size / 8192;
  while (p > 0 && page_data_offset(p) + 8192ull * p > transfer_size) --p;
  return p;
}

std::string encode_media_header(const media_header& h) {
  // Zero filling here is what leaves the reserved gaps between the fields as zeros.
  std::string out(kMediaFixedSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  std::memcpy(p, "QKSQLBK1", 8);
  put_u32(p + 8, kStreamVersion);
  std::memcpy(p + 16, h.set_uuid.b.data(), 16);
  put_u32(p + 32, h.family);
  put_u32(p + 36, h.families);
  p[40] = static_cast<uint8_t>(h.type);
  put_u16(p + 42, h.flags);
  put_u32(p + 44, h.block_size);
  put_u32(p + 48, h.transfer_size);
  put_u32(p + 52, h.pages_per_chunk);
  put_u64(p + 56, h.chunks);
  put_u32(p + 64, h.last_chunk_size);
  put_u64(p + 72, h.data_chunks);
  put_u64(p + 80, h.first_lsn);
  put_u64(p + 88, h.last_lsn);
  put_u64(p + 96, h.checkpoint_lsn);
  put_u64(p + 104, h.database_backup_lsn);
  put_u64(p + 112, h.differential_base_lsn);
  std::memcpy(p + 120, h.differential_base_guid.b.data(), 16);
  std::memcpy(p + 136, h.database_guid.b.data(), 16);
  std::memcpy(p + 152, h.family_guid.b.data(), 16);
  std::memcpy(p + 168, h.recovery_fork_guid.b.data(), 16);
  p[184] = h.begins_log_chain;
  p[185] = h.recovery_model;
  for (int i = 0; i < 4; ++i) put_u16(p + 188 + 2 * i, h.server_version[i]);
  put_u64(p + 200, static_cast<uint64_t>(h.backup_start));
  // From here on the string grows and may move its buffer, so p must not be used after this point.
  byte_writer w(&out);
  w.text(h.database_name);
  w.text(h.server_name);
  w.text(h.machine_name);
  w.text(h.user_name);
  w.u32(static_cast<uint32_t>(h.files.size()));
  for (const auto& f : h.files) {
    w.u32(f.file_id);
    w.u8(f.type);
    w.u8(0);
    w.u16(f.data_space_id);
    w.u32(f.size_pages);
    w.text(f.filegroup);
    w.text(f.logical_name);
    w.text(f.physical_name);
  }
  // The length goes in before the CRC is taken, since the CRC covers it; the 4 added are the CRC's
  // own bytes. The address is fetched again because the appends may have moved the buffer.
  put_u32(reinterpret_cast<uint8_t*>(out.data()) + 12, static_cast<uint32_t>(out.size() + 4));
  w.u32(crc32c(out.data(), out.size()));
  return out;
}

// On failure *h may be partly filled, because the range checks run after the fields are copied;
// callers should use it only when the result is empty.
std::string decode_media_header(const uint8_t* p, size_t n, media_header* h, size_t* length) {
  if (n < 16 || std::memcmp(p, "QKSQLBK1", 8) != 0) return "no media header (bad magic)";
  if (get_u32(p + 8) != kStreamVersion) return "media header version " + std::to_string(get_u32(p + 8)) + " is not 1";
  uint32_t len = get_u32(p + 12);
  // The lower bound of 212 bytes keeps the fixed offsets below inside the header and the
  // subtraction for the variable part from wrapping.
  if (len < kMediaFixedSize + 4 || len > kMaxMediaHeader)
    return "media header length " + std::to_string(len) + " is out of range";
  // Must precede the CRC check, which reads up to len bytes.
  if (n < len) return "media header is cut short";
  if (get_u32(p + len - 4) != crc32c(p, len - 4)) return "media header checksum differs";
  *length = len;
  std::memcpy(h->set_uuid.b.data(), p + 16, 16);
  h->family = get_u32(p + 32);
  h->families = get_u32(p + 36);
  h->type = static_cast<char>(p[40]);
  h->flags = get_u16(p + 42);
  h->block_size = get_u32(p + 44);
  h->transfer_size = get_u32(p + 48);
  h->pages_per_chunk = get_u32(p + 52);
  h->chunks = get_u64(p + 56);
  h->last_chunk_size = get_u32(p + 64);
  h->data_chunks = get_u64(p + 72);
  h->first_lsn = get_u64(p + 80);
  h->last_lsn = get_u64(p + 88);
  h->checkpoint_lsn = get_u64(p + 96);
  h->database_backup_lsn = get_u64(p + 104);
  h->differential_base_lsn = get_u64(p + 112);
  std::memcpy(h->differential_base_guid.b.data(), p + 120, 16);
  std::memcpy(h->database_guid.b.data(), p + 136, 16);
  std::memcpy(h->family_guid.b.data(), p + 152, 16);
  std::memcpy(h->recovery_fork_guid.b.data(), p + 168, 16);
  h->begins_log_chain = p[184];
  h->recovery_model = p[185];
  for (int i = 0; i < 4; ++i) h->server_version[i] = get_u16(p + 188 + 2 * i);
  h->backup_start = static_cast<int64_t>(get_u64(p + 200));
  // Covers just the bytes between the fixed part and the closing CRC.
  byte_reader r(p + kMediaFixedSize, len - 4 - kMediaFixedSize);
  h->database_name = r.text();
  h->server_name = r.text();
  h->machine_name = r.text();
  h->user_name = r.text();
  uint32_t files = r.u32();
  // A file entry takes at least 12 bytes before its texts (4 + 1 + 1 + 2 + 4), so 120 bytes left
  // can hold no more than 10 entries. This bounds the count before the loop starts.
  if (r.failed() || files > r.left() / 12) return "media header file list is damaged";
  h->files.clear();
  for (uint32_t i = 0; i < files && !r.failed(); ++i) {
    stream_file f;
    f.file_id = r.u32();
    f.type = r.u8();
    r.u8();
    f.data_space_id = r.u16();
    f.size_pages = r.u32();
    f.filegroup = r.text();
    f.logical_name = r.text();
    f.physical_name = r.text();
    h->files.push_back(std::move(f));
  }
  // Leftover bytes are refused as well: the list has to end exactly at the CRC.
  if (r.failed() || r.left() != 0) return "media header file list is damaged";
  for (const auto* s : {&h->database_name, &h->server_name, &h->machine_name, &h->user_name}) {
    if (!valid_utf8(*s)) return "media header text is not UTF-8";
  }
  // A power of two has a single bit set, so clearing its lowest set bit leaves 0.
  const bool block_ok = h->block_size >= 512 && h->block_size <= 65536 && (h->block_size & (h->block_size - 1)) == 0;
  if (!block_ok) return "media header block size " + std::to_string(h->block_size) + " is invalid";
  if (h->transfer_size == 0 || h->transfer_size % 65536 != 0 || h->transfer_size > (4u << 20)) {
    return "media header transfer size " + std::to_string(h->transfer_size) + " is invalid";
  }
  if (h->pages_per_chunk != pages_per_chunk(h->transfer_size)) return "media header pages per chunk is wrong";
  if (h->families < 1 || h->families > 64 || h->family >= h->families) return "media header family numbers are invalid";
  if (h->type != 'D' && h->type != 'I' && h->type != 'L') return "media header backup type is invalid";
  if (h->data_chunks > h->chunks) return "media header chunk counts are invalid";
  // The last chunk may be shorter than a transfer but has to hold a chunk header and fill whole
  // blocks. With no chunks at all the field is not checked.
  if (h->chunks > 0 && (h->last_chunk_size < kChunkHeaderSize || h->last_chunk_size > h->transfer_size ||
                        h->last_chunk_size % h->block_size != 0)) {
    return "media header last chunk size is invalid";
  }
  return {};
}

// The block must have room for the 64 bytes of fields. The CRC covers the first 60 bytes, so
// neither itself nor the padding behind it.
void encode_trailer(const trailer& t, uint8_t* block, size_t block_size) {
  std::memset(block, 0, block_size);
  std::memcpy(block, "QKSQLEND", 8);
  put_u32(block + 8, t.family);
  put_u64(block + 16, t.chunks);
  put_u32(block + 24, t.chunk_crcs);
  put_u64(block + 32, static_cast<uint64_t>(t.backup_finish));
  put_u64(block + 40, t.total_pages);
  put_u64(block + 48, t.total_log_records);
  put_u32(block + 60, crc32c(block, 60));
}

// No length is passed, so the caller must supply at least 64 bytes. *t is left untouched when a
// check fails.
std::string decode_trailer(const uint8_t* p, trailer* t) {
  if (std::memcmp(p, "QKSQLEND", 8) != 0) return "no trailer where the family should end";
  if (get_u32(p + 60) != crc32c(p, 60)) return "trailer checksum differs";
  t->family = get_u32(p + 8);
  t->chunks = get_u64(p + 16);
  t->chunk_crcs = get_u32(p + 24);
  t->backup_finish = static_cast<int64_t>(get_u64(p + 32));
  t->total_pages = get_u64(p + 40);
  t->total_log_records = get_u64(p + 48);
  return {};
}

}  // namespace sim
