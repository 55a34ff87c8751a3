/*
 * Works out which drives a backup on this cluster node leaves out. GetClusterVolumesList opens the
 * cluster, walks its resources by index and, for the physical disks it picks by state and owner,
 * has GetDriveLettersForClusterDisk fetch the property list that partition_names turns into device
 * names. The cluster calls go through the slot behind cluster_api(), where a built-in provider
 * that finds nothing answers until another is installed. init_cluster_api() must succeed before
 * the cluster is opened. remove_listed_entries can take such drives out of a list of volumes.
 */
#include "winfs/cluster_disks.h"

#include <atomic>
#include <cstdint>
#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "base/output.h"
#include "platform/osversion.h"
#include "winfs/volumeinfo.h"

namespace {

// This machine is in no failover cluster and has no cluster library.
class cd_absent final : public ClusterApi {
 public:
  bool Load() override { return false; }
  ustring ComputerName(int32_t) override { return ustring(); }
  int64_t OpenCluster(const ustring&) override { return 0; }
  void CloseCluster(int64_t) override {}
  // Sets both the return value and first, so a walk over the resources ends at index 0.
  uint32_t EnumResource(int64_t, uint32_t, ustring&, uint32_t& first) override { return first = ERROR_NO_MORE_ITEMS; }
  int64_t OpenResource(int64_t, const ustring&, uint32_t& error) override {
    error = 1;
    return 0;
  }
  void CloseResource(int64_t) override {}
  uint32_t ResourceType(int64_t, ustring&, uint32_t& first) override { return first = 1; }
  uint32_t ResourceClass(int64_t, uint32_t&) override { return 1; }
  uint32_t DiskInfo(int64_t, std::vector<uint8_t>&) override { return 1; }
  int32_t ResourceState(int64_t, ustring&) override { return -1; }
};

// Holds a plain pointer and never deletes it: the installer keeps the provider alive for as long
// as it may be called.
std::atomic<ClusterApi*> cd_installed{nullptr};

constexpr uint32_t kCdPartitionInfo = 8;

// Reads a little-endian word byte by byte, so at needs no alignment. There is no bounds check: the
// caller makes sure that at + 4 is within the list.
uint32_t cd_u32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

ustring cd_error_text(uint32_t e) { return platerror(static_cast<int32_t>(e)).describe(); }

// A resource handle closed once, when the holder goes.
class cluster_resource_guard {
 public:
  cluster_resource_guard(ClusterApi& api, int64_t resource) : api_(api), resource_(resource) {}
  ~cluster_resource_guard() { release(); }
  cluster_resource_guard(const cluster_resource_guard&) = delete;
  cluster_resource_guard& operator=(const cluster_resource_guard&) = delete;
  // Clearing the handle makes a second call, such as the destructor's after an early release, do
  // nothing.
  void release() {
    if (resource_) api_.CloseResource(resource_);
    resource_ = 0;
  }

 private:
  ClusterApi& api_;
  int64_t resource_;
};

}  // namespace

ClusterApi& cluster_api() {
  static cd_absent absent;
  ClusterApi* p = cd_installed.load();
  return p ? *p : absent;
}

void install_cluster_api(ClusterApi* api) { cd_installed.store(api); }

// The edition is tested first, so on other editions the library is not even loaded.
bool init_cluster_api() { return win_os_version_info::is_server_os() && cluster_api().Load(); }

