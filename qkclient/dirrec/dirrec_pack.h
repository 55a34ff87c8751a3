// dirrec_pack: turns the bytes of one record kind of a directory element into typed values and
// back. A pack is a small value made on the stack for one call, bound to an element (not owned;
// may be null) and a kind: its get finds the element's first record of the kind and decodes it,
// its set encodes the values into a new memory block and makes it that record's data, adding a
// plain record of the kind when the element has none. The kind is always the one given at
// construction; the element code names it (dirrec_format.h).
//
// The fixed layouts of this file (little-endian, fields back to back, exactly this size):
//
//   kind  pack                       size   fields (offset: width meaning)
//   44    triple_byte_data           3      0: u8 volume file system (1 NTFS, 2 ReFS, 3 CSVFS)
//                                           1: u8 1 when the volume has named streams
//                                           2: u8 1 when the volume keeps access lists
//   39    size64_data                8      0: u64 nominal size
//   38    counters_data              24     0: u64 laid-out size  8: u64 directories  16: u64 others
//   25    unixsp_data                16     0: the Unix extension block (direlemimpl.h)
//   23    typed_pair_data            17     0: u8 root type  1: u64 first  9: u64 second
//   21    raw_data                   any    the caller's bytes
//   19    flag_data                  1      0: u8 1 for true, 0 for false
//   15    ext_times                  12     0: u32 change time  4: u32 access time  8: u32 0
//   47    ext64_times                24     0: u64 modification  8: u64 change  16: u64 access
//   --    uint32_data                4      0: u32
//   --    uint32_uint64_data         12     0: u32  4: u64
//   --    uint64_flag_data           9      0: u64  8: u8
//   --    uint64_triple_flag_data    25     0, 8, 16: u64  24: u8
//   --    uint32_blob_data           4 + n  0: u32  4: n bytes
//   --    regions_data               4 + 9m a data-region list (file/data_regions.h)
//   --    typed_regions_data         5 + 9m 0: u8 type  1: a data-region list
//
// Times of kind 15 are Unix seconds, of kind 47 100-nanosecond ticks since 1601-01-01 UTC. The
// packs without a kind are shapes whose users choose the kind.
//
// A get answers false when there is no record of the kind or its size breaks the pack's rule;
// its outputs are then as each pack says. Nothing is logged. A set with a null element builds the
// block and stores nothing.
//
// Thread safety: none of its own; a pack is used by the thread that owns the element.
#pragma once

#include <cstdint>

#include "dirrec/dirrec.h"
#include "file/data_regions.h"
#include "file/fileref.h"

class DIRELEM;
struct unixsp_block;

class dirrec_pack {
 public:
  dirrec_pack(DIRELEM* element, int32_t kind) : element_(element), kind_(kind) {}

  // A new reference to the data of the element's record of the kind; false, the output
  // unchanged, when there is no element or no such record.
  bool get_data(fileref& out) const;
  // Gives the element's record of the kind (made when missing) a new reference to the data;
  // false without an element.
  bool set_data(const fileref& data) const;
  // A new plain record of the kind with no data, added to the element's list; the empty handle
  // without an element.
  dirrecref create_record() const;
  int32_t kind() const { return kind_; }

  class triple_byte_data;
  class size64_data;
  class counters_data;
  class unixsp_data;
  class typed_pair_data;
  class raw_data;
  class flag_data;
  class ext_times;
  class ext64_times;
  class uint32_data;
  class uint32_uint64_data;
  class uint64_flag_data;
  class uint64_triple_flag_data;
  class uint32_blob_data;
  class regions_data;
  class typed_regions_data;
  // Data locations (dirrec_pack_location.h).
  class location_data;
  class location_id_data;
  class kln_altdata;
  class checksum_data;
  // Links and texts (dirrec_pack_links.h).
  class wss_sislink;
  class reparse_data;
  class reparse_data_v1;
  class backuptag_data;
  class shortname_data;
  class text_data;
  class name_list_data;

 protected:
  // The record's data when the element has a record of the kind whose size is exactly n bytes.
  bool get_data_sized(fileref& data, int32_t n) const { return get_data(data) && data.size() == n; }
  // The text packs: the record holds the string's bytes, and is read back whole.
  bool set_text(const ustring& text) const;
  bool get_text(ustring& text) const;

