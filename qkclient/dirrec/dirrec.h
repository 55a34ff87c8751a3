// dirrec: one directory record, a typed piece of the metadata of a file or directory in a backup
// stream: a kind (dirrec_format.h) and a block of at most 65534 bytes. A directory element keeps
// its optional metadata as a list of records, written one after the other behind its header and
// read back the same way; the packs (dirrec_pack*.h) lay out and parse the bytes of each kind.
// Records move their data by reference: reading slices the source, writing appends the record's
// block to the stream as a further piece.
//
// dirrecref is the counted handle; an empty handle means "no record". The kind subclasses differ
// only in their default data and their allocation tag. dephash_dirrec (kind 5) holds dependency
// hashes: 20 bytes each, packed, with an 8-bit count of the hashes added beside them.
//
// Thread safety: the reference count is atomic; a record and its data are built and read by one
// thread at a time.
#pragma once

#include <cstdint>

#include "base/countptr.h"
#include "base/hashcode.h"
#include "base/refcounter.h"
#include "dirrec/dirrec_format.h"
#include "file/fileref.h"

class dirrec;
using dirrecref = refcounter<dirrec>;

class dirrec : public countptr {
 public:
  QK_ALLOC_TAG("dirrec")

  // A record of the kind with no data.
  explicit dirrec(int32_t kind) : kind_(kind) {}
  ~dirrec() override;

  // The data becomes a new reference to the given block (the old one is released).
  virtual void set_data(const fileref& data);
  // A new reference to the data; the empty handle when there is none.
  virtual fileref get_data() const;
  // Appends the record to a stream: the end marker FF FF for kind 0xFFFF, else the 4-byte header
  // and the data by reference. Data over 65534 bytes is refused (the failed assertion "datalen <=
  // dirrec_max_datasize" is reported and nothing is appended): its caller splits it over several
  // records instead.
  virtual bool write(const fileref& stream) const;

  int32_t kind() const { return kind_; }
  // Kinds 1, 2, 3, 4, 25 and 39: what an element writes when asked for its attributes only.
  bool is_element_attribute_kind() const;

  // The factory: kinds 1 and 11 give a unix_dirrec, 2 unixsp_dirrec, 3 fat32_dirrec, 4
  // winnt_dirrec, 5 dephash_dirrec, 9 mapi_dirrec, any other a plain dirrec of that kind.
  static dirrecref create(int32_t kind);
  // Reads one record at the offset of the source and moves the offset past it; the data is a
  // slice of the source, and a length of 0 keeps the kind's default data. The end marker is a
  // record of kind 0xFFFF, 2 bytes long. A record the source does not hold whole (a kind or a
  // length cut off, a length past the end or over 65534) is refused: the empty handle, the offset
  // unchanged, and the reason when one is asked for.
  static dirrecref read(const fileref& source, int64_t& offset, ustring* reason = nullptr);

 protected:
  // The default data of the kind subclasses: n zero bytes.
  void zero_data(int32_t n);

  fileref data_;

 private:
  int32_t kind_;
};

// Unix attribute block: kinds 1 and 11; 12 zero bytes by default.
class unix_dirrec : public dirrec {
 public:
  QK_ALLOC_TAG("unix_dirrec")
  explicit unix_dirrec(int32_t kind);
};

// Unix extension block under kind 2; 16 zero bytes by default.
class unixsp_dirrec : public dirrec {
 public:
  QK_ALLOC_TAG("unixsp_dirrec")
  explicit unixsp_dirrec(int32_t kind);
};

// Windows attribute block of kind 3; 9 zero bytes by default.
class fat32_dirrec : public dirrec {
 public:
  QK_ALLOC_TAG("fat32_dirrec")
  explicit fat32_dirrec(int32_t kind);
};

// Windows attribute block of kind 4; 5 zero bytes by default.
class winnt_dirrec : public dirrec {
 public:
  QK_ALLOC_TAG("winnt_dirrec")
  explicit winnt_dirrec(int32_t kind);
};

// Windows attribute block of a mail item, kind 9; 5 zero bytes by default.
class mapi_dirrec : public dirrec {
 public:
  QK_ALLOC_TAG("mapi_dirrec")
  explicit mapi_dirrec(int32_t kind);
};

// Dependency hashes, kind 5: the data is a packed array of 20-byte hash values (no header, no
// separators). The count of added hashes is not written; after a read it is 0.
class dephash_dirrec : public dirrec {
 public:
  QK_ALLOC_TAG("dephash_dirrec")
  // Kind 5 with an empty growable list as its data.
  dephash_dirrec();

  // Appends the hash; answers the count before the append, which then grows by one (wrapping
  // after 255). Data that is not a growable list of its own (a slice read from a stream) is
  // copied into one first.
  uint8_t add(const hashcode& hash);
  // The number of hashes: the data size divided by 20 (rounded down after the failed assertion
  // "data.size() % sizeof(hashcode) == 0"); 0 without data.
  int32_t size() const;
  // Hash i; an index out of range is reported ("i >= 0 && i < size()") and refused with
  // server_exception. The data is made contiguous once.
  hashcode elem(int32_t i);

 private:
  uint8_t count_ = 0;
};
