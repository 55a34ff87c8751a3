// Statistics lists and fixed-record lists from outside, the ways a peer's images reach them: a
// statlist taking an image by cpyfrom and map (none of another record size may become one, since
// every statistics operation reads 12 bytes a record), and two outside lists merged by
// listbase::append under an outside range. The input is two images and a range: its first two
// bytes say where the first image ends, and its last 136 bytes are the range when it holds that
// many after the images. Every reader stays inside its bytes; the copies are exactly sized blocks.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz_support.h"
#include "storage/listbase.h"
#include "storage/statlist.h"

namespace {

FILE* statlist_images_sink() {
  static FILE* file = fopen("/dev/null", "w");
  return file;
}

// What a peer's statistics then go through; statlists are checked to hold 12-byte records.
void statlist_images_use(statlist& stats) {
  if (!stats.isdefined()) return;
  FUZZ_CHECK(stats.recSize() == statrec::SIZE);
  FUZZ_CHECK(stats.recCount() <= stats.recMax());
  double value = 0;
  stats.getDouble("atb1", value);
  stats.dump(statlist_images_sink(), 3);
  // Each operation searches the table once a record: kept to lists of a few hundred.
  if (stats.recMax() > 256) return;
  stats.addValue("ctb1", 0xFFFFFFFF);
  stats.addValue("ctb1", 7);
  stats.addValue("xyz1", 0xFFFFFFFF);
  stats.addValue("xyz1", 1);
  const statlist child(stats);
  stats.update(child, 0);
  stats.update();
  FUZZ_CHECK(stats.recCount() <= stats.recMax());
}

// A merged list holds no more than both lists and keeps its own record size.
void statlist_images_check_merge(const listbase& merged, uint32_t rec_size) {
  if (!merged.isdefined()) return;
  FUZZ_CHECK(merged.recSize() == rec_size);
  FUZZ_CHECK(merged.recCount() <= merged.recMax());
  std::vector<uint8_t> out(merged.sizeFor(0));
  FUZZ_CHECK(merged.copyOut(out.data(), static_cast<uint32_t>(out.size()), 0, true));
}

}  // namespace

int fuzz_statlist_images(const uint8_t* data, size_t size) {
  fuzz_setup();
  if (size < 2) return 0;
  const size_t rest = size - 2;
  const size_t split = rest == 0 ? 0 : (data[0] | size_t(data[1]) << 8) % (rest + 1);
  // Each image in a block of its own, exactly sized.
  std::vector<uint8_t> first(data + 2, data + 2 + split), second(data + 2 + split, data + size);
  std::vector<uint8_t> range;
  if (second.size() >= listbase::RANGE_SIZE + listbase::HEADER_SIZE)
    range.assign(second.end() - listbase::RANGE_SIZE, second.end());
  const uint8_t* range_bytes = range.empty() ? nullptr : range.data();

  // A statlist by each road an image takes.
  statlist copied;
  copied.cpyfrom(first.data(), first.size());
  statlist_images_use(copied);
  {
    std::vector<uint8_t> in_place(second);
    statlist mapped;
    if (mapped.map(in_place.data(), in_place.size())) statlist_images_use(mapped);
  }
  fileref block;
  block.from_bytes(second.data(), static_cast<int32_t>(second.size()));
  statlist from_block;
  from_block.cpyfrom(block);
  statlist_images_use(from_block);

  // Two outside lists merged, copied and mapped, into lists and into statlists.
  listbase a;
  a.cpyfrom(first.data(), first.size());
  std::vector<uint8_t> mapped_bytes(second);
  listbase b;
  b.map(mapped_bytes.data(), mapped_bytes.size());
  if (b.isdefined()) {
    listbase merged(a);
    const uint32_t rec_size = merged.isdefined() ? merged.recSize() : b.recSize();
    if (merged.append(b, range_bytes)) statlist_images_check_merge(merged, rec_size);
    statlist stats;
    if (stats.append(b, range_bytes)) statlist_images_use(stats);
    statlist none(0);
    if (none.append(b, range_bytes)) statlist_images_use(none);
    // A mapped list merged with itself takes a block of its own.
    if (b.append(b, range_bytes)) statlist_images_check_merge(b, b.recSize());
  }
  if (a.isdefined()) {
    statlist as_stats;
    static_cast<listbase&>(as_stats) = a;
    statlist_images_use(as_stats);
    statlist exported;
    a.export_to(exported);
    statlist_images_use(exported);
  }
  return 0;
}
