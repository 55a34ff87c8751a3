// The plug-in's progress path: every workorder_status an engine run reports is stored in the
// accumulator and answered with the summed workorder_status for the agent, on the supervisor's one
// thread. Measured per report for 1 to 256 concurrent engine runs (64 is the design point: 64 runs
// reporting 10 times a second, 640 reports a second), so the growth with the number of runs shows:
// the target is time linear in the runs per report. CPU is the process's CPU time per report; at
// 640 reports a second the share of one core is that time x 640 (40 us a report is 2.6 %). "s/run"
// is the CPU time per report divided by the runs summed in it.
//
// The user log is set up as a run has it with its debug kind off, so the accumulator's kind-6
// lines cost what a production run pays for them (a level check).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ctl/ctl_progress.h"
#include "diag/output.h"

namespace {

std::string report_xml(int run, int round) {
  char buf[1024];
  snprintf(buf, sizeof buf,
           "<sessionprogress time=\"%d\" files=\"%d\" bytes=\"%d\" elapsed=\"%d\" modfiles=\"3\" modfilebytes=\"0\" "
           "vmsize=\"5\" cputime=\"7\" filename=\"db%d.bak\">"
           "<dataprocessed kbytes=\"%d\" percentreduced=\"25\" percentinfcache=\"10\" percentinhcache=\"20\" "
           "percentispresent=\"5\" percentnew=\"40\"/>"
           "<datasent kbytes=\"%d\" percentctrl=\"50\" percentatomic=\"25\" percentcomposite=\"12.5\" "
           "percentdir=\"12.5\"/></sessionprogress>",
           round, 10 * round, 4096 * round, round, run, 4 * round, 2 * round);
  return buf;
}

// The workorder_status reply of engine run `run` as its work-order manager passes it up.
ctl_messagep engine_status(int run, int round) {
  widtype wid("AGT-1734170000123", run);
  ctl_messagep progress(new ctl_message(ctl_message::type::sessionprogress));
  progress->set_sessionprogress(xml_messagep(new xml_message(ustring(report_xml(run, round).c_str()), false, false)),
                                4096.0 * round, "db.bak", 1e9, "SQLSIM", datetime::now(), false);
  ctl_messagep status(new ctl_message(ctl_message::type::workorder_status));
  status->set_req_workorder_status(pidtype("SQL", 3006), wid);
  status->set_res_workorder_status(id_record(ustring("c1")), pidtype("SQL", 3006), wid, datetime::now(), 0, progress,
                                   ustring(), false, datetime(), 0, ustring());
  return status;
}

struct user_log {
  user_log() {
    const int32_t levels[7] = {1, 1, 1, 1, 1, 1, 0};
    output::create("bench_progress", levels);
    null_ = fopen("/dev/null", "w");
    output::set_console(null_, null_);
  }
  ~user_log() {
    output::destroy();
    if (null_) fclose(null_);
  }
  FILE* null_ = nullptr;
};

// One report: store it and build the summed status, as the supervisor does for each.
void BM_progress_report(benchmark::State& state) {
  static user_log log;
  const int runs = static_cast<int>(state.range(0));
  plugin_progress_accum accum;
  std::vector<ctl_messagep> reports;
  for (int r = 0; r < runs; ++r) {
    reports.push_back(engine_status(r, 1));
    accum.store_workorder_status(reports.back());
  }
  ctl_messagep work_order(new ctl_message(ctl_message::type::snapup));
  work_order->set_req_snapup(pidtype("SQL", 3006), widtype("AGT-1734170000123", -1));
  size_t next = 0;
  for (auto _ : state) {
    accum.store_workorder_status(reports[next]);
    next = next + 1 == reports.size() ? 0 : next + 1;
    ctl_messagep status = accum.workorder_status_progress(work_order);
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations());
  const auto per_time = benchmark::Counter::kIsRate | benchmark::Counter::kInvert;
  // CPU seconds per report and per run in it (shown with its SI suffix: 80n is 80 ns).
  state.counters["s/run"] = benchmark::Counter(static_cast<double>(state.iterations()) * runs, per_time);
}
BENCHMARK(BM_progress_report)->Arg(1)->Arg(8)->Arg(64)->Arg(256)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
