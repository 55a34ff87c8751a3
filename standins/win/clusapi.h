// The failover-cluster API as the discovery code calls it, over the estate's clusters
// (clusters/<C>.conf: tables cluster, node, group, resource with name, group, type, private_name,
// state, results). Names compare without regard to case; texts are UTF-16; sizes follow the
// Windows protocol (a size query without a buffer answers ERROR_MORE_DATA and the length).
// Each availability group with a replica on a node is also a group of the cluster, with its
// "SQL Server Availability Group" resource and the "Network Name" resource of its listener.
// OnlineClusterResource/OfflineClusterResource answer the next value of the resource's scripted
// result list (default 0), and a "SQL Server" resource (private_name: its server name) starts or
// stops that instance. Fault points "cluster.online"/"cluster.offline" (selector name=) answer
// `fail code=N` or `results list=a,b,c`. Handles are independent objects; any thread.
#pragma once

#include <cstdint>

#include "standins/win/winapi.h"

struct cluster_handle;
struct cluster_enum;
struct cluster_object;
using HCLUSTER = cluster_handle*;
using HCLUSENUM = cluster_enum*;
using HGROUPENUM = cluster_enum*;
using HRESOURCE = cluster_object*;
using HGROUP = cluster_object*;
using HNODE = cluster_object*;
using BOOL = int32_t;

inline constexpr DWORD CLUSTER_ENUM_NODE = 1;
inline constexpr DWORD CLUSTER_ENUM_RESOURCE = 4;
inline constexpr DWORD CLUSTER_ENUM_GROUP = 8;
inline constexpr DWORD CLUSTER_GROUP_ENUM_CONTAINS = 1;
inline constexpr DWORD CLUSCTL_RESOURCE_GET_RESOURCE_TYPE = 0x0100002D;
inline constexpr DWORD CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES = 0x01000081;

// The cluster whose name, node name or network name is name; nullptr: the cluster of this host.
// Fails with last error RPC_S_SERVER_UNAVAILABLE (unknown name) or ERROR_SERVICE_DOES_NOT_EXIST
// (this host is in no cluster).
HCLUSTER OpenCluster(const char16_t* name);
BOOL CloseCluster(HCLUSTER cluster);
HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD type);
DWORD ClusterEnum(HCLUSENUM e, DWORD index, DWORD* type, char16_t* name, DWORD* name_len);
DWORD ClusterCloseEnum(HCLUSENUM e);
HRESOURCE OpenClusterResource(HCLUSTER cluster, const char16_t* name);
BOOL CloseClusterResource(HRESOURCE resource);
DWORD ClusterResourceControl(HRESOURCE resource, HNODE node, DWORD code, void* in, DWORD in_size, void* out,
                             DWORD out_size, DWORD* returned);
// Looks up a text property in a list from CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES; *value is
// freed with LocalFree. ERROR_INVALID_DATA when the list has no such property.
DWORD ResUtilFindSzProperty(const void* list, DWORD size, const char16_t* name, char16_t** value);
void* LocalFree(void* memory);
HGROUP OpenClusterGroup(HCLUSTER cluster, const char16_t* name);
BOOL CloseClusterGroup(HGROUP group);
HGROUPENUM ClusterGroupOpenEnum(HGROUP group, DWORD type);
DWORD ClusterGroupEnum(HGROUPENUM e, DWORD index, DWORD* type, char16_t* name, DWORD* name_len);
DWORD ClusterGroupCloseEnum(HGROUPENUM e);
HNODE OpenClusterNode(HCLUSTER cluster, const char16_t* name);
BOOL CloseClusterNode(HNODE node);
DWORD OnlineClusterResource(HRESOURCE resource);
DWORD OfflineClusterResource(HRESOURCE resource);
// For tests: the handles of every kind this process has opened and not yet closed.
int64_t cluster_open_handles();
