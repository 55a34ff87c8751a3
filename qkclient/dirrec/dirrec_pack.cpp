/*
 * Encodes and decodes the fixed-layout records of a directory element. A typical get fetches the
 * record's data, checks its size and reads the fields in stored order through a
 * dirrec_field_reader; the matching set fills a dirrec_field_writer in the same order and passes
 * the finished block to set_data. Both directions meet in get_data and set_data, which look the
 * record up by kind_ on every call, so a pack holds no decoded state. The bytes carry no
 * description of their layout, so the field order and widths of a get and its set have to change
 * together.
 */
#include "dirrec/dirrec_pack.h"

#include "base/debug.h"
#include "dirrec/direlem.h"
#include "dirrec/direlemimpl.h"

// ---- The frame

bool dirrec_pack::get_data(fileref& out) const {
  if (!element_) return false;
  dirrecref record = element_->impl().find(kind_);
  if (!record) return false;
  out = record->get_data();
  return true;
}

bool dirrec_pack::set_data(const fileref& data) const {
  if (!element_) return false;
  dirrecref record = element_->impl().find(kind_);
  // An existing record is reused and only its data replaced. Adding one only when the lookup finds
  // none keeps repeated sets from piling up records of the same kind.
  if (!record) record = create_record();
  record->set_data(data);
  return true;
}

// Adds without looking for a record of the kind already there. A direct caller has to check that
// first, as set_data does, or the element ends up with two records of which get_data sees one.
dirrecref dirrec_pack::create_record() const {
  if (!element_) return dirrecref();
  dirrecref record = dirrec::create(kind_);
  element_->impl().add(record);
  return record;
}

// No length is stored with the text: the record's size is the text's length, so a 5-byte text
// makes a 5-byte record.
bool dirrec_pack::set_text(const ustring& text) const {
  fileref data;
  data.from_ustring(text);
  return set_data(data);
}

bool dirrec_pack::get_text(ustring& text) const {
  fileref data;
  if (!get_data(data)) return false;
  text = data.to_ustring();
  return true;
}

// ---- triple_byte_data

bool dirrec_pack::triple_byte_data::get(uint8_t& value, uint8_t& flag1, uint8_t& flag2) const {
  value = flag1 = flag2 = 0;
  fileref data;
  if (!get_data(data)) return false;
  dirrec_field_reader r(data);
  uint8_t v = 0, f1 = 0, f2 = 0;
  // Reads into locals so that a short record cannot leave half a result: with 2 bytes the first
  // two reads succeed, the third fails, and the outputs stay 0. A record longer than 3 bytes is
  // accepted and its extra bytes ignored.
  if (!(r.u8(v) && r.u8(f1) && r.u8(f2))) return false;
  value = v;
  flag1 = f1;
  flag2 = f2;
  return true;
}

void dirrec_pack::triple_byte_data::set(uint8_t value, uint8_t flag1, uint8_t flag2) const {
  dirrec_field_writer w(3);
  w.u8(value).u8(flag1 != 0 ? 1 : 0).u8(flag2);
  set_data(w.take());
}

// ---- size64_data

bool dirrec_pack::size64_data::get(uint64_t& value) const {
  fileref data;
  if (!get_data(data)) return false;
  dirrec_field_reader r(data);
  // The output is not cleared beforehand, so a default set by the caller survives a missing
  // record, while a record of the wrong size overwrites it with 0. The size test comes first, so
  // nothing is read from such a record.
  if (data.size() != 8 || !r.u64(value)) {
    value = 0;
    return false;
  }
  return true;
}

void dirrec_pack::size64_data::set(uint64_t value) const {
  dirrec_field_writer w(8);
  w.u64(value);
  set_data(w.take());
}

// ---- counters_data

bool dirrec_pack::counters_data::get(uint64_t& laid_out, uint64_t& directories, uint64_t& others) const {
  laid_out = directories = others = 0;
  fileref data;
  // With exactly 3 * 8 = 24 bytes the three reads cannot run out halfway, so they go straight into
  // the outputs without locals.
  if (!get_data_sized(data, 24)) return false;
  dirrec_field_reader r(data);
  return r.u64(laid_out) && r.u64(directories) && r.u64(others);
}

void dirrec_pack::counters_data::set(uint64_t laid_out, uint64_t directories, uint64_t others) const {
  dirrec_field_writer w(24);
  w.u64(laid_out).u64(directories).u64(others);
  set_data(w.take());
}

