// The plug-in's supervisor over in-process queues with a driver stand-in: one work order per
// process, cancel before and during it, the exit code of a work order (the rule table, errors in
// the user log, a failed browse before it), the final summary of three engine runs against its
// golden document, progress relayed to the agent, the wait after the final summary (and its end
// when the agent shuts the connection down), and what only the agent may send dropped when a
// local peer sends it (through the local listener, or posted by a manager).
#include "sqlplugin/shell/qksql_ctl_sup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/exitcodes.h"
#include "capture.h"
#include "ctl/ctl_connection.h"
#include "ctl/ctl_keys_test_support.h"
#include "ctl/ctl_listen.h"
#include "options/uapp.h"
#include "sqlplugin/shell/qksql_ctl_sup_test_support.h"

namespace qksql_ctl_sup_tests {

namespace {

using namespace sup_test;
using t = ctl_message::type;

// Waits up to seconds for the condition.
template <class Condition>
bool eventually(Condition condition, int seconds = 10) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (condition()) return true;
    usleep(10000);
  }
  return condition();
}

// The end of a work order as the agent sees it: the final summary, then stop_progress_qktar, both
// the run's last words, which the channel sends also once the run stage is final (a cancel or a
// failure the driver posted).
ctl_messagep final_summary_of(harness& h) {
  ctl_messagep summary = h.sent();
  if (!summary || summary->get_type() != t::status_wrapup_summary) {
    ADD_FAILURE() << "expected the final summary";
    return ctl_messagep();
  }
  EXPECT_TRUE(summary->last_word());
  const ctl_messagep stop = h.sent();
  EXPECT_TRUE(stop && stop->get_type() == t::stop_progress_qktar && stop->last_word());
  if (stop) {
    EXPECT_STREQ(stop->get_wid().image(true).c_str(), kWorkOrder);
  }
  return summary;
}

class qksql_ctl_sup_threads : public traced_test {};

TEST_F(qksql_ctl_sup_threads, one_work_order_per_process) {
  user_log log;
  line_capture lines;
  harness h({.expanded = 3, .lost = 0, .snapview = 1});
  h.start();
  ASSERT_EQ(h.from_agent(work_order(t::restore)), ctl_queue::enqueued_ret);
  ASSERT_TRUE(eventually([&] { return h.drivers_made.load() == 1; }));
  EXPECT_EQ(h.driver_types.front(), t::restore);
  // Every later work order is refused with a Warning naming it; the running one goes on.
  h.from_agent(work_order(t::snapup));
  h.from_agent(work_order(t::validate));
  // The refusal's Warning is the handler's last step, after its trace line: wait for it.
  ASSERT_TRUE(eventually([&] { return log.contains("The validate work order "); }));
  EXPECT_TRUE(lines.contains("qksql_ctl_sup::process_restore(validate)() Already working on something!"));
  EXPECT_TRUE(lines.contains("qksql_ctl_sup::process_snapup() Already working on something!"));
  EXPECT_TRUE(log.contains(std::string("Warning <0000>: The snapup work order ") + kWorkOrder +
                           " from the agent was refused: this qksql runs work order " + kWorkOrder));
  EXPECT_FALSE(log.contains("<6677>"));
  EXPECT_EQ(h.drivers_made.load(), 1);

  h.driver()->finish();
  const ctl_messagep summary = final_summary_of(h);
  // A refusal is no error of the work order: it ends as it would have, and the process and the
  // summary say the same.
  EXPECT_EQ(h.ended(), EXIT_OK);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->get_int(ctl_message::attr::errorcode), 0);
  EXPECT_TRUE(log.contains("Final summary generated subwork 3, cancelled/aborted 0, snapview 1, exitcode 0"));
}

TEST_F(qksql_ctl_sup_threads, cancel_before_a_work_order_ends_the_process) {
  line_capture lines;
  harness h;
  h.start();
  h.from_agent(ctl_messagep(new ctl_message(t::cancel)));
  EXPECT_EQ(h.ended(), EXIT_CANCELED);
  EXPECT_TRUE(lines.contains("Cancel request received - no assistant"));
  EXPECT_EQ(h.sup->get_send_queue()->count(), 0);
  EXPECT_EQ(h.drivers_made.load(), 0);
}

