/*
 * Holds equal-sized records behind a header in one block of bytes that is also the transfer image.
 * A list gets its block by allocation, by copying an image or another list, or by mapping memory
 * it does not own; hdr_ and table_ then point into it. Images are checked before they are taken,
 * because later accesses rely on the sizes in the header. Changes to records adjust recCnt through
 * countUp and countDown as in-use flags come and go. Without a block the header fields read as 0
 * and single records cannot be added, though appending a whole list makes a block.
 */
#include "storage/listbase.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "base/debug.h"
#include "storage/lebytes.h"
#include "storage/scopetrace.h"

// ---- construction ----

listbase::listbase(uint32_t recMax, uint32_t recSize, uint32_t version) {
  if (recMax == 0) return;
  if (recSize < 4) {
    debug::error("listbase::listbase  a record of %u bytes cannot hold its flag word", recSize);
    return;
  }
  // The product needs 64 bits: 0x10000 records of 0x10000 bytes would wrap to 0 in 32. The block
  // size is passed on as int32_t, hence the limit.
  const uint64_t bytes = uint64_t(recMax) * recSize + HEADER_SIZE;
  if (bytes > 0x7FFFFFFF) {
    debug::error("listbase::listbase  %u records of %u bytes are too many", recMax, recSize);
    return;
  }
  fileref block;
  block.alloc(static_cast<int32_t>(bytes));
  // take_block zeroes the bytes, so it must come before the header is written; the fields not set
  // here, such as recCnt and type, start at 0.
  take_block(block);
  store_le32(hdr_ + H_SOL, SOL);
  store_le32(hdr_ + H_VERSION, version);
  store_le32(hdr_ + H_HDRSIZE, HEADER_SIZE);
  store_le32(hdr_ + H_RECSIZE, recSize);
  store_le32(hdr_ + H_RECMAX, recMax);
}

listbase::listbase(const void* image, size_t available) { copy_image(image, available, IMAGE_LIMIT); }

listbase::listbase(const listbase& other) { *this = other; }

listbase& listbase::operator=(const listbase& other) {
  if (this == &other) return *this;
  if (!other.isdefined() || !takes_records_of(other.recSize(), "listbase::operator=")) {
    empty();
    return *this;
  }
  fileref block;
  // The bytes come from hdr_, not buffer_, since a mapped source has its data outside its buffer_.
  block.from_bytes(other.hdr_, static_cast<int32_t>(other.size()));
  buffer_ = block;
  hdr_ = reinterpret_cast<uint8_t*>(buffer_.data());
  table_ = hdr_ + HEADER_SIZE;
  return *this;
}

listbase::~listbase() = default;

void listbase::empty() {
  hdr_ = nullptr;
  table_ = nullptr;
  buffer_.release();
}

void listbase::take_block(fileref block) {
  block.zeroall();
  buffer_ = block;
  hdr_ = reinterpret_cast<uint8_t*>(buffer_.data());
  table_ = hdr_ + HEADER_SIZE;
}

// ---- the header ----

uint32_t listbase::field32(uint32_t offset) const { return hdr_ ? load_le32(hdr_ + offset) : 0; }

// The loads work byte by byte, so a mapped image needs no alignment. An undefined list reads as 0,
// which also ends loops that run to recMax().
uint64_t listbase::field64(uint32_t offset) const { return hdr_ ? load_le64(hdr_ + offset) : 0; }

namespace {

// The magic and the sizes (sol to recCnt) bound every access to the list: only the list sets them.
bool listbase_carried_field(uint32_t offset, uint32_t width) {
  // The sum is done in 64 bits: offset 0xFFFFFFFE plus 4 would wrap to 2 and pass.
  if (offset >= listbase::H_TYPE && uint64_t(offset) + width <= listbase::HEADER_SIZE) return true;
  debug::error("listbase::setField  the header bytes %u to %u are not a field to set", offset, offset + width - 1);
  return false;
}

}  // namespace

