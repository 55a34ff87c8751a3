/*
 * Pins down the message's byte layout, its log texts and its rules for success, sharing and size
 * limits. Blocks are compared as hex strings and log lines as whole texts, so a moved field or a
 * reworded line fails here. Messages are built through the public setters, then examined through
 * the raw body or through image() and flagimage(). Reports are caught with a line_capture, which
 * has to exist before the call that logs. The last test replaces the clock and the maximum for the
 * whole process, and puts both back when it ends.
 */
#include "net/message.h"

#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "net/message_test_support.h"
#include "text/format.h"

namespace {

// Two lowercase digits per byte in memory order, so a block of 38 bytes gives 76 characters.
std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += format_string_std("%02x", p[i]).c_str();
  return s;
}

// Holds no state; it only groups the tests.
class message_test : public ::testing::Test {};

// ECHO as a reply on thread 7 with every field of the three blocks set.
message full_sample() {
  message m(8);
  m.setserial(0x01020304);
  m.setseq(5.0);
  m.seterror(MSG_ERR_NONE);
  m.setkind(4);
  hashcode h;
  for (int i = 0; i < 20; ++i) h.data()[i] = static_cast<unsigned char>(0xA0 + i);
  m.sethash(h);
  m.seterrnum(0x11223344);
  m.setthread(7);
  m.setresponse();
  // This first setter for an extra field also sets flag X, which is why the flag word expected
  // below contains 0x200.
  m.setstripeid(tstripeid(3, 4, 0x10));
  m.settargetstripeid(tstripeid(3, 4, 0x11));
  m.setoriginnode(tnodeid(0x00030004));
  m.setoriginaddr(0x7F000001);
  m.setxthread(9);
  return m;
}

TEST_F(message_test, blocks_hold_their_wire_images) {
  // Command 0 leaves the command field zero too, so whatever is not zero below comes from the
  // constructor of msg.
  message fresh(0);
  msg* b = fresh.body();
  EXPECT_EQ(hex(b->header, 16), std::string(32, '0'));
  EXPECT_EQ(hex(b->body, 40), std::string(80, '0'));
  // Sixteen zero bytes for the two stripe ids, four bytes of ff at offset 16, then 18 zero bytes.
  EXPECT_EQ(hex(b->extra, 38), std::string(32, '0') + "ffffffff" + std::string(36, '0'));  // originnode none
  EXPECT_EQ(b->localid, -1);
  EXPECT_EQ(b->localvalue, 0u);
  EXPECT_TRUE(b->data.isnull());

  message m = full_sample();
  b = m.body();
  // Check word 0, then the serial 0x01020304 lowest byte first, then 5.0, whose binary64 value is
  // 0x4014000000000000.
  EXPECT_EQ(hex(b->header, 16),
            "00000000"
            "04030201"
            "0000000000001440");
  // The second group is the flag word 0x00700240: thread 7 in the top 12 bits, X as 0x200 and R as
  // 0x40. The priority bits stay 0 because no setter touched them.
  EXPECT_EQ(hex(b->body, 40),
            "00000000"
            "40027000"
            "0800"
            "01"
            "04"
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3"
            "44332211"
            "00000000");
  // The stripe id (3, 4, 0x10) is one 64-bit number, 0x0003000400000010, so its last part comes
  // first in memory.
  EXPECT_EQ(hex(b->extra, 38),
            "1000000004000300"
            "1100000004000300"
            "04000300"
            "0100007f"
            "0000"
            "09000000"
            "0000000000000000");
  EXPECT_EQ(m.stripeid(), tstripeid(3, 4, 0x10));
  EXPECT_TRUE(m.targetdiffers());
  m.settargetstripeid(m.stripeid());
  EXPECT_FALSE(m.targetdiffers());
}

