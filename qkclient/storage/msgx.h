// The fixed records of the storage-protocol requests that work on blocks, and their texts.
//
// Value records (packed little-endian; load and store their images):
//   authrec (112): account (accountrec, 60), 16 carried bytes, domainname (32 bytes of text),
//                  pathlevel
//   elemrec (108): flags, name (blkname, 64), location (hash, 20), 20 carried bytes
//   listrange (136): start and stop (blkname, 64 each), maxrec (0 no limit), flags
//
// Request records, each beginning with the one it extends:
//   MSGX_HDR_T (140): version, mode, auth (authrec), blknmoffst, subcmd, trajsz, trajlevel,
//                     operation; the block path text lies at blknmoffst, at the end of the buffer
//   MSGX_LIST_REQ_T (276): + range (listrange); a list image may follow at 276
//   MSGX_MODHDR_T (144): + action
//   MSGX_NR_T (252): + elem (elemrec)
//   MSGX_MOVE_T (672 and a variable part): + oldchild, newchild (elemrec), origAuth (authrec),
//                     mvmode, revLink (blklink), destsz, statsz; at 672 the destination path text
//                     (destsz bytes) and then a statistics list image (statsz bytes)
//
// A request record is a view of a buffer together with the buffer's size: every offset and size
// read from the record is checked against that size before it is used, and texts are read only
// inside the bytes their size gives, so a record from a peer cannot lead a read or a write outside
// its buffer. The variable parts share the buffer: the block path at its end, the list or the
// destination and statistics after the fixed part; none is written over another. A part the record
// places outside its buffer reads as damaged, never as the empty path (which names the root). One
// thread's at a time.
#pragma once

#include <cstdint>

#include "storage/blkhdr.h"
#include "storage/blkname.h"
#include "storage/blkpath.h"
#include "storage/listbase.h"
#include "storage/statlist.h"
#include "text/ustring.h"

struct authrec {
  static constexpr uint32_t SIZE = 112;
  static constexpr uint32_t DOMAINNAME_SIZE = 32;

  void load(const uint8_t* image);
  void store(uint8_t* image) const;
  // "%s,  credentials: %s,  domainname: %s": the account with rights, "*****" always.
  ustring text() const;
  // The text and ",  pathlevel: %d".
  ustring text_with_level() const;

  accountrec account;
  uint8_t carried[16] = {};
  char domainname[DOMAINNAME_SIZE] = {};
  uint32_t pathlevel = 0;
};

struct elemrec {
  static constexpr uint32_t SIZE = 108;

  void load(const uint8_t* image);
  void store(uint8_t* image) const;
  // "(flags: %#x)  name: %s,  location: %s".
  ustring text() const;

  uint32_t flags = 0;
  blkname name;
  hashcode location;
  uint8_t carried[20] = {};
};

struct listrange {
  static constexpr uint32_t SIZE = 136;

  void load(const uint8_t* image);
  void store(uint8_t* image) const;
  // "start: %s,  stop: %s,  maxrec: %d,  flags: %d" with the names' images.
  ustring text() const;

  blkname start;
  blkname stop;
  uint32_t maxrec = 0;
  uint32_t flags = 0;
};

// A C text as a ustring through "%s".
ustring format_cstring(const char* text);

class MSGX_HDR_T {
 public:
  static constexpr uint32_t SIZE = 140;
  enum : uint32_t {
    O_VERSION = 0,
    O_MODE = 4,
    O_AUTH = 8,
    O_BLKNMOFFST = 120,
    O_SUBCMD = 124,
    O_TRAJSZ = 128,
    O_TRAJLEVEL = 132,
    O_OPERATION = 136,
  };

  // The record at the start of a buffer of size bytes (the record and what follows it).
  MSGX_HDR_T(uint8_t* buffer, uint32_t size) : MSGX_HDR_T(buffer, size, SIZE) {}
  virtual ~MSGX_HDR_T() = default;

  // The buffer holds at least the record's fixed part.
  bool isvalid() const { return p_ && size_ >= fixed_; }
  uint32_t version() const { return u32(O_VERSION); }
  uint32_t mode() const { return u32(O_MODE); }
  uint32_t blknmoffst() const { return u32(O_BLKNMOFFST); }
  uint32_t subcmd() const { return u32(O_SUBCMD); }
  uint32_t trajsz() const { return u32(O_TRAJSZ); }
  uint32_t trajlevel() const { return u32(O_TRAJLEVEL); }
  uint32_t operation() const { return u32(O_OPERATION); }
  authrec auth() const { return record_at<authrec>(O_AUTH); }
  void setField(uint32_t offset, uint32_t value);

  // Places the path's text (and two zero bytes) at the end of the buffer, after the record's fixed
  // part and what follows it; a buffer without room for it is refused with the error line and left
  // as it was.
  bool setBlkname(const blkpath& path, uint32_t level);
  // The block path's text: empty without one, or when the record places it outside its buffer.
  ustring blkpathText() const;
  // The same, telling the two apart: true with the text ("" when the record carries no block path),
  // false when the record places it outside its buffer or over its fixed part.
  bool getBlkpath(ustring& text) const;
  // Zeroes the record's fixed part.
  void clear();
  virtual void dump() const;

