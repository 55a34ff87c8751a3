#include "ctl/ctl_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/exitcodes.h"
#include "base/output.h"
#include "capture.h"
#include "ctl/ctl_conn_test_support.h"
#include "ctl/ctl_names.h"
#include "ctl/ctl_reports.h"
#include "ctl/ctl_worklog_test_support.h"
#include "net/sslcontext.h"
#include "platform/mutex.h"
#include "scratch_folder.h"
#include "text/format.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace ctl_spawn_tests {

const upath kShell("/bin/sh", 1);

// The two empty queue handles make the state create its own queues, so what the spawner posts
// stays there for notices() to read. The program name given here is not what runs: tests using
// this helper pass the path to the spawner.
ctl_statep new_state(const char* wid_name, int32_t seq) {
  return ctl_statep(
      new ctl_state(id_record(), pidtype("mssql", 3060), widtype(wid_name, seq), "qktar", ctl_queuep(), ctl_queuep()));
}

// The messages on the state's receive queue, taken without waiting.
std::vector<int32_t> notices(const ctl_statep& state) {
  std::vector<int32_t> types;
  ctl_messagep m;
  ctl_queuep reply;
  // The count is checked first because dequeue on an empty queue would wait out its time. Reading
  // drains the queue, so a second call returns only what arrived since. A notice asks for no
  // answer, hence the check for an empty reply handle.
  while (state->recv_queue()->count() > 0 && state->recv_queue()->dequeue(m, reply, 1) == ctl_queue::dequeued_ret) {
    types.push_back(m->get_type());
    EXPECT_FALSE(reply);
  }
  return types;
}

// The lines of the capture that contain the text.
int count_lines(const line_capture& capture, const std::string& text) {
  int n = 0;
  // Each comparison adds 0 or 1, so a line holding the text twice still counts once.
  for (const auto& l : capture.lines()) n += l.find(text) != std::string::npos;
  return n;
}

// The report layer's stand-in: the fields the spawner hands over, as one line.
ustring record_fields(const widtype& wid, const pidtype& pid, datetime start, datetime finish, int32_t errorcode,
                      const ustring& errormessage, const ustring& errorrealm) {
  // The same function makes the installed record and the expected one, so a comparison tests the
  // values handed over and their order, not the wording.
  return format_string_std("finished wid=%s pid=%s start=%s finish=%s errorcode=%d errormessage=%s errorrealm=%s",
                           wid.image().c_str(), pid.image_number_first().c_str(), start.to_ustring(true).c_str(),
                           finish.to_ustring(true).c_str(), errorcode, errormessage.c_str(), errorrealm.c_str());
}

// The record the stand-in makes of a state's end.
std::string expected_record(const ctl_statep& state, int32_t errorcode, const std::string& message,
                            const std::string& realm) {
  // The finish time is read from the state, so this gives the right text only once the spawner has
  // stored the end, which means after wait_finished returned true.
  return record_fields(state->get_wid(), state->get_pid(), state->get_start_time(), state->get_finish_time(), errorcode,
                       message, realm)
      .to_std();
}

// Installs process-wide settings before each test and takes them back afterwards, so no test
// depends on what an earlier one left.
class ctl_spawn_threads : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QK_TIME_SCALE", "50", 1);
    // Must be in place before a child ends, since the spawner makes the end record through it.
    ctl_reports::install(&record_fields);
  }
  void TearDown() override {
    ctl_reports::install(nullptr);
    ::unsetenv("QK_TIME_SCALE");
  }
};

