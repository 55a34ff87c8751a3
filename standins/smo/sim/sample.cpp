/*
 * Builds a simulated SQL Server estate as files under a root folder, optionally filled with demo
 * data. Control starts in init_estate, which puts the host files and estate.conf on disk, opens
 * the estate from that root, and then adds instances, databases and workloads through it. The
 * order matters because instances look up their host in the estate, workloads need their database,
 * and the replica copies are taken from a primary that has already been worked on. The helpers
 * share state through the files and catalogs of the instances passed to them, not through globals.
 */
#include "sample.h"

#include <algorithm>

#include "ag.h"
#include "clock.h"
#include "database.h"
#include "journal.h"
#include "sim_error.h"
#include "simtime.h"
#include "workload.h"

namespace sim {
namespace {

// Drive folders are joined to the estate root, so the values in h.drives must be relative to it.
// The wmi table is added with its columns but no rows.
void write_host_files(const estate_conf& conf, const host_conf& h, const std::string& root) {
  std::string dir = root + "/hosts/" + h.name;
  make_dirs(dir + "/instances");
  for (const auto& [letter, folder] : h.drives) make_dirs(path_join(root, folder));
  tsv_doc host;
  host.table("host", {"name", "cluster"}).rows.push_back({h.name, h.cluster});
  host.table("wmi", {"class", "property", "value"});
  write_file_atomic(dir + "/host.conf", host.text());
  // One installer-assembly value per installed SMO generation and registry view.
  struct smo_version {
    int generation;
    const char* file_version;
    const char* assembly_version;
  };
  // File version and assembly version are separate strings: generation 9 pairs 9.00.1399.06 with
  // 9.0.242.0. With smo64 {11, 12} and smo32 {11}, the loops below write three rows, two for view
  // 64 and one for view 32.
  static const smo_version versions[] = {{9, "9.00.1399.06", "9.0.242.0"},
                                         {10, "10.50.1600.1", "10.0.0.0"},
                                         {11, "11.0.2100.60", "11.0.0.0"},
                                         {12, "12.0.2000.8", "12.0.0.0"}};
  tsv_doc reg;
  auto& rows = reg.table("registry", {"view", "key", "value_name", "type", "data"});
  for (const char* view : {"64", "32"}) {
    const auto& gens = std::string(view) == "64" ? h.smo64 : h.smo32;
    for (const auto& v : versions) {
      // The table drives the output, so a generation listed on the host but absent from versions
      // produces no row and no error.
      if (std::find(gens.begin(), gens.end(), v.generation) == gens.end()) continue;
      rows.rows.push_back({view, "Software\\Classes\\Installer\\Assemblies\\Global",
                           std::string("Microsoft.SqlServer.Smo,fileVersion=\"") + v.file_version + "\",version=\"" +
                               v.assembly_version +
                               "\",culture=\"neutral\",publicKeyToken=\"0000000000000000\",processorArchitecture="
                               "\"MSIL\"",
                           "REG_MULTI_SZ", ""});
    }
  }
  write_file_atomic(dir + "/registry.tsv", reg.text());
  (void)conf;
}

void make_windows_folder(const estate& e, const std::string& host, const std::string& windows_path) {
  make_dirs(e.native_path(host, windows_path));
}

struct user_db {
  const char* name;
  const char* recovery;
  uint32_t data_mb, log_mb;
  const char* mark;
};

void add_user_database(const instance& inst, const user_db& u, int64_t when) {
  database_spec spec;
  spec.name = u.name;
  spec.recovery_model = u.recovery;
  spec.files.push_back({u.name, "ROWS", "PRIMARY", u.data_mb, ""});
  spec.files.push_back({std::string(u.name) + "_log", "LOG", "", u.log_mb, ""});
  database::create(inst, spec, when);
}

// Unlike add_user_database, this sets an owner, the same Administrator login that add_instance
// registers (SQLDEMO\Administrator on host SQLDEMO), and adds a second data file in its own
// ARCHIVE filegroup.
void add_sales(const instance& inst, int64_t when) {
  database_spec spec;
  spec.name = "Sales";
  spec.recovery_model = "FULL";
  spec.owner = inst.host() + "\\Administrator";
  spec.files.push_back({"Sales", "ROWS", "PRIMARY", 8, ""});
  spec.files.push_back({"Sales_log", "LOG", "", 2, ""});
  spec.files.push_back({"Sales_Archive", "ROWS", "ARCHIVE", 4, ""});
  database::create(inst, spec, when);
}

// The options object is reused: the first run goes out before a mark is set, the second carries
// the mark and its description. Marked work therefore follows unmarked work in the log, with txns
// at 5 for both runs.
void short_workload(const instance& inst, const std::string& db, const std::string& mark) {
  workload_options o;
  o.txns = 5;
  run_workload(inst, db, o);
  o.mark = mark;
  o.description = "sample mark";
  run_workload(inst, db, o);
}

// The names here must agree with the rest of the ag sample: SQLCLU is the cluster given to the
// node hosts in init_estate, and the three nodes are the servers listed in sample_ag.
std::string cluster_conf_text() {
  tsv_doc doc;
  doc.table("cluster", {"name"}).rows.push_back({"SQLCLU"});
  auto& nodes = doc.table("node", {"name"});
  nodes.rows.push_back({"SQLNODE1"});
  nodes.rows.push_back({"SQLNODE2"});
  nodes.rows.push_back({"SQLNODE3"});
  doc.table("group", {"name"}).rows.push_back({"Cluster Group"});
  // The group AGSALES and its listener's network name come from ags/AGSALES.conf.
  auto& res = doc.table("resource", {"name", "group", "type", "private_name", "state", "results"});
  res.rows.push_back({"Cluster Name", "Cluster Group", "Network Name", "SQLCLU", "online", ""});
  return doc.text();
}

ag_conf sample_ag() {
  ag_conf c;
  c.name = "AGSALES";
  c.listener = "AGSALESL";
  c.automated_backup_preference = "Secondary";
  // SQLNODE3 is the remote, asynchronous copy: its priority is the highest, yet a backup on a
  // secondary goes to the synchronous SQLNODE2.
  struct node {
    const char* server;
    const char* availability_mode;
    double backup_priority;
  };
  static const node nodes[] = {{"SQLNODE1", "SynchronousCommit", 50},
                               {"SQLNODE2", "SynchronousCommit", 60},
                               {"SQLNODE3", "AsynchronousCommit", 70}};
  for (const node& n : nodes) {
    ag_replica r;
    r.server = n.server;
    // The role comes from position: the list is empty only for the first entry, so SQLNODE1
    // becomes Primary and the others Secondary. Reordering the table moves the primary, which must
    // stay the instance the database is cloned from.
    r.role = c.replicas.empty() ? "Primary" : "Secondary";
    r.availability_mode = n.availability_mode;
    r.backup_priority = n.backup_priority;
    r.secondary_connection_mode = "AllowAllConnections";
    r.primary_connection_mode = "AllowAllConnections";
    r.connection_state = "Connected";
    r.operational_state = "Online";
    c.replicas.push_back(r);
  }
  c.databases.push_back("Orders");
  return c;
}

// A secondary replica's copy: same GUIDs, same LSNs, same pages, under the same Windows paths.
void clone_database(const instance& from, const instance& to, const std::string& name) {
  database_row row = from.find_database(name);
  std::vector<file_row> files = from.read_catalog()->files_of(row.database_id);
  // The target's lock is held from the name check to the catalog update, so the id picked below
  // stays free until it is used. That is also why the _locked form of the update is called at the
  // end.
  file_lock hold = to.lock(true);
  auto cat = to.read_catalog();
  // A duplicate name is rejected before any file is written on the target.
  if (cat->find(name, false)) throw sim_error("database '" + name + "' already exists on " + to.server_name());
  int id = cat->next_database_id();
  const estate& e = from.owner();
  // The physical name stays the same on both sides; only the host passed to native_path differs,
  // which gives separate source and destination files. The loop works by reference so that the
  // rows added to the target catalog carry the new database id.
  for (auto& f : files) {
    std::string src = e.native_path(from.host(), f.physical_name);
    std::string dst = e.native_path(to.host(), f.physical_name);
    make_dirs(dst.substr(0, dst.rfind('/')));
    write_file_atomic(dst, read_file(src));
    f.database_id = id;
  }
  make_dirs(to.db_dir(id));
  // The state is parsed and written out again instead of copied as bytes, because to_doc takes the
  // id the database has on the target, which may differ from the source.
  std::string state = read_file(from.db_dir(row.database_id) + "/state.conf");
  db_state st = db_state::from_doc(tsv_doc::parse(state, "state.conf"));
  write_file_atomic(to.db_dir(id) + "/state.conf", st.to_doc(id).text());
  row.database_id = id;
  // The catalog changes last, so if copying the pages or the state throws, the target does not
  // list a database whose files are incomplete.
  to.update_catalog_locked([&](catalog& c) {
    c.databases.push_back(row);
    c.files.insert(c.files.end(), files.begin(), files.end());
  });
}

// The database must already be in this instance's catalog, since the row found is changed
// directly. The group name must match the one in sample_ag.
void join_ag(const instance& inst, const std::string& name) {
  inst.update_catalog([&](catalog& c) {
    database_row* r = c.find(name, false);
    r->ag_name = "AGSALES";
    r->ag_joined = true;
  });
}

}  // namespace

instance add_instance(const estate& e, const instance_spec& s) {
  const host_conf& h = e.host(s.host);
  std::string dir = e.host_dir(h.name) + "/instances/" + s.name;
  // Only instance.conf marks an instance as existing, so folders left behind by an earlier failed
  // attempt do not block another try.
  if (exists(dir + "/instance.conf")) throw sim_error("instance " + s.name + " already exists on host " + h.name);
  make_dirs(dir + "/msdb");
  make_dirs(dir + "/dbs");
  make_dirs(dir + "/sessions");
  instance inst(&e, h.name, s.name);
  instance_conf c;
  c.host = h.name;
  c.name = s.name;
  c.version = s.version;
  c.edition = s.edition;
  c.collation = s.collation;
  c.port = s.port;
  c.auth = s.auth;
  c.lsn_start_vlf = s.lsn_start_vlf;
  c.logins.push_back({h.name + "\\Administrator", "windows", "", ""});
  if (c.major() < 8 || c.major() > 12) throw sim_error("version '" + s.version + "' is not 8 to 12");
  // Major version and instance name form the folder: version 11.0.2100.60 with name REPORTING
  // gives MSSQL11.REPORTING. Instances with the same name and major version on different hosts
  // thus share the same Windows paths, which clone_database relies on.
  std::string root_dir =
      "C:\\Program Files\\Microsoft SQL Server\\MSSQL" + std::to_string(c.major()) + "." + s.name + "\\MSSQL";
  // These are SQL Server's startup parameters: -d for the master data file, -e for the error log
  // and -l for the master log. The two master paths must match the master entry in system_dbs
  // below.
  c.saved_params =
      "-d" + root_dir + "\\DATA\\master.mdf;-e" + root_dir + "\\Log\\ERRORLOG;-l" + root_dir + "\\DATA\\mastlog.ldf";
  c.current_params = c.saved_params;
  {
    // Configuration and catalog are written under one lock, and the inner block releases it before
    // the databases are created. The empty callback adds no rows.
    file_lock hold = inst.lock(true);
    inst.write_conf(c);
    inst.update_catalog_locked([](catalog&) {});
  }
  make_windows_folder(e, h.name, root_dir + "\\DATA");
  make_windows_folder(e, h.name, root_dir + "\\Log");
  make_windows_folder(e, h.name, root_dir + "\\Backup");
  // One tick value is taken and shared, so all four system databases get the same creation time.
  const int64_t when = sim_clock(e).next();
  struct sys {
    const char* name;
    const char* data;
    const char* data_file;
    const char* log;
    const char* log_file;
    uint32_t data_mb, log_mb;
    const char* recovery;
  };
  // Creation follows this order, which is also SQL Server's own numbering: master 1, tempdb 2,
  // model 3, msdb 4.
  static const sys system_dbs[] = {{"master", "master", "master.mdf", "mastlog", "mastlog.ldf", 4, 1, "SIMPLE"},
                                   {"tempdb", "tempdev", "tempdb.mdf", "templog", "templog.ldf", 8, 1, "SIMPLE"},
                                   {"model", "modeldev", "model.mdf", "modellog", "modellog.ldf", 2, 1, "FULL"},
                                   {"msdb", "MSDBData", "MSDBData.mdf", "MSDBLog", "MSDBLog.ldf", 8, 2, "SIMPLE"}};
  for (const auto& d : system_dbs) {
    database_spec spec;
    spec.name = d.name;
    spec.recovery_model = d.recovery;
    spec.owner = "sa";
    spec.is_system = true;
    spec.files.push_back({d.data, "ROWS", "PRIMARY", d.data_mb, root_dir + "\\DATA\\" + d.data_file});
    spec.files.push_back({d.log, "LOG", "", d.log_mb, root_dir + "\\DATA\\" + d.log_file});
    database::create(inst, spec, when);
  }
  return inst;
}

void init_estate(const init_options& o) {
  if (o.root.empty()) throw sim_error("init needs --root or QKSQL_SIM_ROOT");
  if (exists(o.root + "/estate.conf")) throw sim_error("an estate already exists at " + o.root);
  if (!o.sample.empty() && o.sample != "default" && o.sample != "ag") {
    throw sim_error("unknown sample '" + o.sample + "' (default or ag)");
  }
  make_dirs(o.root);
  estate_conf conf;
  const bool sample = !o.sample.empty();
  conf.default_host = sample ? "SQLDEMO" : o.host;
  // The simulated clock starts 7 * 86400 = 604800 seconds before real time, so the sample's
  // history begins in the past.
  conf.clock_start = ticks_from_unix(unix_from_ticks(real_now_ticks()) - 7 * 86400);
  conf.clock_step = kTicksPerSecond;
  auto add_host = [&](const std::string& name, const std::string& cluster) {
    host_conf h;
    h.name = name;
    h.cluster = cluster;
    h.drives["C"] = "hosts/" + name + "/drives/C";
    h.smo64 = {11, 12};
    h.smo32 = {11};
    conf.hosts.push_back(h);
  };
  add_host(conf.default_host, "");
  if (o.sample == "ag") {
    add_host("SQLNODE1", "SQLCLU");
    add_host("SQLNODE2", "SQLCLU");
    add_host("SQLNODE3", "SQLCLU");
  }
  for (const auto& h : conf.hosts) write_host_files(conf, h, o.root);
  make_dirs(o.root + "/clusters");
  make_dirs(o.root + "/ags");
  // Must come before the estate is constructed, which receives only the root path. The check at
  // the top looks for this file, so a failure while writing the host files does not stop a later
  // init on the same root.
  write_file_atomic(o.root + "/estate.conf", estate_conf_doc(conf).text());
  estate e(o.root);
  journal_append(o.root, "admin", "init" + (sample ? " --sample=" + o.sample : std::string()));

  instance_spec main_spec;
  main_spec.host = conf.default_host;
  instance demo = add_instance(e, main_spec);
  if (!sample) return;

  sim_clock clock(e);
  add_sales(demo, clock.next());
  add_user_database(demo, {"HumanResources", "SIMPLE", 4, 1, nullptr}, clock.next());
  add_user_database(demo, {"Inventory", "BULK_LOGGED", 6, 2, nullptr}, clock.next());
  short_workload(demo, "Sales", "BeforePriceUpdate");
  short_workload(demo, "HumanResources", "BeforePayroll");
  short_workload(demo, "Inventory", "BeforeStocktake");

  instance_spec rep;
  rep.host = conf.default_host;
  rep.name = "REPORTING";
  rep.version = "11.0.2100.60";
  rep.edition = "Standard Edition (64-bit)";
  rep.port = 1435;
  instance reporting = add_instance(e, rep);
  add_user_database(reporting, {"ReportServer", "FULL", 4, 1, nullptr}, clock.next());
  add_user_database(reporting, {"ReportServerTempDB", "SIMPLE", 2, 1, nullptr}, clock.next());
  short_workload(reporting, "ReportServer", "BeforeDeploy");
  short_workload(reporting, "ReportServerTempDB", "BeforeCleanup");

  if (o.sample != "ag") return;
  // One spec serves all three nodes with only the host changed, so they keep the same instance
  // name and version and therefore the same folder layout.
  instance_spec node;
  node.edition = "Enterprise Edition (64-bit)";
  node.host = "SQLNODE1";
  instance node1 = add_instance(e, node);
  node.host = "SQLNODE2";
  instance node2 = add_instance(e, node);
  node.host = "SQLNODE3";
  instance node3 = add_instance(e, node);
  add_user_database(node1, {"Orders", "FULL", 4, 1, nullptr}, clock.next());
  // The workload runs before cloning so that both secondaries receive its pages, log and mark.
  // Joining comes after cloning, because each replica needs its own catalog row to update.
  short_workload(node1, "Orders", "BeforeShipping");
  clone_database(node1, node2, "Orders");
  clone_database(node1, node3, "Orders");
  for (const instance* replica : {&node1, &node2, &node3}) join_ag(*replica, "Orders");
  write_file_atomic(o.root + "/clusters/SQLCLU.conf", cluster_conf_text());
  write_ag(e, sample_ag());
}

}  // namespace sim
