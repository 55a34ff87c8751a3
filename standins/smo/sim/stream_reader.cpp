/*
 * Checks one media family of a backup stream as its bytes arrive in pieces of any size. consume
 * cuts the input into units (header, chunks, trailer) and hands each to process, which moves the
 * phase forward; a chunk reaches the sink only after its checks have passed. The first failure is
 * kept and stops the reader. finish tells whether the trailer was reached, and check_set then
 * compares the readers of all families of a set.
 */
#include "stream_reader.h"

#include <algorithm>
#include <cstring>

#include "bytes.h"
#include "crc32c.h"
#include "logfile.h"
#include "pages.h"
#include "tsv.h"

namespace sim {

// The sink may be null: chunks are then checked and counted but passed to no one. It is kept as a
// plain pointer, so it has to outlive the reading.
family_reader::family_reader(stream_sink* sink) : sink_(sink) {}

// Keeps the first error and ignores later ones. Returning false lets callers end with "return
// fail(...)".
bool family_reader::fail(int msg, const std::string& text) {
  if (phase_ != phase::failed) {
    error_.msg = msg;
    error_.text = text;
    phase_ = phase::failed;
  }
  return false;
}

// The size of the unit being read; for the header, what is known so far.
size_t family_reader::unit_size() const {
  switch (phase_) {
    case phase::header:
      // 48 bytes are the shortest prefix that includes the block size at offset 44; with the
      // length at offset 12 it gives the padded header size.
      return header_total_ ? header_total_ : 48;
    case phase::chunks:
      return next_seq_ + 1 == header_.chunks ? header_.last_chunk_size : header_.transfer_size;
    case phase::trailer:
      return header_.block_size;
    default:
      return 0;
  }
}

// Bytes still missing from the current unit, or 0 once the reader is done or has failed.
size_t family_reader::want() const {
  size_t unit = unit_size();
  return unit > pending_.size() ? unit - pending_.size() : 0;
}

// Gives the end of the unit that holds this offset of the family's stream, or 0 when the header is
// not yet decoded, the reader has finished or failed, or the offset lies past the trailer. With a
// 65536-byte header and 1 MiB transfers, offset 65636 lies in the first full chunk and gives
// 1114112.
uint64_t family_reader::unit_end(uint64_t position) const {
  if (phase_ != phase::chunks && phase_ != phase::trailer) return 0;
  // The family's chunks are all a transfer long but the set's last one, which is its own last.
  const uint64_t transfer = header_.transfer_size;
  uint64_t chunk_bytes = family_chunks(header_.chunks, header_.families, header_.family) * transfer;
  // Chunks are dealt out in turn, so the set's last one belongs to family (chunks - 1) mod
  // families. With 10 chunks in 4 families, chunk 9 falls to family 1, which carries 1, 5 and 9.
  if (header_.chunks > 0 && (header_.chunks - 1) % header_.families == header_.family)
    chunk_bytes -= transfer - header_.last_chunk_size;
  if (position < header_total_) return header_total_;
  const uint64_t at = position - header_total_;
  if (at < chunk_bytes) return header_total_ + std::min((at / transfer + 1) * transfer, chunk_bytes);
  if (at < chunk_bytes + header_.block_size) return header_total_ + chunk_bytes + header_.block_size;
  return 0;
}

// Returns false once anything has failed. The unit size is worked out again on each pass, because
// processing a unit can change the phase.
bool family_reader::consume(const uint8_t* data, size_t n) {
  while (n > 0) {
    if (phase_ == phase::failed) return false;
    if (phase_ == phase::done) return fail(3241, "data follows the trailer");
    size_t unit = unit_size();
    if (pending_.empty() && n >= unit) {
      // Whole unit in place: no copy.
      if (!process(data, unit)) return false;
      data += unit;
      n -= unit;
      continue;
    }
    size_t take = std::min(n, unit - pending_.size());
    pending_.insert(pending_.end(), data, data + take);
    data += take;
    n -= take;
    if (pending_.size() == unit) {
      std::vector<uint8_t> whole;
      // The bytes are moved out of pending_ first because process may refill pending_ from the
      // very unit it is given, as it does for the first part of the header.
      whole.swap(pending_);
      bool ok = process(whole.data(), whole.size());
      if (pending_.empty()) {  // (the header's first bytes stay gathered)
        whole.clear();
        pending_.swap(whole);  // keep the capacity for the next split unit
      }
      if (!ok) return false;
    }
  }
  return phase_ != phase::failed;
}

bool family_reader::process(const uint8_t* unit, size_t n) {
  switch (phase_) {
    case phase::header: {
      // The header phase runs twice: once on the first 48 bytes to learn the padded size, then on
      // the whole header. header_total_ being 0 marks the first round.
      if (header_total_ == 0) {
        // First 48 bytes: the header length and block size say how much the header takes.
        if (std::memcmp(unit, "QKSQLBK1", 8) != 0) return fail(3241, "no media header (bad magic)");
        uint32_t len = get_u32(unit + 12);
        uint32_t block = get_u32(unit + 44);
        if (len < kMediaFixedSize + 4 || len > kMaxMediaHeader || block < 512 || block > 65536 ||
            (block & (block - 1)) != 0) {
          return fail(3241, "media header length or block size is invalid");
        }
        header_total_ = round_up(len, block);
        pending_.assign(unit, unit + n);  // gather the rest behind these bytes
        pending_.reserve(header_total_);
        return true;
      }
      size_t len = 0;
      std::string bad = decode_media_header(unit, n, &header_, &len);
      if (!bad.empty()) return fail(3241, bad);
      if (round_up(len, header_.block_size) != n) return fail(3241, "media header padding is wrong");
      // A family whose number is not below the chunk count carries no chunks: with 2 chunks in 4
      // families, families 2 and 3 go straight to the trailer.
      phase_ = header_.family < header_.chunks ? phase::chunks : phase::trailer;
      next_seq_ = header_.family;
      return true;
    }
    case phase::chunks: {
      if (!check_chunk(unit, n)) return false;
      // The family's next chunk lies a full round further on, so family 1 of 4 expects 1, 5, 9 and
      // so on.
      next_seq_ += header_.families;
      if (next_seq_ >= header_.chunks) phase_ = phase::trailer;
      return true;
    }
    case phase::trailer: {
      std::string bad = decode_trailer(unit, &trailer_);
      if (!bad.empty()) return fail(3241, bad);
      if (trailer_.family != header_.family) return fail(3241, "trailer belongs to another family");
      // The trailer's count must match both the chunks read here and the share that the header
      // implies.
      if (trailer_.chunks != chunks_ ||
          trailer_.chunks != family_chunks(header_.chunks, header_.families, header_.family)) {
        return fail(3241, "trailer counts " + std::to_string(trailer_.chunks) + " chunks but the family has " +
                              std::to_string(chunks_));
      }
      if (trailer_.chunk_crcs != crc_of_crcs_) return fail(3241, "trailer chunk checksums differ");
      phase_ = phase::done;
      return true;
    }
    default:
      return false;
  }
}

// Checks the chunk header first, then its place in the sequence, then the payload. Counters and
// the running checksum advance only for chunks that pass, since the trailer is compared with them.
bool family_reader::check_chunk(const uint8_t* c, size_t size) {
  const std::string at = "chunk " + std::to_string(next_seq_);
  if (std::memcmp(c, "QKCH", 4) != 0 || get_u32(c + 60) != crc32c(c, 60)) {
    return fail(3241, at + ": chunk header is damaged");
  }
  const uint32_t kind = get_u32(c + 4);
  const uint64_t seq = get_u64(c + 8);
  const uint32_t items = get_u32(c + 16);
  const uint32_t payload = get_u32(c + 20);
  if (seq != next_seq_) return fail(3241, at + ": sequence " + std::to_string(seq) + " found");
  // Must come before the payload CRC, which reads that many bytes. The subtraction cannot wrap, as
  // the media header check refuses a last chunk shorter than a chunk header.
  if (payload > size - kChunkHeaderSize) return fail(3241, at + ": payload is longer than the chunk");
  const bool data_chunk = seq < header_.data_chunks;
  // Page chunks have to fill exactly the first data_chunks sequence numbers; log and catalog
  // chunks may come only after them.
  if ((kind == chunk_pages) != data_chunk || (kind != chunk_pages && kind != chunk_log && kind != chunk_catalog)) {
    return fail(3241, at + ": kind " + std::to_string(kind) + " is out of place");
  }
  const uint8_t* body = c + kChunkHeaderSize;
  const bool payload_ok = get_u32(c + 24) == crc32c(body, payload);
  if (kind == chunk_pages) {
    // The exact size match also keeps the index and image reads below inside the chunk. Two pages
    // put the images at offset 512, so the payload must be 448 + 16384 = 16832 bytes.
    if (items == 0 || items > header_.pages_per_chunk ||
        payload != page_data_offset(items) - kChunkHeaderSize + 8192ull * items) {
      return fail(3241, at + ": page count does not match its payload");
    }
    const uint8_t* images = c + page_data_offset(items);
    if (!payload_ok) {
      // Name the first page that is damaged, or the first of the chunk.
      uint32_t bad = 0;
      // A page counts as damaged if its own check fails or its file and page numbers differ from
      // the index. If none does, the damage lies elsewhere, such as in the gap before the images,
      // and bad stays 0.
      for (uint32_t i = 0; i < items; ++i) {
        page_facts f;
        if (!check_data_page(images + 8192ull * i, &f, false).empty() || f.file_id != get_u32(body + 8ull * i) ||
            f.page_no != get_u32(body + 8ull * i + 4)) {
          bad = i;
          break;
        }
      }
      error_.file_id = get_u32(body + 8ull * bad);
      error_.page_no = get_u32(body + 8ull * bad + 4);
      return fail(3183, at + ": page (" + std::to_string(error_.file_id) + ":" + std::to_string(error_.page_no) +
                            ") is damaged");
    }
    pages_ += items;
    // The pointers lead into the unit being processed, whose buffer may be reused afterwards, so a
    // sink that needs the data later has to copy it.
    if (sink_) sink_->on_pages(seq, body, items, images);
  } else if (!payload_ok) {
    return fail(3241, at + ": payload checksum differs");
  } else if (kind == chunk_log) {
    size_t pos = 0;
    uint32_t records = 0;
    // Records lie back to back, so each decoded length gives the start of the next, and each
    // decode sees only the bytes left in the payload.
    while (pos < payload) {
      log_record r;
      size_t len = 0;
      if (decode_record(body + pos, payload - pos, &r, &len) != decode_status::ok) {
        return fail(3241, at + ": log record " + std::to_string(records + 1) + " is damaged");
      }
      pos += len;
      ++records;
    }
    if (records != items) return fail(3241, at + ": record count does not match");
    log_records_ += records;
    if (sink_) sink_->on_log(seq, body, payload, records);
  } else {
    std::string_view text(reinterpret_cast<const char*>(body), payload);
    // Each catalog line ends with a newline, so the number of newlines has to equal the item
    // count.
    if (static_cast<uint32_t>(std::count(text.begin(), text.end(), '\n')) != items || !valid_utf8(text)) {
      return fail(3241, at + ": catalog text is damaged");
    }
    if (sink_) sink_->on_catalog(seq, text);
  }
  // Feeds the chunk header's CRC, as little-endian bytes, into a running CRC that the trailer must
  // match. Since that header holds the payload's CRC, the one value covers every chunk of the
  // family and their order.
  uint8_t le[4];
  put_u32(le, get_u32(c + 60));
  crc_of_crcs_ = crc32c(crc_of_crcs_, le, 4);
  ++chunks_;
  return true;
}

// To be called when the input has ended; an earlier failure keeps its own error and is not
// replaced by the one for a short stream.
bool family_reader::finish() {
  if (phase_ == phase::failed) return false;
  if (phase_ != phase::done) {
    return fail(3203, "the stream ends before its trailer (38, reached the end of the file)");
  }
  return true;
}

// Compares the families with the first one given. It relies on their decoded headers, so each
// reader must have got past its header before the call.
stream_error check_set(const std::vector<const family_reader*>& families) {
  stream_error e;
  if (families.empty()) return {3241, "no families"};
  const media_header& h0 = families[0]->header();
  std::vector<bool> seen(h0.families, false);
  uint64_t pages = 0, records = 0;
  const family_reader* first = nullptr;
  for (const family_reader* f : families) {
    const media_header& h = f->header();
    if (!(h.set_uuid == h0.set_uuid) || h.families != h0.families || h.chunks != h0.chunks ||
        h.database_guid != h0.database_guid || h.type != h0.type) {
      return {3241, "family " + std::to_string(h.family) + " belongs to another backup set"};
    }
    // Numbers beyond the family count are caught here too. As every number is in range and unique,
    // an equal count below means the set is complete.
    if (h.family >= seen.size() || seen[h.family]) {
      return {3241, "family " + std::to_string(h.family) + " is given twice"};
    }
    seen[h.family] = true;
    pages += f->pages_seen();
    records += f->log_records_seen();
    if (h.family == 0) first = f;
  }
  if (families.size() != h0.families) {
    e.msg = 3132;
    e.text = "The media set has " + std::to_string(h0.families) + " media families but only " +
             std::to_string(families.size()) + " are provided.";
    return e;
  }
  // Family 0's trailer holds the totals for the whole set, so they are compared with the sums over
  // all readers. The other families must be read to their end as well, or the sums fall short.
  if (first && first->done() && (first->tail().total_pages != pages || first->tail().total_log_records != records)) {
    return {3241, "trailer totals differ from the pages and log records read"};
  }
  return e;
}

}  // namespace sim