TEST_F(qksql_ctl_sup_threads, cancel_during_a_work_order_is_its_exit_code) {
  line_capture lines;
  // Counters that would give success.
  harness h({.expanded = 5, .lost = 0, .snapview = 1});
  h.start();
  h.from_agent(work_order(t::snapup));
  ASSERT_TRUE(eventually([&] { return h.drivers_made.load() == 1; }));
  h.from_agent(ctl_messagep(new ctl_message(t::cancel)));
  ASSERT_TRUE(eventually([&] { return h.driver()->terminated.load(); }));
  EXPECT_TRUE(lines.contains("Cancel request received"));
  EXPECT_EQ(runstage::exit_code(), EXIT_ABORT);  // the driver's steps stop at their next check
  const ctl_messagep summary = final_summary_of(h);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->get_int(ctl_message::attr::errorcode), 10013);
  EXPECT_EQ(h.ended(), EXIT_CANCELED);
}

// A cancel that comes once the final summary is out (the agent's answer to it, say) finds nothing to
// cancel: the process ends with the code its summary gave.
TEST_F(qksql_ctl_sup_threads, a_cancel_after_the_final_summary_changes_nothing) {
  line_capture lines;
  harness h({.expanded = 2, .lost = 0, .snapview = 2});
  // The wait after the summary is long enough for the cancel to come within it (a second, scaled).
  h.options.afterfinalwrapupdelaysecs = 100;
  h.start();
  h.from_agent(work_order(t::snapup));
  ASSERT_TRUE(eventually([&] { return h.drivers_made.load() == 1; }));
  h.driver()->finish();
  const ctl_messagep summary = final_summary_of(h);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->get_int(ctl_message::attr::errorcode), 0);
  h.from_agent(ctl_messagep(new ctl_message(t::cancel)));
  EXPECT_EQ(h.ended(), EXIT_OK);
  EXPECT_TRUE(lines.contains("Cancel request received after the work order's final summary: nothing to cancel"));
  EXPECT_FALSE(h.driver()->terminated.load());
}

// What the agent delivers from another replica's agent (initiator_agent_ip set) counts only for a
// work order on a group, from a replica it chose: this one runs on no group, so a status, a
// replica's progress and a wrap-up summary from 127.0.0.4 are each refused with a Warning naming
// the sender. The summary is not stored (its label and bytes reach no final summary), and the
// refusals are no errors: the work order ends as it would have.
TEST_F(qksql_ctl_sup_threads, a_replica_message_the_work_order_does_not_take_is_refused_with_a_warning) {
  user_log log;
  harness h({.expanded = 1, .snapview = 1});
  h.start();
  h.from_agent(work_order(t::snapup));
  ASSERT_TRUE(eventually([&] { return h.drivers_made.load() == 1; }));
  ctl_messagep status(new ctl_message(t::update_fc_status));
  status->set_update_fc_status(4, xml_messagep());  // SUBWORKORDER_STARTED
  ctl_messagep progress(new ctl_message(t::workorder_status));
  progress->set_req_workorder_status(pidtype("SQL", 3006), subwid(widtype::parse(kWorkOrder), 100));
  const ctl_messagep wrapup = three_wrapups().front();
  for (const ctl_messagep& m : {status, progress, wrapup}) {
    m->set_initiator_agent_ip("127.0.0.4");
    ASSERT_EQ(h.from_agent(m), ctl_queue::enqueued_ret);
  }
  for (const char* type : {"update_fc_status", "workorder_status", "status_wrapup_summary"})
    ASSERT_TRUE(eventually([&] {
      return log.contains(std::string("Warning <0000>: The ") + type + " from 127.0.0.4 was refused: ");
    })) << type;
  EXPECT_EQ(h.driver()->summaries().count(), 0);
  EXPECT_EQ(h.sup->get_send_queue()->count(), 0);  // no progress relayed, nothing started
  h.driver()->finish();
  const ctl_messagep summary = final_summary_of(h);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->get_int(ctl_message::attr::errorcode), 0);
  EXPECT_EQ(h.ended(), EXIT_OK);
  EXPECT_FALSE(log.contains("<6677>"));
}

