// The failover-cluster members of sqlconnect: availability-group network names, cluster nodes,
// resources brought online or offline, and the instances offered for browsing. Cluster handles
// are opened per call and closed on every path.
#include <string>

#include "base/debug.h"
#include "base/output.h"
#include "net/ipaddr.h"
#include "options/uapp.h"
#include "sqlplugin/sql/sql_settings.h"
#include "sqlplugin/sql/sql_text.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "standins/win/clusapi.h"
#include "text/functrace.h"

namespace {

// The cluster of the name, or of this host when the name is not one.
HCLUSTER open_cluster(const ustring& name) {
  const std::u16string wide = to_utf16(name);
  // Callers pass server and host names here, which need not name a cluster. The fallback then
  // yields the cluster this host belongs to, or null when there is none, and GetLastError speaks
  // of that second attempt. The caller closes the handle.
  HCLUSTER cluster = OpenCluster(wide.c_str());
  if (cluster) return cluster;
  debug::printf("Open Cluster error %d, try with NULL parameter...", static_cast<int>(GetLastError()));
  return OpenCluster(nullptr);
}

// A name of an enumeration entry by the size protocol; false at the end or on failure.
template <class Enum, class Fn>
bool enum_name(Enum e, DWORD index, Fn fn, ustring& name) {
  DWORD type = 0, len = 0;
  // The first call passes no buffer and only asks for the length, so ERROR_MORE_DATA counts as
  // success here. Running past the last entry gives another code and ends the caller's loop.
  const DWORD rc = fn(e, index, &type, nullptr, &len);
  if (rc != ERROR_SUCCESS && rc != static_cast<DWORD>(ERROR_MORE_DATA)) return false;
  std::u16string buf(static_cast<size_t>(len) + 1, u'\0');
  // The length comes back without the terminator, but the second call wants the buffer's full
  // size. A name of 5 characters gets a buffer of 6, and 6 is passed.
  len += 1;
  if (fn(e, index, &type, buf.data(), &len) != ERROR_SUCCESS) return false;
  name = from_utf16(buf.c_str());
  return true;
}

// The resource's type name; false when it cannot be read.
bool resource_type(HRESOURCE resource, ustring& type) {
  DWORD size = 0;
  DWORD rc =
      ClusterResourceControl(resource, nullptr, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0, nullptr, 0, &size);
  if (rc != ERROR_SUCCESS && rc != static_cast<DWORD>(ERROR_MORE_DATA)) return false;
  // The size is in bytes while the buffer counts 16-bit units: 26 bytes become 13 units plus one.
  // The extra unit starts as zero, so the text is terminated whatever the call writes.
  std::u16string buf(size / sizeof(char16_t) + 1, u'\0');
  rc = ClusterResourceControl(resource, nullptr, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0, buf.data(),
                              static_cast<DWORD>(buf.size() * sizeof(char16_t)), &size);
  if (rc != ERROR_SUCCESS) return false;
  type = from_utf16(buf.c_str());
  return true;
}

// The online and offline loops differ in their cluster call and texts.
struct state_change {
  // Returns 0 once the change is done, otherwise a Windows error code that decides between another
  // try and giving up.
  DWORD (*call)(HRESOURCE);
  // Format text that takes the resource name as its one argument.
  const char* done;
  const char* timeout;
  // Format text that takes the resource name, then the error code; the order must stay the same in
  // both users of this struct.
  const char* failed;
  int failed_kind;  // -1: developer trace
  const char* retry;
};

// Returns 1 when the resource reached the wanted state and 0 for any other outcome, including a
// cluster or resource that could not be opened. The call is repeated until it reports success,
// since the change may go on after it returns.
int change_resource(const ustring& cluster_name, const ustring& resource_name, const state_change& how) {
  debug::printf("OpenCluster(%s)", cluster_name.c_str());
  HCLUSTER cluster = open_cluster(cluster_name);
  if (!cluster) {
    output::msg(output::MSG_ERROR, "Error opening cluster handle: %d", static_cast<int>(GetLastError()));
    return 0;
  }
  const std::u16string wide = to_utf16(resource_name);
  HRESOURCE resource = OpenClusterResource(cluster, wide.c_str());
  if (!resource) {
    output::msg(output::MSG_ERROR, "Error opening cluster resource: %d", static_cast<int>(GetLastError()));
    CloseCluster(cluster);
    return 0;
  }
  int answer = 0;
  // The setting is in seconds and serves as the number of tries, because the pause between two
  // tries is one second. With 3, the calls come at about 0, 1 and 2 seconds. Zero or less makes no
  // call and answers 0.
  const int32_t tries = sql_options().sqlclusterservicetimeoutsecs;
  for (int32_t i = 1; i <= tries; ++i) {
    const DWORD rc = how.call(resource);
    if (rc == 0) {
      debug::printf(how.done, resource_name.c_str());
      answer = 1;
      break;
    }
    // Checked before the pause, so the last try ends the loop without another second of waiting.
    if (i == tries) {
      debug::printf("%s", how.timeout);
      break;
    }
    // These two codes mean that the change is under way or that the resource is not yet in a state
    // that allows it, so trying again can help. Other codes end the loop at once.
    if (rc != static_cast<DWORD>(ERROR_IO_PENDING) && rc != static_cast<DWORD>(ERROR_INVALID_STATE)) {
      if (how.failed_kind < 0) {
        debug::printf(how.failed, resource_name.c_str(), static_cast<int>(rc));
      } else {
        output::msg(how.failed_kind, how.failed, resource_name.c_str(), static_cast<int>(rc));
      }
      break;
    }
    debug::printf(how.retry, static_cast<int>(i));
    uapp::wait_for_cancel(1000);  // a cancel only shortens the pause
  }
  // The resource was opened through the cluster handle, so it is closed first.
  CloseClusterResource(resource);
  CloseCluster(cluster);
  return answer;
}

}  // namespace

