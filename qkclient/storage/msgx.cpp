/*
 * Converts value records to and from their packed images and edits request records in place in the
 * caller's buffer. The request classes cache no positions: each access works them out again from
 * the offset and size fields in the buffer. Room is shared by two limits, payload_end growing from
 * the front and blkpath_start from the back, and a setter checks the opposite limit before it
 * writes. The block path may be set before or after the other parts, but a move's destination must
 * precede its statistics, whose position depends on destsz.
 */
#include "storage/msgx.h"

#include <cstring>
#include <string>

#include "base/debug.h"
#include "storage/lebytes.h"
#include "text/format.h"

namespace {

// A text of at most n bytes, up to its first zero byte.
ustring bounded_text(const char* p, size_t n) { return ustring(p, static_cast<int>(strnlen(p, n))); }

}  // namespace

// Null gives an empty text. The text is an argument, not the format, so percent signs in it stay
// as they are.
ustring format_cstring(const char* text) { return format_string_std("%s", text ? text : ""); }

// ---- value records ----

void authrec::load(const uint8_t* image) {
  account.load(image);
  memcpy(carried, image + 60, sizeof carried);
  memcpy(domainname, image + 76, DOMAINNAME_SIZE);
  pathlevel = load_le32(image + 108);
}

// Writes the carried bytes back as loaded, so a load followed by a store keeps them. The fields
// adjoin: 60 + 16 = 76, 76 + 32 = 108, 108 + 4 = 112.
void authrec::store(uint8_t* image) const {
  account.store(image);
  memcpy(image + 60, carried, sizeof carried);
  memcpy(image + 76, domainname, DOMAINNAME_SIZE);
  store_le32(image + 108, pathlevel);
}

ustring authrec::text() const {
  // The domain name may fill all 32 bytes without a zero, hence the bounded read.
  return format_string_std("%s,  credentials: %s,  domainname: %s", account.text_with_rights().c_str(), "*****",
                           bounded_text(domainname, DOMAINNAME_SIZE).c_str());
}

ustring authrec::text_with_level() const {
  return format_string_std("%s,  pathlevel: %d", text().c_str(), static_cast<int32_t>(pathlevel));
}

void elemrec::load(const uint8_t* image) {
  flags = load_le32(image);
  memcpy(name.bytes, image + 4, blkname::SIZE);
  memcpy(location.data(), image + 68, hashcode::SIZE);
  memcpy(carried, image + 88, sizeof carried);
}

// Same layout as load: the name ends at 4 + 64 = 68, the location at 88 and the carried bytes at
// 108.
void elemrec::store(uint8_t* image) const {
  store_le32(image, flags);
  memcpy(image + 4, name.bytes, blkname::SIZE);
  memcpy(image + 68, location.data(), hashcode::SIZE);
  memcpy(image + 88, carried, sizeof carried);
}

ustring elemrec::text() const {
  return format_string_std("(flags: %#x)  name: %s,  location: %s", flags, name.text().c_str(),
                           location.to_hex().c_str());
}

void listrange::load(const uint8_t* image) {
  memcpy(start.bytes, image, blkname::SIZE);
  memcpy(stop.bytes, image + 64, blkname::SIZE);
  maxrec = load_le32(image + 128);
  flags = load_le32(image + 132);
}

void listrange::store(uint8_t* image) const {
  memcpy(image, start.bytes, blkname::SIZE);
  memcpy(image + 64, stop.bytes, blkname::SIZE);
  store_le32(image + 128, maxrec);
  store_le32(image + 132, flags);
}

ustring listrange::text() const {
  return format_string_std("start: %s,  stop: %s,  maxrec: %d,  flags: %d", start.image().c_str(), stop.image().c_str(),
                           static_cast<int32_t>(maxrec), static_cast<int32_t>(flags));
}

// ---- MSGX_HDR_T ----

uint32_t MSGX_HDR_T::u32(uint32_t offset) const {
  // Checking against fixed_ is enough, as isvalid already guarantees that the buffer holds the
  // fixed part. The 0 for a short buffer makes its variable parts look absent to the callers.
  return isvalid() && offset + 4 <= fixed_ ? load_le32(p_ + offset) : 0;
}

// Does nothing when the field is outside the fixed part or the buffer is too short. Sizes and
// offsets are stored unchecked; the readers of the variable parts check them.
void MSGX_HDR_T::setField(uint32_t offset, uint32_t value) {
  if (isvalid() && offset + 4 <= fixed_) store_le32(p_ + offset, value);
}

