// The availability-group code without agents: the choice of the backing-up replica, the manager's
// clients, statuses, wake-up tokens and sub-work orders, and the agents' answers, with an in-test
// agent on the supervisor's send queue.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/exitcodes.h"
#include "base/runstage.h"
#include "capture.h"
#include "ctl/ctl_message.h"
#include "ctl/ctl_queue.h"
#include "sqlplugin/tasks/qksql_availability_group.h"
#include "sqlplugin/tasks/qksql_iac_manager.h"
#include "options/workorder_flags.h"
#include "xml/workorder.h"

namespace {

std::string s(const ustring& u) { return u.to_std(); }

struct replica_row {
  const char* name;
  const char* role;
  const char* mode;
  const char* connection;
  double priority;
};

std::vector<qksql_replicap> make_replicas(const std::vector<replica_row>& rows) {
  std::vector<qksql_replicap> out;
  for (const replica_row& r : rows) {
    qksql_replicap replica(new qksql_replica(ustring(r.name), 0, ustring("127.0.0.1")));
    replica->set_role(ustring(r.role));
    replica->set_availability_mode(ustring(r.mode));
    replica->set_connection_mode(ustring(r.connection));
    replica->set_backup_priority(r.priority);
    out.push_back(replica);
  }
  return out;
}

ctl_messagep workorder_message(int32_t type) {
  workorder order(ustring(ctl_message::type_image(type)), pidtype(ustring("SQL"), 3006),
                  widtype::parse("AGT-7#1"));
  order.add_elem(ustring("SQLNODE1/Sales"));
  return ctl_messagep(new ctl_message(order.get_message()));
}

// The local agent as the plug-in sees it through the supervisor's send queue: answers every
// remote_forward with the given error number and records what was forwarded.
class in_test_agent {
 public:
  explicit in_test_agent(std::function<int32_t(const ctl_messagep& inner, const ustring& address)> answer)
      : answer_(std::move(answer)), queue_(new ctl_queue(ustring("sup-send"))) {
    thread_ = std::thread([this] { run(); });
  }
  ~in_test_agent() {
    queue_->terminate(false);
    thread_.join();
  }
  const ctl_queuep& queue() const { return queue_; }
  std::vector<std::pair<std::string, ctl_messagep>> forwarded() {
    std::lock_guard<std::mutex> hold(lock_);
    return forwarded_;
  }

 private:
  void run() {
    for (;;) {
      ctl_messagep message;
      ctl_queuep reply;
      if (queue_->dequeue(message, reply, 0) != ctl_queue::dequeued_ret) return;
      ctl_messagep inner;
      ustring address;
      int32_t port = 0;
      int32_t timeout = 0;
      if (!message->get_req_remote_forward(inner, address, port, timeout)) continue;
      {
        std::lock_guard<std::mutex> hold(lock_);
        forwarded_.emplace_back(s(address), inner);
      }
      const int32_t error_number = answer_(inner, address);
      if (!reply) continue;
      ctl_messagep answer(new ctl_message(ctl_message::type::remote_forward));
      if (error_number >= 0) answer->set_res_remote_forward(error_number, ctl_messagep());
      if (error_number == -2) answer = ctl_messagep(new ctl_message(ctl_message::type::cancel));
      reply->enqueue(answer);
    }
  }

