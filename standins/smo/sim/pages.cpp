#include "pages.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "bytes.h"
#include "crc32c.h"
#include "prng.h"

namespace sim {
namespace {

constexpr std::string_view kWords[32] = {"order",  "customer", "invoice", "product", "shipped",   "pending",  "region",
                                         "north",  "south",    "east",    "west",    "priority",  "standard", "express",
                                         "paid",   "open",     "closed",  "widget",  "gadget",    "bolt",     "nut",
                                         "panel",  "cable",    "frame",   "retail",  "wholesale", "credit",   "debit",
                                         "refund", "returns",  "stock",   "supplier"};

// The decimal digits of v, at least width of them (zeros in front); answers the end.
char* put_decimal(char* out, uint32_t v, int width) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* put_word(char* out, std::string_view w) {
  std::memcpy(out, w.data(), w.size());
  return out + w.size();
}

// Lines of the form "%08u|%s %s %s|%u.%02u|%s\n" (row number, three words, an amount, a word), cut
// at the end of the body. Written digit by digit rather than with snprintf: every page of every
// simulated database is made here, and the tests make many, in sanitizer builds too.
void make_body(uint8_t* body, size_t n, uint32_t file_id, uint32_t page_no, uint64_t seed) {
  xoshiro256 rng(seed ^ ((static_cast<uint64_t>(file_id) << 32 | page_no) * 0xD6E8FEB86659FD93ull));
  size_t pos = 0;
  uint32_t row = page_no * 64;
  char line[160];
  while (pos < n) {
    uint64_t r = rng.next();
    char* end = put_decimal(line, row++, 8);
    *end++ = '|';
    end = put_word(end, kWords[r & 31]);
    *end++ = ' ';
    end = put_word(end, kWords[(r >> 5) & 31]);
    *end++ = ' ';
    end = put_word(end, kWords[(r >> 10) & 31]);
    *end++ = '|';
    end = put_decimal(end, static_cast<uint32_t>((r >> 16) % 10000), 1);
    *end++ = '.';
    end = put_decimal(end, static_cast<uint32_t>((r >> 32) % 100), 2);
    *end++ = '|';
    end = put_word(end, kWords[(r >> 40) & 31]);
    *end++ = '\n';
    size_t take = std::min(n - pos, static_cast<size_t>(end - line));
    std::memcpy(body + pos, line, take);
    pos += take;
  }
}

}  // namespace

uint32_t data_page_crc(const uint8_t* page) {
  uint32_t c = crc32c(page, 32);
  return crc32c(c, page + 36, kPageSize - 36);
}

void make_data_page(uint8_t* page, uint32_t file_id, uint32_t page_no, uint64_t lsn, uint64_t seed) {
  std::memset(page, 0, kPageHeaderSize);
  std::memcpy(page, "QKPG", 4);
  put_u32(page + 4, file_id);
  put_u32(page + 8, page_no);
  put_u64(page + 16, lsn);
  put_u64(page + 24, seed);
  make_body(page + kPageHeaderSize, kPageSize - kPageHeaderSize, file_id, page_no, seed);
  put_u32(page + 32, data_page_crc(page));
}

std::string check_data_page(const uint8_t* page, page_facts* f, bool regenerate) {
  if (std::memcmp(page, "QKPG", 4) != 0) return "no page magic";
  f->file_id = get_u32(page + 4);
  f->page_no = get_u32(page + 8);
  f->lsn = get_u64(page + 16);
  f->seed = get_u64(page + 24);
  if (get_u32(page + 32) != data_page_crc(page)) return "page checksum differs";
  if (regenerate) {
    uint8_t expected[kPageSize];
    make_data_page(expected, f->file_id, f->page_no, f->lsn, f->seed);
    if (std::memcmp(expected, page, kPageSize) != 0) return "page body is not what its seed makes";
  }
  return {};
}

bool bytes_are_zero(const void* p, size_t n) {
  // The first byte is zero and every byte equals the one before it: one pass of the library's
  // compare, which an unoptimised or instrumented build would otherwise spend a call per byte on.
  const auto* b = static_cast<const unsigned char*>(p);
  return n == 0 || (b[0] == 0 && std::memcmp(b, b + 1, n - 1) == 0);
}

bool page_is_zero(const uint8_t* page) { return bytes_are_zero(page, kPageSize); }

void make_file_header(uint8_t* page, const file_header& h) {
  std::memset(page, 0, kPageSize);
  std::memcpy(page, "QKFH", 4);
  put_u32(page + 4, 1);
  std::memcpy(page + 8, h.family_guid.b.data(), 16);
  put_u32(page + 24, h.file_id);
  page[28] = static_cast<uint8_t>(h.type);
  put_u32(page + 32, h.data_space_id);
  put_u64(page + 36, h.creation_lsn);
  size_t n = std::min<size_t>(h.logical_name.size(), 1024);
  put_u16(page + 44, static_cast<uint16_t>(n));
  std::memcpy(page + 46, h.logical_name.data(), n);
  put_u32(page + kPageSize - 4, crc32c(page, kPageSize - 4));
}

bool read_file_header(const uint8_t* page, file_header* h) {
  if (std::memcmp(page, "QKFH", 4) != 0 || get_u32(page + 4) != 1) return false;
  if (get_u32(page + kPageSize - 4) != crc32c(page, kPageSize - 4)) return false;
  std::memcpy(h->family_guid.b.data(), page + 8, 16);
  h->file_id = get_u32(page + 24);
  h->type = static_cast<file_type>(page[28]);
  h->data_space_id = get_u32(page + 32);
  h->creation_lsn = get_u64(page + 36);
  size_t n = std::min<size_t>(get_u16(page + 44), 1024);
  h->logical_name.assign(reinterpret_cast<const char*>(page + 46), n);
  return true;
}

}  // namespace sim
