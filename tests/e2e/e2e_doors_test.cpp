// The doors a user opens, each answering truly: qksql run from a shell backs up what it names, on
// the instance it names, and does not wait on an agent that is not there; a browse of a path that is
// not there fails, naming it and what its level holds; a log backup made full says so; a refusal
// names what works; a work order that says one thing twice is refused; names are shown as they are.
// Each through the programs as a user runs them, checked for the exit code, the console's words and
// the store.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "e2e_root.h"
#include "net/loopback_port_test.h"

namespace e2e_doors {

using e2e::root;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// qksql from a shell, as its help says it runs: the install's folders, the host, the account with
// its password in a private flag file, no agent on the port it would call.
std::vector<std::string> shell_args(const root& r, const std::vector<std::string>& more) {
  const std::string flags = r.path("qksql.flags");
  e2e::write_private(flags, "--password=" + r.password() + "\n");
  return e2e::with(
      {"--vardir=" + r.path("install/var"), "--bindir=" + r.path("install/bin"), "--sysdir=" + r.path("install/etc"),
       "--hostname-sql=SQLDEMO", "--account=" + std::string(e2e::kAccount), "--id=agent1", "--flagfile=" + flags,
       "--ctlcallport=" + std::to_string(nettest::closed_loopback_port())},
      more);
}

// What a test's runs must leave: the shell's flag file (the test's own, holding the password) goes
// first.
void nothing_left(const root& r) {
  std::filesystem::remove(r.path("qksql.flags"));
  e2e::check_nothing_left(r);
}

// The backup history of an instance's msdb: the databases backed up there, one line each.
std::string backups_of(const root& r, const char* server) {
  return r.sim({"show", "--server", server, "--table", "backupset"}).out;
}
bool backed_up_on(const root& r, const char* server, const char* database) {
  return std::regex_search(backups_of(r, server), std::regex(std::string("\n\\d+\\s+\\d+\\s+") + database + "\\s"));
}

// The backup label of a run's final summary, and its record as qkstore shows it.
std::string shown(const root& r, const std::string& label) {
  return r.run(QKSTORE_PROGRAM, {"--store=" + r.path("store"), "show", label}).out;
}

// qksql from a shell backs up what it names and nothing else. --target, which names a directed
// restore's destination, is refused for a backup before anything runs (it once left the work order
// without targets: every database of the host, a named instance's system databases read from the
// default instance and stored under the named one). A free argument names the database: it is
// read from its own instance, and the ad-hoc request, whose connection found no agent, ends at once
// instead of waiting its time-out (here 600 s, past the bound the run is given). Through the agent
// a backup whose work order carries a target flag reads its databases from their own instances
// too; the console and the store show the named instance's name as it is.
TEST(e2e_doors, a_backup_reads_what_it_names_from_its_own_instance) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  const child_result refused =
      r.run(QKSQL_PROGRAM, shell_args(r, {"--operation=backup", "--brtype=full", "--target=SQLDEMO/Sales"}));
  EXPECT_EQ(refused.exit_byte, 2) << refused.out << refused.err;
  EXPECT_TRUE(has(refused.out + refused.err,
                  "Error <0000>: The flag --target names the destination of a directed restore (--operation=restore) "
                  "and means nothing to a backup: the databases it works on are the command line's free arguments"))
      << refused.out << refused.err;
  EXPECT_EQ(r.store_list(), "");
  // A browse names its path as the free argument too.
  const child_result browse = r.run(QKSQL_PROGRAM, shell_args(r, {"--operation=browse", "--target=SQLDEMO"}));
  EXPECT_EQ(browse.exit_byte, 2) << browse.out << browse.err;
  EXPECT_TRUE(has(browse.out + browse.err,
                  "Error <0000>: The flag --target names the destination of a directed restore (--operation=restore) "
                  "and means nothing to a browse: the path a browse lists is the command line's free argument"))
      << browse.out << browse.err;