  DIRELEM* element_;
  int32_t kind_;
};

// At least 3 bytes; all 0 when get fails. set stores the named-streams flag as (flag != 0) and the
// third byte unchanged.
class dirrec_pack::triple_byte_data : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  bool get(uint8_t& value, uint8_t& flag1, uint8_t& flag2) const;
  void set(uint8_t value, uint8_t flag1, uint8_t flag2) const;
};

// Exactly 8 bytes. A record of another size gives 0; no record leaves the output unchanged.
class dirrec_pack::size64_data : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  bool get(uint64_t& value) const;
  void set(uint64_t value) const;
};

// Exactly 24 bytes; all 0 when get fails.
class dirrec_pack::counters_data : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  bool get(uint64_t& laid_out, uint64_t& directories, uint64_t& others) const;
  void set(uint64_t laid_out, uint64_t directories, uint64_t others) const;
};

// Exactly 16 bytes; a zero block when get fails.
class dirrec_pack::unixsp_data : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  bool get(unixsp_block& block) const;
  void set(const unixsp_block& block) const;
};

// Exactly 17 bytes. When get fails the type is 0 and the two values are unchanged.
class dirrec_pack::typed_pair_data : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  bool get(uint8_t& type, uint64_t& first, uint64_t& second) const;
  void set(uint8_t type, uint64_t first, uint64_t second) const;
};

// Any bytes, unchanged.
class dirrec_pack::raw_data : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  bool get(fileref& data) const { return get_data(data); }
  bool set(const fileref& data) const { return set_data(data); }
};

// A record of at least one byte; true when its first byte is 1. false when get fails.
class dirrec_pack::flag_data : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  bool get(bool& flag) const;
  void set(bool flag) const;
};

// Exactly 12 bytes; all 0 when get fails. set writes 0 as the third word.
class dirrec_pack::ext_times : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  bool get(uint32_t& ctime, uint32_t& atime, uint32_t& third) const;
  void set(uint32_t ctime, uint32_t atime) const;
};

// Exactly 24 bytes; all 0 when get fails.
class dirrec_pack::ext64_times : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  bool get(uint64_t& mtime, uint64_t& ctime, uint64_t& atime) const;
  void set(uint64_t mtime, uint64_t ctime, uint64_t atime) const;
};

// Exactly 4 bytes; 0 when get fails.
class dirrec_pack::uint32_data : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  bool get(uint32_t& value) const;
  void set(uint32_t value) const;
};

// Exactly 12 bytes; all 0 when get fails.
class dirrec_pack::uint32_uint64_data : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  bool get(uint32_t& a, uint64_t& b) const;
  void set(uint32_t a, uint64_t b) const;
};

// Exactly 9 bytes; all 0 when get fails.
class dirrec_pack::uint64_flag_data : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  bool get(uint64_t& value, uint8_t& flag) const;
  void set(uint64_t value, uint8_t flag) const;
};

// Exactly 25 bytes; all 0 when get fails. Written in two steps: create with the first two
// values (zeros behind them), then update with the third and the flag.
class dirrec_pack::uint64_triple_flag_data : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  bool get(uint64_t& first, uint64_t& second, uint64_t& third, uint8_t& flag) const;
  // A record of the kind already there is reported ("!get_data(data)") and its data replaced.
  void create(uint64_t first, uint64_t second) const;
  // Rewrites bytes 16 to 24 of the 25-byte record; false when there is none.
  bool update(uint64_t third, uint8_t flag) const;
};

// At least 4 bytes: the value, then the bytes after it (a slice of the record). Outputs unchanged
// when get fails.
class dirrec_pack::uint32_blob_data : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  bool get(uint32_t& value, fileref& bytes) const;
  void set(uint32_t value, const fileref& bytes) const;
};

// A data-region list, parsed by data_regions::inflate (which reports a wrong size and leaves the
// list as it was).
class dirrec_pack::regions_data : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  bool get(endoffsets_t& regions) const;
  void set(const endoffsets_t& regions) const;
};

// A type byte, then a data-region list; an empty record is refused.
class dirrec_pack::typed_regions_data : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  bool get(uint8_t& type, endoffsets_t& regions) const;
  void set(uint8_t type, const endoffsets_t& regions) const;
};