// Follows one child from before its start to its end record, with standard input and output piped
// and a masked argument on its command line.
TEST_F(ctl_spawn_threads, a_child_that_ends_well) {
  line_capture capture;
  ctl_statep state = new_state("W1", 2);
  auto log = std::make_shared<recorded_log>();
  state->set_workorder_log(log);
  arglist args = ctl_test::shell_args("read line; echo \"got $line\"");
  // The third argument marks the value as one to mask in the log. For the shell, a word after the
  // script text becomes $0, so the extra argument does not change what the script does.
  args.add("ap", "s3cret", true);
  ctl_spawnp spawn(new ctl_spawn(kShell, args, upath(), state, nullptr, qkspawn::stdin_pipe | qkspawn::stdout_pipe));
  // Descriptors exist only after the start, so callers have to wait for wait_started before they
  // ask for them.
  EXPECT_EQ(spawn->get_stdio(0), -1);  // not started yet
  spawn->start();
  ASSERT_TRUE(spawn->wait_started(10000));
  int in = spawn->get_stdio(0), out = spawn->get_stdio(1);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  // Standard error was not asked for in the flags and 3 is no standard stream; both give -1 rather
  // than an error.
  EXPECT_EQ(spawn->get_stdio(2), -1);
  EXPECT_EQ(spawn->get_stdio(3), -1);
  EXPECT_GT(spawn->get_pid(), 0);
  EXPECT_EQ(state->get_child_pid(), spawn->get_pid());  // the listener admits this process's greeting
  // Six bytes are the five letters and the newline that lets the shell's read return.
  ASSERT_EQ(::write(in, "hello\n", 6), 6);
  ::close(in);
  char buf[64] = {};
  // "got " is 4 bytes, "hello" 5 and the newline 1, which makes 10. The buffer starts zeroed and
  // is larger than that, so it can be read as a string afterwards.
  EXPECT_EQ(::read(out, buf, sizeof buf), 10);
  ::close(out);
  EXPECT_EQ(std::string(buf), "got hello\n");

  // A value that no expected end has, so the check below proves that wait_finished wrote the code.
  int32_t code = -7;
  ASSERT_TRUE(spawn->wait_finished(10000, code));
  EXPECT_EQ(code, EXIT_OK);
  EXPECT_EQ(state->get_exit_code(), EXIT_OK);
  EXPECT_FALSE(state->get_finish_time().isnull());
  // Exactly one notice: a second would tell the manager of the same end twice.
  EXPECT_EQ(notices(state), std::vector<int32_t>{ctl_mtype::subprocess_exit_notify});
  EXPECT_EQ(count_lines(capture,
                        "<6686>Process " + std::to_string(spawn->get_pid()) + " (/bin/sh) for workorder W1#2 started"),
            1);
  EXPECT_EQ(count_lines(capture, "<6688>Process"), 1);
  // 6690 is the line for a non-zero exit status, so it must be missing here.
  EXPECT_EQ(count_lines(capture, "<6690>"), 0);

  // The work order's log: the command line masked, then the end record.
  ASSERT_EQ(log->lines.size(), 3u);
  EXPECT_EQ(log->lines[0], (std::pair<int, std::string>{output::INFO, "Executable : /bin/sh"}));
  EXPECT_NE(log->lines[1].second.find("Args       : sh -c"), std::string::npos);
  EXPECT_NE(log->lines[1].second.find("--ap=\"" + std::string(arglist::MASK) + "\""), std::string::npos);
  // The mask has to replace the value, not just stand beside it, so the plain text is searched for
  // as well.
  EXPECT_EQ(log->lines[1].second.find("s3cret"), std::string::npos);
  EXPECT_EQ(
      log->lines[2],
      (std::pair<int, std::string>{
          output::INFO, expected_record(state, EXIT_OK, platerror(EXIT_OK).describe().to_std(), "Plugin 3060-mssql")}));
}

