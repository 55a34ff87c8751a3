// Fakes of the file-system services' providers for tests: a volume provider (volumes with their GUID
// paths, mount paths, file systems, errors and cluster shared volumes), a reparse provider (entries
// with attributes and raw reparse data buffers, errors at every call), a service provider
// (services with states and a clock that only moves when the code sleeps) and a security provider
// (accounts, groups and domains of its own, descriptors and errors by path, the files themselves on
// this machine through the drive mapping). winfs_fakes installs the four and this layer's path
// services for a scope, so the path layer's mount-path walk and the probes answer from the fakes
// too; windows_version_scope makes the machine another Windows release. Every fake counts the calls
// it answers and keeps a lock, so threads may share one.
//
// Paths are matched as the platform matches them: without regard to letter case, with or without
// a trailing separator.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "path/path_services.h"
#include "platform/osversion.h"
#include "standins/win/winversion.h"
#include "text/uwstring.h"
#include "winfs/mount_point_tables.h"
#include "winfs/reparse_buffer.h"
#include "winfs/reparse_points.h"
#include "winfs/reparse_provider.h"
#include "winfs/security_provider.h"
#include "winfs/service_provider.h"
#include "winfs/volume_provider.h"
#include "winfs/win_errors.h"
#include "winfs/winfs_path_services.h"

namespace winfs_fake {

// The matching key of a path text: lower case, no trailing separator (a drive root keeps none).
inline std::string key_of(const ustring& text) {
  // "C:\" and "c:" both become "c:", and "\\?\Volume{D}\" becomes "\\?\volume{d}". The loop strips
  // every trailing separator, so code that builds a prefix from a key has to add one separator
  // itself.
  std::string k = text.lower().to_std();
  while (!k.empty() && k.back() == '\\') k.pop_back();
  return k;
}
// The path is written out with backslashes first, so a upath and the text it was made from meet
// under one key.
inline std::string key_of(const upath& path) { return key_of(path.image("\\")); }

// Counts calls by name and owns the one lock that also guards the state of the fake derived from
// it. The mutex is not recursive: a member that holds lock_ must not call calls(), reset_calls()
// or another member that locks.
class counted_calls {
 public:
  // The name has to match exactly, and a name that was never counted gives 0 without being added
  // to the map.
  int calls(const std::string& name) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = calls_.find(name);
    return it == calls_.end() ? 0 : it->second;
  }
  // Only the counts go; the entries, errors and records a test has set in the fake stay as they
  // are.
  void reset_calls() {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.clear();
  }

 protected:
  // Takes no lock itself, because its callers already hold it and a second lock of the same mutex
  // would hang. It is const, over a mutable map, so that const members can count as well.
  void count(const std::string& name) const { ++calls_[name]; }  // under lock_
  mutable std::mutex lock_;
  mutable std::map<std::string, int> calls_;
};

}  // namespace winfs_fake

// Answers volume questions from a list of volumes filled by the test. Root questions go through
// by_root, which wants the exact root, while GetVolumePathName searches for the longest root above
// a path. The public switches are plain fields read partly without the lock, so set them before
// threads share the fake.
class fake_volume_provider : public VolumeProvider, public winfs_fake::counted_calls {
 public:
  // One volume under all its names: the GUID path and each mount path lead to the same record. An
  // info_error other than 0 hides info completely.
  struct volume {
    ustring guid;             // "\\?\Volume{...}\"
    stringlist mount_paths;   // "D:\", "C:\mnt\d\": the platform's order
    volume_information info;  // what GetVolumeInformation answers
    uint32_t info_error = 0;  // or this error instead
    int32_t drive_type = 3;   // DRIVE_FIXED
    // While this is empty, QueryDosDevice passes the volume over and goes on to the next.
    ustring device;           // QueryDosDevice's answer
    uint64_t total_bytes = 0, free_bytes = 0;
  };

  // The order of adding matters: FindVolumes lists in it, by_root takes the first match, and an
  // empty root in GetVolumeInformation means the first volume added.
  void add_volume(const volume& v) {
    std::lock_guard<std::mutex> hold(lock_);
    volumes_.push_back(v);
  }
  // GetVolumePathName of paths on (or under) a text fails with the error.
  void fail_volume_path(const ustring& text, uint32_t error) {
    std::lock_guard<std::mutex> hold(lock_);
    // An error for "C:\mnt" also covers "C:\mnt\x" but not "C:\mnt2". Give a code other than 0,
    // since GetVolumePathName returns the stored value as it is and 0 would read as success
    // without an answer.
    path_errors_[winfs_fake::key_of(text)] = error;
  }
  // A cluster-shared-volume folder and its volume, or the error its look-up gives.
  void add_csv_folder(const ustring& folder, const ustring& guid, uint32_t error = 0) {
    std::lock_guard<std::mutex> hold(lock_);
    // The pair is error first, name second, and the name is used only when the error is 0. A
    // second call for the same folder replaces the first.
    csv_folders_[winfs_fake::key_of(folder)] = {error, guid};
  }
  // Sets what ClusterGetVolumePathName answers for exactly this path. Paths below it are not
  // covered and need a call of their own.
  void set_csv_path_name(const ustring& path, const ustring& name, uint32_t error = 0) {
    std::lock_guard<std::mutex> hold(lock_);
    csv_names_[winfs_fake::key_of(path)] = {error, name};
  }
  // The successful mount calls in order, as a copy: "+C:\mnt\x=\\?\Volume{d}\" for a set and
  // "-C:\mnt\x" for a delete.
  std::vector<std::string> mounts_set() const {
    std::lock_guard<std::mutex> hold(lock_);
    return mounts_set_;
  }

  // Library switches.
  bool library_loads = true;
  // Entry points that exports() denies, spelled exactly as the code asks for them. An empty set
  // means that all are present.
  std::set<std::string> missing_functions;
  // By default the cluster library does not load. A test of cluster shared volumes sets this to 0
  // first.
  uint32_t cluster_load_error = win_errors::ERROR_MOD_NOT_FOUND;
  bool cluster_functions_present = true;
  uint32_t cluster_release_error = 0;
  uint32_t mount_point_error = 0;  // what Set/DeleteVolumeMountPoint answer

  bool load_volume_library() override {
    std::lock_guard<std::mutex> hold(lock_);
    count("load_volume_library");
    return library_loads;
  }
  // Neither counted nor locked, so missing_functions must not change while another thread may ask.
  bool exports(const char* entry_point) override { return missing_functions.count(entry_point) == 0; }

