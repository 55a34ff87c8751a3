// An availability group across processes: qkagent on 127.0.0.2 runs qksql for a work order on the
// group's listener, the agents of the secondary replicas SQLNODE2 and SQLNODE3 (qkagent serve)
// answer on 127.0.0.3 and 127.0.0.4, and the plug-ins talk through them. The simulated group's
// replicas resolve to those addresses. A backup on a secondary goes to SQLNODE2 alone (SQLNODE3
// has the higher priority but commits asynchronously); a restore with recovery brings back both.
//
// One estate and one store serve every row; the group's good backup is taken once, and the
// restore row restores it. The waits are scaled tenfold down.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <array>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/e2e_root.h"
#include "base/exitcodes.h"
#include "ctl/ctl_keys.h"
#include "peers/agent/agent_peer.h"

namespace {

namespace fs = std::filesystem;

// The replicas of the group and the addresses their hosts resolve to, which their agents own.
struct replica_host {
  const char* server;
  const char* address;
};
constexpr replica_host kReplicas[] = {{"SQLNODE1", "127.0.0.2"}, {"SQLNODE2", "127.0.0.3"}, {"SQLNODE3", "127.0.0.4"}};
constexpr int kReplicaCount = static_cast<int>(std::size(kReplicas));
constexpr const char* kPrimaryAgent = kReplicas[0].address;
// The secondary a backup goes to, and the one it passes over.
constexpr int kChosen = 1, kPassedOver = 2;
constexpr const char* kWid = "AGT-4242";
constexpr const char* kBackupWid = "AGT-4343";
constexpr const char* kAccount = "ACME/AGSALESL";

// The ground of a group run: an install, a store, the estate with the group AGSALES whose replicas
// resolve to the agents' addresses, and the port every agent of the group listens on.
class group_root {
 public:
  group_root() : base_("ag") {
    if (!base_.ok()) error_ = base_.error();
    for (int i = 1; i <= kReplicaCount; ++i)
      for (const char* d : {"var", "work"}) fs::create_directories(path(d + std::to_string(i)));
    for (const auto& [name, value] : base_.environment())
      if (name == "QK_KEYFILE") keyfile_ = value;
    if (error_.empty() && !give_replicas_addresses()) error_ = "the group's definition has no replica rows";
    // The group's client is its listener: a restore to where the backup came from keeps both.
    const child_result account =
        run(QKSTORE_PROGRAM, {"--store=" + path("store"), "init", "--account=" + std::string(kAccount), "--id=agent1",
                              "--password-file=" + path("password")});
    if (account.exit_byte != 0) error_ += "qkstore init: " + account.out + account.err;
    port_ = free_port();
    if (port_ == 0) error_ += "no port free on every replica's address";
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string path(const std::string& name) const { return base_.path(name); }
  int port() const { return port_; }
  const std::string& keyfile() const { return keyfile_; }
  // What every run must leave in order (the store, no staging, no process of the run).
  std::vector<std::string> leftovers() const { return base_.leftovers(); }
  // The store's visible backups, a line each.
  std::string store_list() const { return base_.store_list(); }

  // The root's, with the waits scaled tenfold down (the rows wait for the agents' time-outs).
  e2e::env_list environment() const {
    e2e::env_list env = base_.environment();
    for (auto& [name, value] : env)
      if (name == "QK_TIME_SCALE") value = "10";
    return env;
  }
  child_result run(const std::string& program, const std::vector<std::string>& args) const {
    return run_child(program, args, environment(), {"QK_KEYFILE"});
  }

  // The options of replica r's agent (0: the primary's) and its plug-ins.
  std::vector<std::string> agent_options(int r) const {
    const std::string i = std::to_string(r + 1);
    std::vector<std::string> all = {std::string("--plugin=") + QKSQL_PROGRAM,
                                    "--bindir=" + path("install/bin"),
                                    "--sysdir=" + path("install/etc"),
                                    "--vardir=" + path("var" + i),
                                    "--workdir=" + path("work" + i),
                                    "--callhome-timeout=120",
                                    "--timeout=120",
                                    std::string("--account=") + kAccount,
                                    "--id=agent1",
                                    "--password-file=" + path("password"),
                                    "--peer=" + std::string(kReplicas[r].address) + ":" + std::to_string(port_),
                                    "--plugin-flag",
                                    "acport=" + std::to_string(port_),
                                    "--plugin-flag",
                                    "subprocesstimeoutsecs=6000"};
    for (const auto& [name, value] : environment()) {
      all.push_back("--plugin-env");
      all.push_back(name + "=" + value);
    }
    return all;
  }
  // The primary's run of a work order on the group's listener (a full backup of its database
  // unless the arguments say otherwise).
  child_result primary_run(const std::vector<std::string>& order) const {
    std::vector<std::string> args = {"run"};
    const std::vector<std::string> own = agent_options(0);
    args.insert(args.end(), own.begin(), own.end());
    args.insert(args.end(), {"--plugin-flag", "hostname-sql=AGSALESL"});
    args.insert(args.end(), order.begin(), order.end());
    return run(QKAGENT_PROGRAM, args);
  }
  child_result primary_backup(const std::vector<std::string>& more) const {
    std::vector<std::string> order = {"--op=backup", "--target=AGSALESL/Orders", "--brtype=full"};
    order.insert(order.end(), more.begin(), more.end());
    return primary_run(order);
  }
  // qksql-sim on the group's estate.
  child_result sim(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"--root", path("estate")};
    all.insert(all.end(), args.begin(), args.end());
    return run(QKSQLSIM_PROGRAM, all);
  }
  // What the plug-in of replica r's agent wrote ("" when that agent started none since clear_outputs).
  std::string plugin_output(int r) const {
    const std::string i = std::to_string(r + 1);
    return read_test_file(path("work" + i + "/qksql.out")) + read_test_file(path("work" + i + "/qksql.err"));
  }
  void clear_outputs() const {
    for (int r = 0; r < kReplicaCount; ++r)
      for (const char* file : {"/qksql.out", "/qksql.err"}) fs::remove(path("work" + std::to_string(r + 1) + file));
  }

