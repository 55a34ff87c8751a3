// Tests only: runs part of a test in a forked child: for a state that a process keeps once (a fresh
// process each time the test runs), or as an ordinary user: nobody (uid and gid 65534) when the
// tests run as root, the runner's own user otherwise. The child's failed expectations are printed
// by the child and make it exit 1; the caller's test fails with them.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

constexpr uid_t kNobody = 65534;

// True when the body passed in the child.
inline bool run_in_child(const std::function<void()>& body, bool as_ordinary_user = false) {
  fflush(stdout);
  fflush(stderr);
  const pid_t child = fork();
  if (child == 0) {
    if (as_ordinary_user && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      fprintf(stderr, "cannot become the user nobody\n");
      _exit(2);
    }
    body();
    fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool run_as_ordinary_user(const std::function<void()>& body) { return run_in_child(body, true); }
