// The packs of the variable-length pieces of an element: the two forms of reparse data, the link of
// a file into the single-instance-storage common store, the backup tag, the short name, plain
// texts and lists of short names. Texts are the string's bytes without a terminating 0.
//
//   kind 29, 32 + n1 + n2 + n4 bytes (single-instance-storage link):
//     0 u32 n1   4 n1 bytes tag name ("IO_REPARSE_TAG_SIS")   4+n1 u32 n2   8+n1 n2 bytes second
//     text   8+n1+n2 u32 16   12+n1+n2 16-byte GUID (u32, u16, u16, 8 bytes)   28+n1+n2 u32 n4
//     32+n1+n2 n4 bytes link data
//   kind 46, 10 + n bytes (reparse data):
//     0 u16 0   2 u16 reparse type (winfs/reparse_points.h)   4 u16 n, at most 1023
//     6 n bytes target path (the text of file-system calls)   6+n u32 target attributes
//   kind 18, 4 + n bytes (reparse data, first form; read only):
//     0 u32 reparse type   4 the target path filling the rest of the record
//   kind 20: the backup tag, at most 4096 bytes      kind 12: the short (8.3) name
//   text_data: the text                               name_list_data: entries of u8 L, L bytes
//
// A reader never reads past its record: a length that runs past the end refuses the record (false,
// with the reason in the debug log) and leaves the outputs as they were.
//
// Thread safety: as every pack (dirrec_pack.h).
#pragma once

#include <cstdint>
#include <vector>

#include "dirrec/dirrec_pack.h"
#include "path/upath.h"
#include "platform/uguid.h"
#include "text/ustring.h"

class dirrec_pack::wss_sislink : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  // Stores the record; the link data is the first n4 bytes of the file (its size when shorter).
  void set_sis_data(const ustring& tag_name, const ustring& second, const uguid& guid, int32_t n4,
                    const fileref& link_data) const;
  // False without a record (the tag name then empty) or when the record's tag name is not exactly
  // "IO_REPARSE_TAG_SIS" or its fields run past its end (the outputs untouched). Otherwise the tag
  // name, the second text, the common-store file name of the GUID and a copy of the link data.
  bool get_sis_data(ustring& tag_name, ustring& second, ustring& file_name, fileref& link_data) const;
  // "%.8x-%.4x-%.4x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x.sis" of the GUID's parts.
  static ustring common_store_name(const uguid& guid);
};

class dirrec_pack::reparse_data : public dirrec_pack {
 public:
  // The longest target text the record holds.
  static constexpr int32_t TARGET_LIMIT = 1023;

  using dirrec_pack::dirrec_pack;
  // Stores the type, the target's text for file-system calls and the attributes. A target text
  // over 1023 bytes, which the reader would refuse, is refused with the reason in the debug log
  // and nothing is stored; true when the record was written.
  bool set(int32_t type, const upath& target, uint32_t attributes) const;
  // The target as a Windows path, the type and the attributes; false without a record or for a
  // record whose text is longer than 1023 bytes or runs past its end (outputs untouched).
  bool get(upath& target, int32_t& type, uint32_t& attributes) const;
};

class dirrec_pack::reparse_data_v1 : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  // False without a record (or one shorter than its type). Otherwise the type, and the rest of the
  // record as the Windows target path when it is shorter than 1024 bytes; a longer rest is
  // reported ("pathLen < (int)sizeof(tmpPath)") and the path is not touched. True in both cases.
  bool get(upath& target, int32_t& type) const;
};

class dirrec_pack::backuptag_data : public dirrec_pack {
 public:
  static constexpr int32_t LIMIT = 4096;

  using dirrec_pack::dirrec_pack;
  // A tag over 4096 bytes is not stored (traced); the tag before it stays. True when stored.
  bool set(ustring tag) const;
  // The whole record as text; false and the output untouched without a record.
  bool get(ustring& tag) const;
};

class dirrec_pack::shortname_data : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  void set(const ustring& name) const;
  // The whole record as text; without a record the output is empty and the answer false.
  bool get(ustring& name) const;
};

class dirrec_pack::text_data : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  void set(const ustring& text) const;
  bool get(ustring& text) const;
};

class dirrec_pack::name_list_data : public dirrec_pack {
 public:
  using dirrec_pack::dirrec_pack;
  // Appends the byte L and the name's bytes, making an empty list first when there is none. A name
  // whose size is not L is reported ("namelen == ldata.size()") and refused: its entry would throw
  // every later one out of step. The file is released.
  bool append(uint8_t length, fileref name) const;
  // Stores an empty list.
  void reset(int32_t expected_count) const;
  // One copy per name, in record order; false without a record or when an entry runs past the end
  // (the output untouched).
  bool get(std::vector<fileref>& names) const;
};
