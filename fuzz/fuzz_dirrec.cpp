// The directory records of a stored stream (backup streams and listings from outside), every pack
// that reads them, and the element code that turns them into fields.
#include <cstdint>
#include <cstring>
#include <vector>

#include "dirrec/direlem.h"
#include "dirrec/dirrec.h"
#include "dirrec/dirrec_pack.h"
#include "dirrec/dirrec_pack_links.h"
#include "dirrec/dirrec_pack_location.h"
#include "dirrec/dirrec_storageonly.h"
#include "file/filemem.h"
#include "fuzz_support.h"

namespace {

// A list of records longer than this is cut: a stream's element holds fewer than 255.
constexpr int kMostRecords = 300;

// The shapes that work with any kind, read under the kind of a record the input holds.
void read_shapes(DIRELEM& e, int32_t kind) {
  uint8_t b0, b1, b2;
  uint32_t w0;
  uint64_t u0, u1, u2;
  fileref bytes;
  endoffsets_t regions;
  std::vector<fileref> names;
  ustring text;
  (void)dirrec_pack::uint32_data(&e, kind).get(w0);
  (void)dirrec_pack::uint32_uint64_data(&e, kind).get(w0, u0);
  (void)dirrec_pack::uint64_flag_data(&e, kind).get(u0, b0);
  (void)dirrec_pack::uint64_triple_flag_data(&e, kind).get(u0, u1, u2, b0);
  (void)dirrec_pack::uint32_blob_data(&e, kind).get(w0, bytes);
  if (dirrec_pack::regions_data(&e, kind).get(regions)) {
    fileref data;
    FUZZ_CHECK(dirrec_pack(&e, kind).get_data(data));
    FUZZ_CHECK(data.size() == static_cast<int32_t>(4 + 9 * regions.size()));
  }
  (void)dirrec_pack::typed_regions_data(&e, kind).get(b1, regions);
  (void)dirrec_pack::triple_byte_data(&e, kind).get(b0, b1, b2);
  (void)dirrec_pack::text_data(&e, kind).get(text);
  if (dirrec_pack::name_list_data(&e, kind).get(names)) {
    fileref data;
    FUZZ_CHECK(dirrec_pack(&e, kind).get_data(data));
    int64_t total = 0;
    for (const fileref& n : names) total += 1 + n.size();
    FUZZ_CHECK(total == data.size());
  }
}

// The packs of the kinds the element code names.
void read_packs(DIRELEM& e) {
  uint8_t b0, b1, b2;
  uint32_t w0, w1, w2;
  uint64_t u0, u1, u2;
  bool flag;
  unixsp_block sp;
  (void)dirrec_pack::triple_byte_data(&e, DIRREC_VOLUME).get(b0, b1, b2);
  (void)dirrec_pack::size64_data(&e, DIRREC_NOMINAL_SIZE).get(u0);
  (void)dirrec_pack::counters_data(&e, DIRREC_DIR_TOTALS).get(u0, u1, u2);
  (void)dirrec_pack::unixsp_data(&e, DIRREC_UNIXSP).get(sp);
  (void)dirrec_pack::typed_pair_data(&e, DIRREC_ROOT_FORM).get(b0, u0, u1);
  (void)dirrec_pack::flag_data(&e, DIRREC_FLAG).get(flag);
  (void)dirrec_pack::ext_times(&e, DIRREC_EXT_TIMES).get(w0, w1, w2);
  (void)dirrec_pack::ext64_times(&e, DIRREC_EXT64_TIMES).get(u0, u1, u2);
  (void)dirrec_pack::kln_altdata(&e, DIRREC_KLN_ALTDATA).get(w0, u0, u1);
  (void)dirrec_pack::checksum_data(&e, DIRREC_CHECKSUM).get(w0, w1);
  location l;
  (void)dirrec_pack::location_data(&e, DIRREC_LOCATION).get_into(l);
  baselocation meta;
  if (dirrec_pack::location_id_data(&e, DIRREC_LOCATION_ID).get_into(meta))
    FUZZ_CHECK(meta.is_hash_media() ? meta.get_metadata_id().length() == 20 : meta.get_metadata_id().length() < 100);
  else
    FUZZ_CHECK(meta.get_media() == 0);
  ustring tag, second, name;
  fileref link;
  if (dirrec_pack::wss_sislink(&e, DIRREC_SISLINK).get_sis_data(tag, second, name, link))
    FUZZ_CHECK(tag.equals(ustring("IO_REPARSE_TAG_SIS")) && name.bytelength() == 40);
  upath target;
  int32_t type;
  uint32_t attributes;
  (void)dirrec_pack::reparse_data(&e, DIRREC_REPARSE).get(target, type, attributes);
  (void)dirrec_pack::reparse_data_v1(&e, DIRREC_REPARSE_V1).get(target, type);
  (void)dirrec_pack::backuptag_data(&e, DIRREC_BACKUPTAG).get(tag);
  (void)dirrec_pack::shortname_data(&e, DIRREC_SHORTNAME).get(name);
}

// The element's own readers, then the fields written back into records and read again.
void apply_to_element(DIRELEM& e) {
  std::vector<hashcode> hashes;
  e.get_hashes(hashes);
  uint64_t m, c, a;
  int64_t c64, a64;
  uint32_t third;
  for (int32_t kind : {1, 2, 3, 4, 9}) {
    e.apply_records(kind);
    (void)e.get_ext64_times(m, c, a);
    (void)e.get_ext_times(c64, a64, third);
    (void)e.data_location_text();
    (void)e.metadata_location_text();
    (void)e.compute_metadata_hash("fuzz");
    e.prepare_records(kind, false);
  }
}

}  // namespace

int fuzz_dirrec(const uint8_t* data, size_t size) {
  fuzz_setup();
  fileref source;
  source.from_bytes(data, static_cast<int32_t>(size));
  DIRELEM e;
  std::vector<int32_t> kinds;
  int64_t offset = 0;
  for (int n = 0; n < kMostRecords; ++n) {
    const int64_t before = offset;
    ustring reason;
    dirrecref r = dirrec::read(source, offset, &reason);
    if (!r) {
      // A refused record consumes nothing and says why.
      FUZZ_CHECK(offset == before && !reason.isempty());
      break;
    }
    FUZZ_CHECK(offset > before && offset <= static_cast<int64_t>(size));
    // A record read writes back to the bytes it was read from (a length of 0 reads as the kind's
    // default data, which is written as it is).
    fileref again;
    again.attach(new filelist(0));
    FUZZ_CHECK(r->write(again));
    if (again.size() == offset - before)
      FUZZ_CHECK(memcmp(again.constdata(), data + before, static_cast<size_t>(again.size())) == 0);
    if (r->kind() == DIRREC_END) break;
    unixreg_block reg;
    unixsp_block sp;
    uint32_t time_or_attributes;
    uint8_t designator;
    (void)dirrec_pack_storageonly::unixdirelem_parse(r->get_data(), reg, time_or_attributes);
    (void)dirrec_pack_storageonly::unixspdirelem_parse(r->get_data(), sp);
    (void)dirrec_pack_storageonly::windirelem_parse(r->get_data(), time_or_attributes, designator);
    kinds.push_back(r->kind());
    e.impl().add(r);
  }
  read_packs(e);
  for (int32_t kind : kinds) read_shapes(e, kind);
  apply_to_element(e);
  return 0;
}
