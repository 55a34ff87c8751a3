// The engine pipe controller: its spawn flags, the descriptors before and after the engine runs,
// the start's failures, and whole runs of small test engines (shell scripts in a scratch folder
// that stand where the engine program goes): a backup stream through the engine's standard input
// checked by digest at the far end, a restore stream back, a failing engine, a cancel that the
// engine ignores, and the command line as run and as logged.
#include "ctl/qktarpipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "capture.h"
#include "ctl/ctl_conn_test_support.h"
#include "ctl/ctl_table.h"
#include "options/dbplugin_flags.h"
#include "platform/mutex.h"
#include "platform/sysio.h"
#include "scratch_folder.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace qktarpipe_test_tests {

using namespace ctl_test;

// The work order of one stream: plug-in 3006 "SQL", work order AGT-1#3, key "3006-AGT-1#3".
ctl_messagep stream_order() {
  ctl_messagep m(new ctl_message(ctl_mtype::snapup));
  m->set_pid(pidtype("SQL", 3006));
  m->set_wid(widtype("AGT-1", 3));
  return m;
}

// The types of the messages on the engine's send queue, taken off it.
std::vector<int32_t> waiting_for_the_engine(const ctl_statep& state) {
  std::vector<int32_t> types;
  ctl_messagep m;
  ctl_queuep reply;
  while (state->send_queue()->count() > 0 && state->send_queue()->dequeue(m, reply, 1) == ctl_queue::dequeued_ret)
    types.push_back(m->get_type());
  return types;
}

int count_lines(const line_capture& capture, const std::string& text) {
  int n = 0;
  for (const auto& l : capture.lines()) n += l.find(text) != std::string::npos;
  return n;
}

// SHA-256 as sha256sum prints it.
class sha256 {
 public:
  sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~sha256() { EVP_MD_CTX_free(ctx_); }
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;
  void add(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Deterministic stream content: each 8-byte word holds its own offset, mixed.
void fill(std::vector<char>& buf, uint64_t offset) {
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    uint64_t v = (offset + i) * 0x9E3779B97F4A7C15ull;
    memcpy(buf.data() + i, &v, 8);
  }
}

// The controller's trace lines are written while in scope.
class tracing_on {
 public:
  tracing_on() : was_(debug::tracing()) { debug::set_tracing(true); }
  ~tracing_on() { debug::set_tracing(was_); }
  tracing_on(const tracing_on&) = delete;
  tracing_on& operator=(const tracing_on&) = delete;

 private:
  bool was_;
};

TEST(qktarpipe, spawn_flags_of_each_direction) {
  const struct {
    int flags;
    uint32_t spawn;
  } rows[] = {{0, 0x1880}, {1, 0x19E1}, {2, 0x1A82}, {3, 0x1BE3}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.flags);
    EXPECT_EQ(qktarpipe::spawn_flags(r.flags), r.spawn);
  }
}

TEST(qktarpipe, base_arguments_and_the_setters) {
  ctl_table table;
  qksql_qktarpipe_ctl pipe(&table, stream_order(), 1);
  EXPECT_EQ(pipe.get_engine_name(), "qktar");
  EXPECT_EQ(pipe.get_flags(), 1);
  EXPECT_EQ(pipe.get_key(), "3006-AGT-1#3");
  pipe.add_arg("backup-type", "level0_full");
  pipe.add_flag("create");
  pipe.add_value("bare");
  EXPECT_STREQ(pipe.get_args().image(true).c_str(),
               "--case_sensitive=\"false\" --max-streams=\"1\" --backup-type=\"level0_full\" --create bare");
  pipe.set_flags(2);
  pipe.set_engine_name("engine");
  qksql_qktarpipe_ctl copy(pipe);
  EXPECT_EQ(copy.get_key(), "3006-AGT-1#3");
  EXPECT_EQ(copy.get_flags(), 2);
  EXPECT_EQ(copy.get_engine_name(), "engine");
  EXPECT_FALSE(copy.get_state());
  EXPECT_EQ(copy.get_callback_port(), 0);
}

