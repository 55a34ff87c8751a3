/*
 * Answers the cluster API from the .conf files under the simulation root's clusters directory,
 * completed with what the simulated availability groups imply. OpenCluster reads the files and
 * keeps the matching cluster in its handle; resource, group and node handles take their own copy
 * of it, and enumerations copy the names, so each can outlive the handle it came from. Bringing a
 * resource online or offline passes through injected faults and scripted results before it touches
 * a simulated service, and is then journalled. One process-wide counter follows handles as they
 * are opened and closed.
 */
#include "standins/win/clusapi.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/ag.h"
#include "sim/estate.h"
#include "sim/faults.h"
#include "sim/files.h"
#include "sim/journal.h"
#include "sim/services.h"
#include "sim/tsv.h"
#include "standins/win/wide_text.h"

namespace clusapi_detail {

// The results field is a comma-separated list of codes that successive state changes return;
// private_name is the value of the resource's "Name" property.
struct resource_row {
  std::string name, group, type, private_name, results;
};

struct cluster_conf {
  std::string root;
  std::string name;
  std::vector<std::string> nodes, groups;
  std::vector<resource_row> resources;
};

}  // namespace clusapi_detail

using clusapi_detail::cluster_conf;
using clusapi_detail::resource_row;

// A snapshot taken at opening: later edits to the cluster files show up only in a newly opened
// handle.
struct cluster_handle {
  cluster_conf conf;
};
struct cluster_enum {
  std::vector<std::string> names;
};
// Serves resource, group and node handles alike. For a resource, the pointer aims into
// conf->resources, so conf must stay alive and that vector must not grow; for groups and nodes it
// is null, which the resource calls answer with ERROR_INVALID_HANDLE.
struct cluster_object {
  std::shared_ptr<cluster_conf> conf;
  std::string name;
  const resource_row* resource = nullptr;
};

namespace {

bool has(const std::vector<std::string>& names, const std::string& name);

bool has_resource(const cluster_conf& c, const std::string& name) {
  for (const auto& r : c.resources) {
    if (sim::iequals(r.name, name)) return true;
  }
  return false;
}

// Every availability group with a replica on a node of the cluster is a cluster group holding a
// resource of its name ("SQL Server Availability Group") and, with a listener, a "Network Name"
// resource "<group>_<listener>" whose Name is the listener. Rows the cluster file lists itself
// (scripted results, say) stand as written.
void add_group_resources(const std::string& root, cluster_conf* c) {
  sim::estate e(root);
  for (const auto& ag : sim::read_ags(e)) {
    bool here = false;
    // Cluster nodes are hosts, so the instance part is cut off: "N1\SQL" is looked up as "N1".
    // Without a backslash, find gives npos and substr keeps the whole name.
    for (const auto& r : ag.replicas) here |= has(c->nodes, r.server.substr(0, r.server.find('\\')));
    if (!here) continue;
    if (!has(c->groups, ag.name)) c->groups.push_back(ag.name);
    if (!has_resource(*c, ag.name)) c->resources.push_back({ag.name, ag.name, "SQL Server Availability Group", "", ""});
    const std::string listener = ag.name + "_" + ag.listener;
    if (!ag.listener.empty() && !has_resource(*c, listener)) {
      c->resources.push_back({listener, ag.name, "Network Name", ag.listener, ""});
    }
  }
}

std::vector<cluster_conf> read_clusters(const std::string& root) {
  std::vector<cluster_conf> out;
  std::error_code ec;
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/clusters", ec)) {
    if (entry.path().extension() == ".conf") paths.push_back(entry.path().string());
  }
  // Directory order is unspecified, and OpenCluster takes the first match, so sorting keeps its
  // choice stable when several clusters would fit.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    sim::tsv_doc doc = sim::tsv_doc::load(path);
    cluster_conf c;
    c.root = root;
    c.name = doc.require_one("cluster", {"name"}).at(0, "name");
    const auto& nodes = doc.require("node", {"name"});
    for (size_t i = 0; i < nodes.rows.size(); ++i) c.nodes.push_back(nodes.at(i, "name"));
    const auto& groups = doc.require("group", {"name"});
    for (size_t i = 0; i < groups.rows.size(); ++i) c.groups.push_back(groups.at(i, "name"));
    const auto& res = doc.require("resource", {"name", "group", "type", "private_name", "state", "results"});
    for (size_t i = 0; i < res.rows.size(); ++i) {
      c.resources.push_back(
          {res.at(i, "name"), res.at(i, "group"), res.at(i, "type"), res.at(i, "private_name"), res.at(i, "results")});
    }
    // Runs after the file's own rows are loaded, because it adds only groups and resources whose
    // names are not there yet.
    add_group_resources(root, &c);
    out.push_back(std::move(c));
  }
  return out;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  for (const auto& n : names) {
    if (sim::iequals(n, name)) return true;
  }
  return false;
}

