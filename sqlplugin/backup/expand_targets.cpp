// The backup target expansion: the work order's instances, databases and patterns turned into the
// databases it backs up. A member of qksql_snapup_assist.
#include "base/debug.h"
#include "base/output.h"
#include "base/runstage.h"
#include "browse/exclude.h"
#include "ctl/ctl_common.h"
#include "sqlplugin/backup/qksql_snapup_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "sqlplugin/sql/sqlconnect.h"

namespace {

// A recorded cancel or failure ends the expansion with nothing.
bool expansion_stopped() { return !runstage::stage_at_most(RSTAGE_RUNNING); }

bool expansion_tracing() { return ctl_tracing(0x8000); }

// A target, exclude or include text as a path, elements between "/"; a third element "DBinfo"
// stands for its database.
upath_sql expansion_path(const ustring& text) {
  // "SQLSIM/hr/DBinfo" splits into three elements, loses the last and compares equal to plain
  // "SQLSIM/hr". The size test comes first, so only a full three-element path is ever shortened;
  // "SQLSIM/DBinfo" stays a database of that name.
  upath_sql path(text, 3, ustring("/"), false);
  if (path.size() == 3 && path.element2().equals(ustring("DBinfo"))) path.pop_back();
  return path;
}

// A linear search by path equality, which lets the result stay a list in the order found and still
// hold a path once.
bool holds_path(const upath_sql_list& list, const upath_sql& path) {
  for (const upath_sql& p : list)
    if (p.equals(path)) return true;
  return false;
}

// The path's "\" image with a trailing separator, as a folder is matched.
upath folder_form(const upath_sql& path) { return upath(path.image(ustring("\\")) + "\\", 2); }

}  // namespace

// The group is fetched once, so the null test and the call use the same object. Without a group
// the answer is an empty string.
ustring qksql_snapup_assist::avgroup_listener() const {
  const qksql_availability_groupp held = group();
  return held ? held->get_sql_server() : ustring();
}

ustring qksql_snapup_assist::avgroup_name() const {
  const qksql_availability_groupp held = group();
  return held ? held->get_name() : ustring();
}

