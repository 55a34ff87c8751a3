#include "spawn/qkspawnpipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/exitcodes.h"
#include "base/strassoc.h"

namespace {

// Counts the diagnostics lines that hold a text while it lives.
class line_counter {
 public:
  explicit line_counter(std::string part) : part_(std::move(part)) {
    old_ = debug::set_line_hook(&line_counter::hook, this, &old_data_);
  }
  ~line_counter() { debug::set_line_hook(old_, old_data_); }
  int count() {
    std::lock_guard<std::mutex> hold(lock_);
    return count_;
  }

 private:
  static void hook(void* data, int, const char* line) {
    auto* self = static_cast<line_counter*>(data);
    std::lock_guard<std::mutex> hold(self->lock_);
    if (std::string(line).find(self->part_) != std::string::npos) ++self->count_;
  }
  std::string part_;
  std::mutex lock_;
  int count_ = 0;
  debug::line_hook old_ = nullptr;
  void* old_data_ = nullptr;
};

const upath kRunShell("/bin/sh", 1);

arglist run_script(const std::string& script) {
  arglist args;
  args.exename("sh");
  args.add_text("-c");
  args.add_value(ustring(script), true);
  return args;
}

std::string text_of(const fileref& f) { return f.isnull() ? std::string("(none)") : f.to_ustring().to_std(); }

}  // namespace

TEST(qkspawnpipe, reads_lines_to_the_end) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  qkspawnpipe reader(p[0], "stdout", true);
  const std::string long_line(10000, 'x');
  const std::string input = "dos\r\nunix\nmac\r\n\r\n" + long_line + "\nlast";
  ASSERT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(p[1]);
  reader.join();
  // "\r\n" and "\n" line ends become "\n"; a 10,000-byte line stays whole; the last line gets one.
  EXPECT_EQ(text_of(reader.output()), "dos\nunix\nmac\n\n" + long_line + "\nlast\n");
}

TEST(qkspawnpipe, without_newlines_and_without_a_descriptor) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  qkspawnpipe reader(p[0], "stdin", false);
  ASSERT_EQ(::write(p[1], "a\nb\r\n", 5), 5);
  ::close(p[1]);
  reader.join();
  EXPECT_EQ(text_of(reader.output()), "ab");

  qkspawnpipe nothing(-1, "", false);
  nothing.join();
  EXPECT_TRUE(nothing.output().isnull());
  EXPECT_EQ(nothing.getname().to_std(), "qkspawnpipe");
}

TEST(captured_run, output_and_error_come_back) {
  fileref out, err;
  int code = qkspawn_run_and_capture(kRunShell, run_script("printf 'one\\r\\ntwo'; echo oops >&2; exit 3"), out, err);
  EXPECT_EQ(code, 0x20000003);
  EXPECT_EQ(text_of(out), "one\ntwo\n");
  EXPECT_EQ(text_of(err), "oops\n");
}

TEST(captured_run, a_silent_stream_leaves_the_callers_file) {
  fileref out, err;
  err.from_bytes("kept", 4);
  EXPECT_EQ(qkspawn_run_and_capture(kRunShell, run_script("echo fine"), out, err), EXIT_OK);
  EXPECT_EQ(text_of(out), "fine\n");
  EXPECT_EQ(text_of(err), "kept");
}

TEST(captured_run, a_chatty_child_does_not_block) {
  // Far more than a pipe holds, on both streams, before the child can end.
  fileref out, err;
  int code = qkspawn_run_and_capture(
      kRunShell, run_script("i=0; while [ $i -lt 20000 ]; do echo line$i; echo err$i >&2; i=$((i+1)); done"), out, err);
  EXPECT_EQ(code, EXIT_OK);
  EXPECT_GT(out.size(), 100000);
  EXPECT_GT(err.size(), 100000);
  EXPECT_EQ(text_of(out).substr(0, 12), "line0\nline1\n");
}

