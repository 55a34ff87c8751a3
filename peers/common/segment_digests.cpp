// The chaining values come from OpenSSL's SHA-256 context, which its EVP interface keeps hidden:
// the low-level one, deprecated but whole in OpenSSL 3, sets and reads them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "peers/common/segment_digests.h"

#include <openssl/sha.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace standin {

namespace {

// Most significant byte first, as SHA-256 writes its digest, so 0x6a09e667 becomes 6a 09 e6 67.
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t* p) {
  // Widened before the shift: a plain uint8_t would become a signed int, which a byte of 0x80 or
  // more shifted by 24 would overflow.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// The chaining value of a context that has taken whole blocks only.
chain_value value_of(const SHA256_CTX& c) {
  chain_value v;
  // h covers only compressed blocks; bytes still buffered in the context would be missing from the
  // value.
  for (int k = 0; k < 8; ++k) put_be32(v.data() + 4 * k, c.h[k]);
  return v;
}

// A context as it stands after `offset` bytes (whole blocks) that ended in the chaining value.
void resume(SHA256_CTX& c, const chain_value& value, uint64_t offset) {
  // Init also empties the block buffer and sets the digest length that SHA256_Final uses; only
  // then are the state words replaced.
  SHA256_Init(&c);
  for (int k = 0; k < 8; ++k) c.h[k] = get_be32(value.data() + 4 * k);
  // The final padding includes the total length in bits, so the last segment's digest comes out
  // right only with the true offset. At 512 MiB the count is 2^32: Nl is 0 and Nh is 1.
  const uint64_t bits = offset * 8;
  c.Nl = static_cast<SHA_LONG>(bits);
  c.Nh = static_cast<SHA_LONG>(bits >> 32);
}

}  // namespace

std::string hex_of(const chain_value& value) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : value) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<chain_value> chain_value_of(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  chain_value v;
  for (size_t i = 0; i < v.size(); ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    v[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return v;
}

uint64_t segment_record::count(uint64_t size) const {
  // Rounds up: with 4 MiB segments, 10 MiB has 3 and 8 MiB exactly 2. For a size above zero,
  // segment_size must not be zero, as it divides.
  return size == 0 ? 1 : (size + segment_size - 1) / segment_size;
}

uint64_t segment_record::length(uint64_t i, uint64_t size) const {
  // The inner min keeps the subtraction from wrapping. For 10 MiB in 4 MiB segments, segment 2 has
  // 2 MiB left, and segment 3, past the end, has length 0.
  return std::min(segment_size, size - std::min(size, offset(i)));
}

std::string segment_record::problem(uint64_t size) const {
  // Goes first because count() below divides by the segment size. Whole blocks are required since
  // a chaining value exists only between blocks.
  if (segment_size == 0 || segment_size % SHA256_CBLOCK != 0)
    return "its segment size " + std::to_string(segment_size) + " is not a whole number of 64-byte blocks";
  if (segment_size > MAX_SEGMENT_SIZE)
    return "its segment size " + std::to_string(segment_size) + " is above " + std::to_string(MAX_SEGMENT_SIZE);
  if (ends.size() != count(size) - 1)
    return "it holds " + std::to_string(ends.size()) + " segment ends where " + std::to_string(size) +
           " bytes have " + std::to_string(count(size) - 1);
  return std::string();
}

struct segment_hash::context {
  SHA256_CTX c;
};

segment_hash::segment_hash(uint64_t segment_size) : hash_(new context) {
  SHA256_Init(&hash_->c);
  record_.segment_size = segment_size;
}

segment_hash::~segment_hash() = default;

void segment_hash::update(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // Room is never zero: on a boundary it is a full segment again, so the loop advances. With 3
    // MiB done of a 4 MiB segment, a 2 MiB piece is hashed as 1 MiB, the end is recorded, then the
    // other 1 MiB.
    const uint64_t room = record_.segment_size - done_ % record_.segment_size;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(room, size));
    SHA256_Update(&hash_->c, p, n);
    done_ += n;
    p += n;
    size -= n;
    // A segment ends here; whether it was the last is known at the end.
    if (done_ % record_.segment_size == 0) record_.ends.push_back(value_of(hash_->c));
  }
}

// Call it once, after the last update. An 8 MiB stream has recorded two ends by now and keeps one,
// matching count() - 1; a second call would drop that one as well.
std::string segment_hash::hex_digest() {
  // The last segment ends in the digest, not in a value of its own.
  if (done_ > 0 && done_ % record_.segment_size == 0) record_.ends.pop_back();
  chain_value digest;
  SHA256_Final(digest.data(), &hash_->c);
  return hex_of(digest);
}

