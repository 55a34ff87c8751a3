// The program qksql end to end: it runs as a child, and each way its start can end is checked by
// its output and its exit status (0, or the low byte of the run status); in agent mode an in-test
// agent browses a simulated SQL Server estate through it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_run.h"
#include "ctl/ctl_agent_peer_test_support.h"
#include "ctl/ctl_keys.h"
#include "scratch_folder.h"
#include "sim/sample.h"
#include "sim/sim_test_support.h"

namespace {

using outcome = child_result;

// The program with the arguments; the environment has no key file unless env names one.
outcome run_qksql(const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
  return run_child(QKSQL_PROGRAM, args, env, {"QK_KEYFILE"});
}

std::string text(const outcome& o) { return o.out + o.err; }

bool has(const outcome& o, const std::string& part) { return text(o).find(part) != std::string::npos; }

TEST(qksql_program, version_and_help_exit_0) {
  const outcome report = run_qksql({"--version"});
  EXPECT_EQ(report.exit_byte, 0) << text(report);
  EXPECT_TRUE(has(report, "version")) << text(report);
  EXPECT_FALSE(has(report, "<build")) << text(report);

  for (const char* format : {"--format=XML", "--format=xml"}) {
    const outcome xml = run_qksql({"--version", format});
    EXPECT_EQ(xml.exit_byte, 0) << text(xml);
    EXPECT_EQ(xml.out.rfind("<build ", 0), 0u) << text(xml);
  }
  const outcome other = run_qksql({"--version", "--format=json"});
  EXPECT_EQ(other.exit_byte, 0);
  EXPECT_FALSE(has(other, "<build")) << text(other);

  // Help by operation, whatever the var folder; the extended help lists more.
  const outcome help = run_qksql({"--help", "--vardir=/nonexistent/qksql"});
  EXPECT_EQ(help.exit_byte, 0) << text(help);
  EXPECT_TRUE(has(help, "--operation=<browse|backup|restore>")) << text(help);
  EXPECT_TRUE(has(help, "--max-parallel")) << text(help);
  // The password's help names the flag file as the way to give it.
  EXPECT_TRUE(has(help, "give it in a flag file (--flagfile=FILE, mode 0600)")) << text(help);
  EXPECT_FALSE(has(help, "--block-size")) << text(help);
  const outcome helpx = run_qksql({"--helpx", "--operation=backup"});
  EXPECT_EQ(helpx.exit_byte, 0) << text(helpx);
  EXPECT_TRUE(has(helpx, "--block-size")) << text(helpx);
}

TEST(qksql_program, a_socket_library_that_does_not_start_ends_with_its_status) {
  scratch_folder var;
  // Strength "low" names only cipher suites the TLS library refuses.
  const outcome o = run_qksql({"--vardir=" + var.path(), "--encrypt-strength=low"});
  EXPECT_EQ(o.exit_byte, 0x11) << text(o);
  EXPECT_TRUE(has(o, "Unable to initialize socket library")) << text(o);
}

TEST(qksql_program, a_var_folder_that_cannot_be_entered_is_an_error) {
  scratch_folder scratch;
  const std::string file = scratch.write("plain-file", "x");
  struct row {
    std::string vardir;
    const char* cause;
  } rows[] = {{scratch.path() + "/missing", "No such file or directory"}, {file, "Not a directory"}};
  for (const row& r : rows) {
    const outcome o = run_qksql({"--vardir=" + r.vardir});
    EXPECT_EQ(o.exit_byte, 7) << text(o);
    EXPECT_TRUE(has(o, "The var folder '" + r.vardir + "' (--vardir) cannot be used: " + r.cause)) << text(o);
  }
}

TEST(qksql_program, a_bad_agent_port_is_refused_before_any_connection) {
  scratch_folder var;
  const outcome high = run_qksql({"--vardir=" + var.path(), "--ctlinterface=AGT-1#3", "--ctlcallport=70000"});
  EXPECT_EQ(high.exit_byte, 2) << text(high);
  EXPECT_TRUE(has(high, "Value 70000 is out of range (0..65535) for 'ctlcallport' flag.")) << text(high);

  const outcome zero = run_qksql({"--vardir=" + var.path(), "--ctlinterface=AGT-1#3", "--ctlcallport=0"});
  EXPECT_EQ(zero.exit_byte, 2) << text(zero);
  EXPECT_TRUE(has(zero, "The agent's port 0 (--ctlcallport) is not a port number (1 to 65535)")) << text(zero);
}

// Runs the program in the background, its output in the folder's files; waits for its end (at most
// seconds, then it is killed) and answers how it ended.
class background_qksql {
 public:
  background_qksql(const scratch_folder& folder, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env)
      : out_(folder.path() + "/qksql.out") {
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      exec_child(QKSQL_PROGRAM, args, env, {"QK_KEYFILE"});
    }
  }
  ~background_qksql() { ended(1); }
  pid_t pid() const { return pid_; }
  outcome ended(int seconds) {
    outcome o;
    for (int i = 0; pid_ > 0 && i < seconds * 100; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        o.exit_byte = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      usleep(10000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    o.out = read_test_file(out_);
    return o;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// The control channel's keys, which the program (through QK_KEYFILE) and the in-test agent share,
// in the folder; loaded for the agent while in scope.
class shared_keys {
 public:
  explicit shared_keys(const scratch_folder& folder)
      : file_(folder.write("qkkeys.conf",
                           "ctl_body_key=00112233445566778899aabbccddeeff\n"
                           "agent_capsule_key=ffeeddccbbaa99887766554433221100\n")) {
    chmod(file_.c_str(), 0600);
    loaded_ = ctl_keys::load(ustring(file_.c_str()));
  }
  ~shared_keys() { ctl_keys::clear(); }
  bool loaded() const { return loaded_; }
  const std::string& file() const { return file_; }

 private:
  std::string file_;
  bool loaded_ = false;
};

// The next message the agent receives; its type checked.
ctl_messagep agent_receives(ctl_agent_peer& agent, int32_t type) {
  ctl_messagep m;
  ctl_queuep reply;
  if (agent.state->recv_queue()->dequeue(m, reply, 30) != ctl_queue::dequeued_ret) {
    ADD_FAILURE() << "the agent received nothing";
    return ctl_messagep();
  }
  EXPECT_EQ(m->get_type(), type);
  return m;
}

// The program in agent mode on the simulated estate (SQLDEMO with its helper builds), greeted by
// its in-test agent.
class agent_on_estate {
 public:
  agent_on_estate() : estate(var.path() + "/estate"), keys(var), agent{ustring("AGT-1#3")} {
    sim_test::init_estate_copy({estate, "default", "SQLDEMO"});
  }
  // Starts the program; false when the keys or the agent are missing or the greeting did not come.
  bool start() {
    if (!keys.loaded() || !agent.ok()) return false;
    qksql.emplace(var,
                  std::vector<std::string>{"--vardir=" + var.path(), "--bindir=" + std::string(QKSQLSMO_DIR),
                                           "--hostname-sql=SQLDEMO", "--ctlinterface=AGT-1#3",
                                           "--ctlcallport=" + std::to_string(agent.port())},
                  std::vector<std::pair<std::string, std::string>>{{"QK_KEYFILE", keys.file()},
                                                                   {"QKSQL_SIM_ROOT", estate}});
    return static_cast<bool>(agent_receives(agent, ctl_message::type::connect_notify));
  }

  scratch_folder var;
  const std::string estate;
  shared_keys keys;
  ctl_agent_peer agent;
  std::optional<background_qksql> qksql;
};

TEST(qksql_program, agent_mode_runs_the_supervisor_until_the_agents_cancel) {
  scratch_folder var;
  shared_keys keys(var);
  ASSERT_TRUE(keys.loaded());
  ctl_agent_peer agent{ustring("AGT-1#3")};
  ASSERT_TRUE(agent.ok());
  background_qksql qksql(
      var, {"--vardir=" + var.path(), "--ctlinterface=AGT-1#3", "--ctlcallport=" + std::to_string(agent.port())},
      {{"QK_KEYFILE", keys.file()}});
  ASSERT_TRUE(agent_receives(agent, ctl_message::type::connect_notify));
  // Without a work order the plug-in waits on until the agent's cancel.
  agent.state->enq_send(ctl_messagep(new ctl_message(ctl_message::type::cancel)), ctl_queuep());
  const outcome o = qksql.ended(30);
  EXPECT_EQ(o.exit_byte, 13) << text(o);
  EXPECT_TRUE(has(o, "Cancel request received - no assistant")) << text(o);
  EXPECT_TRUE(has(o, "qksql returning with exitcode 536870925")) << text(o);
}

// A password given on the command line (against the advice of --help: a flag file is the way)
// does not stay there once the command line is parsed: the program's own command line, as every
// local user reads it in /proc, shows the flag with its value masked.
TEST(qksql_program, a_password_on_the_command_line_is_wiped_once_parsed) {
  scratch_folder var;
  shared_keys keys(var);
  ASSERT_TRUE(keys.loaded());
  ctl_agent_peer agent{ustring("AGT-1#3")};
  ASSERT_TRUE(agent.ok());
  const std::string secret = "Argv-Secret-71";
  background_qksql qksql(var,
                         {"--vardir=" + var.path(), "--ctlinterface=AGT-1#3",
                          "--ctlcallport=" + std::to_string(agent.port()), "--password=" + secret},
                         {{"QK_KEYFILE", keys.file()}});
  // The greeting comes after the parse.
  ASSERT_TRUE(agent_receives(agent, ctl_message::type::connect_notify));
  std::string cmdline = read_test_file("/proc/" + std::to_string(qksql.pid()) + "/cmdline");
  for (char& c : cmdline)
    if (c == '\0') c = ' ';
  EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("--password=**************"), std::string::npos) << cmdline;
  agent.state->enq_send(ctl_messagep(new ctl_message(ctl_message::type::cancel)), ctl_queuep());
  EXPECT_EQ(qksql.ended(30).exit_byte, 13);
}

// A backup work order runs through the backup driver: its one target is on no SQL Server instance
// of this host, so nothing is left to back up, and the work order fails.
TEST(qksql_program, agent_mode_runs_a_backup_through_the_backup_driver) {
  agent_on_estate run;
  ASSERT_TRUE(run.start());
  ctl_agent_peer& agent = run.agent;
  ctl_messagep order(new ctl_message(ctl_message::type::snapup));
  order->set_pid(pidtype("SQL", 3006));
  order->set_wid(widtype::parse("AGT-1#3"));
  xml_messagep targets(new xml_message(ustring("targetlist")));
  xml_messagep target(new xml_message(ustring("path")));
  target->set(ustring("name"), ustring("OTHERHOST/Sales"));
  targets->add_child(target);
  order->element()->add_child(targets);
  agent.state->enq_send(order, ctl_queuep());
  const outcome o = run.qksql->ended(60);
  // The supervisor derives the code from the work order: its expansion found nothing to back up.
  EXPECT_EQ(o.exit_byte, 0x0c) << text(o);
  EXPECT_TRUE(has(o, "<40417>: Target OTHERHOST/Sales will be skipped")) << text(o);
  EXPECT_TRUE(has(o, "No targets after expansion!")) << text(o);
  EXPECT_FALSE(has(o, "No driver for snapup work orders")) << text(o);
}

// The agent browses this host's instances and an instance's databases on the simulated estate; a
// path below a database lists nothing (maxelems -1). The run ends at the agent's cancel.
TEST(qksql_program, agent_mode_answers_the_agents_browse) {
  agent_on_estate run;
  ASSERT_TRUE(run.start());
  ctl_agent_peer& agent = run.agent;
  const auto browse = [&](const char* path) {
    ctl_messagep request(new ctl_message(ctl_message::type::browse_contents));
    request->set_req_browse_contents(pidtype("SQL", 3006), ustring(path));
    request->set_ack(true);
    const ctl_queuep reply(new ctl_queue("browse-reply"));
    agent.state->enq_send(request, reply);
    ctl_messagep answer;
    ctl_queuep none;
    EXPECT_EQ(reply->dequeue(answer, none, 30), ctl_queue::dequeued_ret) << path;
    std::vector<std::string> names;
    if (answer)
      for (const xml_messagep& e : answer->element()->children)
        if (e && e->tag != "header") names.push_back(e->get_unescaped("name").to_std());
    return std::make_pair(answer ? answer->get_int(ctl_message::attr::maxelems) : -2, names);
  };
  EXPECT_EQ(browse(""), std::make_pair(2, std::vector<std::string>{"SQLDEMO", "SQLDEMO\\REPORTING"}));
  EXPECT_EQ(browse("SQLDEMO\\REPORTING").first, 6);
  EXPECT_EQ(browse("SQLDEMO/Sales/f-0").first, -1);
  agent.state->enq_send(ctl_messagep(new ctl_message(ctl_message::type::cancel)), ctl_queuep());
  const outcome o = run.qksql->ended(30);
  // The cancel ends the run, with the cancel's code.
  EXPECT_EQ(o.exit_byte, 13) << text(o);
}

// Command-line mode as a shell runs it: the operation and the account are checked before anything
// is sent; without an agent on the port the ad-hoc request gets no answer and the work order runs
// here under a new "NAH-" id, through the backup driver (a restore through the restore driver).
TEST(qksql_program, command_line_mode_checks_then_runs_without_an_agent) {
  scratch_folder var;
  shared_keys keys(var);
  ASSERT_TRUE(keys.loaded());
  const std::vector<std::pair<std::string, std::string>> env = {{"QK_KEYFILE", keys.file()}, {"QK_TIME_SCALE", "100"}};
  const outcome no_account = run_qksql({"--vardir=" + var.path(), "--operation=restore", "SQLDEMO/Sales"}, env);
  EXPECT_EQ(no_account.exit_byte, 2) << text(no_account);
  EXPECT_TRUE(has(no_account, "Missing required authentication parameter(s): 'id', 'password' and 'account' flags "
                              "must be specified"))
      << text(no_account);
  const outcome unknown = run_qksql({"--vardir=" + var.path(), "--operation=archive"}, env);
  EXPECT_EQ(unknown.exit_byte, 2) << text(unknown);
  EXPECT_TRUE(has(unknown, "Error <12550>: Invalid or missing operation type.")) << text(unknown);

  // A port nobody listens on.
  tcpsockp probe = tcpsock::createrawserverp(tsocktype::tcp, 0);
  ASSERT_TRUE(probe && probe->openserver("") && probe->listen(1) == 0);
  const int32_t port = probe->address().port_;
  probe->close();
  const outcome local = run_qksql({"--vardir=" + var.path(), "--operation=backup", "--account=ACME/sql", "--id=admin",
                                   "--password=secret", "--ctlcallport=" + std::to_string(port),
                                   "--adhoc-timeoutsecs=1", "SQLDEMO/Sales"},
                                  env);
  // The backup driver runs it: no instance of this host holds the target, so the expansion finds
  // nothing to back up.
  EXPECT_EQ(local.exit_byte, 0x0c) << text(local);
  EXPECT_TRUE(has(local, "<12593>: Unable to contact the MCS, proceeding with operation")) << text(local);
  EXPECT_TRUE(has(local, "<40417>: Target SQLDEMO/Sales will be skipped")) << text(local);
  EXPECT_TRUE(has(local, "No targets after expansion!")) << text(local);

  // A restore runs through the restore driver: with no engine to ask for the stored backup's
  // metadata, there is nothing to restore (it is not expanded from a browse of the backup either).
  const outcome restore = run_qksql({"--vardir=" + var.path(), "--operation=restore", "--account=ACME/sql",
                                     "--id=admin", "--password=secret", "--ctlcallport=" + std::to_string(port),
                                     "--adhoc-timeoutsecs=1", "--bindir=" + var.path(), "--labelnum=4",
                                     "SQLDEMO/Sales"},
                                    env);
  EXPECT_NE(restore.exit_byte, 0) << text(restore);
  EXPECT_FALSE(has(restore, "No driver for restore work orders")) << text(restore);
  EXPECT_TRUE(has(restore, "<11978>: Unable to load metadata from snapup.")) << text(restore);
  EXPECT_FALSE(has(restore, "<7430>")) << text(restore);
  EXPECT_TRUE(has(restore, "No targets after expansion!")) << text(restore);
}

// A browse from the command line prints the answer: a table, or with --format=xml the XML form.
TEST(qksql_program, command_line_browse_prints_the_answer) {
  scratch_folder var;
  const std::string estate = var.path() + "/estate";
  sim_test::init_estate_copy({estate, "default", "SQLDEMO"});
  shared_keys keys(var);
  ASSERT_TRUE(keys.loaded());
  const std::vector<std::string> common = {"--vardir=" + var.path(), "--bindir=" + std::string(QKSQLSMO_DIR),
                                           "--hostname-sql=SQLDEMO"};
  const std::vector<std::pair<std::string, std::string>> env = {{"QK_KEYFILE", keys.file()},
                                                                {"QKSQL_SIM_ROOT", estate}};
  std::vector<std::string> args = common;
  args.push_back("--operation=BROWSE");
  const outcome table = run_qksql(args, env);
  EXPECT_EQ(table.exit_byte, 0) << text(table);
  EXPECT_TRUE(has(table, "<12552>: Browse response:\n"
                         "               Name    Date    Size        Type    User  \n"
                         " -------------------  ------  ------  ----------  ------ \n"
                         "            SQLDEMO                    instance          \n"
                         "  SQLDEMO\\REPORTING                    instance          \n"))
      << text(table);

  args = common;
  args.insert(args.end(), {"--operation=browse", "--format=xml", "SQLDEMO"});
  const outcome xml = run_qksql(args, env);
  EXPECT_EQ(xml.exit_byte, 0) << text(xml);
  EXPECT_TRUE(has(xml, "<12552>: Browse response:\n<browse path=\"SQLDEMO\">\n  <dir ")) << text(xml);
  EXPECT_TRUE(has(xml, " name=\"Sales\" ")) << text(xml);

  // Nothing below a database: the path is named and the run fails.
  args = common;
  args.insert(args.end(), {"--operation=browse", "SQLDEMO/Sales/f-0"});
  const outcome below = run_qksql(args, env);
  EXPECT_EQ(below.exit_byte, 7) << text(below);
  EXPECT_TRUE(has(below, "Specified path 'SQLDEMO/Sales/f-0' does not exist or is not accessible")) << text(below);
}

}  // namespace
