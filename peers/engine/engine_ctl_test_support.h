// Test support for the engine's managed runs: the plug-in's side of the control channel as the
// tests need it (a control table with the local listener and one work-order manager's state, which
// the test drives through its queues), a key file shared with the child, and a managed qktar child
// with its standard streams as pipes, started the way the manager starts one (its pid known to the
// state before it can greet).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ctl/ctl_conn_test_support.h"
#include "ctl/ctl_keys.h"
#include "ctl/ctl_listen.h"
#include "ctl/ctl_table.h"
#include "options/dbplugin_flags.h"
#include "peers/engine/engine_test_support.h"

namespace engine_ctl_test {

// The name of a fault case in a table of cases: its rule, with every character that is not a
// letter or digit turned into '_' ("F disk-full:2000000" is F_disk_full_2000000).
template <class Case>
std::string rule_case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.rule;
  for (char& ch : name)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

// The sub-work order's key, as the plug-in makes it: plug-in number, work-order id and sequence.
inline constexpr const char* kKey = "3006-AGT-1734170000123-9f3a#3";
inline constexpr const char* kWid = "AGT-1734170000123-9f3a#3";

// A managed child: its pid, the parent's ends of its standard input and output (when asked for),
// its standard error collected at the end.
class engine_child {
 public:
  ~engine_child() {
    if (pid_ > 0 && exit_byte_ == -2) {
      kill(pid_, SIGKILL);
      wait_exit(5000);
    }
    close_in();
    close_out();
    if (err_ >= 0) close(err_);
  }

  // Starts the program; state learns its pid before the child may run.
  bool start(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env, bool stdin_pipe, bool stdout_pipe,
             const ctl_statep& state) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2], gate[2];
    if ((stdin_pipe && pipe2(in, O_CLOEXEC) != 0) || (stdout_pipe && pipe2(out, O_CLOEXEC) != 0) ||
        pipe2(err, O_CLOEXEC) != 0 || pipe2(gate, O_CLOEXEC) != 0)
      return false;
    pid_ = fork();
    if (pid_ == 0) {
      char go;
      if (read(gate[0], &go, 1) != 1) _exit(126);
      int null_fd = open("/dev/null", O_RDWR);
      dup2(stdin_pipe ? in[0] : null_fd, 0);
      dup2(stdout_pipe ? out[1] : null_fd, 1);
      dup2(err[1], 2);
      exec_child(program, args, env,
                 {"QKTAR_STORE", "QKTAR_FAULTS", "QKTAR_STRICT", "QKTAR_NOW", "QKTAR_RUNID", "QKTAR_PROGRESS_MS",
                  "QKTAR_ALLOW_FLAGS", "QKTAR_CONNECT_RETRIES"});
    }
    if (state) state->set_child_pid(pid_);
    if (write(gate[1], "g", 1) != 1) return false;
    close(gate[0]);
    close(gate[1]);
    close(err[1]);
    err_ = err[0];
    if (stdin_pipe) {
      close(in[0]);
      in_ = in[1];
    }
    if (stdout_pipe) {
      close(out[1]);
      out_ = out[0];
    }
    return pid_ > 0;
  }

  // The exit byte (-1: ended by a signal, -2: still running after the time).
  int wait_exit(int ms) {
    if (exit_byte_ != -2 || pid_ <= 0) return exit_byte_;
    for (int waited = 0; waited <= ms; waited += 10) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_byte_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        collect_err();
        return exit_byte_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -2;
  }

  void close_in() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  void close_out() {
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  pid_t pid() const { return pid_; }
  int in() const { return in_; }
  int out() const { return out_; }
  int exit_byte() const { return exit_byte_; }
  int signal_number() const { return signal_; }
  const std::string& err() const { return err_text_; }

 private:
  void collect_err() {
    if (err_ < 0) return;
    char buf[4096];
    for (ssize_t n; (n = read(err_, buf, sizeof buf)) > 0;) err_text_.append(buf, static_cast<size_t>(n));
    close(err_);
    err_ = -1;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int exit_byte_ = -2;
  int signal_ = 0;
  std::string err_text_;
};

// The plug-in's side: listener, table and the state of the manager the sub-work order belongs to.
class plugin_side {
 public:
  plugin_side() {
    table.set_sup(ctl_supp(new ctl_test::idle_sup(&options, &table, ctl_test::new_state("SUP", 0))));
    state = ctl_statep(
        new ctl_state(id_record(), pidtype("SQL", 3006), widtype::parse(kWid), "qktar", ctl_queuep(), ctl_queuep()));
    table.enter_manager(kKey, ctl_manp(new ctl_test::idle_manager(&table, state)));
    listener = ctl_listenp(new ctl_listen(&table));
    table.set_listen(listener);
    listener->start();
    port = listener->wait_port(5000);
  }
  ~plugin_side() {
    if (state) {
      state->terminate_send();
      state->terminate_recv();
    }
  }

  // The next message from the engine within the time (connection notices skipped and counted);
  // a shutdown_connection is echoed, as the manager does.
  ctl_messagep next(int seconds = 20) {
    for (;;) {
      ctl_messagep m;
      ctl_queuep reply;
      if (state->deq_recv(m, reply, static_cast<uint32_t>(seconds)) != ctl_queue::dequeued_ret || !m)
        return ctl_messagep();
      const int32_t type = m->get_type();
      if (type == ctl_message::type::connect_notify) {
        ++connects;
        continue;
      }
      if (type == ctl_message::type::shutdown_connection && echo_shutdown) {
        ctl_messagep echo(new ctl_message(m));
        echo->set_ack(false);
        state->enq_send(echo, ctl_queuep());
      }
      return m;
    }
  }
  // Waits for the engine's greeting (its connection notice).
  bool connected(int seconds = 20) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (connects == 0 && std::chrono::steady_clock::now() < until) {
      ctl_messagep m;
      ctl_queuep reply;
      if (state->deq_recv(m, reply, 1) == ctl_queue::dequeued_ret && m) {
        if (m->get_type() == ctl_message::type::connect_notify)
          ++connects;
        else
          early.push_back(m);
      }
    }
    return connects > 0;
  }
  bool send(const std::string& text) { return send(ctl_messagep(new ctl_message(ustring(text)))); }
  bool send(const ctl_messagep& m) { return state->enq_send(m, ctl_queuep()) == ctl_queue::enqueued_ret; }
  // The plug-in's cancel of the sub-work order.
  bool send_cancel() {
    const ctl_messagep m(new ctl_message(ctl_message::type::cancel));
    m->set_req_cancel(pidtype("SQL", 3006), widtype::parse(kWid), "3006");
    return send(m);
  }

  // One set of flags for the process: making a set writes the trace switches every connection
  // thread reads, so a second side made while a first side's threads run would race with them.
  static client_config_flags& shared_options() {
    static client_config_flags flags;
    return flags;
  }
  client_config_flags& options = shared_options();
  ctl_table table;
  ctl_statep state;
  ctl_listenp listener;
  int32_t port = -1;
  int connects = 0;
  bool echo_shutdown = true;
  std::vector<ctl_messagep> early;
};

