// The program qkmcs: its arguments, its key file and policy, TLS from a certificate folder, and the
// journal it keeps; a client whose capsule key differs from the server's gets no answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_message.h"
#include "capture.h"
#include "child_run.h"
#include "ctl/agent_info.h"
#include "ctl/ctl_conn_test_support.h"
#include "ctl/ctl_keys_test_support.h"
#include "scratch_folder.h"
#include "peers/common/standin_common.h"

namespace qkmcs_tests {

// A key file with the test's body key and the given agent capsule key (0600).
std::string key_file(const scratch_folder& dir, const std::string& name, const std::string& capsule_key_hex) {
  const std::string path = dir.write(name, "ctl_body_key=" + test_keys::hex(cipher_vectors::mode1_key()) +
                                               "\nagent_capsule_key=" + capsule_key_hex + "\n");
  // Only the owner may read or write the file, whatever the umask of the test run.
  chmod(path.c_str(), 0600);
  return path;
}

// The agent capsule key of test_keys, and another.
constexpr const char* kSameKey = "ffeeddccbbaa99887766554433221100";
// Also 32 hexadecimal digits, so the key file is well formed and the difference shows only when a
// message is deciphered.
constexpr const char* kOtherKey = "00112233445566778899aabbccddeeff";

// qkmcs running as a child until the object goes (SIGTERM, then its exit is awaited).
class running_qkmcs {
 public:
  // Returns once the child has printed its first line or closed its output, so a test can connect
  // right away. A child that never listened leaves port 0, which the tests check first.
  running_qkmcs(const std::vector<std::string>& args, const std::string& keyfile) {
    int out[2];
    // Without a pipe no child is started: pid_ stays -1 and stop has nothing to do.
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      exec_child(QKMCS_PROGRAM, args, {{"QK_KEYFILE", keyfile}}, {});
    }
    // The parent has to drop its copy of the write end, or fgets would never see the end of the
    // output of a child that exits without printing.
    close(out[1]);
    // The first line says where it listens.
    FILE* f = fdopen(out[0], "r");
    // Zeroed, so that sscanf finds an empty string when nothing was read and the port stays 0.
    char line[256] = {};
    if (f && fgets(line, sizeof line, f)) first_line_ = line;
    if (f) fclose(f);
    int port = 0, tls_port = 0;
    // One converted number is enough: without --tls the line ends after the first port, with it
    // both are read.
    if (sscanf(line, "qkmcs listening on 127.0.0.1:%d tls 127.0.0.1:%d", &port, &tls_port) >= 1) port_ = port;
  }
  ~running_qkmcs() { stop(); }
  // SIGTERM; the exit byte (-1 after a signal or when it never ran).
  int stop() {
    // A second call, such as the destructor's after an explicit stop, returns the remembered exit
    // byte. The test also keeps kill from getting -1, which would signal every process it may
    // reach.
    if (pid_ <= 0) return exit_;
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the child and ensures that it has finished before a test looks at what it left
    // behind.
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_;
  }
  int32_t port() const { return port_; }
  const std::string& first_line() const { return first_line_; }

 private:
  pid_t pid_ = -1;
  int32_t port_ = 0;
  int exit_ = -1;
  std::string first_line_;
};

// The order of the texts is unspecified, so callers check their count or apply one check to each.
// A file that cannot be read still counts, as an empty text.
std::vector<std::string> journal_texts(const std::string& dir) {
  std::vector<std::string> texts;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    texts.push_back(standin::read_file(entry.path().string()).value_or(""));
  return texts;
}