TEST_F(message_test, descriptions) {
  message m = full_sample();
  // The flag text ends in 9, the extra block's thread, although the flag word holds 7. The figure
  // after pri= is the command's priority from the type table, not the N of the flag text.
  EXPECT_STREQ(m.image().c_str(),
               "ECHO=8 FROM stripeid=3.4-10 targetstripeid=3.4-11 origin=[3.4,127.0.0.1] seq=5 flags=RX:N:9 kind=4 "
               "pri=29 rsp=MSG_ERR_NONE");
  struct row {
    const char* name;
    message m;
    const char* image;
  } rows[] = {
      {"fresh", message(0), "NO_MESSAGE=0 serial=0 seq=0 flags=:N:0 kind=0"},
      {"request, long form", message(44), nullptr},
      {"unnamed number", message(104), "UNKNOWN(104)=104 serial=0 seq=0 flags=:N:0 kind=0"},
      {"above the table", message(500), "UNKNOWN(478)=500 serial=0 seq=0 flags=:N:0 kind=0"},
      {"unnamed error", message(2), "ADD_HASH_DATA=2 serial=7 seq=12 flags=R:L:0 kind=0 rsp=error (47)"},
  };
  // Called only for its side effect of setting X, which switches image() to the long form. The
  // expected text is filled in afterwards.
  rows[1].m.extra();
  rows[1].image =
      "MSG_CMD_LOGIN=44 TO stripeid=(none) targetstripeid=(none) origin=[(none),(none)] seq=0 flags=X:N:0 kind=0 "
      "pri=26";
  rows[4].m.setserial(7);
  rows[4].m.setseq(12);
  // Gives the L in the expected text; without it the row would show N.
  rows[4].m.setpriority(0);
  rows[4].m.setresponse();
  // A code without a name, shown by its number in brackets. The rsp part appears only because
  // setresponse was called.
  rows[4].m.seterror(47);
  // In the row above the table, 500 is looked up as entry 478: the name carries the entry's
  // number, while the figure after the equals sign is the message's own.
  for (row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(r.m.image().c_str(), r.image);
  }
}

TEST_F(message_test, flag_text) {
  message m(1);
  EXPECT_STREQ(m.flagimage().c_str(), ":N:0");  // priority never set
  for (uint32_t p : {0u, 1u, 2u}) {
    m.setpriority(p);
    EXPECT_EQ(m.getpriority(), p);
    // The stored code is one more than the priority, which keeps 0 free to mean never set.
    EXPECT_EQ((m.flags() >> 10) & 3, p + 1);
  }
  // The loop ended with priority 2, hence the H below.
  m.setflags(MSG_FLAG_COMPRESSED | MSG_FLAG_RESPONSE);
  m.setthread(7);
  EXPECT_STREQ(m.flagimage().c_str(), "PR:H:7");

  // Every letter in its order; the carried bit 0x4000 and the pad count print nothing.
  message all(1);
  // Sets bits 0 to 19 except the priority pair, so every letter has its bit.
  all.setflagword(0x000FFFFF & ~MSG_FLAG_PRIORITY);
  all.setthread(4095);
  EXPECT_EQ(all.flags(), 0xFFFFFFFFu & ~MSG_FLAG_PRIORITY);  // bits 0-19 stay
  EXPECT_EQ(all.getthread(), 4095u);
  all.setxthread(12);  // the extra block's thread shows in place of the flag word's
  EXPECT_STREQ(all.flagimage().c_str(), "ANBSPWRDEXCTUMF:N:12");
  // Without X the text gains back the flag word's thread and loses the letter X.
  all.clearflags(MSG_FLAG_EXTRA);
  EXPECT_STREQ(all.flagimage().c_str(), "ANBSPWRDECTUMF:N:4095");
  // The pattern contains the asserted expression as spelled in the source, so rewriting that
  // expression, even with the same meaning, fails this line.
  EXPECT_DEATH(all.setthread(4096), "assert error \\(thread_ <= \\(\\(1<<\\(12\\)\\)-1\\)\\), message line");
  EXPECT_DEATH(message(0x10000), "assert error \\(int\\(command\\) < 0x10000\\), message line");
}