  std::function<int32_t(const ctl_messagep&, const ustring&)> answer_;
  ctl_queuep queue_;
  std::mutex lock_;
  std::vector<std::pair<std::string, ctl_messagep>> forwarded_;
  std::thread thread_;
};

ag_settings primary_settings() {
  ag_settings o;
  o.primary = true;
  o.hostname = "agsalesl";
  o.acport = 28002;
  o.vardir = "/var/lib/qk";
  o.subworkorder_timeout = 1;
  o.secondary_replica_timeout = 1;
  return o;
}

// ---- The choice of the backing-up replica ----

TEST(qksql_availability_group, secondary_choice_prefers_synchronous_then_priority_then_list_order) {
  const replica_row primary{"NODE0", "PRIMARY", "SynchronousCommit", "AllowAllConnections", 50};
  struct row {
    const char* what;
    std::vector<replica_row> secondaries;
    const char* chosen;  // "" for none
  } rows[] = {
      {"equal priorities: the first in list order",
       {{"NODE1", "SECONDARY", "SynchronousCommit", "AllowAllConnections", 50},
        {"NODE2", "SECONDARY", "SynchronousCommit", "AllowAllConnections", 50}},
       "NODE1"},
      {"the higher priority of one mode",
       {{"NODE1", "SECONDARY", "SynchronousCommit", "AllowAllConnections", 20},
        {"NODE2", "SECONDARY", "SynchronousCommit", "AllowAllConnections", 60}},
       "NODE2"},
      {"synchronous with a low priority beats asynchronous with a high one",
       {{"NODE1", "SECONDARY", "AsynchronousCommit", "AllowAllConnections", 90},
        {"NODE2", "SECONDARY", "SynchronousCommit", "AllowAllConnections", 10},
        {"NODE3", "SECONDARY", "AsynchronousCommit", "AllowAllConnections", 95}},
       "NODE2"},
      {"priority 0 never backs up",
       {{"NODE1", "SECONDARY", "SynchronousCommit", "AllowAllConnections", 0}},
       ""},
      {"a replica that does not allow all connections never backs up",
       {{"NODE1", "SECONDARY", "SynchronousCommit", "ReadIntentOnly", 80},
        {"NODE2", "SECONDARY", "AsynchronousCommit", "AllowAllConnections", 5}},
       "NODE2"},
      {"no secondary at all", {}, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<replica_row> all{primary};
    all.insert(all.end(), r.secondaries.begin(), r.secondaries.end());
    const std::vector<qksql_replicap> replicas = make_replicas(all);
    qksql_availability_groupp group(new qksql_availability_group(workorder_message(11), primary_settings(),
                                                                 ctl_queuep(), ustring("AGSALES"), replicas,
                                                                 ustring("Secondary"), stringlist()));
    line_capture lines;
    EXPECT_EQ(group->select_secondary_replica_for_backup(), *r.chosen != 0);
    std::string chosen;
    for (const qksql_replicap& replica : replicas)
      if (replica->is_selected()) chosen += s(replica->get_name());
    EXPECT_EQ(chosen, r.chosen);
    EXPECT_TRUE(lines.contains(*r.chosen ? "Secondary replica '" + std::string(r.chosen) + "' selected for backup."
                                         : "No secondary replica was selected for backup."));
  }
}

// backup-preference x the group's automated preference: the primary path points the targets at the
// group's server; the secondary path sends the chosen replica its sub-work order (here the agent
// cannot reach it, which fails the exchange); the refusals say why.
TEST(qksql_availability_group, backup_preference_against_the_automated_preference) {
  struct row {
    const char* preference;
    const char* automated;
    const char* brtype;
    const char* outcome;  // "primary", "secondary" or the Error line
  } rows[] = {
      {"primary", "SecondaryOnly", "full",
       "The backup on primary replica cannot be executed, the automated backup preference of 'AGSALES' avaliability "
       "group is set to 'SecondaryOnly'."},
      {"PRIMARY", "secondaryonly", "full",
       "The backup on primary replica cannot be executed, the automated backup preference of 'AGSALES' avaliability "
       "group is set to 'secondaryonly'."},
      {"primary", "Secondary", "full", "primary"},
      {"secondary_only", "Primary", "full",
       "The backup on secondary replica cannot be executed, the automated backup preference of 'AGSALES' avaliability "
       "group is set to 'Primary'."},
      {"Secondary_Only", "None", "full", "secondary"},
      {"prefer_secondary", "Primary", "full", "primary"},
      {"prefer_secondary", "None", "full", "secondary"},
      {"sql_server_defined", "SecondaryOnly", "full", "secondary"},
      {"sql_server_defined", "Secondary", "full", "secondary"},
      {"sql_server_defined", "None", "full", "primary"},
      {"no such value", "Secondary", "full", "secondary"},
      {"no such value", "Primary", "full", "primary"},
      // A differential never runs on a secondary: the preference either falls back or refuses.
      {"prefer_secondary", "None", "differential", "primary"},
      {"secondary_only", "None", "differential",
       "Differential backup will not be executed because differential backup on secondary replica is not "
       "supported."},
      {"sql_server_defined", "SecondaryOnly", "Differential",
       "Differential backup will not be executed because differential backup on secondary replica is not "
       "supported."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.preference) + " / " + r.automated + " / " + r.brtype);
    in_test_agent agent([](const ctl_messagep&, const ustring&) { return 2; });
    ag_settings o = primary_settings();
    o.backup_preference = r.preference;
    o.brtype = r.brtype;
    qksql_availability_groupp group(new qksql_availability_group(
        workorder_message(11), o, agent.queue(), ustring("AGSALES"),
        make_replicas({{"NODE0", "PRIMARY", "SynchronousCommit", "AllowAllConnections", 50},
                       {"NODE1", "SECONDARY", "SynchronousCommit", "AllowAllConnections", 50}}),
        ustring(r.automated), stringlist()));
    std::vector<upath_sql> targets{upath_sql(ustring("OTHER/Sales"), 2, ustring("/"), false)};
    line_capture lines;
    const bool ok = group->pre_backup_check(targets);
    const std::string outcome = r.outcome;
    if (outcome == "primary") {
      EXPECT_TRUE(ok);
      EXPECT_FALSE(group->backup_on_secondary());
      EXPECT_EQ(s(targets[0].server_name), "agsalesl");
      EXPECT_TRUE(lines.contains("Primary replica 'NODE0' selected for backup."));
      EXPECT_TRUE(agent.forwarded().empty());
    } else if (outcome == "secondary") {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(group->backup_on_secondary());
      ASSERT_EQ(agent.forwarded().size(), 1u);
      EXPECT_EQ(agent.forwarded()[0].second->get_type(), ctl_message::type::snapup);
      EXPECT_TRUE(lines.contains("Sending sub-workorders to the secondary replicas failed."));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(lines.contains(outcome)) << outcome;
      EXPECT_TRUE(agent.forwarded().empty());
    }
  }
}

// ---- The manager ----

TEST(qksql_iac_manager, clients_are_one_per_resolved_address_with_backup_ids_by_hundreds) {
  const qksql_iac_manager::address_table table{
      {ustring(""), ustring("unresolved")}, {ustring("10.0.0.2"), ustring("node1")},
      {ustring("10.0.0.3"), ustring("node2\\inst")}};
  qksql_iac_managerp backup(new qksql_iac_manager(workorder_message(11), primary_settings(), table, ctl_queuep()));
  const auto clients = backup->clients();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].second->get_subworkorder_id(), 100);
  EXPECT_EQ(s(clients[0].second->get_name()), "NODE1");
  EXPECT_EQ(clients[1].second->get_subworkorder_id(), 200);
  EXPECT_EQ(s(backup->primary_address()), "127.0.0.1");

  qksql_iac_managerp restore(new qksql_iac_manager(workorder_message(12), primary_settings(), table, ctl_queuep()));
  for (const auto& [address, client] : restore->clients()) EXPECT_EQ(client->get_subworkorder_id(), 0);

  // A secondary side keeps no clients and sends to the address the agent put on its work order.
  ag_settings secondary = primary_settings();
  secondary.primary = false;
  const ctl_messagep order = workorder_message(11);
  order->set_initiator_agent_ip(ustring("127.0.0.2"));
  qksql_iac_managerp side(new qksql_iac_manager(order, secondary, table, ctl_queuep()));
  EXPECT_EQ(side->client_count(), 0);
  EXPECT_EQ(s(side->primary_address()), "127.0.0.2");
}

// The sub-work order of a replica: the primary's work order with the new target list and the flags
// of a secondary, in this order.
TEST(qksql_iac_manager, sub_workorder_flags_golden) {
  struct row {
    int32_t type;
    const char* vardir;
    const char* client;
    const char* flags;
  } rows[] = {
      {11, "/var/lib/qk", "node1",
       "startsubwid=100;primary=false;sqlserver=NODE1;vardir=\\var\\lib\\qk;"},
      {12, "/var/lib/qk", "node1",
       "startsubwid=7;primary=false;sqlserver=NODE1;vardir=\\var\\lib\\qk;recoveryoperation=norecovery;"
       "logtail=false;"},
      // A shared var folder gets the replica's host as its last element.
      {11, "//filer/qkvar", "node2\\inst", "startsubwid=100;primary=false;sqlserver=NODE2\\INST;"
                                           "vardir=\\\\filer\\qkvar\\NODE2;"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.vardir);
    ag_settings o = primary_settings();
    o.vardir = r.vardir;
    secondary_client client(ustring(r.client), r.type == 11 ? 100 : 7);
    const upath_sql_list targets{upath_sql(ustring("NODE1/Sales"), 2, ustring("/"), false),
                                 upath_sql(ustring("NODE1\\INST/HR"), 2, ustring("/"), false)};
    ctl_messagep out;
    client.get_sub_workorder(out, workorder_message(r.type), targets, r.type == 11, o);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->get_type(), r.type);
    EXPECT_EQ(s(out->get_wid().image(true)), "AGT-7#1");
    workorder order(out->element());
    std::string flags;
    for (const auto& flag : workorder::flag_records(order.get_section(workorder::section_type::agent_directives)))
      flags += flag.name.value_or(ustring()).to_std() + "=" + flag.value.value_or(ustring()).to_std() + ";";
    EXPECT_EQ(flags, r.flags);
    stringlist listed;
    stringlist excludes;
    stringlist includes;
    order.get_lists(listed, excludes, includes, nullptr);
    // Written escaped, read back as the targets.
    EXPECT_EQ(s(listed.join(',')), "NODE1/Sales,NODE1\\INST/HR");
  }
}