// Works in three steps: collect the patterns, gather candidates from the named targets or the
// host's instances, then turn instances into databases and filter them. The work order argument is
// not read; the input is the member lists for targets, includes and excludes, which must be filled
// before the call. A stop seen at any check gives an empty list, not a partial one.
upath_sql_list qksql_snapup_assist::expand_targets(const ctl_messagep& /*workorder*/) {
  debug::printf("===> %s", "qksql_snapup_assist::expand_targets");
  upath_sql_list result;
  if (expansion_stopped()) {
    debug::printf("<=== %s", "qksql_snapup_assist::expand_targets");
    return result;
  }
  qksql_config_flags& o = *options_;
  o.read_program_cmdfile();
  // Goes into the member list before the loops below, so it is entered as a pattern like the work
  // order's own excludes.
  if (!o.disableinmplicitexcludes) exclude_list_.push_back(ustring("*/tempdb"));
  if (expansion_tracing()) {
    debug::printf("qksql_snapup_assist::expand_targets targets  '%s'", target_list_.join('|').c_str());
    debug::printf("qksql_snapup_assist::expand_targets excludes '%s'", exclude_list_.join('|').c_str());
    debug::printf("qksql_snapup_assist::expand_targets includes '%s'", include_list_.join('|').c_str());
  }
  const bool alwayson_host = alwayson();

  // The two pattern lists of this expansion.
  exclude includes(false, true);
  exclude excludes(true, true);
  for (const ustring& text : include_list_) includes.enter_single(text);
  for (const ustring& text : exclude_list_) {
    const upath_sql path = expansion_path(text);
    // A bare instance such as "SQLSIM" is entered as it stands, the form the instance test further
    // down looks for; "SQLSIM/hr" has a second element and goes in as an escaped image.
    if (path.element1().isempty() && !path.element0().isempty()) {
      excludes.enter_single(path.element0());
      output::msg(output::MSG_INFO, "<18481>Adding SQL Instance '%s' to EXCLUDE list", path.element0().c_str());
    } else {
      const ustring image = path.escaped_image(false);
      excludes.enter_single(image);
      output::msg(output::MSG_INFO, "<18482>Adding SQL Database '%s' to EXCLUDE list", image.c_str());
    }
  }
  // The flags include and exclude add what the work order's own lists do not hold; an instance
  // stands for all its databases.
  const auto enter_flag_list = [](const stringlist& flag, const stringlist& own, exclude& list, const char* which) {
    for (const ustring& text : flag) {
      if (own.contains(text)) continue;
      upath_sql path = expansion_path(text);
      if (path.element1().isempty() && !path.element0().isempty()) path.push_back(ustring("*"), upath::elem_entry);
      const ustring image = path.escaped_image(false);
      debug::printf("CLI %s: %s", which, image.c_str());
      list.enter_single(image);
    }
  };
  enter_flag_list(o.include, include_list_, includes, "include");
  enter_flag_list(o.exclude, exclude_list_, excludes, "exclude");

  // The candidates: instances and databases.
  upath_sql_list candidates;
  // With no target named, each instance found on the host becomes a candidate.
  if (target_list_.size() == 0) {
    std::vector<xml_messagep> instances;
    sqlconnect::get_available_instances(instances, nullptr, o.hostname);
    for (const xml_messagep& instance : instances) {
      const ustring name = instance->get_unescaped(ustring("name"));
      const upath_sql path(name, 3, ustring("/"), false);
      // Only traced: a name with another element count still becomes a candidate unless it is
      // empty.
      if (path.size() != 1 && expansion_tracing())
        debug::printf("qksql_snapup_assist::expand_targets() Target '%s' does not have exactly one element! (%d)",
                      name.c_str(), path.size());
      if (!path.isempty()) candidates.push_back(path);
    }
  } else {
    // Both options must be on; otherwise the named targets become candidates without being
    // compared with the host's instances.
    const bool detect = o.enable_instance_detection && o.primary;
    stringlist names;
    if (detect) {
      std::vector<xml_messagep> instances;
      sqlconnect::get_available_instances(instances, &names, o.hostname);
    }
    for (const ustring& text : target_list_) {
      upath_sql path(text, 3, ustring("/"), false);
      if (detect) {
        ustring server = path.element0();
        if (alwayson_host) {
          const int32_t cut = server.find(ustring("\\"));
          // "SQLSIM\INST1" is cut at index 6 to "SQLSIM" before the lookup. Only this local copy
          // changes; the candidate keeps its instance name.
          if (cut >= 0) server = server.substr(0, cut);
          debug::printf("Reformated sql server to: %s", server.c_str());
        }
        debug::printf("Verifying if SQL Server '%s' is present in current environment.", server.c_str());
        debug::printf("Instance list contains: %s", names.join(',').c_str());
        if (!names.contains(server)) {
          // A target the work order named is not backed up: an Error naming the host's instances.
          ustring instances;
          for (const ustring& name : names) instances = instances + (instances.isempty() ? "" : ", ") + name;
          output::msg(output::MSG_ERROR,
                      "<40417>Target %s will be skipped: %s is not a SQL Server instance of this host (%s); its "
                      "instances: %s",
                      path.image(ustring("/")).c_str(), server.c_str(), o.hostname.c_str(),
                      instances.isempty() ? "none" : instances.c_str());
          continue;
        }
      }
      // Parsed again, now with "DBinfo" folded into its database; the first parse kept the text as
      // given for the check and its error message.
      path = expansion_path(text);
      if (!path.isempty()) candidates.push_back(path);
    }
  }

  // Instances become their databases.
  upath_sql_list expanded;
  const bool ntauth = o.ntorsqlauth.equals_nocase(ustring("ntauthentication"));
  for (const upath_sql& candidate : candidates) {
    if (expansion_stopped()) return upath_sql_list();
    // Already a database, so no connection is made for it; the excludes are applied to it in the
    // last loop.
    if (candidate.size() >= 2) {
      expanded.push_back(candidate);
      continue;
    }
    const upath folder(candidate);
    // Tested before connecting, so an excluded instance is never contacted on this path. An
    // include matching the same instance outweighs the exclude.
    if (excludes.is_exact_match(folder) && !includes.is_exact_match(folder)) {
      output::msg(output::MSG_INFO, "<18483>Excluding instance '%s'", candidate.element0().c_str());
      continue;
    }
    // On an Always On host the connection goes to the group's listener, whichever instance the
    // candidate names, while the databases found are still listed under the candidate.
    sqlconnect connection(ntauth, alwayson_host ? avgroup_listener() : candidate.element0(), o.sqllogin,
                          o.sqlpassword);
    const int32_t version = connection.get_version();
    output::msg(output::INFO6, "SQL Server Version: %d", version);
    stringlist databases;
    connection.get_database_list(databases, !alwayson_host, true, alwayson_host ? avgroup_name().upper() : ustring(),
                                 alwayson_host || o.show_db_in_availability_group, false, version >= 11);
    for (const ustring& name : databases) {
      // Starts from a fresh copy each time, so names do not pile up: "SQLSIM\INST1" and "sales"
      // give "SQLSIM\INST1/sales".
      upath_sql database = candidate;
      if (database.push_back(name, upath::elem_entry)) expanded.push_back(database);
    }
  }

  // Excluded databases leave, unless the work order names them or an include takes them back;
  // tempdb is never backed up.
  for (int32_t pass = 0; pass < o.multiplydatabases; ++pass) {
    for (const upath_sql& path : expanded) {
      if (expansion_stopped()) return upath_sql_list();
      if (!excludes.is_exact_match(upath(path))) {
        // With multiplydatabases at 1 a repeated path is kept once. At 2, databases A and B give
        // A, B, A, B, so the duplicate test has to be off; at 0 no pass runs and the result is
        // empty.
        if (o.multiplydatabases > 1 || !holds_path(result, path)) result.push_back(path);
        continue;
      }
      const ustring text = path.image(ustring("/"));
      // The target must match as whole text: naming "SQLSIM/hr" keeps that database despite an
      // exclude, but naming only "SQLSIM" does not.
      if (!target_list_.contains(text) && !includes.is_exact_match(folder_form(path))) {
        output::msg(output::MSG_INFO, "<6837>Excluding target '%s'", text.c_str());
        continue;
      }
      if (path.element1().equals_nocase(ustring("tempdb"))) {
        output::msg(output::MSG_WARNING, "<7433>Backup and restore operations are not allowed on database tempdb");
        continue;
      }
      // Unlike the databases no exclude matched, one taken back here is added once, however many
      // passes run.
      if (!holds_path(result, path)) result.push_back(path);
    }
  }
  debug::printf("<=== %s", "qksql_snapup_assist::expand_targets");
  return result;
}
