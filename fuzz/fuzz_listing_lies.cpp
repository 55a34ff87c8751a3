// The listing walk over entries whose lengths lie. The input builds a listing of two to five sound
// entries (the kind, the security data and the records of each from its bytes), then tells lies
// into it: a name length, an extended block's length or kind, a record's length, a record count,
// an entry's size or form byte, or any byte of an entry. The walk must stay inside the listing and
// move forward; and while every entry's size and form byte tell the truth (its frame), a lie costs
// the entry it is in and no other: every other entry comes back, by its own name, where it was.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dirrec/direlem.h"
#include "dirrec/direlem_listing.h"
#include "dirrec/dirrec.h"
#include "dirrec/dirrec_format.h"
#include "file/filemem.h"
#include "fuzz_support.h"

namespace {

// An entry as laid out: where it lies, its extended block and its first record (0: none).
struct listing_lies_entry {
  int64_t start = 0, end = 0, block = 0, first_record = 0;
  std::string name;
  bool lied = false;
};

// The laid-out entry of the kind, named and sized by the input.
DIRELEM listing_lies_element(int index, uint8_t kind_byte, uint8_t security_byte, uint8_t records_byte) {
  static const int32_t kKinds[] = {DIRELEM::KIND_UNIX, DIRELEM::KIND_UNIX_LINKED, DIRELEM::KIND_NTFS,
                                   DIRELEM::KIND_MAIL};
  DIRELEM e;
  e.set_file_name(ustring(("entry" + std::to_string(index) + ".dat").c_str()));
  e.set_kind(kKinds[kind_byte % 4]);
  e.set_sizes(1000 + index);
  e.set_base_mtime(0x5F000000);
  e.mark_extended_block();
  e.set_unixreg(0x81A4, 1000, 100);
  const int32_t security = security_byte % 200;
  if (security > 0) {
    fileref bytes;
    bytes.from_bytes(std::string(static_cast<size_t>(security), 's').data(), security);
    e.set_security(bytes);
  }
  for (int r = 0; r < records_byte % 4; ++r) {
    dirrecref record = dirrec::create(DIRREC_RAW);
    const int32_t length = (records_byte / 4 + 7 * r) % 60;
    if (length > 0) {
      fileref bytes;
      bytes.from_bytes(std::string(static_cast<size_t>(length), 'r').data(), length);
      record->set_data(bytes);
    }
    e.impl().add(record);
  }
  return e;
}

// A lie stays inside its entry: it is that entry's and no other's.
void listing_lies_put(const fileref& listing, const listing_lies_entry& entry, int64_t at, uint8_t value) {
  if (at >= entry.start && at < entry.end) listing.setdata64(at, 1, &value);
}

}  // namespace

int fuzz_listing_lies(const uint8_t* data, size_t size) {
  fuzz_setup();
  if (size < 1) return 0;
  const int count = 2 + data[0] % 4;
  size_t at = 1;
  if (size < at + 3 * static_cast<size_t>(count)) return 0;
  fileref listing;
  listing.attach(new filelist(0));
  std::vector<listing_lies_entry> entries(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i, at += 3) {
    listing_lies_entry& entry = entries[static_cast<size_t>(i)];
    DIRELEM e = listing_lies_element(i, data[at], data[at + 1], data[at + 2]);
    entry.start = listing.size64();
    e.dolayout(listing, false, true, false, 0, false);
    entry.end = listing.size64();
    entry.name = e.get_file_name().c_str();
    entry.block = entry.start + direlem_header_size + e.get_file_name().bytelength();
    entry.first_record = std::max(direlem_first_record(listing, entry.start), 0);
  }

  // The lies, four bytes each: the entry, the field, two bytes of value.
  bool framed = true;
  for (; at + 4 <= size; at += 4) {
    listing_lies_entry& entry = entries[data[at] % static_cast<size_t>(count)];
    const uint8_t v0 = data[at + 2], v1 = data[at + 3];
    const int64_t s = entry.start;
    entry.lied = true;
    switch (data[at + 1] % 8) {
      case 0:  // the name's length
        listing_lies_put(listing, entry, s + 29, v0);
        break;
      case 1:  // the extended block's length (its one-byte form, or the low byte of the wide one)
        listing_lies_put(listing, entry, entry.block + (v1 & 1 ? 2 : 1), v0);
        break;
      case 2:  // the first record's length
        if (entry.first_record > 0) {
          listing_lies_put(listing, entry, entry.first_record, v0);
          listing_lies_put(listing, entry, entry.first_record + 1, v1 & 3);
        }
        break;
      case 3:  // the record count
        listing_lies_put(listing, entry, s + 22, v0);
        break;
      case 4:  // the extended block's kind
        listing_lies_put(listing, entry, entry.block, v0);
        break;
      case 5:  // the entry's size
        listing_lies_put(listing, entry, s + 20, v0);
        listing_lies_put(listing, entry, s + 21, v1);
        framed = false;
        break;
      case 6:  // the form byte
        listing_lies_put(listing, entry, s + 23, v0);
        framed = false;
        break;
      default: {  // any byte of the entry
        const int64_t offset = (v0 | v1 << 8) % (entry.end - entry.start);
        listing_lies_put(listing, entry, s + offset, static_cast<uint8_t>(v0 ^ v1 ^ 0x5A));
        if (offset >= 20 && offset <= 23) framed = false;
        break;
      }
    }
  }

  // The walk: forward, inside, and with true frames every entry told no lie comes back.
  const int64_t end = listing.size64();
  listing_cursor cursor{listing, end, 0};
  DIRELEM e;
  std::vector<bool> seen(entries.size(), false);
  size_t next_entry = 0;
  for (int n = 0; n < 100; ++n) {
    const int64_t before = cursor.current;
    if (!cursor.next(e)) break;
    FUZZ_CHECK(cursor.current > before && cursor.current <= end);
    if (!framed) continue;
    // An element read ends where an entry ends, later than the one before.
    while (next_entry < entries.size() && entries[next_entry].end < cursor.current) ++next_entry;
    FUZZ_CHECK(next_entry < entries.size() && entries[next_entry].end == cursor.current);
    const listing_lies_entry& entry = entries[next_entry];
    if (!entry.lied) FUZZ_CHECK(entry.name == e.get_file_name().c_str());
    seen[next_entry++] = true;
  }
  FUZZ_CHECK(cursor.current >= 0 && cursor.current <= end);
  if (framed) {
    for (size_t i = 0; i < entries.size(); ++i) FUZZ_CHECK(entries[i].lied || seen[i]);
    // Each entry read alone, from its own start, agrees.
    for (const listing_lies_entry& entry : entries) {
      int64_t offset = entry.start;
      DIRELEM alone;
      const bool read = alone.initialize(listing, offset, upath(), false);
      FUZZ_CHECK(offset == entry.end || (!read && offset == entry.start));
      if (!entry.lied) FUZZ_CHECK(read && entry.name == alone.get_file_name().c_str());
    }
  }
  return 0;
}