bool segment_sound(const segment_record& record, uint64_t size, const chain_value& digest, uint64_t i,
                   const void* bytes) {
  SHA256_CTX c;
  if (i == 0)
    SHA256_Init(&c);
  else
    resume(c, record.ends[i - 1], record.offset(i));
  SHA256_Update(&c, bytes, record.length(i, size));
  // An inner segment is compared before any padding; only the last is finalized, since the whole
  // digest includes padding and length.
  if (i + 1 < record.count(size)) return value_of(c) == record.ends[i];
  chain_value whole;
  SHA256_Final(whole.data(), &c);
  return whole == digest;
}

unsigned segment_checker::default_threads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // Counts the processors in the affinity mask, not those installed; if the mask cannot be read,
  // one thread is used.
  const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return static_cast<unsigned>(std::clamp(usable, 1, 4));
}

// The record is held by reference and must outlive the checker, while the digest is copied. With
// ahead left at 0 the window is two segments per thread, so 8 for 4 threads.
segment_checker::segment_checker(int fd, uint64_t size, const chain_value& digest, const segment_record& record,
                                 unsigned threads, unsigned ahead)
    : size_(size),
      digest_(digest),
      record_(record),
      ahead_(ahead != 0 ? ahead : 2 * std::max(1u, threads)),
      verdicts_(record.count(size), 0) {
  // mmap refuses a length of zero, so an empty stream stays unmapped; its one empty segment is
  // still checked against the digest.
  if (size_ > 0) {
    void* map = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return;
    map_ = static_cast<const char*>(map);
  }
  for (unsigned t = 0; t < std::max(1u, threads); ++t) threads_.emplace_back([this] { run(); });
}

segment_checker::~segment_checker() {
  {
    // Set under the lock so that a thread between testing its condition and falling asleep cannot
    // miss the wake-up.
    std::lock_guard<std::mutex> hold(lock_);
    over_ = true;
  }
  changed_.notify_all();
  // Joined before the unmapping, as a thread may still be hashing mapped bytes; it finishes that
  // segment first.
  for (std::thread& t : threads_) t.join();
  if (map_) munmap(const_cast<char*>(map_), size_);
}

// Call only when started() is true and i is below segments(): without threads no verdict would
// ever come.
bool segment_checker::wait_sound(uint64_t i) {
  std::unique_lock<std::mutex> hold(lock_);
  // Moves the window forward, so workers held back by it must be woken before the reader sleeps.
  // Both sides share one condition variable, hence notify_all.
  reader_at_ = i;
  changed_.notify_all();
  changed_.wait(hold, [&] { return verdicts_[i] != 0; });
  return verdicts_[i] == 1;
}

void segment_checker::run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    // With ahead_ at 8 and the reader at 0, segments 0 to 7 may be taken; once it waits for 3, up
    // to 10. ahead_ is at least 1, so the segment waited for is always within reach.
    changed_.wait(hold, [this] { return over_ || next_ >= verdicts_.size() || next_ < reader_at_ + ahead_; });
    if (over_ || next_ >= verdicts_.size()) return;
    // Claimed under the lock so no two threads take the same segment; the hashing then runs
    // unlocked, in parallel.
    const uint64_t i = next_++;
    hold.unlock();
    const char* at = map_ ? map_ + record_.offset(i) : nullptr;
    const size_t n = static_cast<size_t>(record_.length(i, size_));
#ifdef MADV_POPULATE_READ
    // The segment's pages mapped in one call rather than a fault per few pages.
    if (n > 0) {
      // madvise wants a page-aligned address, but segments need only be multiples of 64 bytes.
      // With 4096-byte pages, a start at 6144 backs up 2048 to 4096. The result is ignored:
      // without the advice, pages are mapped as hashing touches them.
      const uint64_t page = record_.offset(i) % static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
      madvise(const_cast<char*>(at - page), n + page, MADV_POPULATE_READ);
    }
#endif
    const bool sound = segment_sound(record_, size_, digest_, i, at);
    hold.lock();
    // Never 0, so the reader's wait ends on damage too. A damaged segment does not stop the
    // workers; what to do about it is left to the reader.
    verdicts_[i] = sound ? 1 : 2;
    changed_.notify_all();
  }
}

}  // namespace standin
