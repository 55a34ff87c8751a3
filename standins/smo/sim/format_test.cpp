// Fixed vectors of the simulator's byte formats: CRC32C, LSNs, pages and log records.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bytes.h"
#include "crc32c.h"
#include "logfile.h"
#include "lsn.h"
#include "pages.h"
#include "sim_test_support.h"

namespace sim {
namespace {

using sim_test::hex;

TEST(crc32c, standard_vectors_and_both_implementations_agree) {
  // The published CRC-32C check value for these nine digits; it pins the polynomial, the bit order
  // and the final inversion.
  EXPECT_EQ(0xE3069283u, crc32c("123456789", 9));
  EXPECT_EQ(0xE3069283u, crc32c_portable(0, "123456789", 9));
  uint8_t zeros[32] = {};
  EXPECT_EQ(0x8A9136AAu, crc32c(zeros, 32));
  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string data(5000, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  // The lengths sit on and around 8 and 64, where a loop over wider blocks hands over to its tail.
  // 4999 is the longest run that fits after skipping one byte of the 5000.
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 1000u, 4999u}) {
    SCOPED_TRACE(n);
    // Starting one byte in gives both implementations a start that is normally not word-aligned.
    EXPECT_EQ(crc32c_portable(0, data.data() + 1, n), crc32c(data.data() + 1, n));
    // Continuing over two pieces gives the CRC of the whole.
    EXPECT_EQ(crc32c(data.data(), n), crc32c(crc32c(data.data(), n / 3), data.data() + n / 3, n - n / 3));
  }
}

// The expected values put the VLF number first, then ten digits for the 512-byte block and five
// for the position in it. VLF 9 at 256 * 1024 + 1030 is one VLF further, 1030 = 2 * 512 + 6, hence
// 10, block 2, position 6: 10000000000200006.
TEST(lsn, follows_the_log_offset_and_crosses_digit_boundaries) {
  struct row {
    uint32_t vlf;
    uint64_t offset;
    uint64_t lsn;
  };
  const row rows[] = {
      {20, 0, 20000000000000000ull},           {20, 511, 20000000000000511ull},
      {20, 512, 20000000000100000ull},         {20, 256 * 1024 - 1, 20000000051100511ull},
      {20, 256 * 1024, 21000000000000000ull},  {9, 256 * 1024 + 1030, 10000000000200006ull},
      {99, 256 * 1024, 100000000000000000ull},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.offset);
    EXPECT_EQ(r.lsn, lsn_at(r.vlf, r.offset));
    // The way back needs the same starting VLF, because the LSN alone does not say where the log
    // file begins.
    EXPECT_EQ(r.offset, offset_of(r.vlf, r.lsn));
  }
  // The text is not padded, so it grows from 16 to 17 digits when VLF 9 gives way to 10. Comparing
  // such texts as strings would put 10 before 9.
  EXPECT_EQ(16u, lsn_text(lsn_at(9, 0)).size());
  EXPECT_EQ(17u, lsn_text(lsn_at(9, 256 * 1024)).size());
}

TEST(pages, data_page_layout_is_fixed) {
  uint8_t page[kPageSize];
  make_data_page(page, 3, 7, 20000000000100404ull, 0x1122334455667788ull);
  // Numbers are stored low byte first: file 3 reads 03000000, and the seed appears with its bytes
  // reversed. The stored checksum follows at byte 32.
  EXPECT_EQ(
      "514b5047"
      "03000000"
      "07000000"
      "00000000"
      "348883dfe40d4700"
      "8877665544332211",
      hex(page, 32));
  EXPECT_EQ(data_page_crc(page), get_u32(page + 32));
  // hex gives two digits for each byte, so 60 zero bytes are 120 zeros. They fill the page from
  // the end of the checksum to the body at byte 96.
  EXPECT_EQ(std::string(60, '0') + std::string(60, '0'), hex(page + 36, 60));
  EXPECT_EQ("00000448|", std::string(reinterpret_cast<char*>(page + 96), 9));  // rows numbered by page
  EXPECT_EQ(0xFD5CCAC7u, crc32c(page, kPageSize));  // the body generator is part of the format
  page_facts f;
  EXPECT_EQ("", check_data_page(page, &f, true));
  EXPECT_EQ(3u, f.file_id);
  EXPECT_EQ(7u, f.page_no);
  EXPECT_EQ(0x1122334455667788ull, f.seed);
  // Byte 5000 lies in the body, so one flipped bit there must break the checksum.
  page[5000] ^= 1;
  EXPECT_EQ("page checksum differs", check_data_page(page, &f, false));
  // Stamping a matching checksum hides the change from the first test; only comparing the body
  // with its seed, asked for by the last argument, still finds it.
  put_u32(page + 32, data_page_crc(page));
  EXPECT_EQ("page body is not what its seed makes", check_data_page(page, &f, true));
}