 private:
  // Each replica's host resolves to its agent's address.
  bool give_replicas_addresses() const {
    const std::string file = path("estate/ags/AGSALES.conf");
    std::istringstream in(read_test_file(file));
    std::string text;
    int replicas = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("#replica\t", 0) == 0) line += "\taddress";
      for (const replica_host& r : kReplicas)
        if (line.rfind(std::string("replica\t") + r.server + "\t", 0) == 0)
          line += std::string("\t") + r.address, ++replicas;
      text += line + "\n";
    }
    std::ofstream(file, std::ios::trunc) << text;
    return replicas == kReplicaCount;
  }
  // A port free on every replica's address: each agent listens on its own address and that port.
  static int free_port() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::vector<tcpsockp> held;
      int port = 0;
      for (const replica_host& r : kReplicas) {
        tcpsockp probe = tcpsock::createrawserverp(tsocktype::tcp, port);
        if (!probe || !probe->openserver(ustring(r.address)) || probe->listen(1) != 0) break;
        port = probe->address().port_;
        held.push_back(probe);
      }
      for (const tcpsockp& probe : held) probe->close();
      if (held.size() == static_cast<size_t>(kReplicaCount)) return port;
    }
    return 0;
  }

  e2e::root base_;
  std::string keyfile_, error_;
  int port_ = 0;
};

// Whether the lines come in this order in the text.
bool in_order(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    at = text.find(line, at);
    if (at == std::string::npos) return false;
    at += line.size();
  }
  return true;
}

// What a run of the group left: the primary's agent and plug-in, each secondary's agent and plug-in.
struct group_run {
  child_result agent;
  std::string primary;
  // By replica; [0], the primary's, stays empty.
  std::array<std::string, kReplicaCount> serve, secondary;
  // The group's backup only: the store's listing before and after, and each replica's backup history.
  std::string store_before, store_after;
  std::array<std::string, kReplicaCount> history;
  std::string all() const {
    std::string text = e2e::context_of(agent, primary);
    for (int r = 1; r < kReplicaCount; ++r) {
      const std::string server = kReplicas[r].server;
      text += "\n" + server + " agent:\n" + serve[r] + "\n" + server + " qksql:\n" + secondary[r];
    }
    return text;
  }
};