// The agent's answer to a forwarded message: 0 or no number is success; 2, 4 and any other number
// say why in an Error line; an answer of another type is the generic line with -1.
TEST(qksql_iac_manager, agent_answers_to_a_forward) {
  struct row {
    int32_t answer;  // -1: no errno_attr; -2: a message of another type
    bool ok;
    const char* line;
  } rows[] = {
      {0, true, ""},
      {-1, true, ""},
      {2, false,
       "Unable to connect to the remote client '10.0.0.2', error code: 2. Please ensure that the remote backup agent "
       "is running."},
      {4, false,
       "Timeout waiting for a response from remote client '10.0.0.2', error code: 4. Please increase the timeout "
       "value (i.e. --remotebrowse-timeout=500)."},
      {9, false, "Unable to forward a ctl message to the remote client '10.0.0.2', error code: 9."},
      {-2, false, "Unable to forward a ctl message to the remote client '10.0.0.2', error code: -1."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.answer);
    in_test_agent agent([&](const ctl_messagep&, const ustring&) { return r.answer; });
    qksql_iac_managerp manager(
        new qksql_iac_manager(workorder_message(11), primary_settings(), {}, agent.queue()));
    line_capture lines;
    EXPECT_EQ(manager->forward_ctl_message(ustring("10.0.0.2"),
                                           ctl_messagep(new ctl_message(ctl_message::type::update_fc_status))),
              r.ok);
    EXPECT_TRUE(lines.contains("Forwarding [update_fc_status] request to: 10.0.0.2"));
    if (*r.line) EXPECT_TRUE(lines.contains(r.line));
    const auto sent = agent.forwarded();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "10.0.0.2");
  }
}

TEST(qksql_iac_manager, status_check_over_the_clients) {
  const qksql_iac_manager::address_table table{{ustring("10.0.0.2"), ustring("node1")},
                                               {ustring("10.0.0.3"), ustring("node2")}};
  using st = iac_client_status;
  struct row {
    st first, second;
    st asked;
    const char* filter;
    bool answer, exact;
  } rows[] = {
      {st::AVAILABLE, st::AVAILABLE, st::AVAILABLE, "", true, true},
      {st::AVAILABLE, st::SENT_SUBWORKORDER, st::AVAILABLE, "", false, false},
      {st::FAILED, st::AVAILABLE, st::AVAILABLE, "", true, false},
      {st::SUCCEEDED, st::COMPLETED_WITH_ERRORS, st::SUCCEEDED, "", true, false},
      {st::AVAILABLE, st::SENT_SUBWORKORDER, st::AVAILABLE, "NODE1", true, true},
      {st::AVAILABLE, st::SENT_SUBWORKORDER, st::AVAILABLE, "node2", false, false},
  };
  for (const row& r : rows) {
    qksql_iac_managerp manager(new qksql_iac_manager(workorder_message(12), primary_settings(), table, ctl_queuep()));
    manager->client(ustring("10.0.0.2"))->set_status(r.first);
    manager->client(ustring("10.0.0.3"))->set_status(r.second);
    bool exact = false;
    EXPECT_EQ(manager->check_status_of_other_clients(r.asked, exact, ustring(r.filter)), r.answer);
    EXPECT_EQ(exact, r.exact);
  }
  qksql_iac_managerp empty(new qksql_iac_manager(workorder_message(12), primary_settings(), {}, ctl_queuep()));
  bool exact = false;
  EXPECT_TRUE(empty->check_status_of_other_clients(iac_client_status::SUCCEEDED, exact, ustring()));
  EXPECT_TRUE(exact);
}

// Every status a replica reports wakes the waiting driver, except those that need no answer; a
// wait with 0 seconds waits until a token comes.
TEST(qksql_iac_manager, status_updates_leave_wake_up_tokens) {
  const qksql_iac_manager::address_table table{{ustring("10.0.0.2"), ustring("node1")}};
  qksql_iac_managerp manager(new qksql_iac_manager(workorder_message(11), primary_settings(), table, ctl_queuep()));
  int tokens_left = 0;
  for (int32_t v = 0; v <= 17; ++v) {
    const auto status = static_cast<iac_client_status>(v);
    manager->update_client_status(ustring("10.0.0.2"), status);
    EXPECT_EQ(manager->client(ustring("10.0.0.2"))->get_status(), status);
    const bool silent = status == iac_client_status::SENT_SUBWORKORDER ||
                        status == iac_client_status::BACKUP_STARTED || status == iac_client_status::SEND_SUMMARY;
    if (!silent) ++tokens_left;
  }
  // An address without a client still wakes the waiter.
  manager->update_client_status(ustring("10.9.9.9"), iac_client_status::IN_PROGRESS);
  ++tokens_left;
  EXPECT_EQ(tokens_left, 16);
  for (int i = 0; i < tokens_left; ++i) {
    bool terminated = true;
    EXPECT_FALSE(manager->wait_for_wakeup(0, terminated)) << i;
    EXPECT_FALSE(terminated);
  }
  bool terminated = false;
  EXPECT_TRUE(manager->wait_for_wakeup(1, terminated));
  EXPECT_FALSE(terminated);
  std::thread late([&] { manager->wakeup(); });
  EXPECT_FALSE(manager->wait_for_wakeup(0, terminated));
  late.join();
  manager->terminate();
  EXPECT_TRUE(manager->wait_for_wakeup(0, terminated));
  EXPECT_TRUE(terminated);
}