// ---- unixsp_data

bool dirrec_pack::unixsp_data::get(unixsp_block& block) const {
  block = unixsp_block();
  fileref data;
  if (!get_data_sized(data, unixsp_block::SIZE)) return false;
  // The block brings its own byte form, so it passes whole through a buffer instead of field by
  // field. The buffer has the size just checked, which keeps the copy within both.
  unsigned char raw[unixsp_block::SIZE];
  data.getdata(0, unixsp_block::SIZE, raw);
  block = unixsp_block::from_bytes(raw);
  return true;
}

void dirrec_pack::unixsp_data::set(const unixsp_block& block) const {
  unsigned char raw[unixsp_block::SIZE];
  block.to_bytes(raw);
  dirrec_field_writer w(unixsp_block::SIZE);
  w.bytes(raw, unixsp_block::SIZE);
  set_data(w.take());
}

// ---- typed_pair_data

bool dirrec_pack::typed_pair_data::get(uint8_t& type, uint64_t& first, uint64_t& second) const {
  type = 0;
  fileref data;
  // 1 + 8 + 8 = 17: no padding follows the type byte, so the values sit at offsets 1 and 9 and the
  // record cannot be read by overlaying an ordinary struct.
  if (!get_data_sized(data, 17)) return false;
  dirrec_field_reader r(data);
  return r.u8(type) && r.u64(first) && r.u64(second);
}

void dirrec_pack::typed_pair_data::set(uint8_t type, uint64_t first, uint64_t second) const {
  dirrec_field_writer w(17);
  w.u8(type).u64(first).u64(second);
  set_data(w.take());
}

// ---- flag_data

bool dirrec_pack::flag_data::get(bool& flag) const {
  flag = false;
  fileref data;
  if (!get_data(data)) return false;
  dirrec_field_reader r(data);
  uint8_t byte = 0;
  if (!r.u8(byte)) return false;
  // The result tells whether a byte was there, the output what it said. A byte of 2 gives flag
  // false and the answer true; an empty record gives false for both.
  flag = byte == 1;
  return true;
}

void dirrec_pack::flag_data::set(bool flag) const {
  dirrec_field_writer w(1);
  w.u8(flag ? 1 : 0);
  set_data(w.take());
}

// ---- ext_times

bool dirrec_pack::ext_times::get(uint32_t& ctime, uint32_t& atime, uint32_t& third) const {
  ctime = atime = third = 0;
  fileref data;
  if (!get_data_sized(data, 12)) return false;
  dirrec_field_reader r(data);
  return r.u32(ctime) && r.u32(atime) && r.u32(third);
}

void dirrec_pack::ext_times::set(uint32_t ctime, uint32_t atime) const {
  dirrec_field_writer w(12);
  // get hands out the third word as stored, but set has no parameter for it, so reading a record
  // and setting it again turns that word into 0.
  w.u32(ctime).u32(atime).u32(0);
  set_data(w.take());
}

// ---- ext64_times

bool dirrec_pack::ext64_times::get(uint64_t& mtime, uint64_t& ctime, uint64_t& atime) const {
  mtime = ctime = atime = 0;
  fileref data;
  if (!get_data_sized(data, 24)) return false;
  dirrec_field_reader r(data);
  // Modification time comes first here, while ext_times starts with the change time; the two
  // orders are not interchangeable.
  return r.u64(mtime) && r.u64(ctime) && r.u64(atime);
}

void dirrec_pack::ext64_times::set(uint64_t mtime, uint64_t ctime, uint64_t atime) const {
  dirrec_field_writer w(24);
  w.u64(mtime).u64(ctime).u64(atime);
  set_data(w.take());
}

// ---- The shapes without a kind of their own

bool dirrec_pack::uint32_data::get(uint32_t& value) const {
  value = 0;
  fileref data;
  if (!get_data_sized(data, 4)) return false;
  dirrec_field_reader r(data);
  return r.u32(value);
}

void dirrec_pack::uint32_data::set(uint32_t value) const {
  dirrec_field_writer w(4);
  w.u32(value);
  set_data(w.take());
}

bool dirrec_pack::uint32_uint64_data::get(uint32_t& a, uint64_t& b) const {
  a = 0;
  b = 0;
  fileref data;
  // 4 + 8 = 12 is also the size of an ext_times record, so the size check cannot tell the two
  // layouts apart. Only the kind given to the pack does.
  if (!get_data_sized(data, 12)) return false;
  dirrec_field_reader r(data);
  return r.u32(a) && r.u64(b);
}

