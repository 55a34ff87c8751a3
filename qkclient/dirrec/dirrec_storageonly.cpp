/*
 * Encodes the storage-only records into a stream and decodes their data again. Each write_fields
 * lays its values out in a buffer of SIZE bytes and passes it to write_block, which attaches it to
 * the record for one write. The parsers need no pack: they check the size, copy the bytes to the
 * stack and take the values from the offsets the writer used.
 */
#include "dirrec/dirrec_storageonly.h"

bool dirrec_packbase_storageonly::write_block(fileref block, const fileref& stream) {
  set_data(block);
  const bool written = write(stream);
  // Released after a failed write too, so the pack holds no data between writes.
  data_.release();
  return written;
}

namespace dirrec_pack_storageonly {

bool unixdirelem::write_fields(const unixreg_block& block, uint32_t mtime, const fileref& stream) {
  unsigned char raw[unixreg_block::SIZE];
  block.to_bytes(raw);
  dirrec_field_writer w(SIZE);
  w.bytes(raw, unixreg_block::SIZE).u32(mtime);
  return write_block(w.take(), stream);
}

bool unixspdirelem::write_fields(const unixsp_block& block, const fileref& stream) {
  unsigned char raw[unixsp_block::SIZE];
  block.to_bytes(raw);
  dirrec_field_writer w(SIZE);
  w.bytes(raw, unixsp_block::SIZE);
  return write_block(w.take(), stream);
}

bool windirelem::write_fields(uint32_t attributes, uint8_t flag, const fileref& stream) {
  dirrec_field_writer w(SIZE);
  w.u32(attributes).u8(flag);
  return write_block(w.take(), stream);
}

bool unixdirelem_parse(const fileref& data, unixreg_block& block, uint32_t& mtime) {
  // SIZE is 16, not the nominal 12, so the time read at offset 12 is inside the buffer.
  if (data.size() != unixdirelem::SIZE) return false;
  unsigned char raw[unixdirelem::SIZE];
  data.getdata(0, unixdirelem::SIZE, raw);
  block = unixreg_block::from_bytes(raw);
  mtime = dirrec_le::get32(raw + unixreg_block::SIZE);
  return true;
}

bool unixspdirelem_parse(const fileref& data, unixsp_block& block) {
  if (data.size() != unixspdirelem::SIZE) return false;
  unsigned char raw[unixspdirelem::SIZE];
  data.getdata(0, unixspdirelem::SIZE, raw);
  block = unixsp_block::from_bytes(raw);
  return true;
}

bool windirelem_parse(const fileref& data, uint32_t& attributes, uint8_t& flag) {
  if (data.size() != windirelem::SIZE) return false;
  unsigned char raw[windirelem::SIZE];
  data.getdata(0, windirelem::SIZE, raw);
  attributes = dirrec_le::get32(raw);
  flag = raw[4];
  return true;
}

}  // namespace dirrec_pack_storageonly