ustring MSGX_HDR_T::text_at(uint32_t offset, uint32_t n) const {
  // The sum is taken in 64 bits: offset 144 with n 0xFFFFFFFF would wrap to 143 in 32 bits and
  // pass.
  if (!isvalid() || offset < fixed_ || uint64_t(offset) + n > size_) return ustring();
  return bounded_text(reinterpret_cast<const char*>(p_ + offset), n);
}

uint64_t MSGX_HDR_T::blkpath_start() const {
  const uint32_t offset = blknmoffst(), length = trajsz();
  // A block path that is absent or placed outside the buffer reserves nothing. In a 700-byte
  // buffer, "/a/b" takes 6 bytes and the limit becomes 694.
  return offset != 0 && length != 0 && inside(offset, length) ? offset : size_;
}

bool MSGX_HDR_T::setBlkname(const blkpath& path, uint32_t level) {
  const uint64_t need = uint64_t(path.length()) + 2;
  // An earlier block path is not counted, so a second call replaces it. With 150 bytes and a
  // payload ending at 140, "/a/b" needs 6 and lands at 144.
  if (!isvalid() || size_ < need + payload_end()) {
    debug::error("MSGX_HDR_T::setBlkname  Insufficent space allocated to append blkname (size %u, needed %llu)", size_,
                 static_cast<unsigned long long>(need));
    return false;
  }
  const uint32_t length = static_cast<uint32_t>(need);
  const uint32_t offset = size_ - length;
  store_le32(p_ + O_TRAJSZ, length);
  store_le32(p_ + O_BLKNMOFFST, offset);
  store_le32(p_ + O_TRAJLEVEL, level);
  memset(p_ + offset, 0, length);
  memcpy(p_ + offset, path.c_str(), path.length());
  return true;
}

ustring MSGX_HDR_T::blkpathText() const {
  ustring text;
  getBlkpath(text);
  return text;
}

bool MSGX_HDR_T::getBlkpath(ustring& text) const {
  // Emptied first, so a false return never leaves the caller's old text in place.
  text = ustring();
  if (blknmoffst() == 0 || trajsz() == 0) return true;
  if (!inside(blknmoffst(), trajsz())) return false;
  // The read stops at the first zero byte, which drops the two closing zeros; a size of 3 over
  // "/a/b" gives "/a/".
  text = text_at(blknmoffst(), trajsz());
  return true;
}

// Bytes after the fixed part stay. A move thereby loses its destination and statistics, whose
// sizes become 0, while a list image at 276 still counts in payload_end.
void MSGX_HDR_T::clear() {
  if (isvalid()) memset(p_, 0, fixed_);
}

void MSGX_HDR_T::dump() const {
  const ustring path = blkpathText();
  debug::printf("MSGX_HDR_T:");
  debug::printf("version:    %d", static_cast<int32_t>(version()));
  debug::printf("mode:       %d", static_cast<int32_t>(mode()));
  debug::printf("auth:       %s", auth().text_with_level().c_str());
  debug::printf("blknmoffst: %d", static_cast<int32_t>(blknmoffst()));
  debug::printf("subcmd:     %d", static_cast<int32_t>(subcmd()));
  debug::printf("trajsz:     %d", static_cast<int32_t>(trajsz()));
  debug::printf("trajlevel:  %d", static_cast<int32_t>(trajlevel()));
  debug::printf("operation:  %d", static_cast<int32_t>(operation()));
  debug::printf("blkpath:    %s  (length: %d)", path.c_str(), path.bytelength());
}

// ---- extensions ----

bool MSGX_LIST_REQ_T::setList(const listbase& list) {
  if (!isvalid() || !list.isdefined()) return false;
  if (uint64_t(O_LIST) + list.size() > blkpath_start()) {
    debug::error("MSGX_LIST_REQ_T::setList  a list of %u bytes does not fit in %llu bytes", list.size(),
                 static_cast<unsigned long long>(blkpath_start()));
    return false;
  }
  return list.getAll(p_ + O_LIST);
}

uint64_t MSGX_LIST_REQ_T::payload_end() const {
  // Without this test the subtraction below could wrap for a short buffer.
  if (!isvalid() || size_ <= O_LIST) return fixed_;
  // A list placed at 276 is kept; bytes that are no list image are free.
  const listbase list(p_ + O_LIST, size_ - O_LIST);
  // The record has no size field for the list, so its extent comes from the image itself: a list
  // of 88 bytes ends at 276 + 88 = 364.
  return list.isdefined() ? uint64_t(O_LIST) + list.size() : fixed_;
}

listbase MSGX_LIST_REQ_T::getList() const {
  listbase list;
  if (isvalid()) list.cpyfrom(p_ + O_LIST, size_ - O_LIST);
  return list;
}

