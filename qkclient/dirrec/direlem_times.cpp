// The element's times (its modification time, and its change and access times in record 15 as
// Unix seconds or in record 47 as ticks), its Windows attribute word taken apart into its fields,
// and the extended-flags word of its special states.
#include <climits>

#include "base/debug.h"
#include "base/xflag.h"
#include "dirrec/direlem.h"
#include "dirrec/dirrec_pack.h"
#include "text/datetime.h"
#include "text/timewrap.h"

namespace {

// xflag word 2 bit 0x20000: the element's trace lines.
bool element_trace_on() { return xflag_bit(2, 0x20000); }

// xflag word 15 bit 0x200: no time records at all.
bool time_records_off() { return xflag_bit(15, 0x200); }

uint64_t seconds_to_ticks(int64_t seconds) { return unix_time_to_filetime_plain(seconds); }
int64_t ticks_to_seconds(uint64_t ticks) { return filetime_to_unix_time_plain(ticks); }

}  // namespace

// Saturates instead of cutting off the upper bits, which could turn a late date into an arbitrary
// earlier one: 4102444800 is stored as 2147483647, with a warning naming the field. The cast
// through int32_t keeps the sign pattern, so -1 becomes 0xFFFFFFFF.
uint32_t dirrec_time32(int64_t seconds, const char* field) {
  if (seconds >= INT32_MIN && seconds <= INT32_MAX) return static_cast<uint32_t>(static_cast<int32_t>(seconds));
  const int32_t saturated = seconds < 0 ? INT32_MIN : INT32_MAX;
  debug::warn("%s %lld does not fit a 32-bit time field: stored as %d", field, static_cast<long long>(seconds),
              saturated);
  return static_cast<uint32_t>(saturated);
}

template <class T>
T DIRELEM::stored_atime(T atime) const {
  // Bit 0x8000 is tested first and wins over both reasons for dropping the time, the directory
  // attribute and bit 0x4000. The type is a template parameter because set_ext_times passes signed
  // seconds and set_ext64_times unsigned ticks.
  if (xflag_bit(15, 0x8000)) return atime;
  return is_directory() || xflag_bit(15, 0x4000) ? T(0) : atime;
}

// Applies neither the time-records switch nor stored_atime; a caller that wants those rules goes
// through set_ext_times.
void DIRELEM::write_ext_times_record(int64_t ctime, int64_t atime) {
  dirrec_pack::ext_times(this, DIRREC_EXT_TIMES)
      .set(dirrec_time32(ctime, "change time"), dirrec_time32(atime, "access time"));
}

bool DIRELEM::get_ext64_times(uint64_t& mtime, uint64_t& ctime, uint64_t& atime) const {
  // The pack classes take a non-const element because they can also write; only get is called on
  // them here.
  auto* self = const_cast<DIRELEM*>(this);
  if (has_record(DIRREC_EXT64_TIMES))
    return dirrec_pack::ext64_times(self, DIRREC_EXT64_TIMES).get(mtime, ctime, atime);
  // Zeroed first, so a failed conversion from record 15 leaves zeros in all three outputs.
  mtime = ctime = atime = 0;
  uint32_t c32 = 0, a32 = 0, third = 0;
  // Record 15 has no modification time, so that comes from base_mtime_. A value of 0 there counts
  // as unknown and fails the call even when the record exists.
  if (!dirrec_pack::ext_times(self, DIRREC_EXT_TIMES).get(c32, a32, third) || base_mtime_ == 0) return false;
  if (element_trace_on()) debug::printf("%s has no ext64 time. Converting ext time to ext64", path_text().c_str());
  mtime = seconds_to_ticks(base_mtime_);
  ctime = seconds_to_ticks(dirrec_time64(c32));
  atime = seconds_to_ticks(dirrec_time64(a32));
  if (element_trace_on())
    debug::printf("DIRELEM::get_ext64_times(%s) ctime=%s, mtime=%s, atime=%s", path_text().c_str(),
                  filetime_to_ustring(ctime).c_str(), filetime_to_ustring(mtime).c_str(),
                  filetime_to_ustring(atime).c_str());
  return true;
}

bool DIRELEM::get_ext_times(int64_t& ctime, int64_t& atime, uint32_t& third) const {
  auto* self = const_cast<DIRELEM*>(this);
  // Record 47 is preferred when present, and its ticks are reduced to whole seconds. The third
  // word exists only in record 15 and is reported as 0 otherwise.
  if (!has_record(DIRREC_EXT64_TIMES)) {
    uint32_t c32 = 0, a32 = 0;
    const bool ok = dirrec_pack::ext_times(self, DIRREC_EXT_TIMES).get(c32, a32, third);
    ctime = dirrec_time64(c32);
    atime = dirrec_time64(a32);
    return ok;
  }
  if (element_trace_on()) debug::printf("%s has ext64 times", path_text().c_str());
  third = 0;
  uint64_t m64 = 0, c64 = 0, a64 = 0;
  if (!dirrec_pack::ext64_times(self, DIRREC_EXT64_TIMES).get(m64, c64, a64)) {
    ctime = atime = 0;
    return false;
  }
  ctime = ticks_to_seconds(c64);
  atime = ticks_to_seconds(a64);
  return true;
}

