// The service wrapper: its command-line table against a fake service manager and the registry
// stand-in, the service main and control handler, and a stop that ends a child process run under
// this machine's provider (SIGTERM as the stop control).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "standins/win/registry.h"
#include "winfs/ntsecurity.h"
#include "winfs/winfs_test_support.h"
#include "winfs/wservice.h"

namespace wservice_wrapper_tests {

// The hooks record what the wrapper did in public fields, so a test can run a command line or call
// the control handler and then check them. init_ok works the other way: a test clears it
// beforehand to make on_init fail.
class test_service : public wservice {
 public:
  using wservice::wservice;
  void run() override {
    ran = true;
    // Copied here because service_arguments() is empty again once the service main has returned.
    arguments = service_arguments();
  }
  bool on_init() override { return init_ok; }
  // Claiming 200 only keeps the wrapper from logging it as unhandled; the handler still answers
  // 120 for it, as for the unclaimed code 14.
  bool on_user_control(uint32_t control) override { return control == 200; }
  void on_resume_automatic() override { resumed = true; }
  bool ran = false, init_ok = true, resumed = false;
  stringlist arguments;
};

// argv of the texts, writable as a program's are.
class args {
 public:
  args(std::initializer_list<const char*> texts) {
    for (const char* t : texts) store_.emplace_back(t);
    // Pointers are taken only after store_ is complete. Growing the vector moves its strings, and
    // a short string keeps its characters inside the object, so pointers taken in the first loop
    // could dangle.
    for (std::string& s : store_) pointers_.push_back(s.data());
    // The closing null is not counted by argc(), as in the argv of main.
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(store_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> store_;
  std::vector<char*> pointers_;
};

class wservice_wrapper : public ::testing::Test {
 protected:
  // The environment variable outlives the fixture, and the registry is reached through free
  // functions, so both are cleared by hand to keep one test's state out of the next.
  void TearDown() override {
    win_registry::delete_key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\svc");
    win_registry::delete_key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\svc");
    unsetenv("VELMORA_ACCEPT_POWER_EVENTS");
  }
  // Runs the command line (the program's name first) and answers what it printed and returned.
  std::string command(test_service& s, std::initializer_list<const char*> texts, int expected) {
    // Must live until the call returns, since argv points into it.
    args a(texts);
    testing::internal::CaptureStderr();
    // A non-fatal check, so a wrong return value still reaches the line that ends the capture.
    EXPECT_EQ(s.process_command_line(a.argc(), a.argv()), expected);
    return testing::internal::GetCapturedStderr();
  }
  std::vector<uint32_t> event_ids() const {
    std::vector<uint32_t> ids;
    for (const auto& e : fakes.services.events()) ids.push_back(e.id);
    return ids;
  }
  // A missing key and a missing value give different texts, so a failed comparison tells which one
  // was absent.
  static std::string registry_text(const char* key, const char* name) {
    win_registry::hkey h = 0;
    if (win_registry::open_key("HKEY_LOCAL_MACHINE", key, win_registry::KEY_QUERY_VALUE, &h) != 0) return "(no key)";
    // Zeroed so that a shorter value ends in a null whatever the query writes.
    char buf[2048] = {};
    uint32_t type = 0, size = sizeof buf;
    const long status = win_registry::query_value(h, name, &type, buf, &size);
    win_registry::close_key(h);
    return status == 0 ? std::string(buf) : "(no value)";
  }
  winfs_fakes fakes;
};

TEST_F(wservice_wrapper, power_events_are_accepted_unless_refused) {
  // 0x45 without the 0x40 bit is 5, so refusing power events clears that one bit. "FALSE" refuses
  // them and "no" does not. Each check builds a new object after the variable is set.
  EXPECT_EQ(test_service("svc").controls_accepted(), 0x45u);
  setenv("VELMORA_ACCEPT_POWER_EVENTS", "FALSE", 1);
  EXPECT_EQ(test_service("svc").controls_accepted(), 5u);
  setenv("VELMORA_ACCEPT_POWER_EVENTS", "no", 1);
  EXPECT_EQ(test_service("svc").controls_accepted(), 0x45u);
}

// The rows share one service and one fake manager, so their order matters: svc is installed,
// updated, removed and then fails to install.
TEST_F(wservice_wrapper, the_command_table) {
  test_service s("svc");
  const std::string program = get_long_path_name().to_std();
  // The last argument of command() is the return value: 0 when the line holds no service command,
  // 1 when one was carried out or answered, even with an error. A refused update also gives 0.
  EXPECT_EQ(command(s, {"prog"}, 0), "");
  EXPECT_EQ(command(s, {"prog", "/ServiceName"}, 0), "");
  EXPECT_EQ(command(s, {"prog", "/ServiceName", "other"}, 0), "");
  // The switch is matched in any case, and the name it gives appears in the answer.
  EXPECT_EQ(command(s, {"prog", "/servicename", "other", "/ServiceStatus"}, 1),
            "other Version 1.0\nThe service is not installed\n");
  // Names svc explicitly after the rows for "other"; the rows below give no name and expect svc.
  EXPECT_EQ(command(s,
                    {"prog", "/ServiceName", "svc", "/ServiceDescription", "Backups", "/ServiceInstall",
                     "/ServiceStart", "-flag"},
                    1),
            "svc installed\n");
  // After an install switch, "/ServiceStart" is not run but stored with the other arguments, each
  // in its own quotes.
  EXPECT_EQ(fakes.services.at("svc").image_path.to_std(), "\"" + program + "\" \"/ServiceStart\" \"-flag\"");
  EXPECT_STREQ(fakes.services.at("svc").description.c_str(), "Backups");
  EXPECT_EQ(registry_text("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\svc", "EventMessageFile"),
            program);
  // "/Service" acts as an install too, and a repeat is reported but still returns 1.
  EXPECT_EQ(command(s, {"prog", "/Service"}, 1), "svc is already installed\n");
  EXPECT_EQ(command(s, {"prog", "/ServiceStatus"}, 1), "svc Version 1.0\nThe service is currently installed\n");

  // The image path alone, then with an argument; an argument holding a quote is refused.
  win_registry::create_key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\svc");
  // An update is checked through the registry value, not through the fake manager's image_path.
  EXPECT_EQ(command(s, {"prog", "/ServiceInstallUpdate"}, 1), "");
  EXPECT_EQ(registry_text("SYSTEM\\CurrentControlSet\\Services\\svc", "ImagePath"), "\"" + program + "\"");
  EXPECT_EQ(command(s, {"prog", "/ServiceInstallUpdate", "-x"}, 1), "");
  EXPECT_EQ(registry_text("SYSTEM\\CurrentControlSet\\Services\\svc", "ImagePath"), "\"" + program + "\" \"-x\"");
  // Put in quotes unchanged, this single argument would read back as two, "a" and "/evil". The
  // check below finds the value of the previous update still in place.
  command(s, {"prog", "/ServiceInstallUpdate", "a\" \"/evil"}, 0);
  EXPECT_EQ(registry_text("SYSTEM\\CurrentControlSet\\Services\\svc", "ImagePath"), "\"" + program + "\" \"-x\"");

  EXPECT_EQ(command(s, {"prog", "/RegServer"}, 1), "");
  // This leaves the service installed: the removal further down still finds it.
  EXPECT_EQ(command(s, {"prog", "/ServiceUninstallUpdate"}, 1), "");
  EXPECT_EQ(command(s, {"prog", "/Other"}, 0), "");

  // The failed removal must leave svc in place, so that the same request succeeds once the error
  // is cleared.
  fakes.services.lock_error = 5;
  EXPECT_EQ(command(s, {"prog", "/UnregServer"}, 1), "Could not remove svc. Error 5\n");
  fakes.services.lock_error = 0;
  EXPECT_EQ(command(s, {"prog", "/ServiceUninstall"}, 1), "svc removed.\n");
  EXPECT_EQ(command(s, {"prog", "/ServiceUninstall"}, 1), "svc is not installed\n");
  EXPECT_EQ(command(s, {"prog", "/ServiceInstallUpdate"}, 0), "svc isn't already installed\n");
  // Set only after svc is gone; with svc present the install would stop at "already installed" and
  // not reach the create error.
  fakes.services.create_error = 5;
  EXPECT_EQ(command(s, {"prog", "/ServiceInstall"}, 1), "svc failed to install. Error 5\n");
  // Comparing the whole vector fixes both the order and the number of events the table may log.
  EXPECT_EQ(event_ids(), (std::vector<uint32_t>{100, 102, 101}));
  EXPECT_EQ(fakes.services.events()[0].text, "svc");
}

TEST_F(wservice_wrapper, the_service_main_and_its_controls) {
  test_service s("svc");
  // The fake runs the service main inside this call, so the results can be checked as soon as it
  // returns.
  EXPECT_EQ(command(s, {"prog", "/ServiceStart", "-x"}, 1), "");
  EXPECT_TRUE(s.ran);
  // The service name comes first and "--service" stands in place of the start switch; the
  // remaining arguments follow.
  EXPECT_EQ(s.arguments.join(' ').to_std(), "svc --service -x");
  EXPECT_TRUE(wservice::service_arguments().isempty());  // only while the main runs
  std::vector<uint32_t> states;
  for (const service_status& st : fakes.services.statuses()) states.push_back(st.current_state);
  // Win32 service states: start pending, running, stopped.
  EXPECT_EQ(states, (std::vector<uint32_t>{2, 4, 1}));
  // Index 1 is the running report.
  EXPECT_EQ(fakes.services.statuses()[1].controls_accepted, 0x45u);
  EXPECT_EQ(event_ids(), (std::vector<uint32_t>{105}));

  const service_control_handler handler = fakes.services.handler();
  ASSERT_TRUE(handler);
  // Control 13 is judged by its event type: 0 and 10 are answered with 0, 18 and 9 with 120. Stop,
  // control 1, is not in the table; the forked test below covers it, because a stop ends the
  // process.
  const struct {
    uint32_t control, event_type, answer;
  } rows[] = {{2, 0, 0},     {3, 0, 0},    {4, 0, 0},     {5, 0, 0},   {13, 0, 0},  {13, 10, 0},
              {13, 18, 120}, {13, 9, 120}, {200, 0, 120}, {6, 0, 120}, {14, 0, 120}};
  for (const auto& row : rows) EXPECT_EQ(handler(row.control, row.event_type), row.answer) << row.control;
  EXPECT_TRUE(s.resumed);
  // Only the paramchange code and the unknown code 14 went unhandled; user code 200 was taken.
  EXPECT_EQ(event_ids(), (std::vector<uint32_t>{105, 106, 106}));

  test_service failing("svc");
  failing.init_ok = false;
  command(failing, {"prog", "/ServiceStart"}, 1);
  EXPECT_FALSE(failing.ran);
  EXPECT_EQ(event_ids().back(), 104u);
  // init_ok is still false here, so finding 103 last rather than 104 shows that a failed handler
  // registration is met before on_init.
  fakes.services.handler_error = 5;
  command(failing, {"prog", "/ServiceStart"}, 1);
  EXPECT_EQ(event_ids().back(), 103u);
}

// A service whose work never ends: it tells the parent it runs and waits; a stop ends the process.
class endless_service : public wservice {
 public:
  // The descriptor is the write end of the test's pipe; the class writes to it but does not close
  // it.
  endless_service(const ustring& name, int report) : wservice(name), report_(report) {}
  void run() override {
    (void)!write(report_, "r", 1);
    // pause() returns after a handled signal, so the loop keeps run() from ending by itself.
    for (;;) pause();
  }
  // Written before the process ends, so the parent can tell that the hook ran and not just that
  // the child exited.
  void on_stop() override { (void)!write(report_, "s", 1); }

 private:
  int report_;
};

TEST(wservice_stop, a_stop_signal_ends_the_process_with_exit_code_0) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    // The child uses the machine's own provider, under which SIGTERM acts as the stop control.
    install_service_provider(nullptr);
    endless_service service("qkstop", pipe_fds[1]);
    char prog[] = "prog", start[] = "/ServiceStart";
    char* argv[] = {prog, start, nullptr};
    service.process_command_line(2, argv);
    // _exit skips the exit handlers and stream buffers inherited from the test program.
    _exit(3);  // the service returned: not what a stop does
  }
  // With the parent's copy closed, a child that dies early closes the pipe, so the poll wakes and
  // the read gives 0 instead of waiting out the 30 seconds.
  close(pipe_fds[1]);
  struct pollfd ready = {pipe_fds[0], POLLIN, 0};
  char c = 0;
  ASSERT_EQ(poll(&ready, 1, 30000), 1);
  ASSERT_EQ(read(pipe_fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'r');
  // Sent only after "r" has arrived, so the stop cannot come before run() has started.
  kill(child, SIGTERM);
  ASSERT_EQ(poll(&ready, 1, 30000), 1);
  ASSERT_EQ(read(pipe_fds[0], &c, 1), 1);
  EXPECT_EQ(c, 's');
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(pipe_fds[0]);
  // Tells a normal exit from death by SIGTERM, which is what the signal's default action would
  // give.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace wservice_wrapper_tests
