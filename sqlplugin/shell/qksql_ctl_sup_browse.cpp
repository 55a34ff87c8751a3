// The supervisor's browse: the instances of this host, or the databases of one of its instances,
// as the browse library's listing answer. A path that is not there is refused: the answer lists
// nothing and says why, naming the path and what its level holds (the host's instances, the
// instance's databases).
#include "base/exitcodes.h"
#include "browse/browse_answer.h"
#include "ctl/ctl_common.h"
#include "diag/output.h"
#include "net/netsys.h"
#include "sqlplugin/shell/qksql_ctl_sup.h"
#include "sqlplugin/sql/sqlconnect.h"
#include "text/stringlist.h"

namespace {

// The SQL Server version from which the database query lists availability-group databases.
constexpr int32_t kSql2012 = 11;

// The host part of a server element ("host" or "host\instance").
ustring host_of(const ustring& server) {
  ustring host, instance;
  server.split_at(host, instance, false, '\\');
  return host;
}

// The names of listed elements, joined by ", ".
ustring names_of(const std::vector<xml_messagep>& elements) {
  ustring names;
  for (const xml_messagep& e : elements)
    if (e) names = names + (names.isempty() ? "" : ", ") + e->get_unescaped(ustring("name"));
  return names;
}

// Why a browse path is answered with nothing: the user log's Error, and the answer's reason.
ustring refuse_browse(const ustring& path, const ustring& why) {
  output::msg(output::MSG_ERROR, "Browse of \"%s\" refused: %s", path.c_str(), why.c_str());
  return why;
}

}  // namespace

bool qksql_ctl_sup::process_browse_contents(ctl_messagep message, ctl_queuep reply) {
  if (!message) return false;
  ctl_messagep answer;
  if (!do_browse(message, answer)) exit_code_ = EXIT_MISC;
  const bool queued = enqueue_response(answer, reply);
  if (ctl_tracing(0x4000)) debug::printf("qksql_ctl_sup::process_browse_contents enqueue returned %d", queued ? 1 : 0);
  return queued;
}

bool qksql_ctl_sup::do_browse(const ctl_messagep& request, ctl_messagep& answer) {
  debug::printf("qksql_ctl_sup::do_browse() start");
  pidtype pid;
  ustring path;
  request->get_req_browse_contents(pid, path);
  debug::printf("qksql_ctl_sup::do_browse path: %s", path.c_str());
  debug::printf("msgver: %d", request->get_msgver());
  std::vector<xml_messagep> elements;
  ustring refusal;
  const int32_t count = gather_browse_elements(path, elements, refusal);
  answer = browse_listing_answer(request, elements, count, refusal);
  if (debug::tracing()) {
    ustring image;
    if (answer) answer->log_image(image, "\n");
    debug::printf("qksql_ctl_sup::do_browse() end returning:\n%s", image.c_str());
  }
  return count > 0;
}

int32_t qksql_ctl_sup::gather_browse_elements(const ustring& path, std::vector<xml_messagep>& elements,
                                              ustring& refusal) {
  const qksql_config_flags& o = *plugin_options_;
  elements.clear();
  refusal = ustring();
  if (path.isempty()) return sqlconnect::get_available_instances(elements, nullptr, o.hostname);

  ustring group;
  const bool listener = sqlconnect::is_alwayson(o.hostname, group);
  const stringlist parts = path.split('/');
  ustring server = parts.isempty() ? ustring() : parts[0];
  if (listener) {
    server = host_of(server);
    output::msg(output::MSG_INFO, "availability_cluster connect to listener %s of availability group: %s",
                server.c_str(), group.c_str());
  }
  // The SQL Server credentials go to an instance of this host, or to its group's listener, and
  // nowhere else: with instance detection the server must be one the host offers for browsing,
  // without it at least its host part must name this host.
  const bool detect = o.enable_instance_detection && o.primary;
  bool on_this_host = false;
  std::vector<xml_messagep> instances;
  if (detect) {
    stringlist names;
    sqlconnect::get_available_instances(instances, &names, o.hostname);
    on_this_host = names.contains(server);
  } else {
    on_this_host = !server.isempty() && sqlconnect::compare_hostnames(host_of(server), o.hostname);
  }
  if (!on_this_host) {
    if (detect) output::msg(output::MSG_INFO, "instance is not available...");
    if (server.isempty()) {
      refusal = refuse_browse(path, ustring("the path names no SQL Server instance"));
    } else {
      const ustring host = o.hostname.isempty() ? netsys::currhostname() : o.hostname;
      ustring why = ustring("\"") + server + "\" is not a SQL Server instance of this host (" + host +
                    "), and is not connected to";
      if (!instances.empty()) why = why + "; the host's instances: " + names_of(instances);
      refusal = refuse_browse(path, why);
    }
    return -1;
  }

  const bool ntauth = o.ntorsqlauth.equals_nocase(ustring("ntauthentication"));
  sqlconnect connection(ntauth, server, ntauth ? ustring() : o.sqllogin, ntauth ? ustring() : o.sqlpassword,
                        o.sqltimeoutsecs);
  // An instance that cannot be reached lists nothing: not an empty instance, nor a database it lacks.
  if (!connection.is_connected()) {
    refusal = refuse_browse(path, ustring("the instance ") + server + " could not be connected to");
    return -1;
  }
  const int32_t version = connection.get_version();
  // The instance's databases, for a path that names one it does not have.
  const auto databases = [&] {
    std::vector<xml_messagep> all;
    connection.get_database_info(all, !listener, ustring(), ustring(), o.show_db_in_availability_group,
                                 version >= kSql2012);
    return names_of(all);
  };
  int32_t count = -1;
  if (parts.size() == 1) {
    output::msg(output::MSG_DEBUG, "SQL Server Version: %d", version);
    count = connection.get_database_info(elements, !listener, ustring(), ustring(), o.show_db_in_availability_group,
                                         version >= kSql2012);
    debug::printf("Get database info elems.size()=1 ; return count=%d", count);
    if (count < 0) refusal = refuse_browse(path, ustring("the instance ") + server + " could not be listed");
  } else {
    debug::printf("Get database info elems.size()=2....");
    output::msg(output::MSG_DEBUG, "SQL Server Version: %d", version);
    count = connection.get_database_info(elements, !listener, parts[1], ustring(), version >= kSql2012, false);
    if (count <= 0) {
      refusal = refuse_browse(path, ustring("the instance ") + server + " has no database " + parts[1] +
                                        "; its databases: " + databases());
      count = -1;
    } else if (parts.size() > 2) {
      // Nothing lies below a database for a browse to list.
      refusal = refuse_browse(path, ustring("a browse lists no deeper than a database (") + server + "/" + parts[1] +
                                        " is one)");
      count = -1;
    }
  }
  if (count <= 0) elements.clear();
  return count;
}
