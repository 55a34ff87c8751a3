/*
 * Turns directory elements into entries of a listing and back, and reads or changes single fields
 * of an entry where it lies. Writing measures the whole entry first, appends header, name,
 * extended block and records in that order, then goes back to fill in the entry size. Reading
 * first offers the bytes to inflate, then parses them as a listing entry whose declared size
 * limits each later field, and derives flags and path from what was read. The cursor repeats that
 * reading and uses the skipped flag to tell a passed-over entry from the end of the walk. The free
 * functions work on offsets alone and build no element.
 */
#include "dirrec/direlem_listing.h"

#include <zlib.h>

#include <vector>

#include "base/debug.h"
#include "base/output.h"
#include "base/xflag.h"
#include "dirrec/direlem_reparse.h"
#include "dirrec/direlem_switches.h"
#include "dirrec/dirrec_format.h"
#include "file/filemem.h"
#include "file/fileoffset.h"
#include "text/format.h"

using dirrec_le::get16;
using dirrec_le::get32;
using dirrec_le::get64;
using dirrec_le::put16;
using dirrec_le::put32;
using dirrec_le::put64;

namespace {

constexpr int32_t kRecordHeader = 3;  // u16 length, u8 kind
// Bit 0 is left out of the comparison because it carries the mark that turns 0xFE into 0xFF; both
// values denote the current form.
constexpr uint8_t kDirkind = 0xFE;
constexpr int32_t kLongNameLimit = 4095;
// The name length is a single header byte, so 255 is the most it can state; a longer name also
// needs the long-name record.
constexpr int32_t kListingNameLimit = 255;
constexpr int32_t kMaxRecords = 255;  // the record count is one byte
// Taken off the security data's budget only; names and records are not measured against it.
constexpr int32_t kSecurityReserve = 1000;

// n bytes at the offset into out; false when the listing does not hold them.
bool bytes_at(const fileref& f, int64_t offset, int32_t n, void* out) {
  // The test subtracts n from the size instead of adding it to the offset, so a huge offset cannot
  // overflow. Zero bytes exactly at the end are accepted. On false, out is left untouched.
  if (offset < 0 || n < 0 || offset > static_cast<int64_t>(f.size64()) - n) return false;
  f.getdata64(offset, n, out);
  return true;
}

bool is_current_form(const unsigned char* header) { return (header[23] & kDirkind) == kDirkind; }

// The size of the Unix block, the kind's block and nothing else of an extended block.
int32_t fixed_block_size(int32_t kind) {
  // These sizes must match what dolayout writes for each kind, since its buffer is sized from
  // them: 12 + 16 = 28 bytes for the linked kind, 12 + 4 + 1 = 17 for the Windows kinds, 12
  // otherwise.
  if (kind == DIRELEM::KIND_UNIX_LINKED) return unixreg_block::SIZE + unixsp_block::SIZE;
  if (kind == DIRELEM::KIND_WINDOWS || kind == DIRELEM::KIND_NTFS) return unixreg_block::SIZE + 5;
  return unixreg_block::SIZE;
}

// A length of 255 already needs the long form, because the byte 0xFF is the marker announcing a
// u32.
int32_t length_field_size(int64_t length) { return length <= 254 ? 1 : 5; }

// The extended block's length at the offset: the bytes of the block, kind and length field
// included; -1 when it is cut off.
int64_t extended_block_length(const fileref& f, int64_t offset) {
  // Two bytes are read first because a short block may end before six are there. A length byte of
  // 12 gives 2 + 12 = 14; 0xFF followed by 312 gives 6 + 312 = 318. Only the length field is
  // checked for presence, so the caller must compare the result with the entry's end.
  unsigned char head[6];
  if (!bytes_at(f, offset, 2, head)) return -1;
  if (head[1] != 0xFF) return 2 + head[1];
  if (!bytes_at(f, offset, 6, head)) return -1;
  return 6 + static_cast<int64_t>(get32(head + 2));
}

// n bytes at the offset (inside the listing) as text, at any offset.
void listing_text(const fileref& f, int64_t offset, int32_t n, ustring& out) {
  // Emptied before anything else, so a zero length or a failed buffer leaves no text from an
  // earlier use.
  out = ustring();
  if (n <= 0) return;
  if (char* p = out.getbuffer(n)) f.getdata64(offset, n, p);
}

// The offset must fit the 32-bit fields of the in-place operations.
bool offset_fits(int64_t offset) {
  if (offset <= 0xFFFFFFFFLL) return true;
  debug::assertfailed(false, "offset <= 0xFFFFFFFF", "fileoffset", __LINE__);
  debug::warn("fileoffset problem");
  return false;
}

}  // namespace