// Without a delay after the final summary the supervisor waits for the application's cancel (in a
// child process: the cancel event is never reset).
TEST_F(qksql_ctl_sup_threads, without_a_delay_the_end_waits_for_the_applications_cancel) {
  EXPECT_EXIT(
      {
        harness h({.expanded = 1, .snapview = 1});
        h.options.afterfinalwrapupdelaysecs = 0;
        h.start();
        h.from_agent(work_order(t::snapup));
        bool ok = eventually([&] { return h.drivers_made.load() == 1; });
        h.driver()->finish();
        ok = ok && h.sent() && h.sent();  // the final summary and stop_progress_qktar
        // A delay of one second would have ended a hundred times over (QK_TIME_SCALE).
        usleep(500000);
        ok = ok && !h.sup->get_recv_queue()->is_terminated();
        uapp::cancel();
        ok = ok && h.ended() == EXIT_OK;
        h.driver()->join();  // every thread joined before the child ends
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The agent shuts its connection down once it has the last words: the supervisor then ends without
// waiting out its delay (30 seconds here at QK_TIME_SCALE, beyond the test's own wait), whether
// the shutdown comes during the wait or before it. Before it, the work order still runs to its end.
TEST_F(qksql_ctl_sup_threads, the_agents_shutdown_ends_the_wait_after_the_final_summary) {
  for (const bool during_the_wait : {true, false}) {
    SCOPED_TRACE(during_the_wait ? "shutdown during the wait" : "shutdown before the final summary");
    harness h({.expanded = 1, .snapview = 1});
    h.options.afterfinalwrapupdelaysecs = 3000;
    h.start();
    h.from_agent(work_order(t::snapup));
    ASSERT_TRUE(eventually([&] { return h.drivers_made.load() == 1; }));
    const ctl_messagep shutdown(new ctl_message(t::shutdown_connection));
    if (!during_the_wait) {
      h.from_agent(shutdown);
      usleep(100000);
      EXPECT_FALSE(h.driver()->terminated.load());
      EXPECT_FALSE(h.sup->get_recv_queue()->is_terminated());
    }
    h.driver()->finish();
    ASSERT_TRUE(final_summary_of(h));
    if (during_the_wait) h.from_agent(shutdown);
    EXPECT_TRUE(eventually([&] { return h.sup->get_recv_queue()->is_terminated(); }));
    EXPECT_EQ(h.ended(), EXIT_OK);
  }
}

// The exit code from the driver's counters (expanded, cancelled or aborted, placed in the merged
// backup, a metadata request's code, databases skipped with an error, an empty expansion the
// driver posted) and the work order's errors in the user log; the final summary's error code says
// the same.
TEST_F(qksql_ctl_sup_threads, exit_codes_of_work_orders) {
  struct row {
    const char* name;
    driver_plan plan;
    int errors_before;  // logged before the work order came (a failed browse, say)
    int errors_logged;  // logged while it runs
    int32_t exit_code;
  } rows[] = {
      {"all placed", {.expanded = 5, .lost = 0, .snapview = 1}, 0, 0, EXIT_OK},
      {"some lost", {.expanded = 5, .lost = 2, .snapview = 1}, 0, 0, EXIT_OK_WITH_ERRORS},
      // Every target lost: the rule's literal 1 is no code a summary can carry (it reads as
      // EXIT_MISC there), so exit and summary say EXIT_MISC alike.
      {"all of several lost", {.expanded = 5, .lost = 5, .snapview = 1}, 0, 0, EXIT_MISC},
      {"the one lost", {.expanded = 1, .lost = 1, .snapview = 1}, 0, 0, EXIT_MISC},
      {"none placed", {.expanded = 5, .lost = 0, .snapview = 0}, 0, 0, EXIT_MISC},
      {"nothing expanded", {.expanded = 0, .snapview = 0, .posted = EXIT_TARGETLIST}, 0, 1, EXIT_TARGETLIST},
      {"metadata shown", {.snapview = 0, .metadata_exitcode = 0}, 0, 0, EXIT_OK},
      {"metadata refused", {.snapview = 0, .metadata_exitcode = EXIT_BAD_FLAGS}, 0, 0, EXIT_BAD_FLAGS},
      // Errors in the user log make a success EXIT_OK_WITH_ERRORS, whether or not they are the
      // skipped databases' (the rule that took only those let the process report success while
      // its summary reported failure).
      {"errors as many as skipped", {.expanded = 5, .snapview = 1, .skipped_with_error = 3}, 0, 3, EXIT_OK_WITH_ERRORS},
      {"errors beside skipped", {.expanded = 5, .snapview = 1, .skipped_with_error = 2}, 0, 3, EXIT_OK_WITH_ERRORS},
      {"errors of a failure", {.expanded = 5, .lost = 5, .snapview = 1}, 0, 1, EXIT_MISC},
      // Errors the process wrote before the work order are not its own.
      {"errors before it", {.expanded = 5, .snapview = 1}, 3, 0, EXIT_OK},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    user_log log;
    harness h(r.plan);
    h.start();
    for (int i = 0; i < r.errors_before; ++i) output::msg(output::MSG_ERROR, "<0042>instance %d not listed", i);
    h.from_agent(work_order(t::snapup));
    ASSERT_TRUE(eventually([&] { return h.drivers_made.load() == 1; }));
    for (int i = 0; i < r.errors_logged; ++i) output::msg(output::MSG_ERROR, "<0042>database %d skipped", i);
    h.driver()->finish();
    const ctl_messagep summary = final_summary_of(h);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->get_int(ctl_message::attr::errorcode), ctl_message::wrapup_errorcode(r.exit_code));
    EXPECT_EQ(h.ended(), r.exit_code);
    runstage::reset();
  }
}

// A browse that fails writes its Error lines to the user log (here: the SQL access layer cannot be
// loaded); they are the process's, not the later work order's, which ends in success.
TEST_F(qksql_ctl_sup_threads, a_failed_browse_is_no_failure_of_a_later_work_order) {
  user_log log;
  harness h({.expanded = 5, .lost = 0, .snapview = 1});
  h.start();
  // Without a simulated estate there is no instance to list.
  ctl_messagep request(new ctl_message(t::browse_contents));
  request->set_req_browse_contents(pidtype("SQL", 3006), ustring());
  request->set_ack(true);
  const ctl_queuep reply(new ctl_queue("reply"));
  h.from_agent(request, reply);
  ctl_messagep answer;
  ctl_queuep none;
  ASSERT_EQ(reply->dequeue(answer, none, 10), ctl_queue::dequeued_ret);
  EXPECT_EQ(answer->get_int(ctl_message::attr::maxelems), -1);
  EXPECT_EQ(h.sup->get_exit_code(), EXIT_MISC);
  EXPECT_TRUE(log.contains("Unable to load any of SMO managed DLL files."));

  h.from_agent(work_order(t::snapup));
  ASSERT_TRUE(eventually([&] { return h.drivers_made.load() == 1; }));
  h.driver()->finish();
  const ctl_messagep summary = final_summary_of(h);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->get_int(ctl_message::attr::errorcode), 0);
  EXPECT_EQ(h.ended(), EXIT_OK);
}

// Three engine runs' wrap-ups (sup_test::three_wrapups), posted as the engines' managers post them,
// merged into the final summary: the summed SUMMARY and dirstats (the view merge's left out; "0"
// for the text both streams carry), the view merge's session under the work order's id and the
// session ticket's id, every error summary with the plug-in's own, the earliest start and latest
// finish (a run without a finish changes nothing), and, since the counters found nothing wrong,
// the exit code of the runs: the failed view merge's 10065 (EXIT_MISC), not hidden by the stream
// that ended well (10000) after the one that failed (10005). The merge failed, so the store shows
// no backup of it: the session names no label.
TEST_F(qksql_ctl_sup_threads, final_summary_of_three_runs) {
  harness h({.expanded = 2, .lost = 0, .snapview = 1, .ticket_id = "4711"});
  h.start();
  h.from_agent(work_order(t::snapup));
  ASSERT_TRUE(eventually([&] { return h.drivers_made.load() == 1; }));
  for (const ctl_messagep& m : three_wrapups()) ASSERT_EQ(h.from_local(m), ctl_queue::enqueued_ret);
  ASSERT_TRUE(eventually([&] { return h.driver()->summaries().count() == 3; }));
  // The backups' wrap-ups name their targets, once each.
  const stringlist targets = h.driver()->wrapup_targets();
  EXPECT_STREQ(targets.join(',').c_str(), "SQLDEMO\\Sales/f-0.stream0,/a_b/c/");

  h.driver()->finish();
  const ctl_messagep summary = final_summary_of(h);
  EXPECT_EQ(canonical_without_mid(summary), browse_test_support::canonical(read_shell_testdata("final_summary.xml")));
  EXPECT_EQ(h.ended(), EXIT_MISC);
}

TEST_F(qksql_ctl_sup_threads, engine_progress_is_relayed_as_the_work_orders) {
  harness h({.expanded = 1, .snapview = 1});
  h.start();
  const auto status = [](int32_t seq, const char* snapctime) {
    ctl_messagep progress(new ctl_message(t::sessionprogress));
    xml_messagep body(new xml_message(
        ustring(
            R"(<sessionprogress time="3" files="1" bytes="4096"><dataprocessed kbytes="4"/><datasent kbytes="2"/></sessionprogress>)"),
        false, false));
    if (snapctime) body->set("snapctime", snapctime);
    progress->set_sessionprogress(body, 4096, "f-0.stream0", 8192, "SQLDEMO", at(0, 1, 0), false);
    ctl_messagep m(new ctl_message(t::workorder_status));
    const widtype wid = subwid(widtype::parse(kWorkOrder), seq);
    m->set_req_workorder_status(pidtype("SQL", 3006), wid);
    m->set_res_workorder_status(id_record("c0ffee"), pidtype("SQL", 3006), wid, at(0, 0, 0), 0, progress, ustring(),
                                false, datetime(), 0, ustring());
    return m;
  };
  // Before the work order there is nothing to report it as.
  h.from_local(status(1, nullptr));
  h.from_agent(work_order(t::snapup));
  ASSERT_TRUE(eventually([&] { return h.drivers_made.load() == 1; }));
  h.from_local(status(1, "1734170460"));
  ctl_messagep m = h.sent();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_type(), t::start_progress_qktar);
  ctl_messagep order;
  ASSERT_TRUE(m->get_arg_start_progress_qktar(order));
  EXPECT_EQ(order->get_type(), t::snapup);
  m = h.sent();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_type(), t::workorder_status);
  EXPECT_STREQ(m->get_wid().image(true).c_str(), kWorkOrder);
  EXPECT_EQ(h.driver()->snapupcreatetime(), 1734170460);
  // start_progress_qktar goes out once; the creation time is taken once.
  h.from_local(status(2, "1"));
  m = h.sent();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_type(), t::workorder_status);
  EXPECT_EQ(h.driver()->snapupcreatetime(), 1734170460);

  h.driver()->finish();
  final_summary_of(h);
  EXPECT_EQ(h.ended(), EXIT_OK);
}