stringlist partition_names(const std::vector<uint8_t>& list) {
  stringlist out;
  size_t at = 0;
  while (at + 4 <= list.size()) {
    const uint32_t syntax = cd_u32(list, at);
    // The end marker is a lone syntax word with no length after it, so it is tested before the 8
    // header bytes are required.
    if (syntax == 0 || at + 8 > list.size()) break;
    const uint64_t length = cd_u32(list, at + 4);
    // Rounds up to a multiple of 4, so 10 becomes 12. In 64 bits a length close to the u32 maximum
    // cannot wrap to a small value and slip through the check below.
    const uint64_t padded = (length + 3) & ~uint64_t(3);
    if (at + 8 + padded > list.size()) {
      debug::printf("partition_names: a value of %llu bytes runs past the list's end",
                    static_cast<unsigned long long>(length));
      break;
    }
    // The type is in the high half: 0x00080003 >> 16 is 8. A value under 4 bytes has no room for
    // the flags word, so it is stepped over like an entry of another type.
    if ((syntax >> 16) == kCdPartitionInfo && length >= 4) {
      std::u16string name;
      bool terminated = false;
      // The name starts after 8 header bytes and 4 flag bytes, and is bounded by the unpadded
      // length, so padding zeros cannot pass for a terminator. For "F:" with length 10 at offset
      // 0, the units are at 12, 14 and 16, the last being the NUL.
      for (size_t i = at + 12; i + 1 < at + 8 + length; i += 2) {
        const char16_t unit = static_cast<char16_t>(list[i] | (list[i + 1] << 8));
        if (unit == 0) {
          terminated = true;
          break;
        }
        name.push_back(unit);
      }
      if (!terminated) {
        debug::printf("partition_names: a device name without its terminator ends the list");
        break;
      }
      out.push_back(name.empty() ? ustring() : ustring(-2, name.c_str()));
    }
    // Advances by the padded length, also over entries of other types: a value of 3 bytes moves at
    // by 8 + 4 = 12.
    at += 8 + padded;
  }
  return out;
}

stringlist VolumeInfo::GetDriveLettersForClusterDisk(int64_t resource, const stringlist& local_volumes) {
  stringlist out;
  ClusterApi& api = cluster_api();
  uint32_t resource_class = 0;
  // The class is looked at only when the call succeeded; a failed call and a resource that is not
  // storage both give an empty list.
  if (api.ResourceClass(resource, resource_class) != 0 || resource_class != ClusterApi::CLUS_RESCLASS_STORAGE)
    return out;
  std::vector<uint8_t> list;
  if (api.DiskInfo(resource, list) != 0) return out;
  for (const ustring& device : partition_names(list)) {
    ustring drive = device;
    // Brings names to the form of the local volume list: "E:" and "E:\" both end up as "E:\".
    // Without this the comparison below would miss a local drive.
    while (drive.bytelength() > 0 && drive.c_str()[drive.bytelength() - 1] == '\\')
      drive = drive.substr(0, drive.bytelength() - 1);
    drive = drive + "\\";
    bool local = false;
    for (const ustring& v : local_volumes) local = local || v.equals_nocase(drive);
    if (local)
      debug::printf(
          "VolumeInfo::GetDriveLettersForClusterDisk: Cluster drive '%s' is also a local drive. This will be "
          "available for backup",
          drive.c_str());
    else
      out.push_back(drive);
  }
  return out;
}