// The primary's line for a status of replica r.
std::string status_of(int r, const std::string& status) {
  return std::string("Remote client: ") + kReplicas[r].server + " (" + kReplicas[r].address + "), Status: " + status;
}

// The final summary line of an agent's output ("" without one).
std::string final_summary(const std::string& agent_out) {
  std::smatch m;
  return std::regex_search(agent_out, m, std::regex("final summary [^\n]*")) ? m.str() : std::string();
}

// The rows share one root. The good backup is taken once, by the first row that needs it; the
// failed backups change neither the estate nor the store's visible backups, and the restore
// brings the database back to what the backup holds.
class ag_group : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { root_ = new group_root(); }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
    backup_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(root_->ok()) << root_->error();
    root_->clear_outputs();
  }
  void TearDown() override {
    if (root_->ok())
      for (const std::string& bad : root_->leftovers()) ADD_FAILURE() << bad;
  }
  // Replica r's agent (serve) with these options in front.
  static std::unique_ptr<e2e::background> replica_agent(int r, std::vector<std::string> args = {}) {
    args.insert(args.begin(), "serve");
    const std::vector<std::string> own = root_->agent_options(r);
    args.insert(args.end(), own.begin(), own.end());
    return std::make_unique<e2e::background>(QKAGENT_PROGRAM, args, root_->environment(),
                                             root_->path("work" + std::to_string(r + 1) + "/qkagent.out"));
  }
  static bool serving(const e2e::background& agent) {
    return !agent.wait_for("(qkagent peer of the group)", 60).empty();
  }
  // A work order on the primary while every secondary's agent serves (with these options in front),
  // and what runs beside it while it runs.
  static group_run run_with_replicas(const std::vector<std::string>& order,
                                     const std::vector<std::string>& replica_args = {},
                                     const std::function<void()>& beside = {}) {
    root_->clear_outputs();
    group_run run;
    std::vector<std::unique_ptr<e2e::background>> agents;
    for (int r = 1; r < kReplicaCount; ++r) agents.push_back(replica_agent(r, replica_args));
    if (std::all_of(agents.begin(), agents.end(), [](const auto& agent) { return serving(*agent); })) {
      std::thread side;
      if (beside) side = std::thread(beside);
      run.agent = root_->primary_run(order);
      if (side.joinable()) side.join();
    }
    for (int r = 1; r < kReplicaCount; ++r) {
      e2e::background& agent = *agents[static_cast<size_t>(r - 1)];
      agent.stop(30);
      run.serve[r] = agent.output();
      run.secondary[r] = root_->plugin_output(r);
    }
    run.primary = root_->plugin_output(0);
    return run;
  }
  // The full backup of the group's database, taken on a secondary; before it, SQLNODE2's copy of
  // the database is kept in "before" (the data the backup holds). While SQLNODE2 backs up (its
  // engine slowed, so the backup is still going), a process on SQLNODE3's address, the replica
  // the group passed over, sends the primary's agent a wrap-up summary of its own (a label and
  // bytes of its own, under the id of the work order's view merge), a status and a progress report.
  static const group_run& group_backup() {
    if (!backup_) {
      const group_root& r = *root_;
      const child_result snapshot = r.sim({"snapshot", "--db", "SQLNODE2/Orders", "--out", r.path("before")});
      EXPECT_EQ(snapshot.exit_byte, 0) << snapshot.out << snapshot.err;
      const std::string listing = r.store_list();
      e2e::write_private(r.path("slow"), "A slow:4194304 always\n");
      backup_ = run_with_replicas(
          {"--op=backup", "--target=AGSALESL/Orders", "--brtype=full", std::string("--wid=") + kBackupWid},
          {"--plugin-env", "QKTAR_FAULTS=" + r.path("slow")}, [] { forge_from_passed_over(); });
      backup_->store_before = listing;
      backup_->store_after = r.store_list();
      for (int i = 0; i < kReplicaCount; ++i)
        backup_->history[i] = r.sim({"show", "--server", kReplicas[i].server, "--table", "backupset"}).out;
    }
    return *backup_;
  }
  // SQLNODE3 is passed over: the primary's plug-in sent it nothing and kept no client for it; its
  // agent, serving through the run, got nothing and ran no plug-in.
  static void expect_passed_over(const std::string& primary, const std::string& serve, const std::string& plugin,
                                 const std::string& all) {
    EXPECT_EQ(primary.find("request to: 127.0.0.4"), std::string::npos) << all;
    EXPECT_EQ(primary.find("Remote client: SQLNODE3"), std::string::npos) << all;
    EXPECT_EQ(serve.find("peer: "), std::string::npos) << all;
    EXPECT_EQ(plugin, "") << all;
  }
  // The forgeries of group_backup, once SQLNODE2 has started the backup; their answers.
  static void forge_from_passed_over() {
    const group_root& r = *root_;
    const std::string started = status_of(kChosen, "SUBWORKORDER_STARTED");
    bool seen = false;
    for (int i = 0; i < 6000 && !seen; ++i) {
      seen = r.plugin_output(0).find(started) != std::string::npos;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!seen) return;
    ctl_keys::load(ustring(r.keyfile().c_str()));
    const widtype wid = widtype::parse(ustring(kBackupWid));
    ctl_messagep summary(new ctl_message(ctl_message::type::status_wrapup_summary));
    summary->set_res_status_wrapup_summary(
        ctl_message::make_key(pidtype(ustring("SQL"), 3006), subwid(wid, 0), ustring()), id_record(ustring("forger")),
        pidtype(ustring("SQL"), 3006), subwid(wid, 0), datetime::now(), datetime::now(), ustring(), EXIT_OK,
        xml_messagep(new xml_message(
            ustring(R"(<SUMMARY snapview_stat="true" bytes="999999"><session type="qktarmerge" labelnum="777"/></SUMMARY>)"),
            false, false)));
    ctl_messagep status(new ctl_message(ctl_message::type::update_fc_status));
    status->set_update_fc_status(14, xml_messagep());  // SUCCEEDED
    status->set_wid(wid);
    ctl_messagep progress(new ctl_message(ctl_message::type::workorder_status));
    progress->set_req_workorder_status(pidtype(ustring("SQL"), 3006), subwid(wid, 100));
    for (const ctl_messagep& forged : {summary, status, progress})
      forged_answers_.push_back(agent_standin::forward_to_peer(ustring(kReplicas[kPassedOver].address),
                                                               ustring(kPrimaryAgent), r.port(), forged, 30));
    ctl_keys::clear();
  }
  static group_root* root_;
  static std::optional<group_run> backup_;
  static std::vector<int32_t> forged_answers_;
};