// Goes through the cluster's groups and looks for an availability group that has the server among
// its network names. The first match ends the search. group is written only when the answer is
// true, so a caller's value survives a false one.
bool sqlconnect::is_alwayson(const ustring& server, ustring& group) {
  functrace trace("sqlconnect::is_alwayson");
  debug::printf("Is always on test for '%s' server.", server.c_str());
  HCLUSTER cluster = open_cluster(server);
  if (!cluster) {
    debug::printf("Open Cluster error %d", static_cast<int>(GetLastError()));
    output::msg(output::MSG_INFO, "Working on stand alone environment.");
    return false;
  }
  HCLUSENUM groups = ClusterOpenEnum(cluster, CLUSTER_ENUM_GROUP);
  bool answer = false;
  ustring name;
  // A failed ClusterOpenEnum leaves groups null, which skips the loop and still reaches the
  // closing calls below. The answer is tested before the next name is fetched.
  for (DWORD index = 0; groups && !answer && enum_name(groups, index, ClusterEnum, name); ++index) {
    const std::u16string wide = to_utf16(name);
    // The group's name is used as a resource name too: an availability group is recognised by a
    // resource that carries the same name as its group. A group without such a resource is passed
    // over.
    HRESOURCE resource = OpenClusterResource(cluster, wide.c_str());
    if (!resource) {
      debug::printf("sqlconnect::is_alwayson OpenClusterResource function failed with error code: %d",
                    static_cast<int>(GetLastError()));
      continue;
    }
    debug::printf("Group found: %s", name.c_str());
    ustring type;
    if (resource_type(resource, type)) {
      debug::printf("Resourcetype: %s", type.c_str());
      if (type.equals(ustring("SQL Server Availability Group"))) {
        HGROUP cluster_group = OpenClusterGroup(cluster, wide.c_str());
        if (!cluster_group) {
          debug::printf("Open cluster group failed with error code: %d", static_cast<int>(GetLastError()));
        } else {
          // The listener names are read from the group's resources while both handles are open;
          // the call leaves closing them to this method.
          const stringlist names = search_group_for_resource(cluster_group, cluster);
          if (names.contains(server)) {
            debug::printf(
                "Network property name and server name are equal \"%s\", so set alwayson to true and stop "
                "searching.",
                server.upper().c_str());
            group = name;
            output::msg(output::MSG_INFO, "Is always on environment and currently working on group \"%s\"",
                        name.c_str());
            answer = true;
          } else {
            debug::printf("Network resources of %s availability group does not contain server name \"%s\"!",
                          name.c_str(), server.upper().c_str());
          }
          CloseClusterGroup(cluster_group);
        }
      }
    }
    CloseClusterResource(resource);
  }
  if (groups) ClusterCloseEnum(groups);
  CloseCluster(cluster);
  if (!answer) debug::printf("sqlconnect::is_alwayson return value: %d", 0);
  return answer;
}

