// The browse answer of a large instance: 10,000 databases answered for a request of message version
// 5, once through three smart filters (a regular expression on the name, a number on the size, a
// date on the creation date) and once without filters. Each iteration reads the request, makes its
// filters, offers every database and computes the answer, as the supervisor does for one request.
// The "entry" counter is the time per database offered.
//
// The include and exclude lists of a work order: 10,000 database paths asked of a list of 50
// wildcard patterns, of which only a few match (most paths are tried against every pattern). The
// "match" counter is the time per path and pattern tried.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "browse/browse_answer.h"
#include "browse/exclude.h"
#include "ctl/ctl_message.h"
#include "diag/debug.h"
#include "xml/xml_message.h"

namespace {

constexpr int kDatabases = 10000;

// The elements the SQL access layer makes for the databases of an instance.
std::vector<xml_messagep> databases() {
  std::vector<xml_messagep> out;
  out.reserve(kDatabases);
  for (int i = 0; i < kDatabases; ++i) {
    xml_messagep e(new xml_message(ustring("dir")));
    e->set("fstype", "db");
    e->set("name", ustring(("Sales_" + std::to_string(i)).c_str()));
    e->set("user", "ACME\\sql");
    e->set("size", ustring(std::to_string(i % 500).c_str()));
    // Dates over two years, so about half fall before the filter's date.
    const int day = i % 730;
    e->set("date", ustring(("202" + std::to_string(3 + day / 365) + "-" + std::to_string(10 + day % 3) + "-" +
                            std::to_string(10 + day % 19) + " 12:00:00")
                               .c_str()));
    e->set("system", "0");
    out.push_back(e);
  }
  return out;
}

const char kFiltered[] =
    "<browse_contents mid=\"1/1/32\" ack=\"true\" pid=\"SQL\" pidnum=\"3006\" wid=\"Browse\" msgver=\"5\" "
    "path=\"SQLDEMO\\INST1\" mcs_version=\"7.1.0-0\" use-filters=\"true\"><catalog>"
    "<flag name=\"sb-Name-8\" type=\"string\" value=\"^Sales_[0-9]*[13579]$\"/>"
    "<flag name=\"sb-Size-3\" type=\"integer\" value=\"100\"/>"
    "<flag name=\"sb-Date-16\" type=\"datetime\" value=\"2024-01-01 00:00:00\"/>"
    "</catalog></browse_contents>";
const char kUnfiltered[] =
    "<browse_contents mid=\"1/1/32\" ack=\"true\" pid=\"SQL\" pidnum=\"3006\" wid=\"Browse\" msgver=\"5\" "
    "path=\"SQLDEMO\\INST1\" mcs_version=\"7.1.0-0\"/>";

// As in the program: trace lines cost one test of the switch, they are not written.
void quiet_diagnostics() {
  static const bool done = [] {
    debug::create("bench_browse");
    debug::set_tracing(false);
    if (FILE* sink = fopen("/dev/null", "w")) debug::redirect(sink);
    return true;
  }();
  (void)done;
}

void answer(benchmark::State& state, const char* request_text) {
  quiet_diagnostics();
  const std::vector<xml_messagep> elements = databases();
  const ctl_messagep request(new ctl_message(ustring(request_text)));
  int64_t listed = 0;
  for (auto _ : state) {
    ctl_messagep reply = browse_listing_answer(request, elements, kDatabases);
    listed = reply->get_int(ctl_message::attr::maxelems);
    benchmark::DoNotOptimize(reply);
  }
  state.counters["listed"] = static_cast<double>(listed);
  state.counters["entry"] = benchmark::Counter(
      static_cast<double>(kDatabases), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_answer_three_filters(benchmark::State& state) { answer(state, kFiltered); }
void BM_answer_no_filters(benchmark::State& state) { answer(state, kUnfiltered); }

constexpr int kPaths = 10000;
constexpr int kPatterns = 50;

void BM_exclude_paths_by_patterns(benchmark::State& state) {
  quiet_diagnostics();
  exclude list(true, false);
  for (int i = 0; i < kPatterns; ++i) {
    std::string pattern;
    switch (i % 5) {
      case 0:
        pattern = "*/Archive_" + std::to_string(i) + "*";
        break;
      case 1:
        pattern = "SQL" + std::to_string(i % 4) + "\\INST\\Test_*";
        break;
      case 2:
        pattern = "*/Sales_" + std::to_string(i) + "?";
        break;
      case 3:
        pattern = "Sales_9" + std::to_string(i) + " /s";
        break;
      default:
        pattern = "\\\\backup" + std::to_string(i) + "\\share\\**.bak";
        break;
    }
    list.enter_single(ustring(pattern.c_str()));
  }
  std::vector<upath> paths;
  paths.reserve(kPaths);
  for (int i = 0; i < kPaths; ++i)
    paths.emplace_back(ustring(("SQL" + std::to_string(i % 4) + "\\INST\\Sales_" + std::to_string(i)).c_str()), 2);
  int64_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const upath& path : paths) matched += list.is_exact_match(path);
  }
  state.counters["matched"] = static_cast<double>(matched);
  state.counters["match"] =
      benchmark::Counter(static_cast<double>(kPaths) * kPatterns,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_exclude_paths_by_patterns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_answer_three_filters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_answer_no_filters)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
