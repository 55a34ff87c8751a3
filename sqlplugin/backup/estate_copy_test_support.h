// Tests only: simulated estates made once per process and copied into each test's own folder.
// Making an estate writes every page of its databases (ten in the sample estate), which under the
// sanitizers costs several times the copy; cp keeps the files' holes. A test changes only its copy.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sim/sample.h"
#include "sim/sim_test_support.h"
#include "sqlplugin/sql/sql_test_support.h"

namespace backup_test {

class estate_copy_test : public sql_test::estate_test {
 protected:
  // What make(sample) leaves: the estate of the sample ("", "default" or "ag") in a new folder.
  void make_copy(const std::string& sample) {
    const std::string from = made(sample);
    estate.reset();
    scratch = std::make_unique<sim_test::temp_dir>();
    mark_ = 0;
    ASSERT_EQ(copy_tree(from, dir().path()), 0) << "the copy of the estate " << from;
    ::setenv("QKSQL_SIM_ROOT", dir().path().c_str(), 1);
    estate = std::make_unique<sim::estate>(dir().path());
  }

 private:
  // The folder of this process's estate of the sample, made on first use.
  static std::string made(const std::string& sample) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<sim_test::temp_dir>> estates;
    std::lock_guard<std::mutex> hold(lock);
    std::unique_ptr<sim_test::temp_dir>& folder = estates[sample];
    if (!folder) {
      auto fresh = std::make_unique<sim_test::temp_dir>();
      sim::init_estate({fresh->path(), sample, "SQLDEMO"});
      folder = std::move(fresh);
    }
    return folder->path();
  }
  // cp -a of the folder's content into to; its exit status.
  static int copy_tree(const std::string& from, const std::string& to) {
    const std::string source = from + "/.";
    char* argv[] = {const_cast<char*>("/bin/cp"), const_cast<char*>("-a"), const_cast<char*>(source.c_str()),
                    const_cast<char*>(to.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

}  // namespace backup_test
