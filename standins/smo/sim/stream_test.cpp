// The backup stream: fixed vectors of its headers, a round trip through 1 and 3 families in
// reads of any size, and the validation table (each damage gives the message restore reports).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "crc32c.h"
#include "logfile.h"
#include "pages.h"
#include "sim_test_support.h"
#include "stream_reader.h"
#include "stream_writer.h"

namespace sim {
namespace {

using sim_test::hex;

// Holds only what identifies the set; layout fields such as the family count and chunk counts come
// from make_plan or from the test itself.
media_header sample_header() {
  media_header h;
  parse_guid("00112233-4455-6677-8899-aabbccddeeff", &h.set_uuid);
  parse_guid("10000000-0000-0000-0000-000000000001", &h.database_guid);
  h.type = 'D';
  h.flags = flag_file_list;
  h.first_lsn = 20000000000000000ull;
  h.last_lsn = 20000000000300000ull;
  h.checkpoint_lsn = 20000000000200000ull;
  h.recovery_model = 1;
  h.server_version[0] = 12;
  h.server_version[2] = 2000;
  h.server_version[3] = 8;
  h.backup_start = 134411369670000000ll;
  h.database_name = "Café]Ünicode";
  h.server_name = "SQLDEMO";
  h.machine_name = "SQLDEMO";
  h.user_name = "SQLDEMO\\Administrator";
  h.files.push_back({1, 0, 1, 1024, "PRIMARY", "Sales", "C:\\DATA\\Sales.mdf"});
  h.files.push_back({2, 1, 0, 256, "", "Sales_log", "C:\\DATA\\Sales_log.ldf"});
  return h;
}

// Record i carries 1 + i % 40 writes: one in record 0, forty in record 39, one again in record 40.
// The uneven lengths make the planner step by each record's own length, not by a fixed stride.
std::string log_text(int records) {
  std::string out;
  for (int i = 0; i < records; ++i) {
    txn_body t;
    t.txn_id = static_cast<uint64_t>(i + 1);
    t.writes.resize(static_cast<size_t>(1 + i % 40), {1, 3, 9});
    log_record r;
    r.lsn = 20000000000000000ull + static_cast<uint64_t>(i) * 100000;
    r.payload = encode_txn(t);
    out += r.encode();
  }
  return out;
}

std::string catalog_text(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) out += "backupset\t" + std::to_string(i) + "\tSales\n";
  return out;
}

// Serves as the writer's page_source. An image depends only on its file id and page number, so
// collect can rebuild the expected page from an index entry alone.
void generated_pages(uint32_t file_id, uint32_t first, uint32_t count, uint8_t* out) {
  for (uint32_t i = 0; i < count; ++i) make_data_page(out + 8192ull * i, file_id, first + i, 77, first + i);
}

// The runs hold 20, 3 and 1 pages. At 7 pages a chunk they make data chunks 0 to 3, with 3 pages
// in the last, and chunk 2 crosses from file 1 into file 3. Log chunks follow from number 4, then
// the catalog; the damage table counts on this numbering.
stream_plan sample_plan(uint32_t families, uint32_t block = 512, uint32_t transfer = 65536) {
  return make_plan(sample_header(), {{1, 1, 20}, {3, 5, 3}, {1, 100, 1}}, log_text(300), catalog_text(3000), block,
                   transfer, families);
}

// Every family of a plan, as the bytes a device would carry.
std::vector<std::string> write_families(const stream_plan& plan) {
  std::vector<std::string> out;
  std::vector<uint8_t> buf(plan.header.transfer_size);
  for (uint32_t f = 0; f < plan.header.families; ++f) {
    family_writer w(plan, f);
    std::string bytes = w.header_bytes();
    uint64_t k;
    while (w.next_chunk(&k)) {
      size_t n = w.write_chunk(k, buf.data(), generated_pages);
      bytes.append(reinterpret_cast<char*>(buf.data()), n);
    }
    size_t n = w.write_trailer(buf.data(), 134411369990000000ll);
    bytes.append(reinterpret_cast<char*>(buf.data()), n);
    out.push_back(std::move(bytes));
  }
  return out;
}

// One sink takes the chunks of every family in a set. Families are fed one after another, so log
// and catalog text is kept by sequence number and joined afterwards, while pages are compared as
// they come.
struct collect : stream_sink {
  std::vector<std::pair<uint32_t, uint32_t>> pages;
  bool images_ok = true;
  std::map<uint64_t, std::string> log_chunks;  // by sequence: the applier's merge order
  std::map<uint64_t, std::string> catalog_chunks;
  void on_pages(uint64_t, const uint8_t* index, uint32_t n, const uint8_t* images) override {
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t file = get_u32(index + 8 * i), page = get_u32(index + 8 * i + 4);
      pages.emplace_back(file, page);
      uint8_t expected[8192];
      generated_pages(file, page, 1, expected);
      images_ok &= std::memcmp(expected, images + 8192ull * i, 8192) == 0;
    }
  }
  void on_log(uint64_t seq, const uint8_t* records, size_t bytes, uint32_t) override {
    log_chunks[seq].append(reinterpret_cast<const char*>(records), bytes);
  }
  void on_catalog(uint64_t seq, std::string_view text) override { catalog_chunks[seq] += text; }
  static std::string joined(const std::map<uint64_t, std::string>& chunks) {
    std::string out;
    for (const auto& [seq, text] : chunks) out += text;
    return out;
  }
};

