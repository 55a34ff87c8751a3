/*
 * Turns typed log bodies into checksummed records and back, and keeps the records in a file behind
 * a fixed header page. On the way out an encode_* function makes the payload, log_record::encode
 * frames it and log_file::write_at stores it. On the way in log_file::scan reads the file in
 * windows, decode_record checks each frame and the decode_* functions parse payloads. A log_file
 * caches its header in header_, which write_header and compact replace after the page on disk.
 * Offsets given to scan, write_at and truncate are physical, so compact changes what they point
 * at.
 */
#include "logfile.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "bytes.h"
#include "crc32c.h"
#include "sim_error.h"

namespace sim {

const char* record_type_name(record_type t) {
  switch (t) {
    case record_type::checkpoint:
      return "CHECKPOINT";
    case record_type::txn:
      return "TXN";
    case record_type::file_grow:
      return "FILE_GROW";
    case record_type::fork:
      return "FORK";
  }
  return "?";
}

// Gives 64 lower-case digits, high nibble first, the only form parse_digest accepts: byte 31
// becomes "1f".
std::string digest_text(const digest& d) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t v : d) {
    out += hex[v >> 4];
    out += hex[v & 15];
  }
  return out;
}

// Refuses upper-case digits as well as a wrong length. "1f" gives 1 * 16 + 15 = 31. On false the
// leading bytes of *d may already be overwritten.
bool parse_digest(const std::string& text, digest* d) {
  if (text.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = text[2 * i + k];
      int n = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (n < 0) return false;
      v = v * 16 + n;
    }
    (*d)[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// Hashing the previous digest ahead of the record makes the result depend on the whole chain and
// its order, so the same records in another order give another digest.
digest chain_digest(const digest& previous, const uint8_t* record, size_t n) {
  digest out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, previous.data(), previous.size()) != 1 || EVP_DigestUpdate(ctx, record, n) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &len) != 1) {
    // EVP_MD_CTX_free accepts null, so this one path serves both a failed allocation and a failed
    // hash step.
    EVP_MD_CTX_free(ctx);
    throw sim_error("SHA-256 is not available");
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

std::string log_record::encode() const {
  std::string out;
  byte_writer w(&out);
  // The length counts the framing too: 4 length + 1 type + 8 LSN + 8 ticks + 4 CRC = 25, so a
  // 24-byte fork payload makes a 49-byte record.
  w.u32(static_cast<uint32_t>(kRecordOverhead + payload.size()));
  w.u8(static_cast<uint8_t>(type));
  w.u64(lsn);
  w.u64(static_cast<uint64_t>(ticks));
  w.bytes(payload.data(), payload.size());
  // Must stay the last field: the CRC covers what out holds so far, the range decode_record checks
  // as len - 4.
  w.u32(crc32c(out.data(), out.size()));
  return out;
}

std::string encode_txn(const txn_body& t) {
  std::string out;
  byte_writer w(&out);
  w.u64(t.txn_id);
  w.text(t.mark);
  w.text(t.description);
  w.text(t.user);
  w.u32(static_cast<uint32_t>(t.writes.size()));
  for (const auto& p : t.writes) {
    w.u32(p.file_id);
    w.u32(p.page_no);
    w.u64(p.seed);
  }
  return out;
}

std::string encode_checkpoint(const checkpoint_body& c) {
  std::string out;
  byte_writer w(&out);
  w.bytes(c.txn_digest.data(), c.txn_digest.size());
  w.u64(c.txn_count);
  w.u32(static_cast<uint32_t>(c.used.size()));
  for (const auto& [file, used] : c.used) {
    w.u32(file);
    w.u32(used);
  }
  return out;
}

std::string encode_file_grow(const file_grow_body& g) {
  std::string out;
  byte_writer w(&out);
  w.u32(g.file_id);
  w.u32(g.from);
  w.u32(g.to);
  return out;
}

std::string encode_fork(const fork_body& f) {
  std::string out;
  byte_writer w(&out);
  w.bytes(f.fork.b.data(), 16);
  w.u64(f.fork_lsn);
  return out;
}

namespace {
byte_reader reader_of(const std::string& s) {
  return byte_reader(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
}  // namespace

bool decode_txn(const std::string& payload, txn_body* t) {
  byte_reader r = reader_of(payload);
  t->txn_id = r.u64();
  t->mark = r.text();
  t->description = r.text();
  t->user = r.text();
  uint32_t n = r.u32();
  // A write takes 16 bytes, so n = 3 needs exactly 48 left. Testing this before the resize keeps a
  // damaged count from driving a large allocation, and the exact match refuses trailing bytes.
  if (r.failed() || n > kMaxTxnWrites || r.left() != static_cast<size_t>(n) * 16) return false;
  t->writes.resize(n);
  for (auto& p : t->writes) {
    p.file_id = r.u32();
    p.page_no = r.u32();
    p.seed = r.u64();
  }
  return !r.failed();
}

bool decode_checkpoint(const std::string& payload, checkpoint_body* c) {
  byte_reader r = reader_of(payload);
  r.bytes(c->txn_digest.data(), 32);
  c->txn_count = r.u64();
  uint32_t n = r.u32();
  // Here the bytes left, 8 per file, are the only bound on n before the resize.
  if (r.failed() || r.left() != static_cast<size_t>(n) * 8) return false;
  c->used.resize(n);
  for (auto& u : c->used) {
    u.first = r.u32();
    u.second = r.u32();
  }
  return !r.failed();
}

bool decode_file_grow(const std::string& payload, file_grow_body* g) {
  byte_reader r = reader_of(payload);
  g->file_id = r.u32();
  g->from = r.u32();
  g->to = r.u32();
  // An empty range (from == to) passes; a reversed one does not.
  return !r.failed() && r.left() == 0 && g->from <= g->to;
}

bool decode_fork(const std::string& payload, fork_body* f) {
  byte_reader r = reader_of(payload);
  r.bytes(f->fork.b.data(), 16);
  f->fork_lsn = r.u64();
  return !r.failed() && r.left() == 0;
}

decode_status decode_record(const uint8_t* p, size_t avail, log_record* r, size_t* length) {
  if (avail < 4) return decode_status::torn;
  uint32_t len = get_u32(p);
  // Tested before the torn check so that a nonsense length is corrupt, not a record awaiting more
  // bytes: a zero-filled tail reads as length 0. It also keeps the subtractions from len below
  // from wrapping.
  if (len < kRecordOverhead || len > kMaxRecordSize) return decode_status::corrupt;
  if (avail < len) return decode_status::torn;
  if (get_u32(p + len - 4) != crc32c(p, len - 4)) return decode_status::corrupt;
  uint8_t type = p[4];
  if (type < 1 || type > 4) return decode_status::corrupt;
  // *r and *length are written only from here on, once all the checks have passed.
  r->type = static_cast<record_type>(type);
  r->lsn = get_u64(p + 5);
  r->ticks = static_cast<int64_t>(get_u64(p + 13));
  r->payload.assign(reinterpret_cast<const char*>(p + 21), len - kRecordOverhead);
  *length = len;
  return decode_status::ok;
}

namespace {

// The constructor of log_file reads the same offsets, so the two must change together. Bytes
// without a field stay zero but are still under the CRC.
std::string header_bytes(const log_header& h) {
  std::string page(kLogHeaderSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(page.data());
  std::memcpy(p, "QKSIMLDF", 8);
  put_u32(p + 8, 1);
  put_u32(p + 12, h.start_vlf);
  std::memcpy(p + 16, h.database_guid.b.data(), 16);
  std::memcpy(p + 32, h.fork_guid.b.data(), 16);
  put_u64(p + 48, h.first_active);
  put_u32(p + kLogHeaderSize - 4, crc32c(p, kLogHeaderSize - 4));
  return page;
}

}  // namespace

void log_file::create(const std::string& path, const log_header& h) {
  // O_EXCL makes the open fail when the path exists, so an existing log is not overwritten.
  fd_holder fd = open_file(path, O_RDWR | O_CREAT | O_EXCL, 0644);
  std::string page = header_bytes(h);
  pwrite_all(fd.get(), page.data(), page.size(), 0, path);
}

log_file::log_file(const std::string& path) : path_(path), fd_(open_file(path, O_RDWR)) {
  uint8_t page[kLogHeaderSize];
  pread_all(fd_.get(), page, sizeof page, 0, path);
  if (std::memcmp(page, "QKSIMLDF", 8) != 0 || get_u32(page + 8) != 1 ||
      get_u32(page + kLogHeaderSize - 4) != crc32c(page, kLogHeaderSize - 4)) {
    throw sim_error("log file " + path + " has a damaged header");
  }
  header_.start_vlf = get_u32(page + 12);
  std::memcpy(header_.database_guid.b.data(), page + 16, 16);
  std::memcpy(header_.fork_guid.b.data(), page + 32, 16);
  header_.first_active = get_u64(page + 48);
}

void log_file::write_header(const log_header& h) {
  std::string page = header_bytes(h);
  pwrite_all(fd_.get(), page.data(), page.size(), 0, path_);
  // Replaced after the write, so an exception from it leaves the cached header as it was.
  header_ = h;
}

uint64_t log_file::size() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) throw sim_error("cannot stat " + path_);
  return static_cast<uint64_t>(st.st_size);
}

void log_file::write_at(uint64_t at, const std::string& bytes) {
  pwrite_all(fd_.get(), bytes.data(), bytes.size(), at, path_);
}

void log_file::truncate(uint64_t size) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) throw sim_error("cannot truncate " + path_);
}

