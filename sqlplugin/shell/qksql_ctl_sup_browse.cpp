// The supervisor's browse: the instances of this host, or the databases of one of its instances,
// as the browse library's listing answer.
#include "base/exitcodes.h"
#include "browse/browse_answer.h"
#include "ctl/ctl_common.h"
#include "diag/output.h"
#include "net/netsys.h"
#include "sqlplugin/shell/qksql_ctl_sup.h"
#include "sqlplugin/sql/sqlconnect.h"

namespace {

// The SQL Server version from which the database query lists availability-group databases.
constexpr int32_t kSql2012 = 11;

// The host part of a server element ("host" or "host\instance").
ustring host_of(const ustring& server) {
  ustring host, instance;
  server.split_at(host, instance, false, '\\');
  return host;
}

// Says why a browse path is answered with nothing: its server is none of this host's instances
// (nor its availability group's listener), so it is not connected to.
void refuse_browse(const ustring& path, const ustring& server, const ustring& hostname) {
  if (server.isempty()) {
    output::msg(output::MSG_WARNING, "Browse of \"%s\" refused: the path names no SQL Server instance", path.c_str());
    return;
  }
  const ustring host = hostname.isempty() ? netsys::currhostname() : hostname;
  output::msg(output::MSG_WARNING,
              "Browse of \"%s\" refused: \"%s\" is not a SQL Server instance of this host (%s), and is not connected to",
              path.c_str(), server.c_str(), host.c_str());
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
  const int32_t count = gather_browse_elements(path, elements);
  answer = browse_listing_answer(request, elements, count);
  if (debug::tracing()) {
    ustring image;
    if (answer) answer->log_image(image, "\n");
    debug::printf("qksql_ctl_sup::do_browse() end returning:\n%s", image.c_str());
  }
  return count > 0;
}

int32_t qksql_ctl_sup::gather_browse_elements(const ustring& path, std::vector<xml_messagep>& elements) {
  const qksql_config_flags& o = *plugin_options_;
  elements.clear();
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
  bool on_this_host = false;
  if (o.enable_instance_detection && o.primary) {
    stringlist names;
    sqlconnect::get_available_instances(elements, &names, o.hostname);
    on_this_host = names.contains(server);
  } else {
    on_this_host = !server.isempty() && sqlconnect::compare_hostnames(host_of(server), o.hostname);
  }
  if (!on_this_host) {
    if (o.enable_instance_detection && o.primary) output::msg(output::MSG_INFO, "instance is not available...");
    refuse_browse(path, server, o.hostname);
    return -1;
  }

  const bool ntauth = o.ntorsqlauth.equals_nocase(ustring("ntauthentication"));
  sqlconnect connection(ntauth, server, ntauth ? ustring() : o.sqllogin, ntauth ? ustring() : o.sqlpassword,
                        o.sqltimeoutsecs);
  const int32_t version = connection.get_version();
  int32_t count = -1;
  if (parts.size() == 1) {
    output::msg(output::MSG_DEBUG, "SQL Server Version: %d", version);
    count = connection.get_database_info(elements, !listener, ustring(), ustring(), o.show_db_in_availability_group,
                                         version >= kSql2012);
    debug::printf("Get database info elems.size()=1 ; return count=%d", count);
  } else if (parts.size() == 2) {
    debug::printf("Get database info elems.size()=2....");
    output::msg(output::MSG_DEBUG, "SQL Server Version: %d", version);
    count = connection.get_database_info(elements, !listener, parts[1], ustring(), version >= kSql2012, false);
  }
  return count;
}