  e2e::background shell(QKSQL_PROGRAM,
                        shell_args(r, {"--operation=backup", "--brtype=full", "--adhoc-timeoutsecs=6000",
                                       "--subprocesstimeoutsecs=600", "--newdbname=Sales_x",
                                       "SQLDEMO\\REPORTING/master"}),
                        r.environment(), r.path("shell.out"));
  const int byte = shell.ended(240);
  const std::string said = shell.output();
  ASSERT_EQ(byte, 0) << said;
  EXPECT_TRUE(has(said, "<12593>: Unable to contact the MCS, proceeding with operation")) << said;
  // A restore's flag on a backup's command line is said to be ignored, and nothing is restored.
  EXPECT_TRUE(has(said, "The flag --newdbname is not an option of a backup (qksql --help --operation=backup lists "
                        "them): it is ignored"))
      << said;
  EXPECT_NE(r.sim({"show", "--db", "SQLDEMO/Sales_x"}).exit_byte, 0);
  EXPECT_TRUE(backed_up_on(r, "SQLDEMO\\REPORTING", "master")) << backups_of(r, "SQLDEMO\\REPORTING");
  EXPECT_FALSE(backed_up_on(r, "SQLDEMO", "master")) << backups_of(r, "SQLDEMO");
  EXPECT_EQ(e2e::visible_backups(r.store_list()), 1u) << r.store_list();

  const child_result agent = r.agent_run({"--op=backup", "--target=SQLDEMO\\REPORTING/model", "--brtype=full",
                                          "--flag", "target=SQLDEMO/Sales"});
  const std::string context = e2e::context_of(agent, r.plugin_output());
  ASSERT_EQ(agent.exit_byte, 0) << context;
  EXPECT_TRUE(has(e2e::summary_of(agent.out), " level=SQLDEMO\\REPORTING/model:full")) << context;
  EXPECT_FALSE(has(agent.out, "&#x")) << context;
  EXPECT_TRUE(backed_up_on(r, "SQLDEMO\\REPORTING", "model")) << backups_of(r, "SQLDEMO\\REPORTING");
  EXPECT_FALSE(backed_up_on(r, "SQLDEMO", "model")) << backups_of(r, "SQLDEMO");
  EXPECT_FALSE(backed_up_on(r, "SQLDEMO", "Sales")) << backups_of(r, "SQLDEMO");
  // The store keeps the name in its safe form; qkstore show names the stream as it is.
  const std::string record = shown(r, e2e::labelnum_of(agent.out));
  EXPECT_TRUE(std::regex_search(record, std::regex("\nview entry: ACME/SQLDEMO \\d+ SQLDEMO\\\\REPORTING/model/f-0\\.stream0\n")))
      << record;
  EXPECT_FALSE(std::regex_search(record, std::regex("\nview entry: [^\n]*&#x"))) << record;
  // The partial the view entry names lists its stream by that name as well.
  std::smatch entry;
  ASSERT_TRUE(std::regex_search(record, entry, std::regex("\nview entry: ACME/SQLDEMO (\\d+) "))) << record;
  const std::string partial = shown(r, entry[1]);
  EXPECT_TRUE(has(partial, "\nstream: SQLDEMO\\REPORTING/model/f-0.stream0 ")) << partial;
  EXPECT_FALSE(std::regex_search(partial, std::regex("\nstream: [^\n]*&#x"))) << partial;
  nothing_left(r);
}

// A browse of a path that is not there fails, on the agent's console (exit 7) and from a shell,
// naming the path and what its level holds: the host's instances, the instance's databases, or
// that nothing lies below a database. It lists nothing.
TEST(e2e_doors, a_browse_of_what_is_not_there_fails_naming_it) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  const struct {
    const char* path;
    std::string why;
  } rows[] = {
      {"SQLDEMX",
       "\"SQLDEMX\" is not a SQL Server instance of this host (SQLDEMO), and is not connected to; the host's "
       "instances: SQLDEMO, SQLDEMO\\REPORTING"},
      {"SQLDEMO/Salse",
       "the instance SQLDEMO has no database Salse; its databases: HumanResources, Inventory, master, model, msdb, "
       "Sales, tempdb"},
      {"SQLDEMO/Sales/x", "a browse lists no deeper than a database (SQLDEMO/Sales is one)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const child_result agent = r.agent_run({"--op=browse", std::string("--path=") + row.path});
    const std::string context = e2e::context_of(agent, r.plugin_output());
    EXPECT_EQ(agent.exit_byte, 7) << context;
    EXPECT_TRUE(has(agent.out, std::string("\nbrowse ") + row.path + " failed: " + row.why + "\n")) << context;
    EXPECT_FALSE(has(agent.out, " items\n")) << context;
  }
  // An instance of the host that cannot be connected to (its logins refused) is named so, not
  // listed as empty.
  const child_result unreachable = r.agent_run(
      {"--op=browse", "--path=SQLDEMO", "--plugin-env", "QKSQL_SIM_FAULTS=connect -> fail code=18456"});
  EXPECT_EQ(unreachable.exit_byte, 7) << e2e::context_of(unreachable, r.plugin_output());
  EXPECT_TRUE(has(unreachable.out, "\nbrowse SQLDEMO failed: the instance SQLDEMO could not be connected to\n"))
      << e2e::context_of(unreachable, r.plugin_output());
  EXPECT_FALSE(has(unreachable.out, " items\n")) << unreachable.out;
  const child_result shell = r.run(QKSQL_PROGRAM, shell_args(r, {"--operation=browse", "SQLDEMX"}));
  EXPECT_EQ(shell.exit_byte, 7) << shell.out << shell.err;
  EXPECT_TRUE(has(shell.out + shell.err, "Specified path 'SQLDEMX' does not exist or is not accessible: " + rows[0].why))
      << shell.out << shell.err;
  EXPECT_FALSE(has(shell.out + shell.err, "<12552>Browse response")) << shell.out << shell.err;
  nothing_left(r);
}

