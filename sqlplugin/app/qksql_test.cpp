// The program qksql end to end: it runs as a child, and each way its start can end is checked by
// its output and its exit status (0, or the low byte of the run status).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "child_run.h"
#include "scratch_folder.h"

namespace {

using outcome = child_result;

// The program with the arguments; the environment has no key file unless env names one.
outcome run_qksql(const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
  return run_child(QKSQL_PROGRAM, args, env, {"QK_KEYFILE"});
}

std::string text(const outcome& o) { return o.out + o.err; }

bool has(const outcome& o, const std::string& part) { return text(o).find(part) != std::string::npos; }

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
  const outcome report = run_qksql({"--version"});
  EXPECT_EQ(report.exit_byte, 0) << text(report);
  EXPECT_TRUE(has(report, "version")) << text(report);
  EXPECT_FALSE(has(report, "<build")) << text(report);

  for (const char* format : {"--format=XML", "--format=xml"}) {
    const outcome xml = run_qksql({"--version", format});
    EXPECT_EQ(xml.exit_byte, 0) << text(xml);
    EXPECT_EQ(xml.out.rfind("<build ", 0), 0u) << text(xml);
  }
  const outcome other = run_qksql({"--version", "--format=json"});
  EXPECT_EQ(other.exit_byte, 0);
  EXPECT_FALSE(has(other, "<build")) << text(other);

  // Help by operation, whatever the var folder; the extended help lists more.
  const outcome help = run_qksql({"--help", "--vardir=/nonexistent/qksql"});
  EXPECT_EQ(help.exit_byte, 0) << text(help);
  EXPECT_TRUE(has(help, "--operation=<browse|backup|restore>")) << text(help);
  EXPECT_TRUE(has(help, "--max-parallel")) << text(help);
  EXPECT_FALSE(has(help, "--block-size")) << text(help);
  const outcome helpx = run_qksql({"--helpx", "--operation=backup"});
  EXPECT_EQ(helpx.exit_byte, 0) << text(helpx);
  EXPECT_TRUE(has(helpx, "--block-size")) << text(helpx);
}

TEST(qksql_program, a_socket_library_that_does_not_start_ends_with_its_status) {
  scratch_folder var;
  // Strength "low" names only cipher suites the TLS library refuses.
  const outcome o = run_qksql({"--vardir=" + var.path(), "--encrypt-strength=low"});
  EXPECT_EQ(o.exit_byte, 0x11) << text(o);
  EXPECT_TRUE(has(o, "Unable to initialize socket library")) << text(o);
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
    EXPECT_EQ(o.exit_byte, 7) << text(o);
    EXPECT_TRUE(has(o, "The var folder '" + r.vardir + "' (--vardir) cannot be used: " + r.cause)) << text(o);
  }
}

TEST(qksql_program, a_bad_agent_port_is_refused_before_any_connection) {
  scratch_folder var;
  const outcome high = run_qksql({"--vardir=" + var.path(), "--ctlinterface=AGT-1#3", "--ctlcallport=70000"});
  EXPECT_EQ(high.exit_byte, 2) << text(high);
  EXPECT_TRUE(has(high, "Value 70000 is out of range (0..65535) for 'ctlcallport' flag.")) << text(high);

  const outcome zero = run_qksql({"--vardir=" + var.path(), "--ctlinterface=AGT-1#3", "--ctlcallport=0"});
  EXPECT_EQ(zero.exit_byte, 2) << text(zero);
  EXPECT_TRUE(has(zero, "The agent's port 0 (--ctlcallport) is not a port number (1 to 65535)")) << text(zero);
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
  EXPECT_EQ(agent.exit_byte, 7) << text(agent);
  EXPECT_TRUE(has(agent, "No plug-in supervisor could be made for work order AGT-1#3")) << text(agent);
  EXPECT_TRUE(has(agent, "qksql returning with exitcode 536870919")) << text(agent);

  const outcome cli = run_qksql({"--vardir=" + var.path(), "--operation=backup"});
  EXPECT_EQ(cli.exit_byte, 7) << text(cli);
  EXPECT_TRUE(has(cli, "No work order is run")) << text(cli);
}

}  // namespace
