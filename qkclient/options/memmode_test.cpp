/*
 * Checks how a memory mode and an allocation trigger are picked from MEMMAN and the command line,
 * by comparing flag words, trigger records and the text sent to the standard error stream. The
 * calls under test take their arguments from argv_of and run while a stderr_capture is in scope,
 * so its text must be read before that scope ends. Full initialisation changes state for the whole
 * process, so it runs in children that report through their exit code.
 */
#include "options/memmode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/memman.h"
#include "base/memman_internal.h"

namespace {

// The standard error stream goes to a file while in scope.
class stderr_capture {
 public:
  // The process id in the file name keeps a test process and its forked children apart. Two
  // captures at once in one process would share the file, so they must not overlap.
  stderr_capture() {
    path_ = (std::filesystem::temp_directory_path() / ("memmode_test_" + std::to_string(getpid()))).string();
    fflush(stderr);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The duplicate keeps the original stream reachable for restore(). Once descriptor 2 refers to
    // the file, fd itself is no longer needed.
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~stderr_capture() {
    restore();
    unlink(path_.c_str());
  }
  // Reads the file from its start through a separate stream, so a call returns everything captured
  // so far and takes nothing away.
  std::string text() {
    fflush(stderr);
    std::ifstream in(path_);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
  }
  void restore() {
    // The value -1 marks a stream already put back, so the destructor does nothing more after an
    // explicit restore().
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// An argument vector of the given arguments after a program name.
struct argv_of {
  // The pointers are taken only after the program name is inserted, because the insertion can move
  // the strings and leave earlier pointers dangling. For the same reason store must not change
  // afterwards.
  explicit argv_of(std::vector<std::string> args) : store(std::move(args)) {
    store.insert(store.begin(), "qkapp");
    for (auto& s : store) ptrs.push_back(s.data());
    // The closing null stands at argv[argc], as for main, and is not counted by argc().
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(store.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> store;
  std::vector<char*> ptrs;
};

// The error text is compared whole, so a row also proves that only the winning source is reported:
// CHECK with "--memman=page" gives a single line, for page.
TEST(memmode, selection_from_environment_and_arguments) {
  struct {
    const char* env;  // null: MEMMAN unset
    std::vector<std::string> args;
    uint32_t flags;
    const char* err;
  } cases[] = {
      {nullptr, {}, 0, ""},
      {"stats", {}, 0x8, "Found MEMMAN=stats\n"},
      {"CHECK", {"--memman=page"}, 0x4, "Found MEMMAN=page\n"},  // the argument replaces the variable
      {nullptr, {"--MEMMAN=prot", "--memman=StatsRepeat"}, 0x48, "Found MEMMAN=StatsRepeat\n"},  // last wins
      {nullptr, {"--memman=check", "--MEMMAN=fixed"}, 0x20, "Found MEMMAN=fixed\n"},
      {"STATS", {"--memman="}, 0, ""},  // an empty last value selects nothing
      {nullptr, {"--memman=statsx"}, 0, "Found MEMMAN=statsx\nBad memory mode: statsx\n"},
      {nullptr, {"--memmantrigger=a,f,1,2", "--Memman=check"}, 0, ""},  // neither names the mode
  };
  for (auto& c : cases) {
    // Every row sets or clears the variable, so no value leaks in from the row before or from the
    // caller's environment.
    if (c.env)
      setenv("MEMMAN", c.env, 1);
    else
      unsetenv("MEMMAN");
    argv_of a(c.args);
    uint32_t flags;
    std::string err;
    {
      stderr_capture cap;
      flags = select_memory_mode(a.argc(), a.argv());
      err = cap.text();
    }
    EXPECT_EQ(flags, c.flags) << (c.env ? c.env : "(unset)") << " " << (c.args.empty() ? "" : c.args.back());
    EXPECT_EQ(err, c.err);
  }
  unsetenv("MEMMAN");
}

// A trailing comma is enough to be refused: "tag,f,1,2," fails although its first four fields are
// good.
TEST(memmode, trigger_text_needs_four_fields) {
  for (const char* text : {"", "tag,f,1", "tag,f,1,2,3", "tag,f,1,2,"}) {
    stderr_capture cap;
    EXPECT_FALSE(set_memman_trigger(text));
    EXPECT_EQ(cap.text(), std::string("uapp::set_memman_trigger(trigger:'") + text + "') not a valid trigger\n");
  }
}

// Covers the looser spellings: "T" counts as true and is printed as 1, "+3" reads as 3 and "007"
// as 7.
TEST(memmode, trigger_text_arms_the_tag_record) {
  std::string err;
  {
    stderr_capture cap;
    EXPECT_TRUE(set_memman_trigger("memmode_trig,T,2,100"));
    EXPECT_TRUE(set_memman_trigger("memmode_trig2,f,+3,007"));
    err = cap.text();
  }
  EXPECT_NE(err.find("uapp::set_memman_trigger calling memman::set_trigger(memmode_trig, 1, 2, 100)\n"),
            std::string::npos);
  EXPECT_NE(err.find("uapp::set_memman_trigger calling memman::set_trigger(memmode_trig2, 0, 3, 7)\n"),
            std::string::npos);
  // The lookup passes the pool flag that the trigger text gave, true for "T" and false for "f".
  const memman::detail::allocstats* r = memman::detail::find_record("memmode_trig", true);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->remainingtriggers, 2u);
  EXPECT_EQ(r->triggervalue, 100u);
  r = memman::detail::find_record("memmode_trig2", false);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->remainingtriggers, 3u);
  EXPECT_EQ(r->triggervalue, 7u);
}

// The memory manager is set up once per process: in a child.
void init_child() {
  setenv("MEMMAN", "Stats", 1);
  argv_of a({"--memmantrigger=initmode,f,1,0"});
  {
    stderr_capture cap;
    init_memory_mode(a.argc(), a.argv(), "memmode_test");
    // Tag and pool flag match the armed trigger and its count is 1, so this single allocation is
    // expected to write the "allocstats::alloc DB:" line checked below.
    void* p = safemalloc(8, "initmode", false);
    safefree(p, false);
    std::string err = cap.text();
    // The real stream must be back before the messages below are printed, or they would end up in
    // the capture file.
    cap.restore();
    if (!memman::stats_on()) {
      fprintf(stderr, "STATS not on\n");
      _exit(1);
    }
    if (err.find("Found MEMMAN=Stats\n") != 0 ||
        err.find("uapp::set_memman_trigger calling memman::set_trigger(initmode, 0, 1, 0)\n") == std::string::npos ||
        err.find("allocstats::alloc DB:") == std::string::npos) {
      fprintf(stderr, "unexpected output:\n%s\n", err.c_str());
      _exit(1);
    }
  }
  // The capture's block has ended by now; _exit runs no destructors, so the file has to be removed
  // before this point.
  _exit(0);
}

// An unknown mode must leave the memory manager inactive; exit code 0 stands for that.
void init_bad_mode_child() {
  setenv("MEMMAN", "nonsense", 1);
  argv_of a({});
  {
    stderr_capture cap;
    init_memory_mode(a.argc(), a.argv(), "memmode_test");
  }
  _exit(memman::active() ? 1 : 0);
}

TEST(memmode, init_selects_mode_and_arms_trigger) {
  // The empty pattern matches whatever the child prints, so the exit code alone decides.
  EXPECT_EXIT(init_child(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(init_bad_mode_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
