// Test support of the workflow tests that run the engine stand-in: a store with the account
// ACME/sql (made and seeded by its tool, qkstore), the options a driver runs the engine with
// (bindir beside the engine, a private var folder), the engine's environment (its store, its
// clock, a fault plan) and the journal each engine run leaves in the store, whose argv is the
// command line the engine received.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "child_run.h"
#include "ctl/ctl_table.h"
#include "scratch_folder.h"
#include "sqlplugin/backup/qksql_workflow_assist.h"
#include "sqlplugin/shell/qksql_config_flags.h"
#include "xml/xml_message.h"

namespace engine_runs_test {

inline constexpr const char* kAccount = "ACME/sql";
inline constexpr const char* kPassword = "s3cret pass";
// The engine's clock in the tests (local time, which the fixture pins to UTC).
inline constexpr const char* kEngineNow = "2026-12-14 12:00:00";

// The workflow base with its engine runs open to the tests.
class runs_driver : public qksql_workflow_assist {
 public:
  runs_driver(ctl_table* table, qksql_config_flags* options, ctl_messagep message)
      : qksql_workflow_assist(table, options, std::move(message)) {}
  ~runs_driver() override { join(); }
  using qksql_workflow_assist::engine_answer_limit;
  using qksql_workflow_assist::local_metadata_container;
};

// One engine run as its journal recorded it.
struct journal_entry {
  std::string kind;               // "P1".."P4"
  std::vector<std::string> argv;  // the words received (a secret would show as "--name=****")
  std::string flagfile_names;     // the names the flag file held, joined by ","
  int exit_byte = -1;
};

class engine_store_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    const std::string pw = dir.write("pw", std::string(kPassword) + "\n");
    ::chmod(pw.c_str(), 0600);
    const child_result init =
        qkstore({"init", std::string("--account=") + kAccount, "--id=agent1", "--password-file=" + pw});
    ASSERT_EQ(init.exit_byte, 0) << init.err;
    ASSERT_EQ(::mkdir((dir / "var").c_str(), 0700), 0);
    const std::string engine = QKTAR_PROGRAM;
    options.bindir = ustring(engine.substr(0, engine.rfind('/')).c_str());
    options.vardir = ustring((dir / "var").c_str());
    options.server = ustring("backup.example");
    options.hfsport = 2323;
    options.id = ustring("agent1");
    options.password = ustring(kPassword);
    options.account = ustring(kAccount);
    options.encrypt = ustring("proprietary");
    options.encrypt_strength = ustring("256");
    setenv("QKTAR_STORE", (dir / "store").c_str(), 1);
    setenv("QKTAR_NOW", kEngineNow, 1);
    unsetenv("QKTAR_FAULTS");
    unsetenv("QKTAR_STRICT");
  }
  void TearDown() override {
    for (const char* name : {"QKTAR_STORE", "QKTAR_NOW", "QKTAR_FAULTS"}) unsetenv(name);
  }

  child_result qkstore(std::vector<std::string> args) const {
    args.insert(args.begin(), "--store=" + (dir / "store"));
    return run_child(QKSTORE_PROGRAM, args, {});
  }
  // Seeds the store from a fixture text (files it names are written beside it first).
  void seed(const std::string& fixture, const std::vector<std::pair<std::string, std::string>>& files = {}) {
    for (const auto& [name, content] : files) dir.write(name, content);
    const child_result r = qkstore({"seed", dir.write("fixture.xml", fixture)});
    ASSERT_EQ(r.exit_byte, 0) << r.err;
  }
  // A fault plan for the engine runs from now on.
  void faults(const std::string& plan) { setenv("QKTAR_FAULTS", dir.write("faults", plan).c_str(), 1); }

  // The engine runs since the last call, in order.
  std::vector<journal_entry> journal() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir / "store/journal")) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    std::vector<journal_entry> out;
    for (const std::string& name : names) {
      if (std::find(seen_.begin(), seen_.end(), name) != seen_.end()) continue;
      seen_.push_back(name);
      xml_messagep doc(new xml_message(ustring(read_test_file(name).c_str()), false, false));
      journal_entry entry;
      entry.kind = doc->get(ustring("kind")).to_std();
      entry.exit_byte = doc->get_int(ustring("exit"));
      if (xml_messagep argv = doc->find_child(ustring("argv")))
        for (const xml_messagep& arg : argv->children)
          entry.argv.push_back(arg->get_unescaped(ustring("value")).to_std());
      if (xml_messagep file = doc->find_child(ustring("flagfile")))
        entry.flagfile_names = file->get(ustring("names")).to_std();
      out.push_back(entry);
    }
    return out;
  }

  scratch_folder dir;
  qksql_config_flags options;
  ctl_table table;

 private:
  std::vector<std::string> seen_;
};

}  // namespace engine_runs_test