  // Looks for configured errors first, then for the longest root that holds the path. With the
  // roots "C:\" and "C:\mnt\d\", the path "C:\mnt\d\x" has both keys as prefixes and gets
  // "C:\mnt\d\". volume_path is written only on success.
  uint32_t GetVolumePathName(const upath& path, uint32_t capacity, ustring& volume_path) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("GetVolumePathName");
    const std::string key = winfs_fake::key_of(path);
    for (const auto& [failing, error] : path_errors_)
      if (holds(failing, key)) return error;
    std::string best;
    ustring answer;
    for (const volume& v : volumes_) {
      auto consider = [&](const ustring& root) {
        const std::string r = winfs_fake::key_of(root);
        // Two roots of equal length that hold the same path have the same key, so with >= the
        // volume added last wins here. by_root returns the first one, so give each mount path to
        // one volume only.
        if (holds(r, key) && r.size() >= best.size()) {
          best = r;
          // The answer keeps the spelling and the trailing separator the test gave; the lower-case
          // key serves only for comparing.
          answer = root;
        }
      };
      consider(v.guid);
      for (const ustring& m : v.mount_paths) consider(m);
    }
    if (answer.isempty()) return win_errors::ERROR_PATH_NOT_FOUND;
    if (!fits_units(answer, capacity)) return win_errors::ERROR_FILENAME_EXCED_RANGE;
    volume_path = answer;
    return 0;
  }

  // Only an exact root has a name. "C:\data" below the root "C:\" gets ERROR_NOT_A_REPARSE_POINT,
  // while a GUID path is accepted and answers itself.
  uint32_t GetVolumeNameForVolumeMountPoint(const upath& root, uint32_t capacity, ustring& name) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("GetVolumeNameForVolumeMountPoint");
    const volume* v = by_root(winfs_fake::key_of(root));
    if (!v) return win_errors::ERROR_NOT_A_REPARSE_POINT;
    if (!fits_units(v->guid, capacity)) return win_errors::ERROR_FILENAME_EXCED_RANGE;
    name = v->guid;
    return 0;
  }

  uint32_t GetVolumePathNamesForVolumeName(const ustring& guid, uint32_t capacity, stringlist& names,
                                           uint32_t& needed) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("GetVolumePathNamesForVolumeName");
    const std::string key = winfs_fake::key_of(guid);
    for (const volume& v : volumes_) {
      if (winfs_fake::key_of(v.guid) != key) continue;
      // Set before the size check, so that a caller turned away with ERROR_MORE_DATA knows the
      // size for its second call. For an unknown GUID path needed is left untouched.
      needed = list_units(v.mount_paths);
      if (needed > capacity) return win_errors::ERROR_MORE_DATA;
      names = v.mount_paths;
      return 0;
    }
    return win_errors::ERROR_FILE_NOT_FOUND;
  }

  // Answers for a volume root, not for a path below one: the caller has to find the root first. On
  // any error info keeps what the caller had in it.
  uint32_t GetVolumeInformation(const upath& root, volume_information& info) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("GetVolumeInformation");
    // Each call counts twice, once under the bare name and once with its root, so a test can check
    // the total and a single root. The root is counted as the caller spelled it: "c:\" and "C:\"
    // are two names here although both find the same volume.
    count("GetVolumeInformation(" + root.image("\\").to_std() + ")");
    const volume* v =
        root.isempty() ? (volumes_.empty() ? nullptr : &volumes_.front()) : by_root(winfs_fake::key_of(root));
    if (!v) return win_errors::ERROR_PATH_NOT_FOUND;
    if (v->info_error) return v->info_error;
    info = v->info;
    return 0;
  }

  uint32_t QueryDosDevice(const ustring& name, uint32_t capacity, ustring& device) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("QueryDosDevice");
    for (const volume& v : volumes_) {
      // The name is searched inside the GUID path, so "Volume{d}" finds "\\?\Volume{d}\". Mount
      // paths are not looked at, so a drive letter finds nothing through them.
      if (!v.guid.lower().contains(name.lower()) || v.device.isempty()) continue;
      if (!fits_units(v.device, capacity)) return win_errors::ERROR_INSUFFICIENT_BUFFER;
      device = v.device;
      return 0;
    }
    return win_errors::ERROR_FILE_NOT_FOUND;
  }

  uint32_t SetVolumeMountPoint(const upath& mount_point, const ustring& name) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("SetVolumeMountPoint");
    // The call is only written down. The volume list stays as it was, so later look-ups do not see
    // the new mount point, and a failing call leaves no record.
    if (!mount_point_error) mounts_set_.push_back("+" + mount_point.image("\\").to_std() + "=" + name.to_std());
    return mount_point_error;
  }
  uint32_t DeleteVolumeMountPoint(const upath& mount_point) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("DeleteVolumeMountPoint");
    if (!mount_point_error) mounts_set_.push_back("-" + mount_point.image("\\").to_std());
    return mount_point_error;
  }

  // Appends to the list it is given and succeeds even without any volume, so the caller passes an
  // empty list.
  uint32_t FindVolumes(stringlist& volumes) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("FindVolumes");
    for (const volume& v : volumes_) volumes.push_back(v.guid);
    return 0;
  }

  uint32_t GetDiskFreeSpace(const upath& root, uint64_t& total, uint64_t& free) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("GetDiskFreeSpace");
    const volume* v = by_root(winfs_fake::key_of(root));
    if (!v) return win_errors::ERROR_PATH_NOT_FOUND;
    total = v->total_bytes;
    free = v->free_bytes;
    return 0;
  }
  // The other volumes' mount folders below the root, relative to it.
  uint32_t FindVolumeMountPoints(const upath& root, stringlist& folders) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("FindVolumeMountPoints");
    // The separator added here keeps "c:\mnt2" from counting as below "c:\mnt", and the
    // longer-than test below leaves out the root itself.
    const std::string base = winfs_fake::key_of(root) + "\\";
    for (const volume& v : volumes_)
      for (const ustring& m : v.mount_paths) {
        const std::string key = winfs_fake::key_of(m);
        // For the root "C:\" the base is "c:\", three characters, so "C:\mnt\d\" is cut to
        // "mnt\d\". The cut applies the key's length to the original text, which holds as long as
        // lower case takes the same number of bytes, as it does for ASCII names.
        if (key.size() > base.size() && key.compare(0, base.size(), base) == 0)
          folders.push_back(ustring(m.to_std().substr(base.size())));
      }
    // The test looks at the whole list, including what the caller had in it, so the list has to
    // come in empty for the error to mean that there are no mount folders.
    return folders.isempty() ? static_cast<uint32_t>(win_errors::ERROR_NO_MORE_FILES) : 0u;
  }

  int32_t GetDriveType(const upath& root) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("GetDriveType");
    const volume* v = by_root(winfs_fake::key_of(root));
    // A path that is no volume root gets 1, which the platform calls DRIVE_NO_ROOT_DIR, and not an
    // error.
    return v ? v->drive_type : 1;
  }

  uint32_t load_cluster_library() override {
    std::lock_guard<std::mutex> hold(lock_);
    count("load_cluster_library");
    // Returns the error itself, 0 for loaded, unlike load_volume_library, which returns whether it
    // worked.
    return cluster_load_error;
  }
  bool cluster_exports(const char*) override { return cluster_functions_present; }
  uint32_t release_cluster_library() override {
    std::lock_guard<std::mutex> hold(lock_);
    count("release_cluster_library");
    return cluster_release_error;
  }
  // An exact look-up by path key. A path without an entry gives ERROR_PATH_NOT_FOUND, a configured
  // error comes next, and the capacity is checked last.
  uint32_t ClusterGetVolumePathName(const upath& path, uint32_t capacity, ustring& name) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("ClusterGetVolumePathName");
    auto it = csv_names_.find(winfs_fake::key_of(path));
    if (it == csv_names_.end()) return win_errors::ERROR_PATH_NOT_FOUND;
    if (it->second.first) return it->second.first;
    if (!fits_units(it->second.second, capacity)) return win_errors::ERROR_INSUFFICIENT_BUFFER;
    name = it->second.second;
    return 0;
  }
  // Works like ClusterGetVolumePathName but on the folders of add_csv_folder. The two maps are
  // separate, so a test that goes through both calls fills both.
  uint32_t ClusterGetVolumeNameForVolumeMountPoint(const upath& folder, uint32_t capacity, ustring& name) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("ClusterGetVolumeNameForVolumeMountPoint");
    auto it = csv_folders_.find(winfs_fake::key_of(folder));
    if (it == csv_folders_.end()) return win_errors::ERROR_PATH_NOT_FOUND;
    if (it->second.first) return it->second.first;
    if (!fits_units(it->second.second, capacity)) return win_errors::ERROR_INSUFFICIENT_BUFFER;
    name = it->second.second;
    return 0;
  }

 private:
  // Whether a root key holds a path key (the same path, or a folder above it).
  static bool holds(const std::string& root, const std::string& path) {
    // "c:\mnt" holds "c:\mnt" and "c:\mnt\d" but not "c:\mnt2", where the character after the
    // prefix is no separator. A path shorter than the root fails the compare, so the index after
    // it is never out of range.
    return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '\\');
  }
  // Finds the volume with this GUID path or mount path, null if there is none. The caller holds
  // lock_ and must not keep the pointer beyond it, since add_volume may move the vector's
  // elements.
  const volume* by_root(const std::string& key) const {
    for (const volume& v : volumes_) {
      if (winfs_fake::key_of(v.guid) == key) return &v;
      for (const ustring& m : v.mount_paths)
        if (winfs_fake::key_of(m) == key) return &v;
    }
    return nullptr;
  }

  std::vector<volume> volumes_;
  std::map<std::string, uint32_t> path_errors_;
  std::map<std::string, std::pair<uint32_t, ustring>> csv_folders_;
  std::map<std::string, std::pair<uint32_t, ustring>> csv_names_;
  std::vector<std::string> mounts_set_;
};