bool sqlconnect::is_alwayson(const ustring& server) {
  ustring group;
  return is_alwayson(server, group);
}

// Collects the names that clients connect to, taken from the group's Network Name resources.
// Resources that can't be opened or read are skipped, so the list may be empty, which is_alwayson
// treats as no match. Both handles remain the caller's.
stringlist sqlconnect::search_group_for_resource(cluster_object* group, cluster_handle* cluster) {
  stringlist out;
  HGROUPENUM resources = ClusterGroupOpenEnum(group, CLUSTER_GROUP_ENUM_CONTAINS);
  if (!resources) {
    debug::printf("sqlconnect::search_group_for_resource ClusterGroupOpenEnum failed and with error code: %d",
                  static_cast<int>(GetLastError()));
    return out;
  }
  ustring name;
  for (DWORD index = 0; enum_name(resources, index, ClusterGroupEnum, name); ++index) {
    const std::u16string wide = to_utf16(name);
    HRESOURCE resource = OpenClusterResource(cluster, wide.c_str());
    if (!resource) {
      debug::printf(
          "sqlconnect::search_group_for_resource call of OpenClusterResource function failed with error "
          "code: %d",
          static_cast<int>(GetLastError()));
      continue;
    }
    ustring type;
    if (resource_type(resource, type) && type.equals_nocase(ustring("Network Name"))) {
      debug::printf("Found resource %s: %s", name.c_str(), type.c_str());
      // The resource's own name is just a label in the cluster; the network name clients use is in
      // its private properties.
      const ustring network_name = get_private_property(resource);
      if (!network_name.isempty()) out.push_back(network_name);
    }
    CloseClusterResource(resource);
  }
  debug::printf("Cluster group enumeration not successful.");
  ClusterGroupCloseEnum(resources);
  return out;
}

// Reads the "Name" entry of the resource's private property list, first asking for the size of the
// list and then fetching it as raw bytes. An empty result stands for any failure, and
// search_group_for_resource leaves it out.
ustring sqlconnect::get_private_property(cluster_object* resource) {
  DWORD size = 0;
  DWORD rc =
      ClusterResourceControl(resource, nullptr, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0, nullptr, 0, &size);
  if (rc == ERROR_SUCCESS || rc == static_cast<DWORD>(ERROR_MORE_DATA)) {
    std::string list(size, '\0');
    rc = ClusterResourceControl(resource, nullptr, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0, list.data(),
                                size, &size);
    if (rc == ERROR_SUCCESS) {
      char16_t* value = nullptr;
      rc = ResUtilFindSzProperty(list.data(), size, u"Name", &value);
      if (rc == ERROR_SUCCESS && value) {
        // ResUtilFindSzProperty allocates the value, so it is copied before LocalFree releases it.
        const ustring name = from_utf16(value);
        debug::printf("Name Resolved: %s", name.c_str());
        LocalFree(value);
        return name;
      }
      debug::printf("sqlconnect::get_private_property ResUtilFindSzProperty failed with error code: %d",
                    static_cast<int>(rc));
    }
  }
  output::msg(output::MSG_WARNING, "Private properties of resouce could not be resolved for %s.", "Name");
  return ustring();
}

