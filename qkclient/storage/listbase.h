// listbase: a table of a fixed number of fixed-size records in one block, a 64-byte list header
// followed by recMax records of recSize bytes. The block is the list's storage and its transfer
// image, copied whole into and out of storage-protocol records. Every record begins with a u32 flag
// word whose bit 0 means "in use"; the list knows nothing else of a record. statlist is its one
// subclass.
//
// The list header (packed, little-endian, all u32 unless said):
//
//    0 sol (0xA1B2C3D4)   4 version   8 hdrSize (64)   12 recSize   16 recMax   20 recCnt
//   24 type (0-9, the block header's list kinds)   28 depth   32 timeStart (u64)   40 timeEnd (u64)
//   48 masterLabelnum   52 rsrv[3]
//
// Images from outside (construction from an image, cpyfrom, map) come with the number of bytes that
// are really there and are checked in 64-bit arithmetic against it: the header must be 64 bytes, a
// record must hold its flag word, and the whole image must lie inside the bytes given and inside
// the 64 KiB a list may be. A list whose records have a layout of their own (statlist's 12 bytes)
// takes no image, copy or merge of another record size, whichever way it comes; and the magic and
// the sizes in its header are the list's own, never set from outside.
//
// Failures are debug-log lines and a false result; nothing throws. A list is one thread's at a time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/memman.h"
#include "file/fileref.h"

class listbase {
 public:
  QK_ALLOC_TAG("listbase")

  static constexpr uint32_t SOL = 0xA1B2C3D4;
  static constexpr uint32_t HEADER_SIZE = 64;
  // What an image from outside may hold.
  static constexpr uint32_t IMAGE_LIMIT = 0x10000;
  static constexpr uint32_t IN_USE = 1;
  // The bytes of the list range record (the list request's range) and where its maxrec lies.
  static constexpr uint32_t RANGE_SIZE = 136;
  static constexpr uint32_t RANGE_MAXREC = 128;

  // The header fields' offsets.
  enum : uint32_t {
    H_SOL = 0,
    H_VERSION = 4,
    H_HDRSIZE = 8,
    H_RECSIZE = 12,
    H_RECMAX = 16,
    H_RECCNT = 20,
    H_TYPE = 24,
    H_DEPTH = 28,
    H_TIMESTART = 32,
    H_TIMEEND = 40,
    H_MASTERLABELNUM = 48,
    H_RSRV = 52,
  };

  // An empty list: no block.
  listbase() = default;
  // A new zeroed block for recMax records of recSize bytes; recMax 0 gives an empty list.
  listbase(uint32_t recMax, uint32_t recSize, uint32_t version);
  // A copy of a valid image of the given bytes; an empty list otherwise.
  listbase(const void* image, size_t available);
  // A new block holding a copy of the other list's image (empty for an empty list).
  listbase(const listbase& other);
  listbase& operator=(const listbase& other);
  virtual ~listbase();

  // The virtual operations, in their order.
  // Stores an in-use record in the first free slot; true also when the record is not in use (and
  // nothing is stored) while a slot is free.
  virtual bool add(const void* record);
  // The header into the debug trace.
  virtual void print() const;
  // A compacted copy into a buffer of capacity bytes (at least sizeFor(n)): the header with
  // recMax n, and the records in use in slot order, wrapping so the last n stay, or stopping once
  // n are copied (stop).
  virtual bool copyOut(void* destination, uint32_t capacity, uint32_t n, bool stop) const;
  // Records in use first, ordered by the bytes after the flag word; the others by flag word, larger
  // first.
  virtual void sort();
  // A formatted dump into an open file; nothing here.
  virtual void dump(FILE* file, int32_t format) const;
  // Whether the record at the index may stay after an append of another list.
  virtual bool accept(uint32_t index, const uint8_t* range) const;

  // Has a header and a table: made, copied or read here, or mapped onto an image.
  bool isdefined() const { return hdr_ && table_; }

  // Replaces the list by a copy of a valid image of the given bytes; an image whose size reaches
  // 64 KiB is refused. A failure leaves the list empty.
  bool cpyfrom(const void* image, size_t available);
  bool cpyfrom(const fileref& block);
  // Uses a valid image of the given bytes in place (the caller keeps it alive and owns it); the
  // block held before stays held. A failure leaves the list empty.
  bool map(void* image, size_t available);

