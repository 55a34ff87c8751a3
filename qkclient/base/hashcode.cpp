// SHA-1 through OpenSSL's EVP interface; the rest is byte arithmetic.
#include "base/hashcode.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <istream>
#include <mutex>
#include <ostream>
#include <string>

#include "base/debug.h"
#include "base/output.h"

namespace {

const char hex_digits[] = "0123456789abcdef";

// Writes two digits per byte, high half first, so 0xda becomes "da". It fills exactly 2 * n
// characters and adds no terminator; callers supply that.
void write_hex(const unsigned char* bytes, int n, char* out) {
  for (int i = 0; i < n; ++i) {
    out[2 * i] = hex_digits[bytes[i] >> 4];
    out[2 * i + 1] = hex_digits[bytes[i] & 15];
  }
}

// ERR_get_error takes the oldest entry off OpenSSL's error queue, and the mask keeps the code
// non-negative as an int.
int error_code() { return static_cast<int>(ERR_get_error() & 0x7fffffff); }

hashcode make_empty() {
  hashcode h;
  static const unsigned char sha1_of_nothing[20] = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
                                                    0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};
  memcpy(h.data(), sha1_of_nothing, 20);
  return h;
}

}  // namespace

// A constant rather than a start-up digest: no order of static initialisation can see it unset.
const hashcode empty_hashcode = make_empty();

void hashcode::from_hex(const ustring& text) {
  QK_ASSERT(text.bytelength() == 2 * SIZE, "hashcode");
  const char* p = text.c_str();
  // Where the assertion lets execution go on, the count is held to the text and to the value: 39
  // digits fill 19 bytes and leave the last one zero, and a longer text is cut after 20 bytes.
  int n = text.bytelength() < 2 * SIZE ? text.bytelength() / 2 : SIZE;
  memset(u_.bytes, 0, SIZE);
  for (int i = 0; i < n; ++i)
    u_.bytes[i] = static_cast<unsigned char>(hex_digit_value(static_cast<unsigned char>(p[2 * i])) * 16 +
                                             hex_digit_value(static_cast<unsigned char>(p[2 * i + 1])));
}

ustring hashcode::to_hex() const { return hex_image(u_.bytes); }

ustring hashcode::short_hex() const {
  char text[14];
  write_hex(u_.bytes, 5, text);
  // Ten digits, three dots and the terminator make up the 14 characters; the count of 4 copies the
  // literal's own zero.
  memcpy(text + 10, "...", 4);
  return ustring(text);
}

ustring hex_image(const unsigned char* bytes20) {
  char text[2 * hashcode::SIZE + 1];
  write_hex(bytes20, hashcode::SIZE, text);
  text[2 * hashcode::SIZE] = 0;
  return ustring(text);
}

uint64_t& hashcode::word64(int32_t index) {
  QK_ASSERT(index >= 0 && index < ((20) / 4) / 2, "hashcode");
  return u_.words64[index >= 0 && index < 2 ? index : 0];
}

uint32_t& hashcode::word32(int32_t index) {
  QK_ASSERT(index >= 0 && index < ((20) / 4), "hashcode");
  return u_.words32[index >= 0 && index < 5 ? index : 0];
}

double hashcode::fraction() const {
  uint64_t w = 0;
  // Byte 19 is taken first and ends up most significant, which gives the little-endian reading on
  // any host.
  for (int i = 7; i >= 0; --i) w = (w << 8) | u_.bytes[12 + i];
  // A double holds every 52-bit integer exactly, so nothing rounds up: even with all bits set the
  // quotient is (2^52 - 1) / 2^52, still below 1.
  double d = static_cast<double>(w & ((uint64_t{1} << 52) - 1)) / static_cast<double>(uint64_t{1} << 52);
  QK_ASSERT(0.0 <= d && d < 1.0, "hashcode");
  return d;
}

int32_t hashcode::compare(const hashcode& other) const { return memcmp(u_.bytes, other.u_.bytes, SIZE); }

hashcode& hashcode::exclusive_or(hashcode& out, const hashcode& other) const {
  for (int i = 0; i < SIZE; ++i) out.u_.bytes[i] = u_.bytes[i] ^ other.u_.bytes[i];
  return out;
}

int32_t hashcode::count_zero_bits() const {
  int32_t ones = 0;
  for (unsigned char b : u_.bytes) ones += __builtin_popcount(b);
  return 8 * SIZE - ones;
}

int32_t hashcode::leading_zero_bits() const {
  // __builtin_clz works on 32 bits, so 24 is subtracted for the widened byte, and it is undefined
  // for 0, hence the test first. With only byte 19 set to 1 the result is 0 + 31 - 24 = 7.
  for (int i = SIZE - 1; i >= 0; --i)
    if (u_.bytes[i]) return (SIZE - 1 - i) * 8 + __builtin_clz(u_.bytes[i]) - 24;
  return 8 * SIZE;
}

int32_t hashcode::trailing_zero_bits() const {
  // Finds the lowest non-zero byte and adds the zero bits below its first 1. With only byte 19 set
  // to 1 this gives 19 * 8 + 0 = 152.
  for (int i = 0; i < SIZE; ++i)
    if (u_.bytes[i]) return i * 8 + __builtin_ctz(u_.bytes[i]);
  return 8 * SIZE;
}

