// segment_digests: a stream's SHA-256 checked segment by segment, on several threads, before its
// bytes are used.
//
// Beside the digest of the whole stream, a stream's record keeps the SHA-256 chaining value at the
// end of every segment but the last: the state the hash of the whole stream has reached there.
// Segments have a fixed size, a multiple of the hash's 64-byte block, that the record names.
// Segment i is sound when hashing its bytes from the chaining value before it (the hash's initial
// value for the first) reaches the value after it, or, for the last, ends in the whole stream's
// digest. Every segment starts from a value the segment before was shown to reach, so the checks
// of all segments, in any order and on any thread, are the check of the whole digest; the record's
// chaining values need no trust of their own. A damaged segment is known before any of its bytes is
// used.
//
// segment_hash takes the record while a stream is written (one thread); segment_checker checks a
// stored file's segments on threads of its own ahead of the one reader. The engine's restore and
// the backup bench's restore baseline both check through it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace standin {

// The segment size of streams written now: 4 MiB.
inline constexpr uint64_t SEGMENT_SIZE = uint64_t{4} << 20;
// The largest a record may name: a segment is held whole in memory where it is read.
inline constexpr uint64_t MAX_SEGMENT_SIZE = uint64_t{64} << 20;

// A SHA-256 chaining value (or digest), in the digest's byte order.
using chain_value = std::array<uint8_t, 32>;
std::string hex_of(const chain_value& value);
// Lower- or upper-case hex of 32 bytes; nullopt for anything else.
std::optional<chain_value> chain_value_of(std::string_view hex);

struct segment_record {
  uint64_t segment_size = 0;       // 0: the stream has no segments (a stream stored before them)
  std::vector<chain_value> ends;   // the chaining value at the end of each segment but the last

  bool present() const { return segment_size != 0; }
  // The segments of a stream of size bytes: at least one (an empty stream is one empty segment).
  uint64_t count(uint64_t size) const;
  // Segment i's first byte and its length in a stream of size bytes.
  uint64_t offset(uint64_t i) const { return i * segment_size; }
  uint64_t length(uint64_t i, uint64_t size) const;
  // What keeps the record from describing a stream of size bytes; empty when nothing does.
  std::string problem(uint64_t size) const;
};

// SHA-256 of a stream handed over in pieces of any size, keeping the record of its segments.
class segment_hash {
 public:
  explicit segment_hash(uint64_t segment_size = SEGMENT_SIZE);
  ~segment_hash();
  segment_hash(const segment_hash&) = delete;
  segment_hash& operator=(const segment_hash&) = delete;

  void update(const void* data, size_t size);
  // Ends the hash: the whole stream's digest, in lower-case hex. record() is whole from then on.
  std::string hex_digest();
  const segment_record& record() const { return record_; }

 private:
  struct context;
  std::unique_ptr<context> hash_;
  segment_record record_;
  uint64_t done_ = 0;
};

// Whether segment i of a stream of size bytes, whose whole digest is digest, is sound: its bytes
// (record.length(i, size) of them) lead where the record says. The record must describe the
// stream (problem() empty).
bool segment_sound(const segment_record& record, uint64_t size, const chain_value& digest, uint64_t i,
                   const void* bytes);

// Checks the segments of a stored file, in order, on threads of its own, ahead of one reader that
// uses each segment only once it is known sound. The file is read in place through a read-only
// mapping; the bytes checked are the file's, so the reader must read the same file, which nobody
// may write meanwhile. Checks run at most `ahead` segments past the one the reader waits for:
// that much of the file is read ahead of it.
class segment_checker {
 public:
  // The threads a checker uses by default: one per processor this process may run on, at most 4.
  static unsigned default_threads();

  // A file of size bytes (the caller has made sure the file holds that many), its whole digest and
  // the record of its segments (which describes that size).
  segment_checker(int fd, uint64_t size, const chain_value& digest, const segment_record& record,
                  unsigned threads = default_threads(), unsigned ahead = 0);
  ~segment_checker();
  segment_checker(const segment_checker&) = delete;
  segment_checker& operator=(const segment_checker&) = delete;

  // False when the file could not be mapped: nothing is checked.
  bool started() const { return !threads_.empty(); }
  uint64_t segments() const { return verdicts_.size(); }
  // Waits until segment i has been checked, the reader being done with the segments before it;
  // whether it is sound. Segments are asked for in order.
  bool wait_sound(uint64_t i);

 private:
  void run();

  const uint64_t size_;
  const chain_value digest_;
  const segment_record& record_;
  const uint64_t ahead_;
  const char* map_ = nullptr;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<uint8_t> verdicts_;  // per segment: 0 not yet, 1 sound, 2 damaged
  uint64_t next_ = 0;              // the next segment a thread takes
  uint64_t reader_at_ = 0;         // the segment the reader waits for
  bool over_ = false;
  std::vector<std::thread> threads_;  // last: started once the members above exist
};

}  // namespace standin