// The wake-up moves a replica on only from the status it was woken at: a report that arrives while
// the wake-up is still on its way is not overwritten. A backup's replica may finish at once; a
// restore's replica woken at AVAILABLE goes on to SUBWORKORDER_STARTED, which the primary's next
// wait waits for (overwritten by AVAILABLE, both sides waited out their time-outs).
TEST(qksql_iac_manager, a_wake_up_does_not_overwrite_a_later_report) {
  using st = iac_client_status;
  struct row {
    const char* what;
    st filter, moved_to;
    st reported;  // what 10.0.0.2 reports while its wake-up is forwarded
  } rows[] = {
      {"backup", st::SUBWORKORDER_STARTED, st::BACKUP_STARTED, st::SUCCEEDED},
      {"restore", st::AVAILABLE, st::AVAILABLE, st::SUBWORKORDER_STARTED},
  };
  const qksql_iac_manager::address_table table{{ustring("10.0.0.2"), ustring("node1")},
                                               {ustring("10.0.0.3"), ustring("node2")}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    qksql_iac_managerp manager;
    in_test_agent agent([&](const ctl_messagep&, const ustring& address) {
      if (address.equals(ustring("10.0.0.2"))) manager->update_client_status(address, r.reported);
      return 0;
    });
    manager = new qksql_iac_manager(workorder_message(11), primary_settings(), table, agent.queue());
    manager->client(ustring("10.0.0.2"))->set_status(r.filter);
    manager->client(ustring("10.0.0.3"))->set_status(r.filter);
    EXPECT_TRUE(manager->wakeup_secondary_replicas(table, r.filter, r.moved_to));
    EXPECT_EQ(manager->client(ustring("10.0.0.2"))->get_status(), r.reported);
    EXPECT_EQ(manager->client(ustring("10.0.0.3"))->get_status(), r.moved_to);
    EXPECT_EQ(agent.forwarded().size(), 2u);
  }
}

TEST(qksql_iac_manager, wrap_up_summaries_set_the_final_status) {
  EXPECT_EQ(wrapup_errorcode_to_run_status(10000), EXIT_OK);
  EXPECT_EQ(wrapup_errorcode_to_run_status(10003), 0x20000003);
  EXPECT_EQ(wrapup_errorcode_to_run_status(10064), 0x20000040);
  EXPECT_EQ(wrapup_errorcode_to_run_status(10065), EXIT_MISC);
  EXPECT_EQ(wrapup_errorcode_to_run_status(20000), EXIT_MISC);
  for (int32_t v : {0, 0x20000001, 0x20000040}) EXPECT_TRUE(is_valid_run_status(v)) << v;
  for (int32_t v : {-1, 1, 0x20000000, 0x20000041}) EXPECT_FALSE(is_valid_run_status(v)) << v;

  struct row {
    int32_t errorcode;
    iac_client_status status;
    const char* line;
  } rows[] = {
      {0, iac_client_status::SUCCEEDED, "The secondary replica plug-in on client NODE1 (10.0.0.2) completed successfully."},
      {10020, iac_client_status::COMPLETED_WITH_ERRORS, "terminated with errorcode 10020"},
      {10000, iac_client_status::FAILED, "terminated with errorcode 10000"},
      {10003, iac_client_status::FAILED, "terminated with errorcode 10003"},
      {20000, iac_client_status::FAILED, "terminated with errorcode 20000"},
  };
  const qksql_iac_manager::address_table table{{ustring("10.0.0.2"), ustring("node1")}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.errorcode);
    qksql_iac_managerp manager(new qksql_iac_manager(workorder_message(11), primary_settings(), table, ctl_queuep()));
    ctl_messagep summary(new ctl_message(ctl_message::type::status_wrapup_summary));
    summary->set_int(ctl_message::attr::errorcode, r.errorcode);
    line_capture lines;
    EXPECT_TRUE(manager->save_status_wrapup_summary(summary, ustring("10.0.0.2")));
    EXPECT_EQ(manager->client(ustring("10.0.0.2"))->get_status(), r.status);
    EXPECT_TRUE(lines.contains(r.line)) << r.line;
    // The summary now carries the replica's sub-work-order id.
    EXPECT_EQ(s(summary->get_wid().image(true)), "AGT-7#100");
    EXPECT_FALSE(manager->save_status_wrapup_summary(summary, ustring("10.0.0.9")));
  }
}

}  // namespace