TEST_F(message_test, empty_handles) {
  // The order matters: the const questions come first and must leave the handle empty, before
  // commandname() gives it a body.
  message empty;
  EXPECT_STREQ(empty.image().c_str(), "null message");
  EXPECT_FALSE(empty.isok());
  EXPECT_TRUE(empty.copy(true).isnull());
  EXPECT_TRUE(empty.isnull());  // none of these gave it a body

  EXPECT_STREQ(empty.commandname().c_str(), "NO_MESSAGE");
  EXPECT_FALSE(empty.isnull());
  message other;
  // isok sees no body and answers false; reading the command then creates one with command 0,
  // which is not among the exceptions.
  EXPECT_FALSE(other.issuccess());
  EXPECT_FALSE(other.isnull());
  EXPECT_EQ(other.getpriority(), 1u);
}

// The two columns part where a command has its own success code. Command 2 with MSG_ERR_NONE and
// flag E is not ok but still a success, while the same pair on command 8 is neither.
TEST_F(message_test, success_and_ok) {
  struct row {
    int32_t command;
    uint8_t error;
    uint32_t flags;
    bool ok, success;
  } rows[] = {
      {8, MSG_ERR_NONE, 0, true, true},
      {8, MSG_ERR_NONE, MSG_FLAG_ERROR, false, false},
      {8, MSG_ERR_MISC, 0, false, false},
      {1, MSG_ERR_MISC, 0, false, true},  // HASH_IS_PRESENT
      {1, MSG_ERR_UNNECESSARY, 0, false, false},
      {2, MSG_ERR_UNNECESSARY, 0, false, true},  // ADD_HASH_DATA
      {2, MSG_ERR_NONE, MSG_FLAG_ERROR, false, true},
      {2, MSG_ERR_MISC, 0, false, false},
      {368, MSG_ERR_ENTER_INCOMPLETE, 0, false, true},  // ADD_COMP_DATA
      {368, MSG_ERR_UNNECESSARY, 0, false, false},
      {3, MSG_ERR_ENTER_INCOMPLETE, 0, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.command << " " << int(r.error) << " " << r.flags);
    message m(r.command);
    m.seterror(r.error);
    m.setflags(r.flags);
    EXPECT_EQ(m.isok(), r.ok);
    EXPECT_EQ(m.issuccess(), r.success);
  }
}

TEST_F(message_test, small_setters) {
  message m(9);
  // The answer is the state before the call, so setting W for the first time gives false and
  // clearing it gives true.
  EXPECT_FALSE(m.setwflag(true));
  EXPECT_TRUE(m.setwflag(false));
  EXPECT_FALSE(m.testflags(MSG_FLAG_W));
  EXPECT_TRUE(m.isrequest());
  m.setrecvfailed();
  EXPECT_TRUE(m.isresponse());
  EXPECT_EQ(m.error(), MSG_ERR_RECVFAILED);
  // The form without a kind leaves E clear; only the one with a kind sets it.
  EXPECT_FALSE(m.testflags(MSG_FLAG_ERROR));
  EXPECT_STREQ(m.errorname().c_str(), "MSG_ERR_RECVFAILED");
  message made_up;
  made_up.setrecvfailed(5);
  EXPECT_TRUE(made_up.testflags(MSG_FLAG_ERROR | MSG_FLAG_RESPONSE));
  EXPECT_EQ(made_up.kind(), 5);
  EXPECT_EQ(message(lowpriority).getpriority(), 0u);
  EXPECT_EQ(message(highpriority, 44).getpriority(), 2u);
  EXPECT_EQ(message(highpriority, 44).command(), 44);
  EXPECT_EQ(message(lowpriority, 8).command(), 8);
}

TEST_F(message_test, extra_fields_mark_the_block_present) {
  message m(1);
  EXPECT_FALSE(m.testflags(MSG_FLAG_EXTRA));
  // Even a read marks the block present. The untouched id is zero, which counts as none.
  EXPECT_TRUE(m.stripeid().isnone());
  EXPECT_TRUE(m.testflags(MSG_FLAG_EXTRA));
  EXPECT_EQ(m.originnode().value, tnodeid::NONE);
}

