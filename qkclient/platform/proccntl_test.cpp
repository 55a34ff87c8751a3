#include "platform/proccntl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "capture.h"

namespace {

struct keeper : proccntl::iterator {
  std::set<uint32_t> wanted;
  std::vector<int> handles;
  std::vector<std::string> names;
  std::vector<uint64_t> times;
  int visited = 0;
  bool visit(uint32_t pid, int handle, const ustring& name, uint64_t created) override {
    ++visited;
    if (!wanted.count(pid)) return false;
    handles.push_back(handle);
    names.push_back(name.to_std());
    times.push_back(created);
    return true;
  }
};

// A child that waits on a pipe until the test lets it go.
struct child_process {
  pid_t pid = -1;
  int release_fd = -1;
  child_process() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[1]);
      char c;
      (void)!read(fds[0], &c, 1);
      _exit(0);
    }
    close(fds[0]);
    release_fd = fds[1];
  }
  ~child_process() {
    close(release_fd);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

TEST(proccntl, VisitorKeepsExactlyTheHandlesItWants) {
  child_process child;
  ASSERT_GT(child.pid, 0);
  keeper k;
  k.wanted = {proccntl::current_process_id(), static_cast<uint32_t>(child.pid)};
  int kept = proccntl::enumerate(k);
  EXPECT_EQ(kept, 2);
  ASSERT_EQ(k.handles.size(), 2u);
  EXPECT_GT(k.visited, kept);
  const uint64_t now_ticks = 116444736000000000ull + uint64_t(time(nullptr)) * 10000000ull;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(k.names[i], "qk_platform_tes");     // the 15-byte kernel name of this test binary
    EXPECT_NE(fcntl(k.handles[i], F_GETFD), -1);  // the kept handle is open and ours to close
    close(k.handles[i]);
    ASSERT_NE(k.times[i], proccntl::INVALID_TIME);
    // Started within the last day, and not in the future (a little slack for clock-tick rounding).
    EXPECT_LT(k.times[i], now_ticks + 20000000ull);
    EXPECT_GT(k.times[i], now_ticks - 864000000000ull);
  }
}

TEST(proccntl, FindProcGivesAProcessOfThatAccount) {
  passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  line_capture cap;
  int pid = proccntl::find_proc(ustring(me->pw_name));
  ASSERT_GT(pid, 0);
  // The process found runs under the account (the first in id order, this one at the latest).
  EXPECT_LE(pid, static_cast<int>(proccntl::current_process_id()));
  std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = fopen(status_path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[256];
  unsigned long real = 0, effective = 99999;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "Uid: %lu %lu", &real, &effective) == 2) break;
  fclose(f);
  EXPECT_EQ(effective, static_cast<unsigned long>(geteuid()));
  EXPECT_TRUE(cap.contains("Info: <8702>Found process '"));
  EXPECT_TRUE(cap.contains("' " + std::to_string(pid)));
}

TEST(proccntl, FindProcForUnknownAccount) {
  line_capture cap;
  EXPECT_EQ(proccntl::find_proc(ustring("qk-no-such-account")), -1);
  EXPECT_TRUE(cap.contains("Error: <8706>find_proc: first call to LookupAccountName qk-no-such-account failed: "));
  EXPECT_FALSE(cap.contains("Found process"));
}

