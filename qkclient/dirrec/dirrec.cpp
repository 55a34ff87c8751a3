/*
 * Creates, reads and writes single directory records. Reading takes the kind first, then the
 * length, lets create choose the class and attaches the data as a slice; writing emits the same
 * header and appends the data. The class chosen matters for a record of length 0, which keeps the
 * default bytes its constructor made. Dependency hashes are the special case: their data is a
 * growable list that add extends and elem flattens for indexed access.
 */
#include "dirrec/dirrec.h"

#include <new>

#include "base/debug.h"
#include "file/filecheck.h"
#include "file/filemem.h"
#include "text/format.h"

// ---- dirrec

dirrec::~dirrec() = default;

void dirrec::set_data(const fileref& data) { data_ = data; }

fileref dirrec::get_data() const { return data_; }

bool dirrec::write(const fileref& stream) const {
  if (kind_ == DIRREC_END) {
    static const unsigned char end[dirrec_end_marker_size] = {0xFF, 0xFF};
    stream.appendbuf(end, dirrec_end_marker_size);
    return true;
  }
  const fileref data = get_data();
  const int32_t datalen = data.size();
  // The length field has 16 bits: 65536 bytes would be announced as 0, and a reader would then
  // take the data for further records. The check comes before the header so that a refusal leaves
  // the stream untouched.
  if (datalen > dirrec_max_datasize) {
    debug::assertfailed(false, "datalen <= dirrec_max_datasize", "dirrec", __LINE__);
    return false;
  }
  unsigned char header[dirrec_header_size];
  dirrec_le::put16(header, static_cast<uint16_t>(kind_));
  dirrec_le::put16(header + 2, static_cast<uint16_t>(datalen));
  stream.appendbuf(header, dirrec_header_size);
  if (datalen > 0) stream.append(data);
  return true;
}

// Kind 11 is not among them, although create builds it with the same class as kind 1.
bool dirrec::is_element_attribute_kind() const {
  switch (kind_) {
    case DIRREC_UNIX:
    case DIRREC_UNIXSP_OLD:
    case DIRREC_FAT32:
    case DIRREC_WINNT:
    case DIRREC_UNIXSP:
    case DIRREC_NOMINAL_SIZE:
      return true;
    default:
      return false;
  }
}

dirrecref dirrec::create(int32_t kind) {
  try {
    switch (kind) {
      case DIRREC_UNIX:
      case DIRREC_UNIX11:
        return dirrecref::first(new unix_dirrec(kind));
      case DIRREC_UNIXSP_OLD:
        return dirrecref::first(new unixsp_dirrec(kind));
      case DIRREC_FAT32:
        return dirrecref::first(new fat32_dirrec(kind));
      case DIRREC_WINNT:
        return dirrecref::first(new winnt_dirrec(kind));
      case DIRREC_DEPHASH:
        return dirrecref::first(new dephash_dirrec);
      case DIRREC_MAPI:
        return dirrecref::first(new mapi_dirrec(kind));
      // Kinds without a class of their own land here, the end marker included, so a record of an
      // unknown kind can still be read and written back with its bytes unchanged.
      default:
        return dirrecref::first(new dirrec(kind));
    }
  } catch (const std::bad_alloc&) {
    return dirrecref();
  }
}

