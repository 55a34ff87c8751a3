// The program qksql end to end: it runs as a child, and each way its start can end is checked by
// its output and its exit status (0, or the low byte of the run status).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "scratch_folder.h"

namespace {

struct outcome {
  int status = 0;
  std::string out;
  std::string err;
  std::string all() const { return out + err; }
};

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Runs the program with the arguments and the environment settings; standard output and error are
// read one after the other, so the program's output must fit the pipe (it does: a few lines).
outcome run_qksql(const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
  int out_pipe[2];
  int err_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  EXPECT_EQ(pipe(err_pipe), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(QKSQL_PROGRAM)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QKSQL_PROGRAM, argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  outcome o;
  o.err = read_all(err_pipe[0]);
  o.out = read_all(out_pipe[0]);
  close(out_pipe[0]);
  close(err_pipe[0]);
  waitpid(pid, &o.status, 0);
  return o;
}

int exit_status(const outcome& o) { return WIFEXITED(o.status) ? WEXITSTATUS(o.status) : -WTERMSIG(o.status); }

bool has(const outcome& o, const std::string& text) { return o.all().find(text) != std::string::npos; }

// A loopback port nobody listens on.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(qksql_program, version_and_help_exit_0) {
  const outcome text = run_qksql({"--version"});
  EXPECT_EQ(exit_status(text), 0) << text.all();
  EXPECT_TRUE(has(text, "version")) << text.all();
  EXPECT_FALSE(has(text, "<build")) << text.all();

  for (const char* format : {"--format=XML", "--format=xml"}) {
    const outcome xml = run_qksql({"--version", format});
    EXPECT_EQ(exit_status(xml), 0) << xml.all();
    EXPECT_EQ(xml.out.rfind("<build ", 0), 0u) << xml.all();
  }
  const outcome other = run_qksql({"--version", "--format=json"});
  EXPECT_EQ(exit_status(other), 0);
  EXPECT_FALSE(has(other, "<build")) << other.all();

  // Help by operation, whatever the var folder; the extended help lists more.
  const outcome help = run_qksql({"--help", "--vardir=/nonexistent/qksql"});
  EXPECT_EQ(exit_status(help), 0) << help.all();
  EXPECT_TRUE(has(help, "--operation=<browse|backup|restore>")) << help.all();
  EXPECT_TRUE(has(help, "--max-parallel")) << help.all();
  EXPECT_FALSE(has(help, "--block-size")) << help.all();
  const outcome helpx = run_qksql({"--helpx", "--operation=backup"});
  EXPECT_EQ(exit_status(helpx), 0) << helpx.all();
  EXPECT_TRUE(has(helpx, "--block-size")) << helpx.all();
}

TEST(qksql_program, a_socket_library_that_does_not_start_ends_with_its_status) {
  scratch_folder var;
  // Strength "low" names only cipher suites the TLS library refuses.
  const outcome o = run_qksql({"--vardir=" + var.path(), "--encrypt-strength=low"});
  EXPECT_EQ(exit_status(o), 0x11) << o.all();
  EXPECT_TRUE(has(o, "Unable to initialize socket library")) << o.all();
}

TEST(qksql_program, a_var_folder_that_cannot_be_entered_is_an_error) {
  scratch_folder scratch;
  const std::string file = scratch.write("plain-file", "x");
  struct row {
    std::string vardir;
    const char* cause;
  } rows[] = {{scratch.path() + "/missing", "No such file or directory"}, {file, "Not a directory"}};
  for (const row& r : rows) {
    const outcome o = run_qksql({"--vardir=" + r.vardir});
    EXPECT_EQ(exit_status(o), 7) << o.all();
    EXPECT_TRUE(has(o, "The var folder '" + r.vardir + "' (--vardir) cannot be used: " + r.cause)) << o.all();
  }
}

TEST(qksql_program, a_bad_agent_port_is_refused_before_any_connection) {
  scratch_folder var;
  const outcome high = run_qksql({"--vardir=" + var.path(), "--ctlinterface=AGT-1#3", "--ctlcallport=70000"});
  EXPECT_EQ(exit_status(high), 2) << high.all();
  EXPECT_TRUE(has(high, "Value 70000 is out of range (0..65535) for 'ctlcallport' flag.")) << high.all();

  const outcome zero = run_qksql({"--vardir=" + var.path(), "--ctlinterface=AGT-1#3", "--ctlcallport=0"});
  EXPECT_EQ(exit_status(zero), 2) << zero.all();
  EXPECT_TRUE(has(zero, "The agent's port 0 (--ctlcallport) is not a port number (1 to 65535)")) << zero.all();
}

TEST(qksql_program, each_mode_without_its_code_says_so) {
  scratch_folder var;
  const std::string keys = var.write("qkkeys.conf",
                                     "ctl_body_key=00112233445566778899aabbccddeeff\n"
                                     "agent_capsule_key=ffeeddccbbaa99887766554433221100\n");
  chmod(keys.c_str(), 0600);
  const outcome agent =
      run_qksql({"--vardir=" + var.path(), "--ctlinterface=AGT-1#3", "--ctlcallport=" + std::to_string(closed_port())},
                {{"QK_KEYFILE", keys}});
  EXPECT_EQ(exit_status(agent), 7) << agent.all();
  EXPECT_TRUE(has(agent, "No plug-in supervisor could be made for work order AGT-1#3")) << agent.all();
  EXPECT_TRUE(has(agent, "qksql returning with exitcode 536870919")) << agent.all();

  const outcome cli = run_qksql({"--vardir=" + var.path(), "--operation=backup"});
  EXPECT_EQ(exit_status(cli), 7) << cli.all();
  EXPECT_TRUE(has(cli, "No work order is run")) << cli.all();
}

}  // namespace
