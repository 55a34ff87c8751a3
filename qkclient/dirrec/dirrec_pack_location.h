// The packs of an element's data and metadata locations (path/location.h): the location itself
// (kind 45), the medium and identifier of the metadata location (kind 48), and for data on the
// deduplicating store its placement (kind 26) and checksum (kind 36). The packs only move fields;
// which records an element writes and how it combines them is the element's business.
//
//   kind 45, 52 bytes (44 in the short form without the last field):
//     0 u32 media   4 u32 container id, written as 0   8 i64 coverage size   16 i64 header size
//     24 i64 footer size   32 u32 checksum type   36 u32 checksum value   40 u32 format
//     44 i64 auxiliary value
//   kind 48, 6 + n bytes:
//     0 u32 media of the metadata location   4 u16 n   6 n identifier bytes: for media 0 and 1
//     the 20-byte metadata hash (n = 20), else the metadata id (n below 100)
//   kind 26, 20 bytes:  0 u32 container id   4 u64 absolute offset   12 u64 size
//   kind 36, 12 bytes:  0 u32 checksum type   4 u64 checksum value (readers take its low 32 bits)
//
// Thread safety: as every pack (dirrec_pack.h).
#pragma once

#include <cstdint>

#include "base/shared_ptr.h"
#include "dirrec/dirrec_pack.h"
#include "path/location.h"

class dirrec_pack::location_data : public dirrec_pack {
 public:
  static constexpr int32_t SIZE = 52;
  static constexpr int32_t SHORT_SIZE = 44;

  using dirrec_pack::dirrec_pack;
  // At least 44 bytes; the auxiliary value only from a record of at least 52 bytes, else 0. Every
  // output 0 when get fails.
  bool get(int32_t& media, int32_t& format, uint32_t& container_id, int64_t& coverage, int64_t& header, int64_t& footer,
           uint32_t& checksum_type, uint32_t& checksum_value, int64_t& auxiliary) const;
  // Media, format, container id, the three sizes, checksum type and value and the auxiliary value
  // of the location become the record's (zeros when get fails); its other fields stay.
  bool get_into(location& l) const;
  // The 52-byte record, with 0 as the container id.
  void set(int32_t media, int32_t format, int64_t coverage, int64_t header, int64_t footer, uint32_t checksum_type,
           uint32_t checksum_value, int64_t auxiliary) const;
  void set_from(const location& l) const;
};

class dirrec_pack::location_id_data : public dirrec_pack {
 public:
  // The identifiers of media other than 0 and 1 are shorter than this.
  static constexpr int32_t ID_LIMIT = 100;

  using dirrec_pack::dirrec_pack;
  // Reads the record into a base location: its media, and its metadata id (the hash of media 0
  // and 1, else the identifier bytes). Without a record the media becomes 0 and the id stays;
  // false. A record whose identifier is cut off, whose hash is not 20 bytes long or whose
  // identifier has 100 bytes or more is refused the same way, with the reason in the debug log.
  bool get_into(baselocation& l) const;
  // Writes the record of a base location; a null pointer writes nothing. An identifier of 100
  // bytes or more, which the reader would refuse, is refused with the reason in the debug log and
  // nothing is written. True when the record was written.
  bool set_from(const pellox::shared_ptr<baselocation>& l) const;
};

class dirrec_pack::kln_altdata : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  // Exactly 20 bytes; zeros when get fails.
  bool get(uint32_t& container_id, uint64_t& offset, uint64_t& size) const;
  void set(uint32_t container_id, uint64_t offset, uint64_t size) const;
};

class dirrec_pack::checksum_data : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  // Exactly 12 bytes; zeros when get fails.
  bool get(uint32_t& type, uint32_t& value) const;
  void set(uint32_t type, uint64_t value) const;
  void set(uint32_t type, uint32_t value) const { set(type, static_cast<uint64_t>(value)); }
};