group_root* ag_group::root_ = nullptr;
std::optional<group_run> ag_group::backup_;
std::vector<int32_t> ag_group::forged_answers_;
// The agent of the replica the backup goes to is not there: the sub-work order cannot be forwarded
// (2), the replica fails and so does the backup, which was to be taken there. The other secondary's
// agent serves and gets nothing: the backup does not move to another replica.
TEST_F(ag_group, a_replica_agent_not_started) {
  const group_root& r = *root_;
  const std::unique_ptr<e2e::background> other = replica_agent(kPassedOver);
  ASSERT_TRUE(serving(*other)) << other->output();
  const child_result agent = r.primary_backup({});
  other->stop(10);
  const std::string plugin = r.plugin_output(0);
  const std::string all = e2e::context_of(agent, plugin) + "\nSQLNODE3 agent:\n" + other->output();
  EXPECT_NE(agent.out.find("qksql exited 7 "), std::string::npos) << all;
  EXPECT_NE(agent.err.find("forward snapup to 127.0.0.3 -> errno 2"), std::string::npos) << all;
  EXPECT_TRUE(in_order(plugin, {"Secondary replica 'SQLNODE2' selected for backup.", "Number of remote clients: [1]",
                                "Forwarding [snapup] request to: 127.0.0.3",
                                "Unable to connect to the remote client '127.0.0.3', error code: 2.",
                                "Remote client: SQLNODE2 (127.0.0.3), Status: FAILED"}))
      << all;
  expect_passed_over(plugin, other->output(), r.plugin_output(kPassedOver), all);
}

