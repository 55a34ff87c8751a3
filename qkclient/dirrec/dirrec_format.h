// The byte format of directory records: the record kinds, the form of one record in a stream and
// the little-endian field access every pack reads and writes through. Integers are little-endian
// with each field directly behind the one before it, no alignment.
//
//   record:  0  u16 kind
//            2  u16 data length n, 0 to 65534
//            4  n bytes of data
//   end:     FF FF (kind 0xFFFF and nothing behind it: no length)
//
// The layouts of the kinds' data are beside their packs (dirrec_pack.h, dirrec_pack_location.h,
// dirrec_pack_links.h, dirrec_storageonly.h).
//
// Plain constants and value helpers: any thread.
#pragma once

#include <cstdint>
#include <cstring>

#include "file/fileref.h"
#include "text/ustring.h"

// The record kinds this program makes or reads.
enum dirrec_kind : int32_t {
  DIRREC_UNIX = 1,           // Unix attribute block (16 bytes as written)
  DIRREC_UNIXSP_OLD = 2,     // 16-byte Unix extension block under the element kind's own number
  DIRREC_FAT32 = 3,          // Windows attribute block, read like kind 4
  DIRREC_WINNT = 4,          // Windows attribute block: attributes and one flag byte
  DIRREC_DEPHASH = 5,        // dependency hashes, 20 bytes each
  DIRREC_MAPI = 9,           // Windows attribute block of a mail item
  DIRREC_UNIX11 = 11,        // made like kind 1; kept unchanged when read
  DIRREC_SHORTNAME = 12,     // short (8.3) name
  DIRREC_EXT_TIMES = 15,     // 32-bit Unix change and access times
  DIRREC_REPARSE_V1 = 18,    // reparse data, first form
  DIRREC_FLAG = 19,          // one flag byte
  DIRREC_BACKUPTAG = 20,     // backup tag text
  DIRREC_RAW = 21,           // uninterpreted bytes
  DIRREC_ROOT_FORM = 23,     // root type byte and two 64-bit values
  DIRREC_UNIXSP = 25,        // 16-byte Unix extension block
  DIRREC_KLN_ALTDATA = 26,   // placement of the data on the deduplicating store
  DIRREC_LONG_NAME = 27,     // the element's name when longer than 255 bytes
  DIRREC_SECURITY = 28,      // one piece of the element's security data
  DIRREC_SISLINK = 29,       // single-instance-storage link
  DIRREC_CHECKSUM = 36,      // data checksum
  DIRREC_DIR_TOTALS = 38,    // directory totals: three 64-bit counts
  DIRREC_NOMINAL_SIZE = 39,  // the nominal size when it differs from the size
  DIRREC_VOLUME = 44,        // volume facts of an element on NTFS, ReFS or CSVFS
  DIRREC_LOCATION = 45,      // data location
  DIRREC_REPARSE = 46,       // reparse data, second form
  DIRREC_EXT64_TIMES = 47,   // 64-bit modification, change and access times
  DIRREC_LOCATION_ID = 48,   // metadata-location identifier
  DIRREC_END = 0xFFFF,       // end of a record sequence; never held in a list
};

constexpr int32_t dirrec_max_datasize = 65534;
constexpr int32_t dirrec_header_size = 4;
constexpr int32_t dirrec_end_marker_size = 2;

// Little-endian field access over raw bytes; the callers check the ranges.
namespace dirrec_le {

inline uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t get64(const unsigned char* p) {
  return static_cast<uint64_t>(get32(p)) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}
inline void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put64(unsigned char* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  put32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace dirrec_le

// Reads the fields of a record's data in order, one ranged read of the data per field. A read
// past the end reads nothing, answers false and fails every later read: a reader is bounded by
// the bytes that are there, whatever lengths they announce.
class dirrec_field_reader {
 public:
  explicit dirrec_field_reader(const fileref& data) : data_(data), size_(data.size()) {}

  bool u8(uint8_t& v) { return fixed(&v, 1); }
  bool u16(uint16_t& v);
  bool u32(uint32_t& v);
  bool u64(uint64_t& v);
  // n bytes into the buffer.
  bool bytes(void* out, int64_t n) { return fixed(out, n); }
  // n bytes as a string (a copy).
  bool text(int64_t n, ustring& out);
  // n bytes as a slice of the data (no copy); the empty handle for n 0.
  bool slice(int64_t n, fileref& out);
  bool skip(int64_t n);

  bool ok() const { return ok_; }
  int64_t position() const { return position_; }
  int64_t remaining() const { return ok_ ? size_ - position_ : 0; }

 private:
  // Claims n bytes at the position; false (and failed from then on) when they are not there.
  bool claim(int64_t n);
  bool fixed(void* out, int64_t n);

  fileref data_;
  int64_t size_;
  int64_t position_ = 0;
  bool ok_ = true;
};

// Writes the fields of a record's data into a new memory block of a size fixed beforehand.
// Writing past that size is a programming error: refused with server_exception.
class dirrec_field_writer {
 public:
  // A zeroed block of n bytes.
  explicit dirrec_field_writer(int32_t n);

  dirrec_field_writer& u8(uint8_t v) { return put(&v, 1); }
  dirrec_field_writer& u16(uint16_t v);
  dirrec_field_writer& u32(uint32_t v);
  dirrec_field_writer& u64(uint64_t v);
  dirrec_field_writer& bytes(const void* p, int32_t n) { return put(p, n); }
  dirrec_field_writer& text(const ustring& s) { return put(s.c_str(), s.bytelength()); }
  // The whole content of a block.
  dirrec_field_writer& block(const fileref& f);

  int32_t position() const { return position_; }
  // The written block; the writer is spent afterwards.
  fileref take();

 private:
  dirrec_field_writer& put(const void* p, int32_t n);
  unsigned char* room(int32_t n);

  fileref block_;
  int32_t size_;
  int32_t position_ = 0;
};