// A log backup of a database with no full backup before it is made a full one: the console says so
// in a warning before the final summary, the summary names the level, and the store holds a full
// backup. Its validation's progress names the backup it read, not the root "/" as a file. A log
// backup of the master database, which only a full backup can be made of, says so as well.
TEST(e2e_doors, a_log_backup_made_full_says_so) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  // A log backup of the database, made full for the reason given: the label of the backup.
  const auto made_full = [&r](const std::string& database, const std::string& why) {
    const child_result agent = r.agent_run({"--op=backup", "--target=SQLDEMO/" + database, "--brtype=incremental"});
    const std::string context = e2e::context_of(agent, r.plugin_output());
    EXPECT_EQ(agent.exit_byte, 0) << context;
    EXPECT_TRUE(has(agent.out, "\nwarning: SQLDEMO/" + database + " was backed up full, not incremental as asked: " +
                                   why + "\nfinal summary errorcode=0 exitcode=20 "))
        << context;
    EXPECT_TRUE(has(e2e::summary_of(agent.out), " errors=0 level=SQLDEMO/" + database + ":full")) << context;
    return e2e::labelnum_of(agent.out);
  };
  const std::string label = made_full("Inventory", "Last full snapup for target SQLDEMO/Inventory not found.");
  ASSERT_FALSE(label.empty());
  EXPECT_TRUE(has(shown(r, label), " backup_type=\"level0_full\" ")) << shown(r, label);

  const child_result validated = r.agent_run({"--op=validate", "--labelnum=" + label});
  ASSERT_EQ(validated.exit_byte, 0) << e2e::context_of(validated, r.plugin_output());
  // The journal keeps every progress report the agent read (the console prints one a second).
  const std::string journal = read_test_file(r.path("work/journal.xml"));
  const auto reports = [&journal](const std::string& name) {
    return has(journal, "filename=\"" + name + "\"") || has(journal, "filename=&quot;" + name + "&quot;");
  };
  EXPECT_TRUE(reports("backup " + label)) << journal;
  EXPECT_FALSE(reports("/")) << journal;

  // The master database, of which only a full backup can be made, says so too.
  made_full("master", "only a full backup can be made of the master database");
  nothing_left(r);
}