// A plain non-zero exit without a piped standard error: the message is then the general
// description of the code, and the work order's log gains a warning before the end record.
TEST_F(ctl_spawn_threads, a_child_that_fails) {
  line_capture capture;
  ctl_statep state = new_state("Browse", -1);
  auto log = std::make_shared<recorded_log>();
  state->set_workorder_log(log);
  ctl_spawnp spawn(new ctl_spawn(kShell, ctl_test::shell_args("exit 3"), upath(), state, nullptr, 0));
  spawn->start();
  int32_t code = 0;
  ASSERT_TRUE(spawn->wait_finished(10000, code));
  // Having started is remembered, so this still holds after the child has gone.
  EXPECT_TRUE(spawn->wait_started(10));
  // The spawner's reading of a non-zero exit byte.
  EXPECT_EQ(code, 0x20000003);
  // The exit byte is placed in the low bits over 0x20000000, so "exit 3" gives 0x20000003. A bare
  // 3 would be a different code.
  EXPECT_EQ(state->get_exit_code(), 0x20000003);
  const std::string text = platerror(0x20000003).describe().to_std();
  EXPECT_EQ(state->get_error_message().to_std(), text);
  EXPECT_EQ(notices(state), std::vector<int32_t>{ctl_mtype::subprocess_exit_notify});
  EXPECT_EQ(count_lines(capture, "<6685>Browse process"), 1);
  EXPECT_EQ(count_lines(capture, "<6687>Browse process"), 1);
  EXPECT_EQ(count_lines(capture, "<6686>"), 0);
  EXPECT_EQ(count_lines(capture, "<6690>CTL workorder \"Browse\" non-zero exit status '" + text + "'"), 1);
  // Two lines for the command, one warning and the end record. The successful child above has
  // three because it gets no warning.
  ASSERT_EQ(log->lines.size(), 4u);
  EXPECT_EQ(log->lines[2],
            (std::pair<int, std::string>{output::WARNING, "Workorder \"Browse\" non-zero exit status '" + text + "'"}));
  EXPECT_EQ(log->lines[3].second, expected_record(state, 0x20000003, text, "Plugin 3060-mssql"));
}

