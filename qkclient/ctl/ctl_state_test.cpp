/*
 * Runs each ctl_state on the test's own thread, without a connection. Messages go in through
 * enq_send or enq_recv and come back through deq_send or deq_recv, so a test sees both the message
 * and the reply queue that travels with it. Each test builds its own state, so flags, sequence
 * numbers and pending requests do not carry over. Within a test the order of calls matters, since
 * later checks build on what earlier calls left behind.
 */
#include "ctl/ctl_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/waitqueue.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace ctl_state_tests {

namespace {

std::string stext(const ustring& u) { return u.c_str(); }

// Empty queue handles make the state create its own pair, named after the work order. The client
// id "c1" is what status_message is later expected to report.
ctl_statep make_state(const widtype& wid, ctl_queuep send = ctl_queuep(), ctl_queuep recv = ctl_queuep()) {
  return ctl_statep(new ctl_state(id_record("c1"), pidtype("SQL", 3016), wid, ustring(), send, recv));
}

// The ack flag decides whether a reply queue may travel with the message.
ctl_messagep request(bool ack) {
  ctl_messagep m(new ctl_message(ctl_message::type::status_get, "1/1/32"));
  m->set_ack(ack);
  return m;
}

TEST(ctl_state, queue_names_follow_the_work_order) {
  ctl_statep a = make_state(widtype("SNAP", 7));
  EXPECT_EQ(stext(a->send_queue()->name()), "send-SNAP#7");
  EXPECT_EQ(stext(a->recv_queue()->name()), "recv-SNAP#7");
  // A sequence of -1 drops the "#seq" part: 7 gives "send-SNAP#7", -1 gives plain "send-SNAP".
  ctl_statep b = make_state(widtype("SNAP", -1));
  EXPECT_EQ(stext(b->send_queue()->name()), "send-SNAP");
  EXPECT_EQ(stext(b->recv_queue()->name()), "recv-SNAP");
  // Given queues are shared.
  ctl_statep c = make_state(widtype("X", 1), a->send_queue(), a->recv_queue());
  // Comparing pointers shows that c holds the very same queue object, not one with an equal name.
  EXPECT_EQ(c->send_queue().get(), a->send_queue().get());
  // An unfinished state has the Unix epoch as its finish time and 0 as its exit code, so neither
  // value alone says that the work ended well.
  EXPECT_EQ(c->get_finish_time().ticks(), datetime::UNIX_EPOCH_TICKS);
  EXPECT_EQ(c->get_exit_code(), 0);
}

TEST(ctl_state, reply_queues_follow_the_ack) {
  ctl_statep st = make_state(widtype("W", 1));
  ctl_queuep given(new ctl_queue("given"));
  ctl_messagep m;
  ctl_queuep reply;

  // A request from the peer: the local reply goes back out on the send queue.
  EXPECT_EQ(st->enq_recv(request(true), ctl_queuep()), ctl_queue::enqueued_ret);
  ASSERT_EQ(st->deq_recv(m, reply, 1), ctl_queue::dequeued_ret);
  EXPECT_EQ(reply.get(), st->send_queue().get());

  EXPECT_EQ(st->enq_recv(request(true), given), ctl_queue::enqueued_ret);
  st->deq_recv(m, reply, 1);
  EXPECT_EQ(reply.get(), given.get());

  // Towards the peer there is no default.
  EXPECT_EQ(st->enq_send(request(true), ctl_queuep()), ctl_queue::enqueued_ret);
  // reply still holds given from the step before, so the next check also shows that a dequeue
  // overwrites the handle with an empty one.
  st->deq_send(m, reply, 1);
  EXPECT_FALSE(reply);

  // A message that wants no reply carries none, even when one was given.
  EXPECT_EQ(st->enq_send(request(false), given), ctl_queue::enqueued_ret);
  st->deq_send(m, reply, 1);
  EXPECT_FALSE(reply);
  // On the receive side neither given nor the default send queue may come out when no ack is
  // wanted.
  EXPECT_EQ(st->enq_recv(request(false), given), ctl_queue::enqueued_ret);
  st->deq_recv(m, reply, 1);
  EXPECT_FALSE(reply);
}

TEST(ctl_state, shutdown_connection_queues_one_request) {
  ctl_statep st = make_state(widtype("W", 1));
  st->shutdown_connection();
  st->shutdown_connection();
  EXPECT_TRUE(st->get_flags() & ctl_state::SHUTDOWN_QUEUED);
  EXPECT_TRUE(st->send_queue()->is_terminated());
  EXPECT_TRUE(st->recv_queue()->is_terminated());
  ctl_messagep m;
  ctl_queuep reply;
  // A terminated queue still hands out what was queued before it closed. Only when it is empty
  // does a dequeue answer terminated_ret, which also proves that the second shutdown added
  // nothing.
  ASSERT_EQ(st->deq_send(m, reply, 0), ctl_queue::dequeued_ret);
  EXPECT_EQ(m->get_type(), ctl_message::type::shutdown_connection);
  EXPECT_TRUE(m->get_ack());
  EXPECT_EQ(st->deq_send(m, reply, 0), ctl_queue::terminated_ret);
  EXPECT_EQ(st->deq_recv(m, reply, 0), ctl_queue::terminated_ret);
}

TEST(ctl_state, status_message) {
  ctl_statep st = make_state(widtype("W", 3));
  ctl_messagep m = st->status_message();
  EXPECT_EQ(m->get_type(), ctl_message::type::workorder_status);
  EXPECT_FALSE(m->get_ack());
  EXPECT_EQ(stext(m->get_attr(ctl_message::attr::work)), "none");
  EXPECT_EQ(stext(m->get_attr(ctl_message::attr::wid)), "W#3");
  EXPECT_EQ(stext(m->get_attr(ctl_message::attr::cid)), "c1");
  // The epoch default is left out of the message instead of being sent as a finish in 1970.
  EXPECT_FALSE(m->has_attr(ctl_message::attr::finishUTC));
  EXPECT_TRUE(m->xml->children.empty());

  ctl_messagep progress(new ctl_message(ctl_message::type::sessionprogress, "1/1/40"));
  st->set_saved_message(progress);
  st->set_flags(ctl_state::SNAPUP | ctl_state::FINISHED, true);
  st->set_exit_code(0x20000014);
  st->set_error_message("with errors");
  st->set_finish_time(datetime::from_unix_seconds(1700000000));
  m = st->status_message();
  EXPECT_EQ(stext(m->get_attr(ctl_message::attr::work)), "snapup");
  EXPECT_EQ(m->get_int(ctl_message::attr::exitcode), 0x20000014);
  EXPECT_EQ(stext(m->get_attr(ctl_message::attr::errormessage)), "with errors");
  EXPECT_EQ(m->get_datetime_attr(ctl_message::attr::finishUTC), datetime::from_unix_seconds(1700000000));
  ASSERT_EQ(m->xml->children.size(), 1u);
  // The saved message's XML node is shared, not copied, so a later change to progress would show
  // in this status message too.
  EXPECT_EQ(m->xml->children[0].get(), progress->xml.get());
  // Nothing here clears SNAPUP, yet the work is now reported as "restore": RESTORE takes
  // precedence.
  st->set_flags(ctl_state::RESTORE, true);
  EXPECT_EQ(stext(st->status_message()->get_attr(ctl_message::attr::work)), "restore");
  st->set_flags(ctl_state::FINISHED, false);
  EXPECT_FALSE(st->is_finished());
}

TEST(ctl_state, progress_requests_and_sequence) {
  ctl_statep st = make_state(widtype("W", 1));
  waitqueue wake(1, 0);
  st->set_progress_queue(&wake);
  ctl_messagep first = request(true), second = request(false);
  st->push_progress_request(first);
  st->push_progress_request(second);
  // Each push adds one entry to the wake queue, so two pushes give a size of 2.
  EXPECT_EQ(wake.size(), 2);
  // Requests come back newest first.
  EXPECT_EQ(st->pop_progress_request().get(), second.get());
  EXPECT_EQ(st->pop_progress_request().get(), first.get());
  EXPECT_FALSE(st->pop_progress_request());
  // The state holds a plain pointer to the local wake queue, which is destroyed before st, so it
  // is detached first. The pushes below then run without a wake queue.
  st->set_progress_queue(nullptr);

  // A peer that asks faster than anyone answers: only the latest are kept.
  std::vector<ctl_messagep> asked;
  // Ten more than the limit are pushed, so the ten oldest must be dropped.
  for (size_t i = 0; i < ctl_state::MAX_PENDING_PROGRESS + 10; ++i) {
    asked.push_back(request(true));
    st->push_progress_request(asked.back());
  }
  EXPECT_EQ(st->pending_progress_requests(), ctl_state::MAX_PENDING_PROGRESS);
  EXPECT_EQ(st->pop_progress_request().get(), asked.back().get());
  // Starts at 1 because one request has already been popped; the limit less one remain.
  for (size_t i = 1; i < ctl_state::MAX_PENDING_PROGRESS; ++i) st->pop_progress_request();
  EXPECT_FALSE(st->pop_progress_request());

  EXPECT_EQ(st->next_sequence(true), 1);
  EXPECT_EQ(st->next_sequence(false), 2);
  // Reversed numbers are negative and run downwards, here -2 and then -3. Switching back starts
  // again at 1 and does not go on with 3.
  st->set_reverse_sequence(true);
  EXPECT_EQ(st->next_sequence(true), -2);
  EXPECT_EQ(st->next_sequence(true), -3);
  st->set_reverse_sequence(false);
  EXPECT_EQ(st->next_sequence(true), 1);
}

}  // namespace

}  // namespace ctl_state_tests
