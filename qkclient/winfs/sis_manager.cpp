/*
 * Tracks the single-instance links of one backup or restore and drives the bound SisLibrary for
 * them. init_vol comes first and obtains a volume's structure; files_for_link then reads a link's
 * reparse data into the shared buffer reparse_ and passes it on with that structure. Structure and
 * list handles stay in the manager until they are given back to the library. The hash list needs
 * no library: write_to_hs_file appends fixed-size records during a backup and lookup_hs_file finds
 * them by name. The static methods and link_common_store_id work on whatever manager
 * set_sis_manager last stored.
 */
#include "winfs/sis_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/xflag.h"
#include "text/format.h"
#include "winfs/reparse_points.h"
#include "winfs/reparse_provider.h"
#include "winfs/win_errors.h"

namespace {

// This machine has no single-instance storage and no library for it.
class sm_absent final : public SisLibrary {
 public:
  // The manager's constructor stops at this answer and leaves library_ null, so the manager does
  // not reach the stubs below.
  bool Load() override { return false; }
  bool Exports(const char*) override { return false; }
  int32_t SisCreateBackupStructure(const ustring&, uint64_t&, ustring&, uint32_t&, uint64_t&) override { return 0; }
  int32_t SisCSFilesToBackupForLink(uint64_t, const uint8_t*, uint32_t, uint32_t&, uint64_t&) override { return 0; }
  int32_t SisFreeBackupStructure(uint64_t) override { return 0; }
  int32_t SisCreateRestoreStructure(const ustring&, uint64_t&, ustring&, uint32_t&, uint64_t&) override { return 0; }
  int32_t SisRestoredLink(uint64_t, const ustring&, const uint8_t*, uint32_t, uint32_t&, uint64_t&) override {
    return 0;
  }
  int32_t SisRestoredCommonStoreFile(uint64_t, const ustring&) override { return 0; }
  int32_t SisFreeRestoreStructure(uint64_t) override { return 0; }
  void SisFreeAllocatedMemory(uint64_t) override {}
  stringlist Files(uint64_t) override { return stringlist(); }
};

std::atomic<SisLibrary*> sm_installed{nullptr};
std::atomic<wss_sis_manager*> sm_running{nullptr};

// The pending plain restore of the running manager's work, and the one-entry volume cache.
std::mutex sm_lock;
// Volume and answer form one pair and change together under sm_lock; an empty volume means that
// nothing has been cached yet.
ustring sm_cached_volume;
bool sm_cached_answer = false;

// Each mode asks only for the entry points it calls. SisFreeAllocatedMemory is in both tables
// because file lists are given back in both modes.
const char* const kSmBackupEntries[] = {"SisCreateBackupStructure", "SisCSFilesToBackupForLink",
                                        "SisFreeBackupStructure", "SisFreeAllocatedMemory"};
const char* const kSmRestoreEntries[] = {"SisCreateRestoreStructure", "SisRestoredLink", "SisRestoredCommonStoreFile",
                                         "SisFreeRestoreStructure", "SisFreeAllocatedMemory"};

// The errno is mapped to a Windows error code first, so a failed POSIX call shows up in the traces
// with the text of that code.
ustring sm_error_text(int err) { return platerror(static_cast<int32_t>(win_errors::from_errno(err))).describe(); }

// The library's file list as one text for a trace.
ustring sm_list_text(SisLibrary& library, uint64_t files) { return files ? library.Files(files).join(' ') : ustring(); }

// Whether the path is a folder (or, with want_directory false, a file) through the reparse
// provider's attribute query.
bool sm_is(const upath& path, bool want_directory) {
  uint32_t error = 0;
  // A failed query answers false whichever kind was asked for, so a false result does not mean
  // that the path is of the other kind.
  const uint32_t a = reparse_provider().GetFileAttributes(path, error);
  return a != INVALID_FILE_ATTRIBUTES && ((a & 0x10) != 0) == want_directory;
}

}  // namespace

SisLibrary& sis_library() {
  static sm_absent absent;
  // The slot is read once, so the pointer tested is also the pointer used, even if another thread
  // installs a library in between.
  SisLibrary* p = sm_installed.load();
  return p ? *p : absent;
}

