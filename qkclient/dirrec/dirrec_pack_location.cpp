/*
 * Moves location fields between an element's records and location objects, little more than
 * fixed-order reads and writes. Getters fetch the record's bytes through the base pack, check the
 * size, and decode with a dirrec_field_reader; setters build the bytes with a dirrec_field_writer
 * and hand them to set_data. The read order in a getter must match the write order in its setter,
 * since fields are found by position alone. The location and identifier readers fill their results
 * only after the checks have passed, so a refused record leaves no half-read values.
 */
#include "dirrec/dirrec_pack_location.h"

#include "base/debug.h"

// ---- location_data (kind 45)

bool dirrec_pack::location_data::get(int32_t& media, int32_t& format, uint32_t& container_id, int64_t& coverage,
                                     int64_t& header, int64_t& footer, uint32_t& checksum_type,
                                     uint32_t& checksum_value, int64_t& auxiliary) const {
  media = format = 0;
  container_id = checksum_type = checksum_value = 0;
  coverage = header = footer = auxiliary = 0;
  fileref data;
  // The fields up to the format take 4 + 4 + 3 * 8 + 3 * 4 = 44 bytes. Records of 45 to 51 bytes
  // also pass and are read as the short form.
  if (!get_data(data) || data.size() < SHORT_SIZE) return false;
  dirrec_field_reader r(data);
  // Reads go into locals so that a failure part way leaves the outputs at the zeros set above.
  uint32_t m = 0, cid = 0, ctype = 0, cvalue = 0, fmt = 0;
  uint64_t cover = 0, head = 0, foot = 0, aux = 0;
  // This is record order, not parameter order: the format comes after both checksum fields.
  if (!(r.u32(m) && r.u32(cid) && r.u64(cover) && r.u64(head) && r.u64(foot) && r.u32(ctype) && r.u32(cvalue) &&
        r.u32(fmt)))
    return false;
  if (data.size() >= SIZE && !r.u64(aux)) return false;
  media = static_cast<int32_t>(m);
  format = static_cast<int32_t>(fmt);
  container_id = cid;
  coverage = static_cast<int64_t>(cover);
  header = static_cast<int64_t>(head);
  footer = static_cast<int64_t>(foot);
  checksum_type = ctype;
  checksum_value = cvalue;
  auxiliary = static_cast<int64_t>(aux);
  return true;
}

bool dirrec_pack::location_data::get_into(location& l) const {
  int32_t media, format;
  uint32_t container_id, checksum_type, checksum_value;
  int64_t coverage, header, footer, auxiliary;
  // The result is not tested before the setters run. The locals start without values, but get
  // zeroes them before it can fail, so a failed read resets the location's fields to 0.
  const bool ok = get(media, format, container_id, coverage, header, footer, checksum_type, checksum_value, auxiliary);
  l.set_media(media);
  l.format(format);
  l.container_id(container_id);
  l.coverage_size(coverage);
  l.header_size(header);
  l.footer_size(footer);
  l.checksum_type(checksum_type);
  l.checksum_value(checksum_value);
  l.auxiliary_value(auxiliary);
  return ok;
}

void dirrec_pack::location_data::set(int32_t media, int32_t format, int64_t coverage, int64_t header, int64_t footer,
                                     uint32_t checksum_type, uint32_t checksum_value, int64_t auxiliary) const {
  // SIZE has to equal the sum of the fields written below: 44 bytes plus 8 for the auxiliary
  // value. The signed values pass through unsigned casts and keep their bits, so -2 is stored as
  // fe followed by seven ff.
  dirrec_field_writer w(SIZE);
  w.u32(static_cast<uint32_t>(media))
      .u32(0)
      .u64(static_cast<uint64_t>(coverage))
      .u64(static_cast<uint64_t>(header))
      .u64(static_cast<uint64_t>(footer))
      .u32(checksum_type)
      .u32(checksum_value)
      .u32(static_cast<uint32_t>(format))
      .u64(static_cast<uint64_t>(auxiliary));
  set_data(w.take());
}

// The container id of the location is left behind, because set has no parameter for it: an id of 7
// reads back as 0.
void dirrec_pack::location_data::set_from(const location& l) const {
  set(l.get_media(), l.format(), l.coverage_size(), l.header_size(), l.footer_size(), l.checksum_type(),
      l.checksum_value(), l.auxiliary_value());
}

// ---- location_id_data (kind 48)

namespace {

constexpr int32_t kLocationIdHeader = 6;
constexpr uint32_t kHashIdLength = hashcode::SIZE;

// Decides for both reader and writer whether the identifier is a 20-byte hash or free-length
// bytes; the two must agree, or records written here would be refused on reading.
bool location_id_hash_media(int32_t media) {
  return media == location::media::unknown || media == location::media::vorsa;
}

}  // namespace