TEST(captured_run, environment_and_logon_variants) {
  strassoc vars;
  vars.set("QKT_RUN", "given");
  fileref out, err;
  EXPECT_EQ(qkspawn_run_and_wait_env(kRunShell, run_script("echo \"$QKT_RUN\""), out, err, &vars, 3, 0), EXIT_OK);
  EXPECT_EQ(text_of(out), "given\n");
  // Network-only credentials: the child still runs as this user.
  fileref out2, err2;
  EXPECT_EQ(qkspawn_run_and_wait_as(kRunShell, run_script("id -u"), out2, err2, "DOM", "someone", "pw", 0), EXIT_OK);
  EXPECT_EQ(text_of(out2), std::to_string(::geteuid()) + "\n");
}

TEST(captured_run, a_program_that_does_not_exist) {
  line_counter warnings("<6028>");
  fileref out, err;
  EXPECT_EQ(qkspawn_run_and_capture(upath("/nonexistent/prog", 1), run_script("true"), out, err), 1);
  EXPECT_EQ(warnings.count(), 1);
  EXPECT_TRUE(out.isnull());
  EXPECT_TRUE(err.isnull());
  EXPECT_EQ(qkspawn::run_and_wait_nopipes(upath("/nonexistent/prog", 1), run_script("true"), 0, nullptr, 0), 1);
  EXPECT_EQ(warnings.count(), 2);
}

TEST(captured_run, a_time_out_ends_the_child_and_its_group) {
  // The child's own child holds the pipes too; the run still comes back, with what was written.
  fileref out, err;
  auto start = std::chrono::steady_clock::now();
  int code =
      qkspawn_run_and_wait_env(kRunShell, run_script("echo started; sleep 30 & wait"), out, err, nullptr, 0, 1500);
  EXPECT_EQ(code, -2);
  EXPECT_EQ(text_of(out), "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  EXPECT_EQ(qkspawn::run_and_wait_nopipes(kRunShell, run_script("exit 0"), 5, nullptr, 0), EXIT_OK);
  EXPECT_EQ(qkspawn::run_and_wait_nopipes(kRunShell, run_script("sleep 30"), 1, nullptr, 0), -1);
}

TEST(captured_run, with_a_time_out_a_program_left_behind_does_not_hold_it_up) {
  struct row {
    const char* name;
    const char* script;  // ends at once; what it leaves behind holds the pipes
  } rows[] = {
      // In the child's own process group: ended with the rest of the group.
      {"in its group", "echo started; sleep 60 & exit 0"},
      // Out of it (its own session): no longer read.
      {"out of its group", "echo started; setsid sh -c 'echo $$ > \"$0\"; exec sleep 60' \"$1\" & sleep 0.2; exit 0"},
  };
  char pidfile[] = "/tmp/qkspawnpipe_test_XXXXXX";
  const int fd = ::mkstemp(pidfile);
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    arglist args = run_script(r.script);
    args.add_text("sh");
    args.add_value(ustring(pidfile), true);
    fileref out, err;
    const auto t0 = std::chrono::steady_clock::now();
    // The time-out only bounds the run: the child ends long before it, and so does the run.
    EXPECT_EQ(qkspawn_run_and_wait_env(kRunShell, args, out, err, nullptr, 0, 20000), EXIT_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ(text_of(out), "started\n");
  }
  // The one left out of the group is still running: it is ended here.
  std::ifstream in(pidfile);
  pid_t left = 0;
  if (in >> left && left > 0) ::kill(left, SIGKILL);
  ::unlink(pidfile);
}

TEST(qkspawnpipe, a_stopped_reader_takes_what_is_there_and_ends) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  qkspawnpipe reader(p[0], "stdout", true);
  ASSERT_EQ(::write(p[1], "one\ntwo", 7), 7);
  EXPECT_FALSE(reader.wait_done(100));  // the writer still holds its end
  reader.stop();
  EXPECT_TRUE(reader.wait_done(5000));
  reader.join();
  EXPECT_EQ(text_of(reader.output()), "one\ntwo\n");
  ::close(p[1]);
}