namespace {

// ---- Restore on a group ----

TEST(qksql_availability_group, recovery_pre_check) {
  struct row {
    bool logtail, replace, primary_only, redirecttofile;
    int32_t destination;
    const char* account;
    const char* operation;
    bool ok;
    const char* line;
  } rows[] = {
      {false, false, true, false, 1, "ACME/sqlnode1", "recovery", false,
       "Only recovery with tail-log backup or recovery with 'Use SQL replace option' enabled, can be performed on "
       "databases in availability group."},
      {true, false, true, false, 1, "ACME/sqlnode1", "recovery", true,
       "Recovery will be performed on primary replica only."},
      {false, true, true, false, 2, "ACME/elsewhere", "standby", true,
       "After the recovery the databases will not be joined into the availability group, because recovery with "
       "'STANDBY' or 'NORECOVERY' operation was executed."},
      {true, false, false, false, 1, "ACME/SQLNODE1", "recovery", true,
       "Recovery will be performed on primary and secondary replicas."},
      {true, false, false, false, 1, "SQLNODE1", "recovery", true,
       "Recovery will be performed on primary and secondary replicas."},
      {true, false, false, true, 1, "ACME/sqlnode1", "recovery", false,
       "Only recovery to original location can be performed on secondary replicas."},
      {true, false, false, false, 2, "ACME/sqlnode1", "recovery", false,
       "Only recovery to original location can be performed on secondary replicas."},
      {true, false, false, false, 1, "ACME/otherhost", "recovery", false,
       "Only recovery to original location can be performed on secondary replicas."},
      {true, false, false, false, 1, "ACME/sqlnode1", "norecovery", false,
       "Databases in availability group cannot be recovered with 'STANDBY' or 'NORECOVERY' operations on secondary "
       "replicas."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    ag_settings o = primary_settings();
    o.hostname = "sqlnode1";
    o.logtail = r.logtail;
    o.use_sql_replace_option = r.replace;
    o.recovery_primary_only = r.primary_only;
    o.redirecttofile = r.redirecttofile;
    o.restore_destination = r.destination;
    o.account = r.account;
    o.recoveryoperation = r.operation;
    qksql_availability_groupp group(new qksql_availability_group(workorder_message(12), o, ctl_queuep(),
                                                                 ustring("AGSALES"), {}, ustring(), stringlist()));
    line_capture lines;
    EXPECT_EQ(group->pre_recovery_check(), r.ok);
    EXPECT_TRUE(lines.contains(r.line));
  }
  // A secondary side has nothing to check.
  ag_settings o = primary_settings();
  o.primary = false;
  qksql_availability_groupp secondary(
      new qksql_availability_group(workorder_message(12), o, ctl_queuep(), ustring("AGSALES"), {}, ustring(), {}));
  EXPECT_TRUE(secondary->pre_recovery_check());
}

TEST(qksql_availability_group, recovery_with_secondaries_needs_one) {
  ag_settings o = primary_settings();
  o.hostname = "sqlnode1";
  o.logtail = true;
  o.recovery_primary_only = false;
  o.account = "ACME/sqlnode1";
  qksql_availability_groupp alone(new qksql_availability_group(
      workorder_message(12), o, ctl_queuep(), ustring("AGSALES"),
      make_replicas({{"NODE0", "PRIMARY", "SynchronousCommit", "AllowAllConnections", 50}}), ustring(), {}));
  std::vector<upath_sql> targets{upath_sql(ustring("OTHER/Sales/f-0"), 3, ustring("/"), false)};
  line_capture lines;
  EXPECT_FALSE(alone->recovery(targets, true));
  EXPECT_TRUE(lines.contains("No secondary replica was selected for restore."));
  EXPECT_TRUE(alone->recovery_on_secondaries());
  EXPECT_EQ(s(targets[0].server_name), "sqlnode1");

  // An invalid list fails the pre-check with the abort status.
  EXPECT_FALSE(alone->recovery(targets, false));
  EXPECT_EQ(runstage::exit_code(), EXIT_ABORT);
  runstage::reset();
}

// The secondary side's joins wait for the primary's list of added databases.
TEST(qksql_availability_group, joins_wait_for_the_primary_to_add_the_database) {
  class recording_group : public qksql_availability_group {
   public:
    using qksql_availability_group::qksql_availability_group;
    bool run_sqlcommand(const upath_sql& target, int32_t type) override {
      statements.push_back(std::to_string(type) + ":" + s(target.escaped_image(true)));
      return true;
    }
    std::vector<std::string> statements;
  };
  ag_settings o = primary_settings();
  o.primary = false;
  o.sqlserver = "SQLNODE2";
  recording_group* raw = new recording_group(workorder_message(12), o, ctl_queuep(), ustring("AGSALES"),
                                             std::vector<qksql_replicap>(), ustring(), stringlist());
  const qksql_availability_groupp hold(raw);
  recording_group& group = *raw;
  const upath_sql orders(ustring("SQLNODE2/Orders"), 2, ustring("/"), false);
  const upath_sql sales(ustring("SQLNODE2/Sales"), 2, ustring("/"), false);
  EXPECT_TRUE(group.join_db(upath_sql()));  // nothing waits
  EXPECT_FALSE(group.join_db(orders));
  EXPECT_FALSE(group.join_db(sales));
  EXPECT_TRUE(group.statements.empty());

  xml_messagep info(new xml_message(ustring("recovery_info")));
  xml_messagep database(new xml_message(ustring("database")));
  database->set(ustring("name"), ustring("SQLNODE2/Orders"));
  info->add_child(database);
  EXPECT_TRUE(group.update_recovery_info_on_secondary(info));
  EXPECT_FALSE(group.join_db(upath_sql()));  // Orders joins, Sales still waits
  EXPECT_EQ(group.statements, std::vector<std::string>{"6:SQLNODE2/Orders"});
  EXPECT_FALSE(group.update_recovery_info_on_secondary(xml_messagep()));

  database = new xml_message(ustring("database"));
  database->set(ustring("name"), ustring("SQLNODE2/Sales"));
  info->add_child(database);
  EXPECT_TRUE(group.update_recovery_info_on_secondary(info));
  EXPECT_TRUE(group.join_db(upath_sql()));  // Orders was joined before: one statement for Sales
  EXPECT_EQ(group.statements, (std::vector<std::string>{"6:SQLNODE2/Orders", "6:SQLNODE2/Sales"}));
  EXPECT_TRUE(group.join_db(upath_sql()));
}

}  // namespace

#include "sqlplugin/sql/sql_test_support.h"
#include "sqlplugin/sql/sqlconnect.h"

namespace {

// The group as the simulated estate's catalogue reports it (cluster SQLCLU, group AGSALES on
// SQLNODE1, SQLNODE2 and SQLNODE3 with the listener AGSALESL, database Orders joined on each).
class ag_estate : public sql_test::estate_test {
 protected:
  void SetUp() override {
    estate_test::SetUp();
    make("ag");
  }
};

TEST_F(ag_estate, the_group_read_from_the_catalogue_and_a_database_out_and_back_in) {
  ag_settings o = primary_settings();
  o.hostname = "AGSALESL";
  line_capture lines;
  qksql_availability_groupp group(new qksql_availability_group(workorder_message(12), o, ctl_queuep(),
                                                               ustring("AGSALES")));
  EXPECT_TRUE(lines.contains("Availability group 'AGSALES' initialized successfully."));
  EXPECT_EQ(s(group->get_sql_server()), "AGSALESL,1433");
  EXPECT_EQ(s(group->get_primary_replica_name()), "sqlnode1");
  ASSERT_EQ(group->replicas().size(), 3u);

  const upath_sql orders(ustring("SQLNODE1/Orders"), 2, ustring("/"), false);
  ASSERT_TRUE(sqlconnect::is_db_in_avgroup(orders, ustring("AGSALES"), ustring("sqlnode1")));
  EXPECT_TRUE(group->remove_db(orders));
  EXPECT_TRUE(lines.contains("Database 'SQLNODE1/Orders' was removed from availability group 'AGSALES'."));
  EXPECT_FALSE(sqlconnect::is_db_in_avgroup(orders, ustring("AGSALES"), ustring("sqlnode1")));
  lines.clear();
  EXPECT_TRUE(group->remove_db(orders));
  EXPECT_TRUE(lines.contains("Database 'SQLNODE1/Orders' was already removed from availability group 'AGSALES'."));
  // SQL Server takes a database back only after a full backup of it: the statement's failure is
  // the operation's, and the database is not counted as added.
  EXPECT_FALSE(group->add_db(orders));
  EXPECT_TRUE(lines.contains("Exception occurred while executing SQL command to add the database 'SQLNODE1/Orders' "
                             "to the availability group 'AGSALES'."));
  EXPECT_TRUE(group->added_databases().isempty());

  // A database outside the group is left alone.
  const upath_sql sales(ustring("SQLDEMO/Sales"), 2, ustring("/"), false);
  EXPECT_TRUE(group->remove_db(sales));

  // A group the catalogue does not know has no replicas: no replica can back up.
  lines.clear();
  qksql_availability_groupp unknown(new qksql_availability_group(workorder_message(11), o, ctl_queuep(),
                                                                 ustring("NOSUCHAG")));
  EXPECT_TRUE(unknown->replicas().empty());
  std::vector<upath_sql> targets{orders};
  EXPECT_FALSE(unknown->pre_backup_check(targets));
  EXPECT_TRUE(lines.contains("No suitable replica for backup was found for 'NOSUCHAG' avaliability group."));
}

}  // namespace

namespace {

// A group whose availability-group statements are recorded instead of run.
class statement_recorder : public qksql_availability_group {
 public:
  using qksql_availability_group::qksql_availability_group;
  bool run_sqlcommand(const upath_sql& target, int32_t type) override {
    std::lock_guard<std::mutex> hold(lock);
    statements.push_back(std::to_string(type) + ":" + s(target.escaped_image(true)));
    return true;
  }
  std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> hold(lock);
    return statements;
  }
  std::mutex lock;
  std::vector<std::string> statements;
};

// ---- The exchange between the two sides, with the agents in between played by the test ----
//
// P runs on the primary side; S is made the way a replica's agent starts the plug-in: from the
// sub-work order P forwarded. What one side forwards reaches the other side's update_fc_status
// with the sender's address set, as the agents deliver it.
class two_sides {
 public:
  static constexpr const char* kPrimaryAgent = "10.0.0.1";
  static constexpr const char* kReplica = "127.0.0.1";  // NODE1's host, resolved

