// The local listener against real loopback peers: routing a child's greeting to its manager, the
// peers it refuses (foreign user, foreign process, second greeting, non-greeting, console path),
// a silent peer beside a real one, and the ends of its life (terminate in accept, stop while it
// waits for its port).
#include "ctl/ctl_listen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "child_run.h"
#include "ctl/ctl_conn_test_support.h"
#include "ctl/ctl_connection.h"
#include "ctl/ctl_keys_test_support.h"
#include "ctl/ctl_table.h"
#include "net/sslcontext.h"
#include "net/testca_test.h"
#include "scratch_folder.h"
#include "text/format.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace ctl_listen_tests {

namespace {

using namespace ctl_test;

constexpr const char* kManKey = "3060-W#7";

TEST(ctl_listen_admission, peer_users_and_process_ancestry) {
  EXPECT_TRUE(ctl_listen::peer_uid_allowed(geteuid()));
  EXPECT_TRUE(ctl_listen::peer_uid_allowed(0));
  EXPECT_FALSE(ctl_listen::peer_uid_allowed(geteuid() + 1));
  EXPECT_FALSE(ctl_listen::peer_uid_allowed(static_cast<uid_t>(-1)));

  EXPECT_TRUE(ctl_listen::is_same_or_descendant(getpid(), getpid()));
  EXPECT_TRUE(ctl_listen::is_same_or_descendant(getpid(), getppid()));  // a descendant of the child
  EXPECT_FALSE(ctl_listen::is_same_or_descendant(getppid(), getpid()));
  EXPECT_FALSE(ctl_listen::is_same_or_descendant(getpid(), 0));
  EXPECT_FALSE(ctl_listen::is_same_or_descendant(0, getpid()));
  EXPECT_FALSE(ctl_listen::is_same_or_descendant(getpid(), 1));  // init does not count
}

// The owner of a loopback connection, found from the accepting end: our user and this process.
TEST(ctl_listen_admission, the_owner_of_a_loopback_peer) {
  sock_pair p = connected_pair();
  ASSERT_TRUE(p.accepted && p.client);
  ipaddr accepted_local, client_local;
  ASSERT_TRUE(p.accepted->getlocalipaddr(accepted_local));
  ASSERT_TRUE(p.client->getlocalipaddr(client_local));
  uid_t uid = 12345;
  unsigned long inode = 0;
  ASSERT_TRUE(ctl_listen::socket_owner(client_local, accepted_local, uid, inode));
  EXPECT_EQ(uid, geteuid());
  EXPECT_EQ(ctl_listen::socket_process(inode), getpid());
  // A peer that is not there.
  ipaddr nobody = client_local;
  nobody.port_ = static_cast<uint16_t>(nobody.port_ == 1 ? 2 : 1);
  EXPECT_FALSE(ctl_listen::socket_owner(nobody, accepted_local, uid, inode));
  EXPECT_EQ(ctl_listen::socket_process(0), 0);
  p.client->close();
  p.accepted->close();
}

// A child calling back is sought among the processes the managers started and their descendants:
// the socket's holder is found there when it is a child of a likely process, not when no likely
// process leads to it (the whole process table is then left to socket_process).
TEST(ctl_listen_admission, the_owner_among_likely_processes_and_their_children) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(sock, &st), 0);
  const unsigned long inode = static_cast<unsigned long>(st.st_ino);
  // The holder: a child with the socket as its standard output and error, which this process
  // then lets go of.
  char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
  pid_t holder = 0, bystander = 0;
  ASSERT_EQ(spawn_child("/bin/sleep", argv, environ, sock, sock, holder), 0);
  ::close(sock);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(spawn_child("/bin/sleep", argv, environ, null_fd, null_fd, bystander), 0);
  ::close(null_fd);
  EXPECT_EQ(ctl_listen::socket_process_among(inode, {holder}), holder);
  EXPECT_EQ(ctl_listen::socket_process_among(inode, {0, bystander, getpid()}), holder);  // a likely one's child
  EXPECT_EQ(ctl_listen::socket_process_among(inode, {bystander}), 0);
  EXPECT_EQ(ctl_listen::socket_process_among(inode, {}), 0);
  EXPECT_EQ(ctl_listen::socket_process(inode), holder);
  for (pid_t child : {holder, bystander}) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}

