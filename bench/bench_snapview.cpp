// The merged view of a large backup: 1,000 databases of 4 streams each on 4 servers, each stream a
// partial backup whose wrap-up the work order's summaries hold. Each iteration makes the view from
// the summaries, reworks it for an ordinary merge, builds the merge's sub-work order with its flags
// and writes sqlmeta.xml (1,000 database records) into the var folder, as one merge does before it
// starts the engine. "view" is the view alone; "view_and_sqlmeta" both.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "diag/debug.h"
#include "sqlplugin/backup/qksql_workflow_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"

namespace {

constexpr int kDatabases = 1000;
constexpr int kStreams = 4;
constexpr int kServers = 4;
constexpr int kFilesPerDatabase = 10;
const char* const kWid = "AGT-1734170000123-9f3a";

// As in the program: trace lines cost one test of the switch, they are not written.
void quiet_diagnostics() {
  static const bool done = [] {
    debug::create("bench_snapview");
    debug::set_tracing(false);
    if (FILE* sink = fopen("/dev/null", "w")) debug::redirect(sink);
    return true;
  }();
  (void)done;
}

class merge_driver : public qksql_workflow_assist {
 public:
  merge_driver(qksql_config_flags* options, ctl_messagep order) : qksql_workflow_assist(nullptr, options, order) {}
  ~merge_driver() override { join(); }
  using qksql_workflow_assist::metadata_;
  using qksql_workflow_assist::snapview_view;
  using qksql_workflow_assist::snapview_workorder;
};

ctl_messagep work_order() {
  ctl_messagep order(new ctl_message(ctl_mtype::snapup));
  order->set_pid(pidtype("SQL", 3006));
  order->set_wid(widtype(ustring(kWid), 0));
  order->setkey(order->getkey());
  order->add_child(xml_messagep(new xml_message(ustring("agent_directives"))));
  return order;
}

// The wrap-up of sub-work order seq: one stream stored as backup labelnum.
ctl_messagep wrapup(int32_t seq, const std::string& root, int32_t labelnum) {
  const pidtype pid("SQL", 3006);
  const widtype wid(ustring(kWid), seq);
  const std::string summary = "<SUMMARY snapview_stat=\"false\" files=\"1\" bytes=\"1048576\" newbytes=\"1048576\">"
                              "<session type=\"qktarbackup\" path=\"ACME/sql\" labelnum=\"" +
                              std::to_string(labelnum) + "\" root=\"" + root +
                              "\" plugin=\"3006\" workorderid=\"" + kWid + "#" + std::to_string(seq) +
                              "\"/><errorsummary errors=\"0\" fatals=\"0\" warnings=\"0\"/></SUMMARY>";
  ctl_messagep m(new ctl_message(ctl_message::type::status_wrapup_summary));
  m->set_res_status_wrapup_summary(ctl_message::make_key(pid, wid, ustring()), id_record(), pid, wid, datetime(),
                                   datetime(), ustring("Tool qktar"), 0,
                                   xml_messagep(new xml_message(ustring(summary.c_str()), false, false)));
  m->set_int(ctl_message::attr::errorcode, 0);
  return m;
}

// The driver after the tasks of the backup: its summaries and its metadata document.
void fill(merge_driver& d) {
  int32_t seq = 0;
  for (int db = 0; db < kDatabases; ++db) {
    const std::string server = "SQL" + std::to_string(db % kServers) + "&amp;#x5c;INST";
    const std::string database = "Sales_" + std::to_string(db);
    for (int s = 0; s < kStreams; ++s) {
      ++seq;
      const std::string root = server + "/" + database + "/f-0" + (s == 0 ? "" : "." + std::to_string(s));
      d.summaries().store(wrapup(seq, root, seq));
    }
    xml_messagep record;
    const ustring instance(("SQL" + std::to_string(db % kServers) + "\\INST").c_str());
    d.metadata_.find_database(instance, ustring(database.c_str()), record, true);
    record->set(ustring("last_full_backup"), ustring("1734170000"));
    xml_messagep backup(new xml_message(ustring("backup_data")));
    backup->set(ustring("name"), ustring("f-0"));
    backup->set(ustring("backup_time"), ustring("1734170000"));
    backup->set(ustring("num_vd_streams"), ustring("4"));
    for (int f = 0; f < kFilesPerDatabase; ++f) {
      xml_messagep file(new xml_message(ustring("file")));
      const std::string logical = database + "_" + std::to_string(f);
      file->set(ustring("logical_name"), ustring(logical.c_str()));
      file->set(ustring("physical_path"), ustring(("D:\\SQL\\Data\\" + logical + ".ndf").c_str()));
      file->set(ustring("file_type"), ustring("Rows Data"));
      backup->add_child(file);
    }
    record->add_child(backup);
  }
}

struct folder {
  folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench_snapviewXXXXXX").string();
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

void merge(benchmark::State& state, bool with_sqlmeta) {
  quiet_diagnostics();
  folder var;
  qksql_config_flags options;
  options.vardir = ustring(var.path.c_str());
  options.max_parallel = 4;
  options.brtype = "full";
  options.label = "nightly";
  merge_driver d(&options, work_order());
  fill(d);
  int64_t entries = 0;
  const ustring folder(var.path.c_str());
  stringlist view_files;
  for (auto _ : state) {
    const snapview_xml view = d.snapview_view(folder, view_files, true, false, false, false);
    entries = view.file_count();
    if (with_sqlmeta && !d.snapview_workorder(view, stringlist(), folder, view_files, true, false, false))
      state.SkipWithError("no sub-work order");
  }
  if (entries != kDatabases * kStreams) state.SkipWithError("the view lost entries");
  if (with_sqlmeta)
    state.counters["sqlmeta_bytes"] = static_cast<double>(std::filesystem::file_size(var.path + "/sqlmeta.xml"));
  state.counters["stream"] = benchmark::Counter(static_cast<double>(kDatabases * kStreams),
                                                benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}

void BM_snapview_view(benchmark::State& state) { merge(state, false); }
void BM_snapview_view_and_sqlmeta(benchmark::State& state) { merge(state, true); }

BENCHMARK(BM_snapview_view)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_snapview_view_and_sqlmeta)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