bool listbase::setField32(uint32_t offset, uint32_t value) {
  if (!hdr_ || !listbase_carried_field(offset, 4)) return false;
  store_le32(hdr_ + offset, value);
  return true;
}

bool listbase::setField64(uint32_t offset, uint64_t value) {
  if (!hdr_ || !listbase_carried_field(offset, 8)) return false;
  store_le64(hdr_ + offset, value);
  return true;
}

uint32_t listbase::flagsOf(const uint8_t* record) { return load_le32(record); }

// An image's count may fall short of the records it marks in use: the count never passes recMax.
void listbase::countUp() {
  if (recCnt() < recMax()) store_le32(hdr_ + H_RECCNT, recCnt() + 1);
}

void listbase::countDown() {
  if (recCnt() > 0) store_le32(hdr_ + H_RECCNT, recCnt() - 1);
}

// Checks an image's header before its sizes are used. A record must hold at least its 4-byte flag
// word, recCnt may not exceed recMax, and header plus records must lie within available: 10
// records of 16 bytes need HEADER_SIZE + 160 bytes.
bool listbase::isvalidimage(const uint8_t* image, size_t available, uint64_t limit) {
  if (!image || available < HEADER_SIZE) return false;
  const uint32_t hdr_size = load_le32(image + H_HDRSIZE), rec_size = load_le32(image + H_RECSIZE),
                 rec_max = load_le32(image + H_RECMAX);
  const uint64_t records = uint64_t(rec_max) * rec_size;
  return load_le32(image + H_SOL) == SOL && hdr_size == HEADER_SIZE && rec_size >= 4 && rec_max != 0 &&
         load_le32(image + H_TYPE) < 10 && load_le32(image + H_RECCNT) <= rec_max && hdr_size < limit &&
         records <= limit && hdr_size + records <= available;
}

bool listbase::isvalid(uint64_t limit) const { return isdefined() && isvalidimage(hdr_, size(), limit); }

bool listbase::takes_records_of(uint32_t rec_size, const char* operation) const {
  if (record_size_ == 0 || rec_size == record_size_) return true;
  debug::error("%s  records of %u bytes cannot be this list's records of %u bytes", operation, rec_size, record_size_);
  return false;
}

// ---- images from outside ----

bool listbase::copy_image(const void* image, size_t available, uint64_t limit) {
  const auto* bytes = static_cast<const uint8_t*>(image);
  if (!isvalidimage(bytes, available, limit) || !takes_records_of(load_le32(bytes + H_RECSIZE), "listbase::cpyfrom")) {
    empty();
    return false;
  }
  // The size comes from the header just checked, so surplus bytes after the last record are not
  // copied.
  fileref block;
  block.from_bytes(
      bytes, static_cast<int32_t>(HEADER_SIZE + uint64_t(load_le32(bytes + H_RECMAX)) * load_le32(bytes + H_RECSIZE)));
  buffer_ = block;
  hdr_ = reinterpret_cast<uint8_t*>(buffer_.data());
  table_ = hdr_ + HEADER_SIZE;
  return true;
}

bool listbase::cpyfrom(const void* image, size_t available) {
  const auto* bytes = static_cast<const uint8_t*>(image);
  if (!bytes || available < HEADER_SIZE) {
    debug::error("listbase::cpyfrom  failed");
    empty();
    return false;
  }
  const uint32_t rec_max = load_le32(bytes + H_RECMAX), rec_size = load_le32(bytes + H_RECSIZE);
  // The tests on this total give the reason for a refusal in the error line; copy_image then makes
  // the full check, including the magic, which is not tested here.
  const uint64_t total = uint64_t(rec_size) * rec_max + load_le32(bytes + H_HDRSIZE);
  if (total >= IMAGE_LIMIT) {
    debug::error("listbase::cpyfrom  Exceeded maximum list size  (recMax %u  recSize %u)", rec_max, rec_size);
    empty();
    return false;
  }
  if (total > available) {
    debug::error("listbase::cpyfrom  image of %llu bytes in %zu bytes", static_cast<unsigned long long>(total),
                 available);
    empty();
    return false;
  }
  return copy_image(bytes, available, IMAGE_LIMIT);
}

