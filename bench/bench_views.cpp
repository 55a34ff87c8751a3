// The browse views of a large backup: 1,000 databases of 10 files each on 4 servers, as the
// metadata step builds them after the tasks (11,000 listings in the redirect view) and writes the
// three view files. Each iteration of "build" makes the views afresh, "write" writes the three
// files of views built once, "build_and_write" does both as one backup does. "metadata_step/N" is
// the scheduler's whole metadata step over N completed database tasks (their records in the
// metadata document, the views and the files; the record of a database stands in for the server's
// history, which the step asks SQL Server for): 2,000 databases must take at most twice as long as
// 1,000. The "listing" arms
// find listings of the redirect view by their paths, through the view's index and by the linear
// search over the listings the index replaced; "listing" is the time per listing found.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "browse/backup_views.h"
#include "browse/smartbrowse.h"
#include "diag/debug.h"
#include "sqlplugin/tasks/qksql_database_task.h"
#include "sqlplugin/tasks/qksql_task_scheduler.h"
#include "text/stringlist.h"

namespace {

constexpr int kDatabases = 1000;
constexpr int kFilesPerDatabase = 10;
constexpr int kServers = 4;

// As in the program: trace lines cost one test of the switch, they are not written.
void quiet_diagnostics() {
  static const bool done = [] {
    debug::create("bench_views");
    debug::set_tracing(false);
    if (FILE* sink = fopen("/dev/null", "w")) debug::redirect(sink);
    return true;
  }();
  (void)done;
}

struct backed_up {
  ustring server;
  backup_views::target target;
};

// Eight data files in two file groups and two log files per database.
std::vector<backed_up> backup_of_many_databases() {
  std::vector<backed_up> out;
  out.reserve(kDatabases);
  for (int d = 0; d < kDatabases; ++d) {
    const std::string server = "SQL" + std::to_string(d % kServers) + "\\INST";
    const std::string database = "Sales_" + std::to_string(d);
    backed_up b{ustring(server.c_str()), {}};
    backup_views::target& t = b.target;
    t.image = ustring((server + "/" + database).c_str());
    t.database = ustring(database.c_str());
    t.key = "f-0";
    t.backup_time = "2024-03-01 12:00:00";
    t.size = 1048576ull * static_cast<uint64_t>(d + 1);
    t.groups = {{"PRIMARY", {}}, {"ARCHIVE", {}}};
    for (int f = 0; f < kFilesPerDatabase; ++f) {
      const std::string logical = database + "_" + std::to_string(f);
      backup_views::file file{ustring(logical.c_str()), f < 8 ? "Rows Data" : "Log",
                              upath(ustring(("D:\\SQL\\Data\\" + logical + (f < 8 ? ".ndf" : ".ldf")).c_str()), 2)};
      if (f < 8)
        t.groups[static_cast<size_t>(f / 4)].files.push_back(file);
      else
        t.files.push_back(file);
    }
    out.push_back(std::move(b));
  }
  return out;
}

void build(backup_views& views, const std::vector<backed_up>& backup) {
  for (const backed_up& b : backup) views.add_target(views.add_server(b.server), b.target);
  views.finish();
}

// A private folder for the files, removed at the end.
struct folder {
  folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench_viewsXXXXXX").string();
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

void BM_views_build(benchmark::State& state) {
  quiet_diagnostics();
  const std::vector<backed_up> backup = backup_of_many_databases();
  for (auto _ : state) {
    backup_views views;
    build(views, backup);
    benchmark::DoNotOptimize(views.views.redirect_view.listings().data());
  }
  state.counters["database"] = benchmark::Counter(
      static_cast<double>(kDatabases), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_views_write(benchmark::State& state) {
  quiet_diagnostics();
  backup_views views;
  build(views, backup_of_many_databases());
  folder out;
  int64_t bytes = 0;
  for (auto _ : state) {
    arglist args;
    views_write_view_files(views.views, args, ustring(out.path.c_str()));
    if (args.size() != 3) state.SkipWithError("a view file was not written");
  }
  for (const char* name : {view_manager::plugin_file, view_manager::redirect_file, view_manager::filelist_file})
    bytes += static_cast<int64_t>(std::filesystem::file_size(out.path + "/" + name));
  state.counters["file_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_views_build_and_write(benchmark::State& state) {
  quiet_diagnostics();
  const std::vector<backed_up> backup = backup_of_many_databases();
  folder out;
  for (auto _ : state) {
    backup_views views;
    build(views, backup);
    arglist args;
    views_write_view_files(views.views, args, ustring(out.path.c_str()));
  }
}

// Listings of the redirect view found by their paths: every one through the index; every tenth
// by the linear search (each of those reads half the view's listings on average).
void listing_lookup(benchmark::State& state, bool indexed) {
  quiet_diagnostics();
  backup_views views;
  build(views, backup_of_many_databases());
  const view& redirect = views.views.redirect_view;
  const auto& listings = redirect.listings();
  std::vector<upath> paths;
  for (size_t i = 0; i < listings.size(); i += indexed ? 1 : 10)
    paths.emplace_back(listings[i]->get_attr(ctl_message::attr::path), 2);
  int64_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const upath& path : paths)
      found += indexed ? redirect.has_listing(path)
                       : find_browse_request_for_path(listings.begin(), listings.end(), path) != listings.end();
  }
  if (found != static_cast<int64_t>(paths.size())) state.SkipWithError("a listing was not found");
  state.counters["listing"] = benchmark::Counter(
      static_cast<double>(paths.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The metadata step over completed database tasks of the backup's databases.
void BM_metadata_step(benchmark::State& state) {
  quiet_diagnostics();
  const int64_t databases = state.range(0);
  std::vector<qksql_task_basep> completed;
  const ctl_messagep order(new ctl_message(ctl_mtype::snapup));
  for (int64_t d = 0; d < databases; ++d) {
    const std::string server = "SQL" + std::to_string(d % kServers) + "\\INST";
    const std::string database = "Sales_" + std::to_string(d);
    upath_sql target(ustring((server + "/" + database + "/f-0").c_str()), 3, ustring("/"), false);
    target.file_groups = {sql_file_group(ustring("PRIMARY")), sql_file_group(ustring("ARCHIVE"))};
    for (int f = 0; f < kFilesPerDatabase; ++f) {
      const std::string logical = database + "_" + std::to_string(f);
      sql_file file(ustring(logical.c_str()),
                    upath(ustring(("D:\\SQL\\Data\\" + logical + (f < 8 ? ".ndf" : ".ldf")).c_str()), 2),
                    ustring(f < 8 ? "Rows Data" : "Log"));
      if (f < 8)
        target.file_groups[static_cast<size_t>(f / 4)].files.push_back(file);
      else
        target.log_files.push_back(file);
    }
    qksql_task_basep task(new qksql_database_task(nullptr, order, target));
    task->set_status(task_status::COMPLETED);
    completed.push_back(task);
  }
  const qksql_task_scheduler::metadata_updater record = [](qksql_metadata& metadata, bool, upath_sql& target, int32_t&,
                                                           ustring& time_text, bool) {
    xml_messagep database;
    metadata.find_database(target.element0(), target.element1(), database, true);
    xml_messagep backup(new xml_message(ustring("backup_data")));
    backup->set(ustring("name"), target.element2());
    backup->set(ustring("backup_time"), ustring("1734170000"));
    database->add_child(backup);
    time_text = "2024-03-01 12:00:00";
    return true;
  };
  folder out;
  for (auto _ : state) {
    qksql_metadata metadata = qksql_metadata::create();
    int32_t skip = 0;
    stringlist view_files;
    if (!qksql_task_scheduler::generate_sql_metadata(completed, false, skip, metadata, false, false,
                                                     ustring(out.path.c_str()), view_files, record))
      state.SkipWithError("the metadata step failed");
  }
  state.counters["database"] = benchmark::Counter(
      static_cast<double>(databases), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_listing_lookup_indexed(benchmark::State& state) { listing_lookup(state, true); }
void BM_listing_lookup_linear(benchmark::State& state) { listing_lookup(state, false); }

BENCHMARK(BM_views_build)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_views_write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_views_build_and_write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_metadata_step)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_listing_lookup_indexed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_listing_lookup_linear)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