// A flat map of paths to entries stands in for the file system. Parents are not created or
// checked, so a test adds each folder that is to be listed. Handles come from one counter and
// refer to an entry by its key, or to an index by its name and a position.
class fake_reparse_provider : public ReparseProvider, public winfs_fake::counted_calls {
 public:
  struct entry {
    // The attribute bits used here are the platform's: 0x1 read-only, 0x4 system, 0x10 directory,
    // 0x80 normal and 0x400 reparse point.
    uint32_t attributes = 0x80;
    uint32_t attributes_error = 0;  // the attribute query fails with it
    std::vector<uint8_t> data;      // the reparse data buffer; none: not a reparse point
    // Lets the control report a count that differs from the bytes it copied: all of data is still
    // written to the buffer, only the reported number changes.
    int64_t returned = -1;          // the byte count the control reports; -1: the data's size
    uint32_t open_error = 0;
    uint32_t get_error = 0;  // the control's error
    // Used only when the attributes have 0x400, as data_of leaves the tag alone otherwise.
    uint32_t find_tag = 0;   // the tag the directory search reports; 0: the buffer's
    uint64_t size = 0;
  };

  // An entry with the same key is replaced. The path is stored beside it in the given spelling,
  // because a listing returns names as written and not as keys.
  void add(const ustring& path, const entry& e) {
    std::lock_guard<std::mutex> hold(lock_);
    entries_[winfs_fake::key_of(path)] = {path, e};
  }
  // The extra bits are added to 0x10: 0x4, for example, gives a system folder with 0x14.
  void add_dir(const ustring& path, uint32_t extra_attributes = 0) {
    entry e;
    e.attributes = 0x10 | extra_attributes;
    add(path, e);
  }
  void add_file(const ustring& path, uint64_t size = 0) {
    entry e;
    e.size = size;
    add(path, e);
  }
  // A symbolic link: to a folder (directory) or a file, with the system attribute or not.
  void add_symlink(const ustring& path, const ustring& print_name, bool relative, bool directory, bool system = false) {
    entry e;
    // A link to a folder carries 0x410 and a link to a file 0x400; the system bit adds 0x4, giving
    // 0x414 or 0x404.
    e.attributes = 0x400 | (directory ? 0x10 : 0) | (system ? 0x4 : 0);
    const ustring substitute = relative ? print_name : ustring("\\??\\") + print_name;
    e.data = reparse_buffer::make_symlink(substitute, print_name, relative ? reparse_buffer::SYMLINK_FLAG_RELATIVE : 0);
    add(path, e);
  }
  // A junction or mount point with its substitute name ("\??\C:\data", "\??\Volume{...}\").
  void add_junction(const ustring& path, const ustring& substitute_name, bool system = false) {
    entry e;
    // 0x410 is directory plus reparse point: a junction is always a folder here, so unlike
    // add_symlink there is no choice.
    e.attributes = 0x410 | (system ? 0x4 : 0);
    e.data = reparse_buffer::make_mount_point(substitute_name, ustring());
    add(path, e);
  }
  // A reparse point of any other tag.
  void add_tagged(const ustring& path, uint32_t tag, bool directory = true) {
    entry e;
    e.attributes = 0x400 | (directory ? 0x10 : 0);
    // The entry has a buffer of the given tag, so the handle route and the directory search both
    // report it.
    e.data = reparse_buffer::make_other(tag);
    add(path, e);
  }
  entry& at(const ustring& path) {
    std::lock_guard<std::mutex> hold(lock_);
    // Throws if the path was never added. The reference is used after the lock is gone, so change
    // an entry only while no other thread uses the fake. It stays valid when others are added,
    // because map elements do not move, and ends when the entry is erased.
    return entries_.at(winfs_fake::key_of(path)).second;
  }
  // Files, volumes and indexes that are still open; 0 at the end of a test shows that each was
  // closed. Directory searches are objects of their own and are not included.
  int open_handles() const {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(handles_.size() + objects_.size());
  }
  // What closing a directory search answers.
  uint32_t find_close_error = 0;

