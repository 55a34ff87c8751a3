// Tests only: loopback socket pairs (TCP or TLS) for the control connection's tests, the protocol
// waits shortened through QK_TIME_SCALE, and small message helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <string>

#include "base/debug.h"
#include "base/xflag.h"
#include "ctl/ctl_connection.h"
#include "ctl/ctl_listen.h"
#include "ctl/ctl_manbase.h"
#include "ctl/ctl_message.h"
#include "ctl/ctl_state.h"
#include "ctl/ctl_sup.h"
#include "net/sock.h"
#include "spawn/arglist.h"
#include "storage/lebytes.h"
#include "net/sslcontext.h"
#include "net/testca_test.h"
#include "scratch_folder.h"

namespace ctl_test {

// A test of the control table's trace lines: debug tracing and the table's trace bit are on for
// the test and off again after it.
class table_tracing_test : public ::testing::Test {
 protected:
  void SetUp() override {
    debug::set_tracing(true);
    xflag[14] = 0x8;
  }
  void TearDown() override {
    xflag[14] = 0;
    debug::set_tracing(false);
  }
};

// The arguments of "sh -c <script>" for a child that runs a few shell lines.
inline arglist shell_args(const std::string& script) {
  arglist args;
  args.exename("sh");
  args.add_text("-c");
  args.add_value(ustring(script), true);
  return args;
}

// The waits of the protocol run 100 times faster in these tests (300 s greetings take 3 s). Set
// before anything reads the scale.
inline const bool time_scaled = [] {
  setenv("QK_TIME_SCALE", "100", 1);
  return true;
}();

// A listening raw socket of the kind on loopback, on a port the system chose.
inline tcpsockp listener(tsocktype kind = tsocktype::tcp) {
  tcpsockp s = tcpsock::createrawserverp(kind, 0);
  if (s && (!s->openserver("") || s->listen(5) != 0)) s.clear();
  return s;
}

inline ipaddr loopback(const tcpsockp& server) { return ipaddr("127.0.0.1", server->address().port_); }

// One accepted connection and its client, without any handshake of the socket layer.
struct sock_pair {
  tcpsockp accepted, client;
};

inline sock_pair connected_pair(tsocktype kind = tsocktype::tcp) {
  sock_pair p;
  tcpsockp server = listener(kind);
  if (!server) return p;
  const ipaddr to = loopback(server);
  auto client = std::async(std::launch::async, [to, kind] {
    tcpsockp c = tcpsock::createrawclientp(kind, to);
    if (c && kind == tsocktype::ssl) c->tls.load_chain = c->tls.load_certificate = c->tls.verify = true;
    if (c && !c->open()) c.clear();
    return c;
  });
  ipaddr peer;
  p.accepted = server->acceptp(peer, nullptr, true);
  p.client = client.get();
  return p;
}

// A manager whose thread is never started: tables only keep it and its state.
class idle_manager : public ctl_manbase {
 public:
  using ctl_manbase::ctl_manbase;
  void body() override {}
};

// A supervisor whose thread ends at once.
class idle_sup : public ctl_sup {
 public:
  using ctl_sup::ctl_sup;
  ~idle_sup() override { join(); }
  void body() override {}
};

// A listener that never becomes ready.
class silent_listener : public ctl_listen {
 public:
  using ctl_listen::ctl_listen;
  void body() override {}
};

inline ctl_statep new_state(const char* wid_name, int32_t seq) {
  return ctl_statep(
      new ctl_state(id_record(), pidtype("mssql", 3060), widtype(wid_name, seq), "qktar", ctl_queuep(), ctl_queuep()));
}

inline ctl_messagep message_with_mid(int32_t type, const char* mid, bool ack) {
  ctl_messagep m(new ctl_message(type, mid));
  m->set_ack(ack);
  return m;
}

inline std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// Exactly n bytes from the socket, within the time.
inline std::string read_bytes(const tcpsockp& s, int32_t n, int32_t timeout_s = 5) {
  std::string out(static_cast<size_t>(n), '\0');
  const int32_t got = s->recvbytes(out.data(), n, timeout_s);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

// The next frame on the socket as its message, read raw: neither the run stage nor the receive
// limits stop it (frames: a connection at the frame's version, for its body key). Empty when no
// whole frame came within the time.
inline ctl_messagep read_frame(const tcpsockp& s, ctl_connection& frames, int32_t timeout_s = 5) {
  std::string frame;
  try {
    const std::string word = read_bytes(s, 4, timeout_s);
    if (word.size() != 4) return ctl_messagep();
    const uint32_t size = load_le32(reinterpret_cast<const uint8_t*>(word.data()));
    frame = read_bytes(s, static_cast<int32_t>(size), timeout_s);
    if (frame.size() != size) return ctl_messagep();
  } catch (const tcpsock::timeout&) {
    return ctl_messagep();
  }
  fileref block;
  block.from_bytes(frame.data(), static_cast<int32_t>(frame.size()));
  return frames.lowdata(block);
}

inline bool write_bytes(const tcpsockp& s, const std::string& bytes) {
  return s->sendbytes(bytes.data(), static_cast<int32_t>(bytes.size())) == static_cast<int32_t>(bytes.size());
}

// The product's certificate folder (this machine's certificate, its key and the CA), and TLS
// with peer verification for the process.
class tls_setup {
 public:
  tls_setup() {
    testca::issued leaf = testca::make_cert(testca::loopback_spec(), &ca);
    testca::write_folder(dir.path(), leaf, ca);
    if (sslcontext::started()) sslcontext::libterm();
    ok = sslcontext::libinit(true, "high", dir.path()) == 0;
  }
  ~tls_setup() {
    if (sslcontext::started()) sslcontext::libterm();
  }
  scratch_folder dir;
  testca::issued ca = testca::make_ca("Product CA");
  bool ok = false;
};

}  // namespace ctl_test
