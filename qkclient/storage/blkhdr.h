// The header of a storage-server block, and the two records it embeds.
//
// A block is a fixed area of 61440 bytes that begins with the 708-byte blkhdr: the block's number,
// name and identity hash, links to its parent and to the top of its tree, its creation time, and the
// layout of the rest of the block as eight list areas and spare space. Packed, little-endian; the
// object's bytes are the image, read and written through the accessors below.
//
//     0 sob (0x12ABCDEF)  4 version (4)  8 hdrSize (708)  12 totalSize (61440)  16 type  20 flags
//    24 id (blknumber, 36)  60 blkidHash (20)  80 blkname (64)  144 blknameStamp (datetime)
//   152 unique id (20)  172 parent (blklink, 80)  252 treetop (blklink, 80)  332 createTime
//   340 childCntr (u64)  348.. the list areas as (offset, size) pairs: ulBlk, user, stat, nlBlk,
//   name, rhlBlk, hash, text  412 four reserved pairs  444 SpareOffset  448 SpareSize
//   452 256 reserved bytes
//
// accountrec (60 bytes): the account that owns something: username (32 bytes of text), domainid,
// privilege (account rights) and credentials (a hash, never shown). blklink (80 bytes): a block's
// hash and its owner's account.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/hashcode.h"
#include "base/memman.h"
#include "storage/blkname.h"
#include "text/ustring.h"

struct accountrec {
  static constexpr uint32_t SIZE = 60;
  static constexpr uint32_t USERNAME_SIZE = 32;

  void load(const uint8_t* image);
  void store(uint8_t* image) const;
  // "username: %s,  domainid: %d".
  ustring text() const;
  // The text and ",  privilege: " with the names of the rights.
  ustring text_with_rights() const;
  // The text with rights, and ",  credentials: *****" when there are credentials.
  ustring full_text() const;
  // "%s,  privlevel: %#x" into the file with a line end, or into the debug trace without a file.
  void print_privlevel(FILE* file) const;

  char username[USERNAME_SIZE] = {};  // a text, terminated unless it fills all 32 bytes
  uint32_t domainid = 0;
  uint32_t privilege = 0;
  hashcode credentials;
};

struct blklink {
  static constexpr uint32_t SIZE = 80;

  void load(const uint8_t* image);
  void store(uint8_t* image) const;
  // "location: %s,  %s" with the 40 hexadecimal digits and the account's full text.
  ustring text() const;

  hashcode location;
  accountrec account;
};

class blkhdr {
 public:
  QK_ALLOC_TAG("blkhdr")

  static constexpr uint32_t SIZE = 708;
  static constexpr uint32_t SOB = 0x12ABCDEF;
  static constexpr uint32_t VERSION = 4;
  static constexpr uint32_t BLOCK_SIZE = 61440;  // the fixed block size
  // The list kinds, the numbering a list's type uses too.
  enum : uint32_t {
    LIST_NONE = 0,
    LIST_NAME = 1,
    LIST_HASH = 2,
    LIST_USER = 3,
    LIST_STAT = 4,
    LIST_TEXT = 5,
    LIST_ULBLK = 6,
    LIST_NLBLK = 7,
    LIST_RHLBLK = 8,
    LIST_HEADER = 9,
  };
  enum : uint32_t {
    O_SOB = 0,
    O_VERSION = 4,
    O_HDRSIZE = 8,
    O_TOTALSIZE = 12,
    O_TYPE = 16,
    O_FLAGS = 20,
    O_ID = 24,
    O_BLKIDHASH = 60,
    O_BLKNAME = 80,
    O_BLKNAMESTAMP = 144,
    O_UNIQUEID = 152,
    O_PARENT = 172,
    O_TREETOP = 252,
    O_CREATETIME = 332,
    O_CHILDCNTR = 340,
    O_RESERVED_AREAS = 412,
    O_SPAREOFFSET = 444,
    O_SPARESIZE = 448,
  };

  // All zero: no valid header.
  blkhdr() = default;
  // A new header laying out a new block: the areas follow the header in the order ulBlk, nlBlk,
  // rhlBlk, user, text, stat, name, hash (ulBlk, user, text and stat recorded also when empty), then
  // the spare space. The sizes must leave room in the block (an assertion). The number stays zero,
  // so the header is not valid until it is given one.
  blkhdr(uint32_t ulBlk, uint32_t nlBlk, uint32_t rhlBlk, uint32_t user, uint32_t stat, uint32_t text, uint32_t name,
         uint32_t hash);

  bool isValid() const;
  // Copies in a 708-byte image of the bytes given and tests it; an invalid image leaves a zeroed
  // header and false.
  bool setFrom(const void* image, size_t available);
  bool copyTo(void* destination) const;
  void clear();
  // The name, stamped now, and the parent link.
  void setName(const blkname& name, const blklink& parent);
  // The area of a list kind: 1-8 their pairs, 9 the header itself (0, 708), others 0.
  uint32_t listOffset(uint32_t kind) const;
  uint32_t listSize(uint32_t kind) const;
  bool flagSet() const { return (field32(O_FLAGS) & 1) != 0; }
  // The header as text, a line each: into an open file, or into the debug trace.
  void dump(FILE* file) const;
  void print() const;

  uint32_t field32(uint32_t offset) const;
  uint64_t field64(uint32_t offset) const;
  void setField32(uint32_t offset, uint32_t value);
  void setField64(uint32_t offset, uint64_t value);
  blknumber id() const;
  void setId(const blknumber& number);
  blkname name() const;
  hashcode hashAt(uint32_t offset) const;
  blklink linkAt(uint32_t offset) const;

  uint8_t image[SIZE] = {};

 private:
  // The lines of dump and print; file null writes the trace form.
  void write_lines(FILE* file) const;
};
