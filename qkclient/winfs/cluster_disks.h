// Cluster disks: on a node of a failover cluster, the "Physical Disk" resources whose drives another
// node owns, or that are offline, are no local drives of this node and are left out of a backup.
// The cluster is asked through ClusterApi, the cluster library bound at run time ("ClusApi.dll";
// this machine has none, so every answer is the empty list). Only a server edition asks.
//
// The disk information is the platform's property value list: entries of a u32 syntax word (low 16
// bits the format, high 16 bits the type), a u32 byte length and the value padded with zeros to a
// multiple of 4; a syntax word of 0 ends the list. An entry of type 8 (partition information) holds
// a u32 flags word and the partition's device name as NUL-terminated UTF-16 text.
//
// Thread safety: no state of its own; the library slot is atomic.
#pragma once

#include <cstdint>
#include <vector>

#include "text/stringlist.h"
#include "text/ustring.h"

// The cluster library's calls as the disk list asks them; the provider sizes its own buffers.
class ClusterApi {
 public:
  enum : uint32_t {
    ERROR_MORE_DATA = 234,
    ERROR_NO_MORE_ITEMS = 259,
    CLUSTER_RESOURCE_ONLINE = 2,
    CLUS_RESCLASS_STORAGE = 1,
  };
  virtual ~ClusterApi() = default;
  // The library loads and its nine entry points are found.
  virtual bool Load() = 0;
  // GetComputerNameExW: 0 the NetBIOS name, 4 the physical NetBIOS name; empty on failure.
  virtual ustring ComputerName(int32_t format) = 0;
  // OpenCluster by name (empty: the local cluster); 0 for none.
  virtual int64_t OpenCluster(const ustring& name) = 0;
  virtual void CloseCluster(int64_t cluster) = 0;
  // The name of resource `index`: 0, ERROR_NO_MORE_ITEMS after the last, or another error. first:
  // the answer of the first call, made with an empty buffer (ERROR_MORE_DATA when a second call,
  // with the buffer sized, gave the answer).
  virtual uint32_t EnumResource(int64_t cluster, uint32_t index, ustring& name, uint32_t& first) = 0;
  // OpenClusterResource; 0 for none. error: the thread's last error after the call.
  virtual int64_t OpenResource(int64_t cluster, const ustring& name, uint32_t& error) = 0;
  virtual void CloseResource(int64_t resource) = 0;
  // The resource's type name (first as for EnumResource), its class word and its disk information
  // (a property value list).
  virtual uint32_t ResourceType(int64_t resource, ustring& type, uint32_t& first) = 0;
  virtual uint32_t ResourceClass(int64_t resource, uint32_t& resource_class) = 0;
  virtual uint32_t DiskInfo(int64_t resource, std::vector<uint8_t>& property_list) = 0;
  // GetClusterResourceState: the state and the owning node's name.
  virtual int32_t ResourceState(int64_t resource, ustring& owner) = 0;
};

ClusterApi& cluster_api();
// Null puts back this machine's (no cluster library).
void install_cluster_api(ClusterApi* api);

// A server or domain-controller edition whose cluster library loads.
bool init_cluster_api();
// The device names of the partition entries (type 8) of a property value list, in order. An entry
// whose length runs past the list, or a name without its terminator, ends the walk.
stringlist partition_names(const std::vector<uint8_t>& property_list);
// The disk list itself is VolumeInfo::GetClusterVolumesList (volumeinfo.h).
// Replaces list by its entries that remove does not hold (any case), when both have entries.
void remove_listed_entries(const stringlist& remove, stringlist& list);