// Feeds a family in pieces of `step` bytes (0: all at once).
bool feed(family_reader& r, const std::string& bytes, size_t step) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  // A step of zero would never advance the loop; the whole length makes a single piece.
  if (step == 0) step = bytes.size();
  for (size_t at = 0; at < bytes.size(); at += step) {
    if (!r.consume(p + at, std::min(step, bytes.size() - at))) return false;
  }
  // Only finish can notice missing bytes: a stream cut exactly at a unit boundary passes every
  // consume call.
  return r.finish();
}

// Compares encoded bytes with written-out hex, so a layout change made in both encoder and decoder
// still fails here, where a round trip would pass.
TEST(stream_format, headers_have_fixed_layouts) {
  media_header h = sample_header();
  h.chunks = 9;
  h.data_chunks = 4;
  h.last_chunk_size = 1024;
  h.block_size = 512;
  h.pages_per_chunk = pages_per_chunk(h.transfer_size);
  std::string bytes = encode_media_header(h);
  // Integers are little-endian: 00001000 is a transfer size of 0x100000, and 7f000000 is its 127
  // pages a chunk. In the set UUID the first three groups are byte-swapped and the last two stand
  // as written, so 00112233-4455 becomes 33221100 5544.
  EXPECT_EQ(
      "514b53514c424b31"
      "01000000"
      "70010000"
      "33221100554477668899aabbccddeeff"
      "00000000"
      "01000000"
      "44"
      "00"
      "1000"
      "00020000"
      "00001000"
      "7f000000"
      "0900000000000000"
      "00040000"
      "00000000"
      "0400000000000000",
      hex(bytes.data(), 80));
  EXPECT_EQ(0x170u, bytes.size());
  // The checksum takes the last four of the 0x170 bytes and covers the 0x16c before it.
  EXPECT_EQ(crc32c(bytes.data(), bytes.size() - 4), get_u32(reinterpret_cast<const uint8_t*>(bytes.data()) + 0x16c));
  media_header back;
  size_t len = 0;
  ASSERT_EQ("", decode_media_header(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &back, &len));
  EXPECT_EQ("Café]Ünicode", back.database_name);
  ASSERT_EQ(2u, back.files.size());
  EXPECT_EQ("C:\\DATA\\Sales_log.ldf", back.files[1].physical_name);

  uint8_t block[512];
  encode_trailer({2, 5, 0xAABBCCDD, 134411369990000000ll, 0, 0}, block, sizeof block);
  EXPECT_EQ(
      "514b53514c454e44"
      "02000000"
      "00000000"
      "0500000000000000"
      "ddccbbaa"
      "00000000",
      hex(block, 32));
  EXPECT_EQ(crc32c(block, 60), get_u32(block + 60));
  EXPECT_EQ(std::string(2 * (512 - 64), '0'), hex(block + 64, 512 - 64));

  // A catalog chunk: the last chunk of this plan.
  stream_plan plan = make_plan(sample_header(), {}, "", "a\tb\n", 512, 65536, 1);
  ASSERT_EQ(1u, plan.header.chunks);
  // 64 bytes of header and 4 of payload make 68, rounded up to one block of 512.
  EXPECT_EQ(512u, plan.header.last_chunk_size);
  std::vector<uint8_t> chunk(65536);
  family_writer w(plan, 0);
  ASSERT_EQ(512u, w.write_chunk(0, chunk.data(), generated_pages));
  EXPECT_EQ(
      "514b4348"
      "04000000"
      "0000000000000000"
      "01000000"
      "04000000",
      hex(chunk.data(), 24));
  EXPECT_EQ(crc32c("a\tb\n", 4), get_u32(chunk.data() + 24));
  EXPECT_EQ(crc32c(chunk.data(), 60), get_u32(chunk.data() + 60));
  EXPECT_EQ("6109620a", hex(chunk.data() + 64, 4));
}