  explicit two_sides(const char* wrapup_errorcode, int32_t type = 11)
      : errorcode_(wrapup_errorcode),
        type_(type),
        to_primary_([this](const ctl_messagep& inner, const ustring&) { return deliver_to_primary(inner); }),
        to_secondary_([this](const ctl_messagep& inner, const ustring&) { return deliver_to_secondary(inner); }) {}
  ~two_sides() {
    if (secondary_run_.joinable()) secondary_run_.join();
  }

  qksql_availability_groupp primary(const ag_settings& o) {
    primary_ = new statement_recorder(
        workorder_message(type_), o, to_secondary_.queue(), ustring("AGSALES"),
        make_replicas({{"NODE0", "PRIMARY", "SynchronousCommit", "AllowAllConnections", 50},
                       {"NODE1", "SECONDARY", "SynchronousCommit", "AllowAllConnections", 50}}),
        ustring("Secondary"), stringlist());
    return primary_;
  }
  void join() {
    if (secondary_run_.joinable()) secondary_run_.join();
  }
  qksql_availability_groupp secondary() {
    std::lock_guard<std::mutex> hold(lock_);
    return secondary_;
  }
  bool secondary_backup_result() const { return secondary_backup_.load(); }

 private:
  static ctl_messagep delivered(const ctl_messagep& inner, const char* sender) {
    ctl_messagep copy(new ctl_message(inner->element()->clone(true)));
    copy->set_initiator_agent_ip(ustring(sender));
    return copy;
  }

  // P's agent: a sub-work order starts S; a status goes to S.
  int32_t deliver_to_secondary(const ctl_messagep& inner) {
    if (inner->get_type() == ctl_message::type::snapup || inner->get_type() == ctl_message::type::restore) {
      const ctl_messagep order = delivered(inner, kPrimaryAgent);
      workorder flags(order->element());
      ag_settings o = primary_settings();
      o.primary = workorder::getflag(flags.get_section(workorder::section_type::agent_directives),
                                     ustring("primary"), 3006, 0)
                      .equals(ustring("true"));
      o.sqlserver = workorder::getflag(flags.get_section(workorder::section_type::agent_directives),
                                       ustring("sqlserver"), 3006, 0);
      {
        std::lock_guard<std::mutex> hold(lock_);
        secondary_ = new statement_recorder(order, o, to_primary_.queue(), ustring("AGSALES"));
      }
      secondary_run_ = std::thread([this] { run_secondary(); });
      return 0;
    }
    const qksql_availability_groupp s = secondary();
    if (!s) return 2;
    s->update_fc_status(delivered(inner, kPrimaryAgent));
    return 0;
  }

  // S's agent: every status goes to P.
  int32_t deliver_to_primary(const ctl_messagep& inner) {
    primary_->update_fc_status(delivered(inner, kReplica));
    return 0;
  }

  // S: a backup announces itself, waits for P's wake-up, backs up (here: nothing) and reports; a
  // restore runs the recovery exchange, restores (here: nothing), joins its database once P has
  // added it, and ends the way the driver's end steps do.
  void run_secondary() {
    const qksql_availability_groupp s = secondary();
    std::vector<upath_sql> targets{upath_sql(ustring("NODE1/Sales"), 2, ustring("/"), false)};
    if (type_ == 11) {
      secondary_backup_ = s->backup(targets);
    } else {
      secondary_backup_ = s->recovery(targets, true);
      if (!s->join_db(targets[0])) {
        // What the driver does at the end of a restore on a secondary replica.
        if (!s->join_db(upath_sql())) {
          s->send_status_to_primary_replica(iac_client_status::WAITING_PRIMARY, true);
          s->wait_for_primary(iac_client_status::RESTORE_COMPLETED);
          s->join_db(upath_sql());
        }
      }
      s->send_status_to_primary_replica(iac_client_status::RESTORE_COMPLETED, true);
    }
    // The engine's wrap-up reaches P's supervisor through the agents.
    ctl_messagep summary(new ctl_message(ctl_message::type::status_wrapup_summary));
    summary->set_int(ctl_message::attr::errorcode, std::stoi(errorcode_));
    summary->set_wid(widtype::parse(ustring("AGT-7#101")));
    primary_->save_status_wrapup_summary(summary, ustring(kReplica));
    xml_messagep final_summary(new xml_message(ustring("final_summary")));
    final_summary->set(ustring("expanded_targets_count"), ustring("1"));
    s->send_final_summary_to_primary_replica(final_summary);
  }

  std::string errorcode_;
  int32_t type_;
  in_test_agent to_primary_;
  in_test_agent to_secondary_;
  qksql_availability_groupp primary_;
  std::mutex lock_;
  qksql_availability_groupp secondary_;
  std::atomic<bool> secondary_backup_{false};
  std::thread secondary_run_;
};

bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  size_t at = 0;
  for (const std::string& line : lines)
    if (at < wanted.size() && line.find(wanted[at]) != std::string::npos) ++at;
  return at == wanted.size();
}

