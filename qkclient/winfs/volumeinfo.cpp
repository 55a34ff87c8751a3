// Volume information: the cached capability record of the volume under a path, per mount path and
// side, and the filter of targets by volume label.
#include "winfs/volumeinfo.h"

#include <mutex>
#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "base/xflag.h"
#include "platform/osversion.h"
#include "winfs/volume_provider.h"
#include "winfs/win_errors.h"

namespace {

// One miss at a time asks the platform, so a volume is asked once however many threads ask. The
// platform's answers may lead back here on the same thread (a path translated on its way to the
// platform asks its volume's kind), so the lock is recursive.
std::recursive_mutex& volinfo_miss_lock() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

ustring vi_record_text(const volinfo& v) { return v.text(); }

}  // namespace

bool VolumeInfo::trace_on() { return xflag_bit(18, 0x400); }

int32_t windows_version_code() {
  try {
    return win_os_version_info::get()->kind();
  } catch (...) {
    return 0;
  }
}

void VolumeInfo::clearVolInfoCache() { volinfo_cache.get().clear(); }

volinfo VolumeInfo::getVolInfo(const upath& path, bool source) {
  const char* side = source ? "Src" : "Targ";
  const ustring shown = path.image("\\");
  if (trace_on()) debug::printf("VolumeInfo::getVolInfo() called for '%s', RP=%s", shown.c_str(), side);
  const upath full = path.isempty() ? upath() : path.isabsolute() ? path : path.absolute();
  const upath mount = full.getMountPath();
  // A backup source that is itself a mount folder or link is described by the volume that holds it,
  // and kept under that volume's mount path: under its own it would answer for everything mounted
  // there, whichever was asked first.
  const bool holder = source && mount.numelems() == full.numelems() && mount.elem_index(upath::elem_entry) != -1;
  const upath described = holder ? mount.parentdir().getMountPath() : mount;
  const ustring mount_text = described.image("\\");
  const ustring key = mount_text + (source ? "|S" : "|T");
  volinfo_cache_table& cache = volinfo_cache.get();

  volinfo record;
  if (cache.lookup(key, record)) {
    debug::printf("VolumeInfo::getVolInfo(%s) cache returns %s", shown.c_str(), vi_record_text(record).c_str());
    return record;
  }
  std::lock_guard<std::recursive_mutex> one_miss(volinfo_miss_lock());
  if (cache.lookup(key, record)) return record;  // another thread asked meanwhile

  if (!isExcluded(described)) {
    upath query = described;
    int32_t rpIndex = 0;
    if (holder || described.hasReparsePoint(rpIndex)) {
      upath guid;
      if (getVolumeGuid(described, guid)) query = guid;
      query.set_trailing_separator(true);
    }
    debug::printf("VolumeInfo::getVolInfo Calling GetVolumeInformation(%s)", query.image("\\").c_str());
    volume_information info;
    const uint32_t error = volume_provider().GetVolumeInformation(query, info);
    if (error == 0) {
      record = volinfo(info.fs_name, info.flags, info.label);
      // A platform that names NTFS without any flag is reported, and its answer kept as it came.
      if (record.fs_name.bytelength() >= 4 && record.fs_name.substr(0, 4) == ustring("NTFS") &&
          record.m_dwSystemFlags == 0)
        debug::warn("VolumeInfo::getVolInfo(%s) file system '%s' reported without flags", mount_text.c_str(),
                    record.fs_name.c_str());
    } else if (error == win_errors::ERROR_NOT_READY) {
      debug::printf("VolumeInfo::getVolInfo GetVolumeInformation returned %#x for path '%s'", error, shown.c_str());
    } else {
      const int kind = described.isUNC() ? output::MSG_WARNING : output::MSG_ERROR;
      // A drive this machine does not map is named as such, with the variable that maps it.
      std::string native, unmapped;
      if (!described.native(native, &unmapped) && !unmapped.empty()) unmapped = "; " + unmapped;
      output::msg(kind, "<40008>Unable to retrieve volume information for '%s' (Code: %#x %s)%s", mount_text.c_str(),
                  error, platerror(static_cast<int32_t>(error)).describe().c_str(), unmapped.c_str());
    }
  }
  cache.set(key, record);
  debug::printf("VolumeInfo::getVolInfo(%s), vol='%s' = %s", shown.c_str(), mount_text.c_str(),
                vi_record_text(record).c_str());
  const uint32_t f = record.m_dwSystemFlags;
  output::msg(output::MSG_INFO,
              "<7324>Volume Type for \"%s\" is \"%s\", Supports Compression=%d, Encryption=%d, ACLS=%d, "
              "DataStreams=%d, Reparse=%d, Sparse=%d, Hardlinks=%d",
              mount_text.c_str(), record.fs_name.c_str(), (f & 0x10) ? 1 : 0, (f & 0x20000) ? 1 : 0, (f & 0x8) ? 1 : 0,
              (f & 0x40000) ? 1 : 0, (f & 0x80) ? 1 : 0, (f & 0x40) ? 1 : 0, (f & 0x400000) ? 1 : 0);
  return record;
}

void exclude_targets_by_volume_label(const ustring& label, stringlist& targets) {
  if (label.isempty() || targets.isempty()) return;
  stringlist kept;
  for (const ustring& target : targets) {
    const upath whole(target);
    const upath part = whole.elem_index(upath::elem_drive) == -1 ? whole : whole.subpath(upath::elem_drive, true, true);
    if (part.isempty()) continue;
    if (VolumeInfo::getVolInfo(part, false).volume_name.equals_nocase(label)) {
      output::msg(output::MSG_INFO, "Excluding \"%s\" from the target list", target.c_str());
      continue;
    }
    // A kept target stays as it was given (its whole path, not only its drive).
    kept.push_back(target);
  }
  targets = kept;
}