void log_file::scan(uint64_t from, uint64_t to,
                    const std::function<bool(const log_record&, uint64_t, size_t, const uint8_t*)>& visit,
                    uint64_t* bad_at, decode_status* why) const {
  // These values also stand when visit stops the walk early, so a caller can't tell that from a
  // full walk by them.
  if (bad_at) *bad_at = to;
  if (why) *why = decode_status::ok;
  std::string buf;
  uint64_t at = from;
  constexpr size_t kWindow = 1 << 20;
  while (at < to) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(to - at, kWindow));
    buf.resize(want);
    pread_all(fd_.get(), buf.data(), want, at, path_);
    size_t pos = 0;
    while (pos < want) {
      log_record r;
      size_t len = 0;
      auto status = decode_record(reinterpret_cast<const uint8_t*>(buf.data()) + pos, want - pos, &r, &len);
      // A full window may cut its last record. Leaving the loop moves at to that record's start,
      // so the next window holds it whole, as 32 KiB is far below 1 MiB. With pos == 0 there would
      // be no progress, and a shorter window already reaches to, so there torn is final.
      if (status == decode_status::torn && want == kWindow && pos > 0) break;  // read the rest with the next window
      if (status != decode_status::ok) {
        if (bad_at) *bad_at = at + pos;
        if (why) *why = status;
        return;
      }
      // The raw pointer refers into buf, which the next window overwrites, so visit must copy what
      // it wants to keep.
      if (!visit(r, at + pos, len, reinterpret_cast<const uint8_t*>(buf.data()) + pos)) return;
      pos += len;
    }
    at += pos;
  }
}

// Requires end to be at or past first_active, as the sizes are unsigned. After a nonzero return,
// physical offsets the caller holds are too high by that amount.
uint64_t log_file::compact(uint64_t end) {
  uint64_t inactive = header_.first_active - kLogHeaderSize;
  // With 1000 bytes of records, 500 inactive ones return 0 and 501 are dropped, leaving 499 to
  // copy.
  if (inactive == 0 || inactive <= (end - kLogHeaderSize) / 2) return 0;
  log_header h = header_;
  h.first_active = kLogHeaderSize;
  std::string data = header_bytes(h);
  size_t active = static_cast<size_t>(end - header_.first_active);
  data.resize(kLogHeaderSize + active);
  pread_all(fd_.get(), data.data() + kLogHeaderSize, active, header_.first_active, path_);
  write_file_atomic(path_, data);
  // The path now names a new file, while the old descriptor still refers to the replaced one;
  // later writes through it would be lost.
  fd_ = open_file(path_, O_RDWR);
  header_ = h;
  return inactive;
}

}  // namespace sim
