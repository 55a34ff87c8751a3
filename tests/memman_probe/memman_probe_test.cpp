// The debugging memory modes end to end: the probe program runs as a child under MEMMAN=PAGE, PROT
// or FIXED, carries real objects or misuses a block, and each mode ends it the way it promises:
// PAGE faults at the misuse itself; PROT reports poisoned, doubly released and guard-damaged blocks
// (the last one ends the process); FIXED reports a second release.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

namespace {

struct outcome {
  int status = 0;
  std::string err;
};

// Runs the probe with MEMMAN=mode and answers how it ended and what it wrote to standard error.
// Faults must end the child by their signal, not by a sanitizer's report, and leave no core file.
outcome run_probe(const std::string& mode, const std::string& what) {
  char path[] = "/tmp/memman_probeXXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 2);
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    setenv("MEMMAN", mode.c_str(), 1);
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "handle_segv=0").c_str(), 1);
    execl(MEMMAN_PROBE, "memman_probe", what.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  outcome o;
  waitpid(pid, &o.status, 0);
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) o.err.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  return o;
}

bool killed_by(const outcome& o, int sig) { return WIFSIGNALED(o.status) && WTERMSIG(o.status) == sig; }
bool exited_with(const outcome& o, int code) { return WIFEXITED(o.status) && WEXITSTATUS(o.status) == code; }

// The text after the misuse line.
std::string after_misuse(const outcome& o, const std::string& what) {
  std::string mark = "misuse: " + what + "\n";
  size_t at = o.err.find(mark);
  return at == std::string::npos ? "(no misuse line)" : o.err.substr(at + mark.size());
}

TEST(memman_probe, every_mode_carries_objects) {
  for (const char* mode : {"PAGE", "PROT", "FIXED"}) {
    SCOPED_TRACE(mode);
    outcome o = run_probe(mode, "objects");
    EXPECT_TRUE(exited_with(o, 0)) << o.err;
    EXPECT_EQ(o.err.rfind(std::string("Found MEMMAN=") + mode + "\n", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("objects: ok\n"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("not available"), std::string::npos) << o.err;
  }
}

TEST(memman_probe, page_mode_faults_at_the_misuse) {
  for (const char* what : {"overrun", "read-after-free", "write-after-free", "double-free"}) {
    SCOPED_TRACE(what);
    outcome o = run_probe("PAGE", what);
    EXPECT_TRUE(killed_by(o, SIGSEGV)) << "status " << o.status << "\n" << o.err;
    EXPECT_EQ(after_misuse(o, what), "") << o.err;
    EXPECT_TRUE(std::regex_search(o.err, std::regex("pagestart=0x[0-9a-f]+ pageend=0x[0-9a-f]+\n"))) << o.err;
  }
}

TEST(memman_probe, prot_mode_reports_and_stops_on_a_damaged_guard) {
  struct row {
    const char* what;
    int exit_code;
    const char* pattern;  // what follows the misuse line
  };
  const row rows[] = {
      {"double-free", 0, "^self mismatch in free ip=0x[0-9a-f]+ self=\\(nil\\) class=probe\n$"},
      {"write-after-free", 0, "^corrupt free cell 0x[0-9a-f]+ class=probe size=16 wp=0x[0-9a-f]+\n$"},
      {"underrun", 1, "^protmagic error\n$"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    outcome o = run_probe("PROT", r.what);
    EXPECT_TRUE(exited_with(o, r.exit_code)) << "status " << o.status << "\n" << o.err;
    EXPECT_TRUE(std::regex_search(after_misuse(o, r.what), std::regex(r.pattern))) << o.err;
  }
}

TEST(memman_probe, fixed_mode_reports_a_second_release) {
  outcome o = run_probe("FIXED", "double-free");
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  EXPECT_EQ(after_misuse(o, "double-free"), "fixedalloc magic error\n");
}

}  // namespace
