// Parse and print of typical SQL Server file paths (about 60 bytes, a drive and 4 to 6 elements),
// 100,000 of them per iteration: upath from text and its "\" image, against std::filesystem::path
// and its string() of the same texts. On this machine std::filesystem::path splits at "/" only, so
// it is also timed on the texts written with "/", where it parses every element as upath does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "path/upath.h"
#include "text/ustring.h"

namespace {

constexpr int kPaths = 100000;

const std::vector<std::string>& windows_texts() {
  static const std::vector<std::string> texts = [] {
    const char* drives[] = {"C:", "D:", "E:", "S:"};
    const char* roots[] = {"SQLData\\Instance01", "MSSQL15.MSSQLSERVER\\MSSQL", "Databases", "SQLServer\\Logs"};
    const char* middles[] = {"DATA", "Backup\\Full", "Data\\Sales", "Filegroups"};
    const char* extensions[] = {".mdf", ".ndf", "_log.ldf"};
    std::vector<std::string> out;
    out.reserve(kPaths);
    char name[64];
    for (int i = 0; i < kPaths; ++i) {
      snprintf(name, sizeof name, "SalesHistory_%05d%s", i, extensions[i % 3]);
      out.push_back(std::string(drives[i % 4]) + "\\" + roots[(i / 4) % 4] + "\\" + middles[(i / 16) % 4] + "\\" +
                    name);
    }
    return out;
  }();
  return texts;
}

std::vector<std::string> with_slashes() {
  std::vector<std::string> out = windows_texts();
  for (std::string& t : out)
    for (char& c : t)
      if (c == '\\') c = '/';
  return out;
}

void BM_upath_parse_print(benchmark::State& state) {
  std::vector<ustring> texts;
  for (const std::string& t : windows_texts()) texts.emplace_back(t);
  for (auto _ : state) {
    for (const ustring& t : texts) {
      upath p(t);
      ustring image = p.image("\\");
      benchmark::DoNotOptimize(image);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPaths);
}

void std_parse_string(benchmark::State& state, const std::vector<std::string>& texts) {
  for (auto _ : state) {
    for (const std::string& t : texts) {
      std::filesystem::path p(t);
      std::string image = p.string();
      benchmark::DoNotOptimize(image);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPaths);
}

void BM_std_path_parse_string(benchmark::State& state) { std_parse_string(state, windows_texts()); }

void BM_std_path_parse_string_slashes(benchmark::State& state) {
  static const std::vector<std::string> texts = with_slashes();
  std_parse_string(state, texts);
}

}  // namespace

BENCHMARK(BM_upath_parse_print)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_path_parse_string)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_path_parse_string_slashes)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