// Example: a kind 12 record with 3 bytes of data at offset 10 has its kind at 10, its length at 12
// and its data at 14, and the offset ends at 17.
dirrecref dirrec::read(const fileref& source, int64_t& offset, ustring* reason) {
  const int64_t size = source.size64();
  auto refuse = [&](const ustring& why) {
    if (reason) *reason = why;
    return dirrecref();
  };
  // The negative test must come first. The limits are written as differences from the size, so no
  // sum with an offset near the top of the range can overflow.
  if (offset < 0 || size - offset < dirrec_end_marker_size)
    return refuse(format_string("no record kind at offset %lld of %lld bytes", static_cast<long long>(offset),
                                static_cast<long long>(size)));
  unsigned char header[dirrec_header_size];
  // Only the two kind bytes are fetched at first, because an end marker may be the last two bytes
  // of the source.
  source.getdata64(offset, dirrec_end_marker_size, header);
  const int32_t kind = dirrec_le::get16(header);
  if (kind == DIRREC_END) {
    // If no memory is left for the marker the offset stays where it was, unlike the failure of an
    // ordinary record further down.
    dirrecref end = create(kind);
    if (end) offset += dirrec_end_marker_size;
    return end;
  }
  if (size - offset < dirrec_header_size)
    return refuse(format_string("the length of a kind %d record is cut off at offset %lld", kind,
                                static_cast<long long>(offset)));
  source.getdata64(offset + 2, 2, header + 2);
  const int32_t length = dirrec_le::get16(header + 2);
  // A length of 65535 fits the field but is over the limit, so it is refused even when that many
  // bytes follow.
  if (length > dirrec_max_datasize || length > size - offset - dirrec_header_size)
    return refuse(format_string("a kind %d record at offset %lld announces %d bytes; %lld are there", kind,
                                static_cast<long long>(offset), length,
                                static_cast<long long>(size - offset - dirrec_header_size)));
  dirrecref record = create(kind);
  if (!record) {
    // No memory for the record: its kind is consumed, as a reader that stops there expects.
    offset += dirrec_end_marker_size;
    return record;
  }
  // A kind 1 record read with length 0 therefore holds 12 zero bytes, and writing it again
  // announces 12.
  if (length > 0) record->set_data(source.getslice64(offset + dirrec_header_size, length));
  offset += dirrec_header_size + length;
  return record;
}

void dirrec::zero_data(int32_t n) {
  data_.alloc(n);
  data_.zeroall();
}

// ---- The kind subclasses

unix_dirrec::unix_dirrec(int32_t kind) : dirrec(kind) { zero_data(12); }
unixsp_dirrec::unixsp_dirrec(int32_t kind) : dirrec(kind) { zero_data(16); }
fat32_dirrec::fat32_dirrec(int32_t kind) : dirrec(kind) { zero_data(9); }
winnt_dirrec::winnt_dirrec(int32_t kind) : dirrec(kind) { zero_data(5); }
mapi_dirrec::mapi_dirrec(int32_t kind) : dirrec(kind) { zero_data(5); }

// ---- dephash_dirrec

namespace {

// Above this the hash data is large enough to be worth a warning before it is made contiguous.
constexpr int64_t kDephashWarnBytes = 0x20000000;

}  // namespace

dephash_dirrec::dephash_dirrec() : dirrec(DIRREC_DEPHASH) { data_.attach(new filelist(0)); }

uint8_t dephash_dirrec::add(const hashcode& hash) {
  // A record whose data handle is empty takes this path too, since dynamic_cast of a null pointer
  // gives null.
  if (dynamic_cast<filelist*>(data_.get()) == nullptr) {
    fileref list;
    list.attach(new filelist(data_.size() + hashcode::SIZE));
    list.append(data_);
    data_ = std::move(list);
  }
  data_.appendbuf(hash.data(), hashcode::SIZE);
  // The count covers additions to this object only: after reading a record of 3 hashes, the first
  // add answers 0 while size becomes 4.
  return count_++;
}

int32_t dephash_dirrec::size() const {
  const int32_t bytes = data_.size();
  // The assertion reports a partial hash, and the division then ignores it: 45 bytes count as 2
  // hashes.
  FILE_ASSERT(bytes % hashcode::SIZE == 0, "data.size() % sizeof(hashcode) == 0", "dirrec");
  return bytes / hashcode::SIZE;
}

hashcode dephash_dirrec::elem(int32_t i) {
  FILE_REFUSE(i >= 0 && i < size(), "i >= 0 && i < size()", "dirrec");
  const int64_t bytes = data_.size64();
  if (bytes > kDephashWarnBytes)
    debug::warn("dephash_dirrec::elem called with underlying data size %lld bytes > %lld",
                static_cast<long long>(bytes), static_cast<long long>(kDephashWarnBytes));
  data_.flatten();
  hashcode out;
  // Hash 2 starts at byte 40. The size is widened before the multiplication so the product is
  // formed in 64 bits.
  memcpy(out.data(), data_.constdata() + static_cast<int64_t>(hashcode::SIZE) * i, hashcode::SIZE);
  return out;
}