TEST(qktarpipe, descriptors_before_a_start_and_closing_twice) {
  const tracing_on tracing;
  ctl_table table;
  {
    qksql_qktarpipe_ctl pipe(&table, stream_order(), 1);
    EXPECT_EQ(pipe.get_stdin(), -1);
    EXPECT_EQ(pipe.get_stdout(), -1);
    int32_t code = 77;
    EXPECT_FALSE(pipe.wait_exit(code, 0));  // nothing runs
    EXPECT_EQ(code, 77);
    EXPECT_FALSE(pipe.cancel());  // no manager registered: nothing sent
    {
      line_capture errors;
      EXPECT_FALSE(pipe.wait(code));  // nothing to wait for: answered at once
      EXPECT_TRUE(errors.contains("Timeout on wait for sub-process"));
    }
    line_capture lines;
    EXPECT_TRUE(pipe.close_stdio());
    EXPECT_TRUE(pipe.close_stdio());
    EXPECT_EQ(count_lines(lines, "qksql_qktarpipe_ctl::close_stdio() 0"), 1);
    EXPECT_EQ(count_lines(lines, "qksql_qktarpipe_ctl::close_stdio() 1"), 1);
    EXPECT_EQ(count_lines(lines, "qksql_qktarpipe_ctl::close_stdio done"), 2);
  }
}

TEST(qktarpipe, without_a_message_nothing_starts) {
  const tracing_on tracing;
  line_capture lines;
  ctl_table table;
  qksql_qktarpipe_ctl pipe(&table, ctl_messagep(), 1);
  EXPECT_TRUE(lines.contains("ERROR: message is NULL"));
  EXPECT_FALSE(pipe.start());
  EXPECT_FALSE(pipe.get_state());
}

TEST(qktarpipe, without_a_listener_the_start_fails_at_once) {
  const tracing_on tracing;
  line_capture lines;
  ctl_table table;
  qksql_qktarpipe_ctl pipe(&table, stream_order(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(pipe.start());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(pipe.get_callback_port(), -1);
  EXPECT_TRUE(lines.contains("Unable to allocate callback port for PID 3006-SQL."));
  EXPECT_FALSE(pipe.get_manager());
  EXPECT_FALSE(table.lookup_manager("3006-AGT-1#3"));
}

// ---- Runs of test engines ----

class qktarpipe_threads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(::mkdir((dir / "var").c_str(), 0700), 0);
    options.bindir = ustring(dir.path());
    options.vardir = ustring(dir / "var");
    options.password = "s3cret pass";
    settings.options = &options;
    // A loaded machine may take its time to start a child; and these test engines never call back,
    // which the start wait ends too.
    settings.subprocesstimeoutsecs = 60000;
    table.set_sup(ctl_supp(new idle_sup(&sup_options, &table, new_state("SUP", 0))));
    listener = ctl_listenp(new ctl_listen(&table));
    table.set_listen(listener);
    listener->start();
    ASSERT_GT(table.get_listen_port(5000), 0);
  }

  // The test engine: a shell script under the engine's name in the bin folder.
  void engine(const std::string& body) {
    const std::string path = dir.write("engine", "#!/bin/sh\n" + body + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  }

  std::unique_ptr<qksql_qktarpipe_ctl> controller(int direction) {
    auto pipe = std::make_unique<qksql_qktarpipe_ctl>(&table, stream_order(), direction, settings);
    pipe->set_engine_name("engine");
    return pipe;
  }

  // The types reaching the supervisor's receive queue until a ctl_man_exit (or nothing for 5 s).
  std::vector<int32_t> sup_messages_until_exit() {
    std::vector<int32_t> types;
    ctl_queuep q = table.get_sup_recvq();
    for (;;) {
      ctl_messagep m;
      ctl_queuep reply;
      if (q->dequeue(m, reply, 5) != ctl_queue::dequeued_ret) return types;
      types.push_back(m ? m->get_type() : -1);
      if (m && m->get_type() == ctl_mtype::ctl_man_exit) return types;
    }
  }

  scratch_folder dir;
  client_config_flags sup_options;
  dbplugin_config_flags options;
  qktarpipe_settings settings;
  ctl_table table;
  ctl_listenp listener;
};

TEST_F(qktarpipe_threads, a_backup_stream_reaches_the_engine_whole) {
  const std::string digest = dir / "digest";
  engine("exec sha256sum > '" + digest + "'");
  sha256 sent;
  {
    auto pipe = controller(qktarpipe::writes_stdin);
    ASSERT_TRUE(pipe->start());
    const int fd = pipe->get_stdin();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pipe->get_stdout(), -1);
    EXPECT_EQ(::fcntl(fd, F_GETPIPE_SZ), qksql_qktarpipe_ctl::PIPE_SIZE);
    // The work order waits for the engine on its manager's send queue.
    EXPECT_TRUE(table.lookup_manager("3006-AGT-1#3"));
    std::vector<char> buf(1 << 20);
    for (uint64_t off = 0; off < (100ull << 20); off += buf.size()) {
      fill(buf, off);
      sent.add(buf.data(), buf.size());
      ASSERT_TRUE(sysio::write_all(fd, buf.data(), buf.size()));
    }
    int32_t code = -1;
    EXPECT_TRUE(pipe->wait_exit(code, 0));  // still reading: it ends at end of file
    EXPECT_TRUE(pipe->close_stdio());
    EXPECT_EQ(pipe->get_stdin(), -1);
    EXPECT_TRUE(pipe->wait(code));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(pipe->wait_exit(code, -1));
  }
  EXPECT_EQ(read_test_file(digest).substr(0, 64), sent.hex());
  EXPECT_EQ(sup_messages_until_exit(), std::vector<int32_t>{ctl_mtype::ctl_man_exit});
  EXPECT_FALSE(table.lookup_manager("3006-AGT-1#3"));
}

