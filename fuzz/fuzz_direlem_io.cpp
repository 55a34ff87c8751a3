// Listings and element stream records from outside (stored listings, backup streams, exported
// metadata): the listing walk, the stream-record reader and the extra-metadata sections behind an
// element. Every read stays inside the input, every offset moves forward, and an element read
// back lays out again.
#include <cstdint>

#include "dirrec/direlem.h"
#include "dirrec/direlem_listing.h"
#include "file/filemem.h"
#include "fuzz_support.h"

namespace {

// A walk of more entries than this is cut (each takes at least one byte, so none loops).
constexpr int kMostEntries = 2000;

}  // namespace

int fuzz_direlem_io(const uint8_t* data, size_t size) {
  fuzz_setup();
  fileref source;
  source.from_bytes(data, static_cast<int32_t>(size));
  const int64_t end = static_cast<int64_t>(size);

  listing_cursor cursor{source, end, 0};
  DIRELEM e;
  for (int n = 0; n < kMostEntries; ++n) {
    const int64_t before = cursor.current;
    if (!cursor.next(e)) break;
    FUZZ_CHECK(cursor.current > before && cursor.current <= end);
    fileref again;
    again.attach(new filelist(0));
    e.dolayout(again, false, true, false, 0, false);
    e.export_stream_record(again, 0);
    (void)direlem_entry_size(source, before);
    int32_t hashes = 0;
    (void)get_direlem_size(source, before, hashes);
    hashcode h;
    for (int32_t i = 0; i < 3; ++i) (void)direlem_hash_at(source, before, i, h);
    (void)direlem_entry_key(source, before);
  }

  DIRELEM r;
  int64_t offset = 0;
  const int32_t code = r.inflate(source, false, offset);
  FUZZ_CHECK(code >= DIRELEM::INFLATE_SHORT && code <= DIRELEM::INFLATE_BAD_LENGTH);
  FUZZ_CHECK(offset >= 0 && offset <= end);

  // The element at the start and the sections behind it.
  DIRELEM x;
  bool has = false;
  (void)x.initialize_velmorametadata(source, has, upath(), false);
  offset = 0;
  DIRELEM y;
  if (y.initialize(source, offset, upath(), false)) {
    for (int n = 0; n < kMostEntries; ++n) {
      const int64_t before = offset;
      int8_t kind = 0;
      fileref section;
      if (!DIRELEM::extract_extrametadata(source, offset, kind, section)) break;
      FUZZ_CHECK(offset > before && offset <= end);
      (void)y.locate_security_object(section);
    }
  }
  return 0;
}