// Our own standard error, into a file for the scope.
class stderr_to_file {
 public:
  // The duplicate keeps the old target open while descriptor 2 points elsewhere; the destructor
  // needs it to switch back.
  explicit stderr_to_file(const std::string& path) : saved_(::dup(2)) {
    // Truncation gives each table row an empty file, although all rows use the same path. Once
    // descriptor 2 refers to the file, the extra descriptor is closed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Puts the old target back on 2 before closing the duplicate; the other way round there would be
  // nothing left to restore from.
  ~stderr_to_file() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  stderr_to_file(const stderr_to_file&) = delete;
  stderr_to_file& operator=(const stderr_to_file&) = delete;

 private:
  int saved_;
};

// A child whose standard error is piped to the spawner: every byte is passed on to ours (past a
// pipe's size, so the child is never held up), its last line that holds more than blanks names its
// end beside the byte it exited with, not the byte's run-status text (1 reads as a failed login),
// and a program the child left holding the pipe does not hold the end up.
TEST_F(ctl_spawn_threads, a_childs_standard_error_is_passed_on_and_its_last_line_names_its_end) {
  scratch_folder dir;
  // In each row, last is the expected last_error_line and passed is the text that must appear in
  // our own standard error. In the second row the blanks before the text and the carriage return
  // after it are cut from last, but passed keeps them and gains a closing newline. A leading
  // newline in passed requires the child's text to begin on a fresh line.
  const struct {
    const char* name;
    std::string script;
    int32_t code;
    std::string last, passed;
  } rows[] = {
      {"a reason after much else",
       "head -c 200000 /dev/zero | tr '\\0' '~' >&2; printf '\\nbroken engine\\n \\n\\n' >&2; exit 1", 0x20000001,
       "broken engine", std::string(200000, '~') + "\nbroken engine\n \n\n"},
      {"a last line without its end", "printf 'first\\n  the store is gone\\r' >&2; exit 8", 0x20000008,
       "the store is gone", "\nfirst\n  the store is gone\r\n"},
      {"nothing said, and the pipe held by what it left", "sleep 5 & exit 1", 0x20000001, "", ""},
      {"success", "echo fine >&2", 0, "fine", "\nfine\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    line_capture capture;
    ctl_statep state = new_state("W5", 1);
    ctl_spawnp spawn(new ctl_spawn(kShell, ctl_test::shell_args(row.script), upath(), state, nullptr,
                                   qkspawn::stderr_pipe | qkspawn::close_fds));
    // Taken before the start, so the limit below covers the child's whole run and the handling of
    // its end.
    const auto began = std::chrono::steady_clock::now();
    {
      // The redirection must stand before the start and end before the file is read and most
      // checks are made, so that failure texts go to the real standard error.
      stderr_to_file passed(dir / "stderr");
      spawn->start();
      int32_t code = -1;
      ASSERT_TRUE(spawn->wait_finished(20000, code));
      EXPECT_EQ(code, row.code);
    }
    // What the child left is not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
    // The spawner reads this pipe itself, so it does not hand the descriptor out as it does for
    // input and output.
    EXPECT_EQ(spawn->get_stdio(2), -1);
    EXPECT_EQ(spawn->last_error_line(), row.last);
    // Passed on whole, among our own lines (which go to the same standard error).
    const std::string passed = read_test_file(dir / "stderr");
    // On failure only the size is printed, because the text can be over 200000 bytes.
    EXPECT_NE(passed.find(row.passed), std::string::npos) << passed.size();
    // The last line is kept for a successful child as well, but it must not turn into an error
    // message, so the remaining checks do not apply.
    if (row.code == 0) {
      EXPECT_EQ(count_lines(capture, "<6690>"), 0);
      continue;
    }
    // Masking with 0xFF takes the exit byte back out of the code: 0x20000008 gives 8, and the
    // second row's text is "sh exited 8 (the store is gone)". A silent child gets a fixed phrase
    // in the brackets.
    const std::string said = row.last.empty() ? "nothing on its standard error" : row.last;
    const std::string text = "sh exited " + std::to_string(row.code & 0xFF) + " (" + said + ")";
    EXPECT_EQ(state->get_error_message().to_std(), text);
    EXPECT_EQ(count_lines(capture, "<6690>CTL workorder \"W5#1\" non-zero exit status '" + text + "'"), 1);
    EXPECT_EQ(count_lines(capture, "login failed"), 0);
  }
}

// A failed start still counts as an end: waiters are released, the state gets a code and the
// manager gets its notice, though no process ever ran.
TEST_F(ctl_spawn_threads, a_program_that_cannot_start) {
  line_capture capture;
  ctl_statep state = new_state("W2", -1);
  auto log = std::make_shared<recorded_log>();
  state->set_workorder_log(log);
  ctl_spawnp spawn(
      new ctl_spawn(upath("/nonexistent/qktar", 1), ctl_test::shell_args("true"), upath(), state, nullptr, qkspawn::stdout_pipe));
  spawn->start();
  int32_t code = 0;
  ASSERT_TRUE(spawn->wait_finished(10000, code));
  // The system error number itself is the code here, without the 0x20000000 that marks an exit
  // byte.
  EXPECT_EQ(code, ENOENT);
  EXPECT_FALSE(spawn->wait_started(10));
  // The spawner says -1 for no process, whereas the state keeps its initial 0.
  EXPECT_EQ(spawn->get_pid(), -1);
  EXPECT_EQ(state->get_child_pid(), 0);
  // A pipe was asked for, but no descriptor is handed out when the program did not start.
  EXPECT_EQ(spawn->get_stdio(1), -1);
  EXPECT_EQ(state->get_exit_code(), ENOENT);
  EXPECT_EQ(state->get_error_message().to_std(), "Unable to execute plugin");
  EXPECT_EQ(notices(state), std::vector<int32_t>{ctl_mtype::subprocess_exit_notify});
  // The system's reason appears in the program log only; the state and the end record carry the
  // fixed text "Unable to execute plugin".
  const std::string reason = platerror(ENOENT, platerror::SOURCE_RUNTIME).describe().to_std();
  EXPECT_EQ(count_lines(capture,
                        "<6684>Unable to execute plugin (/nonexistent/qktar) for workorder W2, spawn "
                        "failed with " +
                            reason),
            1);
  ASSERT_EQ(log->lines.size(), 3u);
  // The realm is "Tool qkagent" here, not the plug-in named in the records of children that did
  // run.
  EXPECT_EQ(log->lines[2].second, expected_record(state, ENOENT, "Unable to execute plugin", "Tool qkagent"));
}

TEST_F(ctl_spawn_threads, without_the_report_layer_the_log_says_no_record_was_made) {
  ctl_reports::install(nullptr);
  line_capture capture;
  ctl_statep state = new_state("W7", 1);
  auto log = std::make_shared<recorded_log>();
  state->set_workorder_log(log);
  ctl_spawnp spawn(new ctl_spawn(kShell, ctl_test::shell_args("true"), upath(), state, nullptr, 0));
  spawn->start();
  int32_t code = -1;
  ASSERT_TRUE(spawn->wait_finished(10000, code));
  EXPECT_EQ(log->lines.size(), 2u);  // the command line only
  EXPECT_EQ(count_lines(capture,
                        "no workorder_finished report installed, the end of workorder W7#1 (exit code 0) is "
                        "not recorded in its log"),
            1);
}

// The code must be EXIT_CANCELED whichever signal finally ended the child, so callers can tell a
// requested end from a failure.
TEST_F(ctl_spawn_threads, kill_while_the_child_runs) {
  ctl_statep state = new_state("W3", 0);
  // The child ignores the polite request; its own child holds on too.
  ctl_spawnp spawn(new ctl_spawn(kShell, ctl_test::shell_args("trap '' TERM; sleep 30 & while :; do sleep 0.05; done"), upath(), state,
                                 nullptr, 0));
  spawn->start();
  ASSERT_TRUE(spawn->wait_started(10000));
  int32_t code = 0;
  // Running out of time returns false and leaves the spawner usable, as the later wait shows.
  EXPECT_FALSE(spawn->wait_finished(100, code));
  spawn->killit();
  ASSERT_TRUE(spawn->wait_finished(10000, code));
  EXPECT_EQ(code, EXIT_CANCELED);
  EXPECT_EQ(state->get_exit_code(), EXIT_CANCELED);
  EXPECT_EQ(notices(state), std::vector<int32_t>{ctl_mtype::subprocess_exit_notify});
}

TEST_F(ctl_spawn_threads, a_kill_before_the_start_ends_the_child_at_once) {
  ctl_statep state = new_state("W4", 0);
  ctl_spawnp spawn(new ctl_spawn(kShell, ctl_test::shell_args("sleep 30"), upath(), state, nullptr, 0));
  // The request is remembered until the start. If it were lost, the child would sleep for 30
  // seconds and the 10-second wait would fail.
  spawn->killit();
  spawn->start();
  int32_t code = 0;
  ASSERT_TRUE(spawn->wait_finished(10000, code));
  EXPECT_EQ(code, EXIT_CANCELED);
}

TEST_F(ctl_spawn_threads, destruction_while_the_child_runs_ends_it_and_joins) {
  ctl_statep state = new_state("W5", 0);
  int32_t pid = -1;
  {
    // This handle is the only one to the spawner, so leaving the block runs its destructor while
    // the child is still asleep.
    ctl_spawnp spawn(new ctl_spawn(kShell, ctl_test::shell_args("sleep 30"), upath(), state, nullptr, 0));
    spawn->start();
    ASSERT_TRUE(spawn->wait_started(10000));
    // Copied out because the spawner is gone when the process is checked.
    pid = spawn->get_pid();
  }
  // The thread finished its work before the object went: the state has the end and one notice.
  EXPECT_EQ(state->get_exit_code(), EXIT_CANCELED);
  EXPECT_EQ(notices(state), std::vector<int32_t>{ctl_mtype::subprocess_exit_notify});
  // Signal 0 delivers nothing and only asks whether the process exists. An ended child that nobody
  // has waited for still exists, so a failure here shows it was collected.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped
}

// An empty state handle does not throw: the constructor logs the problem, and start and join
// return without a process.
TEST_F(ctl_spawn_threads, without_a_state_nothing_runs) {
  line_capture capture;
  ctl_spawnp spawn(new ctl_spawn(kShell, ctl_test::shell_args("true"), upath(), ctl_statep(), nullptr, 0));
  EXPECT_TRUE(capture.contains("ctl_spawn::ctl_spawn Missing state for spawn, unable to spawn"));
  spawn->start();
  spawn->join();
  int32_t code = 0;
  EXPECT_FALSE(spawn->wait_started(10));
  // No end is ever announced in this case, so a caller has to treat false as the answer and must
  // not wait without a limit.
  EXPECT_FALSE(spawn->wait_finished(10, code));
  EXPECT_EQ(spawn->get_pid(), -1);
  EXPECT_EQ(spawn->retcode(), -1);
  EXPECT_FALSE(spawn->set_user("root"));
}

// The wait for a greeting is set before the start. exec makes the shell become the sleep, so one
// process is ended.
TEST_F(ctl_spawn_threads, a_child_that_does_not_call_back_in_time_is_ended) {
  line_capture capture;
  ctl_statep state = new_state("W7", 0);
  ctl_spawnp spawn(new ctl_spawn(kShell, ctl_test::shell_args("exec sleep 30"), upath(), state, nullptr, 0));
  spawn->set_callback_wait(300);
  spawn->start();
  int32_t code = 0;
  ASSERT_TRUE(spawn->wait_finished(10000, code));
  EXPECT_EQ(code, EXIT_CANCELED);
  EXPECT_EQ(count_lines(capture, "CTL: process " + std::to_string(spawn->get_pid()) +
                                     " (/bin/sh) for workorder W7#0 did not call back within 0.3 seconds, ending it"),
            1);

  // One that greets in time runs on to its own end.
  ctl_statep greeted = new_state("W8", 0);
  // Sleeps 0.5 seconds, longer than the 0.3 allowed, so it reaches its own exit only if the
  // greeting lifts the limit.
  ctl_spawnp calls_back(new ctl_spawn(kShell, ctl_test::shell_args("sleep 0.5"), upath(), greeted, nullptr, 0));
  calls_back->set_callback_wait(300);
  calls_back->start();
  ASSERT_TRUE(calls_back->wait_started(10000));
  // True because this is the state's first claim; the spawner sees the greeting through the state
  // they share.
  EXPECT_TRUE(greeted->claim_greeting());  // as the local listener does
  ASSERT_TRUE(calls_back->wait_finished(10000, code));
  EXPECT_EQ(code, EXIT_OK);
}

TEST_F(ctl_spawn_threads, the_applications_cancel_reaches_the_child_and_ends_it_after_the_delay) {
  ctl_statep state = new_state("W9", 1);
  // Deaf to the cancel and to the polite end.
  ctl_spawnp spawn(new ctl_spawn(kShell, ctl_test::shell_args("trap '' TERM; while :; do sleep 0.05; done"), upath(),
                                 state, nullptr, 0));
  // Ties the spawner to the application's cancel event, with 300 milliseconds between passing the
  // cancel on and ending the child.
  spawn->pass_on_cancel(300);
  spawn->start();
  ASSERT_TRUE(spawn->wait_started(10000));
  int32_t code = 0;
  EXPECT_FALSE(spawn->wait_finished(200, code));
  cancel_event().set();
  const auto t0 = std::chrono::steady_clock::now();
  // The result is kept and the event reset before anything is asserted. A failed assertion leaves
  // the test at once, and an event left set would cancel children of later tests.
  const bool ended = spawn->wait_finished(10000, code);
  const auto took = std::chrono::steady_clock::now() - t0;
  cancel_event().reset();
  ASSERT_TRUE(ended);
  EXPECT_EQ(code, EXIT_CANCELED);
  // The lower bound shows that the child was given its delay, with 50 milliseconds of slack for
  // timing.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  // The manager was asked first: a cancel for the work order, then the exit notice.
  ctl_messagep m;
  ctl_queuep reply;
  // The cancel is taken off by hand to check its order and work order; notices() then drains the
  // rest and must find the exit notice alone.
  ASSERT_EQ(state->recv_queue()->dequeue(m, reply, 1), ctl_queue::dequeued_ret);
  EXPECT_EQ(m->get_type(), ctl_mtype::cancel);
  EXPECT_EQ(m->get_wid().image(true), "W9#1");
  EXPECT_EQ(notices(state), std::vector<int32_t>{ctl_mtype::subprocess_exit_notify});
}

TEST_F(ctl_spawn_threads, an_armed_kill_ends_a_child_still_running_then) {
  ctl_statep state = new_state("W10", 0);
  ctl_spawnp spawn(new ctl_spawn(kShell, ctl_test::shell_args("exec sleep 30"), upath(), state, nullptr, 0));
  spawn->start();
  ASSERT_TRUE(spawn->wait_started(10000));
  spawn->kill_after(5000);
  // Of 5000, 200 and 8000 the smallest counts, whatever the order of the calls. The 4-second wait
  // below would fail if either the first or the last call decided.
  spawn->kill_after(200);  // the earlier end holds
  spawn->kill_after(8000);
  int32_t code = 0;
  ASSERT_TRUE(spawn->wait_finished(4000, code));
  EXPECT_EQ(code, EXIT_CANCELED);
}

// Here the path and arguments come from the state instead of the constructor's parameters.
TEST_F(ctl_spawn_threads, the_second_form_runs_the_states_program) {
  ctl_statep state(
      new ctl_state(id_record(), pidtype("mssql", 3060), widtype("W11", 0), "/bin/sh", ctl_queuep(), ctl_queuep()));
  state->args.add_text("-c");
  state->args.add_value("exit 4", true);
  ctl_spawnp spawn(new ctl_spawn(state));
  // The constructor puts the program's base name in front, so "-c", added first above, is no
  // longer element 0.
  EXPECT_EQ(state->args[0], "sh");
  spawn->start();
  int32_t code = 0;
  ASSERT_TRUE(spawn->wait_finished(10000, code));
  EXPECT_EQ(code, static_cast<int32_t>(0x20000004));
  EXPECT_EQ(notices(state), std::vector<int32_t>{ctl_mtype::subprocess_exit_notify});
}

TEST_F(ctl_spawn_threads, the_certificate_files_ask_the_child_for_tls) {
  scratch_folder dir;
  // The folder is still empty at this point, so the first child gets no TLS argument.
  ASSERT_EQ(sslcontext::libinit(false, "high", dir.path()), 0u);
  // Runs one child on a fresh state and returns its logged argument line. It uses EXPECT since a
  // fatal assertion cannot be used in a function that returns a value, and gives an empty string
  // if the line is missing.
  auto args_line = [] {
    ctl_statep state = new_state("W6", 0);
    auto log = std::make_shared<recorded_log>();
    state->set_workorder_log(log);
    ctl_spawnp spawn(new ctl_spawn(kShell, ctl_test::shell_args("true"), upath(), state, nullptr, 0));
    spawn->start();
    int32_t code = -1;
    EXPECT_TRUE(spawn->wait_finished(10000, code));
    EXPECT_EQ(code, EXIT_OK);
    return log->lines.size() > 1 ? log->lines[1].second : std::string();
  };
  EXPECT_EQ(args_line(), "Args       : sh -c \"true\"");
  // The content is not a real certificate or key: the files being there is enough to add
  // --ctlusessl. They are looked for anew for the second child, since the library is not
  // initialised again in between.
  for (const char* name : {"cert.pem", "key.pem", "chain.pem", "federated.key"}) dir.write(name, "x");
  EXPECT_EQ(args_line(), "Args       : sh -c \"true\" --ctlusessl=\"true\"");
  sslcontext::libterm();
}

}  // namespace ctl_spawn_tests
