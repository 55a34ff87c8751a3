/*
 * Cuts a set's pages, log and catalog into chunks numbered in that order, then turns each family's
 * share into bytes. make_plan settles the counts and byte ranges first, because a family's header,
 * sent before its chunks, already carries the chunk totals and the size of the last chunk. A
 * family_writer steps through the chunk numbers by the family count and keeps a tally and a
 * running CRC in write_chunk, so chunks must be written once each, in next_chunk's order, before
 * write_trailer. It refers to the plan without copying it, so the plan must outlive it.
 */
#include "stream_writer.h"

#include <algorithm>
#include <cstring>

#include "bytes.h"
#include "crc32c.h"
#include "logfile.h"
#include "sim_error.h"

namespace sim {

stream_plan make_plan(media_header header, std::vector<page_run> runs, std::string log, std::string catalog,
                      uint32_t block_size, uint32_t transfer_size, uint32_t families) {
  stream_plan plan;
  plan.header = std::move(header);
  media_header& h = plan.header;
  h.block_size = block_size;
  h.transfer_size = transfer_size;
  h.families = families;
  h.pages_per_chunk = pages_per_chunk(transfer_size);
  if (families < 1 || families > 64) throw sim_error("a backup set has 1 to 64 families");
  for (const auto& r : runs) {
    // Empty runs are dropped so that run_starts strictly rises and the search in write_chunk lands
    // on a run that holds the page. Runs of 20, 3 and 1 pages start at 0, 20 and 23.
    if (r.count == 0) continue;
    plan.run_starts.push_back(plan.total_pages);
    plan.runs.push_back(r);
    plan.total_pages += r.count;
  }
  const size_t capacity = transfer_size - kChunkHeaderSize;
  // Log: whole records, never split.
  plan.log = std::move(log);
  for (size_t pos = 0; pos < plan.log.size();) {
    size_t start = pos;
    uint32_t records = 0;
    while (pos < plan.log.size()) {
      if (plan.log.size() - pos < 4) throw sim_error("log text ends inside a record");
      size_t len = get_u32(reinterpret_cast<const uint8_t*>(plan.log.data()) + pos);
      // A length of zero would keep pos from advancing, and one beyond the remaining text would
      // send the later copy past its end.
      if (len < kRecordOverhead || len > plan.log.size() - pos) throw sim_error("log text holds a damaged record");
      // Must come before the break below: a record too large for an empty chunk would otherwise
      // leave pos at start, and the outer loop would never end.
      if (len > capacity) throw sim_error("a log record of " + std::to_string(len) + " bytes does not fit a chunk");
      if (pos + len - start > capacity) break;
      pos += len;
      ++records;
    }
    plan.log_chunks.emplace_back(start, pos);
    plan.log_chunk_records.push_back(records);
    plan.total_log_records += records;
  }
  plan.catalog = std::move(catalog);
  for (size_t pos = 0; pos < plan.catalog.size();) {
    size_t start = pos;
    uint32_t lines = 0;
    while (pos < plan.catalog.size()) {
      size_t nl = plan.catalog.find('\n', pos);
      size_t end = nl == std::string::npos ? plan.catalog.size() : nl + 1;
      if (end - pos > capacity) throw sim_error("a catalog line does not fit a chunk");
      if (end - start > capacity) break;
      pos = end;
      ++lines;
    }
    plan.catalog_chunks.emplace_back(start, pos);
    plan.catalog_chunk_lines.push_back(lines);
  }
  const uint64_t per = h.pages_per_chunk;
  h.data_chunks = per ? (plan.total_pages + per - 1) / per : 0;
  h.chunks = h.data_chunks + plan.log_chunks.size() + plan.catalog_chunks.size();
  h.last_chunk_size = 0;
  if (h.chunks > 0) {
    size_t payload;
    if (!plan.catalog_chunks.empty()) {
      payload = plan.catalog_chunks.back().second - plan.catalog_chunks.back().first;
    } else if (!plan.log_chunks.empty()) {
      payload = plan.log_chunks.back().second - plan.log_chunks.back().first;
    } else {
      uint32_t items = static_cast<uint32_t>(plan.total_pages - (h.data_chunks - 1) * per);
      payload = page_data_offset(items) - kChunkHeaderSize + 8192ull * items;
    }
    // Only the set's last chunk may be shorter than the transfer size. A payload of 61890 bytes
    // plus the 64-byte header is 61954, rounded up to 62464 for blocks of 512.
    h.last_chunk_size = static_cast<uint32_t>(round_up(kChunkHeaderSize + payload, block_size));
  }
  return plan;
}

family_writer::family_writer(const stream_plan& plan, uint32_t family) : plan_(plan), family_(family), next_(family) {
  media_header h = plan.header;
  h.family = family;
  header_ = encode_media_header(h);
  header_.resize(round_up(header_.size(), h.block_size), '\0');
}

bool family_writer::next_chunk(uint64_t* k) {
  if (next_ >= plan_.header.chunks) return false;
  *k = next_;
  next_ += plan_.header.families;
  return true;
}

size_t family_writer::write_chunk(uint64_t k, uint8_t* buf, const page_source& pages) {
  const media_header& h = plan_.header;
  const size_t size = k + 1 == h.chunks ? h.last_chunk_size : h.transfer_size;
  uint32_t kind;
  uint32_t items;
  size_t payload;
  uint8_t* body = buf + kChunkHeaderSize;
  if (k < h.data_chunks) {
    kind = chunk_pages;
    const uint64_t first = k * h.pages_per_chunk;
    items = static_cast<uint32_t>(std::min<uint64_t>(h.pages_per_chunk, plan_.total_pages - first));
    const size_t data = page_data_offset(items);
    // Clears the gap between index and images too: it lies inside the payload and so under its
    // CRC.
    std::memset(body, 0, data - kChunkHeaderSize);
    // Walk the runs that cover pages [first, first + items).
    size_t r = std::upper_bound(plan_.run_starts.begin(), plan_.run_starts.end(), first) - plan_.run_starts.begin() - 1;
    uint64_t at = first;
    uint32_t done = 0;
    // A chunk may span runs. With runs of 20, 3 and 1 pages and 7 a chunk, chunk 2 starts at page
    // 14: six pages come from the first run with skip 14, then one from the second with skip 0.
    while (done < items) {
      const page_run& run = plan_.runs[r];
      uint32_t skip = static_cast<uint32_t>(at - plan_.run_starts[r]);
      uint32_t n = std::min(run.count - skip, items - done);
      for (uint32_t i = 0; i < n; ++i) {
        put_u32(body + 8ull * (done + i), run.file_id);
        put_u32(body + 8ull * (done + i) + 4, run.first + skip + i);
      }
      pages(run.file_id, run.first + skip, n, buf + data + 8192ull * done);
      done += n;
      at += n;
      ++r;
    }
    payload = data - kChunkHeaderSize + 8192ull * items;
  } else if (k < h.data_chunks + plan_.log_chunks.size()) {
    kind = chunk_log;
    size_t i = static_cast<size_t>(k - h.data_chunks);
    auto [from, to] = plan_.log_chunks[i];
    items = plan_.log_chunk_records[i];
    payload = to - from;
    std::memcpy(body, plan_.log.data() + from, payload);
  } else {
    kind = chunk_catalog;
    size_t i = static_cast<size_t>(k - h.data_chunks - plan_.log_chunks.size());
    auto [from, to] = plan_.catalog_chunks[i];
    items = plan_.catalog_chunk_lines[i];
    payload = to - from;
    std::memcpy(body, plan_.catalog.data() + from, payload);
  }
  // The padding is outside the payload CRC; zeroing it keeps bytes of an earlier chunk in a reused
  // buffer out of the stream.
  std::memset(buf + kChunkHeaderSize + payload, 0, size - kChunkHeaderSize - payload);
  std::memset(buf, 0, kChunkHeaderSize);
  std::memcpy(buf, "QKCH", 4);
  put_u32(buf + 4, kind);
  put_u64(buf + 8, k);
  put_u32(buf + 16, items);
  put_u32(buf + 20, static_cast<uint32_t>(payload));
  put_u32(buf + 24, crc32c(body, payload));
  const uint32_t header_crc = crc32c(buf, 60);
  put_u32(buf + 60, header_crc);
  // Chains the CRC in the byte order the stream stores, so the result does not depend on the host,
  // and it changes if chunks are written in another order.
  uint8_t le[4];
  put_u32(le, header_crc);
  crc_of_crcs_ = crc32c(crc_of_crcs_, le, 4);
  ++written_;
  return size;
}

size_t family_writer::write_trailer(uint8_t* buf, int64_t backup_finish) {
  trailer t;
  t.family = family_;
  t.chunks = written_;
  t.chunk_crcs = crc_of_crcs_;
  t.backup_finish = backup_finish;
  if (family_ == 0) {
    t.total_pages = plan_.total_pages;
    t.total_log_records = plan_.total_log_records;
  }
  encode_trailer(t, buf, plan_.header.block_size);
  return plan_.header.block_size;
}

}  // namespace sim
