// The storage-only packs: records that an element fills from its own fields only to write them to
// a stream, and whose data it parses when it reads a stream back. Each is a record with a nominal
// data size beside its kind; the parsers work on a record's data alone.
//
//   kind  pack            size  fields
//   1     unixdirelem     16    0: the 12-byte Unix attribute block (direlemimpl.h)  12: u32 mtime
//   25    unixspdirelem   16    0: the 16-byte Unix extension block
//   4     windirelem      5     0: u32 Windows attributes  4: u8 the element's designator flag
//
// Thread safety: a pack lives on the stack of one stream write.
#pragma once

#include <cstdint>

#include "dirrec/direlemimpl.h"
#include "dirrec/dirrec.h"

class dirrec_packbase_storageonly : public dirrec {
 public:
  QK_ALLOC_TAG("dirrec_packbase_storageonly")
  dirrec_packbase_storageonly(int32_t kind, int32_t nominal_size) : dirrec(kind), nominal_size_(nominal_size) {}
  int32_t nominal_size() const { return nominal_size_; }

 protected:
  // The data becomes the block, the record is appended to the stream and the data released.
  bool write_block(fileref block, const fileref& stream);

 private:
  int32_t nominal_size_;
};

namespace dirrec_pack_storageonly {

class unixdirelem : public dirrec_packbase_storageonly {
 public:
  static constexpr int32_t SIZE = 16;
  unixdirelem() : dirrec_packbase_storageonly(DIRREC_UNIX, unixreg_block::SIZE) {}
  bool write_fields(const unixreg_block& block, uint32_t mtime, const fileref& stream);
};

class unixspdirelem : public dirrec_packbase_storageonly {
 public:
  static constexpr int32_t SIZE = 16;
  unixspdirelem() : dirrec_packbase_storageonly(DIRREC_UNIXSP, unixsp_block::SIZE) {}
  bool write_fields(const unixsp_block& block, const fileref& stream);
};

class windirelem : public dirrec_packbase_storageonly {
 public:
  static constexpr int32_t SIZE = 5;
  windirelem() : dirrec_packbase_storageonly(DIRREC_WINNT, SIZE) {}
  bool write_fields(uint32_t attributes, uint8_t flag, const fileref& stream);
};

// The parsers: false, the outputs unchanged, for missing data or data of another size.
bool unixdirelem_parse(const fileref& data, unixreg_block& block, uint32_t& mtime);
bool unixspdirelem_parse(const fileref& data, unixsp_block& block);
bool windirelem_parse(const fileref& data, uint32_t& attributes, uint8_t& flag);

}  // namespace dirrec_pack_storageonly
