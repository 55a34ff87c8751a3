/*
 * Writes one directory element to the end of a stream as a single record and reads such a record
 * back into an element. The writer puts down a 40 byte header with the length still zero, appends
 * the records that hold the element's fields, and fills in the length last. The reader checks the
 * header before it changes the element, then takes the records in turn up to the end marker. The
 * kind in the header steers both the choice and the reading of some records.
 */
#include <cstring>

#include "base/debug.h"
#include "base/output.h"
#include "base/runstage.h"
#include "dirrec/direlem.h"
#include "dirrec/direlem_switches.h"
#include "dirrec/dirrec_storageonly.h"
#include "file/filecat.h"

namespace direlem_settings {
bool ignoreacls = false;
}  // namespace direlem_settings

// The element stream record:
//   0  20 bytes hash     20  u32 magic 0xFEFFA021   24  u32 length of the whole record
//   28 i64 size          36  u8 kind as laid out    37  u8 base_attr
//   38 u8 1 for an element marked 0xFF (state bit 3)  39  u8 version 2
//   40 records in their stream form (dirrec.h), ending with FF FF
namespace {

constexpr uint32_t kStreamMagic = 0xFEFFA021u;
constexpr uint8_t kStreamVersion = 2;
constexpr int32_t kStreamHeader = 40;
constexpr int32_t kSecurityPiece = 65534;
constexpr int32_t kCompactWarnLength = 256;

}  // namespace

void DIRELEM::export_stream_record(const fileref& stream, int32_t flags) {
  const bool compact = (flags & EXPORT_COMPACT) != 0;
  // The converted kind is held in k, and the header byte, prepare_records and the choice of
  // attribute block all have to use it, or the reader would meet records that do not fit the kind.
  const int32_t k = (kind_ == KIND_UNIX && (flags & EXPORT_UNIX_AS_KIND2)) ? int32_t{KIND_UNIX_LINKED} : int32_t{kind_};
  prepare_records(k, true);
  const int64_t start = stream.size64();
  unsigned char header[kStreamHeader] = {};
  memcpy(header, hash_.data(), hashcode::SIZE);
  dirrec_le::put32(header + 20, kStreamMagic);
  dirrec_le::put64(header + 28, static_cast<uint64_t>(size_));
  header[36] = static_cast<unsigned char>(k);
  header[37] = base_attr_;
  header[38] = has_header_kind_ff() ? 1 : 0;
  header[39] = kStreamVersion;
  stream.appendbuf(header, kStreamHeader);

  // Written whatever the kind, because this record also carries the modification time, which
  // inflate takes from nowhere else.
  dirrec_pack_storageonly::unixdirelem().write_fields(impl_.unixreg, dirrec_time32(base_mtime_, "base_mtime"), stream);
  if ((base_attr_ & ATTR_EXTENDED) && k == KIND_UNIX_LINKED)
    dirrec_pack_storageonly::unixspdirelem().write_fields(impl_.unixsp, stream);
  else if (k == KIND_WINDOWS || k == KIND_NTFS || k == KIND_MAIL)
    dirrec_pack_storageonly::windirelem().write_fields(impl_.winattr, designator_, stream);
  for (uint64_t i = 0; i < impl_.record_count(); ++i) {
    const dirrecref r = impl_.record_at(i);
    if (!compact || r->is_element_attribute_kind()) r->write(stream);
  }
  if (!compact) {
    const int64_t sec = impl_.security.size64();
    for (int64_t at = 0; at < sec;) {
      // A record's data length has 16 bits, so longer security is cut up: 70000 bytes give pieces
      // of 65534 and 4466, and 65535 bytes give 65534 and 1.
      const int64_t piece = sec - at < kSecurityPiece + 1 ? sec - at : kSecurityPiece;
      dirrec part(DIRREC_SECURITY);
      part.set_data(impl_.security.getslice64(at, piece));
      part.write(stream);
      at += piece;
    }
    if (!file_name_.isempty()) {
      dirrec name(DIRREC_LONG_NAME);
      fileref text;
      text.from_ustring(file_name_);
      name.set_data(text);
      name.write(stream);
    }
  }
  dirrec(DIRREC_END).write(stream);
  // Taken after the end marker, which counts towards the length. A plain file named a.txt gives 40
  // + 20 + 9 + 2 = 71. The length is patched relative to start, as other records may stand before
  // this one.
  const int64_t length = static_cast<int64_t>(stream.size64()) - start;
  unsigned char field[4];
  dirrec_le::put32(field, static_cast<uint32_t>(length));
  stream.setdata64(start + 24, 4, field);
  if (compact && length > kCompactWarnLength)
    output::msg(
        output::WARNING,
        "Size of exported metadata for path '%s' is too large (%d).  This item may not be browsable when exported.",
        file_name_.c_str(), static_cast<int32_t>(length));
}