// Copies a name by the Windows size protocol; *len is in characters without the terminator.
DWORD give_name(const std::string& utf8, char16_t* out, DWORD* len) {
  std::u16string w = wide_text::to_utf16(utf8);
  if (len == nullptr) return ERROR_INVALID_PARAMETER;
  // The buffer needs room for the terminator, but the length reported leaves it out. For "NODE1" a
  // caller passing 5 gets ERROR_MORE_DATA and 5 back, and must retry with at least 6.
  if (out == nullptr || *len < w.size() + 1) {
    *len = static_cast<DWORD>(w.size());
    return ERROR_MORE_DATA;
  }
  std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(char16_t));
  *len = static_cast<DWORD>(w.size());
  return ERROR_SUCCESS;
}

// Bytes by the control-code protocol: a size query answers ERROR_MORE_DATA with the bytes needed.
DWORD give_bytes(const std::string& bytes, void* out, DWORD out_size, DWORD* returned) {
  // Set before the size check, so the caller learns the full size in bytes whether or not the copy
  // takes place.
  if (returned) *returned = static_cast<DWORD>(bytes.size());
  if (out == nullptr || out_size < bytes.size()) return ERROR_MORE_DATA;
  std::memcpy(out, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

// The terminator is part of the result: "Name" becomes 5 units, 10 bytes.
std::string wide_bytes(const std::string& utf8) {
  std::u16string w = wide_text::to_utf16(utf8);
  return std::string(reinterpret_cast<const char*>(w.c_str()), (w.size() + 1) * sizeof(char16_t));
}

// Handles of every kind opened and not yet closed in this process.
std::atomic<int64_t> live_cluster_handles{0};

// Every handle given out passes through here and comes back through cluster_closed, which keeps
// the count balanced. A null handle changes nothing in either.
template <class T>
T* cluster_opened(T* handle) {
  if (handle) live_cluster_handles.fetch_add(1, std::memory_order_relaxed);
  return handle;
}

template <class T>
void cluster_closed(T* handle) {
  if (!handle) return;
  live_cluster_handles.fetch_sub(1, std::memory_order_relaxed);
  delete handle;
}

std::mutex results_mu;
// Allocated once and never destroyed, so it stays usable while the process's static objects are
// being torn down. Access it with results_mu held.
std::map<std::string, size_t>& result_calls() {
  static auto* m = new std::map<std::string, size_t>;
  return *m;
}

// Works in a fixed order: fault, scripted code, service, journal. A "fail" fault returns at once,
// so it uses up no scripted result, leaves the service alone and writes no journal line; a
// "results" fault replaces the resource's own list for this call.
DWORD change_state(HRESOURCE r, bool online) {
  if (r == nullptr || r->resource == nullptr) return ERROR_INVALID_HANDLE;
  const char* point = online ? "cluster.online" : "cluster.offline";
  std::string list = r->resource->results;
  if (auto f = sim::faults::check(r->conf->root, point, {{"name", r->name}})) {
    if (f->action == "fail") return static_cast<DWORD>(f->number("code", ERROR_INVALID_STATE));
    if (f->action == "results") list = f->text("list");
  }
  DWORD code = 0;
  if (!list.empty()) {
    std::vector<DWORD> values;
    // The <= lets a trailing comma count as one more, empty entry, which strtoul reads as 0: "5,"
    // gives 5 and 0.
    for (size_t at = 0; at <= list.size();) {
      size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      values.push_back(static_cast<DWORD>(std::strtoul(list.substr(at, comma - at).c_str(), nullptr, 10)));
      at = comma + 1;
    }
    std::lock_guard<std::mutex> hold(results_mu);
    // Counted per cluster, resource and direction rather than per handle, so reopening the
    // resource continues the list. With "5,0" the first online call returns 5, the second 0, and
    // calls past the end also 0.
    size_t& n = result_calls()[r->conf->name + "/" + r->name + "/" + point];
    code = n < values.size() ? values[n] : 0;
    ++n;
  }
  // Only a successful change of a "SQL Server" resource moves a service; private_name tells which
  // server. The results lock has been released by now, so it is not held while the service starts
  // or stops.
  if (code == 0 && r->resource->type == "SQL Server" && !r->resource->private_name.empty()) {
    sim::estate e(r->conf->root);
    sim::instance inst = e.resolve_server(r->resource->private_name);
    if (online) {
      sim::start_service(inst, false, "", true);
    } else {
      sim::stop_service(inst, false);
    }
  }
  // Scripted failures are recorded too, with their code after the arrow.
  sim::journal_append(r->conf->root, "cluster",
                      std::string(online ? "online " : "offline ") + r->name + " -> " + std::to_string(code));
  return code;
}

}  // namespace

// A null name means the cluster this host belongs to. Any other name may be that of the cluster,
// of one of its nodes, or of a network name resource, compared without regard to case. The error
// tells the cases apart: no local cluster gives ERROR_SERVICE_DOES_NOT_EXIST, an unmatched name
// RPC_S_SERVER_UNAVAILABLE.
HCLUSTER OpenCluster(const char16_t* name) {
  const char* root = std::getenv("QKSQL_SIM_ROOT");
  if (root == nullptr || *root == 0) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  try {
    sim::estate e(root);
    std::string wanted;
    if (name != nullptr && !wide_text::to_utf8(name, &wanted)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    for (auto& c : read_clusters(root)) {
      bool match = false;
      if (name == nullptr) {
        match = sim::iequals(e.host(e.this_host()).cluster, c.name);
      } else {
        match = sim::iequals(c.name, wanted) || has(c.nodes, wanted);
        for (const auto& r : c.resources) match |= r.type == "Network Name" && sim::iequals(r.private_name, wanted);
      }
      if (match) return cluster_opened(new cluster_handle{std::move(c)});
    }
    SetLastError(name == nullptr ? ERROR_SERVICE_DOES_NOT_EXIST : RPC_S_SERVER_UNAVAILABLE);
  } catch (const std::exception&) {
    // Standard exceptions from loading the simulation files end here, so callers see a null handle
    // and a last error instead.
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
  }
  return nullptr;
}

BOOL CloseCluster(HCLUSTER cluster) {
  cluster_closed(cluster);
  return 1;
}

HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD type) {
  if (cluster == nullptr) return nullptr;
  auto* e = new cluster_enum;
  // The type is a bit mask, so several kinds can be combined; their names then follow in the order
  // nodes, resources, groups.
  if (type & CLUSTER_ENUM_NODE) e->names.insert(e->names.end(), cluster->conf.nodes.begin(), cluster->conf.nodes.end());
  if (type & CLUSTER_ENUM_RESOURCE) {
    for (const auto& r : cluster->conf.resources) e->names.push_back(r.name);
  }
  if (type & CLUSTER_ENUM_GROUP) {
    e->names.insert(e->names.end(), cluster->conf.groups.begin(), cluster->conf.groups.end());
  }
  return cluster_opened(e);
}

namespace clusapi_detail {
// One entry of an enumeration, with the size protocol of give_name.
DWORD enum_entry(const cluster_enum* e, DWORD index, DWORD kind, DWORD* type, char16_t* name, DWORD* name_len) {
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  // This is how a caller's loop over rising indexes ends; an empty enumeration answers it at index
  // 0.
  if (index >= e->names.size()) return ERROR_NO_MORE_ITEMS;
  if (type) *type = kind;
  return give_name(e->names[index], name, name_len);
}
}  // namespace clusapi_detail
using clusapi_detail::enum_entry;

DWORD ClusterEnum(HCLUSENUM e, DWORD index, DWORD* type, char16_t* name, DWORD* name_len) {
  return enum_entry(e, index, CLUSTER_ENUM_GROUP, type, name, name_len);
}

DWORD ClusterCloseEnum(HCLUSENUM e) {
  cluster_closed(e);
  return ERROR_SUCCESS;
}

HRESOURCE OpenClusterResource(HCLUSTER cluster, const char16_t* name) {
  std::string n;
  if (cluster == nullptr || !wide_text::to_utf8(name, &n)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The search runs over the new copy, not the cluster's own list, because the handle keeps a
  // pointer to the row it finds.
  auto conf = std::make_shared<cluster_conf>(cluster->conf);
  for (const auto& r : conf->resources) {
    if (sim::iequals(r.name, n)) return cluster_opened(new cluster_object{conf, r.name, &r});
  }
  SetLastError(ERROR_RESOURCE_NOT_FOUND);
  return nullptr;
}

BOOL CloseClusterResource(HRESOURCE resource) {
  cluster_closed(resource);
  return 1;
}

DWORD ClusterResourceControl(HRESOURCE resource, HNODE, DWORD code, void*, DWORD, void* out, DWORD out_size,
                             DWORD* returned) {
  if (resource == nullptr || resource->resource == nullptr) return ERROR_INVALID_HANDLE;
  if (code == CLUSCTL_RESOURCE_GET_RESOURCE_TYPE)
    return give_bytes(wide_bytes(resource->resource->type), out, out_size, returned);
  if (code == CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES) {
    // The list: (name, value) pairs of UTF-16 texts with terminators, then an empty name.
    std::string list;
    if (!resource->resource->private_name.empty())
      list = wide_bytes("Name") + wide_bytes(resource->resource->private_name);
    // The closing empty name is written even when there is no property, giving a 2-byte list. With
    // the value "AB" the list is 10 + 6 + 2 = 18 bytes.
    list += wide_bytes("");
    return give_bytes(list, out, out_size, returned);
  }
  return ERROR_INVALID_PARAMETER;
}

DWORD ResUtilFindSzProperty(const void* list, DWORD size, const char16_t* name, char16_t** value) {
  if (list == nullptr || value == nullptr) return ERROR_INVALID_PARAMETER;
  const auto* p = static_cast<const char16_t*>(list);
  const size_t units = size / sizeof(char16_t);
  std::string wanted;
  wide_text::to_utf8(name, &wanted);
  size_t at = 0;
  // Reads one terminated text and steps past its terminator. It returns false when the list ends
  // first, so a text that was cut off is not taken as a name or value.
  auto next = [&](std::u16string* out) {
    out->clear();
    while (at < units && p[at]) *out += p[at++];
    if (at >= units) return false;
    ++at;
    return true;
  };
  std::u16string key, text;
  while (next(&key) && !key.empty()) {
    if (!next(&text)) break;
    std::string k;
    wide_text::to_utf8(key.c_str(), &k);
    // The value is copied into malloc memory that the caller owns and gives back through
    // LocalFree, which calls free.
    if (sim::iequals(k, wanted)) {
      *value = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
      std::memcpy(*value, text.c_str(), (text.size() + 1) * sizeof(char16_t));
      return ERROR_SUCCESS;
    }
  }
  return ERROR_INVALID_DATA;
}

void* LocalFree(void* memory) {
  std::free(memory);
  return nullptr;
}

HGROUP OpenClusterGroup(HCLUSTER cluster, const char16_t* name) {
  std::string n;
  if (cluster == nullptr || !wide_text::to_utf8(name, &n)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The handle keeps the cluster's spelling of the group name rather than the caller's.
  for (const auto& g : cluster->conf.groups) {
    if (sim::iequals(g, n))
      return cluster_opened(new cluster_object{std::make_shared<cluster_conf>(cluster->conf), g, nullptr});
  }
  SetLastError(ERROR_RESOURCE_NOT_FOUND);
  return nullptr;
}

BOOL CloseClusterGroup(HGROUP group) {
  cluster_closed(group);
  return 1;
}

HGROUPENUM ClusterGroupOpenEnum(HGROUP group, DWORD type) {
  // Containment is the one kind of group enumeration offered; a type without that bit gets null.
  if (group == nullptr || !(type & CLUSTER_GROUP_ENUM_CONTAINS)) return nullptr;
  auto* e = new cluster_enum;
  for (const auto& r : group->conf->resources) {
    if (sim::iequals(r.group, group->name)) e->names.push_back(r.name);
  }
  return cluster_opened(e);
}

DWORD ClusterGroupEnum(HGROUPENUM e, DWORD index, DWORD* type, char16_t* name, DWORD* name_len) {
  return enum_entry(e, index, CLUSTER_GROUP_ENUM_CONTAINS, type, name, name_len);
}

DWORD ClusterGroupCloseEnum(HGROUPENUM e) { return ClusterCloseEnum(e); }

HNODE OpenClusterNode(HCLUSTER cluster, const char16_t* name) {
  std::string n;
  if (cluster == nullptr || !wide_text::to_utf8(name, &n) || !has(cluster->conf.nodes, n)) {
    SetLastError(ERROR_CLUSTER_NODE_NOT_FOUND);
    return nullptr;
  }
  return cluster_opened(new cluster_object{std::make_shared<cluster_conf>(cluster->conf), n, nullptr});
}

BOOL CloseClusterNode(HNODE node) {
  cluster_closed(node);
  return 1;
}

DWORD OnlineClusterResource(HRESOURCE resource) { return change_state(resource, true); }
DWORD OfflineClusterResource(HRESOURCE resource) { return change_state(resource, false); }

// Returns to zero once clusters, enumerations, resources, groups and nodes have all been closed,
// so a non-zero value shows handles still open.
int64_t cluster_open_handles() { return live_cluster_handles.load(std::memory_order_relaxed); }
