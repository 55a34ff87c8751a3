// Test support for the engine stand-in: runs qktar and qkstore as child processes (child_run.h)
// and gives each test a store with one account.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_run.h"
#include "scratch_folder.h"
#include "tree_copy.h"

// The engine's own settings never leak in from the tests' environment.
inline child_result run_program(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::pair<std::string, std::string>>& env) {
  return run_child(program, args, env,
                   {"QKTAR_STORE", "QKTAR_FAULTS", "QKTAR_STRICT", "QKTAR_NOW", "QKTAR_RUNID", "QK_KEYFILE"});
}

// A store in a scratch folder with the account ACME/sql (id agent1, password "s3cret!"), a flag
// file holding the password, and helpers to seed it and run the engine against it.
class engine_fixture {
 public:
  static constexpr const char* account = "ACME/sql";
  static constexpr const char* password = "s3cret!";

  engine_fixture() {
    // A seed fixture may name the password file beside it.
    secret_file("pw", std::string(password) + "\n");
    init_result = copied_store(store());
    flagfile = write_flagfile();
  }

  // The fixture's flag file, holding the password; its path.
  std::string write_flagfile() const {
    return secret_file("flags", std::string("# engine secrets\n--ap=") + password + "\n");
  }

  std::string store() const { return dir / "store"; }

  // A file of the scratch folder with mode 0600.
  std::string secret_file(const std::string& name, const std::string& content) const {
    std::string path = dir.write(name, content);
    chmod(path.c_str(), 0600);
    return path;
  }

  child_result qkstore(std::vector<std::string> args) const {
    args.insert(args.begin(), "--store=" + store());
    return run_program(QKSTORE_PROGRAM, args, {});
  }

  // Seeds the fixture text (written beside the other files) and answers "ref label" lines.
  child_result seed(const std::string& fixture_text) const {
    return qkstore({"seed", dir.write("fixture.xml", fixture_text)});
  }

  // The connection options the plug-in writes before a plain run's own options.
  std::vector<std::string> connection(const std::string& flags) const {
    return {
        "--hfsaddr=backup.example", "--hfsport=2323",         "--id=agent1",        "--path=" + std::string(account),
        "--encrypt=proprietary",    "--encrypt-strength=256", "--flagfile=" + flags};
  }

  // The engine removes the flag file it read: the fixture's own is written again for each run.
  child_result qktar(const std::vector<std::string>& own, std::vector<std::pair<std::string, std::string>> env = {},
                     const std::string& flags = "") const {
    if (flags.empty()) write_flagfile();
    std::vector<std::string> args = connection(flags.empty() ? flagfile : flags);
    args.insert(args.end(), own.begin(), own.end());
    if (std::none_of(env.begin(), env.end(), [](const auto& e) { return e.first == "QKTAR_STORE"; }))
      env.emplace_back("QKTAR_STORE", store());
    return run_program(QKTAR_PROGRAM, args, env);
  }

  scratch_folder dir;
  child_result init_result;  // qkstore init's, for the store this one is a copy of
  std::string flagfile;

 private:
  // qkstore init's store with the account, made by the first fixture of a test program in a folder
  // of its own and copied to to for every fixture (no copy when the init failed): under the
  // sanitizers the init costs many times the copy. A store names no path of its own; the copies
  // share the account's salt.
  static child_result copied_store(const std::string& to) {
    static std::mutex lock;
    static scratch_folder first;
    static std::optional<child_result> made;
    std::lock_guard<std::mutex> hold(lock);
    if (!made) {
      const std::string pw = first.write("pw", std::string(password) + "\n");
      ::chmod(pw.c_str(), 0600);
      made = run_program(QKSTORE_PROGRAM, {"--store=" + (first / "store"), "init", "--account=" + std::string(account),
                                           "--id=agent1", "--password-file=" + pw},
                         {});
    }
    if (made->exit_byte == 0) copy_tree(first / "store", to);
    return *made;
  }
};
