// Flag parsing at program start: a 200-flag command line and a 500-line flag file through the
// option set, against a hand-written getopt_long loop over the same flags and values.
#include <benchmark/benchmark.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diag/debug.h"
#include "options/flags.h"
#include "options/uflags.h"
#include "text/escapes.h"

namespace {

constexpr int kFlags = 200;

// Flag i is a number (i % 3 == 0), a text (1) or a switch (2).
std::string flag_name(int i) {
  // The names run option-0-count, option-1-name, option-2-on, option-3-count and so on.
  return "option-" + std::to_string(i) + (i % 3 == 0 ? "-count" : i % 3 == 1 ? "-name" : "-on");
}
// The round changes only the number flags: flag 3 gives --option-3-count=21 in round 0 and =224 in
// round 203. Switches carry no value.
std::string flag_arg(int i, int round) {
  std::string a = "--" + flag_name(i);
  if (i % 3 == 0) a += "=" + std::to_string(i * 7 + round);
  if (i % 3 == 1) a += "=value" + std::to_string(i);
  return a;
}

struct variables {
  int32_t numbers[kFlags] = {};
  ustring texts[kFlags];
  bool switches[kFlags] = {};
};

class bench_table : public uflags {
 public:
  // The flags are given addresses inside v, so v must outlive the table; the benchmarks declare it
  // first for that reason.
  explicit bench_table(variables& v) {
    for (int i = 0; i < kFlags; ++i) {
      ustring n = flag_name(i).c_str();
      // The limits 0 and 1000000 match the check in getopt_parse, so both sides do the same work.
      if (i % 3 == 0) add_flag(new intflag(&v.numbers[i], n, "A number.", 2, 0, 0, 1000000), "");
      if (i % 3 == 1) add_flag(new stringflag(&v.texts[i], n, "A text.", 2, ""), "");
      if (i % 3 == 2) add_flag(new boolflag(&v.switches[i], n, "A switch.", 2, false), "");
    }
  }
  // Clears what a parse leaves in the base class, so each pass starts with no flags recorded as
  // given. The variables keep their values.
  void reset() {
    cmdline = ustring();
    setflags.clear();
    givennames.clear();
  }
};

struct fixture {
  fixture() {
    debug::create("bench");
    debug::set_tracing(false);
    null_sink = fopen("/dev/null", "w");
    debug::redirect(null_sink);
    // All the strings are in place before their c_str() pointers are taken below; a later
    // push_back could move them and leave argv dangling. The names and longopts further down
    // follow the same order.
    for (int i = 0; i < kFlags; ++i) args.push_back(flag_arg(i, 0));
    argv.push_back("bench");
    for (auto& a : args) argv.push_back(a.c_str());
    std::string text;
    // 500 lines over 200 flags: flags 0 to 99 appear three times and the rest twice, with new
    // numbers each time. Every tenth line ends in a comment for the parser to cut.
    for (int line = 0; line < 500; ++line)
      text += flag_arg(line % kFlags, line) + (line % 10 == 0 ? "  # note\n" : "\n");
    char tmpl[] = "/tmp/bench_flags_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) {
      if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) path.clear();
      close(fd);
      path = tmpl;
    }
    for (int i = 0; i < kFlags; ++i) names.push_back(flag_name(i));
    for (int i = 0; i < kFlags; ++i)
      longopts.push_back({names[i].c_str(), i % 3 == 2 ? no_argument : required_argument, nullptr, 1000 + i});
    // getopt_long finds the end of the table by this all-zero entry.
    longopts.push_back({nullptr, 0, nullptr, 0});
  }
  ~fixture() {
    if (!path.empty()) unlink(path.c_str());
  }
  FILE* null_sink = nullptr;
  std::vector<std::string> args;
  std::vector<const char*> argv;
  std::string path;
  std::vector<std::string> names;
  std::vector<struct option> longopts;
};

// Called ahead of the timed loops, so building the arguments and the file is not measured.
fixture& setup() {
  static fixture f;
  return f;
}

// The hand-written loop: the same three kinds, with the range check of the number flags.
void getopt_parse(int argc, char** argv, const std::vector<struct option>& longopts, variables& v) {
  // Zero makes glibc's getopt start over completely, which is needed because each pass scans a new
  // vector. Clearing opterr keeps it from printing messages.
  optind = 0;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "", longopts.data(), nullptr)) != -1) {
    // The table gives flag i the value 1000 + i. An unknown option returns '?', which is 63, so i
    // becomes -937 and is skipped.
    int i = c - 1000;
    if (i < 0 || i >= kFlags) continue;
    if (i % 3 == 0) {
      char* end = nullptr;
      // Base 0 also accepts hexadecimal and octal forms. Text without digits leaves end at optarg,
      // and the variable then keeps its old value.
      long n = strtol(optarg, &end, 0);
      if (end != optarg && n >= 0 && n <= 1000000) v.numbers[i] = static_cast<int32_t>(n);
    } else if (i % 3 == 1) {
      v.texts[i] = optarg;
    } else {
      v.switches[i] = true;
    }
  }
}

void BM_command_line_uflags(benchmark::State& state) {
  fixture& f = setup();
  variables v;
  bench_table t(v);
  for (auto _ : state) {
    // The count includes the program name in argv[0], so 201 entries are passed for 200 flags.
    t.parse_command_line(static_cast<int>(f.argv.size()), f.argv.data(), "");
    t.reset();
  }
  benchmark::DoNotOptimize(v.numbers[0]);
}
BENCHMARK(BM_command_line_uflags);

void BM_command_line_getopt(benchmark::State& state) {
  fixture& f = setup();
  variables v;
  std::vector<char*> argv;
  for (const char* a : f.argv) argv.push_back(const_cast<char*>(a));
  for (auto _ : state) {
    std::vector<char*> copy = argv;  // getopt_long may permute its vector
    getopt_parse(static_cast<int>(copy.size()), copy.data(), f.longopts, v);
  }
  benchmark::DoNotOptimize(v.numbers[0]);
}
BENCHMARK(BM_command_line_getopt);

void BM_flag_file_uflags(benchmark::State& state) {
  fixture& f = setup();
  variables v;
  bench_table t(v);
  for (auto _ : state) {
    t.parsefile(f.path.c_str());
    t.reset();
  }
  benchmark::DoNotOptimize(v.numbers[0]);
}
BENCHMARK(BM_flag_file_uflags);

// The same file read line by line (comments cut, blanks trimmed) into a vector for getopt_long.
void BM_flag_file_getopt(benchmark::State& state) {
  fixture& f = setup();
  variables v;
  for (auto _ : state) {
    FILE* in = fopen(f.path.c_str(), "r");
    std::vector<std::string> lines;
    // The first empty line returned ends the loop. The fixture writes no blank lines, so all 500
    // are read.
    for (ustring line = read_text_line(in, true); !line.isempty(); line = read_text_line(in, true))
      lines.emplace_back(line.c_str());
    fclose(in);
    std::vector<char*> argv = {const_cast<char*>("bench")};
    // The pointers are taken only once lines is complete, because its growth could move the
    // strings.
    for (auto& l : lines) argv.push_back(l.data());
    getopt_parse(static_cast<int>(argv.size()), argv.data(), f.longopts, v);
  }
  benchmark::DoNotOptimize(v.numbers[0]);
}
BENCHMARK(BM_flag_file_getopt);

}  // namespace
BENCHMARK_MAIN();