// Refusals name what works: a backup of an instance the host does not have names the host's
// instances; a restore of a partial backup's label names the backup it is a part of; a restore over
// the database itself while its log's tail is not backed up names logtail and the replace option;
// a point in time that no log backup holds (after the chain's last one, or before a differential,
// which holds none) names the last log backup, or the full backup, on the server's clock and
// logtail; a point in time after the server's time now (still in this machine's past) is compared
// with the server's clock. Each fails with its code, before anything moves: Sales stays as it was,
// no database is made and the store holds what it held.
TEST(e2e_doors, a_refusal_names_what_works) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  const child_result full = r.agent_run({"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full"});
  const std::string label = e2e::labelnum_of(full.out);
  ASSERT_FALSE(label.empty()) << e2e::context_of(full, r.plugin_output());
  // The full backup's one partial, the label before its view's.
  const std::string partial = std::to_string(std::stoi(label) - 1);
  ASSERT_EQ(r.sim({"workload", "--db", "SQLDEMO/Sales", "--txns", "3"}).exit_byte, 0);
  const std::string last = e2e::last_transaction_time(r);
  ASSERT_FALSE(last.empty());
  const std::string after_the_chain = last.substr(0, 10) + "T" + last.substr(11);
  ASSERT_EQ(r.sim({"workload", "--db", "SQLDEMO/Sales", "--txns", "3"}).exit_byte, 0);
  // A differential ends the chain after that point, and holds no log.
  const child_result differential = r.agent_run({"--op=backup", "--target=SQLDEMO/Sales", "--brtype=differential"});
  const std::string with_differential = e2e::labelnum_of(differential.out);
  ASSERT_FALSE(with_differential.empty()) << e2e::context_of(differential, r.plugin_output());
  // A day after the server's time now: the server's future, this machine's past.
  struct tm day {};
  strptime(last.substr(0, 10).c_str(), "%Y-%m-%d", &day);
  const time_t next = timegm(&day) + 86400;
  char future[32];
  strftime(future, sizeof future, "%Y-%m-%dT12:00:00", gmtime_r(&next, &day));
  ASSERT_EQ(r.sim({"snapshot", "--db", "SQLDEMO/Sales", "--out", r.path("sales_before")}).exit_byte, 0);

  // No log backup holds a point after the full backup: the chain's differential holds none.
  const std::string no_log_holds_it =
      "The selected database requires a tail-log backup to correctly perform point-in-time recovery. Database "
      "SQLDEMO/Sales will be skipped: its selected chain holds no log backup after its full backup, which ends at ";
  const std::string not_after_the_point = " on the SQL Server's clock, not after the point in time " + after_the_chain +
                                          "; set the option logtail=true to back the tail of its log up and restore "
                                          "to the point in it.";
  const std::vector<std::string> to_copy = {"--op=restore", "--labelnum=" + label, "--target=SQLDEMO/Sales", "--flag",
                                            "newdbname=Sales_p"};
  const struct {
    const char* name;
    std::vector<std::string> args;
    int byte;
    std::string reason;  // its start
    std::string then;    // what it goes on to say, if anything
  } rows[] = {
      {"an instance the host does not have",
       {"--op=backup", "--target=SQLDEMX/Sales", "--brtype=full"},
       12,
       "Target SQLDEMX/Sales will be skipped: SQLDEMX is not a SQL Server instance of this host (SQLDEMO); its "
       "instances: SQLDEMO, SQLDEMO\\REPORTING",
       ""},
      {"a partial backup's label",
       {"--op=restore", "--labelnum=" + partial, "--target=SQLDEMO/Sales", "--flag", "newdbname=Sales_p"},
       12,
       "The store holds no backup " + partial + " for the account ACME/SQLDEMO that a restore can name: qktar exited "
       "27 (qktar-standin: backup " + partial + " is a partial backup of backup " + label + ": restore backup " +
       label + ").",
       ""},
      {"over the database itself, its tail not backed up",
       {"--op=restore", "--labelnum=" + label, "--target=SQLDEMO/Sales"},
       7,
       "Skipping database SQLDEMO/Sales because database 'Sales' is online on SQL Server SQLDEMO and the tail of its "
       "log has not been backed up: a restore over it would lose the work logged since its last log backup. Restore "
       "it under a new name, set the option logtail=true to back the tail up first (it is then kept as a backup), or "
       "set use-sql-replace-option=true to replace the database and lose that work.",
       ""},
      {"a point after the chain's last backup",
       e2e::with(to_copy, {"--flag", "pitormark=pointintime", "--flag", "pitormarkstr=" + after_the_chain}),
       7,
       no_log_holds_it,
       not_after_the_point},
      {"a point before the chain's differential, which holds no log",
       {"--op=restore", "--labelnum=" + with_differential, "--target=SQLDEMO/Sales", "--flag", "newdbname=Sales_p",
        "--flag", "pitormark=pointintime", "--flag", "pitormarkstr=" + after_the_chain},
       7,
       no_log_holds_it,
       not_after_the_point},
      {"a point after the server's time now",
       e2e::with(to_copy, {"--flag", "pitormark=pointintime", "--flag", std::string("pitormarkstr=") + future}),
       7,
       std::string("The specified date-time (") + future + ") is not earlier than the current date-time (",
       " on the SQL Server's clock, which the backups' times are on)."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const child_result agent = r.agent_run(row.args);
    const std::string context = e2e::context_of(agent, r.plugin_output());
    EXPECT_EQ(agent.exit_byte, row.byte) << context;
    e2e::summary_says_the_exit(agent.out, row.byte, context);
    const std::string reason = e2e::reason_of(agent.out);
    EXPECT_EQ(reason.rfind(row.reason, 0), 0u) << context;
    if (!row.then.empty()) EXPECT_TRUE(has(reason, row.then)) << context;
    const child_result v =
        r.sim({"verify", "--db", "SQLDEMO/Sales", "--against", r.path("sales_before"), "--state", "ONLINE"});
    EXPECT_EQ(v.exit_byte, 0) << v.out << v.err;
    EXPECT_NE(r.sim({"show", "--db", "SQLDEMO/Sales_p"}).exit_byte, 0);
    EXPECT_EQ(e2e::visible_backups(r.store_list()), 2u);
  }
  nothing_left(r);
}

