// Test support for the engine stand-in: runs qktar and qkstore as child processes (argv vector,
// chosen environment, standard output and error captured) and builds a store with one account.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "scratch_folder.h"

struct child_result {
  int exit_byte = -1;  // -1: ended by a signal
  std::string out, err;
};

// In a forked child: drops the settings named in cleared, sets env, and runs program with args
// (127 when it cannot be run). Never returns.
[[noreturn]] inline void exec_child(const std::string& program, const std::vector<std::string>& args,
                                    const std::vector<std::pair<std::string, std::string>>& env,
                                    std::initializer_list<const char*> cleared) {
  for (const char* name : cleared) unsetenv(name);
  for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

inline child_result run_program(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::pair<std::string, std::string>>& env) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    exec_child(program, args, env,
               {"QKTAR_STORE", "QKTAR_FAULTS", "QKTAR_STRICT", "QKTAR_NOW", "QKTAR_RUNID", "QK_KEYFILE"});
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  child_result r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_byte = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A store in a scratch folder with the account ACME/sql (id agent1, password "s3cret!"), a flag
// file holding the password, and helpers to seed it and run the engine against it.
class engine_fixture {
 public:
  static constexpr const char* account = "ACME/sql";
  static constexpr const char* password = "s3cret!";

  engine_fixture() {
    std::string pw = secret_file("pw", std::string(password) + "\n");
    init_result = qkstore({"init", "--account=" + std::string(account), "--id=agent1", "--password-file=" + pw});
    flagfile = secret_file("flags", std::string("# engine secrets\n--ap=") + password + "\n");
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
    return {"--hfsaddr=backup.example", "--hfsport=2323", "--id=agent1", "--path=" + std::string(account),
            "--encrypt=proprietary", "--encrypt-strength=256", "--flagfile=" + flags};
  }

  child_result qktar(const std::vector<std::string>& own, std::vector<std::pair<std::string, std::string>> env = {},
                     const std::string& flags = "") const {
    std::vector<std::string> args = connection(flags.empty() ? flagfile : flags);
    args.insert(args.end(), own.begin(), own.end());
    if (std::none_of(env.begin(), env.end(), [](const auto& e) { return e.first == "QKTAR_STORE"; }))
      env.emplace_back("QKTAR_STORE", store());
    return run_program(QKTAR_PROGRAM, args, env);
  }

  scratch_folder dir;
  child_result init_result;
  std::string flagfile;
};