  // Stores an in-use record at index recCnt.
  bool append(const void* record);
  // Writes any record over the slot at the index, keeping recCnt right.
  bool set(const void* record, uint32_t index);
  // ANDs the mask into the flag word of the record at the index.
  bool flagOp(uint32_t mask, uint32_t index);
  // Writes a record's flag word (a record of this list), keeping recCnt right.
  void setFlags(uint8_t* record, uint32_t flags);
  // Zeroes one record of this list.
  bool clearRecord(uint8_t* record);
  // Zeroes every record; recCnt 0.
  void clear();
  // Copies record index (recSize bytes) out.
  bool get(void* destination, uint32_t index) const;
  uint32_t recCount() const { return isdefined() ? recCnt() : 0; }
  // Merges the other list's records in use after this one's, up to the range's maxrec (0 no
  // limit); lists of different record sizes are refused.
  bool append(const listbase& other, const uint8_t* range);
  // Not built: the error line, and hdrSize plus the block's size.
  uint32_t resize();

  // The whole image's bytes (0 when not defined), and those of a compacted image of n records.
  uint32_t size() const;
  uint32_t sizeFor(uint32_t n) const;
  // Copies the whole image out.
  bool getAll(void* destination) const;
  // Replaces the block's content by a copy of the whole image; the second form makes the other
  // list a copy of this one.
  bool export_to(fileref& block) const;
  bool export_to(listbase& other) const;

  // The header's fields; 0 when the list is not defined.
  uint32_t sol() const { return field32(H_SOL); }
  uint32_t version() const { return field32(H_VERSION); }
  uint32_t hdrSize() const { return field32(H_HDRSIZE); }
  uint32_t recSize() const { return field32(H_RECSIZE); }
  uint32_t recMax() const { return field32(H_RECMAX); }
  uint32_t recCnt() const { return field32(H_RECCNT); }
  uint32_t type() const { return field32(H_TYPE); }
  uint32_t depth() const { return field32(H_DEPTH); }
  uint64_t timeStart() const { return field64(H_TIMESTART); }
  uint64_t timeEnd() const { return field64(H_TIMEEND); }
  uint32_t masterLabelnum() const { return field32(H_MASTERLABELNUM); }
  uint32_t rsrv(uint32_t i) const { return i < 3 ? field32(H_RSRV + 4 * i) : 0; }
  // Writes a carried header field (type and after); the magic, hdrSize, recSize, recMax and recCnt
  // are refused with an error line: every bound of the list is read from them.
  bool setField32(uint32_t offset, uint32_t value);
  bool setField64(uint32_t offset, uint64_t value);

  // The record at an index below recMax (no check), and its flag word.
  uint8_t* record(uint32_t index) const { return table_ + static_cast<size_t>(index) * recSize(); }
  static uint32_t flagsOf(const uint8_t* record);
  static bool inUse(const uint8_t* record) { return (flagsOf(record) & IN_USE) != 0; }

  // Whether a header image is one a list can be: its magic, sizes and type, inside limit bytes and
  // inside the bytes given.
  static bool isvalidimage(const uint8_t* image, size_t available, uint64_t limit);
  // The same test of the list's own header.
  bool isvalid(uint64_t limit) const;

 protected:
  const uint8_t* hdr() const { return hdr_; }
  const uint8_t* table() const { return table_; }
  // The header's field lines of print, without a title.
  void print_header_fields() const;
  // Drops the header and the table and releases the block.
  void empty();
  // Makes a new zeroed block of bytes and points the list at it.
  void take_block(fileref block);
  void countUp();
  void countDown();
  // From now on the list holds records of exactly this many bytes (0: any): images, copies and
  // merges of another record size are refused.
  void keep_record_size(uint32_t bytes) { record_size_ = bytes; }

 private:
  uint32_t field32(uint32_t offset) const;
  uint64_t field64(uint32_t offset) const;
  // Copies a valid image of the given bytes into a new block of this list; false (and empty) else.
  bool copy_image(const void* image, size_t available, uint64_t limit);
  // Whether records of this size may be this list's; the error line (naming the operation) when not.
  bool takes_records_of(uint32_t rec_size, const char* operation) const;

  uint8_t* hdr_ = nullptr;
  uint8_t* table_ = nullptr;
  fileref buffer_;
  uint32_t record_size_ = 0;
};
