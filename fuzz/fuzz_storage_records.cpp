// The storage-protocol records read from bytes a peer sends: list images (construction, cpyfrom,
// map and what a list then does with its records), the list and the statistics a request carries,
// block headers, block numbers and block paths. Every reader must stay inside the bytes given: the
// input is one exactly sized heap block, so a read past it is an ASan report.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "storage/blkhdr.h"
#include "storage/blkname.h"
#include "storage/blkpath.h"
#include "storage/listbase.h"
#include "storage/msgx.h"
#include "storage/statlist.h"

namespace {

FILE* sink() {
  static FILE* file = fopen("/dev/null", "w");
  return file;
}

void use_list(listbase& list, size_t available) {
  if (!list.isdefined()) return;
  FUZZ_CHECK(list.size() <= available);
  FUZZ_CHECK(list.recCount() <= list.recMax());
  std::vector<uint8_t> out(list.sizeFor(0));
  FUZZ_CHECK(list.copyOut(out.data(), static_cast<uint32_t>(out.size()), 0, false));
  list.sort();
  list.print();
  std::vector<uint8_t> record(list.recSize(), 0);
  record[0] = 1;
  list.add(record.data());
  list.append(record.data());
  list.flagOp(0xFFFFFFFE, 0);
  FUZZ_CHECK(list.recCount() <= list.recMax());
}

void use_statistics(const statlist& stats) {
  if (!stats.isdefined()) return;
  statlist list(stats);
  stats.dump(sink(), 0);
  stats.dump(sink(), 3);
  stats.dump(sink(), 6);
  double value = 0;
  list.getDouble("atb1", value);
  // Commits and merges search the table once per record: kept to lists of a few hundred.
  if (list.recMax() <= 256) {
    list.update();
    list.update(stats, 0);
    list.setMonth();
  }
}

}  // namespace

int fuzz_storage_records(const uint8_t* data, size_t size) {
  fuzz_setup();
  debug::set_tracing(false);
  std::vector<uint8_t> bytes(data, data + size);

  // A list image at the start of the bytes.
  listbase made(bytes.data(), size);
  use_list(made, size);
  listbase copied;
  if (copied.cpyfrom(bytes.data(), size)) FUZZ_CHECK(copied.size() < listbase::IMAGE_LIMIT);
  use_list(copied, size);
  {
    std::vector<uint8_t> in_place(bytes);
    listbase mapped;
    if (mapped.map(in_place.data(), in_place.size())) use_list(mapped, in_place.size());
  }
  use_statistics(statlist(bytes.data(), size));

  // The same bytes as a list request and as a move, with the list and the statistics they carry.
  const uint32_t n = static_cast<uint32_t>(size);
  MSGX_LIST_REQ_T request(bytes.data(), n);
  listbase carried = request.getList();
  use_list(carried, size);
  (void)request.blkpathText();
  (void)request.range().text();
  request.dump();
  MSGX_MOVE_T move(bytes.data(), n);
  use_statistics(move.getStatistics());
  const blkpath dest = move.dest();
  (void)dest.elementCount();
  (void)dest.leaf();
  (void)dest.parent();
  move.dump();

  // A block header.
  blkhdr header;
  if (header.setFrom(bytes.data(), size)) FUZZ_CHECK(header.isValid());
  header.print();

  // The bytes as texts: a block number and a block path.
  const ustring text = fuzz_text(data, size);
  blknumber number;
  if (number.parse(text)) {
    blknumber again;
    FUZZ_CHECK(again.parse(number.text()));
    FUZZ_CHECK(strcmp(again.text().c_str(), number.text().c_str()) == 0);
  }
  const blkpath path(text);
  const uint32_t elements = path.elementCount();
  (void)path.element(elements);
  (void)path.prefix(elements / 2);
  (void)path.parent();
  (void)is_valid_name_text(text);
  blkname name;
  name.setbin(data, size < 64 ? static_cast<int32_t>(size) : 64);
  (void)name.number();
  (void)name.isValid();
  return 0;
}