TEST_F(qktarpipe_threads, a_restore_stream_comes_back_from_the_engine) {
  std::vector<char> data(8 << 20);
  fill(data, 12345);
  const std::string source = dir.write("source", std::string(data.data(), data.size()));
  engine("exec cat '" + source + "'");
  auto pipe = controller(qktarpipe::reads_stdout);
  ASSERT_TRUE(pipe->start());
  EXPECT_EQ(pipe->get_stdin(), -1);
  const int fd = pipe->get_stdout();
  ASSERT_GE(fd, 0);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(got == std::string(data.data(), data.size()));
  pipe->close_stdio();
  int32_t code = -1;
  EXPECT_TRUE(pipe->wait(code));
  pipe.reset();
  EXPECT_EQ(sup_messages_until_exit(), std::vector<int32_t>{ctl_mtype::ctl_man_exit});
}

TEST_F(qktarpipe_threads, an_engine_that_fails_is_reported_once) {
  engine("exit 3");
  line_capture lines;
  auto pipe = controller(qktarpipe::writes_stdin);
  ASSERT_TRUE(pipe->start());
  pipe->close_stdio();
  int32_t code = -1;
  EXPECT_FALSE(pipe->wait(code));
  EXPECT_EQ(code, static_cast<int32_t>(0x20000003));
  EXPECT_EQ(count_lines(lines, "Plugin exited with '"), 1);
  EXPECT_EQ(count_lines(lines, "<6690>CTL workorder \"AGT-1#3\" non-zero exit status"), 1);
  pipe.reset();
  EXPECT_EQ(sup_messages_until_exit(), std::vector<int32_t>{ctl_mtype::ctl_man_exit});
}

TEST_F(qktarpipe_threads, an_engine_that_cannot_start) {
  // No engine program in the bin folder.
  line_capture lines;
  auto pipe = controller(qktarpipe::writes_stdin);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(pipe->start());
  // The start gives up as soon as the spawn did, not after the whole start wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(pipe->get_stdin(), -1);
  EXPECT_EQ(count_lines(lines, "<6684>Unable to execute plugin ("), 1);
  int32_t code = 0;
  EXPECT_FALSE(pipe->wait(code));
  EXPECT_NE(code, 0);
  pipe.reset();
  // The manager learnt of the end once and told the supervisor once.
  EXPECT_EQ(sup_messages_until_exit(), std::vector<int32_t>{ctl_mtype::ctl_man_exit});
  ctl_messagep extra;
  ctl_queuep reply;
  EXPECT_EQ(table.get_sup_recvq()->dequeue(extra, reply, 1), ctl_queue::timeout_ret);
}

