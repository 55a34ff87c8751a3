// Tests only: runs a program as a child process (an argument vector, chosen environment settings,
// its standard output and error captured whole) and answers how it ended.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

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

// The environment a child gets: this process's, without the settings named in cleared and with
// env set (a later setting of a name wins), as "NAME=VALUE" strings.
inline std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& env,
                                                  std::initializer_list<const char*> cleared) {
  const auto named = [](const std::string& entry, const std::string& name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
  };
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) entries.emplace_back(*e);
  const auto drop = [&](const std::string& name) {
    std::erase_if(entries, [&](const std::string& entry) { return named(entry, name); });
  };
  for (const char* name : cleared) drop(name);
  for (const auto& [name, value] : env) {
    drop(name);
    entries.push_back(name + "=" + value);
  }
  return entries;
}

// Starts program (argv, envp) with its standard output on out_fd and its error on err_fd (one
// descriptor for both when the two are one stream): 0, or posix_spawn's error. The descriptors
// given are close-on-exec; their copies on 1 and 2 are not. posix_spawn, not fork: a fork of a test
// process under the sanitizers copies its page tables and then costs the test a copy-on-write fault
// for every page it writes again, tens of milliseconds per child.
inline int spawn_child(const char* program, char* const argv[], char* const envp[], int out_fd, int err_fd,
                       pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  return spawned;
}

// Runs program to its end, reading both streams as they come (so neither pipe fills); 127 when it
// cannot be run. The child is started by spawn_child (above).
inline child_result run_child(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::pair<std::string, std::string>>& env,
                              std::initializer_list<const char*> cleared = {}) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return {};
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> entries = child_environment(env, cleared);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (spawn_child(program.c_str(), argv.data(), envp.data(), out_pipe[1], err_pipe[1], pid) != 0) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    child_result r;
    r.exit_byte = 127;
    return r;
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