  // An unknown path and an entry with attributes_error both return INVALID_FILE_ATTRIBUTES, and
  // only error tells them apart. On success error is cleared, so an old value cannot be taken for
  // a new failure.
  uint32_t GetFileAttributes(const upath& path, uint32_t& error) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("GetFileAttributes");
    const entry* e = find(path);
    if (!e || e->attributes_error) {
      error = e ? e->attributes_error : win_errors::ERROR_FILE_NOT_FOUND;
      return INVALID_FILE_ATTRIBUTES;
    }
    error = 0;
    return e->attributes;
  }
  uint32_t GetFileSize(const upath& path, uint64_t& size) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("GetFileSize");
    const entry* e = find(path);
    if (!e) return win_errors::ERROR_FILE_NOT_FOUND;
    size = e->size;
    return 0;
  }
  // An error in failing comes first, then a missing entry, then the entry's open_error. An entry
  // without reparse data opens as well; it is GetReparsePoint that then answers
  // ERROR_NOT_A_REPARSE_POINT.
  uint32_t OpenReparsePoint(const upath& path, bool, reparse_handle& handle) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("OpenReparsePoint");
    if (uint32_t e = injected("OpenReparsePoint", path)) return e;
    const entry* e = find(path);
    if (!e) return win_errors::ERROR_FILE_NOT_FOUND;
    if (e->open_error) return e->open_error;
    handle = next_handle_++;
    handles_[handle] = winfs_fake::key_of(path);
    return 0;
  }
  void CloseHandle(reparse_handle handle) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("CloseHandle");
    // A handle is known to one or two of the maps, a file opened by reference to both handles_ and
    // file_names_, so all three are cleared. An unknown handle is ignored.
    handles_.erase(handle);
    objects_.erase(handle);
    file_names_.erase(handle);
  }
  // Works on handles from OpenReparsePoint and OpenFileById alike. The entry is looked up by key
  // at each call, so it has to exist for as long as its handle is used. The buffer is left alone
  // on every error.
  uint32_t GetReparsePoint(reparse_handle handle, uint8_t* buffer, uint32_t capacity, uint32_t& returned) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("GetReparsePoint");
    auto h = handles_.find(handle);
    if (h == handles_.end()) return win_errors::ERROR_INVALID_HANDLE;
    const entry& e = entries_.at(h->second).second;
    if (e.get_error) return e.get_error;
    if (e.data.empty()) return win_errors::ERROR_NOT_A_REPARSE_POINT;
    if (e.data.size() > capacity) return win_errors::ERROR_INSUFFICIENT_BUFFER;
    memcpy(buffer, e.data.data(), e.data.size());
    returned = e.returned >= 0 ? static_cast<uint32_t>(e.returned) : static_cast<uint32_t>(e.data.size());
    return 0;
  }
  // Two kinds of question: a pattern ending in "*" lists a folder, any other names one entry. The
  // results are copied into the search, so later changes to the entries do not disturb a walk
  // already begun.
  std::unique_ptr<reparse_find> FindFirstFile(const upath& pattern, find_data& first, uint32_t& error) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("FindFirstFile");
    std::vector<find_data> found;
    const bool listing = pattern.numelems() > 0 && pattern.stripdir() == ustring("*");
    if (!listing) {
      const entry* e = find(pattern);
      if (!e) {
        error = win_errors::ERROR_FILE_NOT_FOUND;
        return nullptr;
      }
      found.push_back(data_of(pattern.stripdir(), *e));
    } else {
      const std::string folder = winfs_fake::key_of(pattern.parentdir());
      // The folder needs an entry of its own: with only "C:\mnt\d" added, "C:\mnt\*" gives
      // ERROR_PATH_NOT_FOUND.
      auto it = entries_.find(folder);
      if (it == entries_.end()) {
        error = win_errors::ERROR_PATH_NOT_FOUND;
        return nullptr;
      }
      // A listing starts with "." and "..", as on the platform, so a caller has to skip them. "."
      // carries the folder's own attributes and tag, while ".." is a plain directory.
      found.push_back(data_of(".", it->second.second));
      entry parent;
      parent.attributes = 0x10;
      found.push_back(data_of("..", parent));
      // Keeps direct children only. For "c:\mnt" the key "c:\mnt\d" passes, "c:\mnt\d\x" has a
      // further separator and "c:\mnt2" has none at position 6. The order is that of the keys.
      for (const auto& [key, named] : entries_)
        if (key.size() > folder.size() + 1 && key.compare(0, folder.size(), folder) == 0 &&
            key[folder.size()] == '\\' && key.find('\\', folder.size() + 1) == std::string::npos)
          found.push_back(data_of(upath(named.first).stripdir(), named.second));
    }
    error = 0;
    // The first result goes out here and the search continues from the second, so first has to be
    // copied before the vector is moved away.
    first = found.front();
    return std::make_unique<search>(std::move(found), find_close_error);
  }

  // Reparse indexes by the NT name of their volume ("\\DosDevices\\C:"): whether the volume and its
  // index open, the entries in index order (their names below the volume root, "\\data\\link") and
  // the status that ends the walk after them (STATUS_NO_MORE_FILES, or STATUS_NO_SUCH_FILE for an
  // empty index). An entry opened by reference is the entry of root text + name, so its reparse
  // data is what add_junction and the others gave that path.
  struct index_entry {
    // The tag goes into the index record as it stands and is not compared with the buffer of the
    // entry itself, so a test can let the two differ.
    uint32_t tag = 0;
    ustring name;
    uint32_t open_status = 0;
    uint32_t name_status = 0;
  };
  struct volume_index {
    // Joined with an entry's name to find its path: "C:" and "\data\link" give "C:\data\link". It
    // therefore ends without a separator.
    ustring root_text;  // "C:"
    uint32_t volume_status = 0;
    uint32_t index_status = 0;
    uint32_t end_status = STATUS_NO_MORE_FILES;
    std::vector<index_entry> entries;
  };
  void add_index(const ustring& nt_name, const volume_index& index) {
    std::lock_guard<std::mutex> hold(lock_);
    // The name is matched in lower case; adding the same volume again replaces its index.
    indexes_[nt_name.lower().to_std()] = index;
  }

  uint32_t OpenVolume(const ustring& nt_name, reparse_handle& volume) override {
    std::lock_guard<std::mutex> hold(lock_);
    // Counted with the volume's name in the caller's spelling only. There is no count under the
    // bare "OpenVolume".
    count("OpenVolume(" + nt_name.to_std() + ")");
    auto it = indexes_.find(nt_name.lower().to_std());
    if (it == indexes_.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (it->second.volume_status) return it->second.volume_status;
    volume = next_handle_++;
    objects_[volume] = {it->first, 0};
    return 0;
  }
  // Each opened index gets its own position, so two handles walk the same index independently,
  // both from its first entry.
  uint32_t OpenReparseIndex(reparse_handle volume, reparse_handle& index) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("OpenReparseIndex");
    auto it = objects_.find(volume);
    if (it == objects_.end()) return STATUS_INVALID_HANDLE;
    if (uint32_t e = indexes_.at(it->second.first).index_status) return e;
    index = next_handle_++;
    objects_[index] = {it->second.first, 0};
    return 0;
  }
  uint32_t QueryReparseIndex(reparse_handle index, uint8_t (&record)[16]) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("QueryReparseIndex");
    auto it = objects_.find(index);
    if (it == objects_.end()) return STATUS_INVALID_HANDLE;
    const volume_index& v = indexes_.at(it->second.first);
    // The position does not move past the end, so further calls keep returning end_status.
    if (it->second.second >= v.entries.size()) return v.end_status;
    const size_t n = it->second.second++;
    memset(record, 0, sizeof record);
    // References start at 1000, so entry 0 has 1000 and entry 2 has 1002. OpenFileById takes the
    // 1000 off again; the two have to change together.
    const uint64_t reference = 1000 + n;
    // The record is little-endian: the reference in bytes 0 to 7, the tag in 8 to 11 and zeros in
    // the rest. Reference 1000 is 0x3E8 and begins with 0xE8, 0x03.
    for (int i = 0; i < 8; ++i) record[i] = static_cast<uint8_t>(reference >> (8 * i));
    for (int i = 0; i < 4; ++i) record[8 + i] = static_cast<uint8_t>(v.entries[n].tag >> (8 * i));
    return 0;
  }
  uint32_t OpenFileById(reparse_handle volume, uint64_t file_reference, reparse_handle& file) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("OpenFileById");
    auto it = objects_.find(volume);
    if (it == objects_.end()) return STATUS_INVALID_HANDLE;
    const volume_index& v = indexes_.at(it->second.first);
    // The lower bound comes first, because the subtraction is unsigned and would wrap for a
    // reference below 1000.
    if (file_reference < 1000 || file_reference - 1000 >= v.entries.size()) return STATUS_OBJECT_NAME_NOT_FOUND;
    const index_entry& e = v.entries[file_reference - 1000];
    if (e.open_status) return e.open_status;
    file = next_handle_++;
    // Entered in handles_ too, so GetReparsePoint can read the file. Nothing here checks that the
    // path has an entry, so add it before its data is read, or at() throws there.
    handles_[file] = winfs_fake::key_of(v.root_text + e.name);
    file_names_[file] = {e.name, e.name_status};
    return 0;
  }
  uint32_t QueryFileName(reparse_handle file, uint8_t* buffer, uint32_t capacity) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("QueryFileName");
    auto it = file_names_.find(file);
    if (it == file_names_.end()) return STATUS_INVALID_HANDLE;
    if (it->second.second) return it->second.second;
    const uwstring wide(-2, it->second.first);
    const uint64_t bytes = 2 * static_cast<uint64_t>(wide.length());
    // The capacity is tested against 4 before 4 is subtracted, so the unsigned difference cannot
    // wrap. Nothing is written when the name does not fit.
    if (capacity < 4 || bytes > capacity - 4) return STATUS_BUFFER_OVERFLOW;
    // The buffer holds the name's length in bytes, then its 16-bit units, low byte first and
    // without a terminator. "\a" is two units: 04 00 00 00, 5C 00, 61 00, so a capacity of 8 is
    // just enough.
    for (int i = 0; i < 4; ++i) buffer[i] = static_cast<uint8_t>(bytes >> (8 * i));
    for (int64_t i = 0; i < wide.length(); ++i) {
      buffer[4 + 2 * i] = static_cast<uint8_t>(wide.c_str()[i] & 0xFF);
      buffer[5 + 2 * i] = static_cast<uint8_t>(wide.c_str()[i] >> 8);
    }
    return 0;
  }

  // The restore-side calls change the entries; a call named in `failing` ("DeleteFile|c:\\x", key
  // of the path) answers its error instead. Every set reparse point's request is kept.
  std::map<std::string, uint32_t> failing;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> requests() const {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  bool exists(const ustring& path) const {
    std::lock_guard<std::mutex> hold(lock_);
    return find(upath(path)) != nullptr;
  }

  // The parent is not looked for, so a folder can be made under a path that has no entry. Anything
  // at the path, file or folder, gives ERROR_ALREADY_EXISTS.
  uint32_t CreateDirectory(const upath& path) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("CreateDirectory");
    if (uint32_t e = injected("CreateDirectory", path)) return e;
    if (find(path)) return win_errors::ERROR_ALREADY_EXISTS;
    entry e;
    e.attributes = 0x10;
    entries_[winfs_fake::key_of(path)] = {path.image("\\"), e};
    return 0;
  }
  // Looks only at the entry itself: entries below the folder neither stop the call nor go with it.
  // To have it fail with ERROR_DIR_NOT_EMPTY, a test puts that error in failing.
  uint32_t RemoveDirectory(const upath& path) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("RemoveDirectory");
    if (uint32_t e = injected("RemoveDirectory", path)) return e;
    const entry* e = find(path);
    if (!e) return win_errors::ERROR_FILE_NOT_FOUND;
    if (!(e->attributes & 0x10)) return win_errors::ERROR_DIRECTORY;
    entries_.erase(winfs_fake::key_of(path));
    return 0;
  }
  uint32_t DeleteFile(const upath& path) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("DeleteFile");
    if (uint32_t e = injected("DeleteFile", path)) return e;
    const entry* e = find(path);
    if (!e) return win_errors::ERROR_FILE_NOT_FOUND;
    // Folders, including links to folders, have to go through RemoveDirectory.
    if (e->attributes & 0x10) return win_errors::ERROR_ACCESS_DENIED;
    // The read-only bit blocks the delete until the caller clears it with SetFileAttributes.
    if (e->attributes & 0x1) return win_errors::ERROR_ACCESS_DENIED;
    entries_.erase(winfs_fake::key_of(path));
    return 0;
  }
  uint32_t SetFileAttributes(const upath& path, uint32_t attributes) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("SetFileAttributes");
    // A link to a folder with 0x410 that is set to 0x1 ends as 0x411, and a file set to 0x10 does
    // not become a folder.
    if (uint32_t e = injected("SetFileAttributes", path)) return e;
    auto it = entries_.find(winfs_fake::key_of(path));
    if (it == entries_.end()) return win_errors::ERROR_FILE_NOT_FOUND;
    // The kind bits stay the entry's own.
    it->second.second.attributes = (it->second.second.attributes & 0x410) | (attributes & ~0x2200410u);
    return 0;
  }
  // The target need not exist. Whether the link is relative follows from the target path, not from
  // an argument, and the names are then built by the same rule as in add_symlink.
  uint32_t CreateSymbolicLink(const upath& link, const upath& target, bool directory) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("CreateSymbolicLink");
    if (uint32_t e = injected("CreateSymbolicLink", link)) return e;
    if (find(link)) return win_errors::ERROR_ALREADY_EXISTS;
    entry e;
    e.attributes = 0x400 | (directory ? 0x10 : 0);
    const ustring print = target.image("\\");
    const bool relative = !target.isabsolute();
    e.data = reparse_buffer::make_symlink(relative ? print : ustring("\\??\\") + print, print,
                                          relative ? reparse_buffer::SYMLINK_FLAG_RELATIVE : 0);
    entries_[winfs_fake::key_of(link)] = {link.image("\\"), e};
    return 0;
  }
  uint32_t SetReparsePoint(const upath& link, const std::vector<uint8_t>& request) override {
    std::lock_guard<std::mutex> hold(lock_);
    // Recorded before the error checks, so requests() also shows attempts that failed.
    requests_.emplace_back(winfs_fake::key_of(link), request);
    count("SetReparsePoint");
    if (uint32_t e = injected("SetReparsePoint", link)) return e;
    auto it = entries_.find(winfs_fake::key_of(link));
    if (it == entries_.end()) return win_errors::ERROR_FILE_NOT_FOUND;
    // Turns a plain file or folder into a reparse point and replaces any data it had. The bytes
    // are kept as given, without being parsed.
    it->second.second.attributes |= 0x400;
    it->second.second.data = request;
    return 0;
  }

 private:
  // The error set for this call on this path, or 0. The key joins both with a bar, as in
  // "DeleteFile|c:\x", and the error stays in force until the test removes it. The caller holds
  // lock_.
  uint32_t injected(const std::string& call, const upath& path) const {
    auto it = failing.find(call + "|" + winfs_fake::key_of(path));
    return it == failing.end() ? 0 : it->second;
  }

  // A walk over its own copy of the results, so it needs no lock of the provider.
  class search : public reparse_find {
   public:
    search(std::vector<find_data> found, uint32_t close_error) : found_(std::move(found)), close_error_(close_error) {}
    uint32_t next(find_data& entry) override {
      if (next_ >= found_.size()) return win_errors::ERROR_NO_MORE_FILES;
      entry = found_[next_++];
      return 0;
    }
    uint32_t close() override { return close_error_; }

   private:
    std::vector<find_data> found_;
    // Starts at 1, because FindFirstFile has already given out element 0.
    size_t next_ = 1;
    uint32_t close_error_;
  };

  static find_data data_of(const ustring& name, const entry& e) {
    find_data d;
    d.name = name;
    d.attributes = e.attributes;
    if (e.attributes & 0x400) {
      reparse_buffer::contents c;
      // A find_tag set by the test wins over the buffer's tag. A buffer that cannot be parsed
      // gives 0.
      d.reserved0 = e.find_tag ? e.find_tag : (reparse_buffer::parse(e.data.data(), e.data.size(), c) ? c.tag : 0);
    }
    return d;
  }
  // The caller holds lock_. Null means no entry; the pointer ends when that entry is erased.
  const entry* find(const upath& path) const {
    auto it = entries_.find(winfs_fake::key_of(path));
    return it == entries_.end() ? nullptr : &it->second.second;
  }

  std::map<std::string, std::pair<ustring, entry>> entries_;
  std::map<reparse_handle, std::string> handles_;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> requests_;
  std::map<std::string, volume_index> indexes_;
  // The second number is the next entry an index handle will return. A volume handle carries 0
  // there and does not use it.
  std::map<reparse_handle, std::pair<std::string, size_t>> objects_;  // volumes and indexes
  std::map<reparse_handle, std::pair<ustring, uint32_t>> file_names_;
  // Shared by files, volumes and indexes and never counted back, so a closed handle does not come
  // to mean something else.
  reparse_handle next_handle_ = 100;
};