// The replica's agent takes the sub-work order and never answers: the primary's agent gives up
// (4) and the replica fails. Meanwhile a process on the passed-over replica's address sends the
// primary a status in the chosen replica's name: the primary's agent names the sender by its
// socket, and the plug-in takes statuses only from the replicas it chose: it refuses the status
// with a Warning naming the sender, and the run ends as the silent replica makes it end.
TEST_F(ag_group, a_silent_replica_agent_and_a_forged_status) {
  const group_root& r = *root_;
  const std::unique_ptr<e2e::background> silent = replica_agent(kChosen, {"--peer-fault=silent"});
  const std::unique_ptr<e2e::background> other = replica_agent(kPassedOver);
  ASSERT_TRUE(serving(*silent)) << silent->output();
  ASSERT_TRUE(serving(*other)) << other->output();

  child_result agent;
  // The agent's wait for the silent replica (20 s scaled: 2 s), well inside the plug-in's (6 s).
  std::thread primary([&] { agent = r.primary_backup({"--peer-timeout=20", std::string("--wid=") + kWid}); });
  const bool in_flight = !silent->wait_for("(fault: the forward from 127.0.0.2 left unanswered)", 120).empty();
  int32_t forged_answer = -1;
  if (in_flight) {
    ctl_keys::load(ustring(r.keyfile().c_str()));
    ctl_messagep forged(new ctl_message(ctl_message::type::update_fc_status));
    forged->set_update_fc_status(4, xml_messagep());  // SUBWORKORDER_STARTED
    forged->set_wid(widtype::parse(ustring(kWid)));
    forged->set_initiator_agent_ip(ustring(kReplicas[kChosen].address));
    forged_answer = agent_standin::forward_to_peer(ustring(kReplicas[kPassedOver].address), ustring(kPrimaryAgent),
                                                   r.port(), forged, 30);
    ctl_keys::clear();
  }
  primary.join();
  silent->stop(10);
  other->stop(10);
  const std::string plugin = r.plugin_output(0);
  const std::string all = e2e::context_of(agent, plugin) + "\nSQLNODE2 agent:\n" + silent->output() +
                          "\nSQLNODE3 agent:\n" + other->output();
  ASSERT_TRUE(in_flight) << all;
  EXPECT_NE(agent.out.find("qksql exited 7 "), std::string::npos) << all;
  EXPECT_NE(agent.err.find("forward snapup to 127.0.0.3 -> errno 4"), std::string::npos) << all;
  EXPECT_NE(plugin.find("Timeout waiting for a response from remote client '127.0.0.3', error code: 4."),
            std::string::npos)
      << all;
  EXPECT_NE(plugin.find("Remote client: SQLNODE2 (127.0.0.3), Status: FAILED"), std::string::npos) << all;
  // The forged status reached the primary's plug-in, which did not take it as the replica's.
  EXPECT_EQ(forged_answer, agent_standin::peer_delivered);
  EXPECT_EQ(plugin.find("Status: SUBWORKORDER_STARTED"), std::string::npos) << all;
  EXPECT_NE(plugin.find("Warning <0000>: The update_fc_status from 127.0.0.4 was refused: "), std::string::npos) << all;
  EXPECT_EQ(plugin.find("<6677>"), std::string::npos) << all;
  expect_passed_over(plugin, other->output(), r.plugin_output(kPassedOver), all);
}