// The pointer is borrowed: the caller keeps the library alive. A manager takes its library when it
// is constructed, so a later install does not change managers that already exist.
void install_sis_library(SisLibrary* library) { sm_installed.store(library); }

wss_sis_manager* sis_manager() { return sm_running.load(); }
void set_sis_manager(wss_sis_manager* manager) { sm_running.store(manager); }

wss_sis_manager::wss_sis_manager(bool backup_mode, const ustring& folder) : backup_mode_(backup_mode), folder_(folder) {
  SisLibrary& library = sis_library();
  // Backup mode creates the hash list on both paths, because the list does not depend on the
  // library. Returning here leaves library_ null, which is what bound() tests.
  if (!library.Load()) {
    debug::printf("Sisbkup.dll interface not found.");
    if (backup_mode_) create_hs_file();
    return;
  }
  if (backup_mode_) create_hs_file();
  // Binding is all or nothing: one missing entry point leaves library_ null, so no later call can
  // meet a half-usable library.
  bool all = true;
  if (backup_mode_) {
    for (const char* entry : kSmBackupEntries) all = all && library.Exports(entry);
  } else {
    for (const char* entry : kSmRestoreEntries) all = all && library.Exports(entry);
  }
  if (all)
    library_ = &library;
  else
    debug::printf("Sisbkup.dll interface not found.");
}

wss_sis_manager::~wss_sis_manager() {
  release_structures();
  close_hs_file();
  // Only a list marked as created is deleted, so a foreign file or link that made create_hs_file
  // fail stays where it is. The path is the current hs_path_, including one given through
  // set_hs_file_path.
  if (hs_created_) {
    std::string native;
    if (hs_path_.native(native)) ::unlink(native.c_str());
  }
}

int32_t wss_sis_manager::init_vol(const ustring& volume) {
  if (volume == current_volume_) return 0;
  ustring root;
  if (backup_mode_) {
    // Set before the lookup, because files_for_link picks its structure by this name. After C:, D:
    // and C: again, the third call changes nothing but the current volume and C:'s first structure
    // is used again.
    current_volume_ = volume;
    if (volume_structures_.count(volume.to_std())) return 0;
    if (!bound()) return 0;
    uint64_t structure = 0;
    uint32_t count = 0;
    const int32_t ok = library_->SisCreateBackupStructure(volume, structure, root, count, backup_files_);
    debug::printf(
        "wss_sis_manager::init_vol(%s) Common store path: '%s' countOfCommonStoreFilesToBackUp:%d "
        "commonStoreFilesToBackUp:%s",
        volume.c_str(), root.c_str(), static_cast<int>(count), sm_list_text(*library_, backup_files_).c_str());
    // A zero handle is not stored, so files_for_link finds no structure for this volume, and
    // init_vol asks the library again once another volume has been current in between.
    if (structure) volume_structures_[volume.to_std()] = structure;
    return ok;
  }
  // Restore mode has room for one structure handle. The old one must go back before the create
  // call below overwrites it.
  if (restore_structure_) release_structures();
  current_volume_ = volume;
  if (!bound()) return 0;
  const int32_t ok =
      library_->SisCreateRestoreStructure(volume, restore_structure_, root, restore_count_, restore_file_list_);
  debug::printf(
      "wss_sis_manager::init_vol(%s) Common store path: '%s' countOfCommonStoreFilesToRestore:%d "
      "commonStoreFilesToRestore:%s",
      volume.c_str(), root.c_str(), static_cast<int>(restore_count_),
      sm_list_text(*library_, restore_file_list_).c_str());
  return ok;
}