bool operator==(const hashcode& a, const hashcode& b) { return memcmp(a.u_.bytes, b.u_.bytes, hashcode::SIZE) == 0; }

std::ostream& operator<<(std::ostream& out, const hashcode& h) {
  return out.write(reinterpret_cast<const char*>(h.u_.bytes), hashcode::SIZE);
}

std::istream& operator>>(std::istream& in, hashcode& h) {
  return in.read(reinterpret_cast<char*>(h.u_.bytes), hashcode::SIZE);
}

void init_cryptoapi_provider() {
  static std::once_flag once;
  // Concurrent first callers wait here until the one running the initialisation has finished, so
  // none goes on to create a digest too early.
  std::call_once(once, [] {
    // The memory manager's guard is digested before the diagnostics object exists; early
    // callers skip the trace rather than write it to the standard error stream.
    if (debug::instance()) debug::printf("Initialize Windows CryptoAPI provider context.");
    if (OPENSSL_init_crypto(0, nullptr) != 1)
      debug::fatal("Unable to acquire CryptoAPI provider context, error %d", error_code());
  });
}

lowhashimpl* lowhashimpl::create() {
  init_cryptoapi_provider();
  auto* h = new lowhashimpl;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) != 1)
    debug::fatal("Unable to acquire CryptoAPI hash context, error %d", error_code());
  h->ctx_ = ctx;
  return h;
}

void lowhashimpl::add(const void* data, int32_t count) {
  // Empty input leaves the digest as it was, so an object given only empty pieces still yields the
  // SHA-1 of no bytes.
  if (count <= 0 || !data) return;
  if (!ctx_ || EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, static_cast<size_t>(count)) != 1)
    debug::fatal("Unable to hash data, error %d", error_code());
}

// Finalising ends the computation: call this once per object, after the last add and before
// release.
void lowhashimpl::value(hashcode& out) {
  // Sized for the largest digest OpenSSL can produce; only the 20 bytes of SHA-1 are copied out.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dwDataLen = 0;
  if (!ctx_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &dwDataLen) != 1) {
    debug::fatal("Unable to get hash value, error %d", error_code());
    return;
  }
  QK_ASSERT(dwDataLen == (20), "lowhash");
  memcpy(out.data(), digest, hashcode::SIZE);
}

// The object deletes itself, so the pointer must not be used afterwards. A null context is
// accepted by EVP_MD_CTX_free.
void lowhashimpl::release() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
  delete this;
}

void lowhash::hash_buffer(hashcode& out, const void* data, int32_t count) {
  lowhashimpl* h = lowhashimpl::create();
  h->add(data, count);
  h->value(out);
  h->release();
}

void lowhash::compute(hashcode& out, const ustring& name, uint32_t a, uint64_t b, uint8_t c, uint8_t d, uint32_t e) {
  // Room for the longest key: 4 + 8 + 1 + 1 + 4 = 18 bytes. Without e it is 14.
  unsigned char key[18];
  int n = 0;
  // Shifting fixes the byte order whatever the host's: 0x01020304 is stored as 04 03 02 01.
  // Changing the order or width of any field changes every digest made here.
  for (int i = 0; i < 4; ++i) key[n++] = static_cast<unsigned char>(a >> (8 * i));
  for (int i = 0; i < 8; ++i) key[n++] = static_cast<unsigned char>(b >> (8 * i));
  key[n++] = c;
  key[n++] = d;
  if (e != 0)
    for (int i = 0; i < 4; ++i) key[n++] = static_cast<unsigned char>(e >> (8 * i));
  // Names differing only in case get the same key. The folded copy is held in a variable because
  // add reads through its pointer.
  ustring folded = name.lower();
  lowhashimpl* h = lowhashimpl::create();
  h->add(key, n);
  h->add(folded.c_str(), folded.bytelength());
  h->value(out);
  h->release();
}

int hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  output::msg(output::ERROR, "Invalid hex character (0x%02x) in intval", c & 0xff);
  debug::error("Invalid hex character (0x%02x) in intval", c & 0xff);
  return 0;
}

int32_t hex_decode(const ustring& text, unsigned char* buf, int32_t capacity) {
  if (capacity > 0) memset(buf, 0, static_cast<size_t>(capacity));
  int32_t len = text.bytelength();
  // This test precedes the odd-length one, so an overlong text returns 0 without a message, odd or
  // not. The buffer has already been zeroed.
  if (len > 2 * capacity) return 0;
  if (len % 2) {
    output::msg(output::INFO, "Invalid hex content.  String must contain a multiple of 2 characters.");
    debug::printf("Invalid hex content.  String must contain a multiple of 2 characters.");
    return 0;
  }
  const char* p = text.c_str();
  for (int32_t i = 0; i < len / 2; ++i)
    buf[i] = static_cast<unsigned char>(hex_digit_value(static_cast<unsigned char>(p[2 * i])) * 16 +
                                        hex_digit_value(static_cast<unsigned char>(p[2 * i + 1])));
  // Counts the bytes written; a pair with a bad digit is included, that digit having been read as
  // 0.
  return len / 2;
}

void block_checksum(uint32_t& state, const unsigned char* bytes32) {
  // Order matters: the entry chosen by the first byte is shifted 31 times by the later steps, the
  // one chosen by the last byte not at all.
  for (int i = 0; i < 32; ++i) block_checksum_step(state, bytes32[i]);
}
