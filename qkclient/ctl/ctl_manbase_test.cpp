/*
 * Checks the manager base through its dispatch, its loop, its thread, its tracing and its queue
 * helpers. Most loop tests fill a receive queue, terminate it and then call dequeue_loop on the
 * test's own thread, so the loop drains the queue and returns without any synchronisation.
 * recording_manager overrides the handlers and notes which one was reached, while plain_manager
 * shows what the base does by itself. line_capture collects the log lines that the tests then
 * search.
 */
#include "ctl/ctl_manbase.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/xflag.h"
#include "capture.h"
#include "ctl/ctl_names.h"

// Each test file keeps its helpers to itself, also when the files are compiled as one.
namespace ctl_manbase_tests {

namespace {

using T = ctl_mtype;

// With recv left empty the state still has a receive queue, which the tests reach through
// recv_queue(). Passing one lets a test keep its own handle on the queue or put a special queue in
// its place.
ctl_statep new_state(const char* wid_name, int32_t seq, ctl_queuep recv = ctl_queuep()) {
  return ctl_statep(new ctl_state(id_record(), pidtype("mssql", 3060), widtype(wid_name, seq), "qktar", ctl_queuep(),
                                  std::move(recv)));
}

ctl_messagep message_of(int32_t type) { return ctl_messagep(new ctl_message(type)); }

// A manager with the base's defaults; the loop is run on the test's own thread.
class plain_manager : public ctl_manbase {
 public:
  using ctl_manbase::ctl_manbase;
  // Supplies the thread body, but the tests do not start this manager; they call process_message
  // or dequeue_loop directly.
  void body() override { dequeue_loop(); }
};

// Overrides every handler and records which one a message reached, answering `answer`.
class recording_manager : public ctl_manbase {
 public:
  using ctl_manbase::ctl_manbase;
  // Runs on the manager's own thread once start() is called, and is bypassed where a test calls
  // dequeue_loop itself.
  void body() override { dequeue_loop(); }

  // One entry for each handler call, in order of dispatch. There is no lock, so when the loop runs
  // on its own thread this is read only after join.
  std::vector<std::string> calls;
  // Pushed together with calls, and tells whether that handler was given a reply queue.
  std::vector<bool> with_reply;
  // What each recorded handler returns; false turns each dispatch into a logged failure.
  bool answer = true;
  int timeouts = 0;
  int timeouts_before_stop = 0;