bool listbase::cpyfrom(const fileref& block) {
  return cpyfrom(block.constdata(), block.hasdirectdata() ? static_cast<size_t>(block.size()) : 0);
}

bool listbase::map(void* image, size_t available) {
  scopetrace trace("listbase::map");
  auto* bytes = static_cast<uint8_t*>(image);
  if (!isvalidimage(bytes, available, IMAGE_LIMIT) ||
      !takes_records_of(load_le32(bytes + H_RECSIZE), "listbase::map")) {
    empty();
    return false;
  }
  // No copy is made: the caller's memory must outlive its use here, and changes to the list are
  // written into it.
  hdr_ = bytes;
  table_ = bytes + HEADER_SIZE;
  return true;
}

// ---- records ----

bool listbase::add(const void* record) {
  if (!isdefined()) {
    debug::error("listbase::add  List is not defined (no space allocated)");
    return false;
  }
  // The search takes the first free slot, so gaps are filled: with slots 0 and 2 in use the record
  // goes to slot 1.
  const uint32_t max = recMax();
  uint32_t i = 0;
  while (i < max && inUse(this->record(i))) ++i;
  if (i == max) {
    debug::printf("listbase::add  list full");
    return false;
  }
  if (inUse(static_cast<const uint8_t*>(record))) {
    memcpy(this->record(i), record, recSize());
    countUp();
  }
  return true;
}

bool listbase::append(const void* record) {
  if (!isdefined()) {
    debug::error("listbase::append  List is not defined (no space allocated)");
    return false;
  }
  // The count serves as the index of the next slot, so the used records must lie at the front.
  // With slots 0 and 2 in use the count is 2 and the record is refused, as slot 2 is taken; sort
  // closes such gaps.
  const uint32_t index = recCnt();
  if (index >= recMax()) {
    debug::printf("listbase::append  list full");
    return false;
  }
  if (inUse(this->record(index))) {
    debug::error("listbase::append  record used idx=%d", static_cast<int32_t>(index));
    return false;
  }
  if (inUse(static_cast<const uint8_t*>(record))) {
    memcpy(this->record(index), record, recSize());
    countUp();
  }
  return true;
}

bool listbase::set(const void* record, uint32_t index) {
  if (!isdefined() || index >= recMax()) {
    debug::error("listbase:set  empty table or invalid parameter  %d", static_cast<int32_t>(index));
    return false;
  }
  uint8_t* slot = this->record(index);
  // Both flags are read before the copy, which overwrites the old one; memmove allows record to
  // lie inside this list.
  const bool was = inUse(slot), now = inUse(static_cast<const uint8_t*>(record));
  if (was && !now) countDown();
  if (!was && now) countUp();
  memmove(slot, record, recSize());
  return true;
}

bool listbase::flagOp(uint32_t mask, uint32_t index) {
  if (!isdefined() || index >= recMax()) {
    debug::error("listbase::flagOp  invalid parameters (idx = %d) or invalid list (%p, %p)",
                 static_cast<int32_t>(index), static_cast<void*>(hdr_), static_cast<void*>(table_));
    return false;
  }
  uint8_t* slot = record(index);
  // Bits can only be taken away here; a mask without IN_USE frees the slot and lowers the count
  // through setFlags.
  setFlags(slot, flagsOf(slot) & mask);
  return true;
}

void listbase::setFlags(uint8_t* record, uint32_t flags) {
  const bool was = inUse(record), now = (flags & IN_USE) != 0;
  if (!was && now) countUp();
  if (was && !now) countDown();
  store_le32(record, flags);
}