// Gives two answers: the return value says whether a cluster could be opened, and is_node whether
// the name is one of its nodes. When no cluster opens, is_node is left untouched, so a caller
// should initialise it. A null is_node skips the node lookup.
bool sqlconnect::is_working_on_node(const ustring& name, bool* is_node) {
  HCLUSTER cluster = open_cluster(name);
  if (!cluster) {
    debug::printf("Open Cluster error %d", static_cast<int>(GetLastError()));
    return false;
  }
  if (is_node) {
    const std::u16string wide = to_utf16(name);
    HNODE node = OpenClusterNode(cluster, wide.c_str());
    if (node) {
      debug::printf("Is Cluster but currently working on node.");
      *is_node = true;
      CloseClusterNode(node);
    } else {
      debug::printf("Open Cluster Node error %d", static_cast<int>(GetLastError()));
      *is_node = false;
    }
  }
  CloseCluster(cluster);
  return true;
}

int sqlconnect::online_cluster_resource(const ustring& cluster, const ustring& resource) {
  static const state_change how{&OnlineClusterResource,
                                "Cluster resource '%s' was successfully put online.",
                                "Timeout for cluster online exceeded.  Exiting\n",
                                "Cluster resource '%s' could not be put online. Error code:%d",
                                output::MSG_ERROR,
                                "%d: Cluster resource not in the correct state for online.  Trying again.\n"};
  return change_resource(cluster, resource, how);
}

int sqlconnect::offline_cluster_resource(const ustring& cluster, const ustring& resource) {
  static const state_change how{&OfflineClusterResource,
                                "Cluster resource '%s' was successfully put offline.",
                                "Timeout for cluster offline exceeded.  Exiting\n",
                                "Cluster resource '%s' could not be put offline. Error code:%d",
                                -1,
                                "%d: Cluster resource not in the correct state for offline.  Trying again.\n"};
  return change_resource(cluster, resource, how);
}

// The host can be a cluster node, a cluster name or a stand-alone machine. Only a cluster name is
// tested for an availability group; the other two go straight to the installed instances with
// cluster false. out is replaced, while names is appended to and may be null.
int32_t sqlconnect::get_available_instances(std::vector<xml_messagep>& out, stringlist* names, const ustring& host) {
  out.clear();
  bool node = false;
  bool cluster = false;
  ustring group;
  if (is_working_on_node(host, &node)) {
    if (node) {
      debug::printf("Working on node");
    } else {
      debug::printf("Working on cluster.");
      cluster = true;
      if (is_alwayson(host, group)) {
        output::msg(output::MSG_INFO, "Working on alwayson environment");
      } else {
        group = ustring();
      }
    }
  }
  stringlist instances;
  if (!group.isempty()) {
    // From here on a non-empty group marks the availability group case. Host "sql1" with group
    // "ag1" gives the single entry "sql1\ag1".
    instances.push_back(host + "\\" + group);
  } else {
    instances = get_installed_instance_list(host, cluster);
  }
  for (const auto& instance : instances) {
    xml_messagep element(new xml_message(ustring("dir")));
    element->set("fstype", group.isempty() ? "instance" : "Availability Group");
    element->set("name", instance);
    out.push_back(element);
    if (names) {
      debug::printf("Available instance: %s", instance.c_str());
      // For an availability group the plain host is listed, not the combined text shown in the
      // element: "sql1" rather than "sql1\ag1".
      names->push_back(group.isempty() ? instance : host);
    }
  }
  // An empty result is reported as -1, so callers never see 0.
  return out.empty() ? -1 : static_cast<int32_t>(out.size());
}

// Resolves the host once and keeps the address for later calls. A failed attempt stores nothing,
// so the result is empty and the next call tries again.
ustring qksql_replica::get_ip_address() {
  if (ip_address_.isempty()) {
    debug::printf("Try to resolve IP address for '%s'", host_.c_str());
    // The port only travels with the address here; one out of range resolves without it.
    const int32_t port = port_ > 0 && port_ < 0x10000 ? port_ : 0;
    const ipaddr resolved(host_, port);
    if (!resolved.isnull() && !resolved.text().isempty()) {
      ip_address_ = resolved.text();
      debug::printf("First IP address: %s", ip_address_.c_str());
    }
  }
  debug::printf("IP address: %s", ip_address_.c_str());
  return ip_address_;
}