// A service's handle is 100 plus its place in services_. The vector therefore only grows, and a
// deleted service is marked instead of erased, or the handles still open would point at other
// services. Time is the field now, which sleep_ms moves on.
class fake_service_provider : public ServiceProvider, public winfs_fake::counted_calls {
 public:
  struct service {
    ustring name;
    ustring display;
    uint32_t type = SERVICE_WIN32_OWN_PROCESS;
    uint32_t state = SERVICE_RUNNING;
    uint32_t start_type = 2;  // automatic
    uint32_t wait_hint_ms = 0;
    uint32_t status_error = 0;
    uint32_t config_error = 0;  // the sized configuration query fails with it
    // Status reads a stop takes before the service is stopped; -1: it never stops.
    int stop_reads = 1;
    ustring image_path;
    ustring description;
    // A marked service is no longer found by name, so its name can be created again, while handles
    // opened earlier still reach it.
    bool deleted = false;
  };
  // One record of the event log.
  struct event {
    std::string source;
    uint16_t type;
    uint32_t id;
    std::string text;  // "(none)" without a string
  };
  std::vector<event> events() const {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  std::vector<service_status> statuses() const {
    std::lock_guard<std::mutex> hold(lock_);
    return statuses_;
  }
  // The control handler the service main registered.
  service_control_handler handler() const {
    std::lock_guard<std::mutex> hold(lock_);
    return handler_;
  }
  // Errors of the registration calls.
  uint32_t create_error = 0, delete_error = 0, lock_error = 0, event_source_error = 0, handler_error = 0;

  void add_service(const service& s) {
    std::lock_guard<std::mutex> hold(lock_);
    services_.push_back(s);
  }
  // The name has to belong to a service that is not deleted, since the result of the search is
  // used without a check. The reference ends when add_service or CreateService grows the vector.
  service& at(const ustring& name) {
    std::lock_guard<std::mutex> hold(lock_);
    return *by_name(name);
  }
  // The manager, the services and the database lock share one balance: each successful open adds 1
  // and each close takes 1 off, so 0 means that all were given back.
  int open_handles() const {
    std::lock_guard<std::mutex> hold(lock_);
    return open_;
  }
  std::vector<uint32_t> sleeps() const {
    std::lock_guard<std::mutex> hold(lock_);
    return sleeps_;
  }
  uint32_t manager_error = 0;
  // The clock in milliseconds. A test may set it directly to begin at another time.
  uint64_t now = 0;

  uint32_t OpenSCManager(const ustring&, uint32_t, sc_handle& manager) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("OpenSCManager");
    if (manager_error) return manager_error;
    ++open_;
    manager = 1;
    return 0;
  }
  uint32_t OpenService(sc_handle, const ustring& name, uint32_t, sc_handle& handle) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("OpenService");
    service* s = by_name(name);
    if (!s) return win_errors::ERROR_SERVICE_DOES_NOT_EXIST;
    ++open_;
    // The third service added has index 2 and gets handle 102. The other calls take the 100 off
    // again.
    handle = 100 + (s - services_.data());
    return 0;
  }
  void CloseServiceHandle(sc_handle) override {
    std::lock_guard<std::mutex> hold(lock_);
    --open_;
  }
  uint32_t QueryServiceStatus(sc_handle handle, service_status& status) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("QueryServiceStatus");
    service& s = services_.at(static_cast<size_t>(handle - 100));
    if (s.status_error) return s.status_error;
    // With stop_reads 3, two reads after the stop request still show the stop as pending and the
    // third shows SERVICE_STOPPED. With the default 1 the first read does. At -1 or 0 the
    // countdown never runs and the service stays pending, which lets a test reach a timeout.
    if (s.state == SERVICE_STOP_PENDING && s.stop_reads > 0 && --s.stop_reads == 0) s.state = SERVICE_STOPPED;
    status.current_state = s.state;
    status.wait_hint_ms = s.wait_hint_ms;
    return 0;
  }
  uint32_t StartService(sc_handle handle) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("StartService");
    // Running at once, without a pending state. stop_reads is not refilled, so a test that stops
    // the same service again sets it anew.
    services_.at(static_cast<size_t>(handle - 100)).state = SERVICE_RUNNING;
    return 0;
  }
  uint32_t ControlService(sc_handle handle, uint32_t, service_status& status) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("ControlService");
    service& s = services_.at(static_cast<size_t>(handle - 100));
    // Which control was sent is not looked at: each one starts a stop. The read that completes it
    // is counted in QueryServiceStatus.
    s.state = SERVICE_STOP_PENDING;
    status.current_state = s.state;
    status.wait_hint_ms = s.wait_hint_ms;
    return 0;
  }
  uint32_t QueryServiceConfig(sc_handle handle, uint32_t buffer_size, uint32_t& needed, uint32_t& start_type) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("QueryServiceConfig");
    const service& s = services_.at(static_cast<size_t>(handle - 100));
    // Answers the usual two-step query: a first call with a small buffer learns the size, 36, and
    // the second gets the data. config_error comes after this check, so it reaches only the second
    // call.
    if (buffer_size < 36) {
      needed = 36;
      return win_errors::ERROR_INSUFFICIENT_BUFFER;
    }
    if (s.config_error) return s.config_error;
    start_type = s.start_type;
    return 0;
  }
  uint32_t EnumServicesStatus(sc_handle, uint32_t, uint32_t, uint32_t buffer_size, uint32_t& needed,
                              std::vector<service_entry>& out) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("EnumServicesStatus");
    // 44 bytes are charged for each service, so two services need 88. A smaller buffer gets
    // ERROR_MORE_DATA with needed set, and out is left as it was.
    needed = static_cast<uint32_t>(44 * services_.size());
    // Without services needed is 0 and the call succeeds at once, leaving out as the caller passed
    // it.
    if (buffer_size < needed || services_.empty()) return services_.empty() ? 0 : win_errors::ERROR_MORE_DATA;
    out.clear();
    for (const service& s : services_) out.push_back({s.name, s.display, s.type});
    return 0;
  }
  uint32_t CreateService(sc_handle, const ustring& name, const ustring& image_path, sc_handle& handle) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("CreateService");
    if (create_error) return create_error;
    if (by_name(name)) return 1073;  // ERROR_SERVICE_EXISTS
    service made;
    made.name = made.display = name;
    // A new service is stopped until StartService, unlike one from add_service, whose default is
    // running. The other fields keep the defaults of the struct.
    made.state = SERVICE_STOPPED;
    made.image_path = image_path;
    services_.push_back(made);
    ++open_;
    handle = 100 + static_cast<sc_handle>(services_.size() - 1);
    return 0;
  }
  uint32_t DeleteService(sc_handle handle) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("DeleteService");
    if (delete_error) return delete_error;
    services_.at(static_cast<size_t>(handle - 100)).deleted = true;
    return 0;
  }
  uint32_t ChangeServiceDescription(sc_handle handle, const ustring& description) override {
    std::lock_guard<std::mutex> hold(lock_);
    services_.at(static_cast<size_t>(handle - 100)).description = description;
    return 0;
  }
  uint32_t LockServiceDatabase(sc_handle, int64_t& lock) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("LockServiceDatabase");
    if (lock_error) return lock_error;
    lock = 7;
    // A held database lock counts as an open handle, so a missing unlock shows in open_handles().
    ++open_;
    return 0;
  }
  void UnlockServiceDatabase(int64_t) override {
    std::lock_guard<std::mutex> hold(lock_);
    --open_;
  }
  // The main runs at once on the calling thread.
  uint32_t StartServiceCtrlDispatcher(const ustring& name, const service_main_function& main) override {
    {
      // The lock covers only the count. The service main calls back into this provider, for
      // example to register its handler, and would hang if the lock were still held.
      std::lock_guard<std::mutex> hold(lock_);
      count("StartServiceCtrlDispatcher");
    }
    stringlist arguments;
    arguments.push_back(name);
    main(arguments);
    return 0;
  }
  uint32_t RegisterServiceCtrlHandler(const ustring&, const service_control_handler& handler,
                                      int64_t& status_handle) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (handler_error) return handler_error;
    // Kept so that a test can take it with handler() and send controls itself. With handler_error
    // set nothing is stored.
    handler_ = handler;
    status_handle = 5;
    return 0;
  }
  uint32_t SetServiceStatus(int64_t, const service_status& status) override {
    std::lock_guard<std::mutex> hold(lock_);
    statuses_.push_back(status);
    return 0;
  }
  uint32_t RegisterEventSource(const ustring& name, int64_t& source) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("RegisterEventSource");
    if (event_source_error) return event_source_error;
    sources_.push_back(name.to_std());
    // The source is its place in sources_ plus 1, so the first one is 1 and 0 is never given out.
    // ReportEvent takes the 1 off to find the name.
    source = static_cast<int64_t>(sources_.size());
    return 0;
  }
  uint32_t ReportEvent(int64_t source, uint16_t type, uint32_t id, const ustring* text) override {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back({sources_.at(static_cast<size_t>(source - 1)), type, id, text ? text->to_std() : "(none)"});
    return 0;
  }
  // The name stays in sources_, since removing it would shift the numbers of the sources that are
  // still open.
  void DeregisterEventSource(int64_t) override {}

  uint64_t tick_ms() override {
    std::lock_guard<std::mutex> hold(lock_);
    return now;
  }
  // Returns at once and moves the clock instead: two sleeps of 500 put tick_ms() 1000 further on.
  // A wait loop with a timeout thus runs to its end without real waiting.
  void sleep_ms(uint32_t ms) override {
    std::lock_guard<std::mutex> hold(lock_);
    sleeps_.push_back(ms);
    now += ms;
  }

 private:
  // The caller holds lock_. Letter case does not matter and deleted services are skipped; null if
  // nothing matches.
  service* by_name(const ustring& name) {
    for (service& s : services_)
      if (!s.deleted && s.name.equals_nocase(name)) return &s;
    return nullptr;
  }
  std::vector<service> services_;
  std::vector<event> events_;
  std::vector<service_status> statuses_;
  std::vector<std::string> sources_;
  service_control_handler handler_;
  std::vector<uint32_t> sleeps_;
  int open_ = 0;
};