// A process list of our own: names from "comm", "unknown" when it cannot be read, nameless
// processes skipped, at most MAX_PROCESSES visited.
TEST(proccntl, FakeProcessList) {
  char pattern[] = "/tmp/qk_proc_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string root = pattern;
  auto make = [&](int id, const char* comm) {
    std::string d = root + "/" + std::to_string(id);
    mkdir(d.c_str(), 0700);
    if (comm) {
      FILE* f = fopen((d + "/comm").c_str(), "w");
      fputs(comm, f);
      fclose(f);
    }
  };
  make(5, "");
  make(7, nullptr);
  make(9, "engine\n");
  mkdir((root + "/self").c_str(), 0700);  // not a process
  for (int id = 100; id < 100 + proccntl::MAX_PROCESSES; ++id) make(id, nullptr);

  struct recorder : proccntl::iterator {
    std::vector<std::pair<uint32_t, std::string>> seen;
    bool visit(uint32_t pid, int, const ustring& name, uint64_t created) override {
      seen.emplace_back(pid, name.to_std());
      EXPECT_EQ(created, proccntl::INVALID_TIME);
      return false;
    }
  } r;
  proccntl::set_proc_root(root.c_str());
  EXPECT_EQ(proccntl::enumerate(r), 0);
  proccntl::set_proc_root(nullptr);
  // The first MAX_PROCESSES ids are taken; the nameless one among them is not visited.
  ASSERT_EQ(r.seen.size(), static_cast<size_t>(proccntl::MAX_PROCESSES - 1));
  EXPECT_EQ(r.seen[0], std::make_pair(7u, std::string("unknown")));
  EXPECT_EQ(r.seen[1], std::make_pair(9u, std::string("engine")));
  EXPECT_EQ(r.seen.back().first, static_cast<uint32_t>(100 + proccntl::MAX_PROCESSES - 4));
  std::string cleanup = "rm -rf '" + root + "'";
  EXPECT_EQ(system(cleanup.c_str()), 0);
}

// A process that ends while the list is scanned is no error: it is traced and passed over. A
// status that cannot be read for another reason still is one.
TEST(proccntl, ProcessEndingDuringTheScanIsOnlyTraced) {
  char pattern[] = "/tmp/qk_proc_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string root = pattern;
  auto make = [&](int id, const char* file, const char* text) {
    std::string d = root + "/" + std::to_string(id);
    mkdir(d.c_str(), 0700);
    std::ofstream(d + "/comm") << "p" << id << "\n";
    if (file) std::ofstream(d + "/" + file) << text;
  };
  make(9, nullptr, nullptr);                      // gone: its status has vanished
  make(11, "status", "Name:\tp11\nState:\tR\n");  // no Uid line
  passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  line_capture cap;
  proccntl::set_proc_root(root.c_str());
  EXPECT_EQ(proccntl::find_proc(ustring(me->pw_name)), -1);
  proccntl::set_proc_root(nullptr);
  EXPECT_TRUE(cap.contains("proccntl::find_proc process 9 ended during the scan"));
  int errors = 0;
  for (const std::string& line : cap.lines()) errors += line.find("<8705>") != std::string::npos;
  EXPECT_EQ(errors, 1);  // process 11 only
  EXPECT_TRUE(cap.contains("Error: <8705>OpenProcessToken failed: "));
  std::system(("rm -rf '" + root + "'").c_str());
}

TEST(proccntl, HandleCountFollowsOpenDescriptors) {
  int before = proccntl::handle_count();
  EXPECT_GT(before, 0);
  int fd = open("/dev/null", O_RDONLY);
  EXPECT_EQ(proccntl::handle_count(), before + 1);
  close(fd);
  EXPECT_EQ(proccntl::handle_count(), before);
  EXPECT_EQ(proccntl::current_process_id(), static_cast<uint32_t>(getpid()));
  EXPECT_GT(proccntl::current_thread_id(), 0u);
}

}  // namespace

TEST(proccntl, RunningSinceNamesALiveProcessOnly) {
  const uint64_t self = proccntl::running_since(proccntl::current_process_id());
  EXPECT_NE(self, proccntl::INVALID_TIME);
  EXPECT_EQ(proccntl::running_since(proccntl::current_process_id()), self);
  EXPECT_EQ(proccntl::running_since(0), proccntl::INVALID_TIME);
  // A child that has ended is not running, reaped or not.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(proccntl::running_since(static_cast<uint32_t>(child)), proccntl::INVALID_TIME);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(proccntl::running_since(static_cast<uint32_t>(child)), proccntl::INVALID_TIME);
}