// ---- Writing

bool DIRELEM::dolayout(const fileref& listing, bool wide_size, bool current_form, bool unix_as_kind2, int32_t max_size,
                       bool skip_metadata_location) {
  // Remembered because the size field is patched relative to it at the end. A false answer has two
  // outcomes: a refused entry leaves the listing as it was, while dropped security data still gets
  // an entry appended. A caller can tell them apart by whether the listing grew.
  const int64_t start = listing.size64();
  // An element without a name is stored under the name "empty", and that is what reading it back
  // yields.
  const ustring name = file_name_.isempty() ? ustring("empty") : truncated_name(kListingNameLimit);
  // The substitution affects only what is written: kind_ stays as it is, but the block gains the
  // 16-byte extension.
  const int32_t k = (kind_ == KIND_UNIX && unix_as_kind2) ? int32_t{KIND_UNIX_LINKED} : int32_t{kind_};
  // Must come before the counting below, which measures the records as they stand after this call.
  prepare_records(k, skip_metadata_location);
  // Zero, negative and oversized limits all become 65000. The limit is used only for the security
  // budget; the refusal further down uses the fixed maximum.
  if (max_size < 1 || max_size > direlem_max_entry_size) max_size = direlem_max_entry_size;
  const bool extended = (base_attr_ & ATTR_EXTENDED) != 0;
  const bool long_name = file_name_.bytelength() > kListingNameLimit;
  const ustring whole_name = long_name ? truncated_name(kLongNameLimit) : ustring();
  const int32_t name_length = name.bytelength();

  // What the entry will hold, counted before a byte is written: a field that would wrap (the
  // record count, the entry size) refuses the entry rather than corrupt the listing.
  const int64_t records = static_cast<int64_t>(impl_.record_count());
  int64_t record_bytes = long_name ? kRecordHeader + whole_name.bytelength() : 0;
  for (uint64_t i = 0; i < impl_.record_count(); ++i)
    record_bytes += kRecordHeader + impl_.record_at(i)->get_data().size64();
  // The older header grows from 30 to 38 bytes when the size does not fit below 0xFFFFFFFF, since
  // that value itself is the marker for a wide size.
  const int32_t header =
      current_form ? direlem_header_size : direlem_old_header_size + ((size_ >= 0xFFFFFFFFLL || wide_size) ? 8 : 0);
  const int32_t fixed = fixed_block_size(k);
  int64_t sec = extended ? static_cast<int64_t>(impl_.security.size64()) : 0;
  const int64_t head_bytes = header + name_length;
  // Size of the whole extended block holding s security bytes, kind and length field included. A
  // Unix block gives 1 + 1 + 12 = 14 for s = 0 and 1 + 5 + 312 = 318 for s = 300.
  auto block_bytes = [&](int64_t s) { return extended ? 1 + length_field_size(fixed + s) + fixed + s : 0; };
  if (current_form) {
    // At most 254 records of the element's own are accepted, which leaves one place for the long
    // name: 254 + 1 = 255 still fits the count byte.
    if (records >= kMaxRecords || records + (long_name ? 1 : 0) > kMaxRecords) {
      output::msg(
          output::ERROR,
          "The element \"%s\" has %lld directory records, more than a listing entry holds (%d); it is not listed.",
          path_text().c_str(), static_cast<long long>(records), kMaxRecords - 1);
      return false;
    }
    // Security data is left out of this sum because it can be dropped. Header, name, fixed block
    // and records cannot, so too many of those refuse the entry.
    if (head_bytes + block_bytes(0) + record_bytes > direlem_max_entry_size) {
      output::msg(output::ERROR,
                  "The element \"%s\" needs %lld bytes, more than a listing entry holds (%d); it is not listed.",
                  path_text().c_str(), static_cast<long long>(head_bytes + block_bytes(0) + record_bytes),
                  direlem_max_entry_size);
      return false;
    }
  } else {
    debug::assertfailed(false, "false", "direlem", __LINE__);
  }
  bool result = true;
  if (extended) {
    // The budget counts from the entry's start to behind the block's kind byte.
    int64_t allowed = max_size - (head_bytes + 1) - kSecurityReserve;
    // The records follow the security data in the same entry, so their bytes reduce the budget as
    // well.
    if (current_form) allowed = std::min(allowed, direlem_max_entry_size - head_bytes - block_bytes(0) - record_bytes);
    if (allowed < 0) allowed = 0;
    // Security data is dropped whole, never shortened. With a 5-byte name and the default limit
    // the budget is 65000 - 44 - 1000 = 63956, so 63957 bytes are discarded and the entry is
    // written without them.
    if (allowed < sec) {
      output::msg(output::WARNING, "WARNING: Extremely large security attribute discarded (%d bytes > %d) from \"%s\".",
                  static_cast<int32_t>(sec), static_cast<int32_t>(allowed), path_text().c_str());
      sec = 0;
      result = false;
    }
  }

  // The header, the name and the fixed part of the extended block in one piece.
  std::vector<unsigned char> out(static_cast<size_t>(head_bytes + (extended ? 6 + fixed : 0)));
  // The vector starts zeroed, so the size field at bytes 20 and 21 holds 0 until it is patched at
  // the end.
  unsigned char* p = out.data();
  memcpy(p, hash_.data(), hashcode::SIZE);
  const uint32_t mtime = dirrec_time32(base_mtime_, "base_mtime");
  if (current_form) {
    // The long name is counted here although it is no record of impl_; the reader takes it as one
    // of the counted records.
    p[22] = static_cast<unsigned char>(records + (long_name ? 1 : 0));
    p[23] = has_header_kind_ff() ? 0xFF : kDirkind;
    put32(p + 24, mtime);
    p[28] = base_attr_;
    p[29] = static_cast<unsigned char>(name_length);
    put64(p + 30, static_cast<uint64_t>(size_));
  } else {
    put32(p + 20, mtime);
    if (header > direlem_old_header_size) {
      put32(p + 24, 0xFFFFFFFFu);
      put64(p + 30, static_cast<uint64_t>(size_));
    } else {
      put32(p + 24, static_cast<uint32_t>(size_));
    }
    p[28] = base_attr_;
    p[29] = static_cast<unsigned char>(name_length);
  }
  memcpy(p + header, name.c_str(), static_cast<size_t>(name_length));
  size_t used = static_cast<size_t>(head_bytes);
  if (extended) {
    unsigned char* b = p + used;
    const int64_t length = fixed + sec;
    *b++ = static_cast<unsigned char>(k);
    // The length covers the fixed part and the security data but not the kind and length bytes.
    // 312 is written as FF 38 01 00 00.
    if (length <= 254) {
      *b++ = static_cast<unsigned char>(length);
    } else {
      *b++ = 0xFF;
      put32(b, static_cast<uint32_t>(length));
      b += 4;
    }
    impl_.unixreg.to_bytes(b);
    b += unixreg_block::SIZE;
    if (k == KIND_UNIX_LINKED) {
      impl_.unixsp.to_bytes(b);
      b += unixsp_block::SIZE;
    } else if (k == KIND_WINDOWS || k == KIND_NTFS) {
      put32(b, impl_.winattr);
      b[4] = designator_;
      b += 5;
    }
    // The buffer allows six bytes for kind and length, but the short form takes two. Appending
    // only what was filled keeps the four spare bytes out of the listing.
    used = static_cast<size_t>(b - p);
  }
  listing.appendbuf(p, static_cast<int32_t>(used));
  if (sec > 0) listing.append(impl_.security);

  if (current_form) {
    unsigned char rec[kRecordHeader];
    for (uint64_t i = 0; i < impl_.record_count(); ++i) {
      const dirrecref r = impl_.record_at(i);
      const fileref data = r->get_data();
      // The cast loses nothing: the size check above refused any current-form entry whose records
      // pass 65000 bytes together.
      put16(rec, static_cast<uint16_t>(data.size()));
      rec[2] = static_cast<unsigned char>(r->kind());
      listing.appendbuf(rec, kRecordHeader);
      if (data.size() > 0) listing.append(data);
    }
    // The header already carries the shortened name; this record, written last, holds the longer
    // one that replaces it on reading.
    if (long_name) {
      if (whole_name.bytelength() < file_name_.bytelength())
        output::msg(output::ERROR, "Truncated file name '%s' to %d bytes", file_name_.c_str(), kLongNameLimit);
      put16(rec, static_cast<uint16_t>(whole_name.bytelength()));
      rec[2] = DIRREC_LONG_NAME;
      listing.appendbuf(rec, kRecordHeader);
      listing.appendbuf(whole_name.c_str(), whole_name.bytelength());
    }
  }
  const int64_t end = listing.size64();
  const int64_t length = end - start;
  if (current_form) {
    unsigned char size_field[2];
    // The size is known only now that the block and records are appended, so it is written back
    // into the header.
    put16(size_field, static_cast<uint16_t>(length));
    listing.setdata64(start + 20, 2, size_field);
  }
  // Cross-check with the readers' own calculation: for the current form it reads the field just
  // patched, for the older form it adds up the parts again.
  const int32_t computed = direlem_entry_size(listing, start);
  if (computed != length) {
    debug::printf("DIRELEM::dolayout start = %lld end = %lld computed end = %d diff = %lld",
                  static_cast<long long>(start), static_cast<long long>(end), computed, static_cast<long long>(length));
    debug::assertfailed(false, "get_direlem_size( listing, starting_offset,hashcount ) == (end_offset-starting_offset)",
                        "direlem", __LINE__);
  }
  return result;
}