// The backup on the replica the group's preference names, in the order of the exchange: the
// sub-work order starts the replica's plug-in, which reports its start, is woken, backs up and
// reports; its wrap-up and final summary reach the primary, whose summary is the replica's. The
// backup is SQLNODE2's alone: SQLNODE3, asynchronous, is passed over for all its higher priority;
// its agent gets nothing. (The replica may finish before the primary has moved it to
// BACKUP_STARTED, so that line has no fixed place; the replica's agent relays the wrap-up on a
// thread of its own, so the relay's line and the agent's own final-summary line come either way.)
TEST_F(ag_group, backup_on_the_secondary) {
  const group_run& run = group_backup();
  const std::string all = run.all();
  // The agent notes a forward once the primary has answered it, and the primary's wake-up may be
  // noted by the listener first: each comes after the call home and before the end, in either order.
  for (const char* last : {"final summary ", "relay status_wrapup_summary to 127.0.0.2 -> errno 0"})
    for (const char* status :
         {"forward update_fc_status to 127.0.0.2 -> errno 0", "peer: update_fc_status from 127.0.0.2 -> errno 0"})
      EXPECT_TRUE(in_order(run.serve[kChosen],
                           {"peer: snapup from 127.0.0.2 -> errno 0", "qksql called home as", status, last}))
          << all;
  EXPECT_TRUE(in_order(run.secondary[kChosen], {"Primary replica plugin runs on: '127.0.0.2'",
                                                "Notifying the primary replica with 'SUBWORKORDER_STARTED' status.",
                                                "Working on secondary replica."}))
      << all;
  EXPECT_TRUE(in_order(
      run.primary,
      {"Secondary replica 'SQLNODE2' selected for backup.",
       "Adding 'SQLNODE2' with IP '127.0.0.3' and subworkorder ID '100' to the remote clients list.",
       "Number of remote clients: [1]", "Forwarding [snapup] request to: 127.0.0.3",
       "Remote client: SQLNODE2 (127.0.0.3), Status: SUBWORKORDER_STARTED",
       "Waiting for secondary replicas to finish backup operation.",
       "Remote client: SQLNODE2 (127.0.0.3), Status: SUCCEEDED", "Backup was performed on secondary replica."}))
      << all;
  expect_passed_over(run.primary, run.serve[kPassedOver], run.secondary[kPassedOver], all);
  EXPECT_EQ(run.agent.exit_byte, 0) << all;
  EXPECT_NE(run.agent.out.find("qksql exited 0 "), std::string::npos) << all;
  EXPECT_NE(run.serve[kChosen].find("qksql exited 0 "), std::string::npos) << all;
  // The primary's summary is the replica's, counters and label number alike.
  const std::string summary = final_summary(run.serve[kChosen]);
  EXPECT_NE(summary.find("final summary errorcode=0 "), std::string::npos) << all;
  EXPECT_EQ(final_summary(run.agent.out), summary) << all;
  // Both name the database the replica backed up, and its level.
  EXPECT_NE(summary.find(" errors=0 level=AGSALESL/Orders:full"), std::string::npos) << summary;
  // The backup is SQLNODE2's, copy-only (a full backup on a secondary replica cannot be the base
  // of a differential); no other replica's history has a backup of the database.
  EXPECT_TRUE(std::regex_search(run.history[kChosen], std::regex("\\n\\d+ +\\d+ +Orders +SQLNODE2 +SQLNODE2 +D +1 ")))
      << run.history[kChosen] << "\n"
      << all;
  for (int i : {0, kPassedOver}) EXPECT_EQ(run.history[i].find("Orders"), std::string::npos) << run.history[i];
  // One backup more is visible in the store, under the group's client, with the summary's label.
  std::smatch label;
  ASSERT_TRUE(std::regex_search(summary, label, std::regex("labelnum=(\\d+)"))) << all;
  EXPECT_EQ(e2e::visible_backups(run.store_after), e2e::visible_backups(run.store_before) + 1)
      << run.store_before << "\n---\n"
      << run.store_after;
  EXPECT_NE(run.store_after.find(std::string(kAccount) + " " + label[1].str() + " view "), std::string::npos)
      << run.store_after;
}