TEST_F(message_test, handles_share_bodies_and_copies_share_data) {
  message a(9);
  a.data().from_cstring("payload");
  a.body()->localvalue = 42;
  a.peer().port_ = 7;
  message b = a;
  EXPECT_EQ(a.body(), b.body());
  EXPECT_EQ(a.body()->refcount(), 2);
  // The alias makes both sides of the assignment the same handle; releasing the old body before
  // taking the new one would drop a reference too many.
  message& same = b;
  b = same;  // assigning a handle to itself changes nothing
  EXPECT_EQ(a.body()->refcount(), 2);
  // Pointing b at another body gives back its reference, leaving a as the only holder.
  b = message(3);
  EXPECT_EQ(a.body()->refcount(), 1);

  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    message c = a.copy(keep);
    ASSERT_NE(c.body(), a.body());
    EXPECT_EQ(c.body()->refcount(), 1);
    // The in-memory fields checked next, localvalue and peer, are copied along with the wire
    // blocks.
    EXPECT_EQ(memcmp(c.body()->body, a.body()->body, msg::BODY_SIZE), 0);
    EXPECT_EQ(c.body()->localvalue, 42u);
    EXPECT_EQ(c.peer().port_, 7);
    if (keep)
      EXPECT_EQ(c.data().get(), a.data().get());  // the same block, not a copy of it
    else
      EXPECT_TRUE(c.data().isnull());
    // Dropping the data in the copy must not touch the source's block.
    EXPECT_STREQ(a.data().to_ustring().c_str(), "payload");
  }

  line_capture cap;
  {
    // The count goes from 1 to 2, so nothing is reported, and the end of the scope takes it back
    // to 1.
    message shared(a.body());  // held by a already
    EXPECT_EQ(a.body()->refcount(), 2);
  }
  EXPECT_FALSE(cap.contains("refcount too small"));
  // A new body starts with a count of 0, so the handle's own reference brings it only to 1, the
  // value that is reported.
  msg* loose = new msg;
  message lone(loose);  // nothing held it: reported, taken all the same
  EXPECT_TRUE(cap.contains("message::message refcount too small count=1"));
  EXPECT_EQ(lone.body(), loose);
}

TEST_F(message_test, attributes_answer_from_the_commands_entry) {
  message echo(8);
  EXPECT_TRUE(echo.ismanagemessage());
  EXPECT_TRUE(echo.isstandardmessage());
  EXPECT_TRUE(echo.isstatusmessage());
  EXPECT_FALSE(echo.isclientmessage());
  EXPECT_FALSE(echo.iscontrollermessage());
  EXPECT_EQ(echo.getcommandpriority(), 29);
  message login(44);
  EXPECT_TRUE(login.isclientmessage() && login.isstripemessage() && login.isaccountingmessage());
  EXPECT_FALSE(login.isstandardmessage());
  EXPECT_EQ(login.getcommandpriority(), 26);
  EXPECT_TRUE(message(72).isurgentmessage());
  EXPECT_TRUE(message(190).isstripewritemessage() && message(190).ischunkmessage());
  EXPECT_TRUE(message(40).iswaitforstripetosyncmessage());
  EXPECT_TRUE(message(20).isstripestatemessage() && message(20).isadminmessage());
  EXPECT_TRUE(message(3).isreadmessage());
  EXPECT_TRUE(message(600).isstandardmessage());  // entry 478's default

  line_capture cap;
  message add(2);
  EXPECT_TRUE(add.isupdatemessage());
  EXPECT_TRUE(add.iscontrollermessage());
  // Command 2 has both the update and the controller attribute and no conflicting one, so the two
  // questions log nothing until NOREDIRECT is set.
  EXPECT_TRUE(cap.lines().empty());
  add.setflags(MSG_FLAG_NOREDIRECT);
  EXPECT_TRUE(add.iscontrollermessage());
  EXPECT_TRUE(cap.contains("message::iscontrollermessage with NOREDIRECT ADD_HASH_DATA=2"));
  EXPECT_FALSE(message(8).isupdatemessage());
}

