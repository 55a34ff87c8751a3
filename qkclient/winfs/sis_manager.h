// Single-instance storage: a volume keeps one copy of identical files in its "SIS Common Store"
// folder and a link file (a reparse point of the SIS tag whose data names the common-store file by
// a GUID) for every copy. wss_sis_manager does the bookkeeping of one backup or one restore
// through the platform's SIS backup library (SisLibrary, "Sisbkup.dll", bound at run time; this
// machine has none, so every library call answers 0): per-volume structures, the common-store
// files a link needs, and in backup mode the file "sis.hs" that lists each common-store file with
// the hash of its data.
//
// "sis.hs": records of 81 bytes, no header: the 40-character common-store file name, the 20-byte
// hash as 40 lower-case hex digits, one NUL.
//
// Thread safety: a manager belongs to the one thread that runs its backup or restore; the
// process-wide pointer sis_manager() and the library slot are atomic; sis_enabled_cached keeps a
// one-entry cache under a lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/hashcode.h"
#include "path/upath.h"
#include "platform/uguid.h"
#include "text/stringlist.h"
#include "text/ustring.h"

// The entry points of the SIS backup library. Structures and file lists are the library's own,
// named by handles (0: none); a BOOL answer of 0 is a failure.
class SisLibrary {
 public:
  virtual ~SisLibrary() = default;
  // LoadLibraryW("Sisbkup.dll"); then whether an entry point is exported.
  virtual bool Load() = 0;
  virtual bool Exports(const char* entry_point) = 0;
  virtual int32_t SisCreateBackupStructure(const ustring& volume, uint64_t& structure, ustring& common_store_root,
                                           uint32_t& count, uint64_t& files) = 0;
  virtual int32_t SisCSFilesToBackupForLink(uint64_t structure, const uint8_t* reparse_data, uint32_t size,
                                            uint32_t& count, uint64_t& files) = 0;
  virtual int32_t SisFreeBackupStructure(uint64_t structure) = 0;
  virtual int32_t SisCreateRestoreStructure(const ustring& volume, uint64_t& structure, ustring& common_store_root,
                                            uint32_t& count, uint64_t& files) = 0;
  virtual int32_t SisRestoredLink(uint64_t structure, const ustring& link, const uint8_t* reparse_data, uint32_t size,
                                  uint32_t& count, uint64_t& files) = 0;
  virtual int32_t SisRestoredCommonStoreFile(uint64_t structure, const ustring& path) = 0;
  virtual int32_t SisFreeRestoreStructure(uint64_t structure) = 0;
  virtual void SisFreeAllocatedMemory(uint64_t files) = 0;
  // The names of a file list the library handed out.
  virtual stringlist Files(uint64_t files) = 0;
};

SisLibrary& sis_library();
// Null puts back this machine's (no library).
void install_sis_library(SisLibrary* library);

class wss_sis_manager {
 public:
  static constexpr uint32_t kReparseCapacity = 16384;
  static constexpr int32_t kHsRecord = 81;
  static constexpr int32_t kHsPiece = 81000;  // 1,000 records per read

  // Binds the library (without it the manager answers 0 to every library call, traced once) and in
  // backup mode creates "sis.hs" in the folder.
  wss_sis_manager(bool backup_mode, const ustring& folder);
  // Releases the structures; deletes "sis.hs" when this manager created it (closing it first).
  ~wss_sis_manager();
  wss_sis_manager(const wss_sis_manager&) = delete;
  wss_sis_manager& operator=(const wss_sis_manager&) = delete;

  // Makes the volume current. Backup: one structure per volume, kept until released; restore: the
  // previous volume's structure is released first. 0 when the volume is current already (or kept).
  int32_t init_vol(const ustring& volume);
  // The common-store files the link needs: backup mode asks with the structure of the current
  // volume; restore mode tells the library of the restored link and answers its first file (also
  // kept in restore_files). 0 when the link's reparse data cannot be read.
  int32_t files_for_link(const ustring& link, ustring& first_file);
  int32_t restore_common_store_file(const ustring& path);
  // Frees every structure and list once.
  void release_structures();

  // "sis.hs": created (emptied) in the folder as a file of this user only, never through a link.
  bool create_hs_file();
  // Appends the record of the file (the name after its last "\\") and its hash. A name that is not
  // the 40 characters of a common-store name is refused (traced): its record would put every later
  // one out of step.
  void write_to_hs_file(const ustring& path, const hashcode& hash);
  void close_hs_file();
  ustring hs_file_path() const { return hs_path_.image("\\"); }
  void set_hs_file_path(const upath& path) { hs_path_ = path; }
  bool hs_file_created() const { return hs_created_; }
  void set_hs_file_created() { hs_created_ = true; }

  // The link's reparse data into the manager's buffer; false (the buffer emptied) when it cannot
  // be read.
  bool read_reparse_data(const ustring& path);
  const std::vector<uint8_t>& reparse_data() const { return reparse_; }

  // The volume holds "SIS Common Store\MaxIndex"; probed once per volume.
  bool sis_enabled(const ustring& volume);
  // The answer for the volume last asked, without asking again while it stays the same (any case).
  static bool sis_enabled_cached(const ustring& volume);
  bool sis_active() const { return sis_active_; }

  // The last link restored onto a volume without single-instance storage.
  static void get_pending_plain_restore(ustring& common_store_file, ustring& sis_name);
  static void set_pending_plain_restore(const ustring& common_store_file, const ustring& sis_name);
  // The pending common-store file as a Windows path; false when there is none.
  static bool pending_plain_restore_path(upath& path);

  bool backup_mode() const { return backup_mode_; }
  const ustring& current_volume() const { return current_volume_; }

  stringlist restore_files;
  stringlist restored_links;
  std::map<std::string, ustring> link_sis_names;  // restored link path -> the second text of its SIS record

 private:
  bool bound() const { return library_ != nullptr; }

  SisLibrary* library_ = nullptr;
  bool backup_mode_;
  std::vector<uint8_t> reparse_;
  std::map<std::string, uint64_t> volume_structures_;
  uint64_t backup_files_ = 0;
  uint64_t restore_structure_ = 0;
  uint32_t restore_count_ = 0;
  uint64_t restore_file_list_ = 0;
  ustring pending_sis_name_;
  ustring pending_common_store_file_;
  ustring current_volume_;
  std::map<std::string, bool> sis_volumes_;  // volume -> whether it has a common store
  bool sis_active_ = false;
  bool hs_created_ = false;
  upath hs_path_;
  int hs_fd_ = -1;
  ustring folder_;
};

// The manager of the running backup or restore; null when none was made.
wss_sis_manager* sis_manager();
void set_sis_manager(wss_sis_manager* manager);

// The GUID of a link's common-store file: bytes 16 to 31 of its reparse data, read through the
// running manager. False (the GUID null) without a manager or when fewer than 32 bytes were read.
bool link_common_store_id(const ustring& link, uguid& guid);
// "%.8x-%.4x-%.4x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x.sis": 40 characters for every GUID.
ustring sis_link_file_name(const uguid& guid);
// The hash recorded for the common-store file name (case-sensitive) in the "sis.hs" file at the
// path; false when it is not there or the file cannot be read.
bool lookup_hs_file(const upath& hs_path, const ustring& name, hashcode& hash);