class ctl_listen_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keys.ok());
    table.set_sup(ctl_supp(new idle_sup(&options, &table, new_state("SUP", 0))));
    table.enter_manager(kManKey, ctl_manp(new idle_manager(&table, manager_state)));
    listener = ctl_listenp(new ctl_listen(&table));
    table.set_listen(listener);
  }
  void TearDown() override {
    for (ctl_connectionp& c : clients) c->terminate(false, true);
  }

  int32_t start() {
    listener->start();
    return table.get_listen_port(5000);
  }

  // The calling side's handshake under the key, from a state of the plug-in id.
  bool call(int32_t port, const char* key, const pidtype& pid = pidtype("mssql", 3060)) {
    ctl_statep state(new ctl_state(id_record(), pid, widtype("W", 7), "qktar", ctl_queuep(), ctl_queuep()));
    ctl_connectionp c(new ctl_connection(&client_table, state, ipaddr("127.0.0.1", port)));
    clients.push_back(c);
    return c->handshake(ctl_messagep(), key, 0, 0, ustring());
  }

  // The TLS layer started afresh on a certificate folder of the product CA, with or without the
  // federated key.
  bool start_tls_layer(const scratch_folder& dir, bool federated_key) {
    testca::issued ca = testca::make_ca("Product CA");
    testca::write_folder(dir.path(), testca::make_cert(testca::loopback_spec(), &ca), ca);
    if (federated_key) dir.write("federated.key", "x");
    if (sslcontext::started()) sslcontext::libterm();
    return sslcontext::libinit(true, "high", dir.path()) == 0;
  }
  // The manager's child greets the listener, calling over TLS or not.
  bool child_greets(bool tls) {
    child_options.ctlusessl = tls;
    client_table.set_sup(ctl_supp(new idle_sup(&child_options, &client_table, new_state("SUP", 0))));
    manager_state->set_child_pid(getpid());
    const int32_t port = start();
    return port > 0 && call(port, kManKey);
  }
  // Ends the one call's two sides and the listener, then the TLS library, which must outlive their
  // threads.
  void end_the_call_and_tls() {
    // The listener's side of the connection, under the caller's address.
    ipaddr local;
    ctl_connectionp accepted;
    if (!clients.empty() && clients[0]->socket()->getlocalipaddr(local))
      accepted = table.remove_connection(local.image(true));
    EXPECT_TRUE(accepted);
    for (ctl_connectionp& c : clients) {
      c->terminate(false, true);
      c->wait();
    }
    clients.clear();
    if (accepted) {
      accepted->terminate(false, true);
      accepted->wait();
    }
    listener->terminate();
    sslcontext::libterm();
  }

  // A notice other than connect_notify is not expected first.
  ctl_messagep first_on(const ctl_queuep& q) {
    ctl_messagep m;
    ctl_queuep reply;
    if (q->dequeue(m, reply, 5) != ctl_queue::dequeued_ret) return ctl_messagep();
    return m;
  }

  test_keys keys;
  client_config_flags options;
  client_config_flags child_options;  // the calling side's, where a test sets its own
  ctl_table client_table;
  ctl_table table;
  ctl_statep manager_state = new_state("W", 7);
  ctl_listenp listener;
  std::vector<ctl_connectionp> clients;
};

TEST_F(ctl_listen_test, routes_a_childs_greeting_to_its_manager_once_beside_a_silent_peer) {
  line_capture lines;
  manager_state->set_child_pid(getpid());
  const int32_t port = start();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(lines.contains(format_string_std("Dynamically allocated CTL listen port (%d)", port).c_str()));

  // A peer that connects and says nothing holds up nobody: the child's greeting is served
  // while the silent peer's read still waits (a greeting wait of the listener lasts as long as
  // the child's wait for its answer, so a listener reading in turn would fail the child).
  tcpsockp silent = tcpsock::createrawclientp(tsocktype::tcp, ipaddr("127.0.0.1", port));
  ASSERT_TRUE(silent && silent->open());
  thread_sleep(100);

  ASSERT_TRUE(call(port, kManKey));
  ctl_messagep notice = first_on(manager_state->recv_queue());
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->get_type(), ctl_message::type::connect_notify);

  // Messages flow from the child to the manager.
  ctl_messagep m(new ctl_message(ctl_message::type::sessionprogress));
  EXPECT_EQ(clients[0]->get_state()->enq_send(m, ctl_queuep()), ctl_queue::enqueued_ret);
  ctl_messagep got = first_on(manager_state->recv_queue());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get_type(), ctl_message::type::sessionprogress);

  // The key's one greeting is taken.
  EXPECT_FALSE(call(port, kManKey));
  EXPECT_TRUE(lines.contains("has already been greeted"));
  silent->close();
}

