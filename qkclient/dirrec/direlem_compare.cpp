/*
 * Decides whether two directory entries count as the same, at two depths. operator== checks a
 * short run of basic fields, while same() adds flags, owner, group and mode and, on request, walks
 * the attached records. When a lenient same() meets differing DIRREC_EXT_TIMES records, it asks
 * same_ext_times(), so that a changed access time alone does not count. Both comparisons stop at
 * the first difference and can log it.
 */
#include "base/debug.h"
#include "base/xflag.h"
#include "dirrec/direlem.h"

// The checks run in order and the first mismatch sets the code, so a logged 7 means that
// everything before the nominal size agreed. An entry whose init failed equals nothing, not even
// itself. Owner, mode and records are not looked at here.
bool DIRELEM::operator==(const DIRELEM& o) const {
  int failed = 0;
  if (init_failed() || o.init_failed())
    failed = 1;
  else if (kind_ != o.kind_)
    failed = 2;
  else if (base_mtime_ != o.base_mtime_)
    failed = 3;
  else if (base_attr_ != o.base_attr_)
    failed = 4;
  else if (!(file_name_ == o.file_name_))
    failed = 5;
  else if (!(path_ == o.path_))
    failed = 6;
  else if (nominalsize_ != o.nominalsize_)
    failed = 7;
  if (failed == 0) return true;
  if (tracing()) debug::printf("DIRELEM::operator== %d ", failed);
  return false;
}

bool DIRELEM::same_ext_times(const DIRELEM& o) const {
  if (xflag_bit(15, 0x200)) return true;
  int64_t lc = 0, la = 0, rc = 0, ra = 0;
  uint32_t lt = 0, rt = 0;
  get_ext_times(lc, la, lt);
  o.get_ext_times(rc, ra, rt);
  // la and ra are fetched but left out, which is what makes the access time irrelevant: 100/200
  // against 100/300 is equal.
  return lc == rc && lt == rt;
}

bool DIRELEM::same(const DIRELEM& o, bool compare_records, bool lenient) const {
  // A fields-only call stays silent even with the log bit set, because say also needs
  // compare_records.
  const bool say = compare_records && xflag_bit(11, 0x2000000);
  const bool say_records = xflag_bit(11, 0x2000000);
  auto differ = [&](const char* fmt, auto a, auto b) {
    if (say) debug::printf(fmt, a, b);
    return false;
  };
  if (kind_ != o.kind_) return differ("kind %c != %c", kind_, o.kind_);
  if (base_mtime_ != o.base_mtime_)
    return differ("base_mtime %08x != %08x", static_cast<uint32_t>(base_mtime_), static_cast<uint32_t>(o.base_mtime_));
  if (nominalsize_ != o.nominalsize_)
    return differ("nominalsize %16llx != %16llx", static_cast<unsigned long long>(nominalsize_),
                  static_cast<unsigned long long>(o.nominalsize_));
  if (base_attr_ != o.base_attr_) return differ("base_attr %02x != %02x", base_attr_, o.base_attr_);
  if (filecache_extflags() != o.filecache_extflags())
    return differ("filecache_extflags() %08x != %08x", filecache_extflags(), o.filecache_extflags());
  if (impl_.unixreg.st_uid != o.impl_.unixreg.st_uid)
    return differ("impl->unixreg.st_uid %08x != %08x", impl_.unixreg.st_uid, o.impl_.unixreg.st_uid);
  if (impl_.unixreg.st_gid != o.impl_.unixreg.st_gid)
    return differ("impl->unixreg.st_gid %08x != %08x", impl_.unixreg.st_gid, o.impl_.unixreg.st_gid);
  if (impl_.unixreg.st_mode != o.impl_.unixreg.st_mode)
    return differ("impl->unixreg.st_mode %04x != %04x", impl_.unixreg.st_mode, o.impl_.unixreg.st_mode);
  if (!(file_name_ == o.file_name_)) return differ("file_name %s != %s", file_name_.c_str(), o.file_name_.c_str());
  if (!(path_ == o.path_)) return differ("full_file_path_name %s != %s", path_text().c_str(), o.path_text().c_str());
  if (!compare_records) return true;

  const uint64_t n = impl_.record_count();
  // The counts must match before leniency is considered, so one extra DIRREC_KLN_ALTDATA record
  // fails even a lenient call.
  if (n != o.impl_.record_count()) {
    if (say_records)
      debug::printf("unequal dirrec list sizes %ld != %ld", static_cast<long>(n),
                    static_cast<long>(o.impl_.record_count()));
    return false;
  }
  // Differences a lenient comparison lets pass: the placement on the deduplicating store, and the
  // access time of record 15.
  auto tolerated = [&](int32_t kind) {
    return lenient && (kind == DIRREC_KLN_ALTDATA || (kind == DIRREC_EXT_TIMES && same_ext_times(o)));
  };
  for (uint64_t i = 0; i < n; ++i) {
    const dirrecref l = impl_.record_at(i);
    const dirrecref r = o.impl_.record_at(i);
    const int32_t k = l->kind();
    if (l.get() == r.get()) continue;
    if (!r) {
      if (lenient && k == DIRREC_KLN_ALTDATA) continue;
      if (say_records)
        debug::printf("dirrec[%ld] mismatch %p != %p", static_cast<long>(i), static_cast<const void*>(l.get()),
                      static_cast<const void*>(r.get()));
      return false;
    }
    if (l->get_data() == r->get_data()) continue;
    if (k == r->kind()) {
      if (tolerated(k)) continue;
      if (say_records) debug::printf("dirrec[%ld] same kind %d, different data", static_cast<long>(i), k);
      return false;
    }
    // Different kinds at one index may only mean another order, so the record is sought by kind.
    // With A, B here and B, A there, index 0 finds A in the other list and passes if the data
    // agree.
    const dirrecref r2 = o.impl_.find(k);
    if (!r2) {
      if (lenient && k == DIRREC_KLN_ALTDATA) continue;
      if (say_records) debug::printf("dirrec[%ld] kind %d not in other", static_cast<long>(i), k);
      return false;
    }
    if (r2->get_data() == l->get_data() || tolerated(k)) continue;
    if (say_records) debug::printf("dirrecs out of order and mismatch (kind %d)", k);
    return false;
  }
  return true;
}
