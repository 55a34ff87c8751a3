// The greeting as the accepting side reads it from a peer, and the reply as the calling side reads
// it back: the message text parsed, the peer's identity, key, version and maximum size taken,
// the version and the limits agreed, the reply written and read again.
#include <cstdint>
#include <string>

#include "ctl/ctl_connection.h"
#include "ctl/ctl_message.h"
#include "ctl/ctl_message_header.h"
#include "fuzz_support.h"

int fuzz_ctl_greeting(const uint8_t* data, size_t size) {
  fuzz_setup();
  if (size > 1 << 16) return 0;
  fileref text;
  if (size > 0) text.from_bytes(data, static_cast<int32_t>(size));
  ctl_message hello(text, true);
  if (!hello.element()->is_valid() || hello.get_type() != ctl_mtype::greeting) return 0;

  pidtype pid;
  widtype wid;
  ustring build, key;
  int32_t processid = 0, peer_version = 0, peer_maxsize = 0;
  hello.get_req_greeting(pid, wid, build, processid, key, peer_version, peer_maxsize);

  // The accepting side agrees on what the peer offered.
  ctl_statep state(new ctl_state(id_record(), pid, wid, "fuzz", ctl_queuep(), ctl_queuep()));
  ctl_connection conn(nullptr, state, ipaddr());
  conn.set_version(peer_version);
  conn.set_mess_maxsize(peer_maxsize);
  const int32_t v = conn.version();
  FUZZ_CHECK(v >= 1 && v <= ctl_message_header::version_newest);
  FUZZ_CHECK(peer_version <= 0 || v == (peer_version > 3 ? 3 : peer_version));
  // What we accept is what we announce, whatever the peer says; what we send is what the peer
  // announced (this connection has sent no greeting's answer that would set a floor to it).
  FUZZ_CHECK(conn.recv_maxsize() == (v >= 3 ? ctl_message_header::MAXSIZE_V3 : ctl_message_header::MAXSIZE_V1));
  FUZZ_CHECK(conn.send_maxsize() == (v < 3              ? ctl_message_header::MAXSIZE_V1
                                     : peer_maxsize > 0 ? peer_maxsize
                                                        : ctl_message_header::MAXSIZE_V3));
  FUZZ_CHECK(state->send_queue()->max_size() == conn.send_maxsize());

  // The greeting turned into the reply, as the calling side reads it.
  ctl_messagep reply = hello.copy(true);
  const int32_t port = static_cast<int32_t>(size % 3) * 1000;
  reply->set_res_greeting(v, port);
  ctl_message back(reply->element()->write_to_file("", false), true);
  FUZZ_CHECK(back.element()->is_valid());
  int32_t msgverres = -1, ctlport = -1;
  back.get_res_greeting(msgverres, ctlport);
  FUZZ_CHECK(msgverres == v);
  FUZZ_CHECK(ctlport == port);
  FUZZ_CHECK(back.get_ack());
  return 0;
}