TEST_F(message_test, client_only_commands) {
  // Runs through entry 478, the one that larger numbers fall back to.
  for (int32_t c = 0; c < 479; ++c) {
    SCOPED_TRACE(c);
    message m(c);
    const bool strict = c == 280 || c == 346 || c == 410 || c == 411;
    const bool loose = strict || c == 357 || c == 373 || c == 407 || (c >= 412 && c <= 416);
    EXPECT_EQ(m.isclientonlymessage(true), strict);
    EXPECT_EQ(m.isclientonlymessage(false), loose);
    // Every row named CLIENTONLY_ is one of them.
    if (std::string(m.commandname().c_str()).rfind("CLIENTONLY_", 0) == 0) EXPECT_TRUE(loose);
  }
}

// Global because the clock is a plain function pointer, which cannot carry state of its own.
int64_t g_window_now = 1000000;
int64_t window_clock() { return g_window_now; }

TEST_F(message_test, data_size_window_under_a_set_clock) {
  message_clock::clock_fn before = message_clock::set(window_clock);
  ASSERT_EQ(message::getmaxmessagedatasize(), 65412u);
  EXPECT_TRUE(message::checkmaxmessagedatasize(65412));
  EXPECT_FALSE(message::checkmaxmessagedatasize(65413));
  // 94 is 16 + 40 + 38, the three blocks with no data.
  EXPECT_TRUE(message::checkmaxmessagesize(94));
  EXPECT_TRUE(message::checkmaxmessagesize(94 + 65412));
  EXPECT_FALSE(message::checkmaxmessagesize(94 + 65413));

  // Opens a window that ends at 1000300 and lets 131072 pass; the maximum itself stays 65412.
  EXPECT_TRUE(message::changingmaxmessagedatasize(131072));
  EXPECT_TRUE(message::checkmaxmessagedatasize(65413));
  EXPECT_TRUE(message::checkmaxmessagedatasize(131072));
  EXPECT_FALSE(message::checkmaxmessagedatasize(131073));
  // One second before the end, so the window still counts as open.
  g_window_now += 299;
  EXPECT_FALSE(message::changingmaxmessagedatasize(200000));  // the first window is still open
  EXPECT_TRUE(message::checkmaxmessagedatasize(131072));
  g_window_now += 1;  // the window has ended: the first check closes it
  EXPECT_FALSE(message::checkmaxmessagedatasize(131072));
  // The window word is 0 by now, so this size fails without the clock being asked.
  EXPECT_FALSE(message::checkmaxmessagedatasize(70000));

  // A smaller maximum announced: the window lets the old one pass while the new one is set.
  EXPECT_TRUE(message::changingmaxmessagedatasize(1000));
  message::setmaxmessagedatasize(1000);
  // Larger than the new maximum of 1000, it passes because the window kept the larger of 65412 and
  // 1000.
  EXPECT_TRUE(message::checkmaxmessagedatasize(65412));
  EXPECT_FALSE(message::checkmaxmessagedatasize(65413));
  EXPECT_TRUE(message::checkmaxmessagesize(95));  // data size 1
  g_window_now += 300;
  // The clock stands at the second window's end, 1000600, so this check also closes it and no
  // window is left open.
  EXPECT_FALSE(message::checkmaxmessagedatasize(1001));
  EXPECT_EQ(message::atleastmaxmessagedatasize(999), 1000u);
  // The maximum is shared by the whole process, so the initial value is put back; the rows below
  // count on it too.
  message::setmaxmessagedatasize(65412);
  struct row {
    uint32_t size, expected;
  } rows[] = {{0, 65412}, {65411, 65412}, {65412, 65412}, {65413, 65413}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (const row& r : rows) EXPECT_EQ(message::atleastmaxmessagedatasize(r.size), r.expected) << r.size;
  message_clock::set(before);
}

}  // namespace
