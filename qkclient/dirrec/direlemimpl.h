// direlemimpl: the implementation part of a directory element: its record list, its two Unix
// blocks, its Windows attributes, its security data and the entry id of a mail item.
//
// The record list is made on the first add (an element without records has no vector at all). A
// dependency-hash record (kind 5), when present, is its first entry; several records of one kind
// may be present and a lookup by kind finds the first. Copies of a list hold new handles on the
// same records: records are shared, not duplicated.
//
// Thread safety: none of its own; an element is built and read by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/memman.h"
#include "dirrec/dirrec.h"
#include "file/fileref.h"

// The Unix attribute block, 12 bytes in records: st_mode, a second copy of the mode, uid, gid.
struct unixreg_block {
  static constexpr int32_t SIZE = 12;
  uint16_t st_mode = 0;
  uint16_t mode2 = 0;
  uint32_t st_uid = 0;
  uint32_t st_gid = 0;

  void to_bytes(unsigned char* out) const;
  static unixreg_block from_bytes(const unsigned char* in);
  friend bool operator==(const unixreg_block&, const unixreg_block&) = default;
};

// The Unix extension block, 16 bytes in records: device, inode (its low half), link count and
// special device (the high half of a 64-bit inode when one is stored).
struct unixsp_block {
  static constexpr int32_t SIZE = 16;
  uint32_t dev = 0;
  uint32_t ino = 0;
  uint32_t nlink = 0;
  uint32_t rdev = 0;

  bool is_zero() const { return dev == 0 && ino == 0 && nlink == 0 && rdev == 0; }
  void to_bytes(unsigned char* out) const;
  static unixsp_block from_bytes(const unsigned char* in);
  friend bool operator==(const unixsp_block&, const unixsp_block&) = default;
};

class direlemimpl {
 public:
  QK_ALLOC_TAG("direlemimpl")

  direlemimpl() = default;
  // The record list through assign_records, then the blocks, the attributes and new references on
  // both file handles.
  direlemimpl(const direlemimpl& other);
  direlemimpl& operator=(const direlemimpl& other);
  ~direlemimpl();

  // ---- The record list.
  uint64_t record_count() const { return reclist_ ? reclist_->size() : 0; }
  // A new handle on entry i; a list without entry i is reported ("v != 0") and refused with
  // server_exception.
  dirrecref record_at(uint64_t i) const;
  // The first entry of the kind, or the empty handle. A kind-5 record anywhere but first is
  // reported ("kind!=5 || i==0") and returned all the same.
  dirrecref find(int32_t kind) const;
  // Makes the list when missing; a kind-5 record goes to the front, any other to the end. No check
  // for a record of the same kind already there; an empty handle adds nothing.
  void add(const dirrecref& record);
  // add, then the caller's handle is released (a freshly made record handed over).
  void add_and_release(dirrecref& record);
  // Removes every entry of the kind; the rest keep their order (and a list left empty goes). True
  // when one was removed; otherwise the list is untouched.
  bool remove_kind(int32_t kind);
  // This list becomes a new list of handles on the other's records; without records, none.
  void assign_records(const direlemimpl& other);
  void copy_records(const direlemimpl& other) { assign_records(other); }
  // Drops the list and the handles it held.
  void clear_records() { reclist_.reset(); }

  // ---- The fields the element keeps here.
  unixreg_block unixreg;
  unixsp_block unixsp;
  uint32_t winattr = 0;
  // The security data: the security-descriptor stream of the Win32 backup format for elements on
  // NTFS, or the block read from the platform.
  fileref security;
  // A mail item's entry id bytes; empty otherwise.
  fileref entry_id;

 private:
  std::unique_ptr<std::vector<dirrecref>> reclist_;
};