 protected:
  MSGX_HDR_T(uint8_t* buffer, uint32_t size, uint32_t fixed) : p_(buffer), size_(buffer ? size : 0), fixed_(fixed) {}
  uint32_t u32(uint32_t offset) const;
  // The value record of type R at the offset of the fixed part (a zero record when the buffer is
  // shorter than the record type).
  template <class R>
  R record_at(uint32_t offset) const {
    R r;
    if (isvalid() && offset + R::SIZE <= fixed_) r.load(p_ + offset);
    return r;
  }
  // The text of at most n bytes at the offset, inside the buffer; empty when it is not.
  ustring text_at(uint32_t offset, uint32_t n) const;
  // Whether n bytes at the offset lie after the fixed part and inside the buffer.
  bool inside(uint64_t offset, uint64_t n) const { return isvalid() && offset >= fixed_ && offset + n <= size_; }
  // Where the block path placed at the end of the buffer begins (the buffer's size without one):
  // the variable part after the fixed part must end there.
  uint64_t blkpath_start() const;
  // Where what the record holds after its fixed part ends: the block path must begin there or later.
  virtual uint64_t payload_end() const { return fixed_; }

  uint8_t* p_;
  uint32_t size_;
  uint32_t fixed_;
};

class MSGX_LIST_REQ_T : public MSGX_HDR_T {
 public:
  static constexpr uint32_t SIZE = 276;
  static constexpr uint32_t O_RANGE = 140;
  static constexpr uint32_t O_LIST = 276;

  MSGX_LIST_REQ_T(uint8_t* buffer, uint32_t size) : MSGX_HDR_T(buffer, size, SIZE) {}

  listrange range() const { return record_at<listrange>(O_RANGE); }
  // The list's whole image at byte 276, when the buffer holds it.
  bool setList(const listbase& list);
  // The list image at byte 276, read by cpyfrom within the buffer; an empty list when it is invalid.
  listbase getList() const;
  void dump() const override;

 protected:
  uint64_t payload_end() const override;
};

class MSGX_MODHDR_T : public MSGX_HDR_T {
 public:
  static constexpr uint32_t SIZE = 144;
  static constexpr uint32_t O_ACTION = 140;

  MSGX_MODHDR_T(uint8_t* buffer, uint32_t size) : MSGX_HDR_T(buffer, size, SIZE) {}
  uint32_t action() const { return u32(O_ACTION); }
  void dump() const override;

 protected:
  MSGX_MODHDR_T(uint8_t* buffer, uint32_t size, uint32_t fixed) : MSGX_HDR_T(buffer, size, fixed) {}
};

class MSGX_NR_T : public MSGX_MODHDR_T {
 public:
  static constexpr uint32_t SIZE = 252;
  static constexpr uint32_t O_ELEM = 144;

  MSGX_NR_T(uint8_t* buffer, uint32_t size) : MSGX_MODHDR_T(buffer, size, SIZE) {}
  elemrec elem() const { return record_at<elemrec>(O_ELEM); }
  void dump() const override;

 protected:
  MSGX_NR_T(uint8_t* buffer, uint32_t size, uint32_t fixed) : MSGX_MODHDR_T(buffer, size, fixed) {}
};

class MSGX_MOVE_T : public MSGX_NR_T {
 public:
  static constexpr uint32_t SIZE = 672;
  enum : uint32_t {
    O_OLDCHILD = 252,
    O_NEWCHILD = 360,
    O_ORIGAUTH = 468,
    O_MVMODE = 580,
    O_REVLINK = 584,
    O_DESTSZ = 664,
    O_STATSZ = 668,
    O_DEST = 672,
  };

  MSGX_MOVE_T(uint8_t* buffer, uint32_t size) : MSGX_NR_T(buffer, size, SIZE) {}
  elemrec oldchild() const { return record_at<elemrec>(O_OLDCHILD); }
  elemrec newchild() const { return record_at<elemrec>(O_NEWCHILD); }
  authrec origAuth() const { return record_at<authrec>(O_ORIGAUTH); }
  uint32_t mvmode() const { return u32(O_MVMODE); }
  blklink revLink() const { return record_at<blklink>(O_REVLINK); }
  uint32_t destsz() const { return u32(O_DESTSZ); }
  uint32_t statsz() const { return u32(O_STATSZ); }

  // The destination path's text at byte 672 (destsz its length + 2); set before the statistics (false,
  // nothing written, once they are set).
  bool setDest(const ustring& text);
  // The destination: the empty path without one, or when the record places it outside its buffer.
  blkpath dest() const;
  // The same, telling the two apart: false when destsz runs past the buffer.
  bool getDest(blkpath& path) const;
  // The statistics list's image after the destination (statsz its size; 0 without a list).
  bool setStatistics(const listbase& list);
  // The statistics list after the destination; an empty list without one, for one whose statsz runs
  // past the record, or for an invalid image.
  statlist getStatistics() const;
  void dump() const override;

 protected:
  uint64_t payload_end() const override;
};