// Work orders, cancels and the statuses of other replicas come only from the agent: sent by a
// peer of the local listener (the console path, let in for the test), or posted by a manager of
// the process, they are dropped with a trace, and the supervisor goes on.
TEST_F(qksql_ctl_sup_threads, what_only_the_agent_may_send_is_dropped_from_elsewhere) {
  test_keys keys;
  ASSERT_TRUE(keys.ok());
  line_capture lines;
  harness h({.expanded = 1, .snapview = 1});
  const ctl_listenp listener(new ctl_listen(&h.table));
  listener->set_accept_console(true);
  h.table.set_listen(listener);
  h.start();
  listener->start();
  const int32_t port = h.table.get_listen_port(5000);
  ASSERT_GT(port, 0);

  ctl_table peer_table;
  const ctl_statep peer(new ctl_state(id_record(), pidtype("scc", 101), widtype::parse(kWorkOrder), "console",
                                      ctl_queuep(), ctl_queuep()));
  const ctl_connectionp connection(new ctl_connection(&peer_table, peer, ipaddr("127.0.0.1", port)));
  ASSERT_TRUE(connection->handshake(ctl_messagep(), "", 0, 0, ustring()));

  std::vector<ctl_messagep> forged = {work_order(t::snapup), work_order(t::restore), work_order(t::validate),
                                      ctl_messagep(new ctl_message(t::cancel)),
                                      ctl_messagep(new ctl_message(t::update_fc_status))};
  for (const ctl_messagep& m : three_wrapups()) {
    m->set_initiator_agent_ip("10.0.0.7");
    forged.push_back(m);
  }
  for (const ctl_messagep& m : forged) ASSERT_EQ(peer->enq_send(m, ctl_queuep()), ctl_queue::enqueued_ret);
  // The same from inside the process.
  h.from_local(ctl_messagep(new ctl_message(t::cancel)));
  const auto dropped = [&] {
    int n = 0;
    for (const std::string& line : lines.lines())
      n += line.find("dropped") != std::string::npos &&
           line.find("taken only from the agent's connection") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return dropped() == static_cast<int>(forged.size()) + 1; }));
  EXPECT_TRUE(lines.contains("qksql_ctl_sup::process_message() dropped update_fc_status"));
  EXPECT_EQ(h.drivers_made.load(), 0);
  EXPECT_EQ(h.sup->get_exit_code(), 0);

  // The agent's own work order and cancel are taken.
  h.from_agent(work_order(t::snapup));
  ASSERT_TRUE(eventually([&] { return h.drivers_made.load() == 1; }));
  // Only the driver says when it has ended: a driver's end from anyone else while it runs is
  // dropped, and the work order goes on.
  ctl_messagep forged_end(new ctl_message(t::ctl_assist_exit));
  forged_end->setkey(kWorkOrder);
  ASSERT_EQ(peer->enq_send(forged_end, ctl_queuep()), ctl_queue::enqueued_ret);
  h.from_local(ctl_messagep(new ctl_message(t::ctl_assist_exit)));
  ASSERT_TRUE(eventually([&] {
    int n = 0;
    for (const std::string& line : lines.lines())
      n += line.find("dropped ctl_assist_exit: the driver has not ended") != std::string::npos;
    return n == 2;
  }));
  EXPECT_EQ(h.sup->get_send_queue()->count(), 0);
  h.from_agent(ctl_messagep(new ctl_message(t::cancel)));
  final_summary_of(h);
  EXPECT_EQ(h.ended(), EXIT_CANCELED);
  connection->terminate(false, true);
}

TEST_F(qksql_ctl_sup_threads, create_starts_the_supervisor_and_the_listener) {
  qksql_config_flags options;
  ctl_table table;
  const ctl_supp sup =
      qksql_ctl_sup::create(pidtype("SQL", 3006), widtype::parse(kWorkOrder), options, table, qksql_assist::factory());
  ASSERT_TRUE(sup);
  EXPECT_EQ(table.get_sup().get(), sup.get());
  EXPECT_GT(table.get_listen_port(5000), 0);
  // Without a driver a work order is refused with an Error naming its kind.
  line_capture lines;
  static_cast<qksql_ctl_sup*>(sup.get())->agent_queue()->enqueue(work_order(t::validate), ctl_queuep());
  ASSERT_TRUE(
      eventually([&] { return lines.contains("No driver for validate work orders is built into this qksql"); }));
  static_cast<qksql_ctl_sup*>(sup.get())->agent_queue()->enqueue(ctl_messagep(new ctl_message(t::cancel)),
                                                                 ctl_queuep());
  sup->join();
  EXPECT_EQ(sup->get_exit_code(), EXIT_CANCELED);
}

}  // namespace

}  // namespace qksql_ctl_sup_tests