TEST_F(ctl_listen_test, refuses_a_process_the_manager_did_not_start) {
  line_capture lines;
  const int32_t port = start();
  ASSERT_GT(port, 0);
  // No process registered yet, then another one than this.
  EXPECT_FALSE(call(port, kManKey));
  EXPECT_TRUE(lines.contains("has started no process yet"));
  manager_state->set_child_pid(99999999);  // no process of ours descends from it
  EXPECT_FALSE(call(port, kManKey));
  EXPECT_TRUE(lines.contains(format_string_std("refused the greeting of process %d", getpid()).c_str()));
  EXPECT_EQ(manager_state->recv_queue()->count(), 0);
  // The refusals did not take the key's one greeting.
  manager_state->set_child_pid(getpid());
  EXPECT_TRUE(call(port, kManKey));
}

TEST_F(ctl_listen_test, a_greeting_before_its_child_is_registered_is_held_briefly) {
  // The child's starter registers it only once the start has returned; a child quick to call back
  // greets before that.
  const int32_t port = start();
  ASSERT_GT(port, 0);
  bool ok = false;
  std::thread child([&] { ok = call(port, kManKey); });
  thread_sleep(500);  // the greeting has come and waits for its child
  manager_state->set_child_pid(getpid());
  child.join();
  EXPECT_TRUE(ok);
}

TEST_F(ctl_listen_test, one_process_cannot_take_every_greeting_slot) {
  line_capture lines;
  manager_state->set_child_pid(getpid());
  const int32_t port = start();
  ASSERT_GT(port, 0);
  // Peers that began a greeting and stall: each holds its slot for the greeting's whole wait.
  std::vector<tcpsockp> stalled;
  for (size_t i = 0; i < ctl_listen::MAX_GREETINGS_PER_PEER; ++i) {
    stalled.push_back(tcpsock::createrawclientp(tsocktype::tcp, ipaddr("127.0.0.1", port)));
    ASSERT_TRUE(stalled.back() && stalled.back()->open());
    ASSERT_TRUE(write_bytes(stalled.back(), std::string(1, '\x40')));
  }
  thread_sleep(500);  // their greetings are being read
  // One more from the same process is let go at once.
  tcpsockp extra = tcpsock::createrawclientp(tsocktype::tcp, ipaddr("127.0.0.1", port));
  ASSERT_TRUE(extra && extra->open());
  EXPECT_EQ(read_bytes(extra, 4, 5), "");
  EXPECT_TRUE(lines.contains(format_string_std("CTL listen: process %d has %d greetings pending", getpid(),
                                               static_cast<int>(ctl_listen::MAX_GREETINGS_PER_PEER))
                                 .c_str()));
  // Once they are let go, the slots are free again for the child.
  for (const tcpsockp& s : stalled) s->close();
  thread_sleep(200);
  EXPECT_TRUE(call(port, kManKey));
  extra->close();
}

TEST_F(ctl_listen_test, a_peer_that_sends_nothing_is_let_go_before_the_greetings_wait) {
  line_capture lines;
  const int32_t port = start();
  ASSERT_GT(port, 0);
  tcpsockp silent = tcpsock::createrawclientp(tsocktype::tcp, ipaddr("127.0.0.1", port));
  ASSERT_TRUE(silent && silent->open());
  EXPECT_EQ(read_bytes(silent, 4, 10), "");
  const ustring let_go = format_string_std("CTL listen: process %d sent nothing within %d seconds", getpid(),
                                           ctl_listen::FIRST_BYTE_WAIT_S);
  EXPECT_TRUE(lines.contains(let_go.c_str()));
  EXPECT_FALSE(lines.contains("<6661>"));
  silent->close();
  // A process a manager started has the greeting's whole wait, however long it takes to begin.
  manager_state->set_child_pid(getpid());
  lines.clear();
  tcpsockp child = tcpsock::createrawclientp(tsocktype::tcp, ipaddr("127.0.0.1", port));
  ASSERT_TRUE(child && child->open());
  EXPECT_EQ(read_bytes(child, 4, 20), "");
  EXPECT_TRUE(lines.contains("<6661>TCP timeout on greeting CTL receive"));
  EXPECT_FALSE(lines.contains(let_go.c_str()));
  child->close();
}