void DIRELEM::set_ext64_times(uint64_t mtime, uint64_t ctime, uint64_t atime) {
  if (time_records_off()) return;
  if (element_trace_on())
    debug::printf("DIRELEM::set_ext64_times(%s) ctime=%s, mtime=%s, atime=%s", path_text().c_str(),
                  filetime_to_ustring(ctime).c_str(), filetime_to_ustring(mtime).c_str(),
                  filetime_to_ustring(atime).c_str());
  // An element is meant to hold record 15 or record 47, not both. The getters look at 47 first, so
  // a record 15 beside it would be ignored.
  debug::assertfailed(!has_record(DIRREC_EXT_TIMES), "other.get(u_mtime, u_ctime, tflag) == false", "direlem",
                      __LINE__);
  dirrec_pack::ext64_times(this, DIRREC_EXT64_TIMES).set(mtime, ctime, stored_atime(atime));
}

void DIRELEM::set_ext_times(int64_t ctime, int64_t atime) {
  if (time_records_off()) return;
  debug::assertfailed(!has_record(DIRREC_EXT64_TIMES), "other.get(u_mtime, u_ctime, u_atime) == false", "direlem",
                      __LINE__);
  // The directory rule is applied at this moment, so the directory attribute has to be set before
  // the times are.
  write_ext_times_record(ctime, stored_atime(atime));
}

// ---- Windows attributes

void DIRELEM::set_windows_attributes(uint32_t a) {
  // Archive and reparse follow the new word both ways, while the encrypted and offline flags
  // further down are only ever switched on: a later word without those bits does not clear them.
  set_bits(elem_flags_, EF_ARCHIVE, (a & FILE_ATTRIBUTE_ARCHIVE) != 0);
  set_bits(elem_flags_, EF_REPARSE, (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
  // A root is always a plain directory.
  if (designator_) a = (a & ~(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) | FILE_ATTRIBUTE_DIRECTORY;
  constexpr uint32_t kTaken =
      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;
  // Only the bits in kTaken are replaced. A base attribute of 0xC0 with a word of 0x11 becomes
  // 0xD1, so marks such as the dot-name bit 0x40 survive.
  base_attr_ = static_cast<uint8_t>((base_attr_ & ~kTaken) | (a & kTaken));
  impl_.winattr = a;
  if (a & FILE_ATTRIBUTE_ENCRYPTED) elem_flags_ |= EF_ENCRYPTED;
  if (a & FILE_ATTRIBUTE_OFFLINE) state_flags_ |= SF_OFFLINE;
  elem_flags_ |= EF_WINATTR_TAKEN;
}

// Keeps the element flag and the attribute word in step. Switching off also forgets the reparse
// kind, but switching on leaves it for the caller to set.
void DIRELEM::set_reparse_point_flag(bool on) {
  set_bits(elem_flags_, EF_REPARSE, on);
  set_bits(impl_.winattr, FILE_ATTRIBUTE_REPARSE_POINT, on);
  if (!on) reparse_kind_ = REPARSE_NONE;
}

// The upper half of the inode number is kept in rdev: 0x123456789 is stored as rdev 1 and ino
// 0x23456789. A non-zero rdev beside a zero ino looks like a real device number, hence the
// warning, but it is overwritten all the same. Kinds other than none and Unix are kept.
void DIRELEM::set_inode64(uint64_t inode) {
  if (impl_.unixsp.rdev != 0 && impl_.unixsp.ino == 0)
    debug::warn("INTERNAL: 64 bit inode number possibly overwrote valid rdev:%d value.",
                static_cast<int32_t>(impl_.unixsp.rdev));
  if (kind_ == KIND_NONE || kind_ == KIND_UNIX) kind_ = KIND_UNIX_LINKED;
  impl_.unixsp.rdev = static_cast<uint32_t>(inode >> 32);
  impl_.unixsp.ino = static_cast<uint32_t>(inode);
}

void DIRELEM::hide_mail_item() {
  debug::assertfailed(kind_ == KIND_MAIL, "kind == 9", "direlem", __LINE__);
  debug::assertfailed(is_mail_item(), "elem_is_mapi", "direlem", __LINE__);
  base_attr_ |= ATTR_HIDDEN;
}

// Built afresh from the element's state at each call. The encrypted bit goes through
// is_win_encrypted, which depends on the kind as well as the attribute word, and the dedup bit
// needs both the reparse flag and the matching reparse kind.
uint32_t DIRELEM::filecache_extflags() const {
  uint32_t flags = 0;
  if (is_offline()) flags |= XF_OFFLINE;
  if (get_volume_bit0()) flags |= XF_REPORTED;
  if (is_directory()) flags |= XF_DIRECTORY;
  if (is_win_encrypted()) flags |= XF_ENCRYPTED;
  if (is_reparse_point() && reparse_kind_ == REPARSE_DEDUP) flags |= XF_DEDUP;
  return flags;
}
