// The child-process harness of the memory manager's tests: its modes are process-wide and set once,
// so every mode test runs in a child (a death test) that checks its own results and exits 0, or
// writes what failed to the real standard error stream and exits 1.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace memman_test_support {

inline int g_real_stderr = 2;

[[noreturn]] inline void child_fail(const char* what, int line, const std::string& detail) {
  dprintf(g_real_stderr, "child check failed, line %d: %s\n%s\n", line, what, detail.c_str());
  _exit(1);
}

#define CHILD_CHECK(cond)                                              \
  do {                                                                 \
    if (!(cond)) memman_test_support::child_fail(#cond, __LINE__, ""); \
  } while (0)
#define CHILD_CHECK_EQ(a, b)                                              \
  do {                                                                    \
    auto va_ = (a);                                                       \
    auto vb_ = (b);                                                       \
    if (!(va_ == vb_)) {                                                  \
      std::ostringstream os_;                                             \
      os_ << "  left:  " << va_ << "\n  right: " << vb_;                  \
      memman_test_support::child_fail(#a " == " #b, __LINE__, os_.str()); \
    }                                                                     \
  } while (0)

// The child's scratch folder (its current folder) and its standard error stream, kept in a file.
class child_env {
 public:
  child_env() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "memman_testXXXXXX").string();
    if (!mkdtemp(tmpl.data())) child_fail("mkdtemp", __LINE__, strerror(errno));
    dir_ = tmpl;
    if (chdir(dir_.c_str()) != 0) child_fail("chdir", __LINE__, strerror(errno));
    int fd = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    g_real_stderr = dup(2);
    dup2(fd, 2);
    close(fd);
  }

  // Everything written to the standard error stream since the mark.
  std::string err() const { return read("stderr.txt").substr(mark_); }
  void mark() { mark_ = read("stderr.txt").size(); }

  static std::string read(const char* name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
  }

  [[noreturn]] void pass() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    _exit(0);
  }

 private:
  std::string dir_;
  size_t mark_ = 0;
};

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace memman_test_support

#define IN_CHILD(fn) EXPECT_EXIT(fn(), ::testing::ExitedWithCode(0), "")