TEST(stream_format, pages_per_chunk_fills_the_transfer) {
  EXPECT_EQ(7u, pages_per_chunk(65536));
  // 512 pages alone would fill 4 MiB and leave no room for the header and index, so 511 is the
  // most that fits; they end at 4190720 of 4194304 bytes.
  EXPECT_EQ(511u, pages_per_chunk(4u << 20));
  EXPECT_EQ(page_data_offset(511) + 511u * 8192, 4190720u);
}

TEST(stream_format, families_round_trip_in_reads_of_any_size) {
  for (uint32_t families : {1u, 3u}) {
    stream_plan plan = sample_plan(families);
    EXPECT_EQ(24u, plan.total_pages);
    EXPECT_EQ(4u, plan.header.data_chunks);  // 7 pages a chunk
    auto bytes = write_families(plan);
    // Zero hands over the whole family at once, 1000 cuts units at odd points, 512 matches the
    // block size, and 65536 straddles chunks because the header shifts them by 512 bytes.
    for (size_t step : {size_t{0}, size_t{1000}, size_t{65536}, size_t{512}}) {
      SCOPED_TRACE(std::to_string(families) + " families, step " + std::to_string(step));
      collect sink;
      std::vector<std::unique_ptr<family_reader>> readers;
      std::vector<const family_reader*> all;
      for (const auto& b : bytes) {
        readers.push_back(std::make_unique<family_reader>(&sink));
        ASSERT_TRUE(feed(*readers.back(), b, step)) << readers.back()->error().text;
        all.push_back(readers.back().get());
      }
      EXPECT_EQ(0, check_set(all).msg) << check_set(all).text;
      EXPECT_EQ(24u, sink.pages.size());
      EXPECT_TRUE(sink.images_ok);
      // Only family 0's trailer carries the set totals.
      EXPECT_EQ(300u, readers[0]->tail().total_log_records);
      // Log and catalog chunks arrive per family; in sequence order their bytes are the source.
      EXPECT_EQ(plan.log, collect::joined(sink.log_chunks));
      EXPECT_EQ(plan.catalog, collect::joined(sink.catalog_chunks));
    }
  }
}

// A device asks for the units after the one being read before they arrive: what unit_end says of
// every byte once the header is in must be where the reader's units really end, for every family
// (the one holding the set's short last chunk, and one that holds no chunk), and nothing past the
// trailer.
TEST(stream_format, the_header_tells_where_every_later_unit_ends) {
  media_header log = sample_header();
  log.type = 'L';
  const stream_plan plans[] = {sample_plan(1), sample_plan(3), make_plan(log, {}, "", "", 512, 65536, 2)};
  for (const stream_plan& plan : plans) {
    const auto bytes = write_families(plan);
    for (size_t family = 0; family < bytes.size(); ++family) {
      SCOPED_TRACE(std::to_string(bytes.size()) + " families, family " + std::to_string(family));
      const auto* p = reinterpret_cast<const uint8_t*>(bytes[family].data());
      family_reader r(nullptr);
      EXPECT_EQ(0u, r.unit_end(0));
      uint64_t at = 0;
      while (!r.has_header()) {
        const size_t n = r.want();
        ASSERT_TRUE(r.consume(p + at, n));
        at += n;
      }
      // The ends the header foretells, taken before any later unit arrives.
      std::vector<uint64_t> foretold;
      // The end of one unit is where the next begins, so feeding it back walks the layout. In
      // family 0 of 3 the header ends at 512 and the first chunk at 66048; past the trailer the
      // answer is 0 and the walk stops.
      for (uint64_t end = r.unit_end(at); end != 0; end = r.unit_end(end)) {
        // Ends are exclusive: the last byte before one still belongs to that unit.
        EXPECT_EQ(end, r.unit_end(end - 1));
        foretold.push_back(end);
      }
      std::vector<uint64_t> seen;
      while (r.want() > 0) {
        // Feeding exactly want() completes one unit each time, so each new position is a real unit
        // end.
        const size_t n = r.want();
        ASSERT_LE(at + n, bytes[family].size());
        ASSERT_TRUE(r.consume(p + at, n)) << r.error().text;
        at += n;
        seen.push_back(at);
      }
      EXPECT_TRUE(r.finish()) << r.error().text;
      EXPECT_EQ(bytes[family].size(), at);
      EXPECT_EQ(seen, foretold);
      EXPECT_EQ(0u, r.unit_end(0));
    }
  }
}

TEST(stream_format, an_empty_log_backup_is_header_and_trailer) {
  media_header h = sample_header();
  h.type = 'L';
  stream_plan plan = make_plan(h, {}, "", "", 512, 65536, 2);
  auto bytes = write_families(plan);
  for (const auto& b : bytes) {
    family_reader r(nullptr);
    EXPECT_TRUE(feed(r, b, 0)) << r.error().text;
    EXPECT_EQ(0u, r.tail().chunks);
  }
}