// A volume of the fake volume provider: its GUID path, mount paths, file system and flags.
inline fake_volume_provider::volume fake_volume_of(const char* guid, std::initializer_list<const char*> mounts,
                                                   const char* fs, uint32_t flags) {
  // The label stays empty and info_error 0, so GetVolumeInformation succeeds for this volume.
  fake_volume_provider::volume v;
  v.guid = guid;
  for (const char* m : mounts) v.mount_paths.push_back(ustring(m));
  v.info.fs_name = fs;
  v.info.flags = flags;
  return v;
}

inline stringlist stringlist_of(std::initializer_list<const char*> texts) {
  stringlist out;
  for (const char* t : texts) out.push_back(ustring(t));
  return out;
}

// Accounts, groups and domains are answered from tables. File calls look for a configured failure
// first and then go on to this machine's provider, while compression, sparse, encryption and
// short-name changes are only recorded. The lock is not held during calls to the machine's
// provider.
class fake_security_provider : public SecurityProvider, public winfs_fake::counted_calls {
 public:
  struct account {
    ustring name;
    ustring domain;
    uint32_t use = 1;
    uint32_t error = 0;  // the look-up fails with it
  };
  struct domain {
    ustring dns_name;
    uint32_t error = 0;
  };
  // A call of SetFileSecurity as it was made.
  struct security_set {
    std::string path;
    uint32_t information;
    std::vector<uint8_t> descriptor;
  };