TEST_F(qktarpipe_threads, a_listener_that_never_listens) {
  ctl_table lonely;
  lonely.set_listen(ctl_listenp(new silent_listener(&lonely)));
  settings.callbackporttimeoutsecs = 10;  // 10 s, shortened by the test time scale
  const tracing_on tracing;
  line_capture lines;
  {
    qksql_qktarpipe_ctl pipe(&lonely, stream_order(), 1, settings);
    EXPECT_FALSE(pipe.start());
    EXPECT_EQ(pipe.get_callback_port(), -1);
  }
  EXPECT_TRUE(lines.contains("Unable to allocate callback port for PID 3006-SQL."));
}

TEST_F(qktarpipe_threads, a_cancel_reaches_the_manager_and_an_engine_that_ignores_it_is_ended) {
  // Deaf to the polite end as well: only the hard one ends it.
  engine("trap '' TERM\nexec sleep 600");
  auto pipe = controller(qktarpipe::writes_stdin);
  ASSERT_TRUE(pipe->start());
  ctl_statep state = pipe->get_state();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(pipe->cancel());
  // The work order and then the cancel wait for the engine on the send queue.
  EXPECT_EQ(waiting_for_the_engine(state), (std::vector<int32_t>{ctl_mtype::snapup, ctl_mtype::cancel}));
  // The cancel delay (5 s, shortened 100 times) after the cancel it is ended.
  int32_t code = -1;
  EXPECT_FALSE(pipe->wait_exit(code, 10000));
  EXPECT_EQ(code, EXIT_CANCELED);
  EXPECT_TRUE(pipe->close_stdio());
  pipe.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(state->get_exit_code(), EXIT_CANCELED);
  EXPECT_EQ(sup_messages_until_exit(), std::vector<int32_t>{ctl_mtype::ctl_man_exit});
}

TEST_F(qktarpipe_threads, a_cancel_once_the_run_is_final_ends_the_engine_at_once) {
  // The work order was terminated: the control channel sends nothing more, so a cancel would wait
  // on the send queue while the engine ran on until the delay. It is ended instead, without the
  // delay, and nothing is posted.
  engine("trap '' TERM\nexec sleep 600");
  settings.aftercanceldelaysecs = 3000;  // 30 s scaled: longer than the wait below
  auto pipe = controller(qktarpipe::writes_stdin);
  ASSERT_TRUE(pipe->start());
  ctl_statep state = pipe->get_state();
  RunStage::current().set_exit(EXIT_ABORT, "terminated", false);
  EXPECT_TRUE(pipe->cancel());
  int32_t code = -1;
  EXPECT_FALSE(pipe->wait_exit(code, 10000));
  runstage::reset();
  EXPECT_EQ(code, EXIT_CANCELED);
  EXPECT_EQ(waiting_for_the_engine(state), std::vector<int32_t>{ctl_mtype::snapup});
  pipe->close_stdio();
}

// The writer of a backup stream into an engine that reads nothing, on a thread of its own: the
// error its last write ended with, once the pipe can take no more. Bounded, so the test ends when
// nothing unblocks the write: the engine is then ended here, and the write reported as blocked.
class blocked_writer {
 public:
  explicit blocked_writer(int fd) {
    ::signal(SIGPIPE, SIG_IGN);
    thread_ = std::thread([this, fd] {
      std::vector<char> buf(1 << 16, 'w');
      for (;;) {
        const ssize_t n = ::write(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          done_.set_value(n < 0 ? errno : 0);
          return;
        }
      }
    });
  }
  ~blocked_writer() {
    if (thread_.joinable()) thread_.join();
  }
  // The write's error once it ended within the time; -1 while it is still blocked.
  int ended_within(std::chrono::milliseconds time) {
    if (result_.wait_for(time) != std::future_status::ready) return -1;
    return result_.get();
  }

