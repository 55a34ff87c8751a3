/*
 * Runs real udpsock objects over the loopback interface: one test sends a message and answers its
 * sender, the other covers a timeout, a close during a receive and a send to port 0. Both open on
 * port 0, so the system picks free ports and parallel runs don't collide.
 */
#include "net/udpsock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture.h"
#include "net/message_test_support.h"

namespace {

TEST(udpsock_test, frames_travel_as_datagrams_over_loopback) {
  udpsock a(0, 0, false), b(0, 0, false);
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  ASSERT_NE(b.port(), 0);
  EXPECT_STREQ(a.getimpl()->name().c_str(), "UDP");

  message out(11);
  out.setserial(5);
  out.seterror(MSG_ERR_NONE);
  out.data().from_bytes("datagram", 8);
  out.peer() = ipaddr("127.0.0.1", b.port());
  ASSERT_TRUE(a.send(out, 0));
  message in = b.recv(5);
  ASSERT_TRUE(in.isok()) << in.image().c_str();
  EXPECT_EQ(in.data().to_ustring(), "datagram");
  EXPECT_EQ(in.peer().port_, a.port());  // the sender's address comes with the message
  EXPECT_TRUE(in.peer().address.is_loopback());

  // Answer to whoever sent it.
  message reply(12);
  reply.seterror(MSG_ERR_NONE);
  // The reply goes to the address taken from the received message, which shows that it is usable
  // as a destination.
  reply.peer() = in.peer();
  ASSERT_TRUE(b.send(reply, 0));
  EXPECT_EQ(a.recv(5).command(), 12);
}

TEST(udpsock_test, time_out_close_and_port_zero) {
  udpsock a(0, 0, false);
  ASSERT_TRUE(a.open());
  fileref out;
  ipaddr from;
  EXPECT_EQ(a.getimpl()->recvfrom(out, 1, from), 0);  // nothing within a second

  line_capture lines;
  std::thread closer([&] {
    // Gives the main thread time to enter the receive before the socket is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    a.close();
  });
  // A timeout of 0 sets no limit, so without the wake-up this call would hang.
  EXPECT_EQ(a.getimpl()->recvfrom(out, 0, from), 0);  // woken by the close
  closer.join();
  EXPECT_TRUE(lines.contains("someone closed us during a recv"));
  EXPECT_TRUE(a.isclosed());
  message gone = a.recv(1);
  EXPECT_EQ(gone.kind(), 5);

  udpsock b(0, 0, false);
  ASSERT_TRUE(b.open());
  // The result is ignored; only the logged line matters.
  b.getimpl()->sendto("x", 1, ipaddr("127.0.0.1", 0));
  EXPECT_TRUE(lines.contains("port is zero in sendto"));
}

}  // namespace