// A header that is refused leaves both offset and the element as they were. Once the header is
// accepted, offset ends up just past the record whatever the result, so a caller can go on to the
// next one, but the element may then be only partly filled.
int32_t DIRELEM::inflate(const fileref& source, bool skip_security, int64_t& offset) {
  debug::assertfailed(offset >= 0, "offset >= 0", "direlem", __LINE__);
  const int64_t size = source.size64();
  if (offset < 0 || size - offset < kStreamHeader) return INFLATE_SHORT;
  unsigned char header[kStreamHeader];
  source.getdata64(offset, kStreamHeader, header);
  if (dirrec_le::get32(header + 20) != kStreamMagic) return INFLATE_BAD_MAGIC;
  if (header[39] != kStreamVersion) return INFLATE_VERSION;
  const int64_t length = dirrec_le::get32(header + 24);
  if (length > size - offset) return INFLATE_PAST_END;
  // A length that does not cover the header and the end marker would leave a reader where it was.
  if (length < kStreamHeader + dirrec_end_marker_size) return INFLATE_BAD_LENGTH;
  const int64_t start = offset;
  const int64_t end = start + length;
  memcpy(hash_.data(), header, hashcode::SIZE);
  size_ = nominalsize_ = static_cast<int64_t>(dirrec_le::get64(header + 28));
  kind_ = header[36];
  base_attr_ = header[37];
  set_header_kind_ff(header[38] != 0);

  // The records are read within the record's own bytes.
  const fileref body = source.getslice64(start, length);
  // Counts from the start of this record, unlike offset, and so can be compared with length.
  int64_t at = kStreamHeader;
  int32_t code = INFLATE_MISPLACED_END;
  bool ended = false;
  while (at < length) {
    if (runstage::is_cancel_status()) {
      offset = end;
      return INFLATE_CANCELLED;
    }
    const int64_t before = at;
    dirrecref r = dirrec::read(body, at);
    if (!r) {
      if (at == before) break;  // a record cut off by the length: the end marker is not where it belongs
      debug::printf("DIRELEM::inflate(): Unable to allocate dirrecref");
      // Reading goes on, since the position has already moved past this record. The code is kept
      // to the end, so a complete walk still reports the lost record.
      code = INFLATE_NO_MEMORY;
      continue;
    }
    const fileref data = r->get_data();
    switch (r->kind()) {
      case DIRREC_END:
        ended = true;
        break;
      case DIRREC_UNIX: {
        uint32_t mtime = 0;
        if (dirrec_pack_storageonly::unixdirelem_parse(data, impl_.unixreg, mtime)) base_mtime_ = dirrec_time64(mtime);
        break;
      }
      case DIRREC_UNIXSP_OLD:
        debug::assertfailed(false, "false", "direlem", __LINE__);
        dirrec_pack_storageonly::unixspdirelem_parse(data, impl_.unixsp);
        break;
      case DIRREC_FAT32:
      case DIRREC_WINNT:
      case DIRREC_MAPI:
        dirrec_pack_storageonly::windirelem_parse(data, impl_.winattr, designator_);
        break;
      case DIRREC_LONG_NAME:
        file_name_ = data.to_ustring();
        break;
      case DIRREC_SECURITY:
        if (!skip_security) {
          // The pieces are joined without copying them.
          if (impl_.security.isnull()) {
            impl_.security = data;
          } else {
            // The first piece is held as it is. The second finds no filecat and wraps both in one,
            // and later pieces are appended to that.
            if (dynamic_cast<filecat*>(impl_.security.get()) == nullptr) {
              fileref joined;
              joined.attach(new filecat(4));
              joined.append(impl_.security);
              impl_.security = std::move(joined);
            }
            impl_.security.append(data);
          }
        }
        break;
      case DIRREC_UNIXSP:
        // Relies on kind_ having been set from the header. For other kinds the record stays in the
        // list, so that it is not lost.
        if (kind_ == KIND_UNIX_LINKED) {
          dirrec_pack_storageonly::unixspdirelem_parse(data, impl_.unixsp);
          break;
        }
        impl_.add(r);
        break;
      default:
        impl_.add(r);
        break;
    }
    if (ended) break;
  }
  if (ended && code != INFLATE_NO_MEMORY) code = INFLATE_DONE;
  offset = end;
  // The marker must also be the last thing in the record: bytes left between it and the stated
  // length count as a misplaced end.
  if (ended && at == length) return code;
  debug::assertfailed(false, "false", "direlem", __LINE__);
  return INFLATE_MISPLACED_END;
}