stringlist VolumeInfo::GetClusterVolumesList(bool all_cluster_disks, const stringlist& local_volumes) {
  debug::printf("VolumeInfo::GetClusterVolumesList: Local volumes list: %s", local_volumes.join(' ').c_str());
  stringlist result;
  ClusterApi& api = cluster_api();
  if (init_cluster_api()) {
    const ustring name = api.ComputerName(0), physical = api.ComputerName(4);
    debug::printf("VolumeInfo::GetClusterVolumesList(): wcompname '%s', wphyscompname '%s', all_cluster_disks = %d",
                  name.c_str(), physical.c_str(), all_cluster_disks ? 1 : 0);
    if (name.isempty()) {
      output::msg(output::MSG_ERROR, "<8763>Cannot get Computer Name.");
    } else {
      debug::printf("Opening Cluster with Computer name: %s", name.c_str());
      int64_t cluster = api.OpenCluster(name);
      if (!cluster) {
        debug::printf("Cannot open Cluster with Computer name - opening default cluster group");
        // An empty name asks for the local cluster, as a second chance when the named one does not
        // open.
        cluster = api.OpenCluster(ustring());
      }
      if (cluster) {
        output::msg(output::MSG_INFO, "<8767>Opened Cluster.");
        for (uint32_t index = 0;; ++index) {
          ustring resource_name;
          uint32_t first = 0;
          // e is the final answer and first that of the sizing call; first serves the trace only,
          // and the decisions below rest on e.
          const uint32_t e = api.EnumResource(cluster, index, resource_name, first);
          if (trace_on()) {
            debug::printf("GetClusterVolumesList ClusterEnum() #1 returned %s", cd_error_text(first).c_str());
            if (first == ClusterApi::ERROR_MORE_DATA)
              debug::printf("GetClusterVolumesList ClusterEnum() #2 returned %s", cd_error_text(e).c_str());
          }
          // Has to come before the general error test, which would take the end for one failed
          // entry and move on to the next index.
          if (e == ClusterApi::ERROR_NO_MORE_ITEMS) break;
          if (e != 0) {
            output::msg(output::MSG_INFO, "Cannot get next cluster resource, skipping.");
            continue;
          }
          debug::printf("GetClusterVolumesList calling OpenClusterResource(%s)", resource_name.c_str());
          uint32_t open_error = 0;
          const int64_t resource = api.OpenResource(cluster, resource_name, open_error);
          if (trace_on())
            debug::printf("GetClusterVolumesList OpenClusterResouce() returned %p, GetLastError: %s",
                          reinterpret_cast<void*>(static_cast<intptr_t>(resource)), cd_error_text(open_error).c_str());
          if (!resource) {
            output::msg(output::MSG_WARNING, "<8768>Cannot open cluster resource: %s", resource_name.c_str());
            continue;
          }
          // Closes the resource on each way out of this pass, the continue statements included,
          // and before CloseCluster below.
          cluster_resource_guard hold(api, resource);
          ustring type;
          const uint32_t t = api.ResourceType(resource, type, first);
          if (trace_on()) {
            debug::printf("GetClusterVolumesList ClusterResourceControl() #1 GetLastError: %s",
                          cd_error_text(first).c_str());
            if (first == ClusterApi::ERROR_MORE_DATA)
              debug::printf("GetClusterVolumesList ClusterResourceControl() #2 GetLastError: %s",
                            cd_error_text(t).c_str());
          }
          if (t) {
            output::msg(output::MSG_INFO, "Cannot determine resource type of '%s', skipping. %s", resource_name.c_str(),
                        cd_error_text(t).c_str());
            continue;
          }
          debug::printf("'%s' is a '%s'", resource_name.c_str(), type.c_str());
          // An exact comparison, case included: "physical disk" and "Physical Disk Plus" are both
          // passed over.
          if (type.to_std() != "Physical Disk") continue;
          ustring owner;
          const int32_t state = api.ResourceState(resource, owner);
          const bool online = state == static_cast<int32_t>(ClusterApi::CLUSTER_RESOURCE_ONLINE);
          // With all_cluster_disks set, each online disk is listed whoever owns it. Otherwise a
          // disk is listed unless this node owns it and it is online: on node N1, an online disk
          // of "n1" stays in the backup, while one owned by N2 or one offline is left out. A
          // failed state query, such as -1, counts as not online.
          const bool listed = all_cluster_disks ? online : (!owner.equals_nocase(physical) || !online);
          if (listed)
            for (const ustring& drive : GetDriveLettersForClusterDisk(resource, local_volumes)) result.push_back(drive);
        }
        api.CloseCluster(cluster);
      }
    }
  }
  if (!result.isempty())
    output::msg(output::MSG_INFO, "<8770>Cluster drive(s) %s will not be available for backup.",
                result.join(' ').c_str());
  return result;
}

void remove_listed_entries(const stringlist& remove, stringlist& list) {
  if (remove.isempty() || list.isempty()) return;
  stringlist kept;
  for (const ustring& entry : list) {
    bool listed = false;
    for (const ustring& r : remove) listed = listed || r.equals_nocase(entry);
    if (!listed) kept.push_back(entry);
  }
  list = kept;
}