 protected:
  // Counts first and compares afterwards. With the default of 0 the first time-out gives 1 < 0 and
  // ends the loop; with 2 the first gives 1 < 2 and waits again, and the second gives 2 < 2 and
  // stops.
  bool dequeue_loop_timeout() override { return ++timeouts < timeouts_before_stop; }

// The override keyword makes the compiler reject a name that the base does not declare. The check
// on message holds the base to its rule that a handler is not given an empty one.
#define RECORD(name)                                           \
  bool name(ctl_messagep message, ctl_queuep reply) override { \
    calls.push_back(#name);                                    \
    with_reply.push_back(static_cast<bool>(reply));            \
    EXPECT_TRUE(message);                                      \
    return answer;                                             \
  }
  // A handler missing from this list would run the base's default instead and leave calls empty,
  // which the dispatch test below reports.
  RECORD(process_browse_contents)
  RECORD(process_list_snapup_contents)
  RECORD(process_sessionprogress)
  RECORD(process_status_wrapup_summary)
  RECORD(process_status_get)
  RECORD(process_cancel)
  RECORD(process_pause)
  RECORD(process_resume)
  RECORD(process_snapup)
  RECORD(process_restore)
  RECORD(process_validate)
  RECORD(process_perform_command_loop)
  RECORD(process_query_cache)
  RECORD(process_agent_status)
  RECORD(process_mcs_status)
  RECORD(process_hfs_status)
  RECORD(process_activation)
  RECORD(process_adhoc_request)
  RECORD(process_plugin_list)
  RECORD(process_workorder_list)
  RECORD(process_workorder_status)
  RECORD(process_settings_get)
  RECORD(process_settings_change)
  RECORD(process_connect_notify)
  RECORD(process_recv_timeout_notify)
  RECORD(process_send_timeout_notify)
  RECORD(process_disconnect_notify)
  RECORD(process_subprocess_exit_notify)
  RECORD(process_shutdown_connection)
  RECORD(process_ctl_man_exit)
  RECORD(process_ctl_assist_exit)
  RECORD(process_ctl_remote_exit)
  RECORD(process_start_progress_qktar)
  RECORD(process_stop_progress_qktar)
  RECORD(process_workorder_progress)
  RECORD(process_remote_forward)
  RECORD(process_update_fc_status)
  RECORD(process_max_changed_date)
  RECORD(process_federate_clients)
  RECORD(process_cid_query)
  RECORD(process_secondary_session_ticket)
  RECORD(process_ctl_event)
  RECORD(process_ctl_request)
  RECORD(process_tvp_start_backup_session)
  RECORD(process_tvp_end_session)
  RECORD(process_tvp_start_recover_session)
  RECORD(process_tvp_abort_session)
  RECORD(process_tvp_update_session_progress)
  RECORD(process_tvp_set_log_options)
  RECORD(process_tvp_log_message)
  RECORD(process_default)
#undef RECORD
};

// The handler each type number reaches; every number not listed goes to process_default, and
// progress_request (38) to none.
const std::map<int32_t, std::string> kHandlerOfType = {
    {T::browse_contents, "process_browse_contents"},
    {T::list_snapup_contents, "process_list_snapup_contents"},
    {T::sessionprogress, "process_sessionprogress"},
    {T::status_wrapup_summary, "process_status_wrapup_summary"},
    {T::status_get, "process_status_get"},
    {T::cancel, "process_cancel"},
    {T::pause, "process_pause"},
    {T::resume, "process_resume"},
    {T::snapup, "process_snapup"},
    {T::restore, "process_restore"},
    {T::validate, "process_validate"},
    {T::perform_command_loop, "process_perform_command_loop"},
    {T::agent_status, "process_agent_status"},
    {T::mcs_status, "process_mcs_status"},
    {T::hfs_status, "process_hfs_status"},
    {T::activation, "process_activation"},
    {T::adhoc_request, "process_adhoc_request"},
    {T::plugin_list, "process_plugin_list"},
    {T::workorder_list, "process_workorder_list"},
    {T::workorder_status, "process_workorder_status"},
    {T::connect_notify, "process_connect_notify"},
    {T::recv_timeout_notify, "process_recv_timeout_notify"},
    {T::send_timeout_notify, "process_send_timeout_notify"},
    {T::disconnect_notify, "process_disconnect_notify"},
    {T::subprocess_exit_notify, "process_subprocess_exit_notify"},
    {T::shutdown_connection, "process_shutdown_connection"},
    {T::ctl_man_exit, "process_ctl_man_exit"},
    {T::ctl_assist_exit, "process_ctl_assist_exit"},
    {T::start_progress_qktar, "process_start_progress_qktar"},
    {T::stop_progress_qktar, "process_stop_progress_qktar"},
    {T::query_cache, "process_query_cache"},
    {T::progress_response, "process_workorder_progress"},
    {T::remote_forward, "process_remote_forward"},
    {T::update_fc_status, "process_update_fc_status"},
    {T::ctl_remote_exit, "process_ctl_remote_exit"},
    {T::get_settings, "process_settings_get"},
    {T::change_settings, "process_settings_change"},
    {T::send_max_changed_date, "process_max_changed_date"},
    {T::federate_clients, "process_federate_clients"},
    {T::cid_query, "process_cid_query"},
    {T::secondary_session_ticket, "process_secondary_session_ticket"},
    {T::ctl_event, "process_ctl_event"},
    {T::ctl_request, "process_ctl_request"},
    {T::tvp_start_backup_session, "process_tvp_start_backup_session"},
    {T::tvp_start_recover_session, "process_tvp_start_recover_session"},
    {T::tvp_end_session, "process_tvp_end_session"},
    {T::tvp_abort_session, "process_tvp_abort_session"},
    {T::tvp_update_session_progress, "process_tvp_update_session_progress"},
    {T::tvp_set_log_options, "process_tvp_set_log_options"},
    {T::tvp_log_message, "process_tvp_log_message"},
};

TEST(ctl_manbase_dispatch, every_type_reaches_its_handler) {
  ASSERT_EQ(kHandlerOfType.size(), 50u);  // 51 handlers, process_default among them
  // Both the dispatch table and the map above use the enumerators, so a renumbering would pass the
  // checks by name. These two lines pin the numbers themselves.
  ASSERT_EQ(T::tvp_start_recover_session, 58);
  ASSERT_EQ(T::tvp_end_session, 59);
  // The base only stores the table pointer and hands it out, so null is enough for these tests.
  recording_manager man(nullptr, new_state("W", 1));
  // 0 to 64 by their names, one above the table (its element is "unassigned") and a name no
  // table knows.
  std::vector<ctl_messagep> messages;
  // Runs up to 65. The dispatch table has 64 entries, so both 64 and 65 try the upper bound in
  // handler_of.
  for (int32_t type = 0; type <= T::end_of_mtype_enum + 1; ++type) messages.push_back(message_of(type));
  messages.push_back(ctl_messagep(new ctl_message(ustring("no_such_type"), ustring("1/2/3"))));

  for (const ctl_messagep& message : messages) {
    // Read back from the message, so the test assumes no number for the unknown name.
    const int32_t type = message->get_type();
    // Adds the element's tag to a failure, which would otherwise not show which message of the
    // loop was at fault.
    SCOPED_TRACE(message->element()->tag.c_str());
    // Emptied for each message, so the comparison below sees the calls of this one alone.
    man.calls.clear();
    EXPECT_TRUE(man.process_message(message, ctl_queuep()));
    // process_message deals with this type itself, so the result is true while no handler is
    // recorded.
    if (type == T::progress_request) {
      EXPECT_TRUE(man.calls.empty());
      continue;
    }
    const auto listed = kHandlerOfType.find(type);
    const std::string expected = listed == kHandlerOfType.end() ? "process_default" : listed->second;
    // Comparing the whole vector also catches a message that was dispatched twice.
    EXPECT_EQ(man.calls, std::vector<std::string>{expected});
  }
}

TEST(ctl_manbase_dispatch, the_handler_gets_the_reply_queue) {
  recording_manager man(nullptr, new_state("W", 1));
  ctl_queuep reply(new ctl_queue("reply"));
  EXPECT_TRUE(man.process_message(message_of(T::browse_contents), reply));
  EXPECT_TRUE(man.process_message(message_of(T::browse_contents), ctl_queuep()));
  // The outer parentheses keep the comma inside the braces from being read as a separator of macro
  // arguments.
  EXPECT_EQ(man.with_reply, (std::vector<bool>{true, false}));
}

TEST(ctl_manbase_dispatch, base_defaults_drop_all_but_shutdown_and_progress_requests) {
  plain_manager man(nullptr, new_state("W", 1));
  line_capture lines;
  for (int32_t type = 0; type <= T::end_of_mtype_enum + 1; ++type) {
    // These are the two ways to get true from the base: a handler that accepts, and the branch in
    // process_message that bypasses the handlers.
    const bool accepted = type == T::shutdown_connection || type == T::progress_request;
    EXPECT_EQ(man.process_message(message_of(type), ctl_queuep()), accepted) << type;
  }
  // Type 15 has no entry in the dispatch table and 64 lies just past its end; both must reach
  // process_default and be reported with number and name.
  EXPECT_TRUE(lines.contains("failed to process message type 15 workorder_received"));
  EXPECT_TRUE(lines.contains("failed to process message type 64 end_of_mtype_enum"));
  // Each refused type is logged with its number, so the absence of 31 and 38 confirms that the two
  // accepted types leave no warning.
  EXPECT_FALSE(lines.contains("failed to process message type 31"));
  EXPECT_FALSE(lines.contains("failed to process message type 38"));
}

TEST(ctl_manbase_dispatch, a_progress_request_is_kept_by_the_state_and_never_fails) {
  ctl_statep state = new_state("W", 1);
  plain_manager man(nullptr, state);
  ctl_messagep request = message_of(T::progress_request);
  EXPECT_TRUE(man.process_message(request, ctl_queuep()));
  // Compares the raw pointers, so the state must hand back the very same message object and not a
  // copy.
  EXPECT_EQ(state->pop_progress_request().get(), request.get());

  // Without a state the request has nowhere to go, yet the answer stays true and no failure is
  // logged.
  plain_manager stateless(nullptr, ctl_statep());
  line_capture lines;
  EXPECT_TRUE(stateless.process_message(message_of(T::progress_request), ctl_queuep()));
  EXPECT_FALSE(lines.contains("failed to process"));
}

TEST(ctl_manbase_dispatch, an_empty_or_unparsed_message_is_refused) {
  plain_manager man(nullptr, new_state("W", 1));
  line_capture lines;
  EXPECT_FALSE(man.process_message(ctl_messagep(), ctl_queuep()));
  EXPECT_TRUE(lines.contains("Null message encountered while processing!"));
  // The text lacks its closing bracket, so it does not parse. Its tag names the type that the base
  // accepts, so the false shows that the message was stopped before dispatch.
  EXPECT_FALSE(
      man.process_message(ctl_messagep(new ctl_message(ustring("<shutdown_connection ack=\"true\""))), ctl_queuep()));
  EXPECT_TRUE(lines.contains("invalid message!"));
}

// ---- The loop, run on the test's thread over a queue filled beforehand ----

TEST(ctl_manbase_loop, dispatches_what_the_queue_holds_then_ends_when_it_is_terminated) {
  ctl_statep state = new_state("W", 1);
  recording_manager man(nullptr, state);
  // Makes both dispatched messages fail, to show that the loop carries on after a failure.
  man.answer = false;
  ctl_messagep failing = message_of(T::workorder_received);
  // A recognisable value, searched for below to check that the error text built from the message
  // does not reveal it.
  failing->set_attr(ctl_attr::ticket, "s3cret");
  ASSERT_EQ(state->enq_recv(failing, ctl_queuep()), ctl_queue::enqueued_ret);
  // Put on the queue directly and not through wake, so no announcement is counted and the loop
  // must report it as an error.
  ASSERT_EQ(state->recv_queue()->enqueue(ctl_messagep(), ctl_queuep()), ctl_queue::enqueued_ret);
  ASSERT_EQ(state->enq_recv(message_of(T::snapup), ctl_queuep()), ctl_queue::enqueued_ret);
  // Terminated before the loop starts: what was already queued must still be delivered, and only
  // then does the dequeue report termination.
  state->recv_queue()->terminate(false);

  line_capture lines;
  man.dequeue_loop();
  // Two calls for three queued entries, since the empty one in the middle reaches no handler.
  EXPECT_EQ(man.calls, (std::vector<std::string>{"process_default", "process_snapup"}));
  EXPECT_TRUE(lines.contains("<6676>Null CTL message received on non-terminated queue"));
  EXPECT_TRUE(lines.contains("failed to process message type 15 workorder_received"));
  // Matches only up to the tag, so the check does not depend on how the attributes are printed.
  EXPECT_TRUE(lines.contains("<6677>Error processing CTL message \"<workorder_received"));
  EXPECT_TRUE(lines.contains("failed to process message type 11 snapup"));
  EXPECT_FALSE(lines.contains("s3cret"));
  // Zero shows that the loop left through termination and did not sit out a wait.
  EXPECT_EQ(man.timeouts, 0);
}

TEST(ctl_manbase_loop, a_request_without_a_reply_queue_is_reported_and_still_handled) {
  // The test creates the queue itself, so it can fill and terminate it without going through the
  // state.
  ctl_queuep recv(new ctl_queue("recv"));
  recording_manager man(nullptr, new_state("W", 1, recv));
  ctl_messagep request = message_of(T::status_get);
  request->set_ack(true);
  ASSERT_EQ(recv->enqueue(request, ctl_queuep()), ctl_queue::enqueued_ret);
  recv->terminate(false);
  line_capture lines;
  man.dequeue_loop();
  EXPECT_TRUE(lines.contains("message needs ack, but received null response queue!"));
  EXPECT_EQ(man.calls, std::vector<std::string>{"process_status_get"});
}

TEST(ctl_manbase_loop, a_time_out_asks_dequeue_loop_timeout_which_may_end_the_loop) {
  ctl_statep state = new_state("W", 1);
  recording_manager man(nullptr, state);
  // One second is the shortest limited wait; 0 would wait without limit on this empty queue and
  // hang the test.
  man.set_dequeue_timeout(1);
  man.timeouts_before_stop = 2;  // waits again once, then stops
  man.dequeue_loop();
  EXPECT_EQ(man.timeouts, 2);
  EXPECT_TRUE(man.calls.empty());
  // The queue is still live, so it was the override's false that ended the loop.
  EXPECT_FALSE(state->recv_queue()->is_terminated());
}

// A receive queue whose dequeue answers null_ret, as a queue that cannot serve.
class null_queue : public ctl_queue {
 public:
  using ctl_queue::ctl_queue;
  // Returns at once whatever the wait, and leaves both output handles untouched.
  retcode dequeue(ctl_messagep&, ctl_queuep&, uint32_t) override { return null_ret; }
};

TEST(ctl_manbase_loop, ends_on_null_ret_and_without_a_state) {
  line_capture lines;
  recording_manager null_answer(nullptr, new_state("W", 1, ctl_queuep(new null_queue("recv"))));
  null_answer.dequeue_loop();
  EXPECT_TRUE(lines.contains("recv_queuep is null"));

  // Both halves look for the same text, so the first half's line must go before the second can
  // prove anything.
  lines.clear();
  plain_manager stateless(nullptr, ctl_statep());
  EXPECT_EQ(stateless.getname(), "ctl_manbase");
  stateless.dequeue_loop();
  EXPECT_TRUE(lines.contains("recv_queuep is null"));
  // Starts as true to show that dequeue_single resets it even when it returns early for want of a
  // queue.
  bool terminated = true;
  EXPECT_FALSE(stateless.dequeue_single(terminated));
  EXPECT_FALSE(terminated);
}

TEST(ctl_manbase_threads, runs_on_its_own_thread_until_the_queue_is_terminated) {
  ctl_statep state = new_state("W", 7);
  recording_manager man(nullptr, state);
  EXPECT_EQ(man.getname(), "ctl_manbase-W#7");
  man.start();
  // Posted from the test's thread while the manager's thread may already be waiting, which is how
  // other threads reach a running manager.
  EXPECT_TRUE(man.post_recv(message_of(T::pause), ctl_queuep()));
  EXPECT_TRUE(man.post_recv(message_of(T::resume), ctl_queuep()));
  state->recv_queue()->terminate(false);
  // Waits until the loop has drained the queue and ended; only then can calls be read, and man
  // destroyed, without racing the thread.
  man.join();
  EXPECT_EQ(man.calls, (std::vector<std::string>{"process_pause", "process_resume"}));
}

TEST(ctl_manbase_loop, traces_under_the_manager_bit_only) {
  // The tracing switch and the flag word outlive this test, so both are saved here and put back at
  // the end.
  const bool was_tracing = debug::tracing();
  debug::set_tracing(true);
  const uint32_t old_word = xflag[14];
  // The first pass has the manager bit set and the second has it clear, while general tracing
  // stays on in both.
  for (const uint32_t word : {0x800u, 0u}) {
    xflag[14] = word;
    ctl_statep state = new_state("W", 1);
    plain_manager man(nullptr, state);
    ASSERT_EQ(state->enq_recv(message_of(T::snapup), ctl_queuep()), ctl_queue::enqueued_ret);
    ASSERT_EQ(state->enq_recv(message_of(T::tvp_end_session), ctl_queuep()), ctl_queue::enqueued_ret);
    state->recv_queue()->terminate(false);
    // Created anew in each pass, so lines from the pass with the bit set cannot satisfy or spoil
    // the checks of the next.
    line_capture lines;
    man.dequeue_loop();
    const bool on = word != 0;
    // Both queued types have handlers of the tracing kind; a handler that drops silently would
    // show nothing in either pass.
    EXPECT_EQ(lines.contains("ctl_manbase::process_snapup"), on);
    EXPECT_EQ(lines.contains("ctl_manbase::process_tvp_end_session"), on);
    EXPECT_EQ(lines.contains("ctl_manbase::dequeue_loop() exiting queuetermd:1 running"), on);
    // Written whenever tracing is on.
    EXPECT_TRUE(lines.contains("ctl_manbase::process_message() done"));
  }
  xflag[14] = old_word;
  debug::set_tracing(was_tracing);
}

// ---- Queue helpers ----

TEST(ctl_manbase_queues, post_and_enqueue_report_the_queues_answer) {
  ctl_statep state = new_state("W", 1);
  plain_manager man(nullptr, state);
  EXPECT_TRUE(man.post_send(message_of(T::sessionprogress), ctl_queuep()));
  ctl_messagep out;
  ctl_queuep reply;
  // Takes back what post_send queued, which shows that it went to the send queue and kept its
  // type.
  EXPECT_EQ(man.deq_send(out, reply, 1), ctl_queue::dequeued_ret);
  EXPECT_EQ(out->get_type(), T::sessionprogress);
  state->recv_queue()->terminate(false);
  // The same refusal seen both ways: post_recv gives a bare false, while enq_recv gives the
  // queue's own code.
  EXPECT_FALSE(man.post_recv(message_of(T::pause), ctl_queuep()));
  EXPECT_EQ(man.enq_recv(message_of(T::pause), ctl_queuep()), ctl_queue::terminated_ret);

  line_capture lines;
  // With no state, each helper must answer null_ret by itself and log its own warning.
  plain_manager stateless(nullptr, ctl_statep());
  EXPECT_EQ(stateless.enq_recv(message_of(T::pause), ctl_queuep()), ctl_queue::null_ret);
  EXPECT_EQ(stateless.enq_send(message_of(T::pause), ctl_queuep()), ctl_queue::null_ret);
  EXPECT_EQ(stateless.deq_recv(out, reply, 1), ctl_queue::null_ret);
  EXPECT_EQ(stateless.deq_send(out, reply, 1), ctl_queue::null_ret);
  EXPECT_FALSE(stateless.post_send(message_of(T::pause), ctl_queuep()));
  // The texts are matched letter for letter, so a change of wording in the manager has to be made
  // here as well.
  for (const char* text :
       {"Null statep while placing message on recv queue!", "Null statep while placing message on send_queue",
        "null statep while removing message from recv_queue!", "Null statep while removing message frmo send_queue!"})
    EXPECT_TRUE(lines.contains(text)) << text;
}

TEST(ctl_manbase_queues, enqueue_response_needs_a_response_and_a_live_queue) {
  plain_manager man(nullptr, new_state("W", 1));
  ctl_queuep reply(new ctl_queue("reply"));
  line_capture lines;
  EXPECT_TRUE(man.enqueue_response(message_of(T::status_get), reply));
  // The refused calls that follow must not be confused with this one, the only response the queue
  // takes.
  EXPECT_EQ(reply->count(), 1);
  EXPECT_FALSE(man.enqueue_response(ctl_messagep(), reply));
  EXPECT_TRUE(lines.contains("Received null response message while enquing!"));
  EXPECT_FALSE(man.enqueue_response(message_of(T::status_get), ctl_queuep()));
  EXPECT_TRUE(lines.contains("Received null response queue while enquing!"));
  reply->terminate(false);
  EXPECT_FALSE(man.enqueue_response(message_of(T::status_get), reply));
  // Pins the number logged when the reply queue has been terminated, since the warning prints the
  // code as an integer.
  EXPECT_TRUE(lines.contains("Enqueue returned 5! while enquing response"));
}

}  // namespace

}  // namespace ctl_manbase_tests