bool dirrec_pack::location_id_data::get_into(baselocation& l) const {
  fileref data;
  if (!get_data(data)) {
    l.set_media(0);
    return false;
  }
  // Shared exit for malformed records: logs the reason, sets the media to 0 and leaves the
  // identifier as it was. After a cut-off header the logged media and length may still be 0.
  auto refuse = [&](const char* why, uint32_t media, uint32_t n) {
    debug::warn("dirrec_pack::location_id_data: kind %d record of %d bytes refused: %s (media %u, length %u)", kind_,
                data.size(), why, media, n);
    l.set_media(0);
    return false;
  };
  dirrec_field_reader r(data);
  uint32_t media = 0;
  uint16_t n = 0;
  if (!(r.u32(media) && r.u16(n))) return refuse("its header is cut off", media, n);
  // Checked before the hash length, so 19 claimed hash bytes with none present are reported as
  // running past the end. It also guarantees the byte reads below have enough input.
  if (n > r.remaining()) return refuse("its identifier runs past the end", media, n);
  if (location_id_hash_media(static_cast<int32_t>(media))) {
    if (n != kHashIdLength) return refuse("a hash identifier is not 20 bytes long", media, n);
    hashcode hash;
    r.bytes(hash.data(), hashcode::SIZE);
    l.set_media(static_cast<int32_t>(media));
    l.set_hash(hash);
    return true;
  }
  // Bounds the copy into the stack buffer: n is at most 99 for 100 bytes of room. A length of 0 is
  // accepted here.
  if (n >= ID_LIMIT) return refuse("the identifier has 100 bytes or more", media, n);
  unsigned char id[ID_LIMIT];
  r.bytes(id, n);
  l.set_media(static_cast<int32_t>(media));
  l.set_metadata_id(location_types::MetadataId(id, n));
  return true;
}

bool dirrec_pack::location_id_data::set_from(const pellox::shared_ptr<baselocation>& l) const {
  if (!l) return false;
  const int32_t media = l->get_media();
  const bool hash_media = location_id_hash_media(media);
  const location_types::MetadataId id = l->get_metadata_id();
  // Hash media always write 20 bytes, whatever length the id reports. The length stays 64 bits
  // wide until the limit is checked; cast to 16 bits first, 65541 would become 5 and slip through.
  const uint64_t n = hash_media ? kHashIdLength : id.length();
  if (n >= static_cast<uint64_t>(ID_LIMIT)) {
    debug::warn(
        "dirrec_pack::location_id_data: the metadata id of %llu bytes (media %d) is not written: "
        "an identifier has at most 99 bytes",
        static_cast<unsigned long long>(n), media);
    return false;
  }
  dirrec_field_writer w(kLocationIdHeader + static_cast<int32_t>(n));
  w.u32(static_cast<uint32_t>(media)).u16(static_cast<uint16_t>(n));
  if (hash_media)
    w.bytes(l->metadata_hash().data(), hashcode::SIZE);
  else
    w.bytes(id.bytes(), static_cast<int32_t>(n));
  return set_data(w.take());
}

// ---- kln_altdata (kind 26)

bool dirrec_pack::kln_altdata::get(uint32_t& container_id, uint64_t& offset, uint64_t& size) const {
  container_id = 0;
  offset = size = 0;
  fileref data;
  // The exact size matches the three reads, 4 + 8 + 8, so they can go straight into the outputs.
  if (!get_data_sized(data, 20)) return false;
  dirrec_field_reader r(data);
  return r.u32(container_id) && r.u64(offset) && r.u64(size);
}

void dirrec_pack::kln_altdata::set(uint32_t container_id, uint64_t offset, uint64_t size) const {
  dirrec_field_writer w(20);
  w.u32(container_id).u64(offset).u64(size);
  set_data(w.take());
}

// ---- checksum_data (kind 36)

bool dirrec_pack::checksum_data::get(uint32_t& type, uint32_t& value) const {
  type = value = 0;
  fileref data;
  if (!get_data_sized(data, 12)) return false;
  dirrec_field_reader r(data);
  uint64_t wide = 0;
  if (!(r.u32(type) && r.u64(wide))) return false;
  // The record has 64 bits for the value but the caller gets the low 32: a stored 0x100000005 is
  // returned as 5.
  value = static_cast<uint32_t>(wide);
  return true;
}

void dirrec_pack::checksum_data::set(uint32_t type, uint64_t value) const {
  dirrec_field_writer w(12);
  w.u32(type).u64(value);
  set_data(w.take());
}