TEST_F(ctl_listen_test, drops_a_peer_whose_first_message_is_not_a_greeting) {
  const int32_t port = start();
  ASSERT_GT(port, 0);
  tcpsockp raw = tcpsock::createrawclientp(tsocktype::tcp, ipaddr("127.0.0.1", port));
  ASSERT_TRUE(raw && raw->open());
  ipaddr local;
  ASSERT_TRUE(raw->getlocalipaddr(local));
  ctl_connection frames(nullptr, new_state("W", 7), ipaddr("127.0.0.1", port));
  ASSERT_TRUE(frames.lowsend(raw, ctl_messagep(new ctl_message(ctl_message::type::browse_contents)), 1, true));
  // The listener closes: the read ends without a byte.
  EXPECT_EQ(read_bytes(raw, 4, 5), "");
  EXPECT_FALSE(table.lookup_connection(local.image(true)));
  raw->close();
}

TEST_F(ctl_listen_test, the_console_path_is_off_unless_enabled) {
  line_capture lines;
  const int32_t port = start();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(call(port, "", pidtype("scc", 101)));
  EXPECT_TRUE(lines.contains("the console path is not enabled"));

  listener->set_accept_console(true);
  ASSERT_TRUE(call(port, "", pidtype("scc", 101)));
  ctl_messagep notice = first_on(table.get_sup_recvq());
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->get_type(), ctl_message::type::connect_notify);
}

TEST_F(ctl_listen_test, terminate_ends_a_blocked_accept) {
  const int32_t port = start();
  ASSERT_GT(port, 0);
  thread_sleep(50);  // into accept
  listener->terminate();
  EXPECT_TRUE(listener->wait_ready(1));
  // Nothing listens any more.
  tcpsockp late = tcpsock::createrawclientp(tsocktype::tcp, ipaddr("127.0.0.1", port));
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->open());
}

// The listener speaks TLS when the certificate files (federated key included) are in the
// certificate folder, as the spawner then tells its children to, whatever this process's own
// ctlusessl says (that option is about its calls to its parent); it verifies the child against
// the product CA.
TEST_F(ctl_listen_test, with_the_certificate_files_a_child_greets_over_tls) {
  scratch_folder dir;
  if (sslcontext::started()) sslcontext::libterm();
  EXPECT_FALSE(ctl_listen::uses_tls());  // no TLS layer yet
  ASSERT_TRUE(start_tls_layer(dir, true));
  EXPECT_TRUE(ctl_listen::uses_tls());
  ASSERT_TRUE(child_greets(true));
  EXPECT_TRUE(clients[0]->socket()->isssl());
  ctl_messagep notice = first_on(manager_state->recv_queue());
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->get_type(), ctl_message::type::connect_notify);
  end_the_call_and_tls();
}

// Without the federated key the children are not told to use TLS: the listener stays plain even
// when this process calls its own parent over TLS, so the children's plain greetings are answered.
TEST_F(ctl_listen_test, without_the_federated_key_a_plain_child_is_answered_whatever_ctlusessl_says) {
  scratch_folder dir;
  ASSERT_TRUE(start_tls_layer(dir, false));
  EXPECT_FALSE(ctl_listen::uses_tls());
  options.ctlusessl = true;  // the listener's process: its calls to its parent
  ASSERT_TRUE(child_greets(false));
  EXPECT_FALSE(clients[0]->socket()->isssl());
  end_the_call_and_tls();
}

// A listener on a port another socket holds.
class busy_port_listener : public ctl_listen {
 public:
  busy_port_listener(ctl_table* table, int32_t port) : ctl_listen(table) { port_ = port; }
};

TEST_F(ctl_listen_test, a_stop_during_the_wait_for_a_busy_port_ends_the_thread) {
  line_capture lines;
  tcpsockp holder = ctl_test::listener();
  ASSERT_TRUE(holder);
  const int32_t busy = holder->address().port_;
  ctl_listenp waiting(new busy_port_listener(&table, busy));
  waiting->threadbase::start();
  for (int i = 0; i < 100 && !lines.contains("<6671>Cannot create CTL listen port"); ++i) thread_sleep(20);
  EXPECT_TRUE(lines.contains(format_string_std("<6671>Cannot create CTL listen port (%d)", busy).c_str()));
  EXPECT_FALSE(waiting->wait_ready(1));
  waiting->terminate();  // returns within a second of the pause, not after it
  EXPECT_TRUE(waiting->wait_ready(1));
  EXPECT_EQ(waiting->wait_port(1), busy);
  holder->close();
}

}  // namespace

}  // namespace ctl_listen_tests