TEST(qkmcs_program, serves_with_its_policy_and_journal_over_tcp_and_tls) {
  test_keys keys;
  ASSERT_TRUE(keys.ok());
  ctl_test::tls_setup certificates;
  ASSERT_TRUE(certificates.ok);
  scratch_folder dir;
  const std::string journal = dir / "journal";
  std::filesystem::create_directory(journal);
  // The first line is a policy comment. The rule below makes every "client" message fail with
  // number 5, which the client's log line must show as "MCS#5".
  const std::string policy = dir.write("policy", "# refuses one client\nclient error:5:no such client\n");
  running_qkmcs mcs(
      {"--port=0", "--tls", "--certdir=" + certificates.dir.path(), "--policy=" + policy, "--journal-dir=" + journal},
      key_file(dir, "keys.conf", kSameKey));
  ASSERT_GT(mcs.port(), 0) << mcs.first_line();
  EXPECT_EQ(mcs.first_line(), "qkmcs listening on 127.0.0.1:" + std::to_string(mcs.port()) +
                                  " tls 127.0.0.1:" + std::to_string(mcs.port() + 2000) + "\n");

  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "tcp");
    // Both rounds are given the plain port; only set_use_ssl differs between them.
    agent_info info("127.0.0.1", mcs.port(), 0, nullptr);
    info.set_use_ssl(tls);
    line_capture lines;
    agent_message client(ustring("client"));
    client.set_ack();
    client.set("type", "register");
    client.set("ticket", "ticket-secret-1");
    agent_messagep answer = client.send(info, 0, 0, false, false, false);
    ASSERT_TRUE(answer);
    // The refusal is a complete answer from the server, so the exchange itself counts as a success
    // and the error shows in the logged line.
    EXPECT_EQ(answer->result, CR_SUCCESS);
    EXPECT_TRUE(lines.contains("<5320>Received from MCS#5:no such client"));
  }
  // The server is stopped before the journal is read. One exchange in each round makes two
  // documents.
  EXPECT_EQ(mcs.stop(), 0);
  const std::vector<std::string> texts = journal_texts(journal);
  ASSERT_EQ(texts.size(), 2u);
  for (const std::string& text : texts) {
    EXPECT_NE(text.find("command=\"client\""), std::string::npos) << text;
    // The ticket was sent in both rounds, but its value must not reach the journal.
    EXPECT_EQ(text.find("ticket-secret-1"), std::string::npos) << text;
  }
}

// The client takes its capsule key from test_keys while the server loads the other one. The client
// must report a missing response, and the server must still journal the attempt.
TEST(qkmcs_program, a_client_with_another_capsule_key_gets_no_answer) {
  test_keys keys;
  ASSERT_TRUE(keys.ok());
  scratch_folder dir;
  const std::string journal = dir / "journal";
  std::filesystem::create_directory(journal);
  running_qkmcs mcs({"--port=0", "--journal-dir=" + journal}, key_file(dir, "keys.conf", kOtherKey));
  ASSERT_GT(mcs.port(), 0) << mcs.first_line();
  agent_info info("127.0.0.1", mcs.port(), 0, nullptr);
  info.set_use_ssl(false);
  line_capture lines;
  agent_message m(ustring("status"));
  m.set_ack();
  agent_messagep answer = m.send(info, 0, 0, false, false, false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, CR_ERROR);
  EXPECT_TRUE(lines.contains("<5061>No response to message"));
  EXPECT_EQ(mcs.stop(), 0);
  const std::vector<std::string> texts = journal_texts(journal);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("error=\"undecipherable\""), std::string::npos) << texts[0];
}

TEST(qkmcs_program, refuses_what_it_cannot_run_with) {
  scratch_folder dir;
  const std::string keys = key_file(dir, "keys.conf", kSameKey);
  const std::string bad_policy = dir.write("policy", "status shout\n");
  struct refusal {
    std::vector<std::string> args;
    std::string keyfile;
    int exit_byte;
    std::string says;
  };
  // Each case has to end by itself before the server listens. 65536 is the first port above the
  // range, and the last case has sound arguments but a key file that does not exist, hence exit
  // byte 8 instead of 2.
  const refusal cases[] = {
      {{"--port=0", "--loud"}, keys, 2, "unexpected argument '--loud'"},
      {{"--port=65536"}, keys, 2, "--port must be 0 to 65535"},
      {{"--port=0", "--tls"}, keys, 2, "--tls needs --certdir"},
      {{"--port=0", "--policy=" + bad_policy}, keys, 2, "line 1: unknown action 'shout'"},
      {{"--port=0"}, dir / "none.conf", 8, "none.conf"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.says);
    const child_result r = run_child(QKMCS_PROGRAM, c.args, {{"QK_KEYFILE", c.keyfile}});
    EXPECT_EQ(r.exit_byte, c.exit_byte);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

}  // namespace qkmcs_tests