  void add_account(const qkaSID& sid, const account& a) {
    std::lock_guard<std::mutex> hold(lock_);
    // The key is the SID in text form, so two qkaSID objects with the same image share an account.
    accounts_[key_of(sid)] = a;
  }
  void set_groups(const qkaSID& user, std::vector<qkaSID> groups, uint32_t error = 0) {
    std::lock_guard<std::mutex> hold(lock_);
    // An error other than 0 is answered in place of the groups. A user that was never set gives
    // ERROR_NONE_MAPPED, which is different from a user with an empty list.
    groups_[key_of(user)] = {error, std::move(groups)};
  }
  void set_local_groups(const ustring& user, stringlist groups, uint32_t error = 0) {
    std::lock_guard<std::mutex> hold(lock_);
    // The user name is matched without regard to letter case.
    local_groups_[user.lower().to_std()] = {error, std::move(groups)};
  }
  void add_domain(const ustring& flat, const domain& d) {
    std::lock_guard<std::mutex> hold(lock_);
    // Kept under the name as written, so GetDnsDomainName has to ask in the same letter case.
    domains_[flat.to_std()] = d;
  }
  // GetFileSecurity of a path answers these bytes (or the error) instead of this machine's.
  void set_descriptor(const ustring& path, std::vector<uint8_t> bytes, uint32_t error = 0) {
    std::lock_guard<std::mutex> hold(lock_);
    // Holds for this path alone, not for those below it. The bytes come back whole, whatever part
    // of the security information was asked for.
    descriptors_[winfs_fake::key_of(path)] = {error, std::move(bytes)};
  }
  // The next `times` calls of a kind ("CreateFile", "SetFileSecurity", ...) on the path fail with
  // the error (-1: every later call).
  void fail(const std::string& call, const ustring& path, uint32_t error, int times = -1) {
    std::lock_guard<std::mutex> hold(lock_);
    // With times 2 the next two calls fail and the third goes through. Calling again for the same
    // call and path replaces both numbers. GetFileSecurity does not look here: its error is set
    // with set_descriptor.
    failures_[call + "|" + winfs_fake::key_of(path)] = {error, times};
  }
  // The access check of the path answers "not granted".
  void deny_write(const ustring& path) {
    std::lock_guard<std::mutex> hold(lock_);
    denied_.insert(winfs_fake::key_of(path));
  }
  std::vector<security_set> security_sets() const {
    std::lock_guard<std::mutex> hold(lock_);
    return sets_;
  }

  // Seconds each account look-up takes on the fake clock.
  double lookup_seconds = 0.001;
  // One answer for every SID: CheckTokenMembership does not look at which group is asked about.
  bool admin_member = false;
  uint32_t membership_error = 0;
  ustring computer_name = ustring("host.example.test");
  uint32_t computer_error = 0;
  std::set<std::string> entry_points = {"GetLargePageMinimum"};
  // SetFileSecurity changes the files too (else it is only recorded).
  bool apply_security = false;