int32_t wss_sis_manager::files_for_link(const ustring& link, ustring& first_file) {
  // A link whose data cannot be read is not handed on: the buffer would be another link's.
  if (!read_reparse_data(link) || !bound()) return 0;
  const uint32_t size = static_cast<uint32_t>(reparse_.size());
  if (backup_mode_) {
    // The structure of the volume the link lives on.
    auto it = volume_structures_.find(current_volume_.to_std());
    // No structure was obtained for the current volume, or init_vol was not called, so there is
    // nothing to ask the library with.
    if (it == volume_structures_.end()) return 0;
    uint32_t count = 0;
    // The previous link's list is given back before its handle is overwritten. Zeroing the handle
    // keeps release_structures from freeing it again should the call below set no new one. In this
    // mode first_file is left as the caller passed it.
    if (backup_files_) library_->SisFreeAllocatedMemory(backup_files_);
    backup_files_ = 0;
    return library_->SisCSFilesToBackupForLink(it->second, reparse_.data(), size, count, backup_files_);
  }
  if (restore_file_list_) library_->SisFreeAllocatedMemory(restore_file_list_);
  restore_file_list_ = 0;
  const int32_t ok =
      library_->SisRestoredLink(restore_structure_, link, reparse_.data(), size, restore_count_, restore_file_list_);
  // Only the first name is passed on and remembered. With an empty list first_file keeps the
  // caller's value, so the caller has to clear it beforehand to tell the cases apart.
  if (restore_count_ > 0 && restore_file_list_) {
    const stringlist files = library_->Files(restore_file_list_);
    if (files.size() > 0) {
      first_file = files[0];
      restore_files.push_back(first_file);
    }
  }
  return ok;
}

int32_t wss_sis_manager::restore_common_store_file(const ustring& path) {
  debug::printf("Restoring common store file %s", path.c_str());
  return bound() ? library_->SisRestoredCommonStoreFile(restore_structure_, path) : 0;
}

// Handles are cleared once they are given back, so a second call, such as the destructor's after
// an explicit one, finds nothing to free.
void wss_sis_manager::release_structures() {
  if (!bound()) return;
  if (backup_mode_) {
    for (const auto& [volume, structure] : volume_structures_) {
      // Only an answer of exactly 1 counts as success. The code in the failure trace is a fixed
      // one, not one reported by the library, and the structure is dropped from the map either
      // way.
      if (library_->SisFreeBackupStructure(structure) == 1)
        debug::printf("SIS Backup structure for volume %s successfully deleted", volume.c_str());
      else
        debug::printf("SIS Backup structure for volume %s could not be deleted (Error code: %d)", volume.c_str(),
                      static_cast<int>(win_errors::ERROR_GEN_FAILURE));
    }
    volume_structures_.clear();
    if (backup_files_) library_->SisFreeAllocatedMemory(backup_files_);
    backup_files_ = 0;
    return;
  }
  if (restore_structure_) library_->SisFreeRestoreStructure(restore_structure_);
  restore_structure_ = 0;
  if (restore_file_list_) library_->SisFreeAllocatedMemory(restore_file_list_);
  restore_file_list_ = 0;
  restore_count_ = 0;
}

bool wss_sis_manager::create_hs_file() {
  // A repeated call would otherwise lose the descriptor that is still open.
  close_hs_file();
  ustring joined = folder_;
  if (joined.bytelength() > 0 && joined.c_str()[joined.bytelength() - 1] != '\\') joined = joined + "\\";
  hs_path_ = upath(joined + "sis.hs", 2);
  std::string native;
  if (!hs_path_.native(native)) {
    debug::printf("wss_sis_manager::create_hs_file CreateFile failed with: '%s'", sm_error_text(ENOENT).c_str());
    return false;
  }
  // The list is this user's own, made afresh: an older list's name is unlinked first, so neither a
  // symbolic link nor a hard link planted at the name is written through or emptied.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // O_EXCL makes the open fail with EEXIST when anything has the name, even a dangling symbolic
  // link, so success means a new file.
  hs_fd_ = ::open(native.c_str(), flags, 0600);
  if (hs_fd_ < 0 && errno == EEXIST) {
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link is not a regular file here; it is left
    // alone and the creation fails.
    const bool plain = ::lstat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // Unlinking removes just this name, and data with another hard link survives. The second open
    // is exclusive too, so it fails if the name has been taken again meanwhile. When the entry is
    // not plain, errno is set back to EEXIST because lstat may have changed it before the trace
    // below.
    if (plain && ::unlink(native.c_str()) == 0)
      hs_fd_ = ::open(native.c_str(), flags, 0600);
    else if (!plain)
      errno = EEXIST;
  }
  if (hs_fd_ < 0) {
    debug::printf("wss_sis_manager::create_hs_file CreateFile failed with: '%s'", sm_error_text(errno).c_str());
    return false;
  }
  hs_created_ = true;
  return true;
}