// What SQLNODE3's address forged during the group's backup (group_backup) reached the primary's
// plug-in, which took none of it: each is refused with a Warning naming the sender, before the
// final summary; none is an error; the summary is the replica's, not the forger's label or bytes,
// and the backup ends in success.
TEST_F(ag_group, a_passed_over_replica_forges_nothing_into_the_backup) {
  const group_run& run = group_backup();
  const std::string all = run.all();
  EXPECT_EQ(forged_answers_, std::vector<int32_t>(3, agent_standin::peer_delivered)) << all;
  for (const char* type : {"status_wrapup_summary", "update_fc_status", "workorder_status"})
    EXPECT_TRUE(in_order(run.primary, {std::string("Warning <0000>: The ") + type + " from 127.0.0.4 was refused: ",
                                       "Final summary generated"}))
        << type << "\n"
        << all;
  EXPECT_EQ(run.primary.find(" Error <"), std::string::npos) << all;
  EXPECT_NE(run.agent.out.find("qksql exited 0 "), std::string::npos) << all;
  const std::string summary = final_summary(run.agent.out);
  EXPECT_EQ(summary, final_summary(run.serve[kChosen])) << all;
  EXPECT_EQ(summary.find("777"), std::string::npos) << all;
  EXPECT_EQ(summary.find("999999"), std::string::npos) << all;
}

// A restore of the group's database with recovery: the primary restores and adds the database
// back to the group, every secondary restores the same backup without recovery and joins it.
// Every replica then holds the data of the backup, which the restore brings back over later
// changes. (A secondary that has joined reports its completion at once, so its last statuses may
// come before or after the primary's wait for them begins.)
TEST_F(ag_group, restore_with_recovery_joined) {
  const group_root& r = *root_;
  std::smatch label;
  const std::string summary = final_summary(group_backup().agent.out);
  ASSERT_TRUE(std::regex_search(summary, label, std::regex("labelnum=(\\d+)"))) << group_backup().all();
  const child_result later = r.sim({"workload", "--db", "SQLNODE1/Orders", "--txns", "3"});
  ASSERT_EQ(later.exit_byte, 0) << later.out << later.err;

  const group_run run = run_with_replicas({"--op=restore", "--labelnum=" + label[1].str(), "--target=AGSALESL/Orders",
                                           "--flag", "use-sql-replace-option=true", "--flag",
                                           "recovery-primary-only=false", "--flag", "restore-destination=original"});
  const std::string all = run.all();
  EXPECT_EQ(run.agent.exit_byte, 0) << all;
  EXPECT_NE(run.agent.out.find("qksql exited 0 "), std::string::npos) << all;
  EXPECT_TRUE(in_order(
      run.primary, {"Recovery will be performed on primary and secondary replicas.", "Number of remote clients: [2]"}))
      << all;
  EXPECT_TRUE(in_order(run.primary, {"Database 'AGSALESL/Orders' was added to availability group 'AGSALES'.",
                                     "Waiting for secondary replicas to complete the recovery."}))
      << all;
  for (int s = 1; s < kReplicaCount; ++s) {
    const std::string server = kReplicas[s].server, address = kReplicas[s].address;
    SCOPED_TRACE(server);
    EXPECT_NE(run.serve[s].find("qksql exited 0 "), std::string::npos) << all;
    EXPECT_TRUE(in_order(run.primary, {"Adding '" + server + "' with IP '" + address + "' and subworkorder ID '0'",
                                       "Forwarding [restore] request to: " + address, status_of(s, "AVAILABLE"),
                                       "Database 'AGSALESL/Orders' was removed from availability group 'AGSALES'.",
                                       "Database 'AGSALESL/Orders' was added to availability group 'AGSALES'.",
                                       status_of(s, "RESTORE_COMPLETED"), status_of(s, "SUCCEEDED")}))
        << all;
    EXPECT_TRUE(
        in_order(run.secondary[s],
                 {"Removing databases from availability group 'AGSALES' on secondary replica.",
                  "Database 'AGSALESL/Orders' was removed from availability group 'AGSALES' on secondary replica.",
                  "Notifying the primary replica with 'RESTORE_STARTED' status.",
                  "Database 'AGSALESL/Orders' was joined to availability group 'AGSALES'.",
                  "Notifying the primary replica with 'RESTORE_COMPLETED' status."}))
        << all;
  }
  // Every replica holds the backup's data, and the database is the group's again.
  for (const replica_host& replica : kReplicas) {
    const child_result verify =
        r.sim({"verify", "--db", std::string(replica.server) + "/Orders", "--against", r.path("before")});
    EXPECT_EQ(verify.exit_byte, 0) << replica.server << "\n" << verify.out << verify.err << "\n" << all;
  }
  const std::string estate = r.sim({"show"}).out;
  // (A copy another row added under a new name may be listed beside it.)
  EXPECT_TRUE(std::regex_search(estate, std::regex("\\[AGSALES database\\]\nname\n([^\n]+\n)*Orders\n"))) << estate;
}