  bool exports(const char* entry_point) override {
    std::lock_guard<std::mutex> hold(lock_);
    return entry_points.count(entry_point) != 0;
  }
  uint32_t LookupAccountSid(const qkaSID& sid, ustring& name, ustring& dom, uint32_t& use) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("LookupAccountSid");
    // Time passes before the search, so look-ups that fail cost as much as those that succeed.
    now_ += lookup_seconds;
    auto it = accounts_.find(key_of(sid));
    if (it == accounts_.end()) return win_errors::ERROR_NONE_MAPPED;
    if (it->second.error) return it->second.error;
    name = it->second.name;
    dom = it->second.domain;
    use = it->second.use;
    return 0;
  }
  uint32_t GetGroupSids(const qkaSID& user, std::vector<qkaSID>& groups) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("GetGroupSids");
    auto it = groups_.find(key_of(user));
    if (it == groups_.end()) return win_errors::ERROR_NONE_MAPPED;
    if (it->second.first) return it->second.first;
    groups = it->second.second;
    return 0;
  }
  uint32_t GetLocalGroups(const ustring& user, stringlist& groups) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("GetLocalGroups");
    auto it = local_groups_.find(user.lower().to_std());
    if (it == local_groups_.end()) return 2221;
    if (it->second.first) return it->second.first;
    groups = it->second.second;
    return 0;
  }
  uint32_t CheckTokenMembership(const qkaSID&, bool& member) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("CheckTokenMembership");
    member = admin_member;
    return membership_error;
  }
  uint32_t GetDnsDomainName(const ustring& flat, ustring& dns) override {
    std::lock_guard<std::mutex> hold(lock_);
    count("GetDnsDomainName");
    auto it = domains_.find(flat.to_std());
    if (it == domains_.end()) return win_errors::ERROR_NO_SUCH_DOMAIN;
    if (it->second.error) return it->second.error;
    dns = it->second.dns_name;
    return 0;
  }
  uint32_t GetComputerDnsName(ustring& name) override {
    std::lock_guard<std::mutex> hold(lock_);
    name = computer_name;
    return computer_error;
  }
  double seconds() override {
    std::lock_guard<std::mutex> hold(lock_);
    return now_;
  }

  // The pattern of the file calls: failure() counts the call and may answer it, and otherwise the
  // real file is used. failure() locks by itself, so lock_ must not be held here.
  uint32_t GetFileAttributes(const upath& path, uint32_t& attributes) override {
    if (uint32_t e = failure("GetFileAttributes", path)) return e;
    return machine().GetFileAttributes(path, attributes);
  }
  uint32_t SetFileAttributes(const upath& path, uint32_t attributes) override {
    if (uint32_t e = failure("SetFileAttributes", path)) return e;
    return machine().SetFileAttributes(path, attributes);
  }
  uint32_t CreateDirectory(const upath& path) override {
    if (uint32_t e = failure("CreateDirectory", path)) return e;
    return machine().CreateDirectory(path);
  }
  uint32_t CreateFile(const upath& path, uint32_t disposition, protection security, bool& existed) override {
    if (uint32_t e = failure("CreateFile", path)) return e;
    return machine().CreateFile(path, disposition, security, existed);
  }
  uint32_t DeleteFile(const upath& path) override {
    if (uint32_t e = failure("DeleteFile", path)) return e;
    return machine().DeleteFile(path);
  }
  uint32_t GetFileSecurity(const upath& path, uint32_t information, std::vector<uint8_t>& descriptor) override {
    {
      // The lock ends with this block, before the machine's provider is asked for a path without a
      // stored descriptor.
      std::lock_guard<std::mutex> hold(lock_);
      count("GetFileSecurity");
      auto it = descriptors_.find(winfs_fake::key_of(path));
      if (it != descriptors_.end()) {
        if (it->second.first) return it->second.first;
        descriptor = it->second.second;
        return 0;
      }
    }
    return machine().GetFileSecurity(path, information, descriptor);
  }
  uint32_t SetFileSecurity(const upath& path, uint32_t information, const uint8_t* descriptor, size_t size) override {
    if (uint32_t e = failure("SetFileSecurity", path)) return e;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // The bytes are copied, since the pointer belongs to the caller. The call is recorded before
      // it is applied, so it also appears when the machine's provider then refuses it; an error
      // set with fail() returns earlier and leaves no record.
      sets_.push_back({path.image("\\").to_std(), information, std::vector<uint8_t>(descriptor, descriptor + size)});
    }
    return apply_security ? machine().SetFileSecurity(path, information, descriptor, size) : 0;
  }
  uint32_t CheckWriteAccess(const upath& path, bool& granted) override {
    // An injected error means that the check itself failed. A path given to deny_write is
    // different: the call succeeds and granted is false.
    if (uint32_t e = failure("CheckWriteAccess", path)) return e;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (denied_.count(winfs_fake::key_of(path))) {
        granted = false;
        return 0;
      }
    }
    return machine().CheckWriteAccess(path, granted);
  }
  uint32_t SetCompression(const upath& path, bool on) override {
    if (uint32_t e = failure("SetCompression", path)) return e;
    // The file itself is not changed, and the record names the change without the path. A call
    // that fails by fail() is not recorded.
    record(on ? "SetCompression(on)" : "SetCompression(off)");
    return 0;
  }
  uint32_t SetSparse(const upath& path) override {
    if (uint32_t e = failure("SetSparse", path)) return e;
    record("SetSparse");
    return 0;
  }
  uint32_t SetEncryption(const upath& path, bool on) override {
    if (uint32_t e = failure("SetEncryption", path)) return e;
    record(on ? "SetEncryption(on)" : "SetEncryption(off)");
    return 0;
  }
  uint32_t SetFileShortName(const upath& path, const ustring&) override {
    if (uint32_t e = failure("SetFileShortName", path)) return e;
    record("SetFileShortName");
    return 0;
  }
  uint32_t GetModuleFileName(ustring& path) override { return machine().GetModuleFileName(path); }
  uint64_t GetLargePageMinimum() override { return 2 * 1024 * 1024; }

  // The calls of the property changes, in order ("SetCompression(on)", "SetSparse", ...).
  std::vector<std::string> changes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return changes_;
  }

 private:
  // This member hides winfs_fake::key_of inside the class, which is why the path look-ups here
  // spell out the namespace.
  static std::string key_of(const qkaSID& sid) { return sid.image().to_std(); }
  static SecurityProvider& machine() { return linux_security_provider(); }
  // Counts the call and uses up one of its planned failures. A count above 0 goes down to 0 and
  // then no longer fails, while -1 is never lowered and fails each time. It takes the lock, so the
  // caller must not hold it.
  uint32_t failure(const std::string& call, const upath& path) {
    std::lock_guard<std::mutex> hold(lock_);
    count(call);
    auto it = failures_.find(call + "|" + winfs_fake::key_of(path));
    if (it == failures_.end() || it->second.second == 0) return 0;
    if (it->second.second > 0) --it->second.second;
    return it->second.first;
  }
  void record(const std::string& change) {
    std::lock_guard<std::mutex> hold(lock_);
    changes_.push_back(change);
  }

  std::map<std::string, account> accounts_;
  std::map<std::string, std::pair<uint32_t, std::vector<qkaSID>>> groups_;
  std::map<std::string, std::pair<uint32_t, stringlist>> local_groups_;
  std::map<std::string, domain> domains_;
  std::map<std::string, std::pair<uint32_t, std::vector<uint8_t>>> descriptors_;
  // The error and the number of failures left.
  std::map<std::string, std::pair<uint32_t, int>> failures_;
  std::set<std::string> denied_;
  std::vector<security_set> sets_;
  std::vector<std::string> changes_;
  double now_ = 1000;
};

// The two process-wide mount tables as they stand, put back at the end of the scope: what a test
// stores in them, or the code it runs does, never reaches the next test of the process.
class mount_tables_scope {
 public:
  // Both tables are copied when the scope begins; whatever is stored later is undone by putting
  // these copies back.
  mount_tables_scope()
      : mount_points_(win_mount_points_mapping().snapshot()), path_map_(win_fs_path_map().snapshot()) {}
  ~mount_tables_scope() {
    win_mount_points_mapping().restore(mount_points_);
    win_fs_path_map().restore(path_map_);
  }
  // A copy would put the tables back a second time, at the end of its own life.
  mount_tables_scope(const mount_tables_scope&) = delete;
  mount_tables_scope& operator=(const mount_tables_scope&) = delete;

 private:
  const mount_point_table::entries mount_points_, path_map_;
};

// The four fakes and this layer's path services, installed for a scope; this machine's providers
// and the path layer's stand-in again afterwards. Every cache built meanwhile is dropped both ways,
// and the mount tables the fakes' volumes fill are put back as they were.
class winfs_fakes {
 public:
  // Installs pointers to the members below, so the object has to stay where it is. The path
  // services come last because the providers answer them, and the destructor undoes the steps in
  // reverse.
  winfs_fakes() {
    install_volume_provider(&volumes);
    install_reparse_provider(&reparse);
    install_service_provider(&services);
    install_security_provider(&security);
    install_winfs_path_services();
  }
  ~winfs_fakes() {
    // Null goes back to the defaults and not to what was installed before, so one scope inside
    // another would leave the outer one without its fakes.
    path_services::install(nullptr);
    install_security_provider(nullptr);
    install_service_provider(nullptr);
    install_reparse_provider(nullptr);
    install_volume_provider(nullptr);
  }
  // The installed pointers lead into this object; a copy's destructor would uninstall the fakes
  // while the original still needs them.
  winfs_fakes(const winfs_fakes&) = delete;
  winfs_fakes& operator=(const winfs_fakes&) = delete;

 private:
  // First made, last put back: after every provider is gone.
  mount_tables_scope tables_;

 public:
  // Declared after tables_, so the fakes are destroyed before the mount tables are put back. By
  // then the destructor body has already uninstalled them.
  fake_volume_provider volumes;
  fake_reparse_provider reparse;
  fake_service_provider services;
  fake_security_provider security;
};

// The machine as another Windows release for a scope, by its version code: 9 (NT 4 server), 10
// (2000), 16 (Vista), 17 (Server 2008), 18 (7), 21 (Server 2012) or 25 (Server 2016, the default).
class windows_version_scope {
 public:
  explicit windows_version_scope(int32_t code) {
    win_version::identity id;
    struct row {
      int32_t code;
      uint32_t major, minor;
      uint8_t product_type;
      uint32_t actual_major, actual_minor;
    };
    // The last two columns are the actual version, which differs from the reported one only for
    // code 25: 6.3 is reported and 10.0 is actual. The product type is 1 for codes 16 and 18 and 3
    // for the others.
    static const row rows[] = {{9, 4, 0, 3, 4, 0},  {10, 5, 0, 3, 5, 0}, {16, 6, 0, 1, 6, 0}, {17, 6, 0, 3, 6, 0},
                               {18, 6, 1, 1, 6, 1}, {21, 6, 2, 3, 6, 2}, {25, 6, 3, 3, 10, 0}};
    for (const row& r : rows) {
      // A code without a row leaves id at its defaults, so a misspelled code raises no error.
      if (r.code != code) continue;
      id.major = r.major;
      id.minor = r.minor;
      id.product_type = r.product_type;
      id.actual_major = r.actual_major;
      id.actual_minor = r.actual_minor;
    }
    // The new identity is set first and the version information discarded after it, so that what
    // is built next comes from the new identity and not from the old one.
    win_version::set(id);
    win_os_version_info::discard();
  }
  ~windows_version_scope() {
    win_version::reset();
    win_os_version_info::discard();
  }
  windows_version_scope(const windows_version_scope&) = delete;
  windows_version_scope& operator=(const windows_version_scope&) = delete;
};
