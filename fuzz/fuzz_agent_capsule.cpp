// The agent protocol's readers of received bytes, both ends: the client reading frames and capsules
// (agent_message::recvcapsule over lowrecv), and the administrator-server stand-in reading a whole
// message (capsules, plain frames, chunks, the empty capsule, a binary payload and its closing
// tag). The input arrives on a loopback connection whose sender then stops writing, so every read
// ends: with a frame, or with the stream's end.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "agent/agent_message.h"
#include "agent/agent_wire.h"
#include "ctl/ctl_keys.h"
#include "fuzz_keys.h"
#include "fuzz_support.h"
#include "net/sock.h"
#include "peers/mcs/mcs_server.h"

namespace {

// The capsule key 00 01 .. 0f (the one the seed capsules are enciphered with).
void load_capsule_keys() {
  static const bool done = (fuzz_load_keys("ctl_body_key=000102030405060708090a0b0c0d0e0f\n"
                                           "agent_capsule_key=000102030405060708090a0b0c0d0e0f\n"),
                            true);
  (void)done;
}

// One server for the whole run, which serves the connections it is handed: "upload" is a binary
// command, every message is acknowledged.
mcs::server& the_server() {
  static mcs::server* server = [] {
    mcs::options o;
    o.binary_commands.insert("upload");
    o.read_timeout_s = 5;
    o.hash_payload = false;
    return new mcs::server(o);
  }();
  return *server;
}

// A loopback connection: the end that writes, the end that reads.
struct connection {
  tcpsockp writer, reader;
};
connection connected() {
  static tcpsockp listener = [] {
    tcpsockp l = tcpsock::createrawserverp(tsocktype::tcp, 0);
    if (!l || !l->openserver("") || l->listen(4) != 0) abort();
    return l;
  }();
  connection c;
  c.writer = tcpsock::createrawclientp(tsocktype::tcp, ipaddr("127.0.0.1", listener->address().port_));
  if (!c.writer || !c.writer->open()) abort();
  ipaddr peer;
  c.reader = listener->acceptp(peer, nullptr, true);
  if (!c.reader) abort();
  return c;
}

// Writes the bytes and ends the sending direction. The inputs are kept small enough for the
// loopback connection's buffers to hold them whole, so nothing needs to read them meanwhile.
void send_and_end(const tcpsockp& s, const std::string& bytes) {
  s->sendbytes(bytes.data(), static_cast<int32_t>(bytes.size()));
  shutdown(s->getimpl()->fd(), SHUT_WR);
}

}  // namespace

int fuzz_agent_capsule(const uint8_t* data, size_t size) {
  fuzz_setup();
  load_capsule_keys();
  if (size == 0 || size > (1 << 16)) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  agent_message::plain_frames = (data[0] & 1) != 0;

  // The client's reader, frame after frame until the stream is used up or out of step.
  {
    connection c = connected();
    send_and_end(c.writer, bytes);
    for (int frames = 0; frames <= static_cast<int>(size) && !c.reader->isclosed(); ++frames) {
      const fileref body = agent_message::recvcapsule(c.reader, 5);
      FUZZ_CHECK(body.size() <= agent_wire::MAX_FRAME + 1);
    }
  }

  // The server's reader of one message (its answers go to the writer's end, which reads none).
  connection c = connected();
  send_and_end(c.writer, bytes);
  mcs::server& server = the_server();
  server.serve(c.reader, ipaddr("127.0.0.1", 1), false);
  FUZZ_CHECK(server.exchanges().size() == 1);
  FUZZ_CHECK(c.reader->isclosed());
  server.clear();
  return 0;
}