// The group's database restored under a new name on the primary alone: the original is left as it
// is and in the group, and no option to replace is asked for or used (the statement carries no
// REPLACE); the copy, which the primary adds to the group as a restore with a group does, is the
// database the line names.
TEST_F(ag_group, a_copy_under_a_new_name_is_named_and_replaces_nothing) {
  const group_root& r = *root_;
  std::smatch label;
  const std::string summary = final_summary(group_backup().agent.out);
  ASSERT_TRUE(std::regex_search(summary, label, std::regex("labelnum=(\\d+)"))) << group_backup().all();
  const child_result original =
      r.sim({"snapshot", "--db", "SQLNODE1/Orders", "--out", r.path("orders_before_copy")});
  ASSERT_EQ(original.exit_byte, 0) << original.out << original.err;
  const size_t labels = e2e::visible_backups(r.store_list());
  const std::string journal_before = r.sim({"journal"}).out;

  const group_run run = run_with_replicas({"--op=restore", "--labelnum=" + label[1].str(), "--target=AGSALESL/Orders",
                                           "--flag", "newdbname=Orders_copy", "--flag", "recovery-primary-only=true"});
  const std::string all = run.all();
  EXPECT_EQ(run.agent.exit_byte, 0) << all;
  EXPECT_NE(run.agent.out.find("qksql exited 0 "), std::string::npos) << all;
  EXPECT_NE(final_summary(run.agent.out).find("final summary errorcode=0 "), std::string::npos) << all;
  EXPECT_NE(run.primary.find("Database 'AGSALESL/Orders_copy' was added to availability group 'AGSALES'."),
            std::string::npos)
      << all;
  EXPECT_EQ(run.primary.find("Database 'AGSALESL/Orders' was added"), std::string::npos) << all;
  EXPECT_EQ(run.primary.find("Database 'AGSALESL/Orders' was removed"), std::string::npos) << all;
  // The statements this run sent: the copy's restore carries no REPLACE.
  const std::string journal = r.sim({"journal"}).out.substr(journal_before.size());
  size_t restores = 0;
  std::istringstream lines(journal);
  for (std::string line; std::getline(lines, line);) {
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("restore database") == std::string::npos) continue;
    ++restores;
    EXPECT_EQ(lower.find("replace"), std::string::npos) << line;
  }
  EXPECT_GT(restores, 0u) << journal;
  // The copy holds the backup; the original is as it was.
  const child_result copy = r.sim({"verify", "--db", "SQLNODE1/Orders_copy", "--against", r.path("before"), "--state",
                                   "ONLINE"});
  EXPECT_EQ(copy.exit_byte, 0) << copy.out << copy.err << "\n" << all;
  const child_result kept = r.sim({"verify", "--db", "SQLNODE1/Orders", "--against", r.path("orders_before_copy"),
                                   "--state", "ONLINE"});
  EXPECT_EQ(kept.exit_byte, 0) << kept.out << kept.err << "\n" << all;
  EXPECT_EQ(e2e::visible_backups(r.store_list()), labels) << r.store_list();
}

}  // namespace