TEST(ag_exchange_threads, backup_on_the_chosen_secondary) {
  for (const char* errorcode : {"0", "10020"}) {
    SCOPED_TRACE(errorcode);
    two_sides sides(errorcode);
    const qksql_availability_groupp p = sides.primary(primary_settings());
    std::vector<upath_sql> targets{upath_sql(ustring("NODE0/Sales"), 2, ustring("/"), false)};
    line_capture lines;
    EXPECT_TRUE(p->pre_backup_check(targets));
    sides.join();
    EXPECT_TRUE(p->backup_on_secondary());
    EXPECT_TRUE(sides.secondary_backup_result());
    const std::string done = std::string(errorcode) == "0" ? "Status: SUCCEEDED" : "Status: COMPLETED_WITH_ERRORS";
    EXPECT_TRUE(in_order(lines.lines(), {"Secondary replica 'NODE1' selected for backup.",
                                         "Adding 'NODE1' with IP '127.0.0.1' and subworkorder ID '100'",
                                         "Forwarding [snapup] request to: 127.0.0.1",
                                         "Remote client: NODE1 (127.0.0.1), Status: SUBWORKORDER_STARTED",
                                         "Total waiting duration", done}))
        << testing::PrintToString(lines.lines());
    // The replica may answer before P says it waits, and its summary may come before P has moved it
    // to BACKUP_STARTED (the summary then stands): those lines have no fixed place.
    EXPECT_TRUE(lines.contains("Waiting for secondary replica to start backup sub-workorder ..."));
    // The secondary's run: its sub-work order named it and carried primary=false.
    const qksql_availability_groupp side = sides.secondary();
    ASSERT_TRUE(side);
    EXPECT_EQ(s(side->get_sql_server()), "NODE1");
    EXPECT_TRUE(in_order(lines.lines(), {"Primary replica plugin runs on: '10.0.0.1'",
                                         "Notifying the primary replica with 'SUBWORKORDER_STARTED' status.",
                                         "Forwarding [update_fc_status] request to: 10.0.0.1"}));
    // The final summary travels back and is kept.
    const xml_messagep kept = p->secondary_summary();
    ASSERT_TRUE(kept);
    EXPECT_EQ(s(kept->get_unescaped("expanded_targets_count")), "1");
    // The final summary came after the wrap-up: the replica keeps its final status.
    const secondary_clientp client = p->manager()->client(ustring("127.0.0.1"));
    const iac_client_status final_status = std::string(errorcode) == "0" ? iac_client_status::SUCCEEDED
                                                                         : iac_client_status::COMPLETED_WITH_ERRORS;
    EXPECT_EQ(client->get_status(), final_status);

    // Statuses from elsewhere are not acted on: an address P chose no replica at, or another
    // work order's id.
    const auto forged = [](const char* sender, const char* wid) {
      ctl_messagep m(new ctl_message(ctl_message::type::update_fc_status));
      m->set_update_fc_status(static_cast<int32_t>(iac_client_status::FAILED), xml_messagep());
      m->set_initiator_agent_ip(ustring(sender));
      m->set_wid(widtype::parse(ustring(wid)));
      return m;
    };
    EXPECT_FALSE(p->update_fc_status(forged("10.9.9.9", "AGT-7#1")));
    EXPECT_FALSE(p->update_fc_status(forged("127.0.0.1", "AGT-8#1")));
    EXPECT_FALSE(p->update_replica_status(ustring("10.9.9.9")));
    ctl_messagep other_summary(new ctl_message(ctl_message::type::status_wrapup_summary));
    other_summary->set_int(ctl_message::attr::errorcode, 10001);
    other_summary->set_wid(widtype::parse(ustring("AGT-8#101")));
    EXPECT_FALSE(p->save_status_wrapup_summary(other_summary, ustring("127.0.0.1")));
    EXPECT_EQ(client->get_status(), final_status);
    // And on the secondary side only its primary counts.
    EXPECT_FALSE(side->update_fc_status(forged("127.0.0.1", "AGT-7#1")));
  }
}

// The backup exchange succeeds only when the replica started its sub-work order and finished it:
// a replica that never reports its start (the start wait runs out) or whose engine failed makes
// the backup fail, rather than pass for one the replica took.
TEST(ag_exchange_threads, a_backup_the_replica_never_started_or_failed_is_no_success) {
  {
    SCOPED_TRACE("never started");
    in_test_agent agent([](const ctl_messagep&, const ustring&) { return 0; });
    qksql_availability_groupp p(new qksql_availability_group(
        workorder_message(11), primary_settings(), agent.queue(), ustring("AGSALES"),
        make_replicas({{"NODE0", "PRIMARY", "SynchronousCommit", "AllowAllConnections", 50},
                       {"NODE1", "SECONDARY", "SynchronousCommit", "AllowAllConnections", 50}}),
        ustring("Secondary"), stringlist()));
    std::vector<upath_sql> targets{upath_sql(ustring("NODE0/Sales"), 2, ustring("/"), false)};
    line_capture lines;
    EXPECT_FALSE(p->pre_backup_check(targets));
    EXPECT_TRUE(lines.contains("Timeout occurred after 1 min."));
    // Only the sub-work order went out: a replica that never started is not woken.
    const auto sent = agent.forwarded();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second->get_type(), ctl_message::type::snapup);
    EXPECT_EQ(p->manager()->client(ustring("127.0.0.1"))->get_status(), iac_client_status::SENT_SUBWORKORDER);
  }
  {
    SCOPED_TRACE("failed");
    two_sides sides("10003");
    const qksql_availability_groupp p = sides.primary(primary_settings());
    std::vector<upath_sql> targets{upath_sql(ustring("NODE0/Sales"), 2, ustring("/"), false)};
    EXPECT_FALSE(p->pre_backup_check(targets));
    sides.join();
    EXPECT_EQ(p->manager()->client(ustring("127.0.0.1"))->get_status(), iac_client_status::FAILED);
  }
}

// A restore with recovery on the secondary replicas: the exchange up to the start of the restore,
// the label number handed to the secondary, the database joined there once the primary has added
// it back, and the end of both sides.
TEST(ag_exchange_threads, restore_with_recovery_on_the_secondary) {
  two_sides sides("0", 12);
  ag_settings o = primary_settings();
  o.hostname = "sqlnode0";
  o.account = "ACME/sqlnode0";
  o.logtail = true;
  o.recovery_primary_only = false;
  const qksql_availability_groupp p = sides.primary(o);
  std::vector<upath_sql> targets{upath_sql(ustring("NODE0/Sales/f-0"), 3, ustring("/"), false)};
  line_capture lines;
  ASSERT_TRUE(p->recovery(targets, true));
  EXPECT_TRUE(p->secondary_recovery_active());
  EXPECT_TRUE(p->send_start_restore_to_secondaries(ustring("7")));
  // The primary's own restore of the database, out of the group and back in.
  const upath_sql database(ustring("NODE1/Sales"), 2, ustring("/"), false);
  p->remove_db(database);
  EXPECT_TRUE(p->add_db(database));
  // The end of the primary's work order.
  p->send_status_to_secondary(iac_client_status::RESTORE_COMPLETED, false);
  p->set_secondary_recovery_active(false);
  sides.join();
  EXPECT_TRUE(sides.secondary_backup_result());
  const qksql_availability_groupp side = sides.secondary();
  ASSERT_TRUE(side);
  EXPECT_EQ(s(side->get_labelnum()), "7");
  EXPECT_EQ(static_cast<statement_recorder*>(side.get())->recorded(), std::vector<std::string>{"6:NODE1/Sales"});
  // The replica's wrap-up finished it (a finished replica ends the wait, the answer says whether
  // every one stands exactly at the status, which a finished one never does).
  EXPECT_EQ(p->manager()->client(ustring("127.0.0.1"))->get_status(), iac_client_status::SUCCEEDED);
  EXPECT_FALSE(p->wait_for_secondary(iac_client_status::SUCCEEDED));
  // The replica starts with its sub-work order and may report AVAILABLE before P says it waits for
  // that: the line has no fixed place.
  EXPECT_TRUE(lines.contains("Waiting for secondary replicas to return their availability."));
  EXPECT_TRUE(in_order(lines.lines(), {"Secondary replica 'NODE1' selected for restore.",
                                       "Status: AVAILABLE",
                                       "Waiting for secondary replicas to start restore sub-workorders ...",
                                       "Start restore command will be sent to secondary replicas",
                                       "Database 'NODE1/Sales' was added to availability group 'AGSALES'.",
                                       "Database 'NODE1/Sales' was joined to availability group 'AGSALES'.",
                                       "Status: SUCCEEDED"}))
      << testing::PrintToString(lines.lines());
  EXPECT_TRUE(runstage::is_clean());
}