// ---- Reading

bool DIRELEM::read_extended_block(const fileref& source, int64_t offset, int64_t end) {
  unsigned char block[unixreg_block::SIZE + unixsp_block::SIZE];
  int64_t used = 0;
  const int64_t length = end - offset;
  // The fixed part a block of the kind must hold; a shorter block is damage, never security data.
  auto take = [&](int32_t n) {
    if (length - used < n || !bytes_at(source, offset + used, n, block)) return false;
    used += n;
    return true;
  };
  switch (kind_) {
    case KIND_UNIX:
    case KIND_UNIX11:
    case KIND_UNIX21:
      if (!take(unixreg_block::SIZE)) return false;
      impl_.unixreg = unixreg_block::from_bytes(block);
      break;
    case KIND_MAIL:
      // A mail item's block holds the Unix block as every kind's does; it is no security data.
      elem_flags_ |= EF_MAPI;
      base_attr_ |= ATTR_EXTENDED;
      if (!take(unixreg_block::SIZE)) return false;
      impl_.unixreg = unixreg_block::from_bytes(block);
      break;
    case KIND_UNIX_LINKED:
      if (!take(unixreg_block::SIZE + unixsp_block::SIZE)) return false;
      impl_.unixreg = unixreg_block::from_bytes(block);
      impl_.unixsp = unixsp_block::from_bytes(block + unixreg_block::SIZE);
      break;
    case KIND_WINDOWS:
    case KIND_NTFS:
      if (!take(unixreg_block::SIZE + 4)) return false;
      impl_.unixreg = unixreg_block::from_bytes(block);
      impl_.winattr = get32(block + unixreg_block::SIZE);
      set_reparse_point_flag((impl_.winattr & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
      designator_ = 0;
      // The designator is optional: a block that ends after the attributes is accepted with
      // designator 0, because a failed take consumes nothing.
      if (take(1)) designator_ = block[0];
      break;
    default:
      return true;  // another kind's block is passed over whole, security data and all
  }
  // Whatever follows the fixed part is security data: a Unix block of length 312 leaves 312 - 12 =
  // 300 bytes.
  if (used < length && !direlem_settings::ignoreacls) {
    // A copy of the range, at any offset of the listing.
    fileref copy;
    // The cast holds because read_entry refuses blocks longer than INT32_MAX before calling here.
    copy.attach(new filelist(static_cast<int32_t>(length - used)));
    copy.append(source.getslice64(offset + used, length - used));
    impl_.security = copy;
  }
  return true;
}

// Drops the skipped flag, so false alone does not say whether the listing can be continued; for a
// framed damaged entry the offset then stands behind it.
bool DIRELEM::initialize(const fileref& source, int64_t& offset, const upath& parent, bool pathisfull) {
  bool skipped = false;
  return read_entry(source, offset, parent, pathisfull, skipped);
}

// Reads one entry and moves offset behind it. On false, skipped tells whether offset stands at the
// next entry; without it, offset may have stopped partway through the damaged one and must not be
// used to continue.
bool DIRELEM::read_entry(const fileref& source, int64_t& offset, const upath& parent, bool pathisfull, bool& skipped) {
  skipped = false;
  clear();
  const int64_t size = source.size64();
  if (offset < 0 || offset >= size) return false;
  const int64_t start = offset;
  // Results below INFLATE_DONE, other than the two handled next, lead to parsing the bytes as a
  // listing entry.
  const int32_t r = inflate(source, direlem_settings::ignoreacls, offset);
  if (r == INFLATE_VERSION || r == INFLATE_BAD_LENGTH) {
    unsigned char head[40];
    bytes_at(source, start, 40, head);
    const uint32_t length = get32(head + 24);
    clear();
    // The length is followed only if it is at least 42 and stays inside the source; otherwise
    // there is no known place to resume.
    if (r == INFLATE_VERSION && length >= 42 && start + length <= size) {
      output::msg(output::WARNING, "Skipping an element stream record of version %d at offset %lld", head[39],
                  static_cast<long long>(start));
      offset = start + length;
      skipped = true;
    } else {
      output::msg(output::ERROR, "The element stream record at offset %lld cannot be read (%s); the listing ends there",
                  static_cast<long long>(start), r == INFLATE_VERSION ? "another version" : "its length is too small");
    }
    return false;
  }
  if (r < INFLATE_DONE) {
    // A current-form entry gives its own size, which fixes where the next entry begins: damage
    // inside it passes over that entry alone. Damage that leaves no such frame (an older-form entry,
    // a size that does not hold the header or runs past the listing) ends the listing there.
    int64_t entry_end = size;
    bool framed = false;
    // Sees framed by reference, so the same call ends the listing before the size is verified and
    // skips just the entry afterwards. Clearing first keeps half-read fields out of the element.
    auto damaged = [&](const char* why) {
      clear();
      if (framed) {
        output::msg(output::ERROR, "The listing entry at offset %lld is damaged (%s); it is passed over",
                    static_cast<long long>(start), why);
        offset = entry_end;
        skipped = true;
      } else {
        output::msg(output::ERROR, "The listing entry at offset %lld is damaged (%s); the listing ends there",
                    static_cast<long long>(start), why);
      }
      return false;
    };
    unsigned char head[direlem_header_size];
    const bool current = bytes_at(source, offset, direlem_header_size, head) && is_current_form(head);
    if (current) {
      const int64_t declared = get16(head + 20);
      // Both bounds must hold before the size is used as a frame. With a size of 0, for example,
      // the entry would end where it starts and the cursor would meet it again without end.
      if (declared < direlem_header_size) return damaged("its size does not hold its header");
      if (declared > size - start) return damaged("its size runs past the end of the listing");
      entry_end = start + declared;
      framed = true;
      memcpy(hash_.data(), head, hashcode::SIZE);
      base_mtime_ = dirrec_time64(get32(head + 24));
      base_attr_ = head[28];
      size_ = nominalsize_ = static_cast<int64_t>(get64(head + 30));
      set_header_kind_ff((head[23] & 1) != 0);
      offset += direlem_header_size;
    } else {
      if (!bytes_at(source, offset, direlem_old_header_size, head)) return damaged("the listing ends in its header");
      memcpy(hash_.data(), head, hashcode::SIZE);
      base_mtime_ = dirrec_time64(get32(head + 20));
      base_attr_ = head[28];
      uint32_t small = get32(head + 24);
      offset += direlem_old_header_size;
      // The marker means the real size is in the next eight bytes, which lie between header and
      // name.
      if (small == 0xFFFFFFFFu) {
        unsigned char wide[8];
        if (!bytes_at(source, offset, 8, wide)) return damaged("the listing ends in its size");
        size_ = nominalsize_ = static_cast<int64_t>(get64(wide));
        offset += 8;
      } else {
        size_ = nominalsize_ = small;
      }
    }
    // Byte 29 holds the name length in both forms, so the code from here to the records is shared.
    const int32_t name_length = head[29];
    if (name_length > entry_end - offset) return damaged("its name runs past its end");
    if (name_length > 0) listing_text(source, offset, name_length, file_name_);
    offset += name_length;
    if (base_attr_ & ATTR_EXTENDED) {
      // The block is bounded by its entry, never by what follows it in the listing.
      const int64_t block = extended_block_length(source, offset);
      if (block < 0 || block > entry_end - offset || block > INT32_MAX)
        return damaged("its extended block runs past its end");
      unsigned char kind = 0;
      bytes_at(source, offset, 1, &kind);
      kind_ = kind;
      unsigned char length_byte = 0;
      bytes_at(source, offset + 1, 1, &length_byte);
      const int64_t data = offset + (length_byte == 0xFF ? 6 : 2);
      if (!read_extended_block(source, data, offset + block))
        return damaged("its extended block is shorter than its kind's fixed part");
      // Steps over the whole block, including security data that was ignored and blocks of kinds
      // that are not parsed.
      offset += block;
    }
    if (current) {
      // The records, each within the entry.
      const int32_t count = head[22];
      for (int32_t i = 0; i < count; ++i) {
        unsigned char rec[kRecordHeader];
        if (kRecordHeader > entry_end - offset || !bytes_at(source, offset, kRecordHeader, rec))
          return damaged("a record runs past its end");
        const int32_t length = get16(rec);
        if (length > entry_end - offset - kRecordHeader) return damaged("a record runs past its end");
        const int64_t data = offset + kRecordHeader;
        // Advanced before the kind is examined, so each continue below already stands at the next
        // record.
        offset = data + length;
        if (rec[2] == DIRREC_LONG_NAME) {
          if (xflag_bit(21, 0x4000)) continue;
          ustring whole;
          listing_text(source, data, length, whole);
          // The long name replaces the header's only if it is really longer; an equal or shorter
          // one is reported and ignored.
          if (whole.bytelength() <= file_name_.bytelength()) {
            debug::assertfailed(false, "extended_file_name.bytelength() > file_name.bytelength()", "direlem", __LINE__);
            continue;
          }
          if (tracing())
            debug::printf("DIRELEM::initialize(): replacing truncated filename '%s', with '%s'", file_name_.c_str(),
                          whole.c_str());
          file_name_ = whole;
          continue;
        }
        dirrecref record = dirrec::create(rec[2]);
        // A kind for which create yields no record is passed over without failing the entry.
        if (!record) continue;
        if (length > 0) record->set_data(source.getslice64(data, length));
        impl_.add(record);
      }
      // Bytes the entry's size counts behind its records (a filler) are passed over with it.
      if (offset < entry_end && tracing())
        debug::printf("DIRELEM::initialize(): %lld bytes after the records of the entry at offset %lld passed over",
                      static_cast<long long>(entry_end - offset), static_cast<long long>(start));
      offset = entry_end;
    }
  } else if (r != INFLATE_DONE && tracing()) {
    debug::printf("DIRELEM::initialize(): DIRELEM::inflate() returned %d", r);
  }
  // Runs after the record loop because it needs the full set; the link checks below rely on the
  // records too.
  apply_records(kind_);
  // A Unix element carries no Windows attributes: its reparse record tells a link.
  if ((kind_ == KIND_UNIX || kind_ == KIND_UNIX_LINKED || kind_ == KIND_UNIX11 || kind_ == KIND_UNIX21) &&
      (has_record(DIRREC_REPARSE) || has_record(DIRREC_REPARSE_V1)))
    elem_flags_ |= EF_REPARSE;
  if (is_reparse_point()) {
    upath target;
    int32_t type = REPARSE_NONE;
    if (direlem_reparse::GetReparsePointDataFromDirelem(*this, target, type))
      reparse_kind_ = static_cast<uint8_t>(type);
  }
  if ((kind_ == KIND_WINDOWS || kind_ == KIND_NTFS) && designator_) {
    // Attributes of zero fall back to the base attributes for this kind.
    if (kind_ == KIND_NTFS) set_windows_attributes(impl_.winattr != 0 ? impl_.winattr : base_attr_);
    base_attr_ |= ATTR_EXTENDED;
  }
  // Comes last because a long-name record may have replaced the file name the path is built from.
  path_ = calculate_file_path(parent, pathisfull);
  return true;
}

bool listing_cursor::next(DIRELEM& element) {
  while (current < end) {
    bool skipped = false;
    if (element.read_entry(source, current, upath(), false, skipped)) return true;
    // A skipped entry has moved current forward, so the loop tries the next one. Any other failure
    // puts current at the end, and later calls keep answering false.
    if (!skipped) {
      current = end;
      return false;
    }
  }
  return false;
}

// Gives the element the running offset as its data position, then advances that offset by the
// element's coverage, so entries must be visited in listing order. If one covers 100 from 0, the
// next starts at 100. A failed read leaves the running offset alone.
bool DIRELEM::assign_data_offset(const fileref& listing, int64_t& offset, const upath& parent,
                                 int64_t& running_offset) {
  if (!initialize(listing, offset, parent, false)) return false;
  location l = get_location();
  l.abs_offset(running_offset);
  set_location(l);
  running_offset += l.coverage_size();
  return true;
}

// ---- Fields of an entry in place

int32_t direlem_entry_size(const fileref& listing, int64_t offset) {
  unsigned char head[direlem_header_size];
  if (!bytes_at(listing, offset, direlem_old_header_size, head)) return -1;
  // The announced size is returned without checking that so many bytes follow; read_entry makes
  // that comparison itself.
  if (is_current_form(head)) return get16(head + 20);
  // The older form stores no size, so the parts are summed: 30 + 1 for a one-letter name, 8 for a
  // wide size and 14 for a plain Unix block make 53.
  int64_t size = direlem_old_header_size + head[29];
  if (get32(head + 24) == 0xFFFFFFFFu) size += 8;
  if (head[28] & DIRELEM::ATTR_EXTENDED) {
    const int64_t block = extended_block_length(listing, offset + size);
    if (block < 0) return -1;
    size += block;
  }
  return size > INT32_MAX ? -1 : static_cast<int32_t>(size);
}

int32_t get_direlem_size(const fileref& listing, int64_t offset, int32_t& hash_count) {
  hash_count = 1 + direlem_dephash_count(listing, offset);
  return direlem_entry_size(listing, offset);
}

int32_t direlem_first_record(const fileref& listing, int64_t offset) {
  unsigned char head[direlem_header_size];
  if (!bytes_at(listing, offset, direlem_header_size, head) || !is_current_form(head) || head[22] == 0) return -1;
  int64_t first = direlem_header_size + head[29];
  if (head[28] & DIRELEM::ATTR_EXTENDED) {
    const int64_t block = extended_block_length(listing, offset + first);
    if (block < 0) return -1;
    first += block;
  }
  // A first record at or behind the entry's end means there is none. The offset must also fit the
  // 32-bit result.
  if (first >= get16(head + 20) || offset + first > INT32_MAX) return -1;
  return static_cast<int32_t>(offset + first);
}

int32_t direlem_dephash_count(const fileref& listing, int64_t offset) {
  const int32_t first = direlem_first_record(listing, offset);
  unsigned char rec[kRecordHeader];
  // Only the first record is examined; dependency hashes held in a later record count as 0.
  if (first < 0 || !bytes_at(listing, first, kRecordHeader, rec) || rec[2] != DIRREC_DEPHASH) return 0;
  const int32_t length = get16(rec);
  debug::assertfailed(length % hashcode::SIZE == 0, "rec1.recsize % (20)==0", "direlem", __LINE__);
  return length / hashcode::SIZE;
}

int32_t DIRELEM::get_hash_off(const fileref& listing, int64_t offset, int32_t number) {
  if (number == 0) return static_cast<int32_t>(offset);
  if (number < 0) return -1;
  const int32_t first = direlem_first_record(listing, offset);
  // Number 1 starts right behind the record's 3-byte header. With the first record at 60, number 2
  // is at 60 + 3 + 20 = 83. Neither the record's kind nor its number of hashes is checked here;
  // direlem_hash_at does that before calling.
  const int32_t result = first > offset ? first + kRecordHeader + hashcode::SIZE * (number - 1) : -1;
  if (xflag_bit(19, 0x4)) {
    debug::printf("DIRELEM::get_hash_off(): The number %d sub-hash front offset %d", number, first);
    debug::printf("DIRELEM::get_hash_off(): The number %d real sub-hash offset %d", number, result);
  }
  return result;
}

bool direlem_hash_at(const fileref& listing, int64_t offset, int32_t number, hashcode& out) {
  if (number == 0) return bytes_at(listing, offset, hashcode::SIZE, out.data());
  if (number < 0 || number > direlem_dephash_count(listing, offset)) return false;
  return bytes_at(listing, DIRELEM::get_hash_off(listing, offset, number), hashcode::SIZE, out.data());
}

uint32_t direlem_entry_key(const fileref& listing, int64_t offset) {
  hashcode hash;
  if (!bytes_at(listing, offset, hashcode::SIZE, hash.data())) return 0;
  // Bytes 16 to 19 are read little-endian, so 01 02 03 04 gives 0x04030201.
  if (!(hash == hashcode())) return get32(hash.data() + 16);
  unsigned char head[direlem_header_size];
  const int64_t left = static_cast<int64_t>(listing.size64()) - offset;
  int64_t length = left;
  // Limits the checksum to header and name, 38 + 5 = 43 bytes for a.txt, or to what is left of the
  // listing. Since the header is included, changing the size or a mark in place changes the key of
  // an entry with a null hash.
  if (left >= direlem_header_size && bytes_at(listing, offset, direlem_header_size, head))
    length = std::min<int64_t>(left, direlem_header_size + head[29]);
  debug::assertfailed(length >= 0, "crc_length >= 0", "direlem", __LINE__);
  std::vector<unsigned char> bytes(static_cast<size_t>(std::max<int64_t>(length, 0)));
  if (!bytes.empty()) listing.getdata64(offset, static_cast<int32_t>(bytes.size()), bytes.data());
  return static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

// The caller states the form. Replacing 5 by 9 answers 4; 0 means either an equal size or that
// nothing was written.
int64_t direlem_set_size(const fileref& listing, int64_t offset, int64_t size, bool current_form) {
  unsigned char head[direlem_header_size];
  if (!offset_fits(offset) || !bytes_at(listing, offset, direlem_old_header_size, head)) return 0;
  unsigned char field[8];
  if (current_form) {
    debug::assertfailed(is_current_form(head), "(b.dirkind & 0xFE) == 0xFE", "direlem", __LINE__);
    if (!bytes_at(listing, offset + 30, 8, field)) return 0;
    const int64_t old = static_cast<int64_t>(get64(field));
    put64(field, static_cast<uint64_t>(size));
    listing.setdata64(offset + 30, 8, field);
    return size - old;
  }
  debug::assertfailed(false, "false", "direlem", __LINE__);
  const uint32_t small = get32(head + 24);
  // The stored field decides the width, since an entry cannot gain eight bytes in place without
  // moving what follows it.
  if (small != 0xFFFFFFFFu) {
    put32(field, fileoffset(size).to32());
    listing.setdata64(offset + 24, 4, field);
    return size - small;
  }
  if (!bytes_at(listing, offset + 30, 8, field)) return 0;
  const int64_t old = static_cast<int64_t>(get64(field));
  put64(field, static_cast<uint64_t>(size));
  listing.setdata64(offset + 30, 8, field);
  return size - old;
}

void direlem_mark_ff(const fileref& listing, int64_t offset) {
  unsigned char b = 0;
  if (!offset_fits(offset) || !bytes_at(listing, offset + 23, 1, &b)) return;
  // In an older-form entry byte 23 is part of the mtime, so the mark has meaning only for the
  // current form.
  debug::assertfailed((b & kDirkind) == kDirkind, "(b.dirkind & 0xFE) == 0xFE", "direlem", __LINE__);
  b |= 1;
  listing.setdata64(offset + 23, 1, &b);
}

void direlem_mark_internal(const fileref& listing, int64_t offset) {
  unsigned char b = 0;
  // Byte 28 holds base_attr in both forms, so no check of the form is needed.
  if (!offset_fits(offset) || !bytes_at(listing, offset + 28, 1, &b)) return;
  b |= DIRELEM::ATTR_INTERNAL;
  listing.setdata64(offset + 28, 1, &b);
}