bool listbase::clearRecord(uint8_t* record) {
  if (!isdefined() || !record) return false;
  if (inUse(record)) countDown();
  memset(record, 0, recSize());
  return true;
}

void listbase::clear() {
  if (!isdefined()) return;
  memset(table_, 0, static_cast<size_t>(recMax()) * recSize());
  store_le32(hdr_ + H_RECCNT, 0);
}

bool listbase::get(void* destination, uint32_t index) const {
  if (!isdefined() || !destination || index >= recMax()) return false;
  memcpy(destination, record(index), recSize());
  return true;
}

bool listbase::append(const listbase& other, const uint8_t* range) {
  if (!other.isdefined()) return false;
  // The block is replaced below, so a list joined to itself is read from a copy.
  if (&other == this) return append(listbase(other), range);
  if (isdefined() && recSize() != other.recSize()) {
    debug::error("listbase::append  records of %u bytes cannot join a list of %u-byte records", other.recSize(),
                 recSize());
    return false;
  }
  if (!takes_records_of(other.recSize(), "listbase::append")) return false;
  // A range with maximum 0, like no range, sets no limit; the limit counts this list's own records
  // too.
  uint32_t limit = range ? load_le32(range + RANGE_MAXREC) : 0;
  if (limit == 0) limit = 0xFFFFFFFF;
  listbase merged(other.recMax() + (isdefined() ? recMax() : 0), other.recSize(), other.version());
  if (!merged.isdefined()) return false;
  // Own records in use are packed to the front, which append needs: from slots 0 and 3 they go to
  // 0 and 1, and the other list's records follow from 2.
  for (uint32_t i = 0; isdefined() && i < recMax() && merged.recCnt() < limit; ++i)
    if (inUse(record(i))) merged.append(record(i));
  // hdr_ and table_ lead into merged's block, so buffer_ must hold that same block after merged is
  // gone.
  buffer_ = merged.buffer_;
  hdr_ = merged.hdr_;
  table_ = merged.table_;
  std::vector<uint8_t> rejected(other.recSize());
  for (uint32_t i = 0; i < other.recMax() && recCnt() < limit; ++i) {
    const uint8_t* from = other.record(i);
    if (!inUse(from) || !append(from)) continue;
    const uint32_t last = recCnt() - 1;
    // accept judges a record by its index, so the record is stored first. A refused one is then
    // cleared through set, which lowers the count, and the next record reuses its slot.
    if (!accept(last, range)) {
      // Only the thread bits of a refused record stay, so it is no longer in use.
      memcpy(rejected.data(), from, rejected.size());
      store_le32(rejected.data(), flagsOf(from) & 0xFFF00000);
      set(rejected.data(), last);
    }
  }
  return true;
}

uint32_t listbase::resize() {
  debug::error("listbase::resize  Not implemented yet");
  return hdrSize() + static_cast<uint32_t>(buffer_.size());
}

// ---- the whole image ----

uint32_t listbase::size() const { return isdefined() ? recMax() * recSize() + hdrSize() : 0; }

uint32_t listbase::sizeFor(uint32_t n) const {
  if (!isdefined()) return 0;
  if (n == 0 || n > recCnt()) n = recCnt();
  return n * recSize() + hdrSize();
}

bool listbase::getAll(void* destination) const {
  if (!isdefined() || !destination) return false;
  memcpy(destination, hdr_, size());
  return true;
}

bool listbase::export_to(fileref& block) const {
  if (!isdefined()) return false;
  block.from_bytes(hdr_, static_cast<int32_t>(size()));
  return true;
}

bool listbase::export_to(listbase& other) const {
  if (!isdefined()) return false;
  other = *this;
  return other.isdefined();
}