// A status that a local process sends the secondary side is not its primary's: the side only acts
// on what its group's manager hands it, and a primary without an exchange takes none.
TEST(ag_exchange_threads, statuses_before_an_exchange_change_nothing) {
  qksql_availability_groupp p(new qksql_availability_group(workorder_message(11), primary_settings(), ctl_queuep(),
                                                           ustring("AGSALES"), {}, ustring(), {}));
  ctl_messagep status(new ctl_message(ctl_message::type::update_fc_status));
  status->set_update_fc_status(static_cast<int32_t>(iac_client_status::SUCCEEDED), xml_messagep());
  status->set_initiator_agent_ip(ustring("10.0.0.9"));
  EXPECT_FALSE(p->update_fc_status(status));
  EXPECT_FALSE(p->update_replica_status(ustring("10.0.0.9")));
  EXPECT_FALSE(p->manager());
}

}  // namespace

namespace {

// A secondary side against what its primary sends: the statuses the side sent, in order, and how
// it ends. The in-test agent delivers the primary's messages while the side waits for its answer, so
// they have all arrived before the side looks at them.
TEST(ag_exchange_threads, a_secondary_side_against_what_its_primary_sends) {
  constexpr int32_t kAvailable = static_cast<int32_t>(iac_client_status::AVAILABLE);
  constexpr int32_t kStarted = static_cast<int32_t>(iac_client_status::SUBWORKORDER_STARTED);
  constexpr int32_t kRestoreStarted = static_cast<int32_t>(iac_client_status::RESTORE_STARTED);
  constexpr int32_t kInProgress = static_cast<int32_t>(iac_client_status::IN_PROGRESS);
  constexpr int32_t kRestoreCompleted = static_cast<int32_t>(iac_client_status::RESTORE_COMPLETED);
  struct row {
    const char* what;
    std::vector<int32_t> answered;  // the statuses the primary wakes the side for
    std::vector<int32_t> then;      // what the primary sends after the wake-up for SUBWORKORDER_STARTED
    bool cancel;                    // and then the work order is cancelled
    std::vector<std::string> sent;
    bool result;
    const char* labelnum;
    const char* line;
  } rows[] = {
      // No wake-up after AVAILABLE: the side gives up, and the work order goes no further.
      {"no wake-up", {}, {}, false, {"AVAILABLE"}, false, "",
       "Timeout occurred, during the wait for wake up from primary replica."},
      // Woken, but the wait for the primary's restore start ends without it: no restore of
      // whatever backup, FAILED. The work order's cancel ends that wait here; a time-out ends it
      // the same way, only later.
      {"no restore start", {kAvailable, kStarted}, {}, true, {"AVAILABLE", "SUBWORKORDER_STARTED", "FAILED"}, false,
       "", ""},
      // The primary does not wait for the side after its start: its progress and its end may come
      // before the side looks, and the start still counts, with its label number.
      {"start overtaken",
       {kAvailable, kStarted},
       {kRestoreStarted, kInProgress, kRestoreCompleted},
       false,
       {"AVAILABLE", "SUBWORKORDER_STARTED", "RESTORE_STARTED"},
       true,
       "7",
       ""},
      // Progress before any start (the primary's tail-log backups run before it starts the
      // restore) is no start.
      {"progress only", {kAvailable, kStarted}, {kInProgress}, true, {"AVAILABLE", "SUBWORKORDER_STARTED", "FAILED"},
       false, "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    runstage::reset();
    qksql_availability_groupp side;
    std::mutex lock;
    std::vector<std::string> sent;
    const auto from_primary = [&](int32_t status) {
      xml_messagep payload;
      if (status == kRestoreStarted) {
        payload = new xml_message(ustring("recovery_info"));
        payload->set(ustring("labelnum"), ustring("7"));
      }
      ctl_messagep message(new ctl_message(ctl_message::type::update_fc_status));
      message->set_update_fc_status(status, payload);
      message->set_initiator_agent_ip(ustring("10.0.0.1"));
      message->set_wid(widtype::parse(ustring("AGT-7#1")));
      side->update_fc_status(message);  // the tokens wait for the side's next waits
    };
    in_test_agent agent([&](const ctl_messagep& inner, const ustring&) {
      int32_t status = 0;
      xml_messagep payload;
      inner->get_update_fc_status(status, payload);
      {
        std::lock_guard<std::mutex> hold(lock);
        sent.push_back(s(status_image(status)));
      }
      if (std::find(r.answered.begin(), r.answered.end(), status) != r.answered.end()) {
        from_primary(status);
        if (status == kStarted) {
          for (const int32_t next : r.then) from_primary(next);
          if (r.cancel) side->terminate();
        }
      }
      return 0;
    });
    ag_settings o = primary_settings();
    o.primary = false;
    o.sqlserver = "NODE1";
    const ctl_messagep order = workorder_message(12);
    order->set_initiator_agent_ip(ustring("10.0.0.1"));
    side = new qksql_availability_group(order, o, agent.queue(), ustring("AGSALES"), {}, ustring(), {});
    std::vector<upath_sql> targets{upath_sql(ustring("NODE1/Sales/f-0"), 3, ustring("/"), false)};
    line_capture lines;
    EXPECT_EQ(side->recovery(targets, true), r.result);
    EXPECT_EQ(s(side->get_labelnum()), r.labelnum);
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(sent, r.sent);
    if (*r.line) {
      EXPECT_TRUE(lines.contains(r.line));
      EXPECT_EQ(runstage::exit_code(), EXIT_ABORT);
    } else {
      EXPECT_TRUE(runstage::is_clean());
    }
  }
  runstage::reset();
}

}  // namespace