void MSGX_LIST_REQ_T::dump() const {
  MSGX_HDR_T::dump();
  debug::printf("MSGX_LIST_REQ_T:");
  debug::printf("range:      %s", range().text().c_str());
}

void MSGX_MODHDR_T::dump() const {
  MSGX_HDR_T::dump();
  debug::printf("MSGX_MODHDR_T:");
  debug::printf("action:     %d", static_cast<int32_t>(action()));
}

void MSGX_NR_T::dump() const {
  MSGX_MODHDR_T::dump();
  debug::printf("MSGX_NR_T:");
  debug::printf("elem:        %s", elem().text().c_str());
}

bool MSGX_MOVE_T::setDest(const ustring& text) {
  // The statistics lie after the destination: a destination set after them would write over them.
  if (isvalid() && statsz() != 0) {
    debug::error("MSGX_MOVE_T::setDest  the statistics are set already: the destination comes first");
    return false;
  }
  // The two extra bytes are closing zeros and count in destsz, so the statistics start directly
  // behind them: "/d" gives 4 and puts them at 676. No alignment is kept.
  const uint64_t need = uint64_t(text.bytelength()) + 2;
  if (!isvalid() || O_DEST + need > blkpath_start()) {
    debug::error("MSGX_MOVE_T::setDest  a destination of %llu bytes does not fit in %llu bytes",
                 static_cast<unsigned long long>(need), static_cast<unsigned long long>(blkpath_start()));
    return false;
  }
  store_le32(p_ + O_DESTSZ, static_cast<uint32_t>(need));
  memset(p_ + O_DEST, 0, need);
  memcpy(p_ + O_DEST, text.c_str(), static_cast<size_t>(text.bytelength()));
  return true;
}

blkpath MSGX_MOVE_T::dest() const {
  blkpath path;
  getDest(path);
  return path;
}

bool MSGX_MOVE_T::getDest(blkpath& path) const {
  // Cleared before any check, so both an absent and a damaged destination leave the path empty;
  // only the return value differs.
  path.clear();
  if (destsz() == 0) return true;
  if (!inside(O_DEST, destsz())) return false;
  path.append(text_at(O_DEST, destsz()));
  return true;
}

bool MSGX_MOVE_T::setStatistics(const listbase& list) {
  if (!isvalid()) return false;
  const uint32_t bytes = list.size();
  // A damaged destsz pushes this position past the limit below, and the list is refused.
  const uint64_t at = uint64_t(O_DEST) + destsz();
  if (at + bytes > blkpath_start()) {
    debug::error("MSGX_MOVE_T::setStatistics  a list of %u bytes does not fit in %llu bytes", bytes,
                 static_cast<unsigned long long>(blkpath_start()));
    return false;
  }
  store_le32(p_ + O_STATSZ, bytes);
  // An empty size is stored as 0 and succeeds without copying, which also removes earlier
  // statistics and lets setDest work again.
  return bytes == 0 || list.getAll(p_ + at);
}

statlist MSGX_MOVE_T::getStatistics() const {
  const uint64_t at = uint64_t(O_DEST) + destsz();
  if (statsz() == 0 || !isvalid()) {
    debug::error("MSGX_MOVE_T::getStatistics  Failed to retrieve stats!");
    return statlist(0);
  }
  // The end may equal the buffer's size: 88 bytes at 672 fit a record of 760, 89 do not.
  if (!inside(at, statsz())) {
    debug::error("MSGX_MOVE_T::getStatistics  statistics of %u bytes at byte %llu run past the record of %u bytes",
                 statsz(), static_cast<unsigned long long>(at), size_);
    return statlist(0);
  }
  return statlist(p_ + at, statsz());
}

uint64_t MSGX_MOVE_T::payload_end() const {
  // A destination or statistics size that runs past the buffer leaves no room for a block path.
  return uint64_t(O_DEST) + destsz() + statsz();
}

// Each dump runs its base's first, so lines follow the record's layout. Only the sizes of the
// variable parts are printed; calling getStatistics here would log an error for a move without
// statistics.
void MSGX_MOVE_T::dump() const {
  MSGX_NR_T::dump();
  debug::printf("MSGX_MOVE_T:");
  debug::printf("oldchild:    %s", oldchild().text().c_str());
  debug::printf("newchild:    %s", newchild().text().c_str());
  debug::printf("origAuth:    %s", origAuth().text_with_level().c_str());
  debug::printf("mvmode:      %d", static_cast<int32_t>(mvmode()));
  debug::printf("revLink:     %s", revLink().text().c_str());
  debug::printf("destsz:      %d", static_cast<int32_t>(destsz()));
  debug::printf("statsz:      %d", static_cast<int32_t>(statsz()));
}