void dirrec_pack::uint32_uint64_data::set(uint32_t a, uint64_t b) const {
  dirrec_field_writer w(12);
  w.u32(a).u64(b);
  set_data(w.take());
}

bool dirrec_pack::uint64_flag_data::get(uint64_t& value, uint8_t& flag) const {
  value = 0;
  flag = 0;
  fileref data;
  if (!get_data_sized(data, 9)) return false;
  dirrec_field_reader r(data);
  return r.u64(value) && r.u8(flag);
}

void dirrec_pack::uint64_flag_data::set(uint64_t value, uint8_t flag) const {
  dirrec_field_writer w(9);
  // The flag is stored as given, not reduced to 0 or 1 as flag_data does.
  w.u64(value).u8(flag);
  set_data(w.take());
}

bool dirrec_pack::uint64_triple_flag_data::get(uint64_t& first, uint64_t& second, uint64_t& third,
                                               uint8_t& flag) const {
  first = second = third = 0;
  flag = 0;
  fileref data;
  if (!get_data_sized(data, 25)) return false;
  dirrec_field_reader r(data);
  return r.u64(first) && r.u64(second) && r.u64(third) && r.u8(flag);
}

void dirrec_pack::uint64_triple_flag_data::create(uint64_t first, uint64_t second) const {
  fileref data;
  debug::assertfailed(!get_data(data), "!get_data(data)", "dirrec_pack", __LINE__);
  // Only 16 of the 25 bytes are written now; bytes 16 to 24 stay 0 until update. The block still
  // needs its full size, because get and update refuse any other.
  dirrec_field_writer w(25);
  w.u64(first).u64(second);
  set_data(w.take());
}

bool dirrec_pack::uint64_triple_flag_data::update(uint64_t third, uint8_t flag) const {
  fileref data;
  if (!get_data_sized(data, 25)) return false;
  // The data may be a slice of the stream the record was read from: the new bytes go into a copy.
  fileref copy;
  copy.copy_of(data);
  // The third value takes 8 bytes and the flag 1, so the tail of 9 placed at offset 16 ends
  // exactly at 25. Bytes 0 to 15, the values from create, are carried over by the copy without
  // being decoded.
  unsigned char tail[9];
  dirrec_le::put64(tail, third);
  tail[8] = flag;
  copy.setdata(16, 9, tail);
  return set_data(copy);
}

bool dirrec_pack::uint32_blob_data::get(uint32_t& value, fileref& bytes) const {
  fileref data;
  if (!get_data(data)) return false;
  dirrec_field_reader r(data);
  uint32_t v = 0;
  fileref rest;
  // remaining() is evaluated after u32 has moved past the value, so a 10-byte record yields a
  // slice of 6 bytes.
  if (!(r.u32(v) && r.slice(r.remaining(), rest))) return false;
  value = v;
  bytes = rest;
  return true;
}

void dirrec_pack::uint32_blob_data::set(uint32_t value, const fileref& bytes) const {
  dirrec_field_writer w(4 + bytes.size());
  w.u32(value).block(bytes);
  set_data(w.take());
}

bool dirrec_pack::regions_data::get(endoffsets_t& regions) const {
  fileref data;
  return get_data(data) && data_regions::inflate(data, regions);
}

void dirrec_pack::regions_data::set(const endoffsets_t& regions) const { set_data(data_regions::flatten(regions)); }

bool dirrec_pack::typed_regions_data::get(uint8_t& type, endoffsets_t& regions) const {
  fileref data;
  if (!get_data(data) || data.size() < 1) return false;
  dirrec_field_reader r(data);
  fileref list;
  // The type goes directly into the output before the list is parsed, so it may already have
  // changed when inflate refuses the list and the answer is false.
  if (!(r.u8(type) && r.slice(r.remaining(), list))) return false;
  return data_regions::inflate(list, regions);
}

void dirrec_pack::typed_regions_data::set(uint8_t type, const endoffsets_t& regions) const {
  // Flattened first because the writer needs the final size: two regions make a list of 4 + 2 * 9
  // = 22 bytes and a record of 23.
  const fileref list = data_regions::flatten(regions);
  dirrec_field_writer w(1 + list.size());
  w.u8(type).block(list);
  set_data(w.take());
}