void wss_sis_manager::write_to_hs_file(const ustring& path, const hashcode& hash) {
  if (hs_fd_ < 0) return;
  const std::string text = path.to_std();
  // For C:\SIS Common Store\x.sis the last backslash is at index 19 and the name starts at 20; a
  // path without one is taken whole.
  const size_t cut = text.find_last_of('\\');
  const std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
  if (name.size() != 40) {
    debug::printf("wss_sis_manager::write_to_hs_file '%s' is no common-store file name; not added", name.c_str());
    return;
  }
  if (xflag_bit(30, 0x8))
    debug::printf("wss_sis_manager::write_to_hs_file adding file '%s' with hash '%s'", name.c_str(),
                  hash.short_hex().c_str());
  // 40 characters of name, 40 hex digits and the NUL make the 81 bytes that lookup_hs_file steps
  // by. The NUL is built with a count because a "\0" literal would append nothing.
  const std::string record = name + hash.to_hex().to_std() + std::string(1, '\0');
  size_t done = 0;
  while (done < record.size()) {
    // write may take only part of the record: after 50 of 81 bytes the next round sends the
    // remaining 31. An interrupted call is simply repeated.
    const ssize_t n = ::write(hs_fd_, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      debug::printf("wss_sis_manager::write_to_hs_file WriteFile failed with: '%s'", sm_error_text(errno).c_str());
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void wss_sis_manager::close_hs_file() {
  if (hs_fd_ >= 0) ::close(hs_fd_);
  // The -1 makes a second close harmless and turns later write_to_hs_file calls into no-ops.
  hs_fd_ = -1;
}

bool wss_sis_manager::read_reparse_data(const ustring& path) {
  ReparseProvider& provider = reparse_provider();
  const upath p(path, 2);
  reparse_handle handle = kNoHandle;
  // The buffer is shared by successive links, so it is brought back to full capacity and zeroed
  // before each read.
  reparse_.assign(kReparseCapacity, 0);
  uint32_t returned = 0;
  uint32_t error = provider.OpenReparsePoint(p, false, handle);
  if (error == 0) {
    error = provider.GetReparsePoint(handle, reparse_.data(), kReparseCapacity, returned);
    // The handle is closed whether or not the read worked, but not when the open failed.
    provider.CloseHandle(handle);
  }
  if (error != 0) {
    debug::printf("DeviceIoCtl returned %d", static_cast<int>(error));
    reparse_.clear();
    return false;
  }
  // The size now equals the bytes really read; files_for_link passes it to the library and
  // link_common_store_id checks it.
  reparse_.resize(returned);
  return true;
}

bool wss_sis_manager::sis_enabled(const ustring& volume) {
  // One answer per volume: each volume is probed for its own common store.
  auto it = sis_volumes_.find(volume.to_std());
  // The assignment is intended: sis_active_ follows the volume asked last, also when the answer
  // comes from the map.
  if (it != sis_volumes_.end()) return sis_active_ = it->second;
  const ustring store = volume + "\\SIS Common Store";
  sis_active_ = sm_is(upath(store, 2), true) && sm_is(upath(store + "\\MaxIndex", 2), false);
  sis_volumes_[volume.to_std()] = sis_active_;
  return sis_active_;
}

bool wss_sis_manager::sis_enabled_cached(const ustring& volume) {
  wss_sis_manager* manager = sis_manager();
  std::lock_guard<std::mutex> hold(sm_lock);
  if (!sm_cached_volume.isempty() && sm_cached_volume.lower() == volume.lower()) return sm_cached_answer;
  sm_cached_volume = volume;
  sm_cached_answer = manager ? manager->sis_enabled(volume) : false;
  return sm_cached_answer;
}

void wss_sis_manager::get_pending_plain_restore(ustring& common_store_file, ustring& sis_name) {
  wss_sis_manager* manager = sis_manager();
  if (!manager) return;
  // Without a manager the function has returned above and both outputs keep the caller's values.
  common_store_file = manager->pending_common_store_file_;
  sis_name = manager->pending_sis_name_;
}

void wss_sis_manager::set_pending_plain_restore(const ustring& common_store_file, const ustring& sis_name) {
  wss_sis_manager* manager = sis_manager();
  if (!manager) return;
  manager->pending_common_store_file_ = common_store_file;
  manager->pending_sis_name_ = sis_name;
}

bool wss_sis_manager::pending_plain_restore_path(upath& path) {
  wss_sis_manager* manager = sis_manager();
  // The path is assigned in every case, so an earlier value of the caller's does not survive a
  // false answer.
  path = upath(manager ? manager->pending_common_store_file_ : ustring(), 2);
  return !path.isempty();
}

bool link_common_store_id(const ustring& link, uguid& guid) {
  // Cleared first, so that each failing return below leaves a null GUID.
  guid = uguid();
  wss_sis_manager* manager = sis_manager();
  if (!manager || !manager->read_reparse_data(link)) return false;
  const std::vector<uint8_t>& d = manager->reparse_data();
  if (d.size() < 32) {
    debug::printf("link_common_store_id(%s): %d bytes of reparse data hold no common-store id", link.c_str(),
                  static_cast<int>(d.size()));
    return false;
  }
  // The three leading fields are little-endian: bytes ef be ad de at 16 to 19 give 0xdeadbeef. The
  // casts come before the shifts so that a high byte does not run into the sign bit of an int. The
  // last eight bytes are copied in order.
  guid.data1 = static_cast<uint32_t>(d[16]) | (static_cast<uint32_t>(d[17]) << 8) |
               (static_cast<uint32_t>(d[18]) << 16) | (static_cast<uint32_t>(d[19]) << 24);
  guid.data2 = static_cast<uint16_t>(d[20] | (d[21] << 8));
  guid.data3 = static_cast<uint16_t>(d[22] | (d[23] << 8));
  for (int i = 0; i < 8; ++i) guid.data4[i] = d[24 + i];
  return true;
}

ustring sis_link_file_name(const uguid& g) {
  // The precisions zero-pad each field, which fixes the length: 32 digits, 4 hyphens and the 4
  // characters of the suffix make 40.
  return format_string("%.8x-%.4x-%.4x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x.sis", g.data1, g.data2, g.data3, g.data4[0],
                       g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
}

bool lookup_hs_file(const upath& hs_path, const ustring& name, hashcode& hash) {
  std::string native;
  const int fd = hs_path.native(native) ? ::open(native.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  bool found = false;
  if (fd >= 0) {
    std::string piece(wss_sis_manager::kHsPiece, '\0');
    off_t offset = 0;
    const std::string wanted = name.to_std();
    while (!found) {
      const ssize_t n = ::pread(fd, piece.data(), piece.size(), offset);
      // End of file and a read error both end the search, and the caller sees the same false
      // answer.
      if (n <= 0) break;
      for (ssize_t at = 0; at + wss_sis_manager::kHsRecord <= n; at += wss_sis_manager::kHsRecord) {
        if (wanted.size() == 40 && piece.compare(static_cast<size_t>(at), 40, wanted) == 0) {
          // The digits follow the 40-character name directly. The first matching record wins, and
          // hash is not touched when there is no match.
          hash.from_hex(ustring(piece.substr(static_cast<size_t>(at) + 40, 40)));
          found = true;
          break;
        }
      }
      // Only whole records count: a record cut by a short read is read again with the next piece.
      const off_t whole = (n / wss_sis_manager::kHsRecord) * wss_sis_manager::kHsRecord;
      // Fewer than 81 bytes are left, so offset could not advance and the loop would not end. With
      // 200 bytes read, two records are searched, offset grows by 162 and the other 38 bytes are
      // read again.
      if (whole == 0) break;
      offset += whole;
    }
    ::close(fd);
  }
  if (!found) debug::printf("File %s not found in %s file", name.c_str(), "sis.hs");
  return found;
}