// A key file (0600) with a random body key, loaded in this process and named to the child.
class shared_keys {
 public:
  explicit shared_keys(const scratch_folder& dir) {
    std::string hex;
    std::srand(static_cast<unsigned>(getpid()));
    for (int i = 0; i < 32; ++i) hex += "0123456789abcdef"[std::rand() % 16];
    path = dir.write("qkkeys.conf", "# test keys\nctl_body_key=" + hex + "\nagent_capsule_key=" + hex + "\n");
    chmod(path.c_str(), 0600);
    ok = ctl_keys::load(ustring(path.c_str()));
  }
  ~shared_keys() { ctl_keys::clear(); }
  std::string path;
  bool ok = false;
};

// What the plug-in's side saw of one run.
struct conversation {
  std::vector<ctl_messagep> statuses;
  ctl_messagep wrapup;  // the last wrap-up summary
  int wrapups = 0;
  bool shutdown = false;
};

// A test of managed engine runs: the scratch store, the keys shared with the child, the plug-in's
// side and the child, with the command line, environment and fault plan every run takes.
class managed_engine_test : public ::testing::Test {
 public:
  void SetUp() override {
    // A stream the engine stops reading ends in EPIPE here, not in a signal.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(fx.init_result.exit_byte, 0) << fx.init_result.err;
    ASSERT_TRUE(keys.ok);
    ASSERT_GT(side.port, 0);
  }

  // A managed engine's command line, the run kind's own arguments after the first two; the
  // call-back goes to port (0: the fixture's side). The engine removes the flag file it read:
  // each line names a fresh one.
  std::vector<std::string> command_line(const std::vector<std::string>& kind, int port = 0) const {
    fx.write_flagfile();
    std::vector<std::string> a = {"--case_sensitive=false", "--max-streams=1"};
    a.insert(a.end(), kind.begin(), kind.end());
    a.insert(a.end(),
             {"--ctlcallport=" + std::to_string(port ? port : side.port), std::string("--ctlinterface=") + kKey,
              "--check-stdin-path=false", "--logfile=" + (fx.dir / "qktar.log"), "--acnt=ACME/sql", "--id=agent1",
              "--flagfile=" + fx.flagfile});
    return a;
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    std::vector<std::pair<std::string, std::string>> e = {
        {"QKTAR_STORE", fx.store()}, {"QK_KEYFILE", keys.path}, {"QKTAR_PROGRESS_MS", "50"}, {"QK_TIME_SCALE", "100"}};
    if (!plan.empty()) e.emplace_back("QKTAR_FAULTS", plan);
    e.insert(e.end(), extra_env.begin(), extra_env.end());
    return e;
  }

  // A fresh plan file each time: a rule's firings are counted beside its file.
  void set_faults(const std::string& rules) {
    plan = fx.dir.write("faults" + std::to_string(++plans) + ".plan", rules);
  }

  // Reads the engine's messages until its shutdown_connection, its exit, or seconds without any.
  conversation converse(int seconds = 30) {
    conversation c;
    for (int idle = 0;;) {
      ctl_messagep m = side.next(1);
      if (!m) {
        if (child.wait_exit(0) != -2 || ++idle > seconds) break;
        continue;
      }
      idle = 0;
      if (m->get_type() == ctl_message::type::workorder_status) c.statuses.push_back(m);
      if (m->get_type() == ctl_message::type::status_wrapup_summary) {
        c.wrapup = m;
        ++c.wrapups;
      }
      if (m->get_type() == ctl_message::type::shutdown_connection) {
        c.shutdown = true;
        break;
      }
    }
    return c;
  }

  // The names left in the store's staging folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(fx.store() + "/tmp")) out.push_back(e.path().filename());
    return out;
  }

  engine_fixture fx;
  shared_keys keys{fx.dir};
  // The flags of a plug-in's engine pipe, for the tests that drive one. Made before the side's
  // threads start: making a set of flags writes the trace switches those threads read.
  dbplugin_config_flags pipe_options;
  plugin_side side;
  engine_child child;
  std::string plan;
  int plans = 0;
  std::vector<std::pair<std::string, std::string>> extra_env;
};

}  // namespace engine_ctl_test
