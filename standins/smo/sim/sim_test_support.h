// Helpers of the simulator's tests: a scoped temporary folder and running the admin tool.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_run.h"
#include "clock.h"
#include "database.h"
#include "sample.h"
#include "tree_copy.h"

namespace sim_test {

// A database with a primary data file, a second filegroup and a log, data_mb each.
inline sim::database_row make_database(const sim::instance& inst, const std::string& name,
                                       const std::string& model = "FULL", uint32_t data_mb = 1) {
  sim::database_spec spec;
  spec.name = name;
  spec.recovery_model = model;
  spec.files.push_back({name, "ROWS", "PRIMARY", data_mb, ""});
  spec.files.push_back({name + "_log", "LOG", "", 1, ""});
  spec.files.push_back({name + "_Archive", "ROWS", "ARCHIVE", 1, ""});
  return sim::database::create(inst, spec, sim::sim_clock(inst.owner()).next());
}

class temp_dir {
 public:
  temp_dir() {
    char pattern[] = "/tmp/qksqlsim-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// sim::init_estate for tests that each start from the same estate: the first call of a test
// program makes it in a folder of its own, which every call then copies to its root. Making an
// estate writes every page of its databases, about a second under the sanitizers; the copy is the
// same estate, its clock and journal included. Tests of several threads may call it at once.
inline void init_estate_copy(const sim::init_options& o) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<temp_dir>> made;
  std::lock_guard<std::mutex> hold(lock);
  std::unique_ptr<temp_dir>& first = made[o.sample + '\n' + o.host];
  if (!first) {
    auto dir = std::make_unique<temp_dir>();
    sim::init_estate({dir->path() + "/estate", o.sample, o.host});
    first = std::move(dir);
  }
  if (std::filesystem::exists(o.root + "/estate.conf")) throw std::runtime_error("an estate already exists at " + o.root);
  ::copy_tree(first->path() + "/estate", o.root);
}

// Bytes as lower-case hex, for fixed test vectors.
inline std::string hex(const void* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint8_t v = static_cast<const uint8_t*>(p)[i];
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

struct run_result {
  int status = -1;
  std::string out;  // standard output and error together
};

// Runs a program with arguments (no shell) and collects its output; 127 when it cannot be run.
inline run_result run(const std::vector<std::string>& argv) {
  run_result r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (spawn_child(args[0], args.data(), environ, fds[1], fds[1], pid) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    r.status = 127;
    return r;
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace sim_test