 private:
  std::promise<int> done_;
  std::future<int> result_ = done_.get_future();
  std::thread thread_;
};

TEST_F(qktarpipe_threads, a_cancel_from_another_thread_ends_a_write_blocked_on_a_hung_engine) {
  // The engine reads nothing and is deaf to the polite end: the owner's thread blocks writing its
  // stream, and the cancel comes from elsewhere.
  engine("trap '' TERM\nexec sleep 600");
  auto pipe = controller(qktarpipe::writes_stdin);
  ASSERT_TRUE(pipe->start());
  blocked_writer writer(pipe->get_stdin());
  EXPECT_EQ(writer.ended_within(std::chrono::milliseconds(300)), -1);  // blocked on the full pipe
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(pipe->cancel());
  const int error = writer.ended_within(std::chrono::seconds(20));
  if (error == -1) pipe->get_spawn()->killit();  // the test ends all the same
  EXPECT_EQ(error, EPIPE);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  int32_t code = -1;
  EXPECT_FALSE(pipe->wait_exit(code, 10000));
  EXPECT_EQ(code, EXIT_CANCELED);
  pipe->close_stdio();
}

TEST_F(qktarpipe_threads, the_applications_cancel_ends_the_engines_that_run) {
  // What SIGINT and SIGTERM do to a run: the application's cancel event. The engine is told (the
  // cancel waits on its send queue) and ended the cancel delay later; the blocked write with it.
  engine("trap '' TERM\nexec sleep 600");
  auto pipe = controller(qktarpipe::writes_stdin);
  ASSERT_TRUE(pipe->start());
  ctl_statep state = pipe->get_state();
  blocked_writer writer(pipe->get_stdin());
  EXPECT_EQ(writer.ended_within(std::chrono::milliseconds(300)), -1);
  cancel_event().set();
  const int error = writer.ended_within(std::chrono::seconds(20));
  cancel_event().reset();
  if (error == -1) pipe->get_spawn()->killit();
  EXPECT_EQ(error, EPIPE);
  int32_t code = -1;
  EXPECT_FALSE(pipe->wait_exit(code, 10000));
  EXPECT_EQ(code, EXIT_CANCELED);
  EXPECT_EQ(waiting_for_the_engine(state), (std::vector<int32_t>{ctl_mtype::snapup, ctl_mtype::cancel}));
  pipe->close_stdio();
}

TEST_F(qktarpipe_threads, an_engine_that_never_calls_back_is_ended_once_the_start_wait_is_over) {
  engine("trap '' TERM\nexec sleep 600");
  settings.subprocesstimeoutsecs = 20;  // 200 ms, shortened 100 times
  line_capture lines;
  auto pipe = controller(qktarpipe::writes_stdin);
  ASSERT_TRUE(pipe->start());
  blocked_writer writer(pipe->get_stdin());
  const int error = writer.ended_within(std::chrono::seconds(20));
  if (error == -1) pipe->get_spawn()->killit();
  EXPECT_EQ(error, EPIPE);
  int32_t code = -1;
  EXPECT_FALSE(pipe->wait_exit(code, 10000));
  EXPECT_EQ(code, EXIT_CANCELED);
  EXPECT_EQ(count_lines(lines, "/engine) for workorder AGT-1#3 did not call back within "), 1);
  pipe->close_stdio();
}

TEST_F(qktarpipe_threads, start_waits_of_zero_seconds_wait_without_limit) {
  // Not a wait of a millisecond: every start succeeds, and nothing ends the engine for its start.
  engine("exec cat > /dev/null");
  settings.subprocesstimeoutsecs = 0;
  settings.callbackporttimeoutsecs = 0;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto pipe = controller(qktarpipe::writes_stdin);
    ASSERT_TRUE(pipe->start());
    ::usleep(50 * 1000);
    pipe->close_stdio();
    int32_t code = -1;
    EXPECT_TRUE(pipe->wait(code));
    EXPECT_EQ(code, EXIT_OK);
    pipe.reset();
    EXPECT_EQ(sup_messages_until_exit(), std::vector<int32_t>{ctl_mtype::ctl_man_exit});
  }
}