TEST(pages, bodies_compress_like_real_pages) {
  std::string pages(64 * kPageSize, '\0');
  for (uint32_t p = 0; p < 64; ++p) make_data_page(reinterpret_cast<uint8_t*>(&pages[p * kPageSize]), 1, p + 1, 1, p);
  // zlib takes the buffer's capacity in size and leaves the compressed length there, so the ratio
  // below must be worked out after the call.
  uLongf size = compressBound(pages.size());
  std::string out(size, '\0');
  ASSERT_EQ(Z_OK, compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(pages.data()),
                            pages.size(), 6));
  double ratio = static_cast<double>(pages.size()) / static_cast<double>(size);
  // Both bounds matter: random bodies would stay near 1, and bodies of one repeated byte would go
  // far above 5.
  EXPECT_GT(ratio, 2.0);
  EXPECT_LT(ratio, 5.0);
}

TEST(pages, zero_tests_see_a_single_set_byte_anywhere) {
  std::vector<uint8_t> page(kPageSize, 0);
  EXPECT_TRUE(page_is_zero(page.data()));
  EXPECT_TRUE(bytes_are_zero(page.data(), 0));
  // First, second, middle and last byte: a loop that works in words or skips its tail would miss
  // one of them.
  for (size_t at : {size_t{0}, size_t{1}, kPageSize / 2, kPageSize - 1}) {
    page[at] = 0x80;
    EXPECT_FALSE(page_is_zero(page.data())) << at;
    EXPECT_FALSE(bytes_are_zero(page.data(), at + 1)) << at;
    // The length ends just before the set byte, so the test must not read past it; at 0 this is
    // the empty range.
    EXPECT_TRUE(bytes_are_zero(page.data(), at)) << at;
    page[at] = 0;
  }
}

TEST(pages, file_header_round_trips_without_names_or_paths) {
  file_header h;
  parse_guid("00112233-4455-6677-8899-aabbccddeeff", &h.family_guid);
  h.file_id = 3;
  h.data_space_id = 2;
  h.creation_lsn = 20000000000000000ull;
  h.logical_name = "Sales_Archive";
  uint8_t page[kPageSize];
  make_file_header(page, h);
  // The first three GUID groups are stored byte-reversed and the last eight bytes in text order,
  // so 00112233 appears as 33221100.
  EXPECT_EQ(
      "514b4648"
      "01000000"
      "33221100554477668899aabbccddeeff"
      "03000000"
      "00000000"
      "02000000",
      hex(page, 36));
  file_header back;
  ASSERT_TRUE(read_file_header(page, &back));
  EXPECT_EQ(h.logical_name, back.logical_name);
  EXPECT_EQ(h.creation_lsn, back.creation_lsn);
  // One changed byte outside the fields checked above is enough for the header to be refused.
  page[100] = 1;
  EXPECT_FALSE(read_file_header(page, &back));
}

TEST(log_records, encode_to_the_fixed_layout_and_decode_back) {
  txn_body t;
  t.txn_id = 5;
  t.mark = "M1";
  t.user = "u";
  t.writes = {{1, 9, 0x0102030405060708ull}};
  log_record r;
  r.type = record_type::txn;
  r.lsn = 20000000000100404ull;
  r.ticks = 0x0123456789ABCDEFll;
  r.payload = encode_txn(t);
  std::string bytes = r.encode();
  // Strings carry a two-byte length, so "M1" is 0200 then 4d31. The list of writes starts with a
  // four-byte count, here 1.
  const std::string payload =
      "0500000000000000"
      "02004d31"
      "0000"
      "010075"
      "01000000"
      "01000000"
      "09000000"
      "0807060504030201";
  EXPECT_EQ(hex(r.payload.data(), r.payload.size()), payload);
  // The leading length counts the whole record, itself and the checksum included: 4 + 1 + 8 + 8 +
  // 37 of payload + 4 = 62, which is 3e.
  EXPECT_EQ(
      "3e000000"
      "02"
      "348883dfe40d4700"
      "efcdab8967452301" +
          payload,
      hex(bytes.data(), bytes.size() - 4));
  EXPECT_EQ(crc32c(bytes.data(), bytes.size() - 4),
            get_u32(reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size() - 4));
  log_record back;
  size_t len = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  ASSERT_EQ(decode_status::ok, decode_record(p, bytes.size(), &back, &len));
  EXPECT_EQ(bytes.size(), len);
  txn_body tb;
  ASSERT_TRUE(decode_txn(back.payload, &tb));
  EXPECT_EQ("M1", tb.mark);
  EXPECT_EQ(9u, tb.writes[0].page_no);
  // One byte short of the stated length is torn, not corrupt: the record may simply not have been
  // written to its end.
  EXPECT_EQ(decode_status::torn, decode_record(p, bytes.size() - 1, &back, &len));
  std::string bad = bytes;
  // Byte 30 is in the payload, so the length still fits the buffer and the change shows up as
  // corrupt.
  bad[30] ^= 4;
  EXPECT_EQ(decode_status::corrupt,
            decode_record(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), &back, &len));
  // A length of 3 does not even cover the length field, so more data could never complete the
  // record: corrupt, not torn.
  put_u32(reinterpret_cast<uint8_t*>(bad.data()), 3);
  EXPECT_EQ(decode_status::corrupt,
            decode_record(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), &back, &len));
}

}  // namespace
}  // namespace sim