bool listbase::copyOut(void* destination, uint32_t capacity, uint32_t n, bool stop) const {
  if (!isdefined() || !destination) return false;
  if (n == 0 || n > recCnt()) n = recCnt();
  const uint32_t rec_size = recSize();
  if (capacity < uint64_t(n) * rec_size + HEADER_SIZE) return false;
  auto* out = static_cast<uint8_t*>(destination);
  memcpy(out, hdr_, HEADER_SIZE);
  store_le32(out + H_RECMAX, n);
  store_le32(out + H_RECCNT, 0);
  // A mapped image may mark records in use that its recCnt does not count: nothing is copied then.
  if (n == 0) return true;
  uint8_t* slots = out + HEADER_SIZE;
  // k runs round the n slots. With n = 2 and five records in use, stop keeps the first two;
  // without it later records overwrite earlier ones, and slots 0 and 1 end with the fifth and the
  // fourth. copied holds the highest number of slots filled, so recCnt does not fall back when k
  // wraps.
  uint32_t k = 0, copied = 0;
  for (uint32_t i = 0; i < recMax(); ++i) {
    if (!inUse(record(i))) continue;
    memcpy(slots + static_cast<size_t>(k) * rec_size, record(i), rec_size);
    copied = std::max(copied, k + 1);
    store_le32(out + H_RECCNT, copied);
    k = (k + 1) % n;
    if (k == 0 && stop) break;
  }
  return true;
}

void listbase::sort() {
  if (!isdefined()) return;
  const uint32_t count = recMax(), rec_size = recSize();
  // The bytes after the flag word that a record has, at most four.
  const size_t key = std::min<size_t>(4, rec_size - 4);
  // Indexes are sorted instead of records, and the table is rewritten only once a separate copy is
  // complete. Used records come first, by the bytes after the flag word; free ones follow by
  // falling flag word, and equal ones keep their order.
  std::vector<uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const uint8_t *ra = record(a), *rb = record(b);
    const bool ua = inUse(ra), ub = inUse(rb);
    if (ua != ub) return ua;
    // A byte comparison, not a numeric one: a little-endian 256 (00 01) sorts before 1 (01 00).
    // With 4-byte records key is 0 and the used ones count as equal.
    if (ua) return memcmp(ra + 4, rb + 4, key) < 0;
    return flagsOf(ra) > flagsOf(rb);
  });
  std::vector<uint8_t> sorted(static_cast<size_t>(count) * rec_size);
  for (uint32_t i = 0; i < count; ++i)
    memcpy(sorted.data() + static_cast<size_t>(i) * rec_size, record(order[i]), rec_size);
  memcpy(table_, sorted.data(), sorted.size());
}

void listbase::print() const {
  if (!isdefined()) {
    debug::printf("List Empty");
    return;
  }
  debug::printf("List Header:");
  print_header_fields();
}

void listbase::print_header_fields() const {
  debug::printf("    sol       %#x", sol());
  debug::printf("    version   %d", static_cast<int32_t>(version()));
  debug::printf("    hdrSize   %d", static_cast<int32_t>(hdrSize()));
  debug::printf("    recSize   %d", static_cast<int32_t>(recSize()));
  debug::printf("    recMax    %d", static_cast<int32_t>(recMax()));
  debug::printf("    recCnt    %d", static_cast<int32_t>(recCnt()));
  debug::printf("    type      %d", static_cast<int32_t>(type()));
  debug::printf("    depth     %d", static_cast<int32_t>(depth()));
  debug::printf("    timeStart %llu", static_cast<unsigned long long>(timeStart()));
  debug::printf("    timeEnd   %llu", static_cast<unsigned long long>(timeEnd()));
  debug::printf("    masterLabelnum   %u", masterLabelnum());
  for (uint32_t i = 0; i < 3; ++i)
    if (rsrv(i) != 0) debug::printf("    rsrv[%d]   %d", static_cast<int32_t>(i), static_cast<int32_t>(rsrv(i)));
}

void listbase::dump(FILE*, int32_t) const {}

// Takes each record, so with this test a range limits only the count.
bool listbase::accept(uint32_t, const uint8_t*) const { return true; }