TEST_F(qktarpipe_threads, an_engine_that_starts_after_the_start_wait_is_ended) {
  engine("trap '' TERM\nexec sleep 600");
  settings.subprocesstimeoutsecs = 1;  // 10 ms, shortened 100 times: the engine is late
  auto pipe = controller(qktarpipe::writes_stdin);
  const auto t0 = std::chrono::steady_clock::now();
  if (pipe->start()) GTEST_SKIP() << "the engine started within 1 ms";
  ctl_statep state = pipe->get_state();
  pipe.reset();  // the manager ends with the engine's end; nothing is left running
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(state->get_exit_code(), EXIT_CANCELED);
  EXPECT_EQ(sup_messages_until_exit(), std::vector<int32_t>{ctl_mtype::ctl_man_exit});
}

TEST_F(qktarpipe_threads, a_cancel_delay_of_zero_does_not_pause) {
  engine("exec cat > /dev/null");
  settings.aftercanceldelaysecs = 0;
  auto pipe = controller(qktarpipe::writes_stdin);
  ASSERT_TRUE(pipe->start());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(pipe->cancel());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  pipe->close_stdio();
  int32_t code = -1;
  EXPECT_TRUE(pipe->wait(code));
}

TEST_F(qktarpipe_threads, the_command_line_as_run_and_as_logged) {
  const std::string argv_file = dir / "argv", flags_file = dir / "flags";
  engine("printf '%s\\n' \"$@\" > '" + argv_file +
         "'\nfor a; do case \"$a\" in --flagfile=*) cp \"${a#--flagfile=}\" '" + flags_file + "';; esac; done");
  settings.prefix = "sql_";
  line_capture lines;
  auto pipe = controller(qktarpipe::writes_stdin);
  pipe->add_arg("backup-type", "level0_full");
  ASSERT_TRUE(pipe->start());
  const int32_t port = pipe->get_callback_port();
  pipe->close_stdio();
  int32_t code = -1;
  ASSERT_TRUE(pipe->wait(code));

  const std::string var = dir / "var";
  std::string flagfile;
  std::vector<std::string> words;
  std::istringstream in(read_test_file(argv_file));
  for (std::string w; std::getline(in, w);) {
    words.push_back(w);
    if (w.rfind("--flagfile=", 0) == 0) flagfile = w.substr(11);
  }
  const std::vector<std::string> expected = {
      "--case_sensitive=false",
      "--max-streams=1",
      "--backup-type=level0_full",
      "--ctlcallport=" + std::to_string(port),
      "--ctlinterface=3006-AGT-1#3",
      "--check-stdin-path=false",
      "--logfile=" + var + "/sql_AGT-1#3-3006-SQL.qktar.log",
      "--vardir=" + var,
      "--bindir=" + dir.path(),
      "--flagfile=" + flagfile,
  };
  EXPECT_EQ(words, expected);
  // The secret reached the engine in its private flag file only, removed once the engine ended.
  ASSERT_EQ(flagfile.rfind(var + "/flags/engine-AGT-1#3-3006-SQL-", 0), 0u) << flagfile;
  EXPECT_EQ(read_test_file(flags_file), "--ap=s3cret pass\n");
  EXPECT_NE(::access(flagfile.c_str(), F_OK), 0);
  // The logged line names the program and shows no secret.
  const std::string logged = pipe->get_logged_line().c_str();
  EXPECT_EQ(logged.find("s3cret"), std::string::npos);
  EXPECT_EQ(logged.rfind("engine --case_sensitive=\"false\" --max-streams=\"1\" --backup-type=\"level0_full\"", 0), 0u)
      << logged;
  EXPECT_TRUE(lines.contains("Spawning '" + dir.path() + "/engine' (" + logged + ")"));
  for (const std::string& l : lines.lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

}  // namespace qktarpipe_test_tests