// A work order says each thing once. The agent refuses before anything starts what its own options
// would make it say twice, and a work order file that is no complete message (no mid); qksql refuses
// a work order that gives a section twice, or a flag twice with two values, naming it. Nothing is
// backed up.
TEST(e2e_doors, what_a_work_order_says_twice_is_refused) {
  root r;
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string no_mid = r.path("no-mid.xml");
  e2e::write_private(no_mid,
                     "<snapup><free-form><flag name=\"brtype\" value=\"full\" type=\"string\" pidnum=\"3006\"/>"
                     "</free-form><targetlist><path name=\"SQLDEMO/Sales\"/></targetlist></snapup>\n");
  const std::string two_sections = r.path("two-sections.xml");
  e2e::write_private(two_sections,
                     "<snapup mid=\"1/1/1\"><free-form><flag name=\"brtype\" value=\"full\" type=\"string\" "
                     "pidnum=\"3006\"/></free-form><free-form><flag name=\"brtype\" value=\"incremental\" "
                     "type=\"string\" pidnum=\"3006\"/></free-form><targetlist><path name=\"SQLDEMO/Sales\"/>"
                     "</targetlist></snapup>\n");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string refusal;
  } before[] = {
      {"a work order file without its mid",
       {"--op=backup", "--workorder=" + no_mid},
       "qkagent: the work order file's message has no mid, the message id every control message carries"},
      {"a flag by its option and by --flag",
       {"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full", "--flag", "brtype=incremental"},
       "qkagent: the work order's flag brtype is given twice (--brtype and --flag brtype=incremental)"},
      {"an option of the work order twice",
       {"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full", "--brtype=incremental"},
       "qkagent: the work order's --brtype is given twice"},
      {"a directive twice",
       {"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full", "--directive", "retention=7", "--directive",
        "retention=30"},
       "qkagent: the work order's directive retention is given twice"},
      {"a directive of a flag's name, and the flag's option",
       {"--op=backup", "--target=SQLDEMO/Sales", "--brtype=full", "--directive", "brtype=incremental"},
       "qkagent: the work order's flag brtype is given twice (--brtype and --directive brtype=incremental)"},
      {"a validation as a restore flag, and the flag",
       {"--op=validate", "--labelnum=1", "--validate-as=restore-flag", "--flag", "validate=false"},
       "qkagent: the work order's flag validate is given twice (--validate-as=restore-flag and --flag validate=false)"},
  };
  for (const auto& row : before) {
    SCOPED_TRACE(row.name);
    const child_result agent = r.agent_run(row.args);
    EXPECT_EQ(agent.exit_byte, 2) << agent.out << agent.err;
    EXPECT_EQ(agent.err.rfind(row.refusal, 0), 0u) << agent.err;
    EXPECT_EQ(agent.out, "");
    EXPECT_FALSE(std::filesystem::exists(r.path("work/qksql.out")));
  }
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string reason;
  } refused[] = {
      {"a section twice", {"--op=backup", "--workorder=" + two_sections},
       "The work order is refused: the section <free-form> is given twice, and which one holds would not be said."},
      {"a flag twice with two values",
       {"--op=backup", "--target=SQLDEMO/Sales", "--flag", "brtype=full", "--flag", "brtype=incremental"},
       "The work order is refused: the flag brtype is given twice in its section <free-form>, as full and as "
       "incremental, and which one holds would not be said."},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    const child_result agent = r.agent_run(row.args);
    const std::string context = e2e::context_of(agent, r.plugin_output());
    EXPECT_EQ(agent.exit_byte, 7) << context;
    e2e::summary_says_the_exit(agent.out, 7, context);
    EXPECT_EQ(e2e::reason_of(agent.out), row.reason) << context;
  }
  EXPECT_EQ(e2e::visible_backups(r.store_list()), 0u);
  // One value given twice says one thing: taken, and the backup is of the level it names.
  const child_result same =
      r.agent_run({"--op=backup", "--target=SQLDEMO/Sales", "--flag", "brtype=full", "--flag", "brtype=full"});
  const std::string context = e2e::context_of(same, r.plugin_output());
  EXPECT_EQ(same.exit_byte, 0) << context;
  EXPECT_TRUE(has(e2e::summary_of(same.out), " level=SQLDEMO/Sales:full")) << context;
  EXPECT_EQ(e2e::visible_backups(r.store_list()), 1u);
  nothing_left(r);
}

}  // namespace e2e_doors