TEST(stream_format, damage_gives_the_restore_message) {
  stream_plan plan = sample_plan(3);
  const auto good = write_families(plan);
  // One value serves every row: the families' headers differ only in the family number, which has
  // a fixed width.
  const size_t hsize = family_writer(plan, 0).header_size();
  // Recomputes the chunk header's CRC after an edit. Without it the reader would stop at the
  // header check and the row would never reach the sequence check.
  auto fix_chunk_crc = [](std::string& b, size_t at) {
    put_u32(reinterpret_cast<uint8_t*>(&b[at + 60]), crc32c(&b[at], 60));
  };
  struct row {
    const char* name;
    int family;
    std::function<void(std::string&)> damage;
    int msg;
    const char* text;
  };
  // Offsets count from the end of the padded header. In the first page row, 512 skips the chunk
  // header and index and 3 * 8192 skips three images, so the flipped byte lies in the fourth: page
  // 1 + 3 of file 1. Flipping the first index byte turns file 1 into 0, and the error names the
  // pair as read, (0:1).
  const row rows[] = {
      {"bad magic", 0, [](std::string& b) { b[0] = 'X'; }, 3241, "no media header"},
      {"header checksum", 1, [](std::string& b) { b[220] ^= 1; }, 3241, "media header checksum differs"},
      {"page damaged", 0, [&](std::string& b) { b[hsize + 512 + 3 * 8192 + 5000] ^= 1; }, 3183, "page (1:4)"},
      {"page index damaged", 0, [&](std::string& b) { b[hsize + 64] ^= 1; }, 3183, "page (0:1)"},
      {"log payload", 1,
       [&](std::string& b) {
         b[hsize + 65536 + 100] ^= 1;  // family 1 carries chunks 1 and 4, the log chunk
       },
       3241, "payload checksum differs"},
      {"sequence", 2,
       [&](std::string& b) {
         // Family 2 starts with chunk 2, so 5 is out of place here although it is that family's
         // next number.
         put_u64(reinterpret_cast<uint8_t*>(&b[hsize + 8]), 5);
         fix_chunk_crc(b, hsize);
       },
       3241, "sequence 5 found"},
      {"chunk header", 2, [&](std::string& b) { b[hsize + 30] ^= 1; }, 3241, "chunk header is damaged"},
      {"cut before trailer", 0, [](std::string& b) { b.resize(b.size() - 512); }, 3203, "ends before its trailer"},
      {"cut inside a chunk", 1, [&](std::string& b) { b.resize(hsize + 1000); }, 3203, "ends before its trailer"},
      {"trailer checksum", 2, [](std::string& b) { b[b.size() - 512 + 20] ^= 1; }, 3241, "trailer checksum differs"},
      {"data after trailer", 0, [](std::string& b) { b += std::string(512, '\0'); }, 3241, "data follows the trailer"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string bytes = good[static_cast<size_t>(r.family)];
    r.damage(bytes);
    family_reader reader(nullptr);
    // Pieces of 4096 bytes split the chunks, so damage inside them is found in units gathered over
    // several reads.
    EXPECT_FALSE(feed(reader, bytes, 4096));
    EXPECT_EQ(r.msg, reader.error().msg);
    EXPECT_NE(std::string::npos, reader.error().text.find(r.text)) << reader.error().text;
  }
}

TEST(stream_format, a_set_needs_all_its_families_once) {
  const auto a = write_families(sample_plan(3));
  stream_plan other = sample_plan(3);
  // Changed before the writers encode their headers, so every checksum in these streams holds and
  // each family is sound on its own; only the comparison across families can tell.
  parse_guid("99999999-4455-6677-8899-aabbccddeeff", &other.header.set_uuid);
  const auto c = write_families(other);
  auto read = [](const std::string& bytes) {
    auto r = std::make_unique<family_reader>(nullptr);
    feed(*r, bytes, 0);
    return r;
  };
  auto f0 = read(a[0]), f1 = read(a[1]), f2 = read(a[2]), f1again = read(a[1]), g2 = read(c[2]);
  EXPECT_EQ(0, check_set({f0.get(), f1.get(), f2.get()}).msg);
  stream_error missing = check_set({f0.get(), f2.get()});
  EXPECT_EQ(3132, missing.msg);
  EXPECT_EQ("The media set has 3 media families but only 2 are provided.", missing.text);
  // Three readers satisfy the count, but index 1 comes twice and index 2 not at all.
  EXPECT_EQ(3241, check_set({f0.get(), f1.get(), f1again.get()}).msg);
  EXPECT_EQ(3241, check_set({f0.get(), f1.get(), g2.get()}).msg);
}

}  // namespace
}  // namespace sim
